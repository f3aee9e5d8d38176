// One frame of vision and driving: a 320 x 180 BGR24 picture and a sensor
// sample in, vehicle commands out (through car_lib). It does not know where
// frames come from, so the application, the simulator and replay all run it.
#ifndef TRACKPILOT_FRAME_STEP_H
#define TRACKPILOT_FRAME_STEP_H

#include <memory>

#include "car_control.h"
#include "cv.h"
#include "image_processing.h"
#include "step_observer.h"
#include "system_management.h"

class FrameStep {
public:
    FrameStep();
    FrameStep(const FrameStep&) = delete;
    FrameStep& operator=(const FrameStep&) = delete;

    // Vision on `frame`, then the manoeuvre whose request flag is set, else the
    // drive loop (followed by the tunnel steering step on tunnel frames).
    // Leaves the frame's records in data->cvResult and data->sensorInfo.
    void run(thr_data* data, const Image frame, const SensorInfo& sensors);
    // The same with the car's own sensors, sampled between vision and driving.
    void run(thr_data* data, const Image frame, Sensor& sensor);

    // The two halves of run(), for callers that work between them.
    void see(const Image frame);
    void act(thr_data* data, const SensorInfo& sensors);

    // The last frame's intermediate pictures and vision record.
    const Image& hsv() const { return images_->hsv; }
    const Image& yellow() const { return images_->yellow; }
    const Image& red() const { return images_->red; }
    const Image& green() const { return images_->green; }
    const Image& white() const { return images_->white; }
    const CVinfo& cvInfo() const { return cvInfo_; }

    // The four masks in their marker colours with the lane path drawn on top.
    void drawOverlay(Image des);

    Driver& driver() { return driver_; }

    // From the next frame on, `observer` (or nobody, for null) watches the step.
    void watch(StepObserver* observer) { observer_ = observer; }

private:
    // Five frame-sized pictures: allocated once, never per frame.
    struct Images {
        Image hsv;
        Image yellow;
        Image red;
        Image green;
        Image white;
    };

    void runManoeuvreOrDrive(thr_data* data, const SensorInfo& sensors);

    std::unique_ptr<Images> images_;
    BGR24_to_HSV toHsv_;
    colorFilter yellowFilter_;
    colorFilter redFilter_;
    colorFilter greenFilter_;
    colorFilter whiteFilter_;
    Navigator navigator_;
    Driver driver_;
    Draw draw_;
    CVinfo cvInfo_{};
    const uint8_t (*frame_)[IMAGE_WIDTH][IMAGE_CHANNELS] = nullptr;  // what vision last saw, for the observer
    StepObserver* observer_ = nullptr;
};

// `observer` watches `step` while this lives.
class StepWatch {
public:
    StepWatch(FrameStep& step, StepObserver* observer) : step_(step) { step_.watch(observer); }
    ~StepWatch() { step_.watch(nullptr); }
    StepWatch(const StepWatch&) = delete;
    StepWatch& operator=(const StepWatch&) = delete;

private:
    FrameStep& step_;
};

#endif
