// BGR24_to_HSV against a literal single-precision implementation, over every
// BGR input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image_processing.h"

namespace {

struct Hsv {
    uint8_t h, s, v;
    bool operator==(const Hsv& o) const { return h == o.h && s == o.s && v == o.v; }
};

// The conversion written out step by step, float where it says float.
Hsv referenceHsv(uint8_t B, uint8_t G, uint8_t R) {
    // The strict comparisons let a tie keep the earlier channel: blue before green, green before
    // red. So (0, 255, 255) counts as green-max and gives H = -255 * 60 / 255 + 120 = 60, halved
    // to 30.
    uint8_t Max = B, V_BGR = 0;
    if (G > Max) {
        Max = G;
        V_BGR = 1;
    }
    if (R > Max) {
        Max = R;
        V_BGR = 2;
    }
    uint8_t Min = B;
    if (G < Min) Min = G;
    if (R < Min) Min = R;
    const uint8_t V = Max;
    uint8_t S = 0;
    // V = 0 is black, which keeps S = 0 instead of dividing by zero. For (100, 50, 200): 150 * 255
    // / 200 = 191.25, truncated to 191.
    if (V != 0)
        S = static_cast<uint8_t>(
            static_cast<unsigned>(static_cast<float>(V - Min) * 255.0f / static_cast<float>(V)));
    int16_t H = 0;
    if (Max != Min) {
        const float range = static_cast<float>(Max - Min);
        // The cast truncates toward zero, so for (10, 9, 200) -60 / 191 = -0.31 becomes 0 and is
        // never wrapped.
        if (V_BGR == 0) H = static_cast<int16_t>(static_cast<float>(R - G) * 60.0f / range + 240.0f);
        if (V_BGR == 1) H = static_cast<int16_t>(static_cast<float>(B - R) * 60.0f / range + 120.0f);
        if (V_BGR == 2) H = static_cast<int16_t>(static_cast<float>(G - B) * 60.0f / range);
    }
    // A negative hue wraps once: (100, 50, 200) gives -20, which becomes 340.
    if (H < 0) H = static_cast<int16_t>(H + 360);
    // Halving fits 0 to 359 into a byte: 340 becomes 170 and 359 becomes 179.
    H = static_cast<int16_t>(H / 2);
    return {static_cast<uint8_t>(H), S, V};
}

// The same packed layout as the filter tests; pixel(i) reads bytes 3i to 3i + 2 as h, s and v.
struct Frame {
    uint8_t* bytes() { return data.data(); }
    ImageRows rows() { return reinterpret_cast<ImageRows>(data.data()); }
    Hsv pixel(int i) { return {bytes()[3 * i], bytes()[3 * i + 1], bytes()[3 * i + 2]}; }
    std::vector<uint8_t> data = std::vector<uint8_t>(IMAGE_BYTES);
};

constexpr int PIXELS = IMAGE_WIDTH * IMAGE_HEIGHT;

// Seeded, so a given seed gives the same image on every run.
void fillRandom(Frame& frame, uint32_t seed) {
    std::mt19937 random(seed);
    for (int i = 0; i < IMAGE_BYTES; ++i) frame.bytes()[i] = static_cast<uint8_t>(random());
}

TEST(BgrToHsv, MatchesTheLiteralFloatConversionForEveryInput) {
    BGR24_to_HSV converter;
    Frame src, des;
    long mismatches = 0;
    std::string first;
    // Blue is the low byte of bgr; for a 320 by 180 image the last frame holds 15616 inputs.
    for (uint32_t start = 0; start < (1u << 24); start += PIXELS) {
        const int count = static_cast<int>(std::min<uint32_t>(PIXELS, (1u << 24) - start));
        for (int i = 0; i < PIXELS; ++i) {
            // Padding pixels repeat the frame's first input, and only the first count pixels are
            // compared.
            const uint32_t bgr = start + static_cast<uint32_t>(i < count ? i : 0);
            src.bytes()[3 * i] = static_cast<uint8_t>(bgr);
            src.bytes()[3 * i + 1] = static_cast<uint8_t>(bgr >> 8);
            src.bytes()[3 * i + 2] = static_cast<uint8_t>(bgr >> 16);
        }
        converter.bgr24_to_hsv(src.rows(), des.rows());
        for (int i = 0; i < count; ++i) {
            const uint8_t* in = src.bytes() + 3 * i;
            const Hsv want = referenceHsv(in[0], in[1], in[2]);
            const Hsv got = des.pixel(i);
            if (got == want) continue;
            // Only the first mismatch is written out; the others are only counted.
            if (mismatches++ == 0) {
                first = "BGR (" + std::to_string(in[0]) + ", " + std::to_string(in[1]) + ", " +
                        std::to_string(in[2]) + "): got (" + std::to_string(got.h) + ", " +
                        std::to_string(got.s) + ", " + std::to_string(got.v) + "), want (" +
                        std::to_string(want.h) + ", " + std::to_string(want.s) + ", " +
                        std::to_string(want.v) + ")";
            }
        }
    }
    EXPECT_EQ(mismatches, 0) << "first: " << first;
}

struct KnownPixel {
    uint8_t b, g, r;
    Hsv hsv;
};

// Ties, the grey axis, the halving and the small negative hue that stays 0.
const KnownPixel KNOWN_PIXELS[] = {
    {0, 0, 255, {0, 255, 255}},    {0, 255, 0, {60, 255, 255}},     {255, 0, 0, {120, 255, 255}},
    {0, 255, 255, {30, 255, 255}}, {255, 0, 255, {150, 255, 255}},  {255, 255, 255, {0, 0, 255}},
    {0, 0, 0, {0, 0, 0}},          {100, 50, 200, {170, 191, 200}}, {10, 9, 200, {0, 243, 200}},
    {128, 128, 128, {0, 0, 128}},  {255, 255, 0, {90, 255, 255}},   {1, 0, 1, {150, 255, 1}},
};

// Pixel i takes entry i % KINDS, so each known pixel is converted in many columns and rows.
TEST(BgrToHsv, KnownPixelsInEveryPosition) {
    BGR24_to_HSV converter;
    Frame src, des;
    constexpr int KINDS = sizeof KNOWN_PIXELS / sizeof KNOWN_PIXELS[0];
    for (int i = 0; i < PIXELS; ++i) {
        const KnownPixel& k = KNOWN_PIXELS[i % KINDS];
        src.bytes()[3 * i] = k.b;
        src.bytes()[3 * i + 1] = k.g;
        src.bytes()[3 * i + 2] = k.r;
    }
    converter.bgr24_to_hsv(src.rows(), des.rows());
    for (int i = 0; i < PIXELS; ++i) {
        const KnownPixel& k = KNOWN_PIXELS[i % KINDS];
        const Hsv got = des.pixel(i);
        ASSERT_TRUE(got == k.hsv) << "pixel " << i << " BGR (" << +k.b << ", " << +k.g << ", " << +k.r
                                  << ") gave (" << +got.h << ", " << +got.s << ", " << +got.v << ")";
    }
}

TEST(BgrToHsv, InPlaceGivesTheSameImageAsSeparateImages) {
    BGR24_to_HSV converter;
    Frame src, separate;
    fillRandom(src, 7);
    // Converted into a separate image first, since the in-place call overwrites src.
    converter.bgr24_to_hsv(src.rows(), separate.rows());
    converter.bgr24_to_hsv(src.rows(), src.rows());
    EXPECT_EQ(0, std::memcmp(src.bytes(), separate.bytes(), IMAGE_BYTES));
}

// A destination that starts inside the source, or ends inside it, still gets
// the conversion of the untouched source.
TEST(BgrToHsv, OverlappingImagesConvertTheOriginalSource) {
    BGR24_to_HSV converter;
    Frame original, expected;
    fillRandom(original, 11);
    converter.bgr24_to_hsv(original.rows(), expected.rows());
    // As in the filter test, negative shifts end the destination inside the source, positive
    // shifts start it there, and shifts that are not multiples of 3 split pixels.
    for (const long shift : {-IMAGE_BYTES / 2L, -961L, -3L, -1L, 1L, 2L, 960L, 50000L}) {
        std::vector<uint8_t> buffer(2 * IMAGE_BYTES);
        // Half an image into a two-image buffer, so des stays inside it for shifts of up to
        // IMAGE_BYTES / 2 either way.
        uint8_t* src = buffer.data() + IMAGE_BYTES / 2;
        uint8_t* des = src + shift;
        // Refilled for each shift, because the previous call overwrote part of the source.
        std::memcpy(src, original.bytes(), IMAGE_BYTES);
        converter.bgr24_to_hsv(reinterpret_cast<ImageRows>(src), reinterpret_cast<ImageRows>(des));
        EXPECT_EQ(0, std::memcmp(des, expected.bytes(), IMAGE_BYTES)) << "destination shifted by " << shift;
    }
}

}  // namespace
