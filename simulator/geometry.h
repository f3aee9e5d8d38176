// Plane geometry of the simulated course: points, poses, oriented boxes, and
// the ray and overlap tests that the sensors, the camera and the collision
// check share.
#ifndef TRACKPILOT_SIM_GEOMETRY_H
#define TRACKPILOT_SIM_GEOMETRY_H

#include <algorithm>
#include <cmath>

namespace sim {

constexpr double kPi = 3.14159265358979323846;

inline double degToRad(double deg) { return deg * kPi / 180.0; }
inline double radToDeg(double rad) { return rad * 180.0 / kPi; }

// Wraps an angle into (-pi, pi]. Far-off angles are first brought near in
// one step, so that no input makes the loops below run for ever (NaN stays NaN).
inline double wrapAngle(double a) {
    if (!(std::fabs(a) <= 64.0 * kPi)) a = std::remainder(a, 2.0 * kPi);
    while (a > kPi) a -= 2.0 * kPi;
    while (a <= -kPi) a += 2.0 * kPi;
    return a;
}

struct Vec2 {
    double x = 0.0;
    double y = 0.0;
};

inline Vec2 operator+(Vec2 a, Vec2 b) { return {a.x + b.x, a.y + b.y}; }
inline Vec2 operator-(Vec2 a, Vec2 b) { return {a.x - b.x, a.y - b.y}; }
inline Vec2 operator*(Vec2 a, double k) { return {a.x * k, a.y * k}; }
inline double dot(Vec2 a, Vec2 b) { return a.x * b.x + a.y * b.y; }
inline double cross(Vec2 a, Vec2 b) { return a.x * b.y - a.y * b.x; }
inline double length(Vec2 a) { return std::sqrt(dot(a, a)); }
inline Vec2 unitFromAngle(double a) { return {std::cos(a), std::sin(a)}; }
// The vector turned a quarter to the left (counter-clockwise).
inline Vec2 leftNormal(Vec2 a) { return {-a.y, a.x}; }

// Position and heading (radians, counter-clockwise from +x) in metres.
struct Pose {
    Vec2 p;
    double heading = 0.0;

    // A point given in the pose's own frame (x forward, y to the left).
    Vec2 toWorld(Vec2 local) const {
        const Vec2 f = unitFromAngle(heading);
        return p + f * local.x + leftNormal(f) * local.y;
    }
    Vec2 toLocal(Vec2 world) const {
        const Vec2 f = unitFromAngle(heading);
        const Vec2 d = world - p;
        return {dot(d, f), dot(d, leftNormal(f))};
    }
};

// A box standing on the floor: centre, half length along its heading, half
// width across it, and its top height.
struct Box {
    Pose pose;
    double halfLength = 0.0;
    double halfWidth = 0.0;
    double height = 0.0;

    Vec2 corner(int i) const {
        const double sx = (i == 0 || i == 3) ? 1.0 : -1.0;
        const double sy = (i < 2) ? 1.0 : -1.0;
        return pose.toWorld({sx * halfLength, sy * halfWidth});
    }
    bool contains(Vec2 world) const {
        const Vec2 l = pose.toLocal(world);
        return std::fabs(l.x) <= halfLength && std::fabs(l.y) <= halfWidth;
    }
};

// Distance along the ray (origin, unit direction) to the first crossing of the
// box outline, or a negative value when the ray misses it.  A ray starting
// inside the box hits at 0.
inline double rayBoxDistance(Vec2 origin, Vec2 dir, const Box& box) {
    const Vec2 o = box.pose.toLocal(origin);
    const Vec2 f = unitFromAngle(box.pose.heading);
    const Vec2 d{dot(dir, f), dot(dir, leftNormal(f))};
    const double half[2] = {box.halfLength, box.halfWidth};
    const double oc[2] = {o.x, o.y};
    const double dc[2] = {d.x, d.y};
    double tMin = 0.0;
    double tMax = 1e30;
    for (int k = 0; k < 2; ++k) {
        if (std::fabs(dc[k]) < 1e-12) {
            if (std::fabs(oc[k]) > half[k]) return -1.0;
            continue;
        }
        double t1 = (-half[k] - oc[k]) / dc[k];
        double t2 = (half[k] - oc[k]) / dc[k];
        if (t1 > t2) std::swap(t1, t2);
        tMin = std::max(tMin, t1);
        tMax = std::min(tMax, t2);
        if (tMin > tMax) return -1.0;
    }
    return tMin;
}

// Separating-axis test of two boxes in the plane.
inline bool boxesOverlap(const Box& a, const Box& b) {
    const Box* boxes[2] = {&a, &b};
    for (const Box* owner : boxes) {
        const Vec2 axes[2] = {unitFromAngle(owner->pose.heading),
                              leftNormal(unitFromAngle(owner->pose.heading))};
        for (Vec2 axis : axes) {
            double lo[2] = {1e30, 1e30};
            double hi[2] = {-1e30, -1e30};
            for (int k = 0; k < 2; ++k) {
                for (int c = 0; c < 4; ++c) {
                    const double v = dot(boxes[k]->corner(c), axis);
                    lo[k] = std::min(lo[k], v);
                    hi[k] = std::max(hi[k], v);
                }
            }
            if (hi[0] < lo[1] || hi[1] < lo[0]) return false;
        }
    }
    return true;
}

}  // namespace sim

#endif
