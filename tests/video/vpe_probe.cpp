// Runs the VPE's whole calling order once, with one fault of the emulated
// board chosen by argv[1], so a test can watch the process end (exit status and
// the line on standard output). Prints "done" when nothing ended it.

#include <linux/videodev2.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "display-kms.h"
#include "omapdrm.h"
#include "vpe-common.h"
#include "vpe.h"

extern "C" {
#include <omap_drmif.h>
}

namespace {

struct Fault {
    const char* name;
    unsigned long request;
    int skip;
};

const Fault kVpeFaults[] = {
    {"s_ctrl", VIDIOC_S_CTRL, 0},       {"in_g_fmt_1", VIDIOC_G_FMT, 0}, {"in_s_fmt", VIDIOC_S_FMT, 0},
    {"in_g_fmt_2", VIDIOC_G_FMT, 1},    {"s_crop", VIDIOC_S_CROP, 0},    {"in_reqbufs", VIDIOC_REQBUFS, 0},
    {"out_g_fmt_1", VIDIOC_G_FMT, 2},   {"out_s_fmt", VIDIOC_S_FMT, 1},  {"out_g_fmt_2", VIDIOC_G_FMT, 3},
    {"out_reqbufs", VIDIOC_REQBUFS, 1}, {"out_qbuf", VIDIOC_QBUF, 0},    {"in_qbuf", VIDIOC_QBUF, 6},
    {"streamon", VIDIOC_STREAMON, 0},   {"out_dqbuf", VIDIOC_DQBUF, 0},  {"in_dqbuf", VIDIOC_DQBUF, 1},
    {"streamoff", VIDIOC_STREAMOFF, 0},
};

void applyFault(const char* name) {
    for (const Fault& f : kVpeFaults)
        if (!std::strcmp(f.name, name)) board::Vpe::instance().failIoctl(f.request, EIO, 1, f.skip);
    if (!std::strcmp(name, "missing")) board::setDeviceMissing("/dev/video0", true);
    if (!std::strcmp(name, "display")) board::OmapDrm::instance().failIoctl(DRM_IOCTL_OMAP_GEM_NEW, ENOMEM);
}

}  // namespace

int main(int argc, char** argv) {
    const char* fault = argc > 1 ? argv[1] : "";
    board::reset();
    applyFault(fault);
    char prog[] = "probe";
    char* dargv[] = {prog, nullptr};
    display* disp = disp_open(1, dargv);
    if (!disp) return 2;

    vpe* v = vpe_open();
    v->src.width = 64;
    v->src.height = 32;
    describeFormat("yuyv", &v->src);
    v->dst.width = 32;
    v->dst.height = 16;
    describeFormat("bgr24", &v->dst);
    v->translen = 1;
    v->disp = disp;
    vpe_input_init(v);
    vpe_output_init(v);
    for (int i = 0; i < VPE_NUMBUF; ++i) {
        buffer* in = alloc_buffer(disp, V4L2_PIX_FMT_YUYV, 64, 32, false);
        if (!in) return 3;
        v->input_buf_dmafd[i] = omap_bo_dmabuf(in->bo[0]);
    }
    for (int i = 0; i < VPE_NUMBUF; ++i) vpe_output_qbuf(v, i);
    vpe_stream_on(v->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_on(v->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    vpe_input_qbuf(v, std::strcmp(fault, "index") ? 0 : VPE_NUMBUF);
    vpe_output_dqbuf(v);
    vpe_input_dqbuf(v);
    vpe_stream_off(v->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_off(v->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    vpe_close(v);
    disp->close(disp);
    std::printf("done\n");
    return 0;
}
