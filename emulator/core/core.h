#ifndef BOARD_EMULATOR_CORE_H
#define BOARD_EMULATOR_CORE_H

// Inside the emulator: what the interposers and the models share.

#include <string>
#include <vector>

#include "device.h"

namespace board::core {

// The model and node of an emulated path; nullptr for paths nobody emulates.
// Sets `missing` when the path is emulated but switched off.
Device* deviceForPath(const char* path, const Node** node, bool* missing);
// The model of a descriptor it handed out; nullptr for every other descriptor.
Device* deviceForFd(int fd, const Node** node = nullptr);
// The identity file at `path` (nullptr: none, or its device is missing).
const IdentityFile* identityFile(const char* path);
// An entry of a directory of identity files.
struct DirectoryEntry {
    std::string name;
    bool isDirectory;
};
// true when `path` is a directory that identity files live in; `entries` gets
// what is in it, each name once.
bool identityDirectory(const char* path, std::vector<DirectoryEntry>* entries);
// true when `path` is an emulated directory node (as /dev/dri); `entries` gets
// the emulated nodes in it.
bool nodeDirectory(const char* path, std::vector<DirectoryEntry>* entries);

// A descriptor of the file's contents (a memfd at offset 0), or -1: EACCES when
// `flags` ask for writing.
int openIdentityFile(const IdentityFile& file, int flags);

// Enters/removes a descriptor in the descriptor table. adopt fails (EMFILE) for
// descriptors beyond the table.
bool adopt(int fd, Device& device, const Node& node);
void forget(int fd);
// Mapped ranges handed out by a model's mmap, so munmap reaches it.
void noteMapping(void* addr, size_t length, Device& device);
Device* deviceForMapping(void* addr);
void forgetMapping(void* addr);

// Duplicates of a program's descriptor (dup, dup2, dup3, fcntl F_DUPFD): the
// model is asked whether it follows them (Device::duplicate); if so the copy is
// entered beside the original.
int noteDuplicate(int fd, int copy);

// Descriptors of the emulator's own (the controller's end of the serial line,
// the pipe that checks the program's pointers). They are moved above the
// numbers a program uses and are close-on-exec; the program cannot reach them:
// close of such a number fails with EBADF as for a number never opened, and a
// dup2 onto it moves the emulator's descriptor elsewhere first.
class HiddenFd {
public:
    HiddenFd() = default;
    // Takes `fd` over (it is closed here, its copy lives on high up); invalid when
    // no room was left.
    explicit HiddenFd(int fd);
    ~HiddenFd();
    HiddenFd(HiddenFd&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    HiddenFd& operator=(HiddenFd&& other) noexcept;
    HiddenFd(const HiddenFd&) = delete;
    HiddenFd& operator=(const HiddenFd&) = delete;

    bool valid() const { return slot_ >= 0; }
    // The current number; it may change between calls (see above).
    int get() const;

private:
    int slot_ = -1;
};
bool isHidden(int fd);
// The numbers of all of them, now.
std::vector<int> hiddenDescriptors();
// Moves the hidden descriptor numbered `fd` to another number.
void moveHidden(int fd);

// One line (newline added) in the BOARD_LOG file, when one is configured.
void trace(const std::string& line);

// Environment helpers for configureFromEnvironment().
const char* env(const char* name);
// BOARD_IOCTL_FAULTS: the video models' ioctl faults (fault_switches.cpp).
void configureFaultSwitches();

}  // namespace board::core

#endif
