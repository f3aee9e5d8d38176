/*
 * Builds one drive-log record per frame from the step's observer calls: frameBegins stamps the
 * time, drivingBegins packs the flags and registers CallCapture as car_lib's observer so that
 * every driving call lands in the record, and frameEnds unregisters it, packs the resulting flags,
 * adds the sensors and vision, and appends the record.
 */
#include "recorder.h"

#include "car_lib.h"

namespace drivelog {

// Counts are cleared before registering, so each frame's events start empty.
void CallCapture::start(FrameRecord& into) {
    into.eventCount = 0;
    into.eventsLost = 0;
    into.firstCallUs = 0;
    into_ = &into;
    CarLib_SetObserver(&CallCapture::observe, this);
}

void CallCapture::stop() {
    if (into_) {
        CarLib_SetObserver(nullptr, nullptr);
        into_ = nullptr;
    }
}

void CallCapture::observe(void* context, int kind, int code, int value) {
    CallCapture& capture = *static_cast<CallCapture*>(context);
    FrameRecord& r = *capture.into_;
    // A zero time means no call yet this frame; the hook runs before the time is taken.
    if (r.firstCallUs == 0) {
        if (capture.onFirstCall_) {
            capture.onFirstCall_(capture.context_);
        }
        r.firstCallUs = wallClockUs();
    }
    // Calls past kMaxEvents are only counted, and that count stops at UINT16_MAX.
    if (r.eventCount >= kMaxEvents) {
        if (r.eventsLost < UINT16_MAX) {
            ++r.eventsLost;
        }
        return;
    }
    r.events[r.eventCount++] = Event{static_cast<EventKind>(kind), static_cast<uint8_t>(code), value};
}

Recorder::~Recorder() { close(); }

bool Recorder::open(const char* path, int64_t stepCreatedUs) {
    reported_ = false;
    return writer_.open(path, stepCreatedUs);
}

bool Recorder::close() {
    capture_.stop();
    return writer_.close();
}

void Recorder::frameBegins() {
    if (writer_.isOpen()) {
        record_.timeUs = wallClockUs();
    }
}

void Recorder::drivingBegins(const thr_data& data) {
    if (!writer_.isOpen()) {
        return;
    }
    record_.flagsBefore = packFlags(data);
    capture_.start(record_);
}

void Recorder::frameEnds(const thr_data& data, const Image frame, const SensorInfo& sensors,
                         const CVinfo& cvInfo) {
    // Capture stops even when the log is closed, so later calls never reach record_.
    capture_.stop();
    if (!writer_.isOpen()) {
        return;
    }
    record_.flagsAfter = packFlags(data);
    record_.sensors = sensors;
    record_.cvInfo = cvInfo;
    // A failed append is reported once per open; open clears reported_.
    if (!writer_.append(record_, frame) && !reported_) {
        reported_ = true;
        std::fprintf(stderr, "drive log: %s; recording stopped\n", writer_.error().c_str());
    }
}

}  // namespace drivelog
