// The car's camera: a pinhole camera at its height, pan and tilt on the car,
// rendering the world into a 320 x 180 BGR24 picture, with the light of the
// place and a little sensor noise.
#ifndef TRACKPILOT_SIM_CAMERA_H
#define TRACKPILOT_SIM_CAMERA_H

#include <vector>

#include "car_model.h"
#include "rng.h"
#include "system_management.h"
#include "world.h"

namespace sim {

struct CameraView {
    double x = 0.0;
    double y = 0.0;
    double height = 0.25;
    double yaw = 0.0;    // radians, counter-clockwise from +x
    double pitch = 0.0;  // radians below the horizon
    double focalPx = 200.0;
};

// Where the car's camera is and looks for the servo set-points.
CameraView carCameraView(const CarModel& car, int16_t pan, int16_t tilt);

class Camera {
public:
    // Noise: each channel of each pixel moves by up to +-noise counts.
    explicit Camera(int noise = 2) : noise_(noise) {}

    void render(const World& world, const CameraView& view, Rng* rng, Image out);

private:
    // A solid that may show, and the screen rectangle its outline projects to.
    struct OnScreen {
        const Solid* solid;
        int u0, u1, v0, v1;
    };

    int noise_;
    std::vector<OnScreen> near_;
};

}  // namespace sim

#endif
