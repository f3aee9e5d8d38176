#ifndef BOARD_EMULATOR_V4L2_DEVICE_H
#define BOARD_EMULATOR_V4L2_DEVICE_H

// What the V4L2 device models (camera, VPE) share besides their buffer queues:
// the descriptors they hand out, the capability record and the dequeue answer.

#include <linux/videodev2.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/core.h"
#include "core/device.h"
#include "core/ioctl_faults.h"
#include "core/user_memory.h"
#include "v4l2_queue.h"

namespace board {

// The descriptors of one V4L2 device node the program holds open: timerfds
// (the camera: poll tells when a frame can be dequeued) or socket ends (the
// VPE: poll tells of converted frames and of events); some opened
// non-blocking. Not locked apart from the create calls: the owning model calls
// it under its own lock.
class V4l2Descriptors {
public:
    // A new descriptor for an open with `flags` (O_CLOEXEC and O_NONBLOCK
    // honoured), or -1 with errno set; not yet entered: add() it. A
    // CLOCK_MONOTONIC timerfd, for a device whose poll() must say when a
    // buffer can be dequeued: armed for that moment, it polls readable then
    // (see pollableAt).
    static int createTimer(int flags);
    // Every timer descriptor polls readable from monotonic time `atUs` on
    // (0: at once; < 0: never). The expiry is not consumed: dequeueing sets
    // the next moment.
    void pollableAt(int64_t atUs) const;

    // One end of a socket pair whose other end the model keeps
    // (hidden from the program): it always polls writable, readable when the
    // model says so, and with POLLPRI while an event waits (see signal).
    static int createSocket(int flags, core::HiddenFd* peer);
    // For socket descriptors: `fd` polls readable when `readable`, and with
    // POLLPRI (and readable) when `urgent`.
    void signal(int fd, bool readable, bool urgent);

    void add(int fd, int flags, core::HiddenFd peer = core::HiddenFd());

    void remove(int fd);
    bool empty() const { return opens_.empty(); }
    template <typename Fn>
    void forEach(Fn fn) const {
        for (size_t i = 0; i < opens_.size(); ++i) {
            fn(opens_[i].fd);
        }
    }
    size_t count() const { return opens_.size(); }
    bool nonblocking(int fd) const;

    // Access priorities (VIDIOC_G/S_PRIORITY): the highest any descriptor holds;
    // setting one fails with EBUSY while another holds RECORD.
    uint32_t priority() const;
    int setPriority(int fd, uint32_t priority);
    // A call that changes the device: EBUSY while another descriptor holds a
    // higher priority than `fd`, else 0.
    int mayChange(int fd) const;

private:
    struct Open {
        int fd;
        bool nonblocking;
        uint32_t priority;
        core::HiddenFd peer;
        bool readable = false;
        bool urgent = false;
    };
    const Open* find(int fd) const;
    std::vector<Open> opens_;
};

// The shell of a V4L2 device node, the same for every V4L2 model: the
// descriptors it hands out, no read/write I/O, buffer memory mapped shared, and
// each ioctl under the model's lock after its fault switch. A model supplies
// what differs: the kind of descriptor, its requests and its bookkeeping.
class V4l2Node : public Device {
public:
    int open(const Node& node, int flags) final;
    int close(int fd) final;
    int ioctl(int fd, unsigned long request, void* arg) final;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) final;
    // Neither reads nor writes frames: EINVAL, as the V4L2 core answers.
    ssize_t read(int fd, void* buf, size_t count) final;
    ssize_t write(int fd, const void* buf, size_t count) final;

protected:
    // A new descriptor for an open with `flags` (a timer or a socket end, see
    // V4l2Descriptors), or -1 with errno set; `peer` for a socket's other end.
    virtual int createDescriptor(int flags, core::HiddenFd* peer) = 0;
    // Under the lock, after `fd` left the descriptors: what the model lets go with it.
    virtual void closedLocked(int fd) = 0;
    // Under the lock: the request on a copy of its argument (serveArgument), 0 or an errno.
    virtual int serve(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) = 0;
    // Under the lock, after every ioctl; `served` is false when the fault switch failed it.
    virtual void afterIoctl(bool served) = 0;
    // Under the lock: the memfd behind a buffer's mmap offset and its size, or -1.
    virtual int bufferMemory(int64_t offset, size_t* size) const = 0;
    // Under the lock: what each descriptor polls as, from the model's state.
    virtual void updateReadiness() = 0;

    mutable std::mutex mutex_;
    V4l2Descriptors fds_;
    IoctlFaults faults_;
};

// The board's kernel, as the V4L2 core reports it in VIDIOC_QUERYCAP.
constexpr uint32_t kKernelVersion = (5u << 16) | (10u << 8);

// The sysfs identity of video node `node` (81:`minor`), named `name`, where
// v4l-utils and libv4l look for it.
std::vector<IdentityFile> videoIdentity(const char* node, unsigned minor, const char* name);

// Serves an ioctl on a copy of its argument, as the V4L2 core does: the
// argument is read (if the request passes one in) and written back (if it
// passes one out, after success) through the checked copies, so a bad pointer
// is EFAULT. `serve(void* copy)` returns 0 or an errno.
// Requests not in `served` are ENOTTY, their argument untouched.
template <size_t N, typename Serve>
int serveArgument(const unsigned long (&served)[N], unsigned long request, void* arg, Serve serve) {
    alignas(8) unsigned char copy[512];
    const size_t size = _IOC_SIZE(request);
    bool known = false;
    for (unsigned long r : served) {
        known = known || r == request;
    }
    if (!known || size > sizeof copy) {
        return ENOTTY;
    }
    std::memset(copy, 0, size);
    if ((_IOC_DIR(request) & _IOC_WRITE) != 0 && !copyFromProgram(copy, arg, size)) {
        return EFAULT;
    }
    const int err = serve(static_cast<void*>(copy));
    // The extended control calls tell which control failed, with the error.
    const bool always =
        request == VIDIOC_G_EXT_CTRLS || request == VIDIOC_S_EXT_CTRLS || request == VIDIOC_TRY_EXT_CTRLS;
    if ((_IOC_DIR(request) & _IOC_READ) != 0 && (err == 0 || always) && !copyToProgram(arg, copy, size)) {
        return EFAULT;
    }
    return err;
}

// VIDIOC_G/S_PRIORITY, 0 or an errno; ENOTTY for any other request.
int servePriority(V4l2Descriptors& fds, int fd, unsigned long request, void* arg);

// A VIDIOC_ENUM_FMT entry: code, flags and description, reserved fields zeroed.
void describeFormat(v4l2_fmtdesc* d, uint32_t code);

// VIDIOC_QUERYCAP's answer.
void describeDevice(v4l2_capability* cap, const char* driver, const char* card, const char* busInfo,
                    uint32_t deviceCaps, uint32_t version);

// VIDIOC_DQBUF's answer for a buffer the device is done with: index, field,
// sequence, flags (done, with `timestampFlag`) and time stamp. The bytes used
// are the caller's: single- and multi-planar buffers keep them apart.
void describeDone(const V4l2Buffer& done, uint32_t timestampFlag, v4l2_buffer* b);

}  // namespace board

#endif
