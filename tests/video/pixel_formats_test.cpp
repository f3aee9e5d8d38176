// The emulator's frame layouts and conversions, on buffers of exactly the size a
// format needs (under AddressSanitizer on the host, a byte too far is a failure).

#include "pixel_formats.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

using board::pixels::BgrImage;
using board::pixels::fourcc;
using board::pixels::Frame;

BgrImage picture(uint32_t w, uint32_t h) {
    BgrImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t{w} * h * 3);
    for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3));
    return img;
}

// A frame of `code` over exactly-sized memory: luma plane, and chroma apart.
struct Owned {
    std::vector<uint8_t> luma, chroma;
    Frame frame;
    Owned(uint32_t code, uint32_t w, uint32_t h) {
        luma.resize(board::pixels::lumaBytes(code, w, h));
        chroma.resize(board::pixels::chromaBytes(code, w, h));
        frame.fourcc = code;
        frame.width = w;
        frame.height = h;
        frame.planes[0] = {luma.data(), luma.size(), board::pixels::bytesPerLine(code, w)};
        if (!chroma.empty())
            frame.planes[1] = {chroma.data(), chroma.size(), board::pixels::chromaBytesPerLine(code, w)};
    }
};

const uint32_t kFormats[] = {
    fourcc('B', 'G', 'R', '3'), fourcc('R', 'G', 'B', '3'), fourcc('B', 'G', 'R', '4'),
    fourcc('R', 'G', 'B', '4'), fourcc('A', 'R', '2', '4'), fourcc('X', 'R', '2', '4'),
    fourcc('R', 'A', '2', '4'), fourcc('R', 'G', '2', '4'), fourcc('B', 'G', '2', '4'),
    fourcc('Y', 'U', 'Y', 'V'), fourcc('Y', 'V', 'Y', 'U'), fourcc('U', 'Y', 'V', 'Y'),
    fourcc('V', 'Y', 'U', 'Y'), fourcc('N', 'V', '1', '2'), fourcc('N', 'V', '2', '1'),
    fourcc('N', 'V', '1', '6'), fourcc('N', 'V', '6', '1'),
};

TEST(PixelFormats, RgbLayoutsKeepEveryByte) {
    BgrImage src = picture(7, 5);
    for (uint32_t code : {fourcc('B', 'G', 'R', '3'), fourcc('R', 'G', 'B', '3'), fourcc('A', 'R', '2', '4'),
                          fourcc('R', 'A', '2', '4'), fourcc('B', 'G', '2', '4')}) {
        Owned mid(code, 7, 5);
        ASSERT_TRUE(board::pixels::fits(mid.frame));
        board::pixels::convert(board::pixels::asFrame(src), {0, 0, 7, 5}, mid.frame);
        BgrImage back = picture(7, 5);
        Frame out = board::pixels::asFrame(back);
        board::pixels::convert(mid.frame, {0, 0, 7, 5}, out);
        EXPECT_EQ(back.pixels, src.pixels) << std::hex << code;
    }
}

TEST(PixelFormats, EveryLayoutOnOddAndEvenSizesStaysInsideItsPlanes) {
    for (uint32_t code : kFormats) {
        for (uint32_t w : {1u, 2u, 5u, 16u}) {
            for (uint32_t h : {1u, 3u, 4u}) {
                Owned frame(code, w, h);
                ASSERT_TRUE(board::pixels::fits(frame.frame)) << std::hex << code << " " << w << "x" << h;
                BgrImage src = picture(9, 7);
                board::pixels::convert(board::pixels::asFrame(src), {0, 0, 9, 7}, frame.frame);
                BgrImage back = picture(w, h);
                Frame out = board::pixels::asFrame(back);
                board::pixels::convert(frame.frame, {0, 0, w, h}, out);
            }
        }
    }
}

TEST(PixelFormats, YuvRoundTripIsWithinRounding) {
    int worst = 0;
    for (int r = 0; r < 256; r += 5)
        for (int g = 0; g < 256; g += 5)
            for (int b = 0; b < 256; b += 5) {
                const board::pixels::Rgb in{static_cast<uint8_t>(r), static_cast<uint8_t>(g),
                                            static_cast<uint8_t>(b)};
                const board::pixels::Rgb out = board::pixels::toRgb(board::pixels::toYuv(in));
                worst = std::max({worst, std::abs(out.r - r), std::abs(out.g - g), std::abs(out.b - b)});
            }
    EXPECT_LE(worst, 3);
    const board::pixels::Yuv white = board::pixels::toYuv({255, 255, 255});
    const board::pixels::Yuv black = board::pixels::toYuv({0, 0, 0});
    EXPECT_EQ(white.y, 235);
    EXPECT_EQ(black.y, 16);
    EXPECT_EQ(black.u, 128);
}

TEST(PixelFormats, PlanesTooSmallDoNotFit) {
    for (uint32_t code : kFormats) {
        Owned frame(code, 16, 4);
        Frame shortLuma = frame.frame;
        shortLuma.planes[0].size -= 1;
        EXPECT_FALSE(board::pixels::fits(shortLuma)) << std::hex << code;
        Frame narrow = frame.frame;
        narrow.planes[0].stride -= 1;
        EXPECT_FALSE(board::pixels::fits(narrow)) << std::hex << code;
        if (board::pixels::semiPlanar(code)) {
            Frame shortChroma = frame.frame;
            shortChroma.planes[1].size -= 1;
            EXPECT_FALSE(board::pixels::fits(shortChroma)) << std::hex << code;
        }
    }
    Frame unknown;
    unknown.fourcc = fourcc('I', '4', '2', '0');
    EXPECT_FALSE(board::pixels::fits(unknown));
}

TEST(PixelFormats, ScalingPicksNearestAndCropClips) {
    BgrImage src = picture(8, 4);
    BgrImage half = picture(4, 2);
    Frame out = board::pixels::asFrame(half);
    board::pixels::convert(board::pixels::asFrame(src), {0, 0, 8, 4}, out);
    for (uint32_t y = 0; y < 2; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_EQ(half.pixels[(y * 4 + x) * 3 + c], src.pixels[(y * 2 * 8 + x * 2) * 3 + c]);
    // A crop reaching past the source is clipped to it.
    BgrImage one = picture(1, 1);
    Frame single = board::pixels::asFrame(one);
    board::pixels::convert(board::pixels::asFrame(src), {7, 3, 100, 100}, single);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(one.pixels[c], src.pixels[(3 * 8 + 7) * 3 + c]);
}

}  // namespace
