// Identity files (sysfs attributes of the emulated nodes) as a program reads
// them: open and fopen give their contents, opendir lists their directories
// (and an emulated directory node lists its nodes, as /dev/dri does), readlink
// and realpath follow their links. Other paths go on to the C library.

#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core.h"
#include "real.h"
#include "user_memory.h"

namespace board::core {

int openIdentityFile(const IdentityFile& file, int flags) {
    if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) {
        errno = EACCES;
        return -1;
    }
    const int fd = memfd_create("identity", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    if (real::write(fd, file.contents.data(), file.contents.size()) !=
            static_cast<ssize_t>(file.contents.size()) ||
        lseek(fd, 0, SEEK_SET) != 0) {
        real::close(fd);
        errno = EIO;
        return -1;
    }
    return fd;
}

}  // namespace board::core

namespace {

// A directory stream over identity directories. Programs see only a DIR
// pointer, so one of these stands in for the C library's.
struct IdentityDir {
    std::vector<board::core::DirectoryEntry> entries;  // "." and ".." first
    size_t next = 0;
    struct dirent entry = {};
    struct dirent64 entry64 = {};
};

std::mutex dirMutex;
std::vector<IdentityDir*>& identityDirs() {
    static auto* const dirs = new std::vector<IdentityDir*>();
    return *dirs;
}

IdentityDir* identityDir(DIR* dir) {
    std::lock_guard<std::mutex> lock(dirMutex);
    auto& dirs = identityDirs();
    const auto it = std::find(dirs.begin(), dirs.end(), reinterpret_cast<IdentityDir*>(dir));
    return it != dirs.end() ? *it : nullptr;
}

// The next entry in `entry` (a dirent or dirent64), or nullptr at the end.
template <typename Entry>
Entry* nextEntry(IdentityDir& dir, Entry& entry) {
    if (dir.next >= dir.entries.size()) {
        return nullptr;
    }
    const board::core::DirectoryEntry& e = dir.entries[dir.next++];
    entry = Entry{};
    entry.d_ino = dir.next;
    entry.d_off = static_cast<decltype(entry.d_off)>(dir.next);
    entry.d_reclen = sizeof entry;
    entry.d_type = e.isDirectory ? DT_DIR : DT_REG;
    snprintf(entry.d_name, sizeof entry.d_name, "%s", e.name.c_str());
    return &entry;
}

// What realpath gives for an identity entry: a link's target, the path of a
// file or directory itself (nothing on its way is a link). Empty: not one.
std::string resolvedIdentity(const char* path) {
    if (const board::IdentityFile* file = board::core::identityFile(path)) {
        return file->link.empty() ? std::string(path) : file->link;
    }
    std::vector<board::core::DirectoryEntry> entries;
    if (!board::core::identityDirectory(path, &entries)) {
        return {};
    }
    std::string directory(path);
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    return directory;
}

// Whether `mode` of fopen only reads.
bool readOnlyMode(const char* mode) {
    return mode != nullptr && mode[0] == 'r' && strchr(mode, '+') == nullptr;
}

template <typename Next>
FILE* openStream(const char* path, const char* mode, Next next) {
    const board::IdentityFile* file = board::core::identityFile(path);
    if (file == nullptr) {
        return next(path, mode);
    }
    const int fd = board::core::openIdentityFile(*file, readOnlyMode(mode) ? O_RDONLY : O_RDWR);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = fdopen(fd, mode);
    if (stream == nullptr) {
        board::real::close(fd);
    }
    return stream;
}

}  // namespace

extern "C" {

// Declared by the C library's headers only when fortified.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
char* __realpath_chk(const char* path, char* resolved, size_t size) noexcept;

FILE* fopen(const char* path, const char* mode) { return openStream(path, mode, BOARD_NEXT(fopen)); }

FILE* fopen64(const char* path, const char* mode) { return openStream(path, mode, BOARD_NEXT(fopen64)); }

DIR* opendir(const char* path) {
    std::vector<board::core::DirectoryEntry> entries = {{".", true}, {"..", true}};
    if (!board::core::identityDirectory(path, &entries) && !board::core::nodeDirectory(path, &entries)) {
        return BOARD_NEXT(opendir)(path);
    }
    auto* dir = new IdentityDir();
    dir->entries = std::move(entries);
    std::lock_guard<std::mutex> lock(dirMutex);
    identityDirs().push_back(dir);
    return reinterpret_cast<DIR*>(dir);
}

struct dirent* readdir(DIR* dir) {
    IdentityDir* own = identityDir(dir);
    return own != nullptr ? nextEntry(*own, own->entry) : BOARD_NEXT(readdir)(dir);
}

struct dirent64* readdir64(DIR* dir) {
    IdentityDir* own = identityDir(dir);
    return own != nullptr ? nextEntry(*own, own->entry64) : BOARD_NEXT(readdir64)(dir);
}

void rewinddir(DIR* dir) {
    if (IdentityDir* own = identityDir(dir)) {
        own->next = 0;
        return;
    }
    BOARD_NEXT(rewinddir)(dir);
}

long telldir(DIR* dir) {
    IdentityDir* own = identityDir(dir);
    return own != nullptr ? static_cast<long>(own->next) : BOARD_NEXT(telldir)(dir);
}

void seekdir(DIR* dir, long position) {
    if (IdentityDir* own = identityDir(dir)) {
        own->next = static_cast<size_t>(std::max(position, 0L));
        return;
    }
    BOARD_NEXT(seekdir)(dir, position);
}

// Nothing on disk stands behind an identity directory.
int dirfd(DIR* dir) noexcept {
    if (identityDir(dir) != nullptr) {
        errno = ENOTSUP;
        return -1;
    }
    return BOARD_NEXT(dirfd)(dir);
}

ssize_t readlink(const char* path, char* buffer, size_t size) noexcept {
    const board::IdentityFile* file = board::core::identityFile(path);
    if (file == nullptr) {
        return BOARD_NEXT(readlink)(path, buffer, size);
    }
    if (file->link.empty()) {
        errno = EINVAL;
        return -1;
    }
    // As the kernel: no room is EINVAL, a bad buffer EFAULT; the target is
    // truncated to the buffer, without a terminating NUL.
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t length = std::min(size, file->link.size());
    if (!board::copyToProgram(buffer, file->link.data(), length)) {
        errno = EFAULT;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

char* realpath(const char* path, char* resolved) noexcept {
    const std::string target = resolvedIdentity(path);
    if (target.empty()) {
        return BOARD_NEXT(realpath)(path, resolved);
    }
    if (target.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char* out = resolved != nullptr ? resolved : static_cast<char*>(malloc(PATH_MAX));
    if (out == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    memcpy(out, target.c_str(), target.size() + 1);
    return out;
}

// The fortified realpath: a buffer the caller declared smaller than PATH_MAX
// ends the program, as the C library's check does.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
char* __realpath_chk(const char* path, char* resolved, size_t size) noexcept {
    if (resolvedIdentity(path).empty()) {
        return BOARD_NEXT(__realpath_chk)(path, resolved, size);
    }
    if (size < PATH_MAX) {
        abort();
    }
    return realpath(path, resolved);
}

int closedir(DIR* dir) {
    {
        std::lock_guard<std::mutex> lock(dirMutex);
        auto& dirs = identityDirs();
        const auto it = std::find(dirs.begin(), dirs.end(), reinterpret_cast<IdentityDir*>(dir));
        if (it != dirs.end()) {
            delete *it;
            dirs.erase(it);
            return 0;
        }
    }
    return BOARD_NEXT(closedir)(dir);
}

}  // extern "C"
