#ifndef BOARD_EMULATOR_VPE_H
#define BOARD_EMULATOR_VPE_H

// The VPE on "/dev/video0": a memory-to-memory device with multi-planar queues
// on both sides, dma-buf or MMAP memory. Input (OUTPUT_MPLANE) takes YUYV, UYVY,
// YVYU, VYUY, NV12, NV21, NV16 and NV61; output (CAPTURE_MPLANE) gives BGR3,
// RGB3, RGB4, BGR4, YUYV, UYVY and NV12. Whenever both queues stream and each
// holds a buffer, one job runs at once: the crop rectangle of the input frame
// is scaled (nearest neighbour) and converted into the output buffer. Fields
// are not woven: every input buffer is taken as a whole frame.
//
// A dequeue with nothing done blocks, as on the board, until a job completes
// a buffer or the queue stops (then EINVAL); a non-blocking descriptor gets
// EAGAIN. Output buffers take the colorimetry the program gives its input.

#include <linux/videodev2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "core/device.h"
#include "v4l2_device.h"
#include "v4l2_queue.h"

namespace board {

class Vpe : public V4l2Node {
public:
    static Vpe& instance();

    const char* name() const override { return "Vpe"; }
    NodeList nodes() const override;
    const std::vector<IdentityFile>& identityFiles() const override;
    void reset() override;

    int32_t transactionLength() const;
    v4l2_pix_format_mplane inputFormat() const;
    v4l2_pix_format_mplane outputFormat() const;
    v4l2_rect crop() const;
    // The field order the program asked for in its latest input format.
    uint32_t requestedInputField() const;
    // Field codes of the input buffers, in the order the jobs took them.
    std::vector<uint32_t> inputFields() const;
    uint64_t jobsDone() const;
    void failIoctl(unsigned long request, int err, int times = 1, int skip = 0);

private:
    Vpe();
    // One end of a socket pair: it polls readable with a converted frame to
    // take, and with POLLPRI while an event waits.
    int createDescriptor(int flags, core::HiddenFd* peer) override;
    void closedLocked(int fd) override;
    int serve(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) override;
    void afterIoctl(bool served) override;
    int bufferMemory(int64_t offset, size_t* size) const override;
    int dispatch(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock);
    int serveBuffers(int fd, unsigned long request, v4l2_buffer* b, std::unique_lock<std::mutex>& lock);
    int serveQueues(int fd, unsigned long request, void* arg);
    int serveControls(int fd, unsigned long request, void* arg);
    int serveExtControls(int fd, unsigned long request, v4l2_ext_controls* cs);
    int serveEvents(int fd, unsigned long request, void* arg);
    // Control events for the subscribers of control `id` (the one that set
    // it only when it asked for its own changes).
    void controlChanged(int fd, uint32_t id, uint32_t changes);
    void queueEvent(int fd, uint32_t id, uint32_t changes);
    void updateReadiness() override;
    int serveSelection(int fd, unsigned long request, void* arg);
    int setFormat(v4l2_format* f, bool apply);
    int queueBuffer(v4l2_buffer* b);
    int dequeue(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& lock);
    void runJobs();
    V4l2Queue* queueOf(uint32_t type);
    v4l2_pix_format_mplane* formatOf(uint32_t type);
    void powerOn();

    std::condition_variable jobsChanged_;  // a buffer done, a queue stopped
    int32_t translen_ = 1;
    v4l2_pix_format_mplane in_{};
    v4l2_pix_format_mplane out_{};
    v4l2_rect crop_{};
    uint32_t requestedField_ = V4L2_FIELD_ANY;
    V4l2Queue inQueue_{V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_FLAG_TIMESTAMP_COPY};
    V4l2Queue outQueue_{V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_BUF_FLAG_TIMESTAMP_COPY, 1u << 30};
    std::vector<uint32_t> inputFields_;
    uint64_t jobs_ = 0;
    uint32_t sequence_ = 0;  // of the stream: from 0 at each start
    struct Subscription {
        int fd;
        uint32_t id;
        uint32_t flags;
    };
    struct PendingEvent {
        int fd;
        v4l2_event event;
    };
    std::vector<Subscription> subscriptions_;
    std::deque<PendingEvent> events_;
    uint32_t eventSequence_ = 0;
};

}  // namespace board

#endif
