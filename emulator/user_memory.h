#ifndef BOARD_EMULATOR_USER_MEMORY_H
#define BOARD_EMULATOR_USER_MEMORY_H

// The program's memory as a driver reaches it: copy_from_user / copy_to_user.
// A pointer the program passes (an ioctl argument, an array address inside a
// record) may be null, unmapped or read-only; the kernel answers EFAULT then,
// and so must a model, instead of faulting inside the emulator.

#include <cstddef>
#include <cstdint>

namespace board::user {

// false when [src, src + n) cannot be read (the copy is then incomplete).
bool copyIn(void* dst, const void* src, size_t n);
// false when [dst, dst + n) cannot be written.
bool copyOut(void* dst, const void* src, size_t n);

// A user address carried as a 64-bit integer (DRM records do so).
inline void* pointer(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace board::user

#endif
