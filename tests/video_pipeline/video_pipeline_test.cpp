// The car's video pipeline as one module on the emulated board: it opens the
// chain, hands over each camera frame converted where the vision code reads
// it, keeps its buffers going round, and tells a stop, a silent camera and a
// refused format apart.
#include "video_pipeline.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "video_test_util.h"

using video_test::Args;
using video_test::stderrOf;

namespace {

// A gate with no signals behind it: a stop is asked for by setting `stop`.
class TestGate final : public StopGate {
public:
    TestGate() { pthread_sigmask(SIG_SETMASK, nullptr, &mask_); }
    void letIn() const override {}
    bool stopAsked() const override { return stop; }
    const sigset_t* waitMask() const override { return &mask_; }

    bool stop = false;

private:
    sigset_t mask_;
};

// Frame n is one flat colour of its own, so a frame delivered twice, skipped
// or out of order shows.
board::pixels::Rgb colourOf(uint64_t frame) {
    return {static_cast<uint8_t>(30 + 17 * frame % 200), static_cast<uint8_t>(200 - 11 * frame % 150),
            static_cast<uint8_t>(60 + 7 * frame % 180)};
}

// What the colour becomes after the camera's YUV encoding and the VPE's decoding.
board::pixels::Rgb throughYuv(board::pixels::Rgb rgb) {
    return board::pixels::toRgb(board::pixels::toYuv(rgb));
}

class VideoPipelineTest : public video_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        board::Camera::instance().useProducer([](uint64_t frame, board::pixels::BgrImage& image) {
            const board::pixels::Rgb c = colourOf(frame);
            image.width = IMAGE_WIDTH;
            image.height = IMAGE_HEIGHT;
            image.pixels.resize(IMAGE_BYTES);
            for (size_t i = 0; i < image.pixels.size(); i += 3) {
                image.pixels[i] = c.b;
                image.pixels[i + 1] = c.g;
                image.pixels[i + 2] = c.r;
            }
            return true;
        });
    }

    // The display with one screen, then the camera and the VPE.
    bool open(const CaptureSettings& settings) {
        Args args{"-s", "4:800x600"};
        err_ = stderrOf([&] {
            opened_ = pipeline_.openDisplay(args.argc(), args.argv()) && pipeline_.open(settings, &data_);
        });
        return opened_;
    }

    VideoPipeline pipeline_;
    thr_data data_{};
    TestGate gate_;
    std::string err_;
    bool opened_ = false;
};

TEST_F(VideoPipelineTest, EveryFrameArrivesConvertedAndTheBuffersGoRound) {
    ASSERT_TRUE(open(CaptureSettings{})) << err_;
    EXPECT_NE(data_.disp, nullptr);
    EXPECT_NE(data_.v4l2, nullptr);
    EXPECT_NE(data_.vpe, nullptr);
    ASSERT_TRUE(pipeline_.startStreams());
    // Several rounds of the output buffers: one shown buffer not given back
    // would leave the VPE without room within the first round.
    for (uint64_t frame = 0; frame < 3 * VideoPipeline::kBufferCount; ++frame) {
        SCOPED_TRACE(frame);
        int index = -1;
        ASSERT_EQ(pipeline_.nextFrame(1000, gate_, &index), FrameWait::Frame);
        ASSERT_GE(index, 0);
        ASSERT_LT(index, VideoPipeline::kBufferCount);
        const ImageRows picture = pipeline_.picture(index);
        ASSERT_NE(picture, nullptr);
        const board::pixels::Rgb want = throughYuv(colourOf(frame));
        for (const auto& [y, x] :
             {std::pair{0, 0}, std::pair{90, 160}, std::pair{IMAGE_HEIGHT - 1, IMAGE_WIDTH - 1}}) {
            EXPECT_EQ(picture[y][x][0], want.b) << y << "," << x;
            EXPECT_EQ(picture[y][x][1], want.g) << y << "," << x;
            EXPECT_EQ(picture[y][x][2], want.r) << y << "," << x;
        }
        pipeline_.show(index);
    }
}

TEST_F(VideoPipelineTest, AWaitEndsOnAStopOrASilentCamera) {
    ASSERT_TRUE(open(CaptureSettings{})) << err_;
    ASSERT_TRUE(pipeline_.startStreams());
    int index = -1;
    gate_.stop = true;
    EXPECT_EQ(pipeline_.nextFrame(1000, gate_, &index), FrameWait::Stop);
    EXPECT_EQ(index, -1);

    gate_.stop = false;
    board::Camera::instance().stallAfter(0);
    EXPECT_EQ(pipeline_.nextFrame(50, gate_, &index), FrameWait::Blind);
    EXPECT_EQ(index, -1);
}

TEST_F(VideoPipelineTest, CaptureFormatsItCannotConvertAreRefused) {
    const struct {
        const char* format;
        const char* message;
    } cases[] = {
        {"NV12", "ERROR: capture format NV12 cannot be converted\n"},
        {"RGB3", "ERROR: capture format RGB3 cannot be converted\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        pipeline_.close();
        CaptureSettings settings;
        std::snprintf(settings.format, sizeof settings.format, "%s", c.format);
        EXPECT_FALSE(open(settings));
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    }
}

}  // namespace
