#ifndef TRACKPILOT_V4L2_H
#define TRACKPILOT_V4L2_H

// Camera capture on "/dev/video1": single-planar capture queue, frame memory
// imported as dma-buf descriptors of buffers the display module allocated.

#include <linux/videodev2.h>
#include <stdint.h>

#include "util.h"

struct v4l2 {
    int fd;
    int nbufs;                      // for the caller
    struct v4l2_buffer* v4l2bufs;   // for the caller
    struct buffer** bufs;           // for the caller
    struct v4l2_pix_format format;  // as VIDIOC_S_FMT left it: what the frames really are
};

void v4l2_usage(void);
// Null when the device cannot be used or the settings are zero.
struct v4l2* v4l2_open(uint32_t fourcc, uint32_t width, uint32_t height);
void v4l2_close(struct v4l2* v4l2);
int v4l2_reqbufs(struct v4l2* v4l2, uint32_t n);
int v4l2_streamon(struct v4l2* v4l2);
int v4l2_streamoff(struct v4l2* v4l2);
int v4l2_qbuf(struct v4l2* v4l2, int dmafd, int index);
// Blocks until a frame is ready; gives its index and stores its field code.
// -1 (errno kept, `field` untouched) when no buffer was dequeued.
int v4l2_dqbuf(struct v4l2* v4l2, int* field);

#endif
