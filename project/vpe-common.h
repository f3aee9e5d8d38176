#ifndef TRACKPILOT_VPE_COMMON_H
#define TRACKPILOT_VPE_COMMON_H

// The VPE memory-to-memory engine on "/dev/video0": scales, converts and
// deinterlaces camera frames into display buffers. Both queues are
// multi-planar and exchange frame memory as dma-buf descriptors.

#include <linux/videodev2.h>
#include <stdint.h>

#include "display-kms.h"

constexpr int VPE_NUMBUF = 6;

struct image_params {
    int width;
    int height;
    int fourcc;  // -1 for an unknown format name
    int size;    // bytes of the first plane; -1 for an unknown format name
    int size_uv;
    int coplanar;
    enum v4l2_colorspace colorspace;
    int numbuf;
};

struct vpe {
    int fd;
    int field;
    int deint;
    int translen;
    struct image_params src;
    struct image_params dst;
    struct v4l2_crop crop;
    int input_buf_dmafd[VPE_NUMBUF];
    int input_buf_dmafd_uv[VPE_NUMBUF];
    int output_buf_dmafd[VPE_NUMBUF];
    int output_buf_dmafd_uv[VPE_NUMBUF];
    struct display* disp;
    struct buffer** disp_bufs;
};

// Every failure below ends the process with status 1.
struct vpe* vpe_open(void);
int vpe_close(struct vpe* vpe);
// 1 for a known format name (fills fourcc, size, coplanar, colorspace), else 0.
int describeFormat(const char* format, struct image_params* image);
int vpe_input_init(struct vpe* vpe);
int vpe_output_init(struct vpe* vpe);
int vpe_input_qbuf(struct vpe* vpe, int index);
int vpe_output_qbuf(struct vpe* vpe, int index);
int vpe_stream_on(int fd, int type);
int vpe_stream_off(int fd, int type);
int vpe_input_dqbuf(struct vpe* vpe);
int vpe_output_dqbuf(struct vpe* vpe);
// true: converted frames are stretched over the screen; false: shown at their own size.
void vpe_output_fullscreen(struct vpe* vpe, bool bfull);

#endif
