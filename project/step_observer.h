// What watches the per-frame step from beside it (the drive recorder): told
// when a frame begins, when driving is about to start and what the frame came
// to. An observer only looks; it never calls back into the step, so the frame
// still runs capture, step, observer, display, each once and in that order.
#ifndef TRACKPILOT_STEP_OBSERVER_H
#define TRACKPILOT_STEP_OBSERVER_H

#include "system_management.h"

class StepObserver {
public:
    // Before vision.
    virtual void frameBegins() = 0;
    // After vision and the sensor sample, right before driving: whatever the
    // vehicle interface sees from here on is the driving's own doing.
    virtual void drivingBegins(const thr_data& data) = 0;
    // After driving: the frame's picture, sensor sample and vision record, and
    // the flags as driving left them.
    virtual void frameEnds(const thr_data& data, const Image frame, const SensorInfo& sensors,
                           const CVinfo& cvInfo) = 0;

protected:
    ~StepObserver() = default;
};

#endif
