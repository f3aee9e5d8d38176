// The overlay plane, CPU access to buffers and the colour pattern, against the
// emulated omapdrm device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display-kms.h"
#include "png_image.h"
#include "video_test_util.h"

extern "C" {
#include <omap_drmif.h>
}

using video_test::Args;
using video_test::stderrOf;

namespace {

board::OmapDrm& drm() { return board::OmapDrm::instance(); }

class OverlayTest : public video_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        Args args{"-s", "4:1280x720"};
        testing::internal::CaptureStderr();
        disp_ = disp_open(args.argc(), args.argv());
        testing::internal::GetCapturedStderr();
        ASSERT_NE(disp_, nullptr);
    }
    void TearDown() override {
        if (disp_) disp_->close(disp_);
        debug = 0;
        BoardTest::TearDown();
    }

    display* disp_ = nullptr;
};

TEST_F(OverlayTest, BlendingPropertiesOfTheOverlayAndOtherPlanes) {
    debug = 1;
    struct Case {
        uint32_t plane;
        void (*setter)(display*, uint32_t);
        uint32_t property;
        uint64_t value;
        const char* line;
    };
    const Case cases[] = {
        {20, set_z_order, 7, 3, "z-order plane_id:20, val:3\n\n"},
        {16, set_z_order, 7, 0, "z-order plane_id:16, val:0\n\n"},
        {20, set_global_alpha, 8, 255, "set_global_alpha plane_id:20, val:255\n\n"},
        {17, set_global_alpha, 8, 127, "set_global_alpha plane_id:17, val:127\n\n"},
        {20, set_pre_multiplied_alpha, 9, 0, ""},
        {16, set_pre_multiplied_alpha, 9, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(stderrOf([&] { c.setter(disp_, c.plane); }), c.line);
        const std::vector<board::DrmPropertyWrite> writes = drm().propertyWrites();
        ASSERT_FALSE(writes.empty());
        EXPECT_EQ(writes.back().object, c.plane);
        EXPECT_EQ(writes.back().objectType, 0xEEEEEEEEu);
        EXPECT_EQ(writes.back().property, c.property);
        EXPECT_EQ(writes.back().value, c.value);
    }
    // The overlay's own values follow its record.
    debug = 0;
    disp_->overlay_p.z_val = 2;
    disp_->overlay_p.glo_alp = 64;
    disp_->overlay_p.pre_mul_alp = 1;
    set_z_order(disp_, 20);
    set_global_alpha(disp_, 20);
    set_pre_multiplied_alpha(disp_, 20);
    EXPECT_EQ(drm().plane(20).zorder, 2u);
    EXPECT_EQ(drm().plane(20).globalAlpha, 64u);
    EXPECT_EQ(drm().plane(20).preMultAlpha, 1u);
}

TEST_F(OverlayTest, OverlayAtItsOwnSizeOrStretched) {
    debug = 1;
    std::string err = stderrOf([&] { alloc_overlay_plane(disp_, 0, 40, 30, 200, 100); });
    EXPECT_EQ(err, "set_plane1\n\n");
    ASSERT_NE(disp_->overlay_p_bo, nullptr);
    EXPECT_TRUE(disp_->overlay_p_bo->noScale);
    EXPECT_EQ(disp_->overlay_p.xres, 200u);

    update_overlay_disp(disp_);
    board::DrmPlaneState p = drm().plane(20);
    EXPECT_EQ(p.crtc, 18u);
    EXPECT_EQ(p.crtcX, 40);
    EXPECT_EQ(p.crtcY, 30);
    EXPECT_EQ(p.crtcW, 200u);
    EXPECT_EQ(p.crtcH, 100u);
    EXPECT_EQ(p.srcX, 0u);
    EXPECT_EQ(p.srcW, 200u << 16);
    EXPECT_EQ(p.srcH, 100u << 16);

    // Stretched: the rectangle crops the buffer and fills the screen.
    disp_->overlay_p = {20, 10, 20, 100, 50, 0, 3, 255, 0};
    disp_->overlay_p_bo->noScale = false;
    update_overlay_disp(disp_);
    p = drm().plane(20);
    EXPECT_EQ(p.crtcX, 0);
    EXPECT_EQ(p.crtcW, 1280u);
    EXPECT_EQ(p.crtcH, 720u);
    EXPECT_EQ(p.srcX, 10u << 16);
    EXPECT_EQ(p.srcY, 20u << 16);
    EXPECT_EQ(p.srcW, 100u << 16);

    drm().failIoctl(DRM_IOCTL_MODE_SETPLANE, EINVAL);
    err = stderrOf([&] { update_overlay_disp(disp_); });
    EXPECT_NE(err.find("ERROR:update_overlay_disp:"), std::string::npos) << err;
    EXPECT_NE(err.find(": failed to update overlay (scale)\n\n"), std::string::npos) << err;
    disp_->overlay_p_bo->noScale = true;
    drm().failIoctl(DRM_IOCTL_MODE_SETPLANE, EINVAL);
    err = stderrOf([&] { update_overlay_disp(disp_); });
    EXPECT_NE(err.find(": failed to update overlay (noscale)\n\n"), std::string::npos) << err;

    const size_t objects = drm().objectCount();
    free_overlay_plane(disp_);
    EXPECT_EQ(drm().objectCount(), objects - 1);
    free_overlay_plane(disp_);  // nothing left to release
    EXPECT_EQ(drm().objectCount(), objects - 1);
}

TEST_F(OverlayTest, ReleasingATwoPlaneOverlayGivesBackBothPlanes) {
    const size_t objects = drm().objectCount();
    alloc_overlay_plane(disp_, V4L2_PIX_FMT_NV12, 0, 0, 64, 32);
    ASSERT_NE(disp_->overlay_p_bo, nullptr);
    const int exported[2] = {disp_->overlay_p_bo->fd[0], disp_->overlay_p_bo->fd[1]};
    EXPECT_EQ(drm().objectCount(), objects + 2);
    free_overlay_plane(disp_);
    EXPECT_EQ(drm().objectCount(), objects);
    for (int fd : exported) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor " << fd;
}

TEST_F(OverlayTest, OverlayThatCannotBeMade) {
    const std::string err =
        stderrOf([&] { alloc_overlay_plane(disp_, v4l2_fourcc('B', 'A', 'D', '!'), 0, 0, 64, 64); });
    EXPECT_EQ(disp_->overlay_p_bo, nullptr);
    EXPECT_NE(err.find("ERROR:alloc_overlay_plane:"), std::string::npos) << err;
    EXPECT_NE(err.find(": create test buffer for plane1 failed\n\n"), std::string::npos) << err;
    update_overlay_disp(disp_);  // no buffer: nothing to show
    free_overlay_plane(disp_);
    EXPECT_EQ(drm().plane(20).fb, 0u);
}

TEST_F(OverlayTest, FramebufferPointersByObjectCount) {
    buffer* one = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 64, 32, true);
    buffer* two = alloc_buffer(disp_, V4L2_PIX_FMT_NV12, 64, 32, true);
    buffer* three = alloc_buffer(disp_, v4l2_fourcc('I', '4', '2', '0'), 64, 32, false);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    ASSERT_NE(three, nullptr);

    unsigned char* px[2] = {nullptr, nullptr};
    EXPECT_EQ(get_framebuf(one, px), 0);
    EXPECT_NE(px[0], nullptr);
    EXPECT_EQ(px[1], nullptr);
    EXPECT_EQ(get_framebuf(two, px), 0);
    EXPECT_NE(px[1], nullptr);
    EXPECT_NE(px[0], px[1]);

    std::string err = stderrOf([&] { EXPECT_EQ(get_framebuf(three, px), -1); });
    EXPECT_EQ(err, "[get_framebuf] not yet support (nbo:3, format: I420)\n\n");
    err = stderrOf([&] {
        EXPECT_EQ(get_framebuf(nullptr, px), -1);
        EXPECT_EQ(get_framebuf(one, nullptr), -1);
    });
    EXPECT_EQ(err.find("ERROR:get_framebuf:"), 0u) << err;
    EXPECT_NE(err.find(": Invalid param\n\n"), std::string::npos) << err;

    drm().failIoctl(DRM_IOCTL_OMAP_GEM_INFO, EIO);
    buffer* unmappable = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 64, 32, true);
    ASSERT_NE(unmappable, nullptr);
    EXPECT_EQ(get_framebuf(unmappable, px), -1);
}

uint32_t word(const unsigned char* row, uint32_t c) {
    uint32_t w;
    std::memcpy(&w, row + 4 * c, 4);
    return w;
}

TEST_F(OverlayTest, ScreenPatternWords) {
    buffer* buf = alloc_buffer(disp_, 0, 320, 200, true);
    ASSERT_NE(buf, nullptr);
    fill(buf, 0);
    unsigned char* px[2] = {nullptr, nullptr};
    ASSERT_EQ(get_framebuf(buf, px), 0);
    const uint32_t pitch = buf->pitches[0];
    struct Probe {
        uint32_t row, col, word;
    };
    // k = row + col: q = k / 320, m = k % 320; 0x130502 per 64 of q, 0x0A1120 per 64 of m
    const Probe probes[] = {
        {0, 0, 0},   {0, 63, 0},    {0, 64, 0x0A1120}, {1, 63, 0x0A1120}, {0, 319, 0x0A1120 * 4},
        {1, 319, 0}, {190, 130, 0},
    };
    for (const Probe& p : probes)
        EXPECT_EQ(word(px[0] + p.row * pitch, p.col), p.word) << p.row << "," << p.col;

    // Offset 64 x 320 gives q = 64 from the first pixel on.
    fill(buf, 64 * 320);
    EXPECT_EQ(word(px[0], 0), 0x130502u);
    EXPECT_EQ(word(px[0], 64), 0x130502u + 0x0A1120u);
    // Prepared and finished around the writes.
    EXPECT_EQ(drm().cpuPrepCount(omap_bo_handle(buf->bo[0])), 2);
    EXPECT_EQ(drm().cpuFiniCount(omap_bo_handle(buf->bo[0])), 2);
}

TEST_F(OverlayTest, YuyvPatternStaysInsideItsRows) {
    // 128 x 3: two pixels share Y, U, Y, V; a row holds 256 bytes.
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 128, 3, true);
    ASSERT_NE(buf, nullptr);
    unsigned char* px[2] = {nullptr, nullptr};
    ASSERT_EQ(get_framebuf(buf, px), 0);
    // The mapping spans at least the whole page the rows start in.
    const size_t object = 4096;
    std::memset(px[0], 0xEE, object);
    fill(buf, 0);
    // colour 0 -> Y 0, U 128, V 128; colour 0x0A1120 (R 10, G 17, B 32) -> Y 16, U 137, V 123
    const unsigned char black[4] = {0, 128, 0, 128}, band[4] = {16, 137, 16, 123};
    EXPECT_EQ(std::memcmp(px[0], black, 4), 0);
    EXPECT_EQ(std::memcmp(px[0] + 2 * 64, band, 4), 0);
    EXPECT_EQ(std::memcmp(px[0] + 256 + 2 * 62, black, 4), 0) << "row 1 starts its own pixels";
    EXPECT_EQ(std::memcmp(px[0] + 256 + 2 * 64, band, 4), 0);
    for (size_t i = 3 * 256; i < object; ++i)
        ASSERT_EQ(px[0][i], 0xEE) << "byte " << i << " is past the rows";
}

TEST_F(OverlayTest, Nv12PatternSharesChromaPerTwoByTwo) {
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_NV12, 128, 4, true);
    ASSERT_NE(buf, nullptr);
    unsigned char* px[2] = {nullptr, nullptr};
    ASSERT_EQ(get_framebuf(buf, px), 0);
    fill(buf, 0);
    const uint32_t p = buf->pitches[0];
    // k = 64 at (0, 64): Y 16 on the four luma samples; U at 64, V at 65 of chroma row 0
    EXPECT_EQ(px[0][64], 16);
    EXPECT_EQ(px[0][65], 16);
    EXPECT_EQ(px[0][p + 64], 16);
    EXPECT_EQ(px[0][p + 65], 16);
    EXPECT_EQ(px[0][p + 63], 0) << "(1, 62) belongs to the block of k = 62";
    EXPECT_EQ(px[1][64], 137);
    EXPECT_EQ(px[1][65], 123);
    EXPECT_EQ(px[1][0], 128);
    // the second block row: k = 2 + c, chroma row 1 at the luma pitch
    EXPECT_EQ(px[1][p + 62], 137);
    EXPECT_EQ(px[1][p + 60], 128);
}

// The whole pages a mapping of the object spans.
uint32_t pageOf(omap_bo* bo) { return (omap_bo_size(bo) + 4095) & ~4095u; }

TEST_F(OverlayTest, Pattern420KeepsEveryChromaRowInsideItsPlaneForOddWidths) {
    // Small enough that every block is black (U and V 128), and each chroma
    // plane ends inside its object's page, so a write past it shows.
    const struct {
        uint32_t fourcc;
        uint32_t width, height;
        uint32_t chromaBytesPerRow;  // bytes a chroma row of the plane uses
    } cases[] = {
        {V4L2_PIX_FMT_NV12, 33, 8, 32},
        {V4L2_PIX_FMT_NV12, 32, 8, 32},
        {v4l2_fourcc('I', '4', '2', '0'), 9, 8, 4},
        {v4l2_fourcc('I', '4', '2', '0'), 10, 6, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // No framebuffer: the device takes no odd-width NV12 or I420 one.
        buffer* buf = alloc_buffer(disp_, c.fourcc, c.width, c.height, false);
        ASSERT_NE(buf, nullptr);
        std::vector<unsigned char*> chroma;
        for (int i = 1; i < buf->nbo; ++i) {
            auto* map = static_cast<unsigned char*>(omap_bo_map(buf->bo[i]));
            ASSERT_NE(map, nullptr);
            std::memset(map, 0xEE, pageOf(buf->bo[i]));
            chroma.push_back(map);
        }
        fill(buf, 0);
        const uint32_t rows = c.height / 2, pitch = buf->pitches[1];
        for (size_t i = 0; i < chroma.size(); ++i) {
            const uint32_t size = pageOf(buf->bo[i + 1]);
            ASSERT_LE(pitch * rows, size);
            for (uint32_t at = 0; at < size; ++at) {
                const bool inRow = at < pitch * rows && at % pitch < c.chromaBytesPerRow;
                ASSERT_EQ(chroma[i][at], inRow ? 128 : 0xEE) << "plane " << i + 1 << " byte " << at;
            }
        }
    }
}

TEST_F(OverlayTest, UnknownPatternFormatLeavesTheBufferAlone) {
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_BGR24, 16, 16, true);
    ASSERT_NE(buf, nullptr);
    unsigned char* px[2] = {nullptr, nullptr};
    ASSERT_EQ(get_framebuf(buf, px), 0);
    std::memset(px[0], 0x5A, 16 * 16 * 3);
    const std::string err = stderrOf([&] { fill(buf, 7); });
    EXPECT_NE(err.find("ERROR:fill:"), std::string::npos) << err;
    EXPECT_NE(err.find(": invalid format: 0x33524742\n"), std::string::npos) << err;
    for (int i = 0; i < 16 * 16 * 3; ++i) ASSERT_EQ(px[0][i], 0x5A);
}

TEST_F(OverlayTest, FirstScreenIsThePatternAtOffset42) {
    buffer* fb = nullptr;
    testing::internal::CaptureStderr();
    fb = disp_get_fb(disp_);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->width, 1280u);
    EXPECT_EQ(drm().crtc(18).flips, 1u);
    unsigned char* px[2] = {nullptr, nullptr};
    ASSERT_EQ(get_framebuf(fb, px), 0);
    EXPECT_EQ(word(px[0], 21), 0u);
    EXPECT_EQ(word(px[0], 22), 0x0A1120u);  // k = 42 + 22 = 64

    // What the screen shows is that same pattern.
    board::pixels::BgrImage screen;
    ASSERT_TRUE(drm().screenImage(18, screen));
    EXPECT_EQ(screen.width, 1280u);
    const uint8_t* shown = &screen.pixels[22 * 3];
    EXPECT_EQ(shown[0], 0x20);
    EXPECT_EQ(shown[1], 0x11);
    EXPECT_EQ(shown[2], 0x0A);
}

TEST_F(OverlayTest, ScreenAndOverlaySavedAsPictures) {
    char pattern[] = "/tmp/screen-dump-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    drm().setDumpDir(dir);
    testing::internal::CaptureStderr();
    ASSERT_NE(disp_get_fb(disp_), nullptr);
    testing::internal::GetCapturedStderr();
    alloc_overlay_plane(disp_, 0, 0, 0, 64, 32);
    ASSERT_NE(disp_->overlay_p_bo, nullptr);
    fill(disp_->overlay_p_bo, 64 * 64);  // colour 0x130502 from the first pixel on
    update_overlay_disp(disp_);

    board::pixels::BgrImage image;
    EXPECT_TRUE(board::loadPng(dir + "/screen-18-000000.png", image)) << "the mode set";
    EXPECT_EQ(image.width, 1280u);
    EXPECT_TRUE(board::loadPng(dir + "/screen-18-000001.png", image)) << "the flip";
    EXPECT_TRUE(board::loadPng(dir + "/overlay-000002.png", image));
    EXPECT_EQ(image.width, 64u);
    EXPECT_EQ(image.height, 32u);

    ASSERT_TRUE(drm().saveOverlay(20, dir + "/overlay.png"));
    ASSERT_TRUE(drm().saveScreen(18, dir + "/screen.png"));
    ASSERT_TRUE(board::loadPng(dir + "/screen.png", image));
    // The overlay (global alpha 255) covers the screen's black top left corner.
    EXPECT_EQ(image.pixels[0], 0x02);
    EXPECT_EQ(image.pixels[1], 0x05);
    EXPECT_EQ(image.pixels[2], 0x13);
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
