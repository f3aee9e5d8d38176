#ifndef BOARD_EMULATOR_PIXEL_FORMATS_H
#define BOARD_EMULATOR_PIXEL_FORMATS_H

// Frame memory layouts shared by the camera, the VPE and the display models:
// V4L2 and DRM four-character codes, plane geometry, and conversion with
// nearest-neighbour scaling. YUV is BT.601 limited range (what the camera's
// SMPTE 170M colour space means), in the usual 8-bit integer form.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace board::pixels {

constexpr uint32_t fourcc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
           static_cast<uint32_t>(d) << 24;
}

struct Rgb {
    uint8_t r, g, b;
};
struct Yuv {
    uint8_t y, u, v;
};

Yuv toYuv(Rgb c);
Rgb toRgb(Yuv c);

// One plane of a frame as the device sees it.
struct Plane {
    uint8_t* data = nullptr;
    size_t size = 0;
    uint32_t stride = 0;
};

struct Frame {
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    Plane planes[2];  // semi-planar formats: luma, chroma; or both in planes[0]
};

struct Rect {
    uint32_t left, top, width, height;
};

bool known(uint32_t fourcc);
// Semi-planar 4:2:0 / 4:2:2 (chroma in a plane of its own).
bool semiPlanar(uint32_t fourcc);
// Bytes per line of the first plane and of the chroma plane, and the bytes of
// each plane (the chroma plane of a semi-planar format as a separate plane).
// YUV layouts hold whole pixel pairs: an odd width is padded to even.
uint32_t bytesPerLine(uint32_t fourcc, uint32_t width);
uint32_t chromaBytesPerLine(uint32_t fourcc, uint32_t width);
uint32_t lumaBytes(uint32_t fourcc, uint32_t width, uint32_t height);
uint32_t chromaBytes(uint32_t fourcc, uint32_t width, uint32_t height);

// Bytes the frame's planes must hold; false when a plane is too small.
bool fits(const Frame& frame);

// Pixel (x, y) of a frame; (x, y) must lie inside it and the frame must fit.
Rgb readPixel(const Frame& frame, uint32_t x, uint32_t y);

// Scales the `crop` rectangle of `src` (nearest neighbour) over the whole of
// `dst`, converting the format. Both frames must fit; the crop is clipped to src.
void convert(const Frame& src, Rect crop, Frame& dst);

// A BGR24 picture in memory, rows of width * 3 bytes.
struct BgrImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;
};

// The picture as a frame (its memory stays the picture's).
Frame asFrame(BgrImage& image);

}  // namespace board::pixels

#endif
