/*
 * Advances the car's speed, wheel angle and pose under the controller's set-points, using
 * first-order lags and a bicycle-model heading update. Car settings from JSON go onto CarParams
 * fields through a table of names, member pointers and allowed ranges. The same table serves both
 * whole-file settings and single-setting scaling. The remaining functions give the car's outline,
 * camera angles and sensor places, all measured from the rear-axle reference point.
 */
#include "car_model.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "json_fields.h"

namespace sim {

void CarModel::step(const Actuation& act, double dt) {
    // dt is split into four equal sub-steps, so each lag and position update sees h = dt/4; for dt
    // = 0.02 s, h = 0.005 s.
    constexpr int kSub = 4;
    const double h = dt / kSub;
    const double targetSpeed = act.speed * params_.speedGain;
    // Steering set-points outside 1000..2000 saturate; 1750 gives (250/500) of the 28 degree
    // default, i.e. 14 degrees.
    const double cmd = std::clamp(static_cast<double>(act.steering), 1000.0, 2000.0);
    const double targetWheel = degToRad(params_.maxWheelDeg) * (cmd - 1500.0) / 500.0;
    // First-order lags, exact over each sub-step.
    const double speedGain = 1.0 - std::exp(-h / params_.speedLagS);
    const double wheelGain = 1.0 - std::exp(-h / params_.steerLagS);
    for (int i = 0; i < kSub; ++i) {
        speed_ += (targetSpeed - speed_) * speedGain;
        wheel_ += (targetWheel - wheel_) * wheelGain;
        // Position moves along the heading from before this sub-step's turn; the heading then
        // changes at speed/wheelbase*tan(wheel) radians per second.
        const Vec2 f = unitFromAngle(pose_.heading);
        pose_.p = pose_.p + f * (speed_ * h);
        pose_.heading = wrapAngle(pose_.heading + speed_ / params_.wheelbase * std::tan(wheel_) * h);
    }
}

namespace {

// One row per setting: JSON name, the CarParams member it writes and the range it must lie in.
struct CarKey {
    const char* key;
    double CarParams::*field;
    Range range;
};
const CarKey kCarKeys[] = {
    {"length", &CarParams::length, {0.05, 2.0}},
    {"width", &CarParams::width, {0.05, 1.0}},
    {"wheelbase", &CarParams::wheelbase, {0.05, 1.0}},
    {"rear_overhang", &CarParams::rearOverhang, {0.0, 1.0}},
    {"speed_gain", &CarParams::speedGain, {0.0, 0.05}},
    {"speed_lag_s", &CarParams::speedLagS, {0.001, 10.0}},
    {"max_wheel_deg", &CarParams::maxWheelDeg, {1.0, 60.0}},
    {"steer_lag_s", &CarParams::steerLagS, {0.001, 10.0}},
    {"camera_forward", &CarParams::cameraForward, {-1.0, 2.0}},
    {"camera_height", &CarParams::cameraHeight, {0.01, 2.0}},
    {"camera_pitch_deg", &CarParams::cameraPitchDeg, {-90.0, 90.0}},
    {"tilt_deg_per_unit", &CarParams::tiltDegPerUnit, {-1.0, 1.0}},
    {"pan_deg_per_unit", &CarParams::panDegPerUnit, {-1.0, 1.0}},
    {"focal_px", &CarParams::focalPx, {10.0, 5000.0}},
};

// Finds a setting by exact name by linear search; an unknown name is reported through inputError
// with the `where` prefix.
const CarKey& carKey(const std::string& name, const std::string& where) {
    for (const CarKey& k : kCarKeys) {
        if (name == k.key) {
            return k;
        }
    }
    inputError(where + ": unknown car setting \"" + name + "\"");
}

}  // namespace

void applyCarSettings(const nlohmann::json& j, CarParams* params, const std::string& where) {
    if (!j.is_object()) {
        inputError(where + ": the car settings are an object {\"name\": value, ...}");
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
        // These two keys are accepted and ignored; every other key must name a setting.
        if (it.key() == "name" || it.key() == "about") {
            continue;  // a car file's own description
        }
        const CarKey& key = carKey(it.key(), where);
        // The value is range-checked before it is written through the member pointer, so an
        // out-of-range value leaves the field unchanged.
        params->*(key.field) = checkedNumber(it.value(), key.key, key.range, where);
    }
}

void scaleCarSetting(const std::string& name, double factor, CarParams* params, const std::string& where) {
    const CarKey& key = carKey(name, where);
    // The product is re-checked against the same range: speed_gain 0.0022 times 2 gives 0.0044 and
    // is accepted, times 30 gives 0.066 and is rejected.
    params->*(key.field) =
        checkedNumber(nlohmann::json(params->*(key.field) * factor), key.key, key.range, where);
}

Box CarModel::outline() const {
    Box b;
    // The box centre lies this far ahead of the rear axle: with defaults, 0.215 - 0.085 = 0.13 m.
    const double centre = params_.length / 2.0 - params_.rearOverhang;
    b.pose = {pose_.toWorld({centre, 0.0}), pose_.heading};
    b.halfLength = params_.length / 2.0;
    b.halfWidth = params_.width / 2.0;
    b.height = 0.15;
    return b;
}

double CarModel::cameraYaw(int16_t pan) const {
    // Pan 1600 turns the camera 100 * 0.15 = 15 degrees left of the car's heading.
    return pose_.heading + degToRad((pan - 1500) * params_.panDegPerUnit);
}

double CarModel::cameraPitch(int16_t tilt) const {
    // Tilt 1650 gives the base 22 degree pitch; 1550 gives 22 - 15 = 7 degrees.
    return degToRad(params_.cameraPitchDeg + (tilt - 1650) * params_.tiltDegPerUnit);
}

const SensorMount* sensorMounts() {
    // Entries are listed in channel order 1..6, so entry i holds channel i + 1.
    static const SensorMount kMounts[kSensorCount] = {
        {1, {0.345, 0.0}, 0.0},    {2, {0.30, -0.095}, -90.0}, {3, {0.06, -0.095}, -90.0},
        {4, {-0.085, 0.0}, 180.0}, {5, {0.06, 0.095}, 90.0},   {6, {0.30, 0.095}, 90.0},
    };
    return kMounts;
}

// All seven sit 0.33 m ahead of the rear axle, 0.02 m apart: bit 0 at y = 0.06 (left), bit 6 at y
// = -0.06.
Vec2 lineSensorAt(int bit) { return {0.33, 0.06 - 0.02 * bit}; }

}  // namespace sim
