// The car's camera: a pinhole camera at its height, pan and tilt on the car,
// rendering the world into a 320 x 180 BGR24 picture, with the light of the
// place and a little sensor noise.
#ifndef TRACKPILOT_SIM_CAMERA_H
#define TRACKPILOT_SIM_CAMERA_H

#include <array>
#include <cstdint>
#include <vector>

#include "car_model.h"
#include "rng.h"
#include "system_management.h"
#include "world.h"

namespace sim {

struct Vec3 {
    double x, y, z;
};
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }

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

    // One solid as this frame's rays see it: its screen rectangle, the
    // camera's place in the solid's own frame and the solid's axes, worked out
    // once a frame instead of at every pixel.
    struct OnScreen {
        const Solid* solid;
        int u0, u1, v0, v1;
        double fx, fy;     // the solid's heading as a unit vector
        double origin[3];  // the camera in the solid's frame (z from its middle height)
        double half[3];    // half length, width, height
        double nearest;    // no ray reaches it before this distance (metres)
    };

private:
    void collect(const World& world, const CameraView& view);
    void fillNoise(Rng* rng);
    // A row's pixels that meet the floor at ray parameter t; fall is the
    // row's part of every ray.
    void floorRow(const World& world, Vec3 origin, Vec3 fall, double t);
    // The row's pixels in their light, without noise.
    void shadeRow(uint8_t (*row)[3]) const;

    // What one row's pixels show so far: the nearest hit, its colour and light.
    struct Pixel {
        double best;
        Bgr colour;
        double shade;
    };

    int noise_;
    std::vector<OnScreen> near_;
    std::array<Pixel, IMAGE_WIDTH> pixels_{};
    // A pixel column's ray before the row's part is added: forward plus across.
    std::array<Vec3, IMAGE_WIDTH> column_{};
    std::vector<const OnScreen*> row_;  // the solids whose rectangle spans the row
    // Noise drawn once per run; each frame reads it from a random place.
    std::vector<int8_t> noiseTable_;
};

}  // namespace sim

#endif
