#ifndef BOARD_EMULATOR_CORE_REGISTRY_H
#define BOARD_EMULATOR_CORE_REGISTRY_H

// The registry's part of the control surface (board.h includes this).

#include "device.h"

namespace board {

// Every device back to power-on, no device missing, virtual clock off.
void reset();

// A missing device: open and stat of `path` fail with ENOENT until cleared.
void setDeviceMissing(const char* path, bool missing);

// Adds a model at run time (a test's own fake device). It must outlive its use.
void addDevice(Device& device);

}  // namespace board

#endif
