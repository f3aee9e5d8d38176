// The simulated car: a kinematic bicycle model driven by the controller's
// set-points, with its outline, its camera on two servos, and the places of
// its distance and floor line sensors.
#ifndef TRACKPILOT_SIM_CAR_MODEL_H
#define TRACKPILOT_SIM_CAR_MODEL_H

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "geometry.h"

namespace sim {

struct CarParams {
    double length = 0.43;
    double width = 0.19;
    double wheelbase = 0.26;
    double rearOverhang = 0.085;  // rear bumper behind the rear axle
    // Speed: metres per second per unit of speed set-point, reached through a
    // first-order lag.
    double speedGain = 0.0022;
    double speedLagS = 0.25;
    // Steering: set-point 1500 is straight, each 500 units beyond it the full
    // wheel angle (larger to the left); the servo follows with a lag.
    double maxWheelDeg = 28.0;
    double steerLagS = 0.06;
    // Camera: on the car's centre line, ahead of the rear axle.
    double cameraForward = 0.30;
    double cameraHeight = 0.25;
    double cameraPitchDeg = 22.0;  // looking down, at tilt set-point 1650
    double tiltDegPerUnit = 0.15;  // smaller set-points look up
    double panDegPerUnit = 0.15;   // larger set-points look left, 1500 ahead
    double focalPx = 280.0;        // square pixels, centre (159.5, 89.5): 60 degrees across
};

// Sets the fields named in `j` (a car file, or a scenario's "car" overrides);
// an unknown name or a value out of range throws InputError naming it.
void applyCarSettings(const nlohmann::json& j, CarParams* params, const std::string& where);
// Multiplies one setting by `factor` (a sweep's point); the result must stay in range.
void scaleCarSetting(const std::string& name, double factor, CarParams* params, const std::string& where);

// The controller's set-points that move the car.
struct Actuation {
    int16_t speed = 0;
    int16_t steering = 1500;
    int16_t pan = 1500;
    int16_t tilt = 1650;
};

class CarModel {
public:
    explicit CarModel(const CarParams& params = CarParams{}) : params_(params) {}

    const CarParams& params() const { return params_; }
    // Reference point: the middle of the rear axle.
    Pose pose() const { return pose_; }
    void setPose(Pose p) { pose_ = p; }
    double speed() const { return speed_; }
    double wheelAngle() const { return wheel_; }

    // Moves the car dt seconds under the set-points, in sub-steps.
    void step(const Actuation& act, double dt);

    // The outline on the floor.
    Box outline() const;
    // Camera position (x, y forward/left of the rear axle folded into world) and
    // its yaw and downward pitch for the servo set-points.
    Vec2 cameraPosition() const { return pose_.toWorld({params_.cameraForward, 0.0}); }
    double cameraYaw(int16_t pan) const;
    double cameraPitch(int16_t tilt) const;

private:
    CarParams params_;
    Pose pose_;
    double speed_ = 0.0;
    double wheel_ = 0.0;
};

// The six distance sensor channels: place on the car (relative to the rear
// axle, x forward, y left) and the direction they face.
struct SensorMount {
    int channel;
    Vec2 at;
    double facingDeg;
};
// Channel 1 front, 2 right side with 3 behind it, 4 rear, 5 left side behind
// 6, 6 left side.
const SensorMount* sensorMounts();
constexpr int kSensorCount = 6;

// Floor line sensors: seven across the front, bit 0 on the car's left.
constexpr int kLineSensors = 7;
Vec2 lineSensorAt(int bit);

}  // namespace sim

#endif
