// VPE conversion against the emulated "/dev/video0": format names, what the
// init steps hand the driver, the output buffers from the display, and the
// process ending with one line for every failure.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "display-kms.h"
#include "video_test_util.h"
#include "vpe-common.h"

extern "C" {
#include <omap_drmif.h>
}

using video_test::Args;
using video_test::stderrOf;

namespace {

board::Vpe& engine() { return board::Vpe::instance(); }

struct FormatCase {
    const char* name;
    int fourcc;
    int size;
    int coplanar;
    v4l2_colorspace colorspace;
};

TEST(DescribeFormat, NamesOfTheTable) {
    const FormatCase cases[] = {
        {"rgb24", V4L2_PIX_FMT_RGB24, 172800, 0, V4L2_COLORSPACE_SRGB},
        {"bgr24", 0x33524742, 172800, 0, V4L2_COLORSPACE_SRGB},
        {"argb32", V4L2_PIX_FMT_RGB32, 230400, 0, V4L2_COLORSPACE_SRGB},
        {"abgr32", V4L2_PIX_FMT_BGR32, 230400, 0, V4L2_COLORSPACE_SRGB},
        {"yuv444", V4L2_PIX_FMT_YUV444, 172800, 0, V4L2_COLORSPACE_SMPTE170M},
        {"yvyu", V4L2_PIX_FMT_YVYU, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"yuyv", V4L2_PIX_FMT_YUYV, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"uyvy", V4L2_PIX_FMT_UYVY, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"vyuy", V4L2_PIX_FMT_VYUY, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"nv16", V4L2_PIX_FMT_NV16, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"nv61", V4L2_PIX_FMT_NV61, 115200, 0, V4L2_COLORSPACE_SMPTE170M},
        {"nv12", 0x3231564E, 86400, 1, V4L2_COLORSPACE_SMPTE170M},
        {"nv21", V4L2_PIX_FMT_NV21, 86400, 1, V4L2_COLORSPACE_SMPTE170M},
    };
    for (const FormatCase& c : cases) {
        image_params p{};
        p.width = 320;
        p.height = 180;
        p.size_uv = 77;
        p.numbuf = 5;
        EXPECT_EQ(describeFormat(c.name, &p), 1) << c.name;
        EXPECT_EQ(p.fourcc, c.fourcc) << c.name;
        EXPECT_EQ(p.size, c.size) << c.name;
        EXPECT_EQ(p.coplanar, c.coplanar) << c.name;
        EXPECT_EQ(p.colorspace, c.colorspace) << c.name;
        EXPECT_EQ(p.size_uv, 77) << "never touched";
        EXPECT_EQ(p.numbuf, 5) << "never touched";
    }
}

TEST(DescribeFormat, UnknownNamesLeaveMinusOne) {
    for (const char* name : {"NV12", "BGR24", "bgr", "", "nv12 "}) {
        image_params p{};
        p.width = 320;
        p.height = 180;
        p.coplanar = 1;
        p.colorspace = V4L2_COLORSPACE_REC709;
        EXPECT_EQ(describeFormat(name, &p), 0) << name;
        EXPECT_EQ(p.fourcc, -1);
        EXPECT_EQ(p.size, -1);
        EXPECT_EQ(p.coplanar, 1) << "untouched";
        EXPECT_EQ(p.colorspace, V4L2_COLORSPACE_REC709) << "untouched";
    }
    image_params odd{};
    odd.width = 5;
    odd.height = 3;
    ASSERT_EQ(describeFormat("nv12", &odd), 1);
    EXPECT_EQ(odd.size, 22) << "15 x 1.5 truncated";
}

class VpeTest : public video_test::BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        Args args{};
        stderrOf([&] { disp_ = disp_open(args.argc(), args.argv()); });
        ASSERT_NE(disp_, nullptr);
        vpe_ = vpe_open();
        vpe_->disp = disp_;
        vpe_->translen = 3;
    }
    void TearDown() override {
        if (vpe_) vpe_close(vpe_);
        if (disp_) disp_->close(disp_);
        BoardTest::TearDown();
    }

    // Runs both init steps; their two information lines go to `info_`.
    void init(const char* src, int sw, int sh, const char* dst, int dw, int dh) {
        vpe_->src.width = sw;
        vpe_->src.height = sh;
        ASSERT_EQ(describeFormat(src, &vpe_->src), 1);
        vpe_->dst.width = dw;
        vpe_->dst.height = dh;
        ASSERT_EQ(describeFormat(dst, &vpe_->dst), 1);
        testing::internal::CaptureStderr();
        vpe_input_init(vpe_);
        vpe_output_init(vpe_);
        info_ = testing::internal::GetCapturedStderr();
    }

    display* disp_ = nullptr;
    vpe* vpe_ = nullptr;
    std::string info_;
};

TEST_F(VpeTest, InitHandsTheDriverBothSides) {
    init("nv12", 64, 32, "bgr24", 32, 16);
    EXPECT_EQ(info_,
              "vpe i/p: G_FMT: width = 64, height = 32, 4cc = NV12\n"
              "vpe o/p: G_FMT: width = 32, height = 16, 4cc = BGR3\n");
    EXPECT_EQ(engine().transactionLength(), 3);
    const v4l2_pix_format_mplane in = engine().inputFormat();
    EXPECT_EQ(in.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));
    EXPECT_EQ(in.colorspace, static_cast<uint32_t>(V4L2_COLORSPACE_SMPTE170M));
    const v4l2_pix_format_mplane out = engine().outputFormat();
    EXPECT_EQ(out.width, 32u);
    EXPECT_EQ(out.colorspace, static_cast<uint32_t>(V4L2_COLORSPACE_SRGB));
    // The input's plane sizes come from the driver; the output's stay as named.
    EXPECT_EQ(vpe_->src.size, 2048);
    EXPECT_EQ(vpe_->src.size_uv, 1024);
    EXPECT_EQ(vpe_->dst.size, 32 * 16 * 3);
    EXPECT_EQ(vpe_->src.numbuf, 6);
    EXPECT_EQ(vpe_->dst.numbuf, 6);
    // The whole input frame when no crop was asked for.
    EXPECT_EQ(vpe_->crop.type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE));
    const v4l2_rect crop = engine().crop();
    EXPECT_EQ(crop.left, 0);
    EXPECT_EQ(crop.width, 64u);
    EXPECT_EQ(crop.height, 32u);
}

TEST_F(VpeTest, DeinterlaceModeChoosesTheInputFieldOrder) {
    const struct {
        int deint;
        uint32_t field;
    } cases[] = {{0, V4L2_FIELD_TOP},
                 {1, V4L2_FIELD_ALTERNATE},
                 {2, V4L2_FIELD_SEQ_TB},
                 {3, V4L2_FIELD_ANY},
                 {-1, V4L2_FIELD_ANY}};
    for (const auto& c : cases) {
        board::reset();
        vpe_close(vpe_);
        vpe_ = vpe_open();
        vpe_->disp = disp_;
        vpe_->translen = 1;
        vpe_->deint = c.deint;
        init("yuyv", 64, 32, "bgr24", 32, 16);
        EXPECT_EQ(engine().requestedInputField(), c.field) << "deint " << c.deint;
    }
}

TEST_F(VpeTest, CropAskedForIsSentUnchanged) {
    vpe_->crop.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    vpe_->crop.c = {8, 0, 32, 16};
    init("yuyv", 64, 32, "bgr24", 32, 16);
    const v4l2_rect crop = engine().crop();
    EXPECT_EQ(crop.left, 8);
    EXPECT_EQ(crop.top, 0);
    EXPECT_EQ(crop.width, 32u);
    EXPECT_EQ(crop.height, 16u);
}

TEST_F(VpeTest, OutputBuffersComeFromTheDisplayExported) {
    init("yuyv", 64, 32, "nv12", 32, 16);
    ASSERT_NE(vpe_->disp_bufs, nullptr);
    for (int i = 0; i < VPE_NUMBUF; ++i) {
        buffer* b = vpe_->disp_bufs[i];
        EXPECT_EQ(b->fourcc, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));
        EXPECT_GT(vpe_->output_buf_dmafd[i], 0);
        EXPECT_EQ(b->fd[0], vpe_->output_buf_dmafd[i]);
        EXPECT_GT(vpe_->output_buf_dmafd_uv[i], 0);
        EXPECT_EQ(b->fd[1], vpe_->output_buf_dmafd_uv[i]);
    }
    // They are the display's free list, first one first.
    EXPECT_EQ(disp_get_vid_buffer(disp_), vpe_->disp_bufs[0]);
}

TEST_F(VpeTest, FullscreenChoiceSetsNoScaleOnEveryOutput) {
    init("yuyv", 64, 32, "bgr24", 32, 16);
    for (bool full : {true, false, true}) {
        vpe_output_fullscreen(vpe_, full);
        for (int i = 0; i < VPE_NUMBUF; ++i) EXPECT_EQ(vpe_->disp_bufs[i]->noScale, !full);
    }
}

TEST_F(VpeTest, FramesGoThroughInQueueOrderWithTheirFields) {
    init("yuyv", 64, 32, "bgr24", 32, 16);
    std::vector<buffer*> inputs;
    for (int i = 0; i < VPE_NUMBUF; ++i) {
        buffer* in = alloc_buffer(disp_, V4L2_PIX_FMT_YUYV, 64, 32, false);
        ASSERT_NE(in, nullptr);
        vpe_->input_buf_dmafd[i] = in->fd[0] = omap_bo_dmabuf(in->bo[0]);
        inputs.push_back(in);
    }
    for (int i = 0; i < VPE_NUMBUF; ++i) vpe_output_qbuf(vpe_, i);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    const uint32_t fields[] = {V4L2_FIELD_TOP, V4L2_FIELD_BOTTOM, V4L2_FIELD_TOP};
    const int order[] = {2, 0, 5};
    for (int f = 0; f < 3; ++f) {
        vpe_->field = static_cast<int>(fields[f]);
        vpe_input_qbuf(vpe_, order[f]);
        const int out = vpe_output_dqbuf(vpe_);
        EXPECT_EQ(out, f) << "outputs in the order they were queued";
        EXPECT_EQ(vpe_input_dqbuf(vpe_), order[f]);
        vpe_output_qbuf(vpe_, out);
    }
    EXPECT_EQ(engine().inputFields(), std::vector<uint32_t>(std::begin(fields), std::end(fields)));
    vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    for (buffer* in : inputs) {
        close(in->fd[0]);
        omap_bo_del(in->bo[0]);
        free(in);
    }
}

// ---- failures end the process -------------------------------------------------------

struct ProbeResult {
    int status;  // exit status, -1 when it did not exit
    std::string out;
};

// Runs the probe (through qemu-user in the armhf build) with one fault.
ProbeResult runProbe(const std::string& fault) {
    std::vector<std::string> words;
    std::istringstream emulator(PROBE_EMULATOR);
    for (std::string w; std::getline(emulator, w, '|');)
        if (!w.empty()) words.push_back(w);
    words.push_back(PROBE_PATH);
    words.push_back(fault);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return {-1, ""};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    ProbeResult result{-1, ""};
    char chunk[256];
    for (ssize_t n; rc == 0 && (n = read(out[0], chunk, sizeof(chunk))) > 0;) result.out.append(chunk, n);
    close(out[0]);
    if (rc != 0) return result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(VpeFailure, EveryFailureEndsTheProcessWithOneLine) {
    const struct {
        const char* fault;
        const char* line;
    } cases[] = {
        {"missing", "Cant open /dev/video0\n"},
        {"s_ctrl", "vpe: S_CTRL failed\n"},
        {"in_g_fmt_1", "vpe i/p: G_FMT_1 failed: Input/output error\n"},
        {"in_s_fmt", "vpe i/p: S_FMT failed: Input/output error\n"},
        {"in_g_fmt_2", "vpe i/p: G_FMT_2 failed: Input/output error\n"},
        {"s_crop", "error setting crop\n"},
        {"in_reqbufs", "vpe i/p: REQBUFS failed: Input/output error\n"},
        {"out_g_fmt_1", "vpe o/p: G_FMT_1 failed: Input/output error\n"},
        {"out_s_fmt", "vpe o/p: S_FMT failed: Input/output error\n"},
        {"out_g_fmt_2", "vpe o/p: G_FMT_2 failed: Input/output error\n"},
        {"out_reqbufs", "vpe o/p: REQBUFS failed: Input/output error\n"},
        {"display", "allocating display buffer failed\n"},
        {"out_qbuf", "vpe o/p: QBUF failed: Input/output error, index = 0\n"},
        {"in_qbuf", "vpe i/p: QBUF failed: Input/output error, index = 0\n"},
        {"index", "vpe i/p: QBUF failed: Invalid argument, index = 6\n"},
        {"streamon", "STREAMON failed,  10: Input/output error\n"},
        {"out_dqbuf", "vpe o/p: DQBUF failed: Input/output error\n"},
        {"in_dqbuf", "vpe i/p: DQBUF failed: Input/output error\n"},
        {"streamoff", "STREAMOFF failed, 10: Input/output error\n"},
    };
    for (const auto& c : cases) {
        const ProbeResult r = runProbe(c.fault);
        EXPECT_EQ(r.status, 1) << c.fault;
        EXPECT_EQ(r.out, c.line) << c.fault;
    }
    const ProbeResult clean = runProbe("none");
    EXPECT_EQ(clean.status, 0);
    EXPECT_EQ(clean.out, "done\n");
}

}  // namespace
