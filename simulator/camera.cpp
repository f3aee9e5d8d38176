#include "camera.h"

#include <cmath>

namespace sim {

namespace {

struct Vec3 {
    double x, y, z;
};
Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }

constexpr double kViewRange = 5.0;
const Bgr kRedLamp{80, 30, 235};
const Bgr kGreenLamp{70, 230, 40};
const Bgr kDarkLamp{36, 38, 36};

// Nearest hit of a ray with a box standing between z = bottom and z = height;
// *face is the local axis of the entry face (0 x, 1 y, 2 z) and *sign its side.
double rayHit(Vec3 o, Vec3 d, const Solid& s, int* face, int* sign) {
    const Box& b = s.box;
    const Vec2 lo2 = b.pose.toLocal({o.x, o.y});
    const Vec2 f = unitFromAngle(b.pose.heading);
    const Vec2 n = leftNormal(f);
    const double dl[3] = {d.x * f.x + d.y * f.y, d.x * n.x + d.y * n.y, d.z};
    const double ol[3] = {lo2.x, lo2.y, o.z - (s.bottom + b.height) / 2.0};
    const double half[3] = {b.halfLength, b.halfWidth, (b.height - s.bottom) / 2.0};
    double tMin = 0.0;
    double tMax = 1e30;
    int entry = -1;
    int entrySign = 0;
    for (int k = 0; k < 3; ++k) {
        if (std::fabs(dl[k]) < 1e-12) {
            if (std::fabs(ol[k]) > half[k]) {
                return -1.0;
            }
            continue;
        }
        double t1 = (-half[k] - ol[k]) / dl[k];
        double t2 = (half[k] - ol[k]) / dl[k];
        int sgn = -1;
        if (t1 > t2) {
            std::swap(t1, t2);
            sgn = 1;
        }
        if (t1 > tMin) {
            tMin = t1;
            entry = k;
            entrySign = sgn;
        }
        tMax = std::min(tMax, t2);
        if (tMin > tMax) {
            return -1.0;
        }
    }
    if (entry < 0) {
        return -1.0;  // the camera is inside the box
    }
    *face = entry;
    *sign = entrySign;
    return tMin;
}

Bgr scaled(Bgr c, double k) {
    Bgr out;
    for (size_t i = 0; i < 3; ++i) {
        out[i] = static_cast<uint8_t>(std::clamp(c[i] * k, 0.0, 255.0));
    }
    return out;
}

// Lamps are painted on the front (+x) face and give their own light.
bool lampColour(const World& world, const Solid& s, Vec3 hit, Bgr* out) {
    const Vec2 local = s.box.pose.toLocal({hit.x, hit.y});
    for (const Lamp& l : s.lamps) {
        const double r = std::hypot(local.y - l.lateral, hit.z - l.height);
        if (r <= l.radius && r >= l.innerRadius) {
            *out = world.lampLit(l.kind) ? (l.kind == Lamp::Kind::Red ? kRedLamp : kGreenLamp) : kDarkLamp;
            return true;
        }
    }
    return false;
}

}  // namespace

CameraView carCameraView(const CarModel& car, int16_t pan, int16_t tilt) {
    const Vec2 p = car.cameraPosition();
    return {
        p.x, p.y, car.params().cameraHeight, car.cameraYaw(pan), car.cameraPitch(tilt), car.params().focalPx};
}

void Camera::render(const World& world, const CameraView& view, Rng* rng, Image out) {
    const Vec3 origin{view.x, view.y, view.height};
    const double cy = std::cos(view.yaw), sy = std::sin(view.yaw);
    const double cp = std::cos(view.pitch), sp = std::sin(view.pitch);
    const Vec3 fwd{cy * cp, sy * cp, -sp};
    const Vec3 right{sy, -cy, 0.0};
    const Vec3 up{cy * sp, sy * sp, cp};

    // The picture of a box is the hull of its eight corners' pictures: only
    // pixels inside their bounding rectangle need the ray test.
    near_.clear();
    for (const Solid* s : world.solids()) {
        const Vec2 rel = s->box.pose.p - Vec2{view.x, view.y};
        const double reach = s->box.halfLength + s->box.halfWidth;
        if (length(rel) - reach > kViewRange) {
            continue;
        }
        double u0 = 1e9, u1 = -1e9, v0 = 1e9, v1 = -1e9;
        bool behind = false;
        for (int c = 0; c < 4 && !behind; ++c) {
            const Vec2 corner = s->box.corner(c);
            for (double z : {s->bottom, s->box.height}) {
                const Vec3 p{corner.x - view.x, corner.y - view.y, z - view.height};
                const double depth = p.x * fwd.x + p.y * fwd.y + p.z * fwd.z;
                if (depth < 0.01) {
                    behind = true;
                    break;
                }
                const double u = 159.5 + view.focalPx * (p.x * right.x + p.y * right.y) / depth;
                const double v = 89.5 - view.focalPx * (p.x * up.x + p.y * up.y + p.z * up.z) / depth;
                u0 = std::min(u0, u);
                u1 = std::max(u1, u);
                v0 = std::min(v0, v);
                v1 = std::max(v1, v);
            }
        }
        if (behind) {
            // Partly behind the camera: fall back to testing every pixel if any
            // of it lies ahead.
            if (rel.x * cy + rel.y * sy < -reach) {
                continue;
            }
            near_.push_back({s, 0, IMAGE_WIDTH - 1, 0, IMAGE_HEIGHT - 1});
            continue;
        }
        if (u1 < -1.0 || u0 > IMAGE_WIDTH || v1 < -1.0 || v0 > IMAGE_HEIGHT) {
            continue;
        }
        near_.push_back({s, static_cast<int>(std::floor(std::max(u0, -1.0))),
                         static_cast<int>(std::ceil(std::min(u1, double(IMAGE_WIDTH)))),
                         static_cast<int>(std::floor(std::max(v0, -1.0))),
                         static_cast<int>(std::ceil(std::min(v1, double(IMAGE_HEIGHT))))});
    }

    const Course& course = world.course();
    for (int v = 0; v < IMAGE_HEIGHT; ++v) {
        const double b = (v - 89.5) / view.focalPx;
        for (int u = 0; u < IMAGE_WIDTH; ++u) {
            const double a = (u - 159.5) / view.focalPx;
            const Vec3 d = fwd + right * a + up * (-b);
            double best = 1e30;
            Bgr colour = course.backgroundColour;
            double shade = course.light;
            if (d.z < -1e-9) {
                const double t = -origin.z / d.z;
                const Vec3 hit = origin + d * t;
                if (t < best) {
                    best = t;
                    colour = world.floorColour({hit.x, hit.y});
                    shade = world.light({hit.x, hit.y});
                }
            }
            for (const OnScreen& o : near_) {
                if (u < o.u0 || u > o.u1 || v < o.v0 || v > o.v1) {
                    continue;
                }
                const Solid* s = o.solid;
                int face = 0, sign = 0;
                const double t = rayHit(origin, d, *s, &face, &sign);
                if (t < 0.0 || t >= best) {
                    continue;
                }
                best = t;
                const Vec3 hit = origin + d * t;
                if (face == 0 && sign > 0 && !s->lamps.empty() && lampColour(world, *s, hit, &colour)) {
                    shade = 1.0;
                    continue;
                }
                colour = s->colour;
                // Faces across the light look a little darker than the others.
                shade = world.light({hit.x, hit.y}) * (face == 0 ? 0.9 : face == 1 ? 1.0 : 1.05);
            }
            const Bgr lit = scaled(colour, shade);
            for (size_t c = 0; c < 3; ++c) {
                const int value = lit[c] + (noise_ > 0 ? rng->spread(noise_) : 0);
                out[v][u][c] = static_cast<uint8_t>(std::clamp(value, 0, 255));
            }
        }
    }
}

}  // namespace sim
