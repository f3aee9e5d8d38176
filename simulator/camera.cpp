#include "camera.h"

#include <cmath>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace sim {

namespace {

constexpr double kViewRange = 5.0;
const Bgr kRedLamp{80, 30, 235};
const Bgr kGreenLamp{70, 230, 40};
const Bgr kDarkLamp{36, 38, 36};

// One axis of the slab test: where the ray enters (t1) and leaves (t2) the
// box's extent along local axis k, with the side it enters from. A ray
// parallel to the axis is inside or outside for good.
struct Slab {
    bool parallel;
    bool outside;
    double t1, t2;
    int sign;
};

Slab slab(double dl, double origin, double half) {
    if (std::fabs(dl) < 1e-12) {
        return {true, std::fabs(origin) > half, 0.0, 0.0, 0};
    }
    double t1 = (-half - origin) / dl;
    double t2 = (half - origin) / dl;
    int sgn = -1;
    if (t1 > t2) {
        std::swap(t1, t2);
        sgn = 1;
    }
    return {false, false, t1, t2, sgn};
}

// Nearest hit of a ray (direction d from the camera) with a prepared box
// standing between z = bottom and z = height, given the ray's vertical slab
// (the same for a whole row); *face is the local axis of the entry face (0 x,
// 1 y, 2 z) and *sign its side.
double rayHit(Vec3 d, const Camera::OnScreen& o, const Slab& zSlab, int* face, int* sign) {
    const double nx = -o.fy;
    const double ny = o.fx;
    const double dl[2] = {d.x * o.fx + d.y * o.fy, d.x * nx + d.y * ny};
    double tMin = 0.0;
    double tMax = 1e30;
    int entry = -1;
    int entrySign = 0;
    for (int k = 0; k < 3; ++k) {
        const Slab sl = k < 2 ? slab(dl[k], o.origin[k], o.half[k]) : zSlab;
        if (sl.parallel) {
            if (sl.outside) {
                return -1.0;
            }
            continue;
        }
        if (sl.t1 > tMin) {
            tMin = sl.t1;
            entry = k;
            entrySign = sl.sign;
        }
        tMax = std::min(tMax, sl.t2);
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

constexpr size_t kRowValues = size_t{IMAGE_WIDTH} * 3;

// value + noise, held to 0..255, for one row of channel values. Adding the
// positive part and taking away the negative one with saturation clamps
// exactly as the sum would.
void addNoise(uint8_t* values, const int8_t* noise) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= kRowValues; i += 16) {
        const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + i));
        const __m128i negative = _mm_cmpgt_epi8(zero, n);
        const __m128i up = _mm_andnot_si128(negative, n);
        const __m128i down = _mm_and_si128(negative, _mm_sub_epi8(zero, n));
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + i));
        x = _mm_subs_epu8(_mm_adds_epu8(x, up), down);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(values + i), x);
    }
#endif
    for (; i < kRowValues; ++i) {
        values[i] = static_cast<uint8_t>(std::clamp(values[i] + noise[i], 0, 255));
    }
}

}  // namespace

CameraView carCameraView(const CarModel& car, int16_t pan, int16_t tilt) {
    const Vec2 p = car.cameraPosition();
    return {
        p.x, p.y, car.params().cameraHeight, car.cameraYaw(pan), car.cameraPitch(tilt), car.params().focalPx};
}

void Camera::collect(const World& world, const CameraView& view) {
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
        OnScreen o{s, 0, IMAGE_WIDTH - 1, 0, IMAGE_HEIGHT - 1, 0.0, 0.0, {}, {}, 0.0};
        if (behind) {
            // Partly behind the camera: fall back to testing every pixel if any
            // of it lies ahead.
            if (rel.x * cy + rel.y * sy < -reach) {
                continue;
            }
        } else {
            if (u1 < -1.0 || u0 > IMAGE_WIDTH || v1 < -1.0 || v0 > IMAGE_HEIGHT) {
                continue;
            }
            o.u0 = static_cast<int>(std::floor(std::max(u0, -1.0)));
            o.u1 = static_cast<int>(std::ceil(std::min(u1, double(IMAGE_WIDTH))));
            o.v0 = static_cast<int>(std::floor(std::max(v0, -1.0)));
            o.v1 = static_cast<int>(std::ceil(std::min(v1, double(IMAGE_HEIGHT))));
        }
        const Box& b = s->box;
        const Vec2 f = unitFromAngle(b.pose.heading);
        const Vec2 local = b.pose.toLocal({view.x, view.y});
        o.fx = f.x;
        o.fy = f.y;
        o.origin[0] = local.x;
        o.origin[1] = local.y;
        o.origin[2] = view.height - (s->bottom + b.height) / 2.0;
        o.half[0] = b.halfLength;
        o.half[1] = b.halfWidth;
        o.half[2] = (b.height - s->bottom) / 2.0;
        o.nearest = std::max(0.0, length(rel) - std::hypot(b.halfLength, b.halfWidth)) - 1e-6;
        near_.push_back(o);
    }
}

void Camera::fillNoise(Rng* rng) {
    // More entries than a frame has channel values, so no frame repeats itself.
    constexpr size_t kEntries = size_t{1} << 18;
    if (noise_ <= 0 || !noiseTable_.empty()) {
        return;
    }
    noiseTable_.resize(kEntries);
    for (int8_t& n : noiseTable_) {
        n = static_cast<int8_t>(rng->spread(noise_));
    }
}

void Camera::render(const World& world, const CameraView& view, Rng* rng, Image out) {
    const Vec3 origin{view.x, view.y, view.height};
    const double cy = std::cos(view.yaw), sy = std::sin(view.yaw);
    const double cp = std::cos(view.pitch), sp = std::sin(view.pitch);
    const Vec3 fwd{cy * cp, sy * cp, -sp};
    const Vec3 right{sy, -cy, 0.0};
    const Vec3 up{cy * sp, sy * sp, cp};
    collect(world, view);
    fillNoise(rng);
    for (int u = 0; u < IMAGE_WIDTH; ++u) {
        column_[static_cast<size_t>(u)] = fwd + right * ((u - 159.5) / view.focalPx);
    }
    // Each frame reads the table from a random place on, wrapping round.
    size_t noiseAt = noise_ > 0 ? static_cast<size_t>(rng->next() % noiseTable_.size()) : 0;

    const Course& course = world.course();
    // Row by row: the floor under every pixel first, then each solid over the
    // pixels of its rectangle, in the same order for each pixel as testing
    // every solid at every pixel would take them.
    for (int v = 0; v < IMAGE_HEIGHT; ++v) {
        row_.clear();
        for (const OnScreen& o : near_) {
            if (v >= o.v0 && v <= o.v1) {
                row_.push_back(&o);
            }
        }
        const double b = (v - 89.5) / view.focalPx;
        // The camera does not roll: the rays of a row all fall alike, and meet
        // the floor (if they do) at the same ray parameter.
        const double dz = (fwd + right * 0.0 + up * (-b)).z;
        const double tFloor = -origin.z / dz;
        if (dz < -1e-9) {
            floorRow(world, origin, up * (-b), tFloor);
        } else {
            for (Pixel& px : pixels_) {
                px = {1e30, course.backgroundColour, course.light};
            }
        }
        for (const OnScreen* o : row_) {
            const Solid* s = o->solid;
            const Slab zSlab = slab(dz, o->origin[2], o->half[2]);
            if (zSlab.parallel && zSlab.outside) {
                continue;
            }
            for (int u = std::max(0, o->u0); u <= std::min(IMAGE_WIDTH - 1, o->u1); ++u) {
                const Vec3 d = column_[static_cast<size_t>(u)] + up * (-b);
                Pixel& px = pixels_[static_cast<size_t>(u)];
                // Farther than what this ray already hit (a ray that hit
                // nothing yet reaches everything: no length needed).
                if (px.best < 1e30 && px.best * std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z) < o->nearest) {
                    continue;
                }
                int face = 0, sign = 0;
                const double t = rayHit(d, *o, zSlab, &face, &sign);
                if (t < 0.0 || t >= px.best) {
                    continue;
                }
                px.best = t;
                const Vec3 hit = origin + d * t;
                if (face == 0 && sign > 0 && !s->lamps.empty() && lampColour(world, *s, hit, &px.colour)) {
                    px.shade = 1.0;
                    continue;
                }
                px.colour = s->colour;
                // Faces across the light look a little darker than the others.
                px.shade = world.light({hit.x, hit.y}) * (face == 0 ? 0.9 : face == 1 ? 1.0 : 1.05);
            }
        }
        shadeRow(out[v]);
        if (noise_ > 0) {
            // Each row reads a stretch of the table; one that would run off
            // its end starts again at its beginning.
            if (noiseAt + kRowValues > noiseTable_.size()) {
                noiseAt = 0;
            }
            addNoise(&out[v][0][0], &noiseTable_[noiseAt]);
            noiseAt += kRowValues;
        }
    }
}

void Camera::floorRow(const World& world, Vec3 origin, Vec3 fall, double t) {
    const auto cellOf = [&](size_t u) {
        const Vec3 hit = origin + (column_[u] + fall) * t;
        return world.cellPos({hit.x, hit.y});
    };
    // The floor under a row's pixels moves along a straight line, so a run of
    // pixels whose two ends show the same floor shows it throughout: one
    // look-up for the run. Runs that cross an edge go pixel by pixel.
    constexpr size_t kRun = 16;
    for (size_t u = 0; u < IMAGE_WIDTH; u += kRun) {
        const size_t last = std::min(u + kRun, size_t{IMAGE_WIDTH}) - 1;
        const World::CellPos first = cellOf(u);
        if (world.sameFloorSample(first, cellOf(last))) {
            Pixel px{t, {}, 0.0};
            world.floorSample(first, &px.colour, &px.shade);
            std::fill(&pixels_[u], &pixels_[last] + 1, px);
            continue;
        }
        for (size_t k = u; k <= last; ++k) {
            Pixel& px = pixels_[k];
            px.best = t;
            world.floorSample(k == u ? first : cellOf(k), &px.colour, &px.shade);
        }
    }
}

void Camera::shadeRow(uint8_t (*row)[3]) const {
    // Neighbours mostly show the same paint in the same light.
    Bgr lastColour = pixels_[0].colour;
    double lastShade = -1.0;
    uint8_t lit[3] = {0, 0, 0};
    for (size_t u = 0; u < IMAGE_WIDTH; ++u) {
        const Pixel& px = pixels_[u];
        if (px.shade != lastShade || px.colour != lastColour) {
            lastShade = px.shade;
            lastColour = px.colour;
            for (size_t c = 0; c < 3; ++c) {
                lit[c] = static_cast<uint8_t>(std::clamp(px.colour[c] * px.shade, 0.0, 255.0));
            }
        }
        row[u][0] = lit[0];
        row[u][1] = lit[1];
        row[u][2] = lit[2];
    }
}

}  // namespace sim
