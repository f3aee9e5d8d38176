/*
 * Forwards each board::real call to the C library's own definition of the same name, the one found
 * after the emulator's interposers, so models reach the kernel without coming back into the
 * emulator. Each BOARD_REAL expansion yields an accessor with its own static atomic cache, and
 * next() resolves the pointer with dlsym(RTLD_NEXT) on first use and reuses it after that. The
 * public wrappers call those pointers with fixed argument lists, passing the optional mode or int
 * argument of open, openat and fcntl every time.
 */
#include "real.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/mman.h>

#include <atomic>

namespace board::real {
namespace {

// Resolves the next definition of `name` after the emulator's own, once.
template <typename Fn>
Fn next(std::atomic<Fn>& cache, const char* name) {
    // Two threads on a first call may both resolve and store the pointer; both look up the same
    // name from the same module, so the later store changes nothing.
    Fn fn = cache.load(std::memory_order_acquire);
    if (fn == nullptr) {
        fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        cache.store(fn, std::memory_order_release);
    }
    return fn;
}

// For example, BOARD_REAL(open, OpenFn) defines openFn(), whose function-local cache belongs to
// that one symbol; #name hands dlsym the symbol's spelling.
#define BOARD_REAL(name, type)                   \
    type name##Fn() {                            \
        static std::atomic<type> cache{nullptr}; \
        return next(cache, #name);               \
    }

using OpenFn = int (*)(const char*, int, ...);
using OpenatFn = int (*)(int, const char*, int, ...);
using CloseFn = int (*)(int);
using FcntlFn = int (*)(int, int, ...);
using DupFn = int (*)(int);
using Dup2Fn = int (*)(int, int);
using Dup3Fn = int (*)(int, int, int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);
using IoctlFn = int (*)(int, unsigned long, ...);
using Mmap64Fn = void* (*)(void*, size_t, int, int, int, off64_t);
using MunmapFn = int (*)(void*, size_t);
using ClockGettimeFn = int (*)(clockid_t, struct timespec*);
using NanosleepFn = int (*)(const struct timespec*, struct timespec*);

BOARD_REAL(open, OpenFn)
BOARD_REAL(openat, OpenatFn)
BOARD_REAL(close, CloseFn)
BOARD_REAL(fcntl, FcntlFn)
BOARD_REAL(dup, DupFn)
BOARD_REAL(dup2, Dup2Fn)
BOARD_REAL(dup3, Dup3Fn)
BOARD_REAL(read, ReadFn)
BOARD_REAL(write, WriteFn)
BOARD_REAL(ioctl, IoctlFn)
BOARD_REAL(mmap64, Mmap64Fn)
BOARD_REAL(munmap, MunmapFn)
BOARD_REAL(clock_gettime, ClockGettimeFn)
BOARD_REAL(nanosleep, NanosleepFn)

}  // namespace

// The mode is passed even when flags create nothing; a variadic open reads it only when it creates
// a file, so the header's default of 0 is harmless.
int open(const char* path, int flags, mode_t mode) { return openFn()(path, flags, mode); }
int openat(int dirfd, const char* path, int flags, mode_t mode) {
    return openatFn()(dirfd, path, flags, mode);
}
int close(int fd) { return closeFn()(fd); }
int fcntl(int fd, int cmd, int arg) { return fcntlFn()(fd, cmd, arg); }
int dup(int fd) { return dupFn()(fd); }
int dup2(int fd, int target) { return dup2Fn()(fd, target); }
int dup3(int fd, int target, int flags) { return dup3Fn()(fd, target, flags); }
ssize_t read(int fd, void* buf, size_t count) { return readFn()(fd, buf, count); }
ssize_t write(int fd, const void* buf, size_t count) { return writeFn()(fd, buf, count); }
int ioctl(int fd, unsigned long request, void* arg) { return ioctlFn()(fd, request, arg); }
// Goes through mmap64 so the 64-bit offset reaches the kernel whole on any off_t width.
void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) {
    return mmap64Fn()(addr, length, prot, flags, fd, static_cast<off64_t>(offset));
}
int munmap(void* addr, size_t length) { return munmapFn()(addr, length); }
int clock_gettime(clockid_t clock, struct timespec* ts) { return clock_gettimeFn()(clock, ts); }
int nanosleep(const struct timespec* request, struct timespec* remaining) {
    return nanosleepFn()(request, remaining);
}

}  // namespace board::real
