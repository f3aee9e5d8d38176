// Identity files (sysfs attributes of the emulated nodes) as a program reads
// them: open and fopen give their contents, opendir lists their directories.
// Other paths go on to the C library.

#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core.h"
#include "real.h"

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

FILE* fopen(const char* path, const char* mode) { return openStream(path, mode, BOARD_NEXT(fopen)); }

FILE* fopen64(const char* path, const char* mode) { return openStream(path, mode, BOARD_NEXT(fopen64)); }

DIR* opendir(const char* path) {
    std::vector<board::core::DirectoryEntry> entries = {{".", true}, {"..", true}};
    if (!board::core::identityDirectory(path, &entries)) {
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
