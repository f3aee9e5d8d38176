#ifndef BOARD_EMULATOR_IOCTL_FAULTS_H
#define BOARD_EMULATOR_IOCTL_FAULTS_H

// Faults on demand for the video device models: chosen ioctl requests fail with
// a chosen errno, a number of times or until cleared. Not locked: the owning
// model calls it under its own lock.

#include <cstdint>
#include <map>

namespace board {

class IoctlFaults {
public:
    // After `skip` calls that go ahead, the next `times` calls of `request` fail
    // with `err`; times < 0: every call from then on; times 0: no fault.
    void fail(unsigned long request, int err, int times, int skip = 0) {
        if (times == 0) {
            faults_.erase(request);
        } else {
            faults_[request] = Fault{err, times, skip};
        }
    }
    void clear() { faults_.clear(); }

    // The errno the call must fail with, or 0 when it goes ahead.
    int take(unsigned long request) {
        auto it = faults_.find(request);
        if (it == faults_.end()) {
            return 0;
        }
        if (it->second.skip > 0) {
            --it->second.skip;
            return 0;
        }
        const int err = it->second.err;
        if (it->second.remaining > 0 && --it->second.remaining == 0) {
            faults_.erase(it);
        }
        return err;
    }

private:
    struct Fault {
        int err;
        int remaining;  // < 0: for ever
        int skip;
    };
    std::map<unsigned long, Fault> faults_;
};

}  // namespace board

#endif
