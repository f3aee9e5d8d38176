// The KMS display against the emulated omapdrm device: options, connector set-up,
// buffers and their formats, the free list, and whole-screen and plane posts.

#include <drm_fourcc.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <time.h>
#include <xf86drm.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "display-kms.h"
#include "video_test_util.h"

extern "C" {
#include <omap_drmif.h>
}

using video_test::Args;
using video_test::stderrOf;

namespace {

// Shorthand for the emulated device that every test reads state from and injects failures into;
// its state carries over between calls until board::reset.
board::OmapDrm& drm() { return board::OmapDrm::instance(); }

// Fixture that holds at most one display at a time and closes whatever is still open when the test
// ends.
class DisplayTest : public video_test::BoardTest {
protected:
    void TearDown() override {
        // The display is closed before the base fixture's tear-down runs. The global debug flag is
        // cleared because "--debug" sets it (the consumed-options test expects 1), and it would
        // otherwise carry into later tests.
        if (disp_) disp_->close(disp_);
        debug = 0;
        BoardTest::TearDown();
    }

    // Opens through disp_open; the messages it wrote go to `err_`. A display
    // still open from an earlier call is closed first.
    display* open(Args& args) {
        if (disp_) disp_->close(disp_);
        // Capture starts just before disp_open and ends just after it, so err_ holds only this
        // open's messages and not those of posts or allocations.
        testing::internal::CaptureStderr();
        disp_ = disp_open(args.argc(), args.argv());
        err_ = testing::internal::GetCapturedStderr();
        return disp_;
    }

    // Tests that close the display themselves must set this to nullptr, or TearDown and open()
    // would close it a second time.
    display* disp_ = nullptr;
    std::string err_;
};

// One open to try: the arguments after the program name, and the first line disp_open is expected
// to print for them.
struct OpenCase {
    std::vector<std::string> args;
    std::string summary;
};

// The screen width is the sum of the modes' widths and the height is the largest one. For example,
// 1920 + 800 = 2720 wide and max(1080, 480) = 1080 high. With no "-s" there are no screens and the
// size is 0x0. An explicit CRTC ("4@19") does not change the summary.
TEST_F(DisplayTest, ConnectorsAndModesGiveTheScreenSize) {
    const OpenCase cases[] = {
        {{}, "display : using 0 connectors, 0x0\n"},
        {{"-s", "4:1280x720"}, "display : using 1 connectors, 1280x720\n"},
        {{"-s", "4@19:1280x720"}, "display : using 1 connectors, 1280x720\n"},
        {{"-s", "4:1920x1080", "-s", "5:800x480"}, "display : using 2 connectors, 2720x1080\n"},
        {{"-s", "4:800x600"}, "display : using 1 connectors, 800x600\n"},
    };
    for (const OpenCase& c : cases) {
        Args args(c.args);
        ASSERT_NE(open(args), nullptr) << err_;
        // Only the summary prefix is compared, because other messages may follow it in err_.
        EXPECT_EQ(err_.substr(0, c.summary.size()), c.summary) << err_;
        // Closed here and cleared so that the next open() and TearDown do not close it again.
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// Every case expects the same chain on stderr: connector_find_mode's error with its reason, then
// disp_kms_open naming the refused value, then disp_open's "unable to create display".
TEST_F(DisplayTest, ScreenThatDoesNotExistIsAnInvalidArgument) {
    const struct {
        std::vector<std::string> args;
        std::string why;  // what the set-up reports before the argument is refused
    } cases[] = {
        // a mode the connector lacks is not replaced by another one
        {{"-s", "4:640x480"}, ": failed to find mode \"640x480\"\n"},
        {{"-s", "5:1x1"}, ": failed to find mode \"1x1\"\n"},
        // no connector 7 or 99; connector 6 has no modes
        {{"-s", "7:1280x720"}, ": failed to find mode \"1280x720\"\n"},
        {{"-s", "99:800x480"}, ": failed to find mode \"800x480\"\n"},
        {{"-s", "6:1280x720"}, ": failed to find mode \"1280x720\"\n"},
        // a good screen does not excuse a bad one
        {{"-s", "5:800x480", "-s", "7:1280x720"}, ": failed to find mode \"1280x720\"\n"},
        {{"-s", "4@99:1280x720"}, ": no CRTC 99\n"},
    };
    for (const auto& c : cases) {
        Args args(c.args);
        // The refused value is always the last argument, which is also the last "-s" value in the
        // mixed good-and-bad case.
        EXPECT_EQ(open(args), nullptr) << c.args.back();
        EXPECT_NE(err_.find("ERROR:connector_find_mode:"), std::string::npos) << err_;
        EXPECT_NE(err_.find(c.why), std::string::npos) << err_;
        EXPECT_NE(err_.find("ERROR:disp_kms_open:"), std::string::npos) << err_;
        EXPECT_NE(err_.find(": invalid arg: " + c.args.back() + "\n"), std::string::npos) << err_;
        EXPECT_NE(err_.find(": unable to create display\n"), std::string::npos) << err_;
    }
    // A valid screen still opens after all the refusals, so the failed opens left the device
    // usable.
    Args good{"-s", "5:800x480"};
    EXPECT_NE(open(good), nullptr) << err_;
}

// The fps values are refused for not being a number, a missing value, being below zero, being
// above 240, overflowing, and having trailing text. "-t" accepts only 8, 16, 32 or auto. Each "-s"
// value is refused for a malformed form: no colon, a non-numeric id, an empty CRTC, or a
// 64-character mode name. Eleven "-s" options are refused at the last one.
TEST_F(DisplayTest, BadArgumentsGiveNoDisplay) {
    const std::string longName(64, 'x');
    std::vector<std::string> elevenConnectors;
    for (int i = 0; i < 11; ++i) {
        elevenConnectors.push_back("-s");
        elevenConnectors.push_back("4:1280x720");
    }
    const std::vector<std::string> cases[] = {
        {"--fps", "fast"},
        {"--fps"},
        {"--fps", "-5"},
        {"--fps", "241"},
        {"--fps", "99999999999"},
        {"--fps", "30x"},
        {"-t", "24"},
        {"-t", "tiled"},
        {"-t"},
        {"-s"},
        {"-s", "4"},
        {"-s", "x:1280"},
        {"-s", "4@:1280x720"},
        {"-s", "4:" + longName},
        elevenConnectors,
    };
    for (const auto& c : cases) {
        Args args(c);
        EXPECT_EQ(open(args), nullptr) << c[0] << " " << c.size();
        // The message names the last element: the bad value, or the option itself when its value
        // is missing.
        EXPECT_NE(err_.find(": invalid arg: " + c.back() + "\n"), std::string::npos) << err_;
        // The generic option is refused before the KMS display is tried.
        const bool generic = c[0] == "--fps";
        // For every option other than "--fps", both the KMS error and the final summary must
        // appear.
        EXPECT_EQ(err_.find("ERROR:disp_kms_open:") != std::string::npos, !generic) << err_;
        EXPECT_EQ(err_.find(": unable to create display\n") != std::string::npos, !generic) << err_;
    }
    // A value another parser took reads as missing.
    Args taken{"--fps", "30"};
    // Nulling the value slot, as a parser that consumed it would, makes the option look as if its
    // value were missing, so the message names "--fps" itself.
    taken.argv()[2] = nullptr;
    EXPECT_EQ(open(taken), nullptr);
    EXPECT_NE(err_.find(": invalid arg: --fps\n"), std::string::npos) << err_;
    // A refused open gives its descriptor back: the next open works.
    Args good{"-s", "4:1280x720"};
    EXPECT_NE(open(good), nullptr) << err_;
}

// Sixty-three characters is the longest mode name that is taken as a name. The 64-character one in
// the test above is refused for its form instead.
TEST_F(DisplayTest, ModeNameOfSixtyThreeCharactersIsReadWhole) {
    const std::string name(63, 'm');
    Args args{"-s", "4:" + name};
    EXPECT_EQ(open(args), nullptr);
    // Read whole and looked up: refused for the missing mode, not the argument's form.
    EXPECT_NE(err_.find(": failed to find mode \"" + name + "\"\n"), std::string::npos) << err_;
}

// "0" means the rate is not forced (per the help text) and "240" is the upper bound; "241" is
// refused in the bad-arguments test.
TEST_F(DisplayTest, ForcedRateFromZeroToTwoHundredForty) {
    for (const char* fps : {"0", "1", "240"}) {
        Args args{"--fps", fps};
        ASSERT_NE(open(args), nullptr) << err_;
        // std::stoi turns the string back into the number that rtctl.fps is expected to hold.
        EXPECT_EQ(disp_->rtctl.fps, std::stoi(fps));
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// Each option this layer knows is replaced by nullptr in argv. "-c" and its value and "-x" belong
// to other parsers and must stay.
TEST_F(DisplayTest, ConsumedOptionsBecomeNullAndOthersStay) {
    Args args{"--debug", "-c", "640x360@YUYV", "--fps", "30",        "-1", "-t",
              "auto",    "-s", "4:1280x720",   "-nm",   "--no-post", "-x"};
    ASSERT_NE(open(args), nullptr) << err_;
    // Indexed by argv position. Entry 0 comes before the options and is not checked; then, for
    // example, 4 and 5 are "--fps" and "30", and 13 is "-x".
    const bool consumed[] = {false, true, false, false, true, true, true,
                             true,  true, true,  true,  true, true, false};
    for (int i = 1; i < args.argc(); ++i) EXPECT_EQ(args.at(i) == nullptr, consumed[i]) << "argument " << i;
    EXPECT_EQ(debug, 1);
    EXPECT_EQ(disp_->rtctl.fps, 30);
    // "-1" turned off multiplanar buffers for the whole display.
    EXPECT_FALSE(disp_->multiplanar);
    // The three notices are expected in this order and back to back: debug, forced rate, no
    // posting.
    EXPECT_NE(
        err_.find("Enabling dynamic debug.\nForcing playback rate at 30 fps.\nDisabling buffers posting.\n"),
        std::string::npos)
        << err_;
}

// The help texts are compared byte for byte, so any wording or tab change must be made here too.
// disp_usage prints the generic part and then the exact KMS text.
TEST_F(DisplayTest, HelpTexts) {
    const std::string kms =
        "KMS Display Options:\n\t-1 \t\tforce single-plane buffers\n\t-t <tiled-mode>\t8, 16, 32, or auto\n"
        "\t-s <connector_id>:<mode>\tset a mode\n\t-s <connector_id>@<crtc_id>:<mode>\tset a mode\n";
    EXPECT_EQ(stderrOf([] { disp_kms_usage(); }), kms);
    EXPECT_EQ(
        stderrOf([] { disp_usage(); }),
        "Generic Display options:\n\t--debug\tTurn on debug messages.\n"
        "\t--fps <fps>\tforce playback rate (0 means \"do not force\")\n"
        "\t--no-post\tDo not post buffers (disables screen updates) for benchmarking. Rate can still be "
        "controlled.\n" +
            kms);
}

// With the device node made missing, the open fails at its first step and the chain still ends
// with the generic summary.
TEST_F(DisplayTest, DeviceThatCannotBeOpened) {
    board::setDeviceMissing("/dev/dri/card0", true);
    Args args{};
    EXPECT_EQ(open(args), nullptr);
    EXPECT_NE(err_.find("ERROR:disp_kms_open:"), std::string::npos) << err_;
    EXPECT_NE(err_.find(": could not open drm device: "), std::string::npos) << err_;
    EXPECT_NE(err_.find(": unable to create display\n"), std::string::npos) << err_;
}

// Each round makes one of the two resource queries fail with EIO and expects the message naming
// that query.
TEST_F(DisplayTest, ResourcesThatCannotBeRead) {
    const unsigned long requests[] = {DRM_IOCTL_MODE_GETRESOURCES, DRM_IOCTL_MODE_GETPLANERESOURCES};
    const char* messages[] = {": drmModeGetResources failed: ", ": drmModeGetPlaneResources failed: "};
    for (int i = 0; i < 2; ++i) {
        drm().failIoctl(requests[i], EIO);
        Args args{};
        EXPECT_EQ(open(args), nullptr);
        EXPECT_NE(err_.find(messages[i]), std::string::npos) << err_;
    }
}

// The same open, allocate, post and close sequence runs twice, so a display must open and post
// again after the previous one closed.
TEST_F(DisplayTest, DisplayOpensAgainAfterTheLastOneClosed) {
    for (int i = 0; i < 2; ++i) {
        Args args{"-s", "4:1280x720"};
        ASSERT_NE(open(args), nullptr) << err_;
        buffer** bufs = disp_->get_buffers(disp_, 1);
        ASSERT_NE(bufs, nullptr);
        EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0);
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// ---- buffers ----------------------------------------------------------------------

struct BufferCase {
    std::vector<std::string> args;
    uint32_t fourcc;
    uint32_t width, height;
    int nbo;
    uint32_t pitch0, pitch1;
    bool multiplanar;
};

// Untiled pitches are width times bytes per pixel: 320 × 4 = 1280 for code 0 and RGB32, 320 × 3 =
// 960 for the 24-bit formats, and 320 × 2 = 640 for YUYV and UYVY. NV12 has two planes of 320
// bytes each, in two objects or, with "-1", in one. In every tiled case the pitch is 4096.
TEST_F(DisplayTest, BufferFormatsTilingAndPitches) {
    const BufferCase cases[] = {
        {{}, 0, 320, 180, 1, 1280, 0, true},
        {{}, V4L2_PIX_FMT_BGR24, 320, 180, 1, 960, 0, true},
        {{}, V4L2_PIX_FMT_RGB24, 320, 180, 1, 960, 0, true},
        {{}, V4L2_PIX_FMT_RGB32, 320, 180, 1, 1280, 0, true},
        {{}, DRM_FORMAT_RGB888, 320, 180, 1, 960, 0, true},
        {{}, V4L2_PIX_FMT_YUYV, 320, 180, 1, 640, 0, true},
        {{}, V4L2_PIX_FMT_UYVY, 320, 180, 1, 640, 0, true},
        {{}, V4L2_PIX_FMT_NV12, 320, 180, 2, 320, 320, true},
        {{"-1"}, V4L2_PIX_FMT_NV12, 320, 180, 1, 320, 320, false},
        // "auto" and 32 pick the container by depth; 24-bit stays untiled
        {{"-t", "auto"}, 0, 320, 180, 1, 4096, 0, true},
        {{"-t", "32"}, V4L2_PIX_FMT_YUYV, 320, 180, 1, 4096, 0, true},
        {{"-t", "auto"}, V4L2_PIX_FMT_BGR24, 320, 180, 1, 960, 0, true},
        {{"-t", "32"}, V4L2_PIX_FMT_NV12, 320, 180, 2, 4096, 4096, true},
        // 8 and 16 keep their container for every depth
        {{"-t", "8"}, V4L2_PIX_FMT_BGR24, 320, 180, 1, 4096, 0, true},
        {{"-t", "16"}, 0, 320, 180, 1, 4096, 0, true},
    };
    for (const BufferCase& c : cases) {
        Args args(c.args);
        ASSERT_NE(open(args), nullptr) << err_;
        buffer* buf = alloc_buffer(disp_, c.fourcc, c.width, c.height, true);
        ASSERT_NE(buf, nullptr) << std::hex << c.fourcc;
        // Code 0 is allocated with a 32-bit pitch but is still reported as 0.
        EXPECT_EQ(buf->fourcc, c.fourcc) << "the requested code stays";
        EXPECT_EQ(buf->nbo, c.nbo) << std::hex << c.fourcc;
        EXPECT_EQ(buf->pitches[0], c.pitch0) << std::hex << c.fourcc;
        EXPECT_EQ(buf->pitches[1], c.pitch1) << std::hex << c.fourcc;
        EXPECT_EQ(buf->multiplanar, c.multiplanar);
        EXPECT_FALSE(buf->noScale);
        // NV12 planes are exported as soon as they are made
        const bool exported = c.fourcc == V4L2_PIX_FMT_NV12;
        // A positive descriptor means the plane was exported. The second one exists only when the
        // planes live in separate objects.
        EXPECT_EQ(buf->fd[0] > 0, exported);
        EXPECT_EQ(buf->fd[1] > 0, exported && c.multiplanar);
        unsigned char* px[2] = {nullptr, nullptr};
        // get_framebuf fills px with pointers to the planes' pixels; only the first is checked.
        EXPECT_EQ(get_framebuf(buf, px), 0);
        EXPECT_NE(px[0], nullptr);
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// Three refusals follow: an unknown pixel code, a framebuffer the device rejects, and an object
// allocation that runs out of memory part way through a batch.
TEST_F(DisplayTest, UnknownFormatAndRefusedFramebuffer) {
    Args args{};
    ASSERT_NE(open(args), nullptr);
    std::string err = stderrOf(
        [&] { EXPECT_EQ(alloc_buffer(disp_, v4l2_fourcc('X', 'Y', 'Z', 'W'), 32, 32, true), nullptr); });
    EXPECT_NE(err.find("ERROR:alloc_buffer:"), std::string::npos) << err;
    EXPECT_NE(err.find(": invalid format: 0x57"), std::string::npos) << err;

    // The object count before the failures is the baseline against which the leak checks compare.
    const size_t objects = drm().objectCount();
    drm().failIoctl(DRM_IOCTL_MODE_ADDFB2, EINVAL);
    // The NV12 objects are created first, so the rejected framebuffer must still leave the count
    // unchanged.
    err = stderrOf([&] { EXPECT_EQ(alloc_buffer(disp_, V4L2_PIX_FMT_NV12, 64, 64, true), nullptr); });
    EXPECT_NE(err.find(": drmModeAddFB2 failed: Invalid argument (-22)\n"), std::string::npos) << err;
    EXPECT_EQ(drm().objectCount(), objects) << "the refused buffer's objects are given back";

    drm().failIoctl(DRM_IOCTL_OMAP_GEM_NEW, ENOMEM, 1, 2);
    err = stderrOf([&] { EXPECT_EQ(disp_->get_vid_buffers(disp_, 3, V4L2_PIX_FMT_YUYV, 64, 64), nullptr); });
    EXPECT_NE(err.find("ERROR:alloc_buffers:"), std::string::npos) << err;
    EXPECT_NE(err.find(": allocation failed\n"), std::string::npos) << err;
    EXPECT_EQ(drm().objectCount(), objects) << "buffers made before the failure are given back";
}

// disp_get_vid_buffers fills the free list in array order, and disp_put_vid_buffer appends to its
// tail.
TEST_F(DisplayTest, FreeListGivesBuffersBackFirstInFirstOut) {
    Args args{};
    ASSERT_NE(open(args), nullptr);
    EXPECT_EQ(disp_get_vid_buffer(disp_), nullptr) << "empty list";
    buffer** bufs = disp_get_vid_buffers(disp_, 3, V4L2_PIX_FMT_YUYV, 64, 32);
    ASSERT_NE(bufs, nullptr);
    EXPECT_EQ(disp_->buf, bufs);
    EXPECT_EQ(disp_get_vid_buffer(disp_), bufs[0]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), bufs[1]);
    // After bufs[0] and bufs[1] are taken, only bufs[2] is left. Putting back 1 and then 0 makes
    // the order 2, 1, 0.
    disp_put_vid_buffer(disp_, bufs[1]);
    disp_put_vid_buffer(disp_, bufs[0]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), bufs[2]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), bufs[1]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), bufs[0]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), nullptr);

    // Taking a buffer waits for the device with a prepare/finish pair on its first object.
    const uint32_t handle = omap_bo_handle(bufs[2]->bo[0]);
    // bufs[2] was taken exactly once, so its first object saw one prepare and one finish.
    EXPECT_EQ(drm().cpuPrepCount(handle), 1);
    EXPECT_EQ(drm().cpuFiniCount(handle), 1);

    // A new allocation starts the list afresh.
    buffer** again = disp_get_vid_buffers(disp_, 2, V4L2_PIX_FMT_YUYV, 64, 32);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(disp_get_vid_buffer(disp_), again[0]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), again[1]);
    EXPECT_EQ(disp_get_vid_buffer(disp_), nullptr);
    free(bufs);
}

// Each multiplanar NV12 buffer owns two objects, so two buffers add 4.
TEST_F(DisplayTest, FreeBuffersClosesExportsAndDeletesObjects) {
    Args args{};
    ASSERT_NE(open(args), nullptr);
    const size_t before = drm().objectCount();
    ASSERT_NE(disp_get_vid_buffers(disp_, 2, V4L2_PIX_FMT_NV12, 64, 32), nullptr);
    EXPECT_EQ(drm().objectCount(), before + 4);
    disp_free_buffers(disp_, 5);  // more than there are: only the two are released
    EXPECT_EQ(drm().objectCount(), before);
    EXPECT_EQ(disp_->buf, nullptr);
    // Releasing with nothing left is expected to pass without a failure.
    disp_free_buffers(disp_, 2);  // nothing left
}

// F_GETFD fails on a descriptor that is closed, so -1 means the export was closed.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Objects expected: 1 for the screen, 3 for the BGR24 array, and 3 × 2 = 6 for the NV12 array, 10
// in all.
TEST_F(DisplayTest, ShutdownReleasesEveryArrayPointedAtInTurn) {
    Args args{"-s", "5:800x480"};
    ASSERT_NE(open(args), nullptr);
    const size_t before = drm().objectCount();
    // The application's arrays in the order it makes them: screen, VPE output, capture.
    buffer** screen = disp_->get_buffers(disp_, 1);
    buffer** output = disp_get_vid_buffers(disp_, 3, V4L2_PIX_FMT_BGR24, 64, 32);
    buffer** capture = disp_get_vid_buffers(disp_, 3, V4L2_PIX_FMT_NV12, 64, 32);
    ASSERT_TRUE(screen && output && capture);
    EXPECT_EQ(drm().objectCount(), before + 1 + 3 + 6);
    std::vector<int> exported;
    // The six NV12 export descriptors are kept so they can be checked as closed once their array
    // is released.
    for (int i = 0; i < 3; ++i) exported.insert(exported.end(), {capture[i]->fd[0], capture[i]->fd[1]});

    // Released in another order, each through the display's array pointer.
    for (buffer** array : {output, capture, screen}) {
        // disp_free_buffers releases the array that disp_->buf points at and then clears the
        // pointer, so each array is pointed at in turn.
        disp_->buf = array;
        disp_free_buffers(disp_, 3);
        EXPECT_EQ(disp_->buf, nullptr);
    }
    EXPECT_EQ(drm().objectCount(), before);
    for (int fd : exported) EXPECT_FALSE(isOpen(fd)) << "descriptor " << fd;

    // An array released before is not walked or freed again (after a failed
    // release above it may not have been released at all).
    if (HasFailure()) return;
    // The capture array was already released; it must be recognised and refused with a message,
    // and the object count must stay unchanged.
    disp_->buf = capture;
    const std::string err = stderrOf([&] { disp_free_buffers(disp_, 3); });
    EXPECT_NE(err.find("ERROR:free_buffers:"), std::string::npos) << err;
    EXPECT_NE(err.find(": not a buffer array of this display: "), std::string::npos) << err;
    EXPECT_EQ(drm().objectCount(), before);
    // Cleared so that the close in TearDown does not see the stale array.
    disp_->buf = nullptr;
}

// ---- posts --------------------------------------------------------------------------

TEST_F(DisplayTest, WholeScreenPostSetsTheModeOnceThenFlips) {
    // Two screens make one framebuffer of 1280 + 800 = 2080 by max(720, 480) = 720.
    Args args{"-s", "4:1280x720", "-s", "5:800x480"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 2);
    ASSERT_NE(bufs, nullptr);
    EXPECT_EQ(bufs[0]->width, 2080u);
    EXPECT_EQ(bufs[0]->height, 720u);

    std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
    // CRTCs 18 and 19 are the ones the emulated connectors 4 and 5 are driven by when no CRTC is
    // given.
    EXPECT_NE(err.find("Setting mode 1280x720 on connector 4, crtc 18\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Setting mode 800x480 on connector 5, crtc 19\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Page flip: frame=1, sec="), std::string::npos) << err;
    EXPECT_NE(err.find(", remaining=0\n"), std::string::npos) << err;
    // The screens show side by side slices of the one framebuffer.
    EXPECT_EQ(drm().crtc(18).x, 0u);
    EXPECT_EQ(drm().crtc(19).x, 1280u);
    EXPECT_EQ(drm().crtc(18).connector, 4u);
    EXPECT_EQ(drm().crtc(19).mode.vdisplay, 480);

    // The modes are already set, so the second post only flips. The first post's flip makes the
    // count 2 on each CRTC.
    err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[1]), 0); });
    EXPECT_EQ(err.find("Setting mode"), std::string::npos) << err;
    EXPECT_EQ(drm().crtc(18).flips, 2u);
    EXPECT_EQ(drm().crtc(19).flips, 2u);
    // Both CRTCs show the same framebuffer, each at its own offset.
    EXPECT_EQ(drm().crtc(18).fb, drm().crtc(19).fb);
}

// Connector 4 is normally on CRTC 18; "@19" moves it, and 18 must stay without a mode.
TEST_F(DisplayTest, ExplicitCrtcReplacesTheEncodersOne) {
    Args args{"-s", "4@19:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    const std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
    EXPECT_NE(err.find("Setting mode 1280x720 on connector 4, crtc 19\n"), std::string::npos) << err;
    EXPECT_TRUE(drm().crtc(19).modeValid);
    EXPECT_FALSE(drm().crtc(18).modeValid);
}

// With no screens, or with a screen that has no CRTC, both kinds of post return 0, print nothing
// and leave CRTC 18 without a mode.
TEST_F(DisplayTest, EntriesWithoutModeOrCrtcAreSkippedByPosts) {
    drm().setConnectorEncoder(4, 0);  // connector 4 has no current encoder: no CRTC
    const std::vector<std::string> cases[] = {{}, {"-s", "4:1280x720"}};
    for (const auto& c : cases) {
        Args args(c);
        ASSERT_NE(open(args), nullptr) << err_;
        buffer* buf = alloc_buffer(disp_, 0, 1280, 720, true);
        ASSERT_NE(buf, nullptr);
        const std::string err = stderrOf([&] {
            EXPECT_EQ(disp_post_buffer(disp_, buf), 0);
            EXPECT_EQ(disp_post_vid_buffer(disp_, buf, 0, 0, 320, 180), 0);
        });
        EXPECT_EQ(err, "");
        EXPECT_FALSE(drm().crtc(18).modeValid);
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// Three ways to leave connector 4 without a CRTC. In each, open still succeeds with a hint naming
// the "-s 4@<crtc_id>" form, posts do nothing, and naming CRTC 18 explicitly lights it.
TEST_F(DisplayTest, ScreenNotLitAtBootIsReportedAndCanBeGivenACrtc) {
    const struct {
        void (*unlit)();
        const char* how;
    } topologies[] = {
        {[] { drm().setConnectorEncoder(4, 0); }, "no current encoder"},
        {[] { drm().setEncoderCrtc(14, 0); }, "an encoder on CRTC 0"},
        {[] {
             // Each pair reads encoder:CRTC, as in setEncoderCrtc(14, 0) above. The variable is
             // unset straight after it is read, so later configuration does not pick it up.
             setenv("BOARD_DRM_ENCODER_CRTC", "15:19,14:0", 1);
             drm().configureFromEnvironment();
             unsetenv("BOARD_DRM_ENCODER_CRTC");
         },
         "an encoder on CRTC 0 from the environment"},
    };
    for (const auto& t : topologies) {
        SCOPED_TRACE(t.how);
        // Restores the default topology, since each case's change would otherwise persist into the
        // next.
        board::reset();
        t.unlit();
        Args dark{"-s", "4:1280x720"};
        ASSERT_NE(open(dark), nullptr) << err_;
        EXPECT_NE(err_.find("ERROR:connector_find_mode:"), std::string::npos) << err_;
        EXPECT_NE(
            err_.find(
                ": no CRTC drives connector 4: it is not shown (choose one: -s 4@<crtc_id>:1280x720)\n"),
            std::string::npos)
            << err_;
        buffer** bufs = disp_->get_buffers(disp_, 1);
        ASSERT_NE(bufs, nullptr);
        // The post returns 0 without writing anything, and CRTC 18 stays without a mode.
        EXPECT_EQ(stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); }), "");
        EXPECT_FALSE(drm().crtc(18).modeValid);
        disp_->close(disp_);
        disp_ = nullptr;

        Args chosen{"-s", "4@18:1280x720"};
        ASSERT_NE(open(chosen), nullptr) << err_;
        // With the CRTC given, the set-up reports no error.
        EXPECT_EQ(err_.find("ERROR"), std::string::npos) << err_;
        bufs = disp_->get_buffers(disp_, 1);
        ASSERT_NE(bufs, nullptr);
        stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
        EXPECT_TRUE(drm().crtc(18).modeValid);
        disp_->close(disp_);
        disp_ = nullptr;
    }
}

// The dark screen still takes its 1280 pixels, so screen 5 keeps x = 1280 and the width stays
// 2080.
TEST_F(DisplayTest, ScreenWithoutCrtcKeepsItsSliceOfTheFramebuffer) {
    drm().setConnectorEncoder(4, 0);
    Args args{"-s", "4:1280x720", "-s", "5:800x480"};
    ASSERT_NE(open(args), nullptr);
    EXPECT_EQ(disp_->width, 2080u);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
    EXPECT_TRUE(drm().crtc(19).modeValid);
    EXPECT_EQ(drm().crtc(19).x, 1280u);
}

// A refused flip returns its negative errno at once (well under 2 s) instead of waiting for an
// event that will not come. The next post is not held back by it.
TEST_F(DisplayTest, RefusedFlipIsReportedAndNotWaitedFor) {
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    drm().failIoctl(DRM_IOCTL_MODE_PAGE_FLIP, EBUSY);
    const auto start = std::chrono::steady_clock::now();
    std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), -EBUSY); });
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_NE(err.find("ERROR:post_buffer:"), std::string::npos) << err;
    EXPECT_NE(err.find(": Could not post buffer on crtc 18: Device or resource busy (-16)\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("Timeout"), std::string::npos) << err;
    // The next post goes through without waiting for the flip that never was.
    err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
    EXPECT_NE(err.find("remaining=0\n"), std::string::npos) << err;

    // A second display is opened with disp_kms_open directly, skipping the generic options, while
    // the first is still open. A refused mode set on CRTC 19 returns -EINVAL.
    drm().failIoctl(DRM_IOCTL_MODE_SETCRTC, EINVAL);
    Args second{"-s", "5:800x480"};
    display* other = disp_kms_open(second.argc(), second.argv());
    ASSERT_NE(other, nullptr);
    buffer* buf = alloc_buffer(other, 0, 800, 480, true);
    err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(other, buf), -EINVAL); });
    EXPECT_NE(err.find(": Could not post buffer on crtc 19: Invalid argument (-22)\n"), std::string::npos)
        << err;
    other->close(other);
}

// CRTC 18 was lit by an earlier display. When the new mode set is refused, the post returns the
// error but still flips to the new buffer and waits for that flip.
TEST_F(DisplayTest, RefusedModeSetStillFlipsAScreenThatIsLit) {
    // An earlier display lit CRTC 18 and went away.
    Args first{"-s", "4:1280x720"};
    ASSERT_NE(open(first), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
    // A copy of the state, taken so the flip count and framebuffer can be compared after the
    // second display posts.
    const board::DrmCrtcState lit = drm().crtc(18);
    disp_->close(disp_);
    disp_ = nullptr;

    Args second{"-s", "4:1280x720"};
    ASSERT_NE(open(second), nullptr);
    bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    drm().failIoctl(DRM_IOCTL_MODE_SETCRTC, EBUSY);
    const std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), -EBUSY); });
    EXPECT_NE(err.find(": Could not post buffer on crtc 18: Device or resource busy (-16)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Page flip: "), std::string::npos) << "the flip is waited for: " << err;
    EXPECT_EQ(drm().crtc(18).flips, lit.flips + 1);
    EXPECT_NE(drm().crtc(18).fb, lit.fb) << "the new buffer is shown";
}

// Flip completions are dropped, so the wait ends with -ETIMEDOUT and a timeout message.
TEST_F(DisplayTest, FlipEventThatNeverComesTimesOut) {
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    drm().dropFlipEvents(true);
    const std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), -ETIMEDOUT); });
    EXPECT_NE(err.find("ERROR:post_buffer:"), std::string::npos) << err;
    EXPECT_NE(err.find(": Timeout waiting for flip complete: Connection timed out (0)\n"), std::string::npos)
        << err;
}

// A failed read of the flip event ends the wait with its negative errno, except EAGAIN, which
// counts as success with no message. In no case is a timeout reported.
TEST_F(DisplayTest, FlipEventThatCannotBeReadEndsTheWaitUnlessItIsEagain) {
    const struct {
        int err;
        int result;
        const char* message;
    } cases[] = {
        {EAGAIN, 0, ""},
        {EINTR, -EINTR, ": Could not read flip event: Interrupted system call (-4)\n"},
        {EFAULT, -EFAULT, ": Could not read flip event: Bad address (-14)\n"},
    };
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        drm().failEventReads(c.err);
        std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), c.result); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("Timeout"), std::string::npos) << err;
        // The event stays queued: the next post takes it and its own.
        err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0); });
        EXPECT_NE(err.find("remaining=0\n"), std::string::npos) << err;
    }
}

// A signal every 20 ms: one that comes before the wait starts interrupts
// nothing, so they go on until the post has returned. A wait that goes on
// after a signal is ended by its own time-out once they stop (after 10 s).
constexpr int kSignalsAtMost = 500;
volatile sig_atomic_t signalsSeen = 0;
timer_t signalTimer;

// Uses only a sig_atomic_t update and timer_settime. After 500 signals it stops the timer, which
// bounds the signals to about 10 s.
void countSignal(int) {
    signalsSeen = signalsSeen + 1;
    if (signalsSeen >= kSignalsAtMost) {
        const struct itimerspec off = {};
        timer_settime(signalTimer, 0, &off, nullptr);
    }
}

// Even with SA_RESTART on the handler, a signal during the wait for a flip that never comes must
// end the post with -EINTR.
TEST_F(DisplayTest, SignalEndsTheFlipWaitAtOnce) {
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    drm().dropFlipEvents(true);

    // As trackpilot's handlers are: SA_RESTART, which select() ignores.
    struct sigaction action = {}, previous = {};
    action.sa_handler = countSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    struct sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    // A monotonic timer that raises SIGUSR1 each time it expires.
    ASSERT_EQ(timer_create(CLOCK_MONOTONIC, &event, &signalTimer), 0);
    struct itimerspec every = {};
    // 20,000,000 ns = 20 ms for both the first expiry and the repeat.
    every.it_interval.tv_nsec = 20000000;
    every.it_value.tv_nsec = 20000000;
    signalsSeen = 0;
    ASSERT_EQ(timer_settime(signalTimer, 0, &every, nullptr), 0);

    const std::string err = stderrOf([&] { EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), -EINTR); });
    // The timer is deleted and the old handler restored before the checks, so a failed check
    // leaves no signals running.
    timer_delete(signalTimer);
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(signalsSeen, 0);
    EXPECT_NE(err.find(": Timeout waiting for flip complete: Interrupted system call (-1)\n"),
              std::string::npos)
        << err;
}

// With "--no-post", both kinds of post return 0 and CRTC 18 never gets a mode.
TEST_F(DisplayTest, NoPostSkipsTheDeviceButCountsAsSuccess) {
    Args args{"--no-post", "-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer** bufs = disp_->get_buffers(disp_, 1);
    ASSERT_NE(bufs, nullptr);
    EXPECT_EQ(disp_post_buffer(disp_, bufs[0]), 0);
    EXPECT_EQ(disp_post_vid_buffer(disp_, bufs[0], 0, 0, 64, 64), 0);
    EXPECT_FALSE(drm().crtc(18).modeValid);
}

TEST_F(DisplayTest, ForcedRateHoldsPosts) {
    board::clock::enable();
    Args args{"--no-post", "--fps", "20"};
    ASSERT_NE(open(args), nullptr);
    buffer* buf = alloc_buffer(disp_, 0, 64, 64, true);
    ASSERT_NE(buf, nullptr);
    const int64_t start = board::clock::monotonicUs();
    for (int i = 0; i < 5; ++i) EXPECT_EQ(disp_post_buffer(disp_, buf), 0);
    // Four intervals of 50 ms between five posts.
    EXPECT_GE(board::clock::monotonicUs() - start, 200000);
    // At 20 fps each interval is 50 ms, so five posts take at least 200 ms; the bound allows 60 ms
    // of slack.
    EXPECT_LT(board::clock::monotonicUs() - start, 260000);
}

TEST_F(DisplayTest, VideoPostPlacesOrStretchesTheBuffer) {
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_BGR24, 320, 180, true);
    ASSERT_NE(buf, nullptr);

    buf->noScale = true;
    EXPECT_EQ(disp_post_vid_buffer(disp_, buf, 100, 50, 320, 180), 0);
    uint32_t id = 0;
    // The plane chosen is not fixed, so whichever of the emulated planes 16, 17 and 20 holds a
    // framebuffer is the one used.
    for (uint32_t candidate : {16u, 17u, 20u})
        if (drm().plane(candidate).fb) id = candidate;
    ASSERT_NE(id, 0u) << "a plane shows the buffer";
    board::DrmPlaneState p = drm().plane(id);
    EXPECT_EQ(p.crtc, 18u);
    EXPECT_EQ(p.crtcX, 100);
    EXPECT_EQ(p.crtcY, 50);
    EXPECT_EQ(p.crtcW, 320u);
    EXPECT_EQ(p.crtcH, 180u);
    EXPECT_EQ(p.srcX, 0u);
    EXPECT_EQ(p.srcW, 320u << 16);

    buf->noScale = false;
    EXPECT_EQ(disp_post_vid_buffer(disp_, buf, 10, 20, 300, 160), 0);
    p = drm().plane(id);
    EXPECT_EQ(p.crtcX, 0);
    EXPECT_EQ(p.crtcW, 1280u);
    EXPECT_EQ(p.crtcH, 720u);
    EXPECT_EQ(p.srcX, 10u << 16);
    EXPECT_EQ(p.srcY, 20u << 16);
    EXPECT_EQ(p.srcW, 300u << 16);
    EXPECT_EQ(p.srcH, 160u << 16);
}

// A refused plane set returns -EINVAL with "failed to enable plane". When no plane can be read for
// CRTC 19, the post returns -1 with "Could not find plane for crtc 19".
TEST_F(DisplayTest, VideoPostWithoutAPlaneOrWithARefusedOne) {
    Args args{"-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 320, 180, true);
    ASSERT_NE(buf, nullptr);
    drm().failIoctl(DRM_IOCTL_MODE_SETPLANE, EINVAL);
    std::string err = stderrOf([&] { EXPECT_EQ(disp_post_vid_buffer(disp_, buf, 0, 0, 320, 180), -EINVAL); });
    EXPECT_NE(err.find("ERROR:post_vid_buffer:"), std::string::npos) << err;
    EXPECT_NE(err.find(": failed to enable plane "), std::string::npos) << err;

    Args second{"-s", "5:800x480"};
    display* other = disp_kms_open(second.argc(), second.argv());
    ASSERT_NE(other, nullptr);
    drm().failIoctl(DRM_IOCTL_MODE_GETPLANE, ENOENT, -1);
    err = stderrOf([&] { EXPECT_EQ(disp_post_vid_buffer(other, buf, 0, 0, 320, 180), -1); });
    EXPECT_NE(err.find("Could not find plane for crtc 19\n"), std::string::npos) << err;
    other->close(other);
}

// With "-nm", the descriptor stays master until the first video post succeeds and drops mastership
// after it.
TEST_F(DisplayTest, NoMasterDropsMastershipAfterTheFirstVideoPost) {
    Args args{"-nm", "-s", "4:1280x720"};
    ASSERT_NE(open(args), nullptr);
    buffer* buf = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 320, 180, true);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(drm().isMaster(disp_->fd));
    EXPECT_EQ(disp_post_vid_buffer(disp_, buf, 0, 0, 320, 180), 0);
    EXPECT_FALSE(drm().isMaster(disp_->fd));
}

}  // namespace
