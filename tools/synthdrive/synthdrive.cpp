#include "synthdrive.h"

#include <algorithm>
#include <cmath>

namespace synthdrive {

namespace {

// The drive: after the red sign the car stands for 49 frames before it drives
// off, so the road goes on long enough to see it leave.
constexpr Segment kDrive[] = {
    {Scene::Straight, 30},  {Scene::LeftBend, 40},  {Scene::Straight, 20},
    {Scene::RightBend, 40}, {Scene::Straight, 20},  {Scene::RedSign, 16},
    {Scene::Straight, 60},  {Scene::WhiteLine, 24}, {Scene::Straight, 20},
};

// Colours (B, G, R). The filters work on hue, saturation and value: the
// greys have no saturation and so belong to no mask; red needs a touch of
// blue to land in the red hue range, white a touch of blue to have a hue.
struct Bgr {
    uint8_t b, g, r;
};
constexpr Bgr kSky = {170, 170, 170};
constexpr Bgr kVerge = {140, 140, 140};
constexpr Bgr kRoad = {100, 100, 100};
constexpr Bgr kYellow = {0, 200, 230};
constexpr Bgr kRed = {90, 20, 220};
constexpr Bgr kWhite = {255, 235, 225};

// Road geometry: the horizon row, the lane's half width and line width at the
// horizon and at the bottom row (perspective), and the bends' strength.
constexpr int kHorizon = 30;
constexpr int kBottom = IMAGE_HEIGHT - 1;
constexpr double kHalfWidthFar = 12.0, kHalfWidthNear = 130.0;
constexpr double kLineFar = 2.0, kLineNear = 12.0;
constexpr double kBendPeak = 1.5;  // centre offset per row squared, scaled by the depth below

struct Frame {
    Scene scene;
    int step;    // frame within its segment
    int frames;  // frames of the segment
};

Frame frameAt(int index) {
    int start = 0;
    for (const Segment& s : kDrive) {
        if (index >= start && index < start + s.frames) {
            return {s.scene, index - start, s.frames};
        }
        start += s.frames;
    }
    return {Scene::Straight, 0, 1};
}

// Progress through a segment, 0 to 1.
double progress(const Frame& f) { return f.frames > 1 ? static_cast<double>(f.step) / (f.frames - 1) : 1.0; }

// Bend strength: eases in and out over the segment; positive bends left.
double bendOf(const Frame& f) {
    const double shape = std::sin(M_PI * (f.step + 0.5) / f.frames);
    if (f.scene == Scene::LeftBend) {
        return kBendPeak * shape;
    }
    if (f.scene == Scene::RightBend) {
        return -kBendPeak * shape;
    }
    return 0.0;
}

void paint(Image out, int y, double from, double to, Bgr c) {
    const int x0 = std::max(0, static_cast<int>(std::lround(from)));
    const int x1 = std::min(IMAGE_WIDTH, static_cast<int>(std::lround(to)));
    for (int x = x0; x < x1; ++x) {
        out[y][x][0] = c.b;
        out[y][x][1] = c.g;
        out[y][x][2] = c.r;
    }
}

void drawRoadRow(Image out, int y, const Frame& f) {
    const double depth = static_cast<double>(y - kHorizon) / (kBottom - kHorizon);  // 0 far .. 1 near
    const double rowsUp = kBottom - y;
    const double centre = IMAGE_WIDTH / 2.0 - bendOf(f) * rowsUp * rowsUp / 140.0;
    const double half = kHalfWidthFar + (kHalfWidthNear - kHalfWidthFar) * depth;
    const double line = kLineFar + (kLineNear - kLineFar) * depth;
    paint(out, y, 0, IMAGE_WIDTH, kVerge);
    paint(out, y, centre - half, centre + half, kRoad);
    paint(out, y, centre - half - line, centre - half, kYellow);
    paint(out, y, centre + half, centre + half + line, kYellow);

    if (f.scene == Scene::WhiteLine) {
        // A band across the lane that comes towards the car, thicker when near.
        const double top = 60.0 + (kBottom - 60.0) * progress(f);
        const double thickness = 4.0 + 14.0 * depth;
        if (y >= top && y < top + thickness) {
            paint(out, y, centre - half, centre + half, kWhite);
        }
    }
}

// A sign in the upper right corner that grows as the car comes closer.
void drawRedSign(Image out, const Frame& f) {
    const int width = 60 + static_cast<int>(std::lround(50.0 * progress(f)));
    const int height = width * 7 / 10;
    for (int y = 0; y < height; ++y) {
        paint(out, y, IMAGE_WIDTH - width, IMAGE_WIDTH, kRed);
    }
}

}  // namespace

const Segment* segments(int* count) {
    *count = static_cast<int>(sizeof(kDrive) / sizeof(kDrive[0]));
    return kDrive;
}

int frameCount() {
    int total = 0;
    for (const Segment& s : kDrive) {
        total += s.frames;
    }
    return total;
}

Scene sceneAt(int index) { return frameAt(index).scene; }

const char* sceneName(Scene scene) {
    switch (scene) {
        case Scene::Straight:
            return "straight";
        case Scene::LeftBend:
            return "left bend";
        case Scene::RightBend:
            return "right bend";
        case Scene::RedSign:
            return "red sign";
        case Scene::WhiteLine:
            return "white line";
    }
    return "?";
}

void renderFrame(int index, Image out) {
    const Frame f = frameAt(index);
    for (int y = 0; y < kHorizon; ++y) {
        paint(out, y, 0, IMAGE_WIDTH, kSky);
    }
    for (int y = kHorizon; y < IMAGE_HEIGHT; ++y) {
        drawRoadRow(out, y, f);
    }
    if (f.scene == Scene::RedSign) {
        drawRedSign(out, f);
    }
}

}  // namespace synthdrive
