#include "device.h"

#include <errno.h>
#include <sys/mman.h>

#include "real.h"

namespace board {

int Device::close(int fd) { return real::close(fd); }

int Device::ioctl(int, unsigned long, void*) {
    errno = ENOTTY;
    return -1;
}

ssize_t Device::read(int fd, void* buf, size_t count) { return real::read(fd, buf, count); }

ssize_t Device::write(int fd, const void* buf, size_t count) { return real::write(fd, buf, count); }

void* Device::mmap(void*, size_t, int, int, int, int64_t) {
    errno = ENODEV;
    return MAP_FAILED;
}

bool Device::duplicate(int, int) { return false; }

int Device::munmap(void* addr, size_t length) { return real::munmap(addr, length); }

}  // namespace board
