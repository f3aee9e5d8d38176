#ifndef BOARD_EMULATOR_V4L2_QUEUE_H
#define BOARD_EMULATOR_V4L2_QUEUE_H

// One V4L2 buffer queue, as the camera and the VPE models keep it: buffers
// requested (dma-buf memory the program brings, or memory the device allocates
// and the program maps), queued, filled by the device, and dequeued in the
// order they were filled.

#include <linux/videodev2.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "core/shared_memory.h"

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
    // `timestampFlags`: how the device stamps its buffers (V4L2_BUF_FLAG_TIMESTAMP_*);
    // `offsetBase`: where the mmap offsets of this queue's buffers begin (a
    // memory-to-memory device keeps its two queues apart by it).
    V4l2Queue(uint32_t type, uint32_t timestampFlags, uint32_t offsetBase = 0)
        : type_(type), timestampFlags_(timestampFlags), offsetBase_(offsetBase) {}

    uint32_t type() const { return type_; }
    uint32_t count() const { return count_; }
    uint32_t memory() const { return memory_; }
    bool streaming() const { return streaming_; }
    bool hasBuffers() const { return count_ != 0; }

    // VIDIOC_REQBUFS, at most `max` buffers granted; MMAP buffers get `planes`
    // planes of `sizes[i]` bytes.
    int request(v4l2_requestbuffers* req, uint32_t max, int planes, const uint32_t* sizes);
    // VIDIOC_CREATE_BUFS: `count` more buffers (at most up to `max`) with
    // planes of `sizes[i]` bytes; `*first` gets the index of the first.
    int create(uint32_t memory, uint32_t* count, uint32_t max, int planes, const uint32_t* sizes,
               uint32_t* first);
    // VIDIOC_QBUF of buffer `index` (memory `memory`) with the descriptors of
    // its planes (ignored for MMAP); each plane must hold at least
    // `minSize[i]` bytes. 0 or an errno.
    int queue(uint32_t index, uint32_t memory, const int* fds, int planes, const uint32_t* minSize);
    // VIDIOC_QUERYBUF's answer for buffer `index`: flags, memory, and for MMAP
    // the planes' lengths and offsets (`planes`: the plane array of a
    // multi-planar buffer, nullptr for a single-planar one).
    int describe(uint32_t index, v4l2_buffer* b, v4l2_plane* planes) const;
    // The time stamp buffer `index` carries (QUERYBUF reports it).
    void stamp(uint32_t index, int64_t us);
    // The memory behind mmap offset `offset`: a descriptor and its size; -1
    // when no MMAP buffer plane has that offset.
    int memoryAt(int64_t offset, size_t* size) const;
    // VIDIOC_EXPBUF: a new descriptor of an MMAP buffer's plane.
    int exportBuffer(uint32_t index, uint32_t plane, int flags, int* fd) const;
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
    struct Memory {
        OwnedFd fds[2];
        uint32_t sizes[2] = {0, 0};
        int planes = 0;
        int64_t stampUs = 0;
    };
    int allocate(uint32_t count, int planes, const uint32_t* sizes);
    uint32_t offsetOf(uint32_t index, uint32_t plane) const;

    uint32_t type_;
    uint32_t timestampFlags_;
    uint32_t offsetBase_;
    uint32_t count_ = 0;
    uint32_t memory_ = 0;
    std::vector<Memory> buffers_;  // MMAP memory, by index
    bool streaming_ = false;
    std::vector<bool> withDevice_;  // queued or done, not yet given back
    std::deque<V4l2Buffer> queued_;
    std::deque<V4l2Buffer> done_;
};

}  // namespace board

#endif
