/*
 * Runs one frame of vision and driving. see() converts the picture to HSV, filters four colour
 * masks into images_ and has the navigator build cvInfo_ from them. act() copies that record and
 * the sensor sample into the shared thr_data, then drives. cvInfo_ and frame_ carry over between
 * the halves, so see() must come before act() on each frame.
 */
#include "frame_step.h"

#include "manoeuvres.h"

FrameStep::FrameStep()
    : images_(new Images()),
      yellowFilter_(YELLOW),
      redFilter_(RED),
      greenFilter_(GREEN),
      whiteFilter_(WHITE) {}

void FrameStep::run(thr_data* data, const Image frame, const SensorInfo& sensors) {
    see(frame);
    act(data, sensors);
}

void FrameStep::run(thr_data* data, const Image frame, Sensor& sensor) {
    see(frame);
    act(data, sensor.getInfo());
}

void FrameStep::see(const Image frame) {
    if (observer_) {
        observer_->frameBegins();
    }
    frame_ = frame;
    // The conversion only reads its source, but its interface takes a mutable picture.
    toHsv_.bgr24_to_hsv(const_cast<ImageRows>(frame), images_->hsv);
    yellowFilter_.detectColor(images_->hsv, images_->yellow);
    redFilter_.detectColor(images_->hsv, images_->red);
    greenFilter_.detectColor(images_->hsv, images_->green);
    whiteFilter_.detectColor(images_->hsv, images_->white);
    cvInfo_ = navigator_.getInfo(frame, images_->yellow, images_->green, images_->red, images_->white);
}

void FrameStep::act(thr_data* data, const SensorInfo& sensors) {
    // Stored before the observer and the driving code run, so both read this frame's records.
    data->cvResult = cvInfo_;
    data->sensorInfo = sensors;
    if (observer_) {
        observer_->drivingBegins(*data);
    }
    runManoeuvreOrDrive(data, sensors);
    if (observer_) {
        observer_->frameEnds(*data, frame_, sensors, cvInfo_);
    }
}

void FrameStep::runManoeuvreOrDrive(thr_data* data, const SensorInfo& sensors) {
    // Table order is priority: only the first row whose request flag is set runs, and the drive
    // loop is skipped for that frame.
    for (const ManoeuvreRow& m : kManoeuvres) {
        if (m.request && data->*m.request) {
            m.run(driver_, data, cvInfo_, sensors);
            return;
        }
    }
    driver_.drive(data, cvInfo_, sensors);
    // The wall-following loop steers last, so it overrides the lane steering.
    if (cvInfo_.isTunnelDetected) {
        driver_.goTunnel();
    }
}

void FrameStep::drawOverlay(Image des) {
    // The masks are summed into des first; the lane path then goes on top.
    draw_.mixColor(images_->yellow, images_->green, images_->red, images_->white, des);
    navigator_.drawPath(images_->yellow, des);
}
