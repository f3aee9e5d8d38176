/*
 * Creates and tracks the descriptors that a V4L2 device model hands to the program, and fills its
 * capability and dequeue records. Each descriptor is an eventfd or a CLOCK_MONOTONIC timerfd. It
 * is created close-on-exec and loses that flag only when the open did not ask for O_CLOEXEC.
 * pollableAt arms every tracked descriptor with one shared deadline. add and remove also keep a
 * separate list of the descriptors that were opened non-blocking.
 */
#include "v4l2_device.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>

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

int V4l2Descriptors::createTimer(int flags) {
    const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | (flags & O_NONBLOCK ? TFD_NONBLOCK : 0));
    if (fd < 0) {
        return -1;
    }
    if (!(flags & O_CLOEXEC)) {
        fcntl(fd, F_SETFD, 0);
    }
    return fd;
}

void V4l2Descriptors::pollableAt(int64_t atUs) const {
    itimerspec when{};
    // A negative atUs leaves `when` all zero, which disarms the timers, so they never poll
    // readable.
    int flags = 0;
    if (atUs == 0) {
        // An all-zero it_value would disarm the timer, so one relative nanosecond stands for
        // "now".
        when.it_value.tv_nsec = 1;  // the smallest relative time: at once
    } else if (atUs > 0) {
        // Absolute monotonic microseconds are split up: 2500000 µs becomes 2 s and 500000000 ns.
        when.it_value.tv_sec = static_cast<time_t>(atUs / 1000000);
        when.it_value.tv_nsec = static_cast<long>(atUs % 1000000) * 1000;
        flags = TFD_TIMER_ABSTIME;  // a time already past expires at once
    }
    // Eventfds sit in the same list; timerfd_settime fails on them and changes nothing, and its
    // result is ignored.
    for (int fd : fds_) {
        timerfd_settime(fd, flags, &when, nullptr);
    }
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
    // Adding V4L2_CAP_DEVICE_CAPS tells the program that device_caps is filled in.
    cap->capabilities = deviceCaps | V4L2_CAP_DEVICE_CAPS;
}

void describeDone(const V4l2Buffer& done, uint32_t timestampFlag, v4l2_buffer* b) {
    b->index = done.index;
    b->field = done.field;
    b->sequence = done.sequence;
    b->flags = V4L2_BUF_FLAG_DONE | timestampFlag;
    // 1500250 µs becomes tv_sec 1, tv_usec 500250.
    b->timestamp.tv_sec = static_cast<decltype(b->timestamp.tv_sec)>(done.timestampUs / 1000000);
    b->timestamp.tv_usec = static_cast<decltype(b->timestamp.tv_usec)>(done.timestampUs % 1000000);
}

}  // namespace board
