// Camera capture against the emulated "/dev/video1", with frame memory from the
// emulated display: formats, the calling order, field reports and failures.

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display-kms.h"
#include "png_image.h"
#include "v4l2.h"
#include "video_test_util.h"

extern "C" {
#include <omap_drmif.h>
}

using video_test::Args;
using video_test::stderrOf;

namespace {

// The emulated camera, one per process: tests read the format it holds, make its ioctls fail,
// count its open descriptors and set its frame source through it.
board::Camera& camera() { return board::Camera::instance(); }

// Each test gets a display opened in SetUp; TearDown closes the capture before freeing the buffers
// it used, closes each exported descriptor, frees the buffer objects, then closes the display and
// clears debug so no later test prints.
class CaptureTest : public video_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        Args args{};
        // stderrOf keeps the display's messages out of the test output.
        stderrOf([&] { disp_ = disp_open(args.argc(), args.argv()); });
        ASSERT_NE(disp_, nullptr);
    }
    void TearDown() override {
        if (cap_) v4l2_close(cap_);
        for (buffer* b : bufs_) {
            // Only descriptors above 0 are closed, so a buffer whose export gave none is skipped.
            if (b->fd[0] > 0) close(b->fd[0]);
            omap_bo_del(b->bo[0]);
            free(b);
        }
        if (disp_) disp_->close(disp_);
        debug = 0;
        BoardTest::TearDown();
    }

    // n capture buffers of the display, each exported for the camera.
    void makeBuffers(int n, uint32_t fourcc, uint32_t w, uint32_t h) {
        // Each buffer's first plane is exported as a dma-buf descriptor, the handle v4l2_qbuf is
        // given.
        for (int i = 0; i < n; ++i) {
            buffer* b = alloc_buffer(disp_, fourcc, w, h, false);
            ASSERT_NE(b, nullptr);
            b->fd[0] = omap_bo_dmabuf(b->bo[0]);
            bufs_.push_back(b);
        }
    }

    // Open, request and queue every buffer, stream on: the order V4L2 wants.
    void startCapture(uint32_t fourcc, uint32_t w, uint32_t h, int n) {
        // Buffers match the open format and size; every one is requested and queued before
        // stream-on, so the camera has a place for its first frame.
        cap_ = v4l2_open(fourcc, w, h);
        ASSERT_NE(cap_, nullptr);
        makeBuffers(n, fourcc, w, h);
        EXPECT_EQ(v4l2_reqbufs(cap_, n), 0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(v4l2_qbuf(cap_, bufs_[i]->fd[0], i), 0);
        ASSERT_EQ(v4l2_streamon(cap_), 0);
    }

    display* disp_ = nullptr;
    struct v4l2* cap_ = nullptr;
    std::vector<buffer*> bufs_;
};

TEST_F(CaptureTest, OpenSetsTheCaptureFormat) {
    // Right after open no buffers are requested yet. YUYV takes 2 bytes a pixel, so 320 wide gives
    // 640 bytes per line.
    cap_ = v4l2_open(V4L2_PIX_FMT_YUYV, 320, 180);
    ASSERT_NE(cap_, nullptr);
    EXPECT_GE(cap_->fd, 0);
    EXPECT_EQ(cap_->nbufs, 0);
    EXPECT_EQ(cap_->bufs, nullptr);
    const v4l2_pix_format f = camera().format();
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 180u);
    EXPECT_EQ(f.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    EXPECT_EQ(f.bytesperline, 640u);
}

// The driver's adjustments are what the frames are: the record holds the
// format as VIDIOC_S_FMT left it, not as asked.
TEST_F(CaptureTest, OpenKeepsTheFormatTheDriverGave) {
    struct Case {
        uint32_t fourcc, w, h;
        uint32_t gotFourcc, gotW, gotH, gotBytesPerLine;
    };
    // Width 2000 comes back as 1920 with 3840 bytes a line, and NV16 as YUYV; sizeimage is bytes
    // per line times height, 640 × 180 = 115200 for the first case.
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, 320, 180, V4L2_PIX_FMT_YUYV, 320, 180, 640},
        {V4L2_PIX_FMT_YVYU, 640, 360, V4L2_PIX_FMT_YVYU, 640, 360, 1280},
        {V4L2_PIX_FMT_YUYV, 2000, 1000, V4L2_PIX_FMT_YUYV, 1920, 1000, 3840},
        {V4L2_PIX_FMT_NV16, 320, 180, V4L2_PIX_FMT_YUYV, 320, 180, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        struct v4l2* cap = v4l2_open(c.fourcc, c.w, c.h);
        ASSERT_NE(cap, nullptr);
        EXPECT_EQ(cap->format.pixelformat, c.gotFourcc);
        EXPECT_EQ(cap->format.width, c.gotW);
        EXPECT_EQ(cap->format.height, c.gotH);
        EXPECT_EQ(cap->format.bytesperline, c.gotBytesPerLine);
        EXPECT_EQ(cap->format.sizeimage, c.gotBytesPerLine * c.gotH);
        v4l2_close(cap);
    }
}

// Zero width, height or fourcc is refused with an error naming the settings, and the device is
// closed again every time.
TEST_F(CaptureTest, ZeroSettingsAreRefusedAfterTheFormatQuery) {
    struct Case {
        uint32_t fourcc, w, h;
        const char* text;
    };
    const Case cases[] = {
        {V4L2_PIX_FMT_YUYV, 0, 180, ": invalid capture settings '0x180@YUYV'\n"},
        {V4L2_PIX_FMT_YUYV, 320, 0, ": invalid capture settings '320x0@YUYV'\n"},
        {0, 320, 180, ": invalid capture settings '320x180@    '\n"},
    };
    for (const Case& c : cases) {
        const std::string err = stderrOf([&] { EXPECT_EQ(v4l2_open(c.fourcc, c.w, c.h), nullptr); });
        EXPECT_EQ(err.find("ERROR:v4l2_open:"), 0u) << err;
        EXPECT_NE(err.find(c.text), std::string::npos) << err;
        EXPECT_EQ(camera().openDescriptors(), 0u) << "the device is closed again";
    }
    // A device that cannot be opened shows as a failed query, even with zero settings.
    board::setDeviceMissing("/dev/video1", true);
    const std::string err = stderrOf([&] { EXPECT_EQ(v4l2_open(0, 0, 0), nullptr); });
    // (the errno text is the kernel's, or qemu's under emulation)
    EXPECT_NE(err.find(": VIDIOC_G_FMT failed: "), std::string::npos) << err;
    // The message ends in the return code -1 whatever errno text precedes it, and the settings
    // check is never reached.
    EXPECT_EQ(err.substr(err.size() - 6), " (-1)\n") << err;
    EXPECT_EQ(err.find("invalid capture settings"), std::string::npos) << err;
}

// Each of the two format ioctls is made to fail with EIO in turn; the error names that ioctl with
// its errno text and -1, and no descriptor stays open.
TEST_F(CaptureTest, RefusedFormatIsReportedAndTheDeviceClosed) {
    const unsigned long requests[] = {VIDIOC_G_FMT, VIDIOC_S_FMT};
    const char* texts[] = {": VIDIOC_G_FMT failed: Input/output error (-1)\n",
                           ": VIDIOC_S_FMT failed: Input/output error (-1)\n"};
    for (int i = 0; i < 2; ++i) {
        camera().failIoctl(requests[i], EIO);
        const std::string err = stderrOf([&] { EXPECT_EQ(v4l2_open(V4L2_PIX_FMT_YUYV, 320, 180), nullptr); });
        EXPECT_NE(err.find(texts[i]), std::string::npos) << err;
        EXPECT_EQ(camera().openDescriptors(), 0u);
    }
}

TEST_F(CaptureTest, UsageText) {
    EXPECT_EQ(
        stderrOf([] { v4l2_usage(); }),
        "V4L2 Capture Options:\n\t-c WxH@fourcc\tset capture dimensions/format\n\t-m\t\tdo MCF setup\n");
}

TEST_F(CaptureTest, FramesComeBackInQueueOrderWithTheirPixels) {
    startCapture(V4L2_PIX_FMT_YUYV, 64, 16, 3);
    int field = -1;
    for (int frame = 0; frame < 5; ++frame) {
        // Three buffers, each queued again after use, come back as 0, 1, 2, 0, 1: frame % 3.
        const int index = v4l2_dqbuf(cap_, &field);
        EXPECT_EQ(index, frame % 3);
        EXPECT_EQ(field, V4L2_FIELD_NONE);
        // The first pixel pair shows the test pattern's colour for this frame.
        unsigned char* px[2] = {nullptr, nullptr};
        ASSERT_EQ(get_framebuf(bufs_[index], px), 0);
        // In YUYV the first two bytes are the first pixel's Y and U, compared with the pattern
        // colour the camera draws for this frame.
        const board::pixels::Yuv expect = board::pixels::toYuv(board::Camera::patternColor(0, 64, frame));
        EXPECT_EQ(px[0][0], expect.y) << "frame " << frame;
        EXPECT_EQ(px[0][1], expect.u) << "frame " << frame;
        EXPECT_EQ(v4l2_qbuf(cap_, bufs_[index]->fd[0], index), 0);
    }
    EXPECT_EQ(v4l2_streamoff(cap_), 0);
}

TEST_F(CaptureTest, FieldIsReportedWhenDebugging) {
    // With debug on, each dequeue prints its index and a field word that is Top only for
    // V4L2_FIELD_TOP and Bottom for every other value, while field itself gets the value the
    // camera reported.
    camera().setFieldSequence({V4L2_FIELD_TOP, V4L2_FIELD_BOTTOM, V4L2_FIELD_NONE, V4L2_FIELD_ALTERNATE});
    startCapture(V4L2_PIX_FMT_YUYV, 32, 16, 4);
    debug = 1;
    const struct {
        int field;
        const char* line;
    } expect[] = {
        {V4L2_FIELD_TOP, "vip: DQBUF idx = 0, field = Top\n\n"},
        {V4L2_FIELD_BOTTOM, "vip: DQBUF idx = 1, field = Bottom\n\n"},
        {V4L2_FIELD_NONE, "vip: DQBUF idx = 2, field = Bottom\n\n"},
        {V4L2_FIELD_ALTERNATE, "vip: DQBUF idx = 3, field = Bottom\n\n"},
    };
    for (const auto& e : expect) {
        int field = -1;
        EXPECT_EQ(stderrOf([&] { v4l2_dqbuf(cap_, &field); }), e.line);
        EXPECT_EQ(field, e.field);
    }
    EXPECT_EQ(stderrOf([&] { v4l2_qbuf(cap_, bufs_[0]->fd[0], 0); }), "v4l2 buffer queue\n\n");
}

// Failures of REQBUFS and QBUF are only printed and both calls still return 0, REQBUFS even
// printing the allocated count after its error; DQBUF, STREAMON and STREAMOFF failures return -1.
TEST_F(CaptureTest, RefusalsOnlyShowInTheMessages) {
    cap_ = v4l2_open(V4L2_PIX_FMT_YUYV, 32, 16);
    ASSERT_NE(cap_, nullptr);
    makeBuffers(2, V4L2_PIX_FMT_YUYV, 32, 16);
    debug = 1;
    std::string err = stderrOf([&] { EXPECT_EQ(v4l2_reqbufs(cap_, 2), 0); });
    EXPECT_EQ(err, "allocated buffers = 2\n\n");

    camera().failIoctl(VIDIOC_REQBUFS, ENOMEM);
    err = stderrOf([&] { EXPECT_EQ(v4l2_reqbufs(cap_, 2), 0); });
    EXPECT_EQ(err.find("ERROR:v4l2_reqbufs:"), 0u) << err;
    EXPECT_NE(err.find(": REQBUFS failed: Cannot allocate memory\n\nallocated buffers = 2\n\n"),
              std::string::npos)
        << err;
    debug = 0;

    // Index 7 is beyond the two buffers requested.
    err = stderrOf([&] { EXPECT_EQ(v4l2_qbuf(cap_, bufs_[0]->fd[0], 7), 0); });
    EXPECT_EQ(err.find("ERROR:v4l2_qbuf:"), 0u) << err;
    EXPECT_NE(err.find(": QBUF failed: Invalid argument, index = 7\n\n"), std::string::npos) << err;

    // Dequeueing before streaming: reported, and no index comes back (the
    // record's zero would pass for buffer 0 and its old frame).
    int field = -1;
    // Before stream-on DQBUF fails with -1 and errno EINVAL, and field keeps its -1.
    err = stderrOf([&] { EXPECT_EQ(v4l2_dqbuf(cap_, &field), -1); });
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(field, -1);
    EXPECT_EQ(err.find("ERROR:v4l2_dqbuf:"), 0u) << err;
    EXPECT_NE(err.find(": VIDIOC_DQBUF failed: Invalid argument (-1)\n"), std::string::npos) << err;

    camera().failIoctl(VIDIOC_STREAMON, EPIPE);
    err = stderrOf([&] { EXPECT_EQ(v4l2_streamon(cap_), -1); });
    EXPECT_EQ(err.find("ERROR:v4l2_streamon:"), 0u) << err;
    EXPECT_NE(err.find(": VIDIOC_STREAMON failed: Broken pipe (-1)\n"), std::string::npos) << err;
    camera().failIoctl(VIDIOC_STREAMOFF, EPIPE);
    err = stderrOf([&] { EXPECT_EQ(v4l2_streamoff(cap_), -1); });
    EXPECT_EQ(err.find("ERROR:v4l2_streamoff:"), 0u) << err;
    EXPECT_NE(err.find(": VIDIOC_STREAMOFF failed: Broken pipe (-1)\n"), std::string::npos) << err;
}

// At 33333 µs a frame on the board clock, four dequeues take at least 133331 µs, allowing one
// microsecond of rounding, and less than 166665 µs; exactly four frames are delivered.
TEST_F(CaptureTest, FramesArePacedByTheBoardClock) {
    board::clock::enable();
    camera().setFrameIntervalUs(33333);
    startCapture(V4L2_PIX_FMT_YUYV, 64, 16, 2);
    const int64_t start = board::clock::monotonicUs();
    int field = 0;
    for (int frame = 0; frame < 4; ++frame) {
        const int index = v4l2_dqbuf(cap_, &field);
        v4l2_qbuf(cap_, bufs_[index]->fd[0], index);
    }
    EXPECT_GE(board::clock::monotonicUs() - start, 4 * 33333 - 1);
    EXPECT_LT(board::clock::monotonicUs() - start, 5 * 33333);
    EXPECT_EQ(camera().framesDelivered(), 4u);
}

// Two 32 × 16 BGR pictures with different byte ramps (b × 3 and b × 4, wrapping at 256) are saved
// as PNG in a temporary directory.
TEST_F(CaptureTest, PictureFilesAreTheFramesInTurn) {
    char pattern[] = "/tmp/camera-frames-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    std::vector<board::pixels::BgrImage> pictures(2);
    for (int i = 0; i < 2; ++i) {
        board::pixels::BgrImage& p = pictures[i];
        p.width = 32;
        p.height = 16;
        p.pixels.resize(32 * 16 * 3);
        for (size_t b = 0; b < p.pixels.size(); ++b) p.pixels[b] = static_cast<uint8_t>(b * (i + 3));
        ASSERT_TRUE(board::savePng(dir + "/frame-" + std::to_string(i) + ".png", p));
    }
    // A pattern matching no file is refused; the directory itself is taken.
    EXPECT_FALSE(camera().useFrameFiles(dir + "/none-*.png"));
    ASSERT_TRUE(camera().useFrameFiles(dir));

    // BGR3 capture at the pictures' size: the bytes come through unchanged.
    startCapture(V4L2_PIX_FMT_BGR24, 32, 16, 2);
    // Frames take the pictures in turn, 0, 1, 0, so frame % 2 picks the one to compare; each is 32
    // × 16 × 3 = 1536 bytes.
    for (int frame = 0; frame < 3; ++frame) {
        int field = 0;
        const int index = v4l2_dqbuf(cap_, &field);
        unsigned char* px[2] = {nullptr, nullptr};
        ASSERT_EQ(get_framebuf(bufs_[index], px), 0);
        EXPECT_EQ(std::memcmp(px[0], pictures[frame % 2].pixels.data(), 32 * 16 * 3), 0) << "frame " << frame;
        v4l2_qbuf(cap_, bufs_[index]->fd[0], index);
    }
    // Removes the pictures together with their directory.
    EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

}  // namespace
