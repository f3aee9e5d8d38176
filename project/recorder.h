// Recording drives beside the per-frame step: the step runs as it always does,
// and the recorder, watching it, appends each frame to a drive log with the
// vehicle-interface calls the driving made.
#ifndef TRACKPILOT_RECORDER_H
#define TRACKPILOT_RECORDER_H

#include <cstdint>

#include "drive_log.h"
#include "step_observer.h"

namespace drivelog {

// car_lib's calls, caught into a frame record (its events, their counts and
// the time of the first call) from start() to stop(): recording keeps them,
// replay compares them. car_lib has one observer, so one capture runs at a time.
class CallCapture {
public:
    // Runs at the first call, before its time is taken: replay moves the
    // board clock there to where the car's clock stood.
    using FirstCall = void (*)(void* context);

    explicit CallCapture(FirstCall onFirstCall = nullptr, void* context = nullptr)
        : onFirstCall_(onFirstCall), context_(context) {}
    ~CallCapture() { stop(); }
    CallCapture(const CallCapture&) = delete;
    CallCapture& operator=(const CallCapture&) = delete;

    void start(FrameRecord& into);
    void stop();

private:
    static void observe(void* context, int kind, int code, int value);

    FirstCall onFirstCall_;
    void* context_;
    FrameRecord* into_ = nullptr;
};

// Watches a step (FrameStep::watch) and appends every frame it runs. One
// recorder per process. Once the log fails the car drives on; the failure is
// reported once on standard error.
class Recorder final : public StepObserver {
public:
    Recorder() = default;
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // `stepCreatedUs`: the wall-clock time at which the watched step was constructed.
    bool open(const char* path, int64_t stepCreatedUs);
    bool close();

    const Writer& writer() const { return writer_; }

    void frameBegins() override;
    void drivingBegins(const thr_data& data) override;
    void frameEnds(const thr_data& data, const Image frame, const SensorInfo& sensors,
                   const CVinfo& cvInfo) override;

private:
    Writer writer_;
    FrameRecord record_{};
    CallCapture capture_;
    bool reported_ = false;
};

}  // namespace drivelog

#endif
