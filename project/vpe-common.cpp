/*
 * Drives the memory-to-memory video engine on /dev/video0. Its input side (OUTPUT_MPLANE) takes
 * camera frames through dma-buf descriptors, and its output side (CAPTURE_MPLANE) writes converted
 * frames into display buffers it allocates and exports itself. A format is chosen by name from one
 * table, which gives its code, frame-size rule, plane count and colour space. The calls go in the
 * order vpe_open, describeFormat for src and dst once their sizes are set, vpe_input_init,
 * vpe_output_init, queueing, stream on, then for each frame input qbuf, output dqbuf and input
 * dqbuf. Any failed ioctl ends the process through die.
 */
#include "vpe-common.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

// libdrm_omap's header has no C++ linkage block of its own.
extern "C" {
#include <omap_drmif.h>
}

namespace {

constexpr const char* kDevice = "/dev/video0";

// Failures of the engine leave nothing to go on with.
[[noreturn]] void die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The message goes to standard output, and the process exits with status 1 without returning to
// its caller.
void die(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
    exit(1);
}

// This is the rule for bytes per frame. OneAndHalf covers the two-plane 4:2:0 formats, whose
// second plane is half the size of the first.
enum class Size { Bytes2, Bytes3, Bytes4, OneAndHalf };

// A coplanar value of 1 means the frame has two planes, each queued with its own descriptor.
struct FormatRow {
    const char* name;
    uint32_t fourcc;
    Size size;
    int coplanar;
    enum v4l2_colorspace colorspace;
};

// describeFormat matches `name` exactly and case-sensitively, so callers pass lower-case names
// such as "bgr24" or "yuyv".
const FormatRow kFormats[] = {
    {"rgb24", V4L2_PIX_FMT_RGB24, Size::Bytes3, 0, V4L2_COLORSPACE_SRGB},
    {"bgr24", V4L2_PIX_FMT_BGR24, Size::Bytes3, 0, V4L2_COLORSPACE_SRGB},
    {"argb32", V4L2_PIX_FMT_RGB32, Size::Bytes4, 0, V4L2_COLORSPACE_SRGB},
    {"abgr32", V4L2_PIX_FMT_BGR32, Size::Bytes4, 0, V4L2_COLORSPACE_SRGB},
    {"yuv444", V4L2_PIX_FMT_YUV444, Size::Bytes3, 0, V4L2_COLORSPACE_SMPTE170M},
    {"yvyu", V4L2_PIX_FMT_YVYU, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"yuyv", V4L2_PIX_FMT_YUYV, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"uyvy", V4L2_PIX_FMT_UYVY, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"vyuy", V4L2_PIX_FMT_VYUY, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"nv16", V4L2_PIX_FMT_NV16, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"nv61", V4L2_PIX_FMT_NV61, Size::Bytes2, 0, V4L2_COLORSPACE_SMPTE170M},
    {"nv12", V4L2_PIX_FMT_NV12, Size::OneAndHalf, 1, V4L2_COLORSPACE_SMPTE170M},
    {"nv21", V4L2_PIX_FMT_NV21, Size::OneAndHalf, 1, V4L2_COLORSPACE_SMPTE170M},
};

// For example, bgr24 at 320 x 180 gives 57600 pixels * 3 = 172800 bytes, yuyv at 640 x 360 gives
// 230400 * 2 = 460800, and nv12 at 320 x 180 gives 57600 * 1.5 = 86400.
int frame_size(Size s, int width, int height) {
    const int pixels = width * height;
    switch (s) {
        case Size::Bytes2:
            return pixels * 2;
        case Size::Bytes3:
            return pixels * 3;
        case Size::Bytes4:
            return pixels * 4;
        case Size::OneAndHalf:
            return static_cast<int>(pixels * 1.5);
    }
    return -1;
}

// deint sets the field layout declared for the input: 0 means top field, 1 alternating fields, 2
// both fields in sequence with top first, and any other value leaves the choice to the driver.
enum v4l2_field input_field(int deint) {
    switch (deint) {
        case 0:
            return V4L2_FIELD_TOP;
        case 1:
            return V4L2_FIELD_ALTERNATE;
        case 2:
            return V4L2_FIELD_SEQ_TB;
        default:
            return V4L2_FIELD_ANY;
    }
}

// Queue indices run from 0 to VPE_NUMBUF - 1 on both sides.
bool valid_index(int index) { return index >= 0 && index < VPE_NUMBUF; }

// The driver may grant a count other than the one asked for; the granted count is stored in
// `granted`. With dma-buf memory the engine only imports buffers and never allocates them.
void request_buffers(int fd, int type, const char* side, int* granted) {
    struct v4l2_requestbuffers rqbufs;
    memset(&rqbufs, 0, sizeof(rqbufs));
    rqbufs.count = VPE_NUMBUF;
    rqbufs.type = type;
    rqbufs.memory = V4L2_MEMORY_DMABUF;
    if (ioctl(fd, VIDIOC_REQBUFS, &rqbufs) < 0) {
        die("vpe %s: REQBUFS failed: %s\n", side, strerror(errno));
    }
    *granted = rqbufs.count;
}

// Zeroing first means only `type` goes in. `n` tells the first and second reads apart in the
// failure message.
void get_format(int fd, struct v4l2_format* fmt, int type, const char* side, int n) {
    memset(fmt, 0, sizeof(*fmt));
    fmt->type = type;
    if (ioctl(fd, VIDIOC_G_FMT, fmt) < 0) {
        die("vpe %s: G_FMT_%d failed: %s\n", side, n, strerror(errno));
    }
}

// The code is copied into a zero-ended array so the four characters print as text.
void print_format(const char* side, const struct v4l2_format& fmt) {
    const uint32_t code = fmt.fmt.pix_mp.pixelformat;
    char text[5] = {0};
    memcpy(text, &code, 4);
    fprintf(stderr, "vpe %s: G_FMT: width = %u, height = %u, 4cc = %.4s\n", side, fmt.fmt.pix_mp.width,
            fmt.fmt.pix_mp.height, text);
}

// Exports `bo` for the VPE; an object the buffer lacks cannot be written by it.
int export_plane(struct omap_bo* bo) {
    // A null object means the display buffer lacks this plane, and the engine would have nothing
    // to write into, so the process ends. Otherwise the result is the exported dma-buf descriptor.
    if (!bo) {
        die("allocating display buffer failed\n");
    }
    return omap_bo_dmabuf(bo);
}

}  // namespace

// calloc leaves the crop rectangle all zero, which vpe_input_init reads as no crop given, and
// leaves disp_bufs null until vpe_output_init runs.
struct vpe* vpe_open(void) {
    char devname[20] = {0};
    snprintf(devname, sizeof(devname), "%s", kDevice);
    struct vpe* vpe = static_cast<struct vpe*>(calloc(1, sizeof(*vpe)));
    if (!vpe) {
        die("Cant open %s\n", devname);
    }
    vpe->fd = open(devname, O_RDWR);
    if (vpe->fd < 0) {
        die("Cant open %s\n", devname);
    }
    return vpe;
}

int vpe_close(struct vpe* vpe) {
    close(vpe->fd);
    free(vpe);
    return 0;
}

// width and height must already be set, because the size is computed from them. Size and code
// start at -1, so an unknown name leaves both unusable and returns 0; a known name returns 1.
int describeFormat(const char* format, struct image_params* image) {
    image->size = -1;
    image->fourcc = -1;
    for (const FormatRow& row : kFormats) {
        if (strcmp(format, row.name) != 0) {
            continue;
        }
        image->fourcc = static_cast<int>(row.fourcc);
        image->size = frame_size(row.size, image->width, image->height);
        image->coplanar = row.coplanar;
        image->colorspace = row.colorspace;
        return 1;
    }
    return 0;
}

int vpe_input_init(struct vpe* vpe) {
    struct v4l2_control ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.id = V4L2_CID_PRIVATE_BASE;
    ctrl.value = vpe->translen;
    if (ioctl(vpe->fd, VIDIOC_S_CTRL, &ctrl) < 0) {
        die("vpe: S_CTRL failed\n");
    }

    struct v4l2_format fmt;
    // Reading the format first keeps every field not set below at the driver's value.
    get_format(vpe->fd, &fmt, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, "i/p", 1);
    fmt.fmt.pix_mp.width = vpe->src.width;
    fmt.fmt.pix_mp.height = vpe->src.height;
    fmt.fmt.pix_mp.pixelformat = vpe->src.fourcc;
    fmt.fmt.pix_mp.colorspace = vpe->src.colorspace;
    fmt.fmt.pix_mp.field = input_field(vpe->deint);
    if (ioctl(vpe->fd, VIDIOC_S_FMT, &fmt) < 0) {
        die("vpe i/p: S_FMT failed: %s\n", strerror(errno));
    }
    // The computed size is replaced by the driver's sizeimage, which is the figure the caller
    // compares with the camera's frame size. size_uv comes from the second plane and is only
    // queued when the format is coplanar.
    vpe->src.size = fmt.fmt.pix_mp.plane_fmt[0].sizeimage;
    vpe->src.size_uv = fmt.fmt.pix_mp.plane_fmt[1].sizeimage;

    // This second read only feeds the printed line.
    get_format(vpe->fd, &fmt, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, "i/p", 2);
    print_format("i/p", fmt);

    struct v4l2_rect& c = vpe->crop.c;
    // An all-zero rectangle counts as no crop, so the whole source frame is used. The crop type is
    // set only in this branch, so a caller that fills in its own rectangle must also set the type.
    if (c.top == 0 && c.left == 0 && c.width == 0 && c.height == 0) {
        c.width = vpe->src.width;
        c.height = vpe->src.height;
        vpe->crop.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    }
    if (ioctl(vpe->fd, VIDIOC_S_CROP, &vpe->crop) < 0) {
        die("error setting crop\n");
    }

    // Buffers are requested only after the format is set.
    request_buffers(vpe->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, "i/p", &vpe->src.numbuf);
    return 0;
}

int vpe_output_init(struct vpe* vpe) {
    struct v4l2_format fmt;
    get_format(vpe->fd, &fmt, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, "o/p", 1);
    fmt.fmt.pix_mp.width = vpe->dst.width;
    fmt.fmt.pix_mp.height = vpe->dst.height;
    fmt.fmt.pix_mp.pixelformat = vpe->dst.fourcc;
    fmt.fmt.pix_mp.field = V4L2_FIELD_ANY;
    fmt.fmt.pix_mp.colorspace = vpe->dst.colorspace;
    if (ioctl(vpe->fd, VIDIOC_S_FMT, &fmt) < 0) {
        die("vpe o/p: S_FMT failed: %s\n", strerror(errno));
    }

    get_format(vpe->fd, &fmt, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, "o/p", 2);
    print_format("o/p", fmt);

    request_buffers(vpe->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, "o/p", &vpe->dst.numbuf);

    // One display buffer is made for each output slot, with the dst code and size; slot i and
    // disp_bufs[i] share one index.
    vpe->disp_bufs =
        disp_get_vid_buffers(vpe->disp, VPE_NUMBUF, vpe->dst.fourcc, vpe->dst.width, vpe->dst.height);
    if (!vpe->disp_bufs) {
        die("allocating display buffer failed\n");
    }

    for (int i = 0; i < VPE_NUMBUF; ++i) {
        struct buffer* buf = vpe->disp_bufs[i];
        // A descriptor exported when the buffer was made is replaced, not leaked.
        if (buf->fd[0] > 0) {
            close(buf->fd[0]);
        }
        // The descriptor is kept both in the buffer record and in output_buf_dmafd, which is what
        // queue passes to the engine for this index.
        vpe->output_buf_dmafd[i] = buf->fd[0] = export_plane(buf->bo[0]);
        // The second plane is exported only for a two-plane destination format.
        if (vpe->dst.coplanar) {
            if (buf->fd[1] > 0) {
                close(buf->fd[1]);
            }
            vpe->output_buf_dmafd_uv[i] = buf->fd[1] = export_plane(buf->bo[1]);
        }
    }
    return 0;
}

namespace {

// A multi-planar dma-buf buffer record of one side, planes zeroed.
void prepare_buffer(struct v4l2_buffer* buf, struct v4l2_plane planes[2], int type, int coplanar) {
    // `planes` is referenced from `buf`, so it must stay alive until the ioctl that uses `buf` has
    // returned; callers keep both on their stack.
    memset(buf, 0, sizeof(*buf));
    memset(planes, 0, 2 * sizeof(*planes));
    buf->type = type;
    buf->memory = V4L2_MEMORY_DMABUF;
    buf->m.planes = planes;
    buf->length = coplanar ? 2 : 1;
}

// Queues buffer `index` with the dma-buf descriptors kept for it in `fds`
// (and `fds_uv` for the second plane).
void queue(int fd, struct v4l2_buffer* buf, const int* fds, const int* fds_uv, const char* side, int index) {
    // An index out of range never reaches the driver: errno is set to EINVAL so the message reads
    // like a refused QBUF, and the process ends.
    if (!valid_index(index)) {
        errno = EINVAL;
        die("vpe %s: QBUF failed: %s, index = %d\n", side, strerror(errno), index);
    }
    buf->index = index;
    buf->m.planes[0].m.fd = fds[index];
    // The second-plane descriptor is filled only when prepare_buffer set two planes, which happens
    // only for coplanar formats.
    if (buf->length == 2) {
        buf->m.planes[1].m.fd = fds_uv[index];
    }
    if (ioctl(fd, VIDIOC_QBUF, buf) < 0) {
        die("vpe %s: QBUF failed: %s, index = %d\n", side, strerror(errno), index);
    }
}

}  // namespace

int vpe_input_qbuf(struct vpe* vpe, int index) {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[2];
    prepare_buffer(&buf, planes, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, vpe->src.coplanar);
    // Both length and bytesused are the whole plane size, so each queued input counts as one
    // complete frame.
    planes[0].length = planes[0].bytesused = vpe->src.size;
    if (vpe->src.coplanar) {
        planes[1].length = planes[1].bytesused = vpe->src.size_uv;
    }
    // vpe->field carries the field code of the camera frame being queued.
    buf.field = vpe->field;
    queue(vpe->fd, &buf, vpe->input_buf_dmafd, vpe->input_buf_dmafd_uv, "i/p", index);
    return 0;
}

int vpe_output_qbuf(struct vpe* vpe, int index) {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[2];
    prepare_buffer(&buf, planes, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, vpe->dst.coplanar);
    // Output buffers carry no sizes, because the engine fills them.
    queue(vpe->fd, &buf, vpe->output_buf_dmafd, vpe->output_buf_dmafd_uv, "o/p", index);
    return 0;
}

// The ioctl takes the buffer type by address, so the parameter's own storage is passed.
int vpe_stream_on(int fd, int type) {
    if (ioctl(fd, VIDIOC_STREAMON, &type) < 0) {
        die("STREAMON failed,  %d: %s\n", type, strerror(errno));
    }
    return 0;
}

int vpe_stream_off(int fd, int type) {
    if (ioctl(fd, VIDIOC_STREAMOFF, &type) < 0) {
        die("STREAMOFF failed, %d: %s\n", type, strerror(errno));
    }
    return 0;
}

namespace {

// This blocks until the engine is done with a buffer on that side and returns its index unchecked;
// callers check the range themselves.
int dequeue(int fd, int type, int coplanar, const char* side) {
    struct v4l2_buffer buf;
    struct v4l2_plane planes[2];
    prepare_buffer(&buf, planes, type, coplanar);
    if (ioctl(fd, VIDIOC_DQBUF, &buf) < 0) {
        die("vpe %s: DQBUF failed: %s\n", side, strerror(errno));
    }
    return buf.index;
}

}  // namespace

int vpe_input_dqbuf(struct vpe* vpe) {
    return dequeue(vpe->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, vpe->src.coplanar, "i/p");
}

int vpe_output_dqbuf(struct vpe* vpe) {
    return dequeue(vpe->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, vpe->dst.coplanar, "o/p");
}

// Before vpe_output_init has made the display buffers, this does nothing; after that, each of the
// VPE_NUMBUF buffers gets noScale = !bfull.
void vpe_output_fullscreen(struct vpe* vpe, bool bfull) {
    if (!vpe->disp_bufs) {
        return;
    }
    for (int i = 0; i < VPE_NUMBUF; ++i) {
        vpe->disp_bufs[i]->noScale = !bfull;
    }
}
