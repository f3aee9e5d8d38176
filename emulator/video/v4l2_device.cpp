/*
 * Gives every V4L2 device model the same node behaviour. open, close, ioctl and mmap take the
 * model's mutex_ and hand the work to its hooks (createDescriptor, serve, bufferMemory and the
 * rest); read and write always fail with EINVAL. V4l2Descriptors keeps each open descriptor with
 * its flags, priority and readiness. A model makes descriptors poll as its state says either
 * through timerfds armed for a moment (pollableAt) or through socket pairs whose hidden end it
 * writes marks to (signal). The free functions fill the answers to QUERYCAP, ENUM_FMT, DQBUF and
 * the priority calls.
 */
#include "v4l2_device.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/real.h"

namespace board {

int V4l2Node::open(const Node&, int flags) {
    core::HiddenFd peer;
    // The descriptor is made before the lock is taken. Entering it and setting its readiness then
    // happen together under the lock, so it polls as the device's current state from the start.
    const int fd = createDescriptor(flags, &peer);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.add(fd, flags, std::move(peer));
    updateReadiness();
    return fd;
}

int V4l2Node::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The descriptor leaves the table before the kernel closes it, so a number the kernel
        // hands out again is never mistaken for this open.
        fds_.remove(fd);
        closedLocked(fd);
    }
    return real::close(fd);
}

int V4l2Node::ioctl(int fd, unsigned long request, void* arg) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An injected errno stands in for the request, which is then not served; afterIoctl runs in
    // both cases.
    int err = faults_.take(request);
    const bool served = err == 0;
    if (served) {
        // The lock is passed as a unique_lock so serve can unlock and relock it.
        err = serve(fd, request, arg, lock);
    }
    afterIoctl(served);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

void* V4l2Node::mmap(void* addr, size_t length, int prot, int flags, int, int64_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t size = 0;
    const int memory = bufferMemory(offset, &size);
    // Buffer memory is shared with the device: a private mapping is refused.
    if (memory < 0 || length == 0 || length > size || (flags & MAP_SHARED) == 0) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return real::mmap(addr, length, prot, flags, memory, 0);
}

ssize_t V4l2Node::read(int, void*, size_t) {
    errno = EINVAL;
    return -1;
}

ssize_t V4l2Node::write(int, const void*, size_t) {
    errno = EINVAL;
    return -1;
}

int V4l2Descriptors::createTimer(int flags) {
    // Made close-on-exec, which is cleared only when the open did not ask for O_CLOEXEC.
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
    int flags = 0;
    // An all-zero itimerspec, left as is for atUs < 0, disarms the timer so it never polls
    // readable. For atUs > 0, 2500000 µs becomes 2 s and 500000000 ns on the monotonic clock.
    if (atUs == 0) {
        when.it_value.tv_nsec = 1;  // the smallest relative time: at once
    } else if (atUs > 0) {
        when.it_value.tv_sec = static_cast<time_t>(atUs / 1000000);
        when.it_value.tv_nsec = static_cast<long>(atUs % 1000000) * 1000;
        flags = TFD_TIMER_ABSTIME;  // a time already past expires at once
    }
    for (const Open& open : opens_) {
        timerfd_settime(open.fd, flags, &when, nullptr);
    }
}

int V4l2Descriptors::createSocket(int flags, core::HiddenFd* peer) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        return -1;
    }
    *peer = core::HiddenFd(ends[1]);
    if (!(flags & O_CLOEXEC)) {
        fcntl(ends[0], F_SETFD, 0);
    }
    return ends[0];
}

void V4l2Descriptors::signal(int fd, bool readable, bool urgent) {
    for (Open& open : opens_) {
        // Timer descriptors have no peer. An unchanged state sends nothing, so at most one mark of
        // each kind waits.
        if (open.fd != fd || !open.peer.valid() || (open.readable == readable && open.urgent == urgent)) {
            continue;
        }
        // Start over from an empty line: what is urgent is taken first, then the rest.
        char scratch[16];
        while (recv(fd, scratch, 1, MSG_OOB | MSG_DONTWAIT) > 0) {
        }
        while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
        }
        const char mark = 0;
        // A normal byte makes the program's end readable; an out-of-band byte adds POLLPRI.
        if (readable) {
            send(open.peer.get(), &mark, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (urgent) {
            send(open.peer.get(), &mark, 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        open.readable = readable;
        open.urgent = urgent;
    }
}

void V4l2Descriptors::add(int fd, int flags, core::HiddenFd peer) {
    opens_.push_back(Open{fd, (flags & O_NONBLOCK) != 0, V4L2_PRIORITY_DEFAULT, std::move(peer)});
}

void V4l2Descriptors::remove(int fd) {
    opens_.erase(std::remove_if(opens_.begin(), opens_.end(), [fd](const Open& o) { return o.fd == fd; }),
                 opens_.end());
}

const V4l2Descriptors::Open* V4l2Descriptors::find(int fd) const {
    const auto it = std::find_if(opens_.begin(), opens_.end(), [fd](const Open& o) { return o.fd == fd; });
    return it == opens_.end() ? nullptr : &*it;
}

bool V4l2Descriptors::nonblocking(int fd) const {
    const Open* open = find(fd);
    return open != nullptr && open->nonblocking;
}

uint32_t V4l2Descriptors::priority() const {
    // UNSET when no descriptor is open. With one descriptor at DEFAULT and one at RECORD, the
    // answer is RECORD.
    uint32_t highest = V4L2_PRIORITY_UNSET;
    for (const Open& open : opens_) {
        highest = std::max(highest, open.priority);
    }
    return highest;
}

int V4l2Descriptors::setPriority(int fd, uint32_t priority) {
    // UNSET asks for the default. A descriptor that itself holds RECORD can still change its own
    // priority.
    if (priority == V4L2_PRIORITY_UNSET) {
        priority = V4L2_PRIORITY_DEFAULT;
    }
    if (priority > V4L2_PRIORITY_RECORD) {
        return EINVAL;
    }
    const Open* mine = find(fd);
    for (const Open& open : opens_) {
        if (&open != mine && open.priority == V4L2_PRIORITY_RECORD) {
            return EBUSY;
        }
    }
    for (Open& open : opens_) {
        if (open.fd == fd) {
            open.priority = priority;
        }
    }
    return 0;
}

int V4l2Descriptors::mayChange(int fd) const {
    const Open* mine = find(fd);
    // A descriptor at DEFAULT while another holds RECORD gets EBUSY; one at the highest level, or
    // an unknown one, gets 0.
    return mine != nullptr && mine->priority < priority() ? EBUSY : 0;
}

std::vector<IdentityFile> videoIdentity(const char* node, unsigned minor, const char* name) {
    // Major 81 is the video4linux character major. Each attribute value ends in a newline, as
    // sysfs files do.
    return sysfsIdentity(node, "video4linux", 81, minor,
                         {{"name", std::string(name) + "\n"}, {"index", "0\n"}, {"dev_debug", "0\n"}});
}

int servePriority(V4l2Descriptors& fds, int fd, unsigned long request, void* arg) {
    auto* priority = static_cast<uint32_t*>(arg);
    if (request == VIDIOC_G_PRIORITY) {
        *priority = fds.priority();
        return 0;
    }
    if (request == VIDIOC_S_PRIORITY) {
        return fds.setPriority(fd, *priority);
    }
    return ENOTTY;
}

namespace {

struct FormatName {
    uint32_t code;
    const char* description;
};

// The V4L2 core's names for the formats the models know.
const FormatName kFormatNames[] = {
    {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2"},
    {V4L2_PIX_FMT_UYVY, "UYVY 4:2:2"},
    {V4L2_PIX_FMT_YVYU, "YVYU 4:2:2"},
    {V4L2_PIX_FMT_VYUY, "VYUY 4:2:2"},
    {V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0"},
    {V4L2_PIX_FMT_NV21, "Y/CrCb 4:2:0"},
    {V4L2_PIX_FMT_NV16, "Y/CbCr 4:2:2"},
    {V4L2_PIX_FMT_NV61, "Y/CrCb 4:2:2"},
    {V4L2_PIX_FMT_BGR24, "24-bit BGR 8-8-8"},
    {V4L2_PIX_FMT_RGB24, "24-bit RGB 8-8-8"},
    {V4L2_PIX_FMT_RGB32, "32-bit A/XRGB 8-8-8-8"},
    {V4L2_PIX_FMT_BGR32, "32-bit BGRA/X 8-8-8-8"},
};

}  // namespace

void describeFormat(v4l2_fmtdesc* d, uint32_t code) {
    d->pixelformat = code;
    d->flags = 0;
    d->mbus_code = 0;
    std::memset(d->reserved, 0, sizeof(d->reserved));
    std::memset(d->description, 0, sizeof(d->description));
    // A code without a name gets an empty description. The fields are cleared first so nothing of
    // the caller's struct is left.
    const char* description = "";
    for (const FormatName& name : kFormatNames) {
        if (name.code == code) {
            description = name.description;
        }
    }
    std::snprintf(reinterpret_cast<char*>(d->description), sizeof(d->description), "%s", description);
}

void describeDevice(v4l2_capability* cap, const char* driver, const char* card, const char* busInfo,
                    uint32_t deviceCaps, uint32_t version) {
    std::memset(cap, 0, sizeof(*cap));
    std::snprintf(reinterpret_cast<char*>(cap->driver), sizeof(cap->driver), "%s", driver);
    std::snprintf(reinterpret_cast<char*>(cap->card), sizeof(cap->card), "%s", card);
    std::snprintf(reinterpret_cast<char*>(cap->bus_info), sizeof(cap->bus_info), "%s", busInfo);
    cap->version = version;
    // capabilities also carries V4L2_CAP_DEVICE_CAPS, which tells the program that device_caps is
    // filled.
    cap->device_caps = deviceCaps | V4L2_CAP_EXT_PIX_FORMAT;
    cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
}

void describeDone(const V4l2Buffer& done, uint32_t timestampFlag, v4l2_buffer* b) {
    b->index = done.index;
    b->field = done.field;
    b->sequence = done.sequence;
    // Once dequeued a buffer is neither queued nor done.
    b->flags = timestampFlag;
    // 3250000 µs becomes 3 s and 250000 µs.
    b->timestamp.tv_sec = static_cast<decltype(b->timestamp.tv_sec)>(done.timestampUs / 1000000);
    b->timestamp.tv_usec = static_cast<decltype(b->timestamp.tv_usec)>(done.timestampUs % 1000000);
}

}  // namespace board
