// The whole video pipeline on the emulated board: camera (YUYV, 640 x 360) into
// display memory, the VPE scaling and converting it into 320 x 180 BGR24 display
// buffers, the pixels read through get_framebuf, and the frame shown on a plane.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "display-kms.h"
#include "system_management.h"
#include "v4l2.h"
#include "video_test_util.h"
#include "vpe-common.h"

extern "C" {
#include <omap_drmif.h>
}

using video_test::Args;

namespace {

constexpr int kCaptureW = 640, kCaptureH = 360, kCaptureBuffers = 3;

// A picture with gradients, hard edges and saturated colours that moves per frame.
board::pixels::BgrImage scene(uint64_t frame) {
    board::pixels::BgrImage img;
    img.width = IMAGE_WIDTH;
    img.height = IMAGE_HEIGHT;
    img.pixels.resize(IMAGE_BYTES);
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            uint8_t* p = &img.pixels[(y * img.width + x) * 3];
            const uint32_t u = (x + frame * 7) % img.width;
            p[0] = static_cast<uint8_t>(u * 255 / (img.width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / (img.height - 1));
            p[2] = ((u / 40 + y / 30) % 2) ? 255 : 0;
        }
    }
    return img;
}

// What a pixel becomes after the camera's YUV encoding and the VPE's decoding.
board::pixels::Rgb throughYuv(const uint8_t* bgr) {
    return board::pixels::toRgb(board::pixels::toYuv({bgr[2], bgr[1], bgr[0]}));
}

class PipelineTest : public video_test::BoardTest {
protected:
    void TearDown() override {
        if (vpe_) vpe_close(vpe_);
        if (cap_) v4l2_close(cap_);
        for (buffer* b : captureBufs_) {
            close(b->fd[0]);
            omap_bo_del(b->bo[0]);
            free(b);
        }
        if (disp_) disp_->close(disp_);
        BoardTest::TearDown();
    }

    display* disp_ = nullptr;
    struct v4l2* cap_ = nullptr;
    vpe* vpe_ = nullptr;
    std::vector<buffer*> captureBufs_;
};

TEST_F(PipelineTest, CameraFrameReachesTheVisionCodeAndTheScreen) {
    board::Camera::instance().useProducer([](uint64_t frame, board::pixels::BgrImage& image) {
        image = scene(frame);
        return true;
    });
    Args args{"-s", "4:1280x720"};
    testing::internal::CaptureStderr();
    disp_ = disp_open(args.argc(), args.argv());
    ASSERT_NE(disp_, nullptr);
    ASSERT_NE(disp_get_fb(disp_), nullptr);

    // Camera into display memory.
    cap_ = v4l2_open(V4L2_PIX_FMT_YUYV, kCaptureW, kCaptureH);
    ASSERT_NE(cap_, nullptr);
    vpe_ = vpe_open();
    for (int i = 0; i < kCaptureBuffers; ++i) {
        buffer* b = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, kCaptureW, kCaptureH, false);
        ASSERT_NE(b, nullptr);
        b->fd[0] = omap_bo_dmabuf(b->bo[0]);
        captureBufs_.push_back(b);
        vpe_->input_buf_dmafd[i] = b->fd[0];
    }
    v4l2_reqbufs(cap_, kCaptureBuffers);
    for (int i = 0; i < kCaptureBuffers; ++i) v4l2_qbuf(cap_, captureBufs_[i]->fd[0], i);
    ASSERT_EQ(v4l2_streamon(cap_), 0);

    // VPE from camera frames into 320 x 180 BGR24 display buffers.
    vpe_->src.width = kCaptureW;
    vpe_->src.height = kCaptureH;
    describeFormat("yuyv", &vpe_->src);
    vpe_->dst.width = IMAGE_WIDTH;
    vpe_->dst.height = IMAGE_HEIGHT;
    describeFormat("bgr24", &vpe_->dst);
    vpe_->translen = 1;
    vpe_->disp = disp_;
    vpe_input_init(vpe_);
    vpe_output_init(vpe_);
    vpe_output_fullscreen(vpe_, false);
    for (int i = 0; i < VPE_NUMBUF; ++i) vpe_output_qbuf(vpe_, i);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    testing::internal::GetCapturedStderr();

    for (uint64_t frame = 0; frame < 3; ++frame) {
        int field = 0;
        const int in = v4l2_dqbuf(cap_, &field);
        vpe_->field = field;
        vpe_input_qbuf(vpe_, in);
        const int out = vpe_output_dqbuf(vpe_);
        ASSERT_GE(out, 0);
        ASSERT_LT(out, VPE_NUMBUF);

        unsigned char* px[2] = {nullptr, nullptr};
        ASSERT_EQ(get_framebuf(vpe_->disp_bufs[out], px), 0);
        ASSERT_EQ(vpe_->disp_bufs[out]->pitches[0], static_cast<uint32_t>(IMAGE_WIDTH * 3));
        const Image& got = *reinterpret_cast<const Image*>(px[0]);
        const board::pixels::BgrImage sent = scene(frame);
        int worst = 0, mismatches = 0;
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                const uint8_t* s = &sent.pixels[(y * IMAGE_WIDTH + x) * 3];
                const board::pixels::Rgb want = throughYuv(s);
                if (got[y][x][0] != want.b || got[y][x][1] != want.g || got[y][x][2] != want.r) ++mismatches;
                for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(got[y][x][c] - s[c]));
            }
        }
        EXPECT_EQ(mismatches, 0) << "frame " << frame;
        // BT.601 limited range in 8-bit integers: a few levels of rounding at most.
        EXPECT_LE(worst, 3) << "frame " << frame;

        // Shown at its own size on a plane of the screen.
        testing::internal::CaptureStderr();
        EXPECT_EQ(disp_post_vid_buffer(disp_, vpe_->disp_bufs[out], 0, 0, IMAGE_WIDTH, IMAGE_HEIGHT), 0);
        testing::internal::GetCapturedStderr();
        board::pixels::BgrImage screen;
        ASSERT_TRUE(board::OmapDrm::instance().screenImage(18, screen));
        for (int x : {0, 100, 319}) {
            const uint8_t* shown = &screen.pixels[(90 * screen.width + x) * 3];
            EXPECT_EQ(shown[0], got[90][x][0]);
            EXPECT_EQ(shown[1], got[90][x][1]);
            EXPECT_EQ(shown[2], got[90][x][2]);
        }

        vpe_output_qbuf(vpe_, out);
        const int consumed = vpe_input_dqbuf(vpe_);
        EXPECT_EQ(consumed, in);
        v4l2_qbuf(cap_, captureBufs_[consumed]->fd[0], consumed);
    }
    vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    EXPECT_EQ(v4l2_streamoff(cap_), 0);
    EXPECT_EQ(board::Camera::instance().framesDelivered(), 3u);
    EXPECT_EQ(board::Vpe::instance().jobsDone(), 3u);
}

}  // namespace
