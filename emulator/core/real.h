#ifndef BOARD_EMULATOR_REAL_H
#define BOARD_EMULATOR_REAL_H

// The C library's own functions behind the interposed names (dlsym RTLD_NEXT).
// Models call these for their kernel descriptors; they never come back into the
// emulator and never see the virtual clock.

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace board::real {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirfd, const char* path, int flags, mode_t mode = 0);
int close(int fd);
// The commands that take an int (or nothing).
int fcntl(int fd, int cmd, int arg = 0);
int dup(int fd);
int dup2(int fd, int target);
int dup3(int fd, int target, int flags);
ssize_t read(int fd, void* buf, size_t count);
ssize_t write(int fd, const void* buf, size_t count);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset);
int munmap(void* addr, size_t length);
int clock_gettime(clockid_t clock, struct timespec* ts);
int nanosleep(const struct timespec* request, struct timespec* remaining);

}  // namespace board::real

// For an interposer of a C library function the models never call: the C
// library's own definition of `name`, resolved once.
#define BOARD_NEXT(name)                                                                     \
    ([] {                                                                                    \
        static const auto fn = reinterpret_cast<decltype(&::name)>(dlsym(RTLD_NEXT, #name)); \
        return fn;                                                                           \
    }())

#endif
