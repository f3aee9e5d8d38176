// Draws colour masks and camera frames for the road scene tests, the fuzz
// seeds and the benchmarks: lines, slanted lane lines, stripes, blocks, discs
// and noise, each clipped to the picture.
#ifndef TRACKPILOT_TESTS_CV_MASK_PAINTER_H
#define TRACKPILOT_TESTS_CV_MASK_PAINTER_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "system_management.h"

// Hit colours of the colour filters, as stored in a mask pixel (B, G, R).
struct HitColour {
    uint8_t b, g, r;
};
constexpr HitColour kYellowHit{1, 228, 255};
constexpr HitColour kRedHit{1, 1, 255};
constexpr HitColour kGreenHit{22, 219, 29};
constexpr HitColour kWhiteHit{255, 255, 255};

class MaskPainter {
public:
    MaskPainter(ImageRows image, HitColour colour) : image_(image), colour_(colour) {}

    MaskPainter& clear() {
        std::memset(image_, 0, IMAGE_BYTES);
        return *this;
    }

    MaskPainter& dot(int y, int x) {
        if (y < 0 || y >= IMAGE_HEIGHT || x < 0 || x >= IMAGE_WIDTH) return *this;
        image_[y][x][0] = colour_.b;
        image_[y][x][1] = colour_.g;
        image_[y][x][2] = colour_.r;
        return *this;
    }

    MaskPainter& erase(int y, int x) {
        if (y < 0 || y >= IMAGE_HEIGHT || x < 0 || x >= IMAGE_WIDTH) return *this;
        std::memset(image_[y][x], 0, IMAGE_CHANNELS);
        return *this;
    }

    // Columns x0 to x1 of row y, both included.
    MaskPainter& run(int y, int x0, int x1) {
        for (int x = x0; x <= x1; ++x) dot(y, x);
        return *this;
    }

    // Rows y0 to y1 of column x, both included (in either order).
    MaskPainter& column(int x, int y0, int y1) {
        if (y0 > y1) std::swap(y0, y1);
        for (int y = y0; y <= y1; ++y) dot(y, x);
        return *this;
    }

    MaskPainter& block(int y0, int x0, int y1, int x1) {
        for (int y = y0; y <= y1; ++y) run(y, x0, x1);
        return *this;
    }

    // A line `width` columns wide that starts on row `bottom` at columns x to
    // x + width - 1 and moves `shift` columns to the right every `every` rows
    // up to row `top` (a negative shift leans it to the left going up).
    MaskPainter& slanted(int x, int width, int bottom, int top, int shift, int every = 1) {
        for (int y = bottom; y >= top; --y) {
            const int left = x + shift * ((bottom - y) / every);
            run(y, left, left + width - 1);
        }
        return *this;
    }

    // A lane seen from the car: a left line whose innermost column is
    // `leftLine` and a right line whose innermost column is `rightLine`, ten
    // columns wide each, leaning by `shift` columns per row going up.
    MaskPainter& lane(int leftLine, int rightLine, int bottom, int top, int shift = 0, int every = 1) {
        slanted(leftLine - 9, 10, bottom, top, shift, every);
        return slanted(rightLine, 10, bottom, top, shift, every);
    }

    MaskPainter& disc(int cy, int cx, int radius) {
        for (int y = cy - radius; y <= cy + radius; ++y) {
            for (int x = cx - radius; x <= cx + radius; ++x) {
                if ((y - cy) * (y - cy) + (x - cx) * (x - cx) <= radius * radius) dot(y, x);
            }
        }
        return *this;
    }

    // The first `count` pixels in reading order from row y0 on.
    MaskPainter& firstPixels(int y0, int count) {
        for (int i = 0; i < count; ++i) dot(y0 + i / IMAGE_WIDTH, i % IMAGE_WIDTH);
        return *this;
    }

    // Isolated pixels, one every `dx` columns on every `dy`-th row.
    MaskPainter& lattice(int dy, int dx) {
        for (int y = 0; y < IMAGE_HEIGHT; y += dy) {
            for (int x = 0; x < IMAGE_WIDTH; x += dx) dot(y, x);
        }
        return *this;
    }

    // Pixels set at random with the given chance in percent (fixed seed).
    MaskPainter& noise(uint32_t seed, int percent) {
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                seed = seed * 1664525u + 1013904223u;
                if (static_cast<int>((seed >> 16) % 100) < percent) dot(y, x);
            }
        }
        return *this;
    }

private:
    ImageRows image_;
    HitColour colour_;
};

// Runs of `width` pixels on row y from column x0, alternately in mask `first`
// and mask `second`, `runs` runs in all.
inline void alternateRuns(MaskPainter& first, MaskPainter& second, int y, int x0, int width, int runs) {
    for (int i = 0; i < runs; ++i) {
        MaskPainter& painter = i % 2 == 0 ? first : second;
        painter.run(y, x0 + i * width, x0 + (i + 1) * width - 1);
    }
}

// A zeroed Image on the heap: too large for a test's stack.
struct ImageBuffer {
    Image pixels{};
};

// The camera frame and the four masks of one frame, all black but the frame,
// which is a mid grey (nowhere dark).
struct Frame {
    Image display;
    Image yellow;
    Image green;
    Image red;
    Image white;

    static std::unique_ptr<Frame> blank() {
        std::unique_ptr<Frame> frame(new Frame());
        std::memset(frame->display, 128, IMAGE_BYTES);
        return frame;
    }
    MaskPainter paintYellow() { return MaskPainter(yellow, kYellowHit); }
    MaskPainter paintGreen() { return MaskPainter(green, kGreenHit); }
    MaskPainter paintRed() { return MaskPainter(red, kRedHit); }
    MaskPainter paintWhite() { return MaskPainter(white, kWhiteHit); }
};

#endif
