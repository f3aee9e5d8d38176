#ifndef BOARD_EMULATOR_USER_MEMORY_H
#define BOARD_EMULATOR_USER_MEMORY_H

// The program's memory as a driver reaches it: a copy from or to an address the
// program may not read or write fails with EFAULT, as the kernel's copies do,
// instead of crashing the program inside the emulator.

#include <cstddef>

namespace board {

// false with errno EFAULT when `from` (the program's) cannot be read whole.
bool copyFromProgram(void* to, const void* from, size_t count);
// false with errno EFAULT when `to` (the program's) cannot be written whole.
bool copyToProgram(void* to, const void* from, size_t count);

}  // namespace board

#endif
