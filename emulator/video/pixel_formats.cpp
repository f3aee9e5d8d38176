/*
 * Converts frames between the packed RGB, packed 4:2:2 and semi-planar 4:2:0/4:2:2 layouts in
 * kLayouts, and gives their line and plane sizes. Each layout is looked up by its four-character
 * code. fits checks a frame's planes against the sizes from bytesPerLine and chromaRows. convert
 * reads every destination pixel from the source crop by nearest neighbour through readPixel,
 * decoding with toRgb, then encodes each finished row with writeRow, using toYuv for YUV.
 * readPixel and convert dereference the lookup, so their formats must be in the table.
 */
#include "pixel_formats.h"

#include <algorithm>

namespace board::pixels {

namespace {

uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

enum class Kind { Rgb, Yuv422, SemiPlanar420, SemiPlanar422 };

// Where a pixel's bytes are: for packed RGB the byte offsets of R, G, B within
// a pixel of `bytes`; for packed 4:2:2 the offsets of Y0, U, Y1, V within a
// pair; for semi-planar formats the offsets of U and V within a chroma pair.
struct Layout {
    uint32_t code;
    Kind kind;
    uint32_t bytes;
    uint8_t o0, o1, o2, o3;
};

const Layout kLayouts[] = {
    // V4L2 packed RGB
    {fourcc('B', 'G', 'R', '3'), Kind::Rgb, 3, 2, 1, 0, 0},
    {fourcc('R', 'G', 'B', '3'), Kind::Rgb, 3, 0, 1, 2, 0},
    // The 32-bit V4L2 codes are laid out as the display reads them (AR24).
    {fourcc('B', 'G', 'R', '4'), Kind::Rgb, 4, 2, 1, 0, 0},
    {fourcc('R', 'G', 'B', '4'), Kind::Rgb, 4, 2, 1, 0, 0},
    // DRM packed RGB (little-endian words)
    {fourcc('A', 'R', '2', '4'), Kind::Rgb, 4, 2, 1, 0, 0},
    {fourcc('X', 'R', '2', '4'), Kind::Rgb, 4, 2, 1, 0, 0},
    {fourcc('R', 'A', '2', '4'), Kind::Rgb, 4, 3, 2, 1, 0},
    {fourcc('R', 'G', '2', '4'), Kind::Rgb, 3, 2, 1, 0, 0},
    {fourcc('B', 'G', '2', '4'), Kind::Rgb, 3, 0, 1, 2, 0},
    // packed 4:2:2 (same codes in V4L2 and DRM)
    {fourcc('Y', 'U', 'Y', 'V'), Kind::Yuv422, 2, 0, 1, 2, 3},
    {fourcc('Y', 'V', 'Y', 'U'), Kind::Yuv422, 2, 0, 3, 2, 1},
    {fourcc('U', 'Y', 'V', 'Y'), Kind::Yuv422, 2, 1, 0, 3, 2},
    {fourcc('V', 'Y', 'U', 'Y'), Kind::Yuv422, 2, 1, 2, 3, 0},
    // semi-planar
    {fourcc('N', 'V', '1', '2'), Kind::SemiPlanar420, 1, 0, 1, 0, 0},
    {fourcc('N', 'V', '2', '1'), Kind::SemiPlanar420, 1, 1, 0, 0, 0},
    {fourcc('N', 'V', '1', '6'), Kind::SemiPlanar422, 1, 0, 1, 0, 0},
    {fourcc('N', 'V', '6', '1'), Kind::SemiPlanar422, 1, 1, 0, 0, 0},
};

const Layout* layoutOf(uint32_t code) {
    for (const Layout& l : kLayouts) {
        if (l.code == code) {
            return &l;
        }
    }
    return nullptr;
}

// YUV layouts keep whole pairs of pixels: an odd width is padded to even.
uint32_t evenWidth(uint32_t width) { return (width + 1) & ~1u; }

// Chroma lines of a plane: 4:2:0 halves the height, rounding up (5 rows → 3); 4:2:2 keeps it.
uint32_t chromaRows(const Layout& l, uint32_t height) {
    return l.kind == Kind::SemiPlanar420 ? (height + 1) / 2 : height;
}

// Luma and chroma planes of a frame; chroma may follow luma in planes[0].
struct Planes {
    const uint8_t* luma;
    uint32_t lumaStride;
    const uint8_t* chroma;
    uint32_t chromaStride;
};

Planes planesOf(const Frame& f) {
    const Plane& p0 = f.planes[0];
    if (f.planes[1].data) {
        return {p0.data, p0.stride, f.planes[1].data, f.planes[1].stride};
    }
    // Chroma sharing plane 0 starts right after `height` luma lines and uses the luma stride.
    return {p0.data, p0.stride, p0.data + static_cast<size_t>(p0.stride) * f.height, p0.stride};
}

// Encodes one row of RGB pixels into row `y` of `dst`.
void writeRow(Frame& dst, const Layout& l, uint32_t y, const std::vector<Rgb>& row) {
    const Planes p = planesOf(dst);
    uint8_t* luma = const_cast<uint8_t*>(p.luma) + static_cast<size_t>(y) * p.lumaStride;
    const uint32_t w = dst.width;
    switch (l.kind) {
        case Kind::Rgb:
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* px = luma + static_cast<size_t>(x) * l.bytes;
                px[l.o0] = row[x].r;
                px[l.o1] = row[x].g;
                px[l.o2] = row[x].b;
                if (l.bytes == 4) {
                    // Offsets 0..3 add up to 6, so this is the byte R, G and B leave free. AR24's
                    // 2, 1, 0 leave byte 3; RA24's 3, 2, 1 leave byte 0.
                    px[6 - l.o0 - l.o1 - l.o2] = 0xff;
                }
            }
            return;
        case Kind::Yuv422:
        case Kind::SemiPlanar420:
        case Kind::SemiPlanar422:
            break;
    }
    // In 4:2:0 only even rows write chroma line y/2; the odd row after it shares that line and
    // writes luma only.
    const bool chromaRow = l.kind != Kind::SemiPlanar420 || y % 2 == 0;
    uint8_t* chroma =
        l.kind == Kind::Yuv422 || !chromaRow
            ? nullptr
            : const_cast<uint8_t*>(p.chroma) +
                  static_cast<size_t>(l.kind == Kind::SemiPlanar420 ? y / 2 : y) * p.chromaStride;
    // A lone last pixel of an odd width fills the padding pixel of its pair.
    for (uint32_t x = 0; x < w; x += 2) {
        const Yuv a = toYuv(row[x]);
        const Yuv b = x + 1 < w ? toYuv(row[x + 1]) : a;
        // Both pixels of a pair share one U and one V, their rounded average.
        const uint8_t u = static_cast<uint8_t>((a.u + b.u + 1) / 2),
                      v = static_cast<uint8_t>((a.v + b.v + 1) / 2);
        if (l.kind == Kind::Yuv422) {
            uint8_t* pair = luma + static_cast<size_t>(x) * 2;
            pair[l.o0] = a.y;
            pair[l.o1] = u;
            pair[l.o2] = b.y;
            pair[l.o3] = v;
            continue;
        }
        luma[x] = a.y;
        luma[x + 1] = b.y;
        if (chroma) {
            // Chroma lines hold U,V pairs at the pair's even x. o0/o1 put U first for NV12/NV16
            // and V first for NV21/NV61.
            chroma[x + l.o0] = u;
            chroma[x + l.o1] = v;
        }
    }
}

}  // namespace

// Integer BT.601 limited range, clamped to 0..255. White (255,255,255) gives Y = ((220·255 + 128)
// >> 8) + 16 = 235 and U = V = 128.
Yuv toYuv(Rgb c) {
    const int r = c.r, g = c.g, b = c.b;
    return {clamp8(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16),
            clamp8(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128),
            clamp8(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128)};
}

// Inverse of toYuv: Y 235 with U = V = 128 gives (298·219 + 128) >> 8 = 255 on all three channels.
Rgb toRgb(Yuv c) {
    const int y = c.y - 16, u = c.u - 128, v = c.v - 128;
    return {clamp8((298 * y + 409 * v + 128) >> 8), clamp8((298 * y - 100 * u - 208 * v + 128) >> 8),
            clamp8((298 * y + 516 * u + 128) >> 8)};
}

bool known(uint32_t code) { return layoutOf(code) != nullptr; }

bool semiPlanar(uint32_t code) {
    const Layout* l = layoutOf(code);
    return l && (l->kind == Kind::SemiPlanar420 || l->kind == Kind::SemiPlanar422);
}

uint32_t bytesPerLine(uint32_t code, uint32_t width) {
    const Layout* l = layoutOf(code);
    if (!l) {
        return 0;
    }
    // RGB lines take bytes × width; YUV lines round the width up to even. At width 5, YUYV takes 2
    // · 6 = 12 bytes and NV12 takes 6.
    return l->bytes * (l->kind == Kind::Rgb ? width : evenWidth(width));
}

uint32_t chromaBytesPerLine(uint32_t code, uint32_t width) { return semiPlanar(code) ? evenWidth(width) : 0; }

// For a semi-planar format this is the luma plane only; chromaBytes gives the other. NV12 640 ×
// 480 gives 307200 and 153600.
uint32_t lumaBytes(uint32_t code, uint32_t width, uint32_t height) {
    return bytesPerLine(code, width) * height;
}

uint32_t chromaBytes(uint32_t code, uint32_t width, uint32_t height) {
    const Layout* l = layoutOf(code);
    if (!l || !semiPlanar(code)) {
        return 0;
    }
    return evenWidth(width) * chromaRows(*l, height);
}

bool fits(const Frame& f) {
    const Layout* l = layoutOf(f.fourcc);
    const Plane& p0 = f.planes[0];
    if (!l || !p0.data || p0.stride < bytesPerLine(f.fourcc, f.width)) {
        return false;
    }
    // Checked before height − 1 below, which would wrap for height 0.
    if (f.width == 0 || f.height == 0) {
        return false;
    }
    // The last line need only hold its pixels, not a whole stride.
    const size_t luma = static_cast<size_t>(p0.stride) * (f.height - 1) + bytesPerLine(f.fourcc, f.width);
    if (!semiPlanar(f.fourcc)) {
        return p0.size >= luma;
    }
    const size_t rows = chromaRows(*l, f.height);
    const uint32_t chromaLine = chromaBytesPerLine(f.fourcc, f.width);
    if (f.planes[1].data) {
        const Plane& p1 = f.planes[1];
        return p0.size >= luma && p1.stride >= chromaLine &&
               p1.size >= static_cast<size_t>(p1.stride) * (rows - 1) + chromaLine;
    }
    // Chroma in planes[0] follows `height` luma lines at the same stride. NV12 4 × 2 with stride 4
    // needs 4 · (2 + 1 − 1) + 4 = 12 bytes.
    return p0.size >= static_cast<size_t>(p0.stride) * (f.height + rows - 1) + chromaLine;
}

Rgb readPixel(const Frame& f, uint32_t x, uint32_t y) {
    const Layout& l = *layoutOf(f.fourcc);
    const Planes p = planesOf(f);
    const uint8_t* row = p.luma + static_cast<size_t>(y) * p.lumaStride;
    switch (l.kind) {
        case Kind::Rgb: {
            const uint8_t* px = row + static_cast<size_t>(x) * l.bytes;
            return {px[l.o0], px[l.o1], px[l.o2]};
        }
        case Kind::Yuv422: {
            // x & ~1 is the pair's first pixel, and an odd x takes the second Y (o2); x 5 reads
            // the pair at byte 8.
            const uint8_t* pair = row + static_cast<size_t>(x & ~1u) * 2;
            return toRgb({pair[x & 1u ? l.o2 : l.o0], pair[l.o1], pair[l.o3]});
        }
        case Kind::SemiPlanar420:
        case Kind::SemiPlanar422: {
            const uint32_t cy = l.kind == Kind::SemiPlanar420 ? y / 2 : y;
            // Both pixels of a pair read the chroma at the pair's even x.
            const uint8_t* c = p.chroma + static_cast<size_t>(cy) * p.chromaStride + (x & ~1u);
            return toRgb({row[x], c[l.o0], c[l.o1]});
        }
    }
    return {0, 0, 0};
}

void convert(const Frame& src, Rect crop, Frame& dst) {
    // Clipped so every sampled pixel lies in src, and never below one pixel. A crop left of 150 on
    // a 100-wide source becomes 99 with width 1.
    crop.left = std::min(crop.left, src.width - 1);
    crop.top = std::min(crop.top, src.height - 1);
    crop.width = std::max<uint32_t>(1, std::min(crop.width, src.width - crop.left));
    crop.height = std::max<uint32_t>(1, std::min(crop.height, src.height - crop.top));
    const Layout& l = *layoutOf(dst.fourcc);
    std::vector<Rgb> row(dst.width);
    for (uint32_t y = 0; y < dst.height; ++y) {
        const uint32_t sy =
            crop.top + static_cast<uint32_t>(static_cast<uint64_t>(y) * crop.height / dst.height);
        for (uint32_t x = 0; x < dst.width; ++x) {
            const uint32_t sx =
                crop.left + static_cast<uint32_t>(static_cast<uint64_t>(x) * crop.width / dst.width);
            row[x] = readPixel(src, sx, sy);
        }
        writeRow(dst, l, y, row);
    }
}

Frame asFrame(BgrImage& image) {
    Frame f;
    f.fourcc = fourcc('B', 'G', 'R', '3');
    f.width = image.width;
    f.height = image.height;
    // The frame points into image.pixels, which must already hold width × height × 3 bytes and
    // must not be resized while the frame is in use.
    f.planes[0] = {image.pixels.data(), image.pixels.size(), image.width * 3};
    return f;
}

}  // namespace board::pixels
