#include "car_model.h"

#include <cmath>

namespace sim {

void CarModel::step(const Actuation& act, double dt) {
    constexpr int kSub = 4;
    const double h = dt / kSub;
    const double targetSpeed = act.speed * params_.speedGain;
    const double cmd = std::clamp(static_cast<double>(act.steering), 1000.0, 2000.0);
    const double targetWheel = degToRad(params_.maxWheelDeg) * (cmd - 1500.0) / 500.0;
    // First-order lags, exact over each sub-step.
    const double speedGain = 1.0 - std::exp(-h / params_.speedLagS);
    const double wheelGain = 1.0 - std::exp(-h / params_.steerLagS);
    for (int i = 0; i < kSub; ++i) {
        speed_ += (targetSpeed - speed_) * speedGain;
        wheel_ += (targetWheel - wheel_) * wheelGain;
        const Vec2 f = unitFromAngle(pose_.heading);
        pose_.p = pose_.p + f * (speed_ * h);
        pose_.heading = wrapAngle(pose_.heading + speed_ / params_.wheelbase * std::tan(wheel_) * h);
    }
}

Box CarModel::outline() const {
    Box b;
    const double centre = params_.length / 2.0 - params_.rearOverhang;
    b.pose = {pose_.toWorld({centre, 0.0}), pose_.heading};
    b.halfLength = params_.length / 2.0;
    b.halfWidth = params_.width / 2.0;
    b.height = 0.15;
    return b;
}

double CarModel::cameraYaw(int16_t pan) const {
    return pose_.heading + degToRad((pan - 1500) * params_.panDegPerUnit);
}

double CarModel::cameraPitch(int16_t tilt) const {
    return degToRad(params_.cameraPitchDeg + (tilt - 1650) * params_.tiltDegPerUnit);
}

const SensorMount* sensorMounts() {
    static const SensorMount kMounts[kSensorCount] = {
        {1, {0.345, 0.0}, 0.0},    {2, {0.30, -0.095}, -90.0}, {3, {0.06, -0.095}, -90.0},
        {4, {-0.085, 0.0}, 180.0}, {5, {0.06, 0.095}, 90.0},   {6, {0.30, 0.095}, 90.0},
    };
    return kMounts;
}

Vec2 lineSensorAt(int bit) { return {0.33, 0.06 - 0.02 * bit}; }

}  // namespace sim
