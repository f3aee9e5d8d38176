/*
 * Checks pngio's file and memory writers against its own reader and against libpng read directly.
 * A three-pixel row written and read back keeps its bytes and size, and the encoded file holds
 * red, green, blue while callers pass and get blue, green, red. The listed bad sizes, bad paths
 * and non-PNG files make the writers and readPng report failure, and a failed read leaves the
 * caller's buffer and size untouched. Files go in gtest's temporary folder.
 */
#include "png_io.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Three pixels in BGR order: blue, green, red (not symmetric, so a swapped
// channel order or a mirrored row shows).
const std::vector<uint8_t> kBgr = {255, 0, 0, 0, 255, 0, 0, 0, 255};

std::string tempPath(const char* name) { return testing::TempDir() + "png_io_" + name; }

TEST(PngIo, FileRoundTripKeepsPixelsAndSize) {
    const std::string path = tempPath("round.png");
    ASSERT_TRUE(pngio::writePng(path.c_str(), kBgr.data(), 3, 1));
    std::vector<uint8_t> back;
    uint32_t width = 0;
    uint32_t height = 0;
    ASSERT_TRUE(pngio::readPng(path.c_str(), back, width, height));
    EXPECT_EQ(width, 3u);
    EXPECT_EQ(height, 1u);
    EXPECT_EQ(back, kBgr);
    std::remove(path.c_str());
}

TEST(PngIo, FilesAreRgbInTheirOwnOrder) {
    // Read with libpng itself as RGB: the stored order is red, green, blue.
    const std::vector<uint8_t> file = pngio::encodePng(kBgr.data(), 3, 1);
    // The simplified API needs a zeroed png_image with version set before reading.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
    EXPECT_EQ(image.format & PNG_FORMAT_FLAG_COLOR, PNG_FORMAT_FLAG_COLOR);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(9);
    // A row stride of 0 lets libpng work the stride out from the width.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr));
    // The blue first pixel of kBgr comes back as (0, 0, 255) in red, green, blue order.
    EXPECT_EQ(rgb, (std::vector<uint8_t>{0, 0, 255, 0, 255, 0, 255, 0, 0}));
}

TEST(PngIo, FailuresAreReportedAndLeaveTheCallersPictureAlone) {
    const std::string notPng = tempPath("not.png");
    std::ofstream(notPng) << "not a picture";
    // Each write runs while the array is built, and only its outcome is kept.
    struct Case {
        const char* what;
        bool ok;
    } writes[] = {
        {"no pixels", pngio::writePng(tempPath("empty.png").c_str(), kBgr.data(), 0, 1)},
        {"negative size", pngio::writePng(tempPath("neg.png").c_str(), kBgr.data(), 3, -1)},
        {"missing folder", pngio::writePng("/nonexistent-folder/x.png", kBgr.data(), 3, 1)},
        {"empty encode", !pngio::encodePng(kBgr.data(), 3, 0).empty()},
    };
    for (const Case& c : writes) {
        EXPECT_FALSE(c.ok) << c.what;
    }
    for (const std::string& path : {notPng, std::string("/nonexistent-folder/x.png")}) {
        // Values a failed read must leave as they are.
        std::vector<uint8_t> kept = {1, 2, 3};
        uint32_t width = 7;
        uint32_t height = 9;
        EXPECT_FALSE(pngio::readPng(path.c_str(), kept, width, height)) << path;
        EXPECT_EQ(kept, (std::vector<uint8_t>{1, 2, 3})) << path;
        EXPECT_EQ(width, 7u) << path;
        EXPECT_EQ(height, 9u) << path;
    }
    std::remove(notPng.c_str());
}

}  // namespace
