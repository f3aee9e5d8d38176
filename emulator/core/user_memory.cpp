#include "user_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "core.h"
#include "real.h"

namespace board {
namespace {

// The kernel does the probing: bytes that cross a pipe are copied from and to
// the given addresses, and a bad one fails that system call with EFAULT.
class ProbePipe {
public:
    ProbePipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_ = core::HiddenFd(ends[0]);
            write_ = core::HiddenFd(ends[1]);
        }
    }

    // Moves `count` bytes from `from` to `to` through the pipe.
    bool move(void* to, const void* from, size_t count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!read_.valid() || !write_.valid()) {
            errno = EFAULT;
            return false;
        }
        auto* out = static_cast<char*>(to);
        const auto* in = static_cast<const char*>(from);
        for (size_t done = 0; done < count;) {
            const size_t chunk = std::min(count - done, kChunk);
            const ssize_t sent = real::write(write_.get(), in + done, chunk);
            if (sent <= 0) {
                errno = EFAULT;
                return false;
            }
            const ssize_t got = real::read(read_.get(), out + done, static_cast<size_t>(sent));
            if (got != sent) {
                drain();
                errno = EFAULT;
                return false;
            }
            done += static_cast<size_t>(sent);
        }
        return true;
    }

private:
    static constexpr size_t kChunk = 4096;  // always fits in a pipe

    void drain() {
        char scratch[kChunk];
        while (real::read(read_.get(), scratch, sizeof scratch) > 0) {
        }
    }

    std::mutex mutex_;
    core::HiddenFd read_;
    core::HiddenFd write_;
};

ProbePipe& probe() {
    static auto* const pipe = new ProbePipe();
    return *pipe;
}

}  // namespace

bool copyFromProgram(void* to, const void* from, size_t count) { return probe().move(to, from, count); }

bool copyToProgram(void* to, const void* from, size_t count) { return probe().move(to, from, count); }

}  // namespace board
