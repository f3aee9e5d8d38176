#ifndef TRACKPILOT_V4L2_H
#define TRACKPILOT_V4L2_H

// Camera capture on "/dev/video1": single-planar capture queue, frame memory
// imported as dma-buf descriptors of buffers the display module allocated.

#include <stdint.h>

#include "util.h"

struct v4l2_buffer;

struct v4l2 {
    int fd;
    int nbufs;                     // for the caller
    struct v4l2_buffer* v4l2bufs;  // for the caller
    struct buffer** bufs;          // for the caller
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
int v4l2_dqbuf(struct v4l2* v4l2, int* field);

#endif
