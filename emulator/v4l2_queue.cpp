/*
 * Keeps one V4L2 dma-buf buffer queue. request sizes it, queue duplicates and maps each plane's
 * descriptor, complete moves the oldest queued buffer to the done list, and takeDone hands the
 * oldest done buffer back. withDevice_ marks an index from queue until takeDone or streamOff, so
 * the same index cannot be queued twice meanwhile.
 */
#include "v4l2_queue.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>

namespace board {

int V4l2Queue::request(v4l2_requestbuffers* req, uint32_t max) {
    if (req->type != type_) {
        return EINVAL;
    }
    if (req->memory != V4L2_MEMORY_DMABUF) {
        return EINVAL;
    }
    if (streaming_) {
        return EBUSY;
    }
    // A new request drops every queued and done buffer, and their duplicated descriptors close
    // with them.
    queued_.clear();
    done_.clear();
    // The grant is capped: asking for 8 with max 4 writes 4 back into req->count. A count of 0
    // leaves a queue that streamOn refuses.
    count_ = std::min(req->count, max);
    withDevice_.assign(count_, false);
    req->count = count_;
    return 0;
}

int V4l2Queue::queue(uint32_t index, const int* fds, int planes, const uint32_t* minSize) {
    if (index >= count_) {
        return EINVAL;
    }
    if (withDevice_[index]) {
        return EINVAL;
    }
    V4l2Buffer buf;
    buf.index = index;
    buf.planes = planes;
    // When a plane fails part way, the index stays unmarked, and descriptors already duplicated
    // close with the local buf.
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
    streaming_ = false;
    queued_.clear();
    done_.clear();
    // Every buffer goes back to the program without being dequeued; the granted count stays.
    std::fill(withDevice_.begin(), withDevice_.end(), false);
    return 0;
}

void V4l2Queue::complete() {
    // complete and takeDone need a non-empty list; hasQueued and hasDone tell.
    done_.push_back(std::move(queued_.front()));
    queued_.pop_front();
}

V4l2Buffer V4l2Queue::takeDone() {
    V4l2Buffer buf = std::move(done_.front());
    done_.pop_front();
    withDevice_[buf.index] = false;
    return buf;
}

void V4l2Queue::reset() {
    count_ = 0;
    streaming_ = false;
    withDevice_.clear();
    queued_.clear();
    done_.clear();
}

}  // namespace board
