/*
 * Provides the frame memory of the models: newSharedMemory makes a close-on-exec memfd of a given
 * size held by an OwnedFd, and SharedMapping maps a whole descriptor shared and read-write, taking
 * its length from memorySize. Both classes are move-only, and a move leaves the source empty (-1
 * or null), so only one owner closes or unmaps. Unmapping and closing go through real::, so they
 * never come back into the emulator.
 */
#include "shared_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <utility>

#include "real.h"

namespace board {

SharedMapping::SharedMapping(int fd) {
    const off_t size = memorySize(fd);
    // A size of 0 or a failed lseek (-1) leaves the mapping invalid.
    if (size <= 0) {
        return;
    }
    void* p = real::mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        return;
    }
    data_ = static_cast<uint8_t*>(p);
    size_ = static_cast<size_t>(size);
}

SharedMapping::~SharedMapping() {
    if (data_) {
        real::munmap(data_, size_);
    }
}

SharedMapping::SharedMapping(SharedMapping&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SharedMapping& SharedMapping::operator=(SharedMapping&& other) noexcept {
    if (this != &other) {
        if (data_) {
            real::munmap(data_, size_);
        }
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        real::close(fd_);
    }
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            real::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

OwnedFd newSharedMemory(const char* name, size_t size) {
    OwnedFd fd(memfd_create(name, MFD_CLOEXEC));
    if (fd.get() < 0 || ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        // The memfd of a failed ftruncate is closed by fd's destructor on return.
        return OwnedFd();
    }
    return fd;
}

off_t memorySize(int fd) {
    // pread/lseek are not routed: the descriptor is asked directly.
    return lseek(fd, 0, SEEK_END);
}

}  // namespace board
