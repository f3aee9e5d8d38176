#ifndef BOARD_EMULATOR_CORE_H
#define BOARD_EMULATOR_CORE_H

// Inside the emulator: what the interposers and the models share.

#include <string>

#include "device.h"

namespace board::core {

// The model and node of an emulated path; nullptr for paths nobody emulates.
// Sets `missing` when the path is emulated but switched off.
Device* deviceForPath(const char* path, const Node** node, bool* missing);
// The model of a descriptor it handed out; nullptr for every other descriptor.
Device* deviceForFd(int fd, const Node** node = nullptr);
// Enters/removes a descriptor in the descriptor table. adopt fails (EMFILE) for
// descriptors beyond the table.
bool adopt(int fd, Device& device, const Node& node);
void forget(int fd);
// Mapped ranges handed out by a model's mmap, so munmap reaches it.
void noteMapping(void* addr, size_t length, Device& device);
Device* deviceForMapping(void* addr);
void forgetMapping(void* addr);

// One line (newline added) in the BOARD_LOG file, when one is configured.
void trace(const std::string& line);

// Environment helpers for configureFromEnvironment().
const char* env(const char* name);
// BOARD_IOCTL_FAULTS: the video models' ioctl faults (fault_switches.cpp).
void configureFaultSwitches();

}  // namespace board::core

#endif
