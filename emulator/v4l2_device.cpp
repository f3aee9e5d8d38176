#include "v4l2_device.h"

#include <fcntl.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace board {

int V4l2Descriptors::create(int flags) {
    const int fd = eventfd(0, EFD_CLOEXEC | (flags & O_NONBLOCK ? EFD_NONBLOCK : 0));
    if (fd < 0) {
        return -1;
    }
    if (!(flags & O_CLOEXEC)) {
        fcntl(fd, F_SETFD, 0);
    }
    return fd;
}

void V4l2Descriptors::add(int fd, int flags) {
    fds_.push_back(fd);
    if (flags & O_NONBLOCK) {
        nonblocking_.push_back(fd);
    }
}

void V4l2Descriptors::remove(int fd) {
    fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    nonblocking_.erase(std::remove(nonblocking_.begin(), nonblocking_.end(), fd), nonblocking_.end());
}

bool V4l2Descriptors::nonblocking(int fd) const {
    return std::find(nonblocking_.begin(), nonblocking_.end(), fd) != nonblocking_.end();
}

void describeDevice(v4l2_capability* cap, const char* driver, const char* card, const char* busInfo,
                    uint32_t deviceCaps, uint32_t version) {
    std::memset(cap, 0, sizeof(*cap));
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "%s", driver);
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s", card);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "%s", busInfo);
    cap->version = version;
    cap->device_caps = deviceCaps;
    cap->capabilities = deviceCaps | V4L2_CAP_DEVICE_CAPS;
}

void describeDone(const V4l2Buffer& done, uint32_t timestampFlag, v4l2_buffer* b) {
    b->index = done.index;
    b->field = done.field;
    b->sequence = done.sequence;
    b->flags = V4L2_BUF_FLAG_DONE | timestampFlag;
    b->timestamp.tv_sec = static_cast<decltype(b->timestamp.tv_sec)>(done.timestampUs / 1000000);
    b->timestamp.tv_usec = static_cast<decltype(b->timestamp.tv_usec)>(done.timestampUs % 1000000);
}

}  // namespace board
