#include "user_memory.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace board {
namespace {

// process_vm_readv/writev on the process itself check every page as the kernel's
// user copies do. Where they are not available (qemu-user does not implement
// them) only a null pointer can be told apart.
std::atomic<bool> vmCallsWork{true};

bool fault() {
    errno = EFAULT;
    return false;
}

bool copy(void* dst, const void* src, size_t n, bool toUser) {
    if (n == 0) {
        return true;
    }
    if ((toUser ? dst : src) == nullptr) {
        return fault();
    }
    if (vmCallsWork.load(std::memory_order_relaxed)) {
        struct iovec local = {toUser ? const_cast<void*>(src) : dst, n};
        struct iovec remote = {toUser ? dst : const_cast<void*>(src), n};
        const ssize_t done = toUser ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                                    : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (done == static_cast<ssize_t>(n)) {
            return true;
        }
        if (done >= 0 || errno == EFAULT) {
            return fault();
        }
        vmCallsWork.store(false, std::memory_order_relaxed);  // ENOSYS, EPERM: never again
    }
    std::memcpy(dst, src, n);
    return true;
}

}  // namespace

bool copyFromProgram(void* to, const void* from, size_t count) { return copy(to, from, count, false); }

bool copyToProgram(void* to, const void* from, size_t count) { return copy(to, from, count, true); }

}  // namespace board
