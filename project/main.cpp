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
// hand, stops the car, and takes the pipeline down in the reverse order of
// start-up. A run also ends when the passing manoeuvre has stopped the car for
// good at the end of the course, or after the number of frames asked for.
#include <linux/videodev2.h>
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

volatile sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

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
};

void usage() {
    MSG("Usage: trackpilot [options]\n");
    MSG("trackpilot Options:\n");
    MSG("\t--wait-start\twait for a hand in front of the car before driving\n");
    MSG("\t--show-masks\tshow the colour masks and the lane path instead of the camera picture\n");
    MSG("\t--full-screen\tstretch the picture over the screen\n");
    MSG("\t--frames <n>\tstop after n frames\n");
    MSG("\t--record <file>\trecord a drive log of every frame (replay it with tools/replay)\n");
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

// ---- video pipeline -------------------------------------------------------------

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
    // Blocks for the next converted frame; -1 when none could be had.
    int nextFrame();
    // The converted picture of output buffer `index`.
    ImageRows picture(int index) const { return pictures_[index]; }
    // Shows output buffer `index` and gives the one shown before back to the VPE.
    void show(int index);
    void close();

private:
    bool allocateCaptureBuffers(const Options& options);
    bool mapOutputBuffers();
    static void freeArray(struct display* disp, struct buffer** array, uint32_t n);

    struct display* disp_ = nullptr;
    struct v4l2* camera_ = nullptr;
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

    const uint32_t fourcc = fourccOf(options.captureFormat);
    camera_ = v4l2_open(fourcc, options.captureWidth, options.captureHeight);
    if (!camera_) {
        return false;
    }

    vpe_ = vpe_open();
    char formatName[5];
    for (int i = 0; i < 5; ++i) {
        formatName[i] = static_cast<char>(tolower(static_cast<unsigned char>(options.captureFormat[i])));
    }
    vpe_->src.width = static_cast<int>(options.captureWidth);
    vpe_->src.height = static_cast<int>(options.captureHeight);
    // The camera's single-planar queue carries one descriptor per frame, so
    // only formats held in one plane can travel from camera to VPE.
    if (!describeFormat(formatName, &vpe_->src) || vpe_->src.coplanar) {
        MSG("ERROR: capture format %s cannot be converted\n", options.captureFormat);
        v4l2_usage();
        return false;
    }
    vpe_->dst.width = IMAGE_WIDTH;
    vpe_->dst.height = IMAGE_HEIGHT;
    describeFormat("bgr24", &vpe_->dst);
    vpe_->deint = 0;
    vpe_->translen = 1;
    vpe_->field = V4L2_FIELD_ANY;
    vpe_->disp = disp_;

    if (!allocateCaptureBuffers(options)) {
        return false;
    }
    vpe_input_init(vpe_);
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

bool VideoPipeline::allocateCaptureBuffers(const Options& options) {
    capture_ = disp_get_vid_buffers(disp_, kBufferCount, fourccOf(options.captureFormat),
                                    options.captureWidth, options.captureHeight);
    if (!capture_) {
        MSG("ERROR: allocating capture buffers failed\n");
        return false;
    }
    for (int i = 0; i < kBufferCount; ++i) {
        struct buffer* buf = capture_[i];
        if (buf->nbo != 1) {
            MSG("ERROR: capture format %s needs a single-plane display (-1)\n", options.captureFormat);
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

int VideoPipeline::nextFrame() {
    int field = 0;
    const int captured = v4l2_dqbuf(camera_, &field);
    // A failed dequeue leaves the index as it was; never index with a wild one.
    if (captured < 0 || captured >= kBufferCount) {
        return -1;
    }
    vpe_->field = field;
    vpe_input_qbuf(vpe_, captured);
    const int converted = vpe_output_dqbuf(vpe_);
    const int consumed = vpe_input_dqbuf(vpe_);
    if (consumed >= 0 && consumed < kBufferCount) {
        v4l2_qbuf(camera_, vpe_->input_buf_dmafd[consumed], consumed);
    }
    if (converted < 0 || converted >= kBufferCount) {
        return -1;
    }
    return converted;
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

void installStopHandlers() {
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // Device calls in flight finish (or restart) instead of failing half-way.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The driver's own start-signal wait cannot be left on a signal, and a signal
// that killed the program in its light-and-alarm flash would leave the alarm
// sounding. So the front sensor is watched here first, in short steps that see
// the stop flag; the driver's wait then finds its reading at once and flashes.
constexpr uint16_t kStartSignalReading = 4000;  // the driver's threshold: above it, a hand is there
constexpr useconds_t kStartSignalPollUs = 100000;

// True once the start signal has come; false when a signal asked to stop first.
bool awaitStartSignal(Driver& driver) {
    while (static_cast<uint16_t>(DistanceSensor(1)) <= kStartSignalReading) {
        if (stopRequested) {
            return false;
        }
        usleep(kStartSignalPollUs);
    }
    driver.waitStartSignal();
    return !stopRequested;
}

// Speed first: the car must not roll on with the wheels set straight.
void stopCar() {
    DesireSpeed_Write(0);
    Steering_Write(1500);
    Alarm_Write(0);
}

void runFrames(VideoPipeline& pipeline, FrameStep& step, drivelog::Recorder& recorder, thr_data* data,
               const Options& options) {
    Sensor sensor;
    // Without --record nothing watches the step.
    StepWatch watch(step, options.recordPath ? &recorder : nullptr);
    unsigned long frames = 0;
    while (!stopRequested) {
        const int index = pipeline.nextFrame();
        if (stopRequested) {
            break;
        }
        if (index < 0) {
            continue;
        }
        ImageRows picture = pipeline.picture(index);
        // Vision, the sensor sample, then driving.
        step.run(data, picture, sensor);
        if (options.showMasks) {
            step.drawOverlay(picture);
        }
        pipeline.show(index);
        ++frames;
        if (step.driver().isPassFinished()) {
            printf("trackpilot: course finished after %lu frames\n", frames);
            break;
        }
        if (options.frameLimit && frames >= options.frameLimit) {
            break;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    thr_data data{};
    gettimeofday(&data.systemTime, nullptr);

    Options options;
    if (!parseOwnOptions(argc, argv, &options)) {
        return 1;
    }

    // The car first: no command or sensor read may come before it.
    CarControlInit();

    int status = 0;
    {
        VideoPipeline pipeline;
        // The driving state reads the clock when it is made: a replay starts there.
        const int64_t stepCreatedUs = drivelog::wallClockUs();
        FrameStep step;
        drivelog::Recorder recorder;
        if (!pipeline.open(argc, argv, options, &data)) {
            status = 1;
        } else if (options.recordPath && !recorder.open(options.recordPath, stepCreatedUs)) {
            // Asked to record and cannot: better not to drive than to lose the drive.
            MSG("ERROR: %s\n", recorder.writer().error().c_str());
            status = 1;
        } else {
            installStopHandlers();
            // Until the start signal the car stands and nothing streams.
            if (!options.waitStart || awaitStartSignal(step.driver())) {
                data.bstream_start = pipeline.startStreams();
                if (!data.bstream_start) {
                    status = 1;
                } else {
                    runFrames(pipeline, step, recorder, &data, options);
                }
            }
            stopCar();
            if (options.recordPath && !recorder.close()) {
                MSG("ERROR: %s\n", recorder.writer().error().c_str());
                status = 1;
            }
        }
    }
    fflush(stdout);
    return status;
}
