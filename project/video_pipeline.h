// The car's video pipeline: camera -> VPE -> display buffers, and the
// converted 320 x 180 BGR24 picture read in place by the vision code.
#ifndef TRACKPILOT_VIDEO_PIPELINE_H
#define TRACKPILOT_VIDEO_PIPELINE_H

#include <signal.h>

#include <cstdint>

#include "system_management.h"
#include "vpe-common.h"

struct CaptureFormat;

// What the camera is asked for (the -c option) and how the picture is shown.
struct CaptureSettings {
    uint32_t width = 640;
    uint32_t height = 360;
    char format[5] = "YUYV";  // four-character code, as on the command line
    bool fullScreen = false;
};

// How a wait for the camera lets the program's stop in: the stop signals are
// held back while a frame is in hand and let in only while waiting.
class StopGate {
public:
    // Runs now the handlers of stop signals that came while they were held back.
    virtual void letIn() const = 0;
    // Whether a stop has been asked for.
    virtual bool stopAsked() const = 0;
    // The signal mask while waiting: the stop signals let in.
    virtual const sigset_t* waitMask() const = 0;

protected:
    ~StopGate() = default;
};

// What waiting for the next converted frame came to.
enum class FrameWait { Frame, Stop, Blind, Failed };

// Camera -> VPE -> display buffers. The camera fills buffers allocated by the
// display and shared by dma-buf; the VPE converts each into one of its six
// display buffers, whose pixels the vision code reads in place.
class VideoPipeline {
public:
    // Camera buffers: as many as the VPE input queue holds, one index space for both.
    static constexpr int kBufferCount = VPE_NUMBUF;

    VideoPipeline() = default;
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;
    ~VideoPipeline() { close(); }

    // The display first, with its own options from `argv` (it takes them out,
    // leaving null entries), so that the caller can refuse what is left
    // before anything else opens. False after a reported failure.
    bool openDisplay(int argc, char** argv);
    // Then the camera and the VPE, with their buffers; the devices go into
    // `data` for the rest of the program. False after a reported failure
    // (what was opened is closed again by the destructor). Failures inside the
    // VPE module end the process there.
    bool open(const CaptureSettings& settings, thr_data* data);
    bool startStreams();
    // Waits at most `timeoutMs` for the camera, letting the stop signals in
    // through `gate`, then converts the frame. Frame: `*index` is the output
    // buffer that holds it.
    FrameWait nextFrame(unsigned long timeoutMs, const StopGate& gate, int* index);
    // The converted picture of output buffer `index`.
    ImageRows picture(int index) const { return pictures_[index]; }
    // Shows output buffer `index` and gives the one shown before back to the VPE.
    void show(int index);
    void close();

private:
    bool openCamera(const CaptureSettings& settings);
    bool allocateCaptureBuffers();
    bool mapOutputBuffers();
    FrameWait awaitCapture(unsigned long timeoutMs, const StopGate& gate) const;
    static void freeArray(struct display* disp, struct buffer** array, uint32_t n);

    struct display* disp_ = nullptr;
    struct v4l2* camera_ = nullptr;
    const CaptureFormat* format_ = nullptr;  // what the camera really gives
    struct vpe* vpe_ = nullptr;
    struct buffer** screen_ = nullptr;
    struct buffer** capture_ = nullptr;
    struct buffer** output_ = nullptr;
    ImageRows pictures_[kBufferCount] = {};
    int shownIndex_ = -1;
    bool streaming_ = false;
};

#endif
