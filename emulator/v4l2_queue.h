#ifndef BOARD_EMULATOR_V4L2_QUEUE_H
#define BOARD_EMULATOR_V4L2_QUEUE_H

// One V4L2 buffer queue with dma-buf memory, as the camera and the VPE models
// keep it: buffers requested, queued by the program with their descriptors,
// filled by the device, and dequeued in the order they were filled.

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "shared_memory.h"

namespace board {

struct V4l2Buffer {
    uint32_t index = 0;
    int planes = 0;
    OwnedFd fds[2];
    SharedMapping maps[2];
    uint32_t bytesused[2] = {0, 0};
    uint32_t field = V4L2_FIELD_NONE;
    uint32_t sequence = 0;
    int64_t timestampUs = 0;
};

class V4l2Queue {
public:
    explicit V4l2Queue(uint32_t type) : type_(type) {}

    uint32_t type() const { return type_; }
    uint32_t count() const { return count_; }
    bool streaming() const { return streaming_; }
    bool hasBuffers() const { return count_ != 0; }

    // VIDIOC_REQBUFS: dma-buf memory only, at most `max` buffers granted.
    int request(v4l2_requestbuffers* req, uint32_t max);
    // VIDIOC_QBUF of buffer `index` with the descriptors of its planes; each
    // plane must hold at least `minSize[i]` bytes. 0 or an errno.
    int queue(uint32_t index, const int* fds, int planes, const uint32_t* minSize);
    int streamOn();
    int streamOff();

    bool hasQueued() const { return !queued_.empty(); }
    bool hasDone() const { return !done_.empty(); }
    V4l2Buffer& nextQueued() { return queued_.front(); }
    V4l2Buffer& lastQueued() { return queued_.back(); }
    // The oldest queued buffer moves to the done list.
    void complete();
    // Takes the oldest done buffer (its descriptors are closed with it).
    V4l2Buffer takeDone();

    void reset();

private:
    uint32_t type_;
    uint32_t count_ = 0;
    bool streaming_ = false;
    std::vector<bool> withDevice_;  // queued or done, not yet given back
    std::deque<V4l2Buffer> queued_;
    std::deque<V4l2Buffer> done_;
};

}  // namespace board

#endif
