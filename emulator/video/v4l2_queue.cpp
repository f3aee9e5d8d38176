/*
 * Keeps one V4L2 buffer queue. REQBUFS and CREATE_BUFS fill buffers_ with per-buffer plane sizes,
 * plus shared-memory descriptors for MMAP. QBUF pushes a V4l2Buffer holding duplicated descriptors
 * and mappings onto queued_, complete moves the oldest to done_, and takeDone hands it back.
 * withDevice_ runs parallel to buffers_ and marks an index from queue until takeDone or streamOff,
 * so no buffer is queued twice. offsetOf gives MMAP planes fixed offsets, which describe reports
 * and memoryAt resolves back to a descriptor.
 */
#include "v4l2_queue.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

namespace board {

namespace {

constexpr uint32_t kPage = 4096;
constexpr uint32_t kCapabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF;

bool knownMemory(uint32_t memory) { return memory == V4L2_MEMORY_MMAP || memory == V4L2_MEMORY_DMABUF; }

}  // namespace

int V4l2Queue::request(v4l2_requestbuffers* req, uint32_t max, int planes, const uint32_t* sizes) {
    if (req->type != type_ || !knownMemory(req->memory)) {
        return EINVAL;
    }
    // Capabilities, flags and reserved are answered before the streaming check, so even an EBUSY
    // reply reports what the queue supports.
    req->capabilities = kCapabilities;
    req->flags = 0;
    std::fill(std::begin(req->reserved), std::end(req->reserved), 0);
    if (streaming_) {
        return EBUSY;
    }
    // Buffers the program still maps live on with its mappings.
    queued_.clear();
    done_.clear();
    buffers_.clear();
    withDevice_.clear();
    count_ = 0;
    memory_ = req->memory;
    // A count of 0 frees every buffer: allocate then makes nothing and req->count comes back 0.
    const uint32_t count = std::min(req->count, max);
    const int err = allocate(count, planes, sizes);
    req->count = count_;
    return err;
}

int V4l2Queue::create(uint32_t memory, uint32_t* count, uint32_t max, int planes, const uint32_t* sizes,
                      uint32_t* first) {
    if (!knownMemory(memory)) {
        return EINVAL;
    }
    *first = count_;
    if (*count == 0) {
        return 0;
    }
    // All buffers of a queue share one memory type; a different one is refused only once buffers
    // exist.
    if (count_ != 0 && memory != memory_) {
        return EINVAL;
    }
    memory_ = memory;
    const uint32_t before = count_;
    // The room left is clamped so it cannot wrap: with max 32 and 30 buffers, asking for 5 grants
    // 2; with count_ at or past max the grant is 0.
    const int err = allocate(std::min(*count, max - std::min(max, count_)), planes, sizes);
    *count = count_ - before;
    // Nothing granted and no allocation error means the queue is full.
    return *count == 0 && !err ? ENOBUFS : err;
}

// Appends buffers one at a time and updates count_ after each, so a failure part-way keeps the
// earlier buffers.
int V4l2Queue::allocate(uint32_t count, int planes, const uint32_t* sizes) {
    for (uint32_t i = 0; i < count; ++i) {
        Memory memory;
        memory.planes = planes;
        for (int p = 0; p < planes; ++p) {
            // DMABUF buffers record only the sizes their planes must reach; the program brings the
            // memory at QBUF.
            if (memory_ != V4L2_MEMORY_MMAP) {
                memory.sizes[p] = sizes[p];
                continue;
            }
            // Rounded up to whole pages: 691200 bytes becomes 169 pages, 692224 bytes.
            memory.sizes[p] = (sizes[p] + kPage - 1) / kPage * kPage;
            memory.fds[p] = newSharedMemory("v4l2-buffer", memory.sizes[p]);
            if (memory.fds[p].get() < 0) {
                // A failed allocation is ENOMEM only when the queue has no buffer at all;
                // otherwise it stops short and the caller sees the smaller count.
                return count_ == 0 ? ENOMEM : 0;
            }
        }
        buffers_.push_back(std::move(memory));
        withDevice_.resize(buffers_.size(), false);
        count_ = static_cast<uint32_t>(buffers_.size());
    }
    return 0;
}

// Each plane gets its own 4 MiB slot, with VIDEO_MAX_PLANES (8) slots per index: index 1 plane 1
// sits at offsetBase_ + 9 × 4194304 = offsetBase_ + 37748736.
uint32_t V4l2Queue::offsetOf(uint32_t index, uint32_t plane) const {
    // Page multiples, apart by more than any plane's size.
    return offsetBase_ + ((index * VIDEO_MAX_PLANES + plane) << 22);
}

int V4l2Queue::describe(uint32_t index, v4l2_buffer* b, v4l2_plane* planes) const {
    if (index >= count_) {
        return EINVAL;
    }
    b->index = index;
    b->type = type_;
    b->memory = memory_;
    // DONE wins over QUEUED because withDevice_ stays set while a buffer waits in done_.
    b->flags = timestampFlags_;
    const bool done =
        std::any_of(done_.begin(), done_.end(), [&](const V4l2Buffer& d) { return d.index == index; });
    if (done) {
        b->flags |= V4L2_BUF_FLAG_DONE;
    } else if (withDevice_[index]) {
        b->flags |= V4L2_BUF_FLAG_QUEUED;
    }
    const Memory& memory = buffers_[index];
    // 1500000 us reads as 1 s and 500000 us.
    b->timestamp.tv_sec = static_cast<decltype(b->timestamp.tv_sec)>(memory.stampUs / 1000000);
    b->timestamp.tv_usec = static_cast<decltype(b->timestamp.tv_usec)>(memory.stampUs % 1000000);
    const bool mmap = memory_ == V4L2_MEMORY_MMAP;
    // A single-planar reply puts plane 0's size and offset in the buffer itself; a multi-planar
    // one puts the plane count in length.
    if (planes == nullptr) {
        b->length = memory.sizes[0];
        if (mmap) {
            b->m.offset = offsetOf(index, 0);
        }
        return 0;
    }
    b->length = static_cast<uint32_t>(memory.planes);
    for (int p = 0; p < memory.planes; ++p) {
        planes[p].length = memory.sizes[p];
        planes[p].data_offset = 0;
        if (mmap) {
            planes[p].m.mem_offset = offsetOf(index, static_cast<uint32_t>(p));
        }
    }
    return 0;
}

void V4l2Queue::stamp(uint32_t index, int64_t us) {
    if (index < count_) {
        buffers_[index].stampUs = us;
    }
}

// The descriptor returned is the queue's own, not a duplicate, so buffers_ keeps owning it.
int V4l2Queue::memoryAt(int64_t offset, size_t* size) const {
    if (memory_ != V4L2_MEMORY_MMAP) {
        return -1;
    }
    for (uint32_t i = 0; i < count_; ++i) {
        for (int p = 0; p < buffers_[i].planes; ++p) {
            if (offset == offsetOf(i, static_cast<uint32_t>(p))) {
                *size = buffers_[i].sizes[p];
                return buffers_[i].fds[p].get();
            }
        }
    }
    return -1;
}

int V4l2Queue::exportBuffer(uint32_t index, uint32_t plane, int flags, int* fd) const {
    if (memory_ != V4L2_MEMORY_MMAP || index >= count_ ||
        plane >= static_cast<uint32_t>(buffers_[index].planes)) {
        return EINVAL;
    }
    if ((flags & ~(O_CLOEXEC | O_ACCMODE)) != 0) {
        return EINVAL;
    }
    *fd = fcntl(buffers_[index].fds[plane].get(), (flags & O_CLOEXEC) != 0 ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    return *fd < 0 ? errno : 0;
}

int V4l2Queue::queue(uint32_t index, uint32_t memory, const int* fds, int planes, const uint32_t* minSize) {
    if (index >= count_ || memory != memory_) {
        return EINVAL;
    }
    // A buffer already queued or waiting to be dequeued is refused, as is a plane count outside
    // the two slots of fds and maps.
    if (withDevice_[index] || planes < 1 || planes > 2) {
        return EINVAL;
    }
    int own[2] = {-1, -1};
    if (memory_ == V4L2_MEMORY_MMAP) {
        for (int i = 0; i < planes; ++i) {
            own[i] = buffers_[index].fds[i].get();
        }
        fds = own;
    }
    V4l2Buffer buf;
    buf.index = index;
    buf.planes = planes;
    for (int i = 0; i < planes; ++i) {
        // Holding a descriptor of our own keeps the memory while the device has it.
        buf.fds[i] = OwnedFd(fcntl(fds[i], F_DUPFD_CLOEXEC, 0));
        if (buf.fds[i].get() < 0) {
            return EBADF;
        }
        buf.maps[i] = SharedMapping(buf.fds[i].get());
        if (!buf.maps[i].valid() || buf.maps[i].size() < minSize[i]) {
            return EINVAL;
        }
    }
    // State changes only after every plane passed, so a failing QBUF leaves the queue as it was.
    withDevice_[index] = true;
    queued_.push_back(std::move(buf));
    return 0;
}

int V4l2Queue::streamOn() {
    if (!count_) {
        return EINVAL;
    }
    streaming_ = true;
    return 0;
}

int V4l2Queue::streamOff() {
    // Every buffer goes back to the program but stays allocated.
    streaming_ = false;
    queued_.clear();
    done_.clear();
    std::fill(withDevice_.begin(), withDevice_.end(), false);
    return 0;
}

void V4l2Queue::complete() {
    // Precondition: hasQueued().
    done_.push_back(std::move(queued_.front()));
    queued_.pop_front();
}

V4l2Buffer V4l2Queue::takeDone() {
    // Precondition: hasDone(). Clearing withDevice_ lets the program queue the index again.
    V4l2Buffer buf = std::move(done_.front());
    done_.pop_front();
    withDevice_[buf.index] = false;
    return buf;
}

void V4l2Queue::reset() {
    // Unlike streamOff this frees every buffer and forgets the memory type, so the next request or
    // create may pick either.
    count_ = 0;
    memory_ = 0;
    buffers_.clear();
    streaming_ = false;
    withDevice_.clear();
    queued_.clear();
    done_.clear();
}

}  // namespace board
