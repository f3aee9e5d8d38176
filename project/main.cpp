// trackpilot: the car's program. Start-up opens the vehicle interface, the
// display, the camera and the VPE; then one thread runs the frame loop:
// capture, conversion to a 320 x 180 BGR24 picture, vision and driving,
// display.
//
// One thread is enough and keeps every device on one thread, as the modules
// require (none of them locks): at 30 frames per second the conversion runs in
// the VPE and the vision and driving step fits in the frame time.
//
// SIGINT and SIGTERM only raise a flag. The loop sees it after the frame in
// hand, or at once while it waits for the camera, stops the car, and takes the
// pipeline down in the reverse order of start-up. A run also ends when the
// passing manoeuvre has stopped the car for good at the end of the course, or
// after the number of frames asked for.
//
// Whatever else ends the program once the serial line is open stops the car
// first: the blind or dead-sensor ends below, an exit inside a module (an exit
// hook sends the prepared stop), and a crash (its signal handler writes the
// prepared stop, then lets the signal end the process).
#include <linux/videodev2.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "car_control.h"
#include "car_lib.h"
#include "display-kms.h"
#include "frame_step.h"
#include "recorder.h"
#include "system_management.h"
#include "util.h"
#include "v4l2.h"
#include "vpe-common.h"

extern "C" {
#include <omap_drmif.h>
}

namespace {

// Camera buffers: as many as the VPE input queue holds, one index space for both.
constexpr int kBufferCount = VPE_NUMBUF;
constexpr uint32_t kFramePitch = IMAGE_WIDTH * IMAGE_CHANNELS;

// How the program ends; the README lists them.
enum ExitStatus {
    kExitDone = 0,        // frames asked for, course finished, SIGINT or SIGTERM
    kExitStartup = 1,     // a device, option or format refused at start-up; a VPE failure
    kExitBlind = 2,       // the camera failed or gave no frame in time
    kExitSensorsDead = 3  // the distance sensors stopped answering
};

// Default and bounds of --frame-timeout: a few frame periods at 30 per second.
constexpr unsigned long kDefaultFrameTimeoutMs = 200;
constexpr unsigned long kMaxFrameTimeoutMs = 60000;
// Distance reads failing in a row that mean the converter is gone: five whole
// sensor samples. A single bad read keeps the described behaviour (reported,
// the channel's last count used).
constexpr int kDeadSensorReads = 5 * 6;

volatile sig_atomic_t stopRequested = 0;
// Set once the car has been stopped for good on the way out.
volatile sig_atomic_t carStopped = 0;

void requestStop(int) { stopRequested = 1; }

const int kStopSignals[] = {SIGINT, SIGTERM};

// While frames run, the stop signals wait while a frame is in hand and come
// in only between frames: at the start of each wait for the camera and during
// it, so that none is lost between a look at the flag and the wait.
class StopSignalGate {
public:
    StopSignalGate() {
        sigemptyset(&stopSignals_);
        for (int sig : kStopSignals) {
            sigaddset(&stopSignals_, sig);
        }
        pthread_sigmask(SIG_BLOCK, &stopSignals_, &waitMask_);
        for (int sig : kStopSignals) {
            sigdelset(&waitMask_, sig);
        }
    }
    ~StopSignalGate() { pthread_sigmask(SIG_UNBLOCK, &stopSignals_, nullptr); }
    StopSignalGate(const StopSignalGate&) = delete;
    StopSignalGate& operator=(const StopSignalGate&) = delete;

    // One that came while the frame was in hand has its handler run now (a
    // wait that finds the camera ready at once would leave it pending).
    void letIn() const {
        pthread_sigmask(SIG_UNBLOCK, &stopSignals_, nullptr);
        pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);
    }
    // The signal mask while waiting: the stop signals let in.
    const sigset_t* waitMask() const { return &waitMask_; }

private:
    sigset_t stopSignals_;
    sigset_t waitMask_;
};

// ---- command line -------------------------------------------------------------

struct Options {
    uint32_t captureWidth = 640;
    uint32_t captureHeight = 360;
    char captureFormat[5] = "YUYV";  // four-character code, as on the command line
    bool waitStart = false;
    bool showMasks = false;
    bool fullScreen = false;
    unsigned long frameLimit = 0;      // 0: no limit
    const char* recordPath = nullptr;  // drive log to write, if any
    unsigned long frameTimeoutMs = kDefaultFrameTimeoutMs;
};

void usage() {
    MSG("Usage: trackpilot [options]\n");
    MSG("trackpilot Options:\n");
    MSG("\t--wait-start\twait for a hand in front of the car before driving\n");
    MSG("\t--show-masks\tshow the colour masks and the lane path instead of the camera picture\n");
    MSG("\t--full-screen\tstretch the picture over the screen\n");
    MSG("\t--frames <n>\tstop after n frames\n");
    MSG("\t--record <file>\trecord a drive log of every frame (replay it with tools/replay)\n");
    MSG("\t--frame-timeout <ms>\tstop the car when the camera gives no frame for this long (1 to %lu, "
        "default %lu)\n",
        kMaxFrameTimeoutMs, kDefaultFrameTimeoutMs);
    v4l2_usage();
    disp_usage();
}

// A decimal number of at least one digit (no sign), ending at `*end`.
bool parseDecimal(const char* text, unsigned long long* value, const char** end) {
    if (!isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char* stop = nullptr;
    errno = 0;
    *value = strtoull(text, &stop, 10);
    *end = stop;
    return errno == 0;
}

// "WxH@fourcc", e.g. 640x360@YUYV. The sizes also go to the VPE as int.
bool parseCapture(const char* text, Options* options) {
    unsigned long long width = 0, height = 0;
    const char* at = text;
    if (!parseDecimal(at, &width, &at) || *at++ != 'x' || !parseDecimal(at, &height, &at) || *at++ != '@') {
        return false;
    }
    if (strlen(at) != 4 || width == 0 || height == 0 || width > INT_MAX || height > INT_MAX) {
        return false;
    }
    options->captureWidth = static_cast<uint32_t>(width);
    options->captureHeight = static_cast<uint32_t>(height);
    memcpy(options->captureFormat, at, 5);
    return true;
}

bool parseCount(const char* text, unsigned long* value) {
    const char* end = nullptr;
    unsigned long long count = 0;
    if (!text || !parseDecimal(text, &count, &end) || *end != '\0' || count > ULONG_MAX) {
        return false;
    }
    *value = static_cast<unsigned long>(count);
    return true;
}

// Takes this program's own options out of argv (each becomes null), so that
// the display sees only the rest. False on a bad value; the caller prints help.
bool parseOwnOptions(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takesValue = false;
        if (!strcmp(arg, "-c")) {
            if (!value || !parseCapture(value, options)) {
                MSG("ERROR: invalid capture settings '%s'\n", value ? value : "");
                v4l2_usage();
                return false;
            }
            takesValue = true;
        } else if (!strcmp(arg, "-m")) {
            // Media-controller links: this camera comes up linked, nothing to set.
        } else if (!strcmp(arg, "--wait-start")) {
            options->waitStart = true;
        } else if (!strcmp(arg, "--show-masks")) {
            options->showMasks = true;
        } else if (!strcmp(arg, "--full-screen")) {
            options->fullScreen = true;
        } else if (!strcmp(arg, "--frames")) {
            if (!parseCount(value, &options->frameLimit)) {
                MSG("ERROR: invalid frame count '%s'\n", value ? value : "");
                usage();
                return false;
            }
            takesValue = true;
        } else if (!strcmp(arg, "--frame-timeout")) {
            if (!parseCount(value, &options->frameTimeoutMs) || options->frameTimeoutMs == 0 ||
                options->frameTimeoutMs > kMaxFrameTimeoutMs) {
                MSG("ERROR: invalid frame time-out '%s'\n", value ? value : "");
                usage();
                return false;
            }
            takesValue = true;
        } else if (!strcmp(arg, "--record")) {
            if (!value) {
                MSG("ERROR: --record needs a file name\n");
                usage();
                return false;
            }
            options->recordPath = value;
            takesValue = true;
        } else if (!strcmp(arg, "-h") || !strcmp(arg, "--help")) {
            usage();
            return false;
        } else {
            continue;
        }
        argv[i] = nullptr;
        if (takesValue) {
            argv[++i] = nullptr;
        }
    }
    return true;
}

// Whatever neither this program nor the display took is a mistake.
bool allOptionsTaken(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i]) {
            MSG("ERROR: unknown option '%s'\n", argv[i]);
            usage();
            return false;
        }
    }
    return true;
}

uint32_t fourccOf(const char text[4]) { return v4l2_fourcc(text[0], text[1], text[2], text[3]); }

// Capture formats the pipeline takes end to end: packed 4:2:2 only, since the
// camera's single-planar queue carries one descriptor per frame. The display
// allocates 16-bit buffers by the code YUYV or UYVY; the byte order within a
// pixel pair is the camera's and the VPE's business.
struct CaptureFormat {
    uint32_t fourcc;
    const char* vpeName;  // describeFormat's name
    uint32_t bufferFourcc;
};

const CaptureFormat kCaptureFormats[] = {
    {V4L2_PIX_FMT_YUYV, "yuyv", V4L2_PIX_FMT_YUYV},
    {V4L2_PIX_FMT_UYVY, "uyvy", V4L2_PIX_FMT_UYVY},
    {V4L2_PIX_FMT_YVYU, "yvyu", V4L2_PIX_FMT_YUYV},
    {V4L2_PIX_FMT_VYUY, "vyuy", V4L2_PIX_FMT_UYVY},
};
constexpr uint32_t kCaptureBytesPerPixel = 2;

const CaptureFormat* captureFormat(uint32_t fourcc) {
    for (const CaptureFormat& f : kCaptureFormats) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return nullptr;
}

// ---- video pipeline -------------------------------------------------------------

// What waiting for the next converted frame came to.
enum class FrameWait { Frame, Stop, Blind, Failed };

// Camera -> VPE -> display buffers. The camera fills buffers allocated by the
// display and shared by dma-buf; the VPE converts each into one of its six
// display buffers, whose pixels the vision code reads in place.
class VideoPipeline {
public:
    VideoPipeline() = default;
    VideoPipeline(const VideoPipeline&) = delete;
    VideoPipeline& operator=(const VideoPipeline&) = delete;
    ~VideoPipeline() { close(); }

    // Opens everything; false after a reported failure (what was opened is
    // closed again by the destructor). Failures inside the VPE module end the
    // process there.
    bool open(int argc, char** argv, const Options& options, thr_data* data);
    bool startStreams();
    // Waits at most `timeoutMs` for the camera, letting the stop signals in
    // through `gate`, then converts the frame. Frame: `*index` is the output
    // buffer that holds it.
    FrameWait nextFrame(unsigned long timeoutMs, const StopSignalGate& gate, int* index);
    // The converted picture of output buffer `index`.
    ImageRows picture(int index) const { return pictures_[index]; }
    // Shows output buffer `index` and gives the one shown before back to the VPE.
    void show(int index);
    void close();

private:
    bool openCamera(const Options& options);
    bool allocateCaptureBuffers();
    bool mapOutputBuffers();
    FrameWait awaitCapture(unsigned long timeoutMs, const StopSignalGate& gate) const;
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

bool VideoPipeline::open(int argc, char** argv, const Options& options, thr_data* data) {
    disp_ = disp_open(argc, argv);
    if (!disp_) {
        return false;
    }
    if (!allOptionsTaken(argc, argv)) {
        return false;
    }

    // A first whole-screen post sets the modes, so that the video plane has
    // an active CRTC to sit on.
    if (disp_->width && disp_->height) {
        disp_get_fb(disp_);
        screen_ = disp_->buf;
    }

    if (!openCamera(options)) {
        return false;
    }
    const struct v4l2_pix_format& got = camera_->format;

    vpe_ = vpe_open();
    vpe_->src.width = static_cast<int>(got.width);
    vpe_->src.height = static_cast<int>(got.height);
    describeFormat(format_->vpeName, &vpe_->src);
    vpe_->dst.width = IMAGE_WIDTH;
    vpe_->dst.height = IMAGE_HEIGHT;
    describeFormat("bgr24", &vpe_->dst);
    vpe_->deint = 0;
    vpe_->translen = 1;
    vpe_->field = V4L2_FIELD_ANY;
    vpe_->disp = disp_;

    if (!allocateCaptureBuffers()) {
        return false;
    }
    vpe_input_init(vpe_);
    // The VPE reads a frame as its own format says; a size or line length it
    // adjusted would read the camera's frames out of place.
    if (vpe_->src.size != static_cast<int>(got.sizeimage)) {
        MSG("ERROR: the VPE cannot take %ux%u@%.4s frames: it reads %d bytes a frame, the camera gives %u\n",
            got.width, got.height, reinterpret_cast<const char*>(&got.pixelformat), vpe_->src.size,
            got.sizeimage);
        return false;
    }
    vpe_output_init(vpe_);
    output_ = vpe_->disp_bufs;
    if (!mapOutputBuffers()) {
        return false;
    }
    vpe_output_fullscreen(vpe_, options.fullScreen);

    data->disp = disp_;
    data->v4l2 = camera_;
    data->vpe = vpe_;
    data->input_bufs = capture_;
    data->bfull_screen = options.fullScreen;
    return true;
}

// Opens the camera with the capture settings and takes what it gives, which
// may differ: a size it cannot do is clamped, a format it lacks replaced.
bool VideoPipeline::openCamera(const Options& options) {
    if (!captureFormat(fourccOf(options.captureFormat))) {
        MSG("ERROR: capture format %s cannot be converted\n", options.captureFormat);
        v4l2_usage();
        return false;
    }
    camera_ = v4l2_open(fourccOf(options.captureFormat), options.captureWidth, options.captureHeight);
    if (!camera_) {
        return false;
    }
    const struct v4l2_pix_format& got = camera_->format;
    const char* gotCode = reinterpret_cast<const char*>(&got.pixelformat);
    format_ = captureFormat(got.pixelformat);
    if (!format_) {
        MSG("ERROR: the camera gives %.4s frames, which cannot be converted\n", gotCode);
        return false;
    }
    if (got.width == 0 || got.height == 0 || got.bytesperline != got.width * kCaptureBytesPerPixel ||
        got.sizeimage != got.bytesperline * got.height) {
        MSG("ERROR: the camera gives %ux%u@%.4s frames with lines of %u bytes: the VPE takes only packed "
            "lines\n",
            got.width, got.height, gotCode, got.bytesperline);
        return false;
    }
    if (got.width != options.captureWidth || got.height != options.captureHeight ||
        got.pixelformat != fourccOf(options.captureFormat)) {
        MSG("capture: the camera gives %ux%u@%.4s for %ux%u@%s\n", got.width, got.height, gotCode,
            options.captureWidth, options.captureHeight, options.captureFormat);
    }
    return true;
}

bool VideoPipeline::allocateCaptureBuffers() {
    const struct v4l2_pix_format& got = camera_->format;
    capture_ = disp_get_vid_buffers(disp_, kBufferCount, format_->bufferFourcc, got.width, got.height);
    if (!capture_) {
        MSG("ERROR: allocating capture buffers failed\n");
        return false;
    }
    for (int i = 0; i < kBufferCount; ++i) {
        struct buffer* buf = capture_[i];
        if (buf->nbo != 1) {
            MSG("ERROR: capture format %.4s needs a single-plane display (-1)\n",
                reinterpret_cast<const char*>(&got.pixelformat));
            return false;
        }
        // Kept in the buffer record, so that freeing the buffer closes it.
        if (buf->fd[0] <= 0) {
            buf->fd[0] = omap_bo_dmabuf(buf->bo[0]);
        }
        if (buf->fd[0] < 0) {
            MSG("ERROR: exporting capture buffer %d failed\n", i);
            return false;
        }
        vpe_->input_buf_dmafd[i] = buf->fd[0];
    }
    camera_->nbufs = kBufferCount;
    camera_->bufs = capture_;
    return true;
}

bool VideoPipeline::mapOutputBuffers() {
    for (int i = 0; i < kBufferCount; ++i) {
        struct buffer* buf = output_[i];
        unsigned char* planes[2] = {nullptr, nullptr};
        // The vision code reads the picture as packed rows: a tiled or padded
        // buffer would be read out of place.
        if (buf->nbo != 1 || buf->pitches[0] != kFramePitch || get_framebuf(buf, planes) != 0) {
            MSG("ERROR: display buffer %d cannot be read as a %dx%d BGR24 picture\n", i, IMAGE_WIDTH,
                IMAGE_HEIGHT);
            return false;
        }
        pictures_[i] = reinterpret_cast<ImageRows>(planes[0]);
    }
    return true;
}

bool VideoPipeline::startStreams() {
    for (int i = 0; i < kBufferCount; ++i) {
        vpe_output_qbuf(vpe_, i);
    }
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    v4l2_reqbufs(camera_, kBufferCount);
    for (int i = 0; i < kBufferCount; ++i) {
        v4l2_qbuf(camera_, vpe_->input_buf_dmafd[i], i);
    }
    streaming_ = true;
    return v4l2_streamon(camera_) == 0;
}

// The camera's descriptor polls readable once a filled buffer can be
// dequeued (or when dequeueing would fail at once). A stop signal sent at any
// moment ends the wait.
FrameWait VideoPipeline::awaitCapture(unsigned long timeoutMs, const StopSignalGate& gate) const {
    struct pollfd camera = {camera_->fd, POLLIN, 0};
    const struct timespec timeout = {static_cast<time_t>(timeoutMs / 1000),
                                     static_cast<long>(timeoutMs % 1000) * 1000000L};
    for (;;) {
        gate.letIn();
        if (stopRequested) {
            return FrameWait::Stop;
        }
        const int ready = ppoll(&camera, 1, &timeout, gate.waitMask());
        if (ready > 0) {
            return FrameWait::Frame;
        }
        if (ready == 0) {
            return FrameWait::Blind;
        }
        if (errno != EINTR) {
            MSG("ERROR: waiting for the camera failed: %s\n", strerror(errno));
            return FrameWait::Failed;
        }
    }
}

FrameWait VideoPipeline::nextFrame(unsigned long timeoutMs, const StopSignalGate& gate, int* index) {
    const FrameWait waited = awaitCapture(timeoutMs, gate);
    if (waited != FrameWait::Frame) {
        return waited;
    }
    int field = 0;
    const int captured = v4l2_dqbuf(camera_, &field);
    // A failed dequeue delivers nothing: driving on would mean driving on an
    // old picture. An index out of range would be a wild one.
    if (captured < 0 || captured >= kBufferCount) {
        return FrameWait::Failed;
    }
    vpe_->field = field;
    vpe_input_qbuf(vpe_, captured);
    const int converted = vpe_output_dqbuf(vpe_);
    const int consumed = vpe_input_dqbuf(vpe_);
    // A buffer the camera refuses back stays out: the queue runs dry and the
    // waits above time out, rather than an old frame coming round again.
    if (consumed >= 0 && consumed < kBufferCount) {
        v4l2_qbuf(camera_, vpe_->input_buf_dmafd[consumed], consumed);
    }
    if (converted < 0 || converted >= kBufferCount) {
        return FrameWait::Failed;
    }
    *index = converted;
    return FrameWait::Frame;
}

void VideoPipeline::show(int index) {
    disp_post_vid_buffer(disp_, output_[index], 0, 0, IMAGE_WIDTH, IMAGE_HEIGHT);
    // The buffer shown until now is off the screen only after this post.
    if (shownIndex_ >= 0 && shownIndex_ != index) {
        vpe_output_qbuf(vpe_, shownIndex_);
    }
    shownIndex_ = index;
}

void VideoPipeline::freeArray(struct display* disp, struct buffer** array, uint32_t n) {
    // The display frees the array it handed out last; point it at this one.
    disp->buf = array;
    disp_free_buffers(disp, n);
}

void VideoPipeline::close() {
    if (streaming_) {
        v4l2_streamoff(camera_);
        vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
        vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
        streaming_ = false;
    }
    if (output_) {
        freeArray(disp_, output_, kBufferCount);
    }
    if (capture_) {
        freeArray(disp_, capture_, kBufferCount);
    }
    if (screen_) {
        freeArray(disp_, screen_, 1);
    }
    output_ = capture_ = screen_ = nullptr;
    if (vpe_) {
        vpe_close(vpe_);
    }
    if (camera_) {
        v4l2_close(camera_);
    }
    if (disp_) {
        disp_->close(disp_);
    }
    vpe_ = nullptr;
    camera_ = nullptr;
    disp_ = nullptr;
}

// ---- run ----------------------------------------------------------------------

const int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// A crash cannot run the usual stop (the serial code may be what crashed, and
// little is safe in a signal handler): the prepared stop frames are written,
// then the signal, back at its default action, ends the process as it would
// have.
void crashStop(int sig) {
    CarLib_SafeStop();
    raise(sig);
}

// Whatever ends the process through exit() once the car is reachable, a
// module's own exit included, stops it first.
void stopOnExit() {
    if (!carStopped) {
        CarLib_SetObserver(nullptr, nullptr);
        CarLib_SafeStop();
    }
}

void installHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // Device calls in flight finish (or restart) instead of failing half-way;
    // the camera wait (ppoll) is never restarted, so it still sees the signal.
    action.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) {
        sigaction(sig, &action, nullptr);
    }

    // A stack overflow must still find a stack for the crash stop.
    static char crashStack[64 * 1024];
    stack_t altStack;
    memset(&altStack, 0, sizeof(altStack));
    altStack.ss_sp = crashStack;
    altStack.ss_size = sizeof(crashStack);
    sigaltstack(&altStack, nullptr);
    action.sa_handler = crashStop;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    for (int sig : kCrashSignals) {
        sigaction(sig, &action, nullptr);
    }
    atexit(stopOnExit);
}

// Speed first: the car must not roll on with the wheels set straight.
void stopCar() {
    DesireSpeed_Write(0);
    Steering_Write(1500);
    Alarm_Write(0);
    carStopped = 1;
}

bool sensorsDead() { return CarLib_FailedDistanceReads() >= kDeadSensorReads; }

// The driver's own start-signal wait cannot be left on a signal, and a signal
// that killed the program in its light-and-alarm flash would leave the alarm
// sounding. So the front sensor is watched here first, in short steps that see
// the stop flag; the driver's wait then finds its reading at once and flashes.
constexpr uint16_t kStartSignalReading = 4000;  // the driver's threshold: above it, a hand is there
constexpr useconds_t kStartSignalPollUs = 100000;

enum class StartWait { Go, Stop, SensorsDead };

StartWait awaitStartSignal(Driver& driver) {
    while (static_cast<uint16_t>(DistanceSensor(1)) <= kStartSignalReading) {
        if (stopRequested) {
            return StartWait::Stop;
        }
        if (sensorsDead()) {
            return StartWait::SensorsDead;
        }
        usleep(kStartSignalPollUs);
    }
    driver.waitStartSignal();
    return stopRequested ? StartWait::Stop : StartWait::Go;
}

void reportSensorsDead() {
    MSG("ERROR: the distance sensors failed %d reads in a row: car stopped\n", CarLib_FailedDistanceReads());
}

// Runs frames until something ends the run; the exit status that end means.
// The car is stopped on the way out by the caller, before any message.
int runFrames(VideoPipeline& pipeline, FrameStep& step, drivelog::Recorder& recorder, thr_data* data,
              const Options& options) {
    const StopSignalGate gate;
    Sensor sensor;
    // Without --record nothing watches the step.
    StepWatch watch(step, options.recordPath ? &recorder : nullptr);
    unsigned long frames = 0;
    int status = kExitDone;
    for (;;) {
        int index = -1;
        const FrameWait waited = pipeline.nextFrame(options.frameTimeoutMs, gate, &index);
        if (waited == FrameWait::Stop) {
            break;
        }
        if (waited == FrameWait::Blind || waited == FrameWait::Failed) {
            status = kExitBlind;
            stopCar();
            if (waited == FrameWait::Blind) {
                MSG("ERROR: no camera frame for %lu ms: car stopped\n", options.frameTimeoutMs);
            } else {
                MSG("ERROR: the camera failed: car stopped\n");
            }
            break;
        }
        ImageRows picture = pipeline.picture(index);
        // Vision, the sensor sample, then driving.
        step.run(data, picture, sensor);
        if (options.showMasks) {
            step.drawOverlay(picture);
        }
        pipeline.show(index);
        ++frames;
        if (sensorsDead()) {
            status = kExitSensorsDead;
            stopCar();
            reportSensorsDead();
            break;
        }
        if (step.driver().isPassFinished()) {
            printf("trackpilot: course finished after %lu frames\n", frames);
            break;
        }
        if (options.frameLimit && frames >= options.frameLimit) {
            break;
        }
    }
    return status;
}

// Start-up done, drive: wait for the start signal if asked, stream, run. The
// exit status of the run.
int drive(VideoPipeline& pipeline, FrameStep& step, drivelog::Recorder& recorder, thr_data* data,
          const Options& options) {
    // Until the start signal the car stands and nothing streams.
    if (options.waitStart) {
        const StartWait start = awaitStartSignal(step.driver());
        if (start == StartWait::SensorsDead) {
            stopCar();
            reportSensorsDead();
            return kExitSensorsDead;
        }
        if (start == StartWait::Stop) {
            return kExitDone;
        }
    }
    if (stopRequested) {
        return kExitDone;
    }
    data->bstream_start = pipeline.startStreams();
    if (!data->bstream_start) {
        return kExitStartup;
    }
    return runFrames(pipeline, step, recorder, data, options);
}

}  // namespace

int main(int argc, char** argv) {
    // First of all: a signal during start-up ends the program as promised
    // (status 0), and any end after the serial line opens stops the car.
    installHandlers();

    thr_data data{};
    gettimeofday(&data.systemTime, nullptr);

    Options options;
    if (!parseOwnOptions(argc, argv, &options)) {
        return kExitStartup;
    }

    // The car first: no command or sensor read may come before it.
    CarControlInit();
    if (!CarLib_ConverterAddressed()) {
        // Every distance read would fail: the car would drive blind to obstacles.
        MSG("ERROR: the distance sensors' converter cannot be addressed: not driving\n");
        return kExitStartup;
    }

    int status = kExitDone;
    {
        VideoPipeline pipeline;
        // The driving state reads the clock when it is made: a replay starts there.
        const int64_t stepCreatedUs = drivelog::wallClockUs();
        FrameStep step;
        drivelog::Recorder recorder;
        if (!pipeline.open(argc, argv, options, &data)) {
            status = kExitStartup;
        } else if (options.recordPath && !recorder.open(options.recordPath, stepCreatedUs)) {
            // Asked to record and cannot: better not to drive than to lose the drive.
            MSG("ERROR: %s\n", recorder.writer().error().c_str());
            status = kExitStartup;
        } else {
            status = drive(pipeline, step, recorder, &data, options);
            if (!carStopped) {
                stopCar();
            }
            if (options.recordPath && !recorder.close()) {
                MSG("ERROR: %s\n", recorder.writer().error().c_str());
                if (status == kExitDone) {
                    status = kExitStartup;
                }
            }
        }
    }
    fflush(stdout);
    return status;
}
