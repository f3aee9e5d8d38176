#ifndef BOARD_EMULATOR_SHARED_MEMORY_H
#define BOARD_EMULATOR_SHARED_MEMORY_H

// Frame memory of the video models: GEM objects are memfds, and a dma-buf
// descriptor handed to a V4L2 device is a descriptor of that same memfd, so
// the devices read and write the very pages the program maps.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace board {

// A whole-file shared mapping of a descriptor; unmapped on destruction.
class SharedMapping {
public:
    SharedMapping() = default;
    // Maps all of `fd` (its size is its end); invalid when it cannot be mapped.
    explicit SharedMapping(int fd);
    ~SharedMapping();
    SharedMapping(SharedMapping&& other) noexcept;
    SharedMapping& operator=(SharedMapping&& other) noexcept;
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    bool valid() const { return data_ != nullptr; }
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// A descriptor the model owns; closed on destruction.
class OwnedFd {
public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd();
    OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept;
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// A new memfd of `size` bytes, or an invalid descriptor.
OwnedFd newSharedMemory(const char* name, size_t size);
// Size of a memory descriptor (a dma-buf of the DRM model), or -1.
off_t memorySize(int fd);

}  // namespace board

#endif
