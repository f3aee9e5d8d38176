#ifndef BOARD_EMULATOR_CAMERA_H
#define BOARD_EMULATOR_CAMERA_H

// The V4L2 camera on "/dev/video1": a single-planar capture device that imports
// dma-buf descriptors. Each dequeue fills the oldest queued buffer with the next
// frame of its source, converted to the capture format (YUYV, UYVY, NV12, BGR3
// or RGB3) and scaled (nearest neighbour) to the capture size. Frames come at
// the frame interval (about 30 per second); with the virtual clock on, the
// clock is advanced instead of sleeping; with interval 0 they are ready at once.
//
// Buffers are dma-bufs the program brings or memory the camera allocates and
// the program maps (MMAP, with QUERYBUF, CREATE_BUFS and EXPBUF).
//
// A dequeue with no buffer queued blocks, as on the board, until a buffer is
// queued or the stream stops (then EINVAL); a non-blocking descriptor gets
// EAGAIN. The descriptor that allocated the buffers owns the queue: buffer
// calls on another are EBUSY until the owner frees them or closes.
//
// poll() on the descriptor answers as the driver's: readable once a filled
// buffer can be dequeued (at the next frame time, or at once with the virtual
// clock or interval 0), and also when a dequeue would fail at once (not
// streaming); never while nothing is queued or the camera stalls.

#include <linux/videodev2.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "pixel_formats.h"
#include "v4l2_device.h"
#include "v4l2_queue.h"

namespace board {

// Gives frame `frame` (0, 1, ...) as a BGR24 picture of any size (320 x 180 or
// larger is what the car expects). False: the test pattern is used instead.
using FrameProducer = std::function<bool(uint64_t frame, pixels::BgrImage& image)>;

class Camera : public V4l2Node {
public:
    static Camera& instance();

    const char* name() const override { return "Camera"; }
    NodeList nodes() const override;
    const std::vector<IdentityFile>& identityFiles() const override;
    void reset() override;
    void configureFromEnvironment() override;

    // Frame sources; the latest call wins. The test pattern (the default) is
    // eight vertical colour bars moving right by 4 pixels per frame.
    void useTestPattern();
    // Loads every file at once and cycles through them. False (source
    // unchanged) when one cannot be read.
    bool useFrameFiles(const std::vector<std::string>& paths);
    // A directory (its *.png in name order) or a glob pattern.
    bool useFrameFiles(const std::string& dirOrGlob);
    void useProducer(FrameProducer producer);

    void setFrameIntervalUs(int64_t us);
    // Fault: after `frames` frames delivered (counted from power-on) no frame
    // comes for `ms` milliseconds of real time (< 0: never again; frames < 0:
    // no stall). A dequeue meanwhile blocks, and a signal does not end it (as
    // a call restarted after its handler); poll() tells the program.
    void stallAfter(int64_t frames, int64_t ms = -1);
    // Field codes given to the frames in turn (default: V4L2_FIELD_NONE).
    void setFieldSequence(std::vector<uint32_t> fields);

    v4l2_pix_format format() const;
    uint64_t framesDelivered() const;
    // Descriptors of the device the program holds open.
    size_t openDescriptors() const;
    void failIoctl(unsigned long request, int err, int times = 1, int skip = 0);

    // The test pattern's colour at (x, y) of a picture `width` wide, frame `frame`.
    static pixels::Rgb patternColor(uint32_t x, uint32_t width, uint64_t frame);

private:
    Camera();
    // A timer descriptor: it polls readable when a frame can be dequeued.
    int createDescriptor(int flags, core::HiddenFd* peer) override;
    void closedLocked(int fd) override;
    int serve(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) override;
    void afterIoctl(bool served) override;
    int bufferMemory(int64_t offset, size_t* size) const override;
    int dispatch(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock);
    int setFormat(v4l2_format* f, bool apply);
    int serveBuffers(int fd, unsigned long request, void* arg);
    int serveInput(unsigned long request, void* arg);
    void updateOwner(int fd, unsigned long request, const void* arg, int err);
    int dequeue(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& lock);
    void waitForFrame(std::unique_lock<std::mutex>& lock);
    bool stalled();
    void waitOutStall(std::unique_lock<std::mutex>& lock);
    void updateReadiness() override;
    void produce(pixels::BgrImage& image);
    void powerOn();

    std::condition_variable queueChanged_;  // a buffer queued, the stream stopped
    int owner_ = -1;                        // the descriptor whose buffers the queue holds
    v4l2_pix_format format_{};
    V4l2Queue queue_{V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC};
    std::vector<pixels::BgrImage> files_;
    FrameProducer producer_;
    int64_t intervalUs_ = 33333;
    int64_t nextFrameUs_ = 0;
    std::vector<uint32_t> fields_;
    uint64_t frames_ = 0;
    uint32_t sequence_ = 0;  // of the stream: from 0 at each start
    int64_t stallAfter_ = -1;
    int64_t stallMs_ = -1;
    bool stallStarted_ = false;
    int64_t stallUntilUs_ = -1;  // real monotonic time; < 0: for ever
};

}  // namespace board

#endif
