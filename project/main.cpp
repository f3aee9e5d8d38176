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
#include "video_pipeline.h"

namespace {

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
class StopSignalGate final : public StopGate {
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
    void letIn() const override {
        pthread_sigmask(SIG_UNBLOCK, &stopSignals_, nullptr);
        pthread_sigmask(SIG_BLOCK, &stopSignals_, nullptr);
    }
    // The signal mask while waiting: the stop signals let in.
    const sigset_t* waitMask() const override { return &waitMask_; }
    bool stopAsked() const override { return stopRequested; }

private:
    sigset_t stopSignals_;
    sigset_t waitMask_;
};

// ---- command line -------------------------------------------------------------

struct Options {
    CaptureSettings capture;
    bool waitStart = false;
    bool showMasks = false;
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
    options->capture.width = static_cast<uint32_t>(width);
    options->capture.height = static_cast<uint32_t>(height);
    memcpy(options->capture.format, at, 5);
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
            options->capture.fullScreen = true;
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
int runFrames(VideoPipeline& pipeline, FrameStep& step, thr_data* data, const Options& options) {
    const StopSignalGate gate;
    Sensor sensor;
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
int drive(VideoPipeline& pipeline, FrameStep& step, thr_data* data, const Options& options) {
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
    return runFrames(pipeline, step, data, options);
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
        if (!pipeline.openDisplay(argc, argv) || !allOptionsTaken(argc, argv) ||
            !pipeline.open(options.capture, &data)) {
            status = kExitStartup;
        } else if (options.recordPath && !recorder.open(options.recordPath, stepCreatedUs)) {
            // Asked to record and cannot: better not to drive than to lose the drive.
            MSG("ERROR: %s\n", recorder.writer().error().c_str());
            status = kExitStartup;
        } else {
            // Without --record nothing watches the step.
            const StepWatch watch(step, options.recordPath ? &recorder : nullptr);
            status = drive(pipeline, step, &data, options);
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
