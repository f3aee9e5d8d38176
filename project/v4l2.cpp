/*
 * Opens the camera device, settles its frame format with the driver, and runs its single-planar
 * capture queue on dma-buf descriptors the caller supplies, so the driver allocates no frame
 * memory of its own. The calls go in the order v4l2_open, v4l2_reqbufs, one v4l2_qbuf per buffer,
 * v4l2_streamon, then v4l2_dqbuf and v4l2_qbuf in turn for each frame, and finally v4l2_streamoff
 * and v4l2_close. Every ioctl failure is reported on stderr under the operation's name.
 */
#include "v4l2.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char* kDevice = "/dev/video1";

// Gives the record back, closing the device it may hold.
struct v4l2* abandon(struct v4l2* v) {
    // open gives -1 on failure, so only a descriptor that was really opened gets closed; returning
    // null lets each failure path end with return abandon(v).
    if (v->fd >= 0) {
        close(v->fd);
    }
    free(v);
    return nullptr;
}

}  // namespace

void v4l2_usage(void) {
    MSG("V4L2 Capture Options:\n");
    MSG("\t-c WxH@fourcc\tset capture dimensions/format\n");
    MSG("\t-m\t\tdo MCF setup\n");
}

struct v4l2* v4l2_open(uint32_t fourcc, uint32_t width, uint32_t height) {
    char devname[20] = {0};
    snprintf(devname, sizeof(devname), "%s", kDevice);
    struct v4l2* v = static_cast<struct v4l2*>(calloc(1, sizeof(*v)));
    if (!v) {
        return nullptr;
    }
    v->fd = open(devname, O_RDWR);

    struct v4l2_format format;
    memset(&format, 0, sizeof(format));
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // Reading the current format first keeps each field not set below, such as field order and
    // colour space, at the driver's own value.
    int ret = ioctl(v->fd, VIDIOC_G_FMT, &format);
    if (ret < 0) {
        ERROR("VIDIOC_G_FMT failed: %s (%d)\n", strerror(errno), ret);
        return abandon(v);
    }
    format.fmt.pix.width = width;
    format.fmt.pix.height = height;
    format.fmt.pix.pixelformat = fourcc;
    // The zero check comes after G_FMT, so a device that cannot report its format fails first. The
    // code is copied into a five-byte array whose last byte stays zero, so it prints as text.
    if (!width || !height || !fourcc) {
        char code[5] = {0};
        memcpy(code, &fourcc, 4);
        ERROR("invalid capture settings '%dx%d@%4s'\n", width, height, code);
        return abandon(v);
    }
    ret = ioctl(v->fd, VIDIOC_S_FMT, &format);
    if (ret < 0) {
        ERROR("VIDIOC_S_FMT failed: %s (%d)\n", strerror(errno), ret);
        return abandon(v);
    }
    // The driver may have adjusted size, format or line length: frames come
    // as it says, not as asked.
    v->format = format.fmt.pix;
    return v;
}

void v4l2_close(struct v4l2* v4l2) {
    close(v4l2->fd);
    free(v4l2);
}

int v4l2_reqbufs(struct v4l2* v4l2, uint32_t n) {
    struct v4l2_requestbuffers reqbuf;
    memset(&reqbuf, 0, sizeof(reqbuf));
    reqbuf.count = n;
    reqbuf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    reqbuf.memory = V4L2_MEMORY_DMABUF;
    if (ioctl(v4l2->fd, VIDIOC_REQBUFS, &reqbuf) < 0) {
        ERROR("REQBUFS failed: %s\n\n", strerror(errno));
    }
    DBG("allocated buffers = %d\n\n", reqbuf.count);
    return 0;
}

namespace {

// One helper serves both v4l2_streamon and v4l2_streamoff; `op` carries the public caller's name,
// so the report names that caller and not this helper. It returns the ioctl's result, which is 0
// on success.
int stream(struct v4l2* v4l2, unsigned long request, const char* name, const char* op) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int ret = ioctl(v4l2->fd, request, &type);
    if (ret) {
        ERROR_AT(op, "%s failed: %s (%d)\n", name, strerror(errno), ret);
    }
    return ret;
}

}  // namespace

int v4l2_streamon(struct v4l2* v4l2) { return stream(v4l2, VIDIOC_STREAMON, "VIDIOC_STREAMON", __func__); }

int v4l2_streamoff(struct v4l2* v4l2) { return stream(v4l2, VIDIOC_STREAMOFF, "VIDIOC_STREAMOFF", __func__); }

int v4l2_qbuf(struct v4l2* v4l2, int dmafd, int index) {
    DBG("v4l2 buffer queue\n\n");
    struct v4l2_buffer buf;
    memset(&buf, 0, sizeof(buf));
    // `index` picks one of the slots v4l2_reqbufs asked for, and `dmafd` is the buffer the camera
    // writes into for that slot.
    buf.index = index;
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_DMABUF;
    buf.m.fd = dmafd;
    if (ioctl(v4l2->fd, VIDIOC_QBUF, &buf) < 0) {
        ERROR("QBUF failed: %s, index = %d\n\n", strerror(errno), index);
    }
    return 0;
}

int v4l2_dqbuf(struct v4l2* v4l2, int* field) {
    struct v4l2_buffer buf;
    memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_DMABUF;
    const int ret = ioctl(v4l2->fd, VIDIOC_DQBUF, &buf);
    if (ret) {
        // errno is saved here because strerror and the print may change it; it is put back so the
        // caller sees the ioctl's own error.
        const int err = errno;
        ERROR("VIDIOC_DQBUF failed: %s (%d)\n", strerror(err), ret);
        // The record holds no buffer: its zero index would pass for the
        // first buffer and hand out an old frame as new.
        errno = err;
        return -1;
    }
    // Only V4L2_FIELD_TOP prints as Top; every other field code prints as Bottom.
    DBG("vip: DQBUF idx = %d, field = %s\n\n", buf.index, buf.field == V4L2_FIELD_TOP ? "Top" : "Bottom");
    *field = buf.field;
    return buf.index;
}
