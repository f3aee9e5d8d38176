#ifndef BOARD_EMULATOR_V4L2_DEVICE_H
#define BOARD_EMULATOR_V4L2_DEVICE_H

// What the V4L2 device models (camera, VPE) share besides their buffer queues:
// the descriptors they hand out, the capability record and the dequeue answer.

#include <linux/videodev2.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "v4l2_queue.h"

namespace board {

// The descriptors of one V4L2 device node the program holds open: eventfds
// (select and poll stay sane on them) or, where poll must tell when a buffer
// is ready, timerfds; some opened non-blocking. Not locked
// apart from create(): the owning model calls it under its own lock.
class V4l2Descriptors {
public:
    // A new descriptor for an open with `flags` (O_CLOEXEC and O_NONBLOCK
    // honoured), or -1 with errno set. Not yet entered: add() it.
    static int create(int flags);
    // The same as a CLOCK_MONOTONIC timerfd, for a device whose poll() must
    // say when a buffer can be dequeued: armed for that moment, it polls
    // readable then (see pollableAt).
    static int createTimer(int flags);
    // Every timer descriptor polls readable from monotonic time `atUs` on
    // (0: at once; < 0: never). The expiry is not consumed: dequeueing sets
    // the next moment.
    void pollableAt(int64_t atUs) const;

    void add(int fd, int flags);
    void remove(int fd);
    bool empty() const { return fds_.empty(); }
    size_t count() const { return fds_.size(); }
    bool nonblocking(int fd) const;

private:
    std::vector<int> fds_;
    std::vector<int> nonblocking_;
};

// VIDIOC_QUERYCAP's answer.
void describeDevice(v4l2_capability* cap, const char* driver, const char* card, const char* busInfo,
                    uint32_t deviceCaps, uint32_t version);

// VIDIOC_DQBUF's answer for a buffer the device is done with: index, field,
// sequence, flags (done, with `timestampFlag`) and time stamp. The bytes used
// are the caller's: single- and multi-planar buffers keep them apart.
void describeDone(const V4l2Buffer& done, uint32_t timestampFlag, v4l2_buffer* b);

}  // namespace board

#endif
