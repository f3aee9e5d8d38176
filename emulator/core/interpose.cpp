// The file-system and descriptor calls of the C library, taken over for the
// emulated device paths and descriptors only; everything else goes on to the
// C library unchanged.

// The interposers define the plain and the 64-bit names side by side, so neither
// may be redirected to the other by the headers.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "clock.h"
#include "core.h"
#include "real.h"

namespace {

using board::Device;
using board::Node;

// The mode argument of an open call, which is there only when the flags ask for one.
mode_t modeArgument(int flags, va_list args) {
    const bool takesMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return takesMode ? va_arg(args, mode_t) : 0;
}

// -1: not an emulated path, the caller goes on to the C library.
int openDevice(const char* path, int flags, bool* emulated) {
    const Node* node = nullptr;
    bool missing = false;
    Device* device = board::core::deviceForPath(path, &node, &missing);
    if (device == nullptr) {
        const board::IdentityFile* file = board::core::identityFile(path);
        *emulated = file != nullptr;
        return file != nullptr ? board::core::openIdentityFile(*file, flags) : -1;
    }
    *emulated = true;
    if (missing) {
        errno = ENOENT;
        return -1;
    }
    const int fd = device->open(*node, flags);
    if (fd < 0) {
        return -1;
    }
    if (!board::core::adopt(fd, *device, *node)) {
        device->close(fd);
        errno = EMFILE;
        return -1;
    }
    return fd;
}

int openPath(const char* path, int flags, mode_t mode) {
    bool emulated = false;
    const int fd = openDevice(path, flags, &emulated);
    return emulated ? fd : board::real::open(path, flags, mode);
}

int openPathAt(int dirfd, const char* path, int flags, mode_t mode) {
    if (path != nullptr && path[0] == '/') {
        bool emulated = false;
        const int fd = openDevice(path, flags, &emulated);
        if (emulated) {
            return fd;
        }
    }
    return board::real::openat(dirfd, path, flags, mode);
}

#ifndef O_LARGEFILE
#define O_LARGEFILE 0
#endif

// Identity files and their directories: read-only sysfs-like entries.
template <typename Stat>
bool statIdentity(const char* path, Stat* st) {
    const board::IdentityFile* file = board::core::identityFile(path);
    std::vector<board::core::DirectoryEntry> entries;
    if (file == nullptr && !board::core::identityDirectory(path, &entries)) {
        return false;
    }
    memset(st, 0, sizeof *st);
    // Links are seen as links (stat does not follow them here).
    const bool link = file != nullptr && !file->link.empty();
    st->st_mode = file == nullptr ? S_IFDIR | 0755 : link ? S_IFLNK | 0777 : S_IFREG | 0444;
    const size_t size = file == nullptr ? 0 : link ? file->link.size() : file->contents.size();
    st->st_size = static_cast<decltype(st->st_size)>(size);
    st->st_nlink = file != nullptr ? 1 : 2;
    st->st_blksize = 4096;
    st->st_dev = makedev(0, 21);  // sysfs-like
    st->st_ino = static_cast<decltype(st->st_ino)>(std::hash<std::string>()(path) & 0xFFFFFFu);
    return true;
}

// true when `path` is emulated; *result then holds what stat returns.
template <typename Stat>
bool statNode(const char* path, Stat* st, int* result) {
    const Node* node = nullptr;
    bool missing = false;
    if (board::core::deviceForPath(path, &node, &missing) == nullptr) {
        *result = 0;
        return statIdentity(path, st);
    }
    if (missing) {
        errno = ENOENT;
        *result = -1;
        return true;
    }
    memset(st, 0, sizeof *st);
    st->st_mode = node->mode;
    st->st_rdev = node->rdev;
    st->st_nlink = S_ISDIR(node->mode) ? 2 : 1;
    st->st_blksize = 4096;
    st->st_dev = makedev(0, 5);  // devtmpfs-like
    st->st_ino = static_cast<decltype(st->st_ino)>(reinterpret_cast<uintptr_t>(node) & 0xFFFFFFu);
    *result = 0;
    return true;
}

template <typename Stat, typename Next>
int statPath(const char* path, Stat* st, Next next) {
    int result = 0;
    return statNode(path, st, &result) ? result : next(path, st);
}

// fstatat: absolute emulated paths answer from their node, an empty path with
// AT_EMPTY_PATH is the descriptor's own fstat.
template <typename Stat, typename Fstat, typename Next>
int statPathAt(int dirfd, const char* path, Stat* st, int flags, Fstat fstatOf, Next next) {
    int result = 0;
    if (path[0] == '/' && statNode(path, st, &result)) {
        return result;
    }
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0) {
        return fstatOf(dirfd, st);
    }
    return next(dirfd, path, st, flags);
}

// An emulated descriptor reports the node it was opened from.
template <typename Stat>
int statDescriptor(int fd, Stat* st, int result) {
    const Node* node = nullptr;
    if (result == 0 && board::core::deviceForFd(fd, &node) != nullptr && node != nullptr) {
        st->st_mode = node->mode;
        st->st_rdev = node->rdev;
    }
    return result;
}

// ---- waits on emulated descriptors ------------------------------------------------
//
// A model may have data that becomes readable at a set time (a DRM event at the
// next vertical blank). A select or poll on its descriptor is then cut at that
// time, the model makes it readable, and the wait goes on with what is left of
// the caller's time-out.

constexpr int64_t kNsPerSecond = 1000000000;

int64_t boardNowNs() { return board::clock::monotonicUs() * 1000; }

// The earliest time something becomes readable on the emulated descriptors
// `forEach` names (after each model has made readable what is due), or 0.
template <typename ForEach>
int64_t pendingAmong(ForEach forEach) {
    int64_t next = 0;
    forEach([&next](int fd) {
        Device* device = board::core::deviceForFd(fd);
        const int64_t at = device != nullptr ? device->pendingEventNs(fd) : 0;
        if (at > 0 && (next == 0 || at < next)) {
            next = at;
        }
    });
    return next;
}

// Runs `attempt(waitNs)` (-1: no limit) until it reports something, the caller's
// time-out (`timeoutNs`, -1: none) has passed, or the models have nothing more
// to make readable. `*leftNs` is what remains of the time-out.
template <typename ForEach, typename Attempt>
int waitWithModels(int64_t timeoutNs, ForEach forEach, Attempt attempt, int64_t* leftNs) {
    int64_t next = pendingAmong(forEach);
    const int64_t start = boardNowNs();
    for (;;) {
        const int64_t now = boardNowNs();
        const int64_t left = timeoutNs < 0 ? -1 : std::max<int64_t>(0, start + timeoutNs - now);
        int64_t wait = left;
        if (next > 0) {
            const int64_t untilNext = std::max<int64_t>(0, next - now);
            wait = wait < 0 ? untilNext : std::min(wait, untilNext);
        }
        const int result = attempt(wait);
        const int64_t after = boardNowNs();
        *leftNs = timeoutNs < 0 ? -1 : std::max<int64_t>(0, start + timeoutNs - after);
        if (result != 0 || next == 0 || *leftNs == 0) {
            return result;
        }
        next = pendingAmong(forEach);
    }
}

struct timeval toTimeval(int64_t ns) {
    return {static_cast<time_t>(ns / kNsPerSecond), static_cast<suseconds_t>(ns % kNsPerSecond / 1000)};
}

struct timespec toTimespec(int64_t ns) {
    return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)};
}

auto selectedDescriptors(int nfds, const fd_set* readfds) {
    return [nfds, readfds](auto fn) {
        for (int fd = 0; readfds != nullptr && fd < nfds && fd < FD_SETSIZE; ++fd) {
            if (FD_ISSET(fd, readfds) && board::core::deviceForFd(fd) != nullptr) {
                fn(fd);
            }
        }
    };
}

auto polledDescriptors(const struct pollfd* fds, nfds_t n) {
    return [fds, n](auto fn) {
        for (nfds_t i = 0; fds != nullptr && i < n; ++i) {
            if ((fds[i].events & POLLIN) != 0 && board::core::deviceForFd(fds[i].fd) != nullptr) {
                fn(fds[i].fd);
            }
        }
    };
}

// select and pselect: the sets are the caller's again before every attempt.
template <typename Call>
int selectWithModels(int nfds, fd_set* r, fd_set* w, fd_set* e, int64_t timeoutNs, Call call,
                     int64_t* leftNs) {
    const fd_set none{};
    const fd_set r0 = r != nullptr ? *r : none, w0 = w != nullptr ? *w : none, e0 = e != nullptr ? *e : none;
    return waitWithModels(
        timeoutNs, selectedDescriptors(nfds, &r0),
        [&](int64_t waitNs) {
            const fd_set* saved[3] = {&r0, &w0, &e0};
            fd_set* sets[3] = {r, w, e};
            for (int i = 0; i < 3; ++i) {
                if (sets[i] != nullptr) {
                    *sets[i] = *saved[i];
                }
            }
            return call(waitNs);
        },
        leftNs);
}

// dup2 and dup3: the number taken over is closed first, as the kernel does, so
// a model learns that one of its descriptors is gone; the emulator's own
// descriptors make way.
template <typename Dup>
int duplicateOnto(int fd, int target, Dup dup) {
    if (board::core::isHidden(fd)) {
        errno = EBADF;
        return -1;
    }
    // A failing dup2 leaves the target open: check the source before closing it.
    if (fd != target && fd >= 0 && target >= 0 && board::real::fcntl(fd, F_GETFD) >= 0) {
        if (board::core::isHidden(target)) {
            board::core::moveHidden(target);
        }
        if (Device* device = board::core::deviceForFd(target)) {
            board::core::forget(target);
            device->close(target);
        }
    }
    return board::core::noteDuplicate(fd, dup());
}

template <typename Next>
int fcntlCall(int fd, int cmd, void* arg, Next next) {
    if (cmd != F_DUPFD && cmd != F_DUPFD_CLOEXEC) {
        return next(fd, cmd, arg);
    }
    if (board::core::isHidden(fd)) {
        errno = EBADF;
        return -1;
    }
    return board::core::noteDuplicate(fd, next(fd, cmd, arg));
}

// statx answers from the same stat record, in statx's own layout.
void toStatx(const struct stat& st, struct statx* out) {
    memset(out, 0, sizeof *out);
    out->stx_mask = STATX_BASIC_STATS;
    out->stx_blksize = static_cast<uint32_t>(st.st_blksize);
    out->stx_nlink = static_cast<uint32_t>(st.st_nlink);
    out->stx_mode = static_cast<uint16_t>(st.st_mode);
    out->stx_ino = st.st_ino;
    out->stx_size = static_cast<uint64_t>(st.st_size);
    out->stx_rdev_major = major(st.st_rdev);
    out->stx_rdev_minor = minor(st.st_rdev);
    out->stx_dev_major = major(st.st_dev);
    out->stx_dev_minor = minor(st.st_dev);
}

// close_range over [first, last] that leaves the emulator's own descriptors
// open: the range is closed around them.
int closeRangeAround(unsigned first, unsigned last, int flags) {
    std::vector<unsigned> hidden;
    for (int fd : board::core::hiddenDescriptors()) {
        if (static_cast<unsigned>(fd) >= first && static_cast<unsigned>(fd) <= last) {
            hidden.push_back(static_cast<unsigned>(fd));
        }
    }
    std::sort(hidden.begin(), hidden.end());
    unsigned start = first;
    for (unsigned fd : hidden) {
        if (fd > start && BOARD_NEXT(close_range)(start, fd - 1, flags) != 0) {
            return -1;
        }
        start = fd + 1;
    }
    return start <= last && start != 0 ? BOARD_NEXT(close_range)(start, last, flags) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openPath(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openPath(path, flags | O_LARGEFILE, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openPathAt(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    return openPathAt(dirfd, path, flags | O_LARGEFILE, mode);
}

// The fortified entry points take no mode (O_CREAT is refused before they are called).
// NOLINTBEGIN(bugprone-reserved-identifier): the C library's own names
int __open_2(const char* path, int flags) { return openPath(path, flags, 0); }
int __open64_2(const char* path, int flags) { return openPath(path, flags | O_LARGEFILE, 0); }
int __openat_2(int dirfd, const char* path, int flags) { return openPathAt(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) {
    return openPathAt(dirfd, path, flags | O_LARGEFILE, 0);
}
// NOLINTEND(bugprone-reserved-identifier)

int close(int fd) {
    Device* device = board::core::deviceForFd(fd);
    if (device == nullptr) {
        if (board::core::isHidden(fd)) {
            errno = EBADF;  // never the program's
            return -1;
        }
        return board::real::close(fd);
    }
    board::core::forget(fd);
    return device->close(fd);
}

int dup(int fd) noexcept {
    if (board::core::isHidden(fd)) {
        errno = EBADF;
        return -1;
    }
    return board::core::noteDuplicate(fd, board::real::dup(fd));
}

int dup2(int fd, int target) noexcept {
    return duplicateOnto(fd, target, [&] { return board::real::dup2(fd, target); });
}

int dup3(int fd, int target, int flags) noexcept {
    return duplicateOnto(fd, target, [&] { return board::real::dup3(fd, target, flags); });
}

// The argument is an int or a pointer, depending on the command; the C library
// itself takes it as a pointer.
int fcntl(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    return fcntlCall(fd, cmd, arg, [](int f, int c, void* a) { return BOARD_NEXT(fcntl)(f, c, a); });
}

int fcntl64(int fd, int cmd, ...) {
    va_list args;
    va_start(args, cmd);
    void* arg = va_arg(args, void*);
    va_end(args);
    return fcntlCall(fd, cmd, arg, [](int f, int c, void* a) { return BOARD_NEXT(fcntl64)(f, c, a); });
}

int close_range(unsigned first, unsigned last, int flags) noexcept {
    if ((flags & CLOSE_RANGE_CLOEXEC) == 0) {
        // The models learn of their descriptors going, as with close.
        const unsigned end = std::min(last, 4095u);
        for (unsigned fd = first; fd <= end; ++fd) {
            if (board::core::deviceForFd(static_cast<int>(fd)) != nullptr) {
                close(static_cast<int>(fd));
            }
        }
    }
    return closeRangeAround(first, last, flags);
}

void closefrom(int lowest) noexcept {
    if (lowest >= 0) {
        close_range(static_cast<unsigned>(lowest), ~0u, 0);
    }
}

ssize_t read(int fd, void* buf, size_t count) {
    Device* device = board::core::deviceForFd(fd);
    return device != nullptr ? device->read(fd, buf, count) : board::real::read(fd, buf, count);
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen) {
    if (count > buflen) {
        abort();
    }
    return read(fd, buf, count);
}

ssize_t write(int fd, const void* buf, size_t count) {
    Device* device = board::core::deviceForFd(fd);
    return device != nullptr ? device->write(fd, buf, count) : board::real::write(fd, buf, count);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    Device* device = board::core::deviceForFd(fd);
    return device != nullptr ? device->ioctl(fd, request, arg) : board::real::ioctl(fd, request, arg);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept {
    Device* device = (flags & MAP_ANONYMOUS) == 0 ? board::core::deviceForFd(fd) : nullptr;
    if (device == nullptr) {
        return board::real::mmap(addr, length, prot, flags, fd, offset);
    }
    void* mapped = device->mmap(addr, length, prot, flags, fd, offset);
    if (mapped != MAP_FAILED) {
        board::core::noteMapping(mapped, length, *device);
    }
    return mapped;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept {
    return mmap64(addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept {
    Device* device = board::core::deviceForMapping(addr);
    if (device == nullptr) {
        return board::real::munmap(addr, length);
    }
    board::core::forgetMapping(addr);
    return device->munmap(addr, length);
}

int stat(const char* path, struct stat* st) noexcept { return statPath(path, st, BOARD_NEXT(stat)); }

int stat64(const char* path, struct stat64* st) noexcept { return statPath(path, st, BOARD_NEXT(stat64)); }

int lstat(const char* path, struct stat* st) noexcept { return statPath(path, st, BOARD_NEXT(lstat)); }

int lstat64(const char* path, struct stat64* st) noexcept { return statPath(path, st, BOARD_NEXT(lstat64)); }

int fstat(int fd, struct stat* st) noexcept { return statDescriptor(fd, st, BOARD_NEXT(fstat)(fd, st)); }

int fstat64(int fd, struct stat64* st) noexcept {
    return statDescriptor(fd, st, BOARD_NEXT(fstat64)(fd, st));
}

int fstatat(int dirfd, const char* path, struct stat* st, int flags) noexcept {
    return statPathAt(dirfd, path, st, flags, fstat, BOARD_NEXT(fstatat));
}

int fstatat64(int dirfd, const char* path, struct stat64* st, int flags) noexcept {
    return statPathAt(dirfd, path, st, flags, fstat64, BOARD_NEXT(fstatat64));
}

int statx(int dirfd, const char* path, int flags, unsigned mask, struct statx* out) noexcept {
    struct stat st;
    int result = 0;
    if (path[0] == '/' && statNode(path, &st, &result)) {
        if (result == 0) {
            toStatx(st, out);
        }
        return result;
    }
    if (path[0] == '\0' && (flags & AT_EMPTY_PATH) != 0 && board::core::deviceForFd(dirfd) != nullptr) {
        if (fstat(dirfd, &st) != 0) {
            return -1;
        }
        toStatx(st, out);
        return 0;
    }
    return BOARD_NEXT(statx)(dirfd, path, flags, mask, out);
}

// Extended attributes of an emulated path: none (no ACL, no security label).
ssize_t getxattr(const char* path, const char* name, void* value, size_t size) noexcept {
    struct stat st;
    int result = 0;
    if (!statNode(path, &st, &result)) {
        return BOARD_NEXT(getxattr)(path, name, value, size);
    }
    errno = result == 0 ? ENODATA : errno;
    return -1;
}

ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) noexcept {
    struct stat st;
    int result = 0;
    if (!statNode(path, &st, &result)) {
        return BOARD_NEXT(lgetxattr)(path, name, value, size);
    }
    errno = result == 0 ? ENODATA : errno;
    return -1;
}

ssize_t listxattr(const char* path, char* list, size_t size) noexcept {
    struct stat st;
    int result = 0;
    return statNode(path, &st, &result) ? result : BOARD_NEXT(listxattr)(path, list, size);
}

ssize_t llistxattr(const char* path, char* list, size_t size) noexcept {
    struct stat st;
    int result = 0;
    return statNode(path, &st, &result) ? result : BOARD_NEXT(llistxattr)(path, list, size);
}

int access(const char* path, int mode) noexcept {
    const Node* node = nullptr;
    bool missing = false;
    if (board::core::deviceForPath(path, &node, &missing) == nullptr) {
        struct stat st;
        if (!statIdentity(path, &st)) {
            return BOARD_NEXT(access)(path, mode);
        }
        if ((mode & W_OK) != 0 || ((mode & X_OK) != 0 && !S_ISDIR(st.st_mode))) {
            errno = EACCES;
            return -1;
        }
        return 0;
    }
    if (missing) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout) {
    if (pendingAmong(selectedDescriptors(nfds, r)) == 0) {
        return BOARD_NEXT(select)(nfds, r, w, e, timeout);
    }
    const int64_t timeoutNs =
        timeout != nullptr ? static_cast<int64_t>(timeout->tv_sec) * kNsPerSecond + timeout->tv_usec * 1000
                           : -1;
    int64_t left = 0;
    const int result = selectWithModels(
        nfds, r, w, e, timeoutNs,
        [&](int64_t waitNs) {
            struct timeval tv = toTimeval(waitNs);
            return BOARD_NEXT(select)(nfds, r, w, e, waitNs < 0 ? nullptr : &tv);
        },
        &left);
    if (timeout != nullptr) {
        *timeout = toTimeval(left);  // Linux reports the time left
    }
    return result;
}

int pselect(int nfds, fd_set* r, fd_set* w, fd_set* e, const struct timespec* timeout, const sigset_t* mask) {
    if (pendingAmong(selectedDescriptors(nfds, r)) == 0) {
        return BOARD_NEXT(pselect)(nfds, r, w, e, timeout, mask);
    }
    const int64_t timeoutNs =
        timeout != nullptr ? static_cast<int64_t>(timeout->tv_sec) * kNsPerSecond + timeout->tv_nsec : -1;
    int64_t left = 0;
    return selectWithModels(
        nfds, r, w, e, timeoutNs,
        [&](int64_t waitNs) {
            struct timespec ts = toTimespec(waitNs);
            return BOARD_NEXT(pselect)(nfds, r, w, e, waitNs < 0 ? nullptr : &ts, mask);
        },
        &left);
}

int poll(struct pollfd* fds, nfds_t n, int timeoutMs) {
    if (pendingAmong(polledDescriptors(fds, n)) == 0) {
        return BOARD_NEXT(poll)(fds, n, timeoutMs);
    }
    int64_t left = 0;
    return waitWithModels(
        timeoutMs < 0 ? -1 : int64_t{timeoutMs} * 1000000, polledDescriptors(fds, n),
        [&](int64_t waitNs) {
            return BOARD_NEXT(poll)(fds, n, waitNs < 0 ? -1 : static_cast<int>((waitNs + 999999) / 1000000));
        },
        &left);
}

int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask) {
    if (pendingAmong(polledDescriptors(fds, n)) == 0) {
        return BOARD_NEXT(ppoll)(fds, n, timeout, mask);
    }
    const int64_t timeoutNs =
        timeout != nullptr ? static_cast<int64_t>(timeout->tv_sec) * kNsPerSecond + timeout->tv_nsec : -1;
    int64_t left = 0;
    return waitWithModels(
        timeoutNs, polledDescriptors(fds, n),
        [&](int64_t waitNs) {
            struct timespec ts = toTimespec(waitNs);
            return BOARD_NEXT(ppoll)(fds, n, waitNs < 0 ? nullptr : &ts, mask);
        },
        &left);
}

// The fortified entry points of programs built with _FORTIFY_SOURCE.
// NOLINTBEGIN(bugprone-reserved-identifier): the C library's own names
int __poll_chk(struct pollfd* fds, nfds_t n, int timeoutMs, size_t fdsLength) {
    if (fdsLength / sizeof(*fds) < n) {
        abort();
    }
    return poll(fds, n, timeoutMs);
}

int __ppoll_chk(struct pollfd* fds, nfds_t n, const struct timespec* timeout, const sigset_t* mask,
                size_t fdsLength) {
    if (fdsLength / sizeof(*fds) < n) {
        abort();
    }
    return ppoll(fds, n, timeout, mask);
}
// NOLINTEND(bugprone-reserved-identifier)

}  // extern "C"
