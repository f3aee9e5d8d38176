/*
 * Checks the simulator's image encoding. encodePng is given two BGR pixels, and the result is
 * decoded again with libpng's simplified API as RGB, which must show the channels in RGB order.
 * base64 is checked against standard padding for inputs of 0 to 5 bytes.
 */
#include <gtest/gtest.h>
#include <png.h>

#include "png_encode.h"

namespace {

TEST(PngEncoding, RoundTripsThroughLibpngInRgbOrder) {
    // Two pixels, BGR: pure blue then pure red.
    const uint8_t bgr[6] = {255, 0, 0, 0, 0, 255};
    const std::vector<uint8_t> file = sim::encodePng(bgr, 2, 1);
    // More than 8 bytes means there is at least something past the PNG signature for libpng to
    // read.
    ASSERT_GT(file.size(), 8u);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
    EXPECT_EQ(image.width, 2u);
    EXPECT_EQ(image.height, 1u);
    image.format = PNG_FORMAT_RGB;
    uint8_t rgb[6] = {};
    // A null background and a zero stride let libpng use the image's own row size.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb, 0, nullptr));
    const uint8_t expected[6] = {0, 0, 255, 255, 0, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rgb[i], expected[i]) << i;
    }
    // A zero width must give an empty vector instead of a file.
    EXPECT_TRUE(sim::encodePng(bgr, 0, 1).empty());
}

TEST(PngEncoding, Base64PadsToWholeQuads) {
    struct Case {
        std::vector<uint8_t> in;
        const char* out;
    } cases[] = {{{}, ""},
                 {{'f'}, "Zg=="},
                 {{'f', 'o'}, "Zm8="},
                 {{'f', 'o', 'o'}, "Zm9v"},
                 {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
                 {{0xFF, 0xFE, 0xFD}, "//79"}};
    for (const Case& c : cases) {
        // One and two leftover bytes are padded with "==" and "=", so the output length is always
        // a multiple of four.
        EXPECT_EQ(sim::base64(c.in), c.out);
    }
}

}  // namespace
