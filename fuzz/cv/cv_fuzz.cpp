// Feeds arbitrary masks and camera frames to Navigator::getInfo and
// Navigator::drawPath.
//
// Input: one mode byte, then by its two low bits
//   0: commands of 7 bytes that draw into the masks and the frame: target,
//      shape, row, column (two bytes), two shape parameters;
//   1, 3: bits tiled over the yellow mask, then over the white mask;
//   2: run lengths over whole planes (see paintRuns), so that full masks and
//      full-frame edges are a few bytes away.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cv.h"
#include "mask_painter.h"

namespace {

Frame frame;
ImageBuffer overlay;

MaskPainter painterFor(uint8_t target) {
    switch (target % 5) {
        case 0:
            return frame.paintYellow();
        case 1:
            return frame.paintGreen();
        case 2:
            return frame.paintRed();
        case 3:
            return frame.paintWhite();
        default:
            return MaskPainter(frame.display, HitColour{0, 0, 0});  // dark pixels
    }
}

void drawCommand(const uint8_t* c) {
    MaskPainter painter = painterFor(c[0]);
    const int y = c[2] % IMAGE_HEIGHT;
    const int x = (c[3] | c[4] << 8) % IMAGE_WIDTH;
    const int a = c[5];
    const int b = c[6];
    switch (c[1] % 8) {
        case 0:
            painter.dot(y, x);
            break;
        case 1:
            painter.run(y, x, x + a);
            break;
        case 2:
            painter.column(x, y, y - a);
            break;
        case 3:
            painter.block(y, x, y + a % 64, x + b);
            break;
        case 4:
            painter.slanted(x, 1 + b % 16, y, y - b, a % 7 - 3, 1 + a / 7 % 3);
            break;
        case 5:
            painter.disc(y, x, a % 40);
            break;
        case 6:
            painter.noise(b, a % 100);
            break;
        default:
            painter.lattice(1 + a % 16, 1 + b % 32);
            break;
    }
}

void tileBits(ImageRows mask, HitColour colour, const uint8_t* bits, size_t size) {
    MaskPainter painter(mask, colour);
    for (int i = 0; i < IMAGE_WIDTH * IMAGE_HEIGHT; ++i) {
        const size_t bit = static_cast<size_t>(i) % (size * 8);
        if (bits[bit / 8] >> (bit % 8) & 1) painter.dot(i / IMAGE_WIDTH, i % IMAGE_WIDTH);
    }
}

// The planes a run-length input paints, one after the other, as one stream of
// pixels in reading order: the lane masks first, as they matter most.
struct Plane {
    ImageRows image;
    HitColour colour;
};

// Run lengths as little-endian base-128 numbers (7 bits a byte, high bit:
// more follows), alternately clear and set, starting set when bit 2 of the
// mode byte is. A run of 0 only switches. When the input ends, one more run
// fills the rest of every plane: one or two bytes make whole masks.
void paintRuns(uint8_t mode, const uint8_t* data, size_t size) {
    const Plane planes[] = {
        {frame.yellow, kYellowHit},
        {frame.white, kWhiteHit},
        {frame.green, kGreenHit},
        {frame.red, kRedHit},
        {frame.display, HitColour{0, 0, 0}},  // dark pixels
    };
    constexpr size_t kPlanePixels = static_cast<size_t>(IMAGE_WIDTH) * IMAGE_HEIGHT;
    constexpr size_t kTotal = kPlanePixels * (sizeof planes / sizeof planes[0]);
    bool set = (mode & 4) != 0;
    size_t pixel = 0;
    size_t i = 0;
    while (pixel < kTotal) {
        size_t run = kTotal - pixel;
        if (i < size) {
            run = 0;
            for (int shift = 0; i < size && shift < 28; shift += 7) {
                const uint8_t b = data[i++];
                run |= static_cast<size_t>(b & 0x7F) << shift;
                if ((b & 0x80) == 0) break;
            }
        }
        const size_t end = run < kTotal - pixel ? pixel + run : kTotal;
        for (; set && pixel < end; ++pixel) {
            const Plane& plane = planes[pixel / kPlanePixels];
            const int at = static_cast<int>(pixel % kPlanePixels);
            MaskPainter(plane.image, plane.colour).dot(at / IMAGE_WIDTH, at % IMAGE_WIDTH);
        }
        pixel = end;
        set = !set;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Two detectors trace every frame on standard output; libFuzzer reports on
    // standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::memset(&frame, 0, sizeof frame);
    std::memset(frame.display, 128, IMAGE_BYTES);
    if (size >= 1 && (data[0] & 3) == 2) {
        paintRuns(data[0], data + 1, size - 1);
    } else if (size >= 2 && (data[0] & 1) != 0) {
        const size_t n = size - 1;
        tileBits(frame.yellow, kYellowHit, data + 1, n);
        tileBits(frame.white, kWhiteHit, data + 1 + n / 2, n - n / 2);
    } else {
        for (size_t i = 1; i + 7 <= size; i += 7) drawCommand(data + i);
    }

    // Two frames in a row, so the second starts from the state the first left
    // (search start, starting point, departure latch), then the overlay.
    Navigator navigator;
    for (int i = 0; i < 2; ++i) {
        const CVinfo info =
            navigator.getInfo(frame.display, frame.yellow, frame.green, frame.red, frame.white);
        // Ranges every frame must respect, whatever the masks hold.
        const bool inRange =
            info.direction >= 1000 && info.direction <= 1999 && info.greenLightReply <= 2 &&
            info.passNumber <= IMAGE_WIDTH &&
            (info.exitDirection == 1500 || (info.exitDirection >= 1023 && info.exitDirection <= 1980));
        if (!inRange) __builtin_trap();
    }
    std::memcpy(overlay.pixels, frame.display, IMAGE_BYTES);
    navigator.drawPath(frame.yellow, overlay.pixels);
    return 0;
}
