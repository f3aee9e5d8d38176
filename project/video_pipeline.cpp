#include "video_pipeline.h"

#include <linux/videodev2.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "display-kms.h"
#include "util.h"
#include "v4l2.h"

extern "C" {
#include <omap_drmif.h>
}

// Capture formats the pipeline takes end to end: packed 4:2:2 only, since the
// camera's single-planar queue carries one descriptor per frame. The display
// allocates 16-bit buffers by the code YUYV or UYVY; the byte order within a
// pixel pair is the camera's and the VPE's business.
struct CaptureFormat {
    uint32_t fourcc;
    const char* vpeName;  // describeFormat's name
    uint32_t bufferFourcc;
};

namespace {

constexpr uint32_t kFramePitch = IMAGE_WIDTH * IMAGE_CHANNELS;

uint32_t fourccOf(const char text[4]) { return v4l2_fourcc(text[0], text[1], text[2], text[3]); }

// The capture formats the pipeline takes: the rows of kCaptureFormats.
const CaptureFormat kCaptureFormats[] = {
    {V4L2_PIX_FMT_YUYV, "yuyv", V4L2_PIX_FMT_YUYV},
    {V4L2_PIX_FMT_UYVY, "uyvy", V4L2_PIX_FMT_UYVY},
    {V4L2_PIX_FMT_YVYU, "yvyu", V4L2_PIX_FMT_YUYV},
    {V4L2_PIX_FMT_VYUY, "vyuy", V4L2_PIX_FMT_UYVY},
};
constexpr uint32_t kCaptureBytesPerPixel = 2;

const CaptureFormat* captureFormat(uint32_t fourcc) {
    for (const CaptureFormat& f : kCaptureFormats) {
        if (f.fourcc == fourcc) {
            return &f;
        }
    }
    return nullptr;
}

}  // namespace

bool VideoPipeline::openDisplay(int argc, char** argv) {
    disp_ = disp_open(argc, argv);
    return disp_ != nullptr;
}

bool VideoPipeline::open(const CaptureSettings& settings, thr_data* data) {
    // A first whole-screen post sets the modes, so that the video plane has
    // an active CRTC to sit on.
    if (disp_->width && disp_->height) {
        disp_get_fb(disp_);
        screen_ = disp_->buf;
    }

    if (!openCamera(settings)) {
        return false;
    }
    const struct v4l2_pix_format& got = camera_->format;

    vpe_ = vpe_open();
    vpe_->src.width = static_cast<int>(got.width);
    vpe_->src.height = static_cast<int>(got.height);
    describeFormat(format_->vpeName, &vpe_->src);
    vpe_->dst.width = IMAGE_WIDTH;
    vpe_->dst.height = IMAGE_HEIGHT;
    describeFormat("bgr24", &vpe_->dst);
    vpe_->deint = 0;
    vpe_->translen = 1;
    vpe_->field = V4L2_FIELD_ANY;
    vpe_->disp = disp_;

    if (!allocateCaptureBuffers()) {
        return false;
    }
    vpe_input_init(vpe_);
    // The VPE reads a frame as its own format says; a size or line length it
    // adjusted would read the camera's frames out of place.
    if (vpe_->src.size != static_cast<int>(got.sizeimage)) {
        MSG("ERROR: the VPE cannot take %ux%u@%.4s frames: it reads %d bytes a frame, the camera gives %u\n",
            got.width, got.height, reinterpret_cast<const char*>(&got.pixelformat), vpe_->src.size,
            got.sizeimage);
        return false;
    }
    vpe_output_init(vpe_);
    output_ = vpe_->disp_bufs;
    if (!mapOutputBuffers()) {
        return false;
    }
    vpe_output_fullscreen(vpe_, settings.fullScreen);

    data->disp = disp_;
    data->v4l2 = camera_;
    data->vpe = vpe_;
    data->input_bufs = capture_;
    data->bfull_screen = settings.fullScreen;
    return true;
}

// Opens the camera with the capture settings and takes what it gives, which
// may differ: a size it cannot do is clamped, a format it lacks replaced.
bool VideoPipeline::openCamera(const CaptureSettings& settings) {
    if (!captureFormat(fourccOf(settings.format))) {
        MSG("ERROR: capture format %s cannot be converted\n", settings.format);
        v4l2_usage();
        return false;
    }
    camera_ = v4l2_open(fourccOf(settings.format), settings.width, settings.height);
    if (!camera_) {
        return false;
    }
    const struct v4l2_pix_format& got = camera_->format;
    const char* gotCode = reinterpret_cast<const char*>(&got.pixelformat);
    format_ = captureFormat(got.pixelformat);
    if (!format_) {
        MSG("ERROR: the camera gives %.4s frames, which cannot be converted\n", gotCode);
        return false;
    }
    if (got.width == 0 || got.height == 0 || got.bytesperline != got.width * kCaptureBytesPerPixel ||
        got.sizeimage != got.bytesperline * got.height) {
        MSG("ERROR: the camera gives %ux%u@%.4s frames with lines of %u bytes: the VPE takes only packed "
            "lines\n",
            got.width, got.height, gotCode, got.bytesperline);
        return false;
    }
    if (got.width != settings.width || got.height != settings.height ||
        got.pixelformat != fourccOf(settings.format)) {
        MSG("capture: the camera gives %ux%u@%.4s for %ux%u@%s\n", got.width, got.height, gotCode,
            settings.width, settings.height, settings.format);
    }
    return true;
}

bool VideoPipeline::allocateCaptureBuffers() {
    const struct v4l2_pix_format& got = camera_->format;
    capture_ = disp_get_vid_buffers(disp_, kBufferCount, format_->bufferFourcc, got.width, got.height);
    if (!capture_) {
        MSG("ERROR: allocating capture buffers failed\n");
        return false;
    }
    for (int i = 0; i < kBufferCount; ++i) {
        struct buffer* buf = capture_[i];
        if (buf->nbo != 1) {
            MSG("ERROR: capture format %.4s needs a single-plane display (-1)\n",
                reinterpret_cast<const char*>(&got.pixelformat));
            return false;
        }
        // Kept in the buffer record, so that freeing the buffer closes it.
        if (buf->fd[0] <= 0) {
            buf->fd[0] = omap_bo_dmabuf(buf->bo[0]);
        }
        if (buf->fd[0] < 0) {
            MSG("ERROR: exporting capture buffer %d failed\n", i);
            return false;
        }
        vpe_->input_buf_dmafd[i] = buf->fd[0];
    }
    camera_->nbufs = kBufferCount;
    camera_->bufs = capture_;
    return true;
}

bool VideoPipeline::mapOutputBuffers() {
    for (int i = 0; i < kBufferCount; ++i) {
        struct buffer* buf = output_[i];
        unsigned char* planes[2] = {nullptr, nullptr};
        // The vision code reads the picture as packed rows: a tiled or padded
        // buffer would be read out of place.
        if (buf->nbo != 1 || buf->pitches[0] != kFramePitch || get_framebuf(buf, planes) != 0) {
            MSG("ERROR: display buffer %d cannot be read as a %dx%d BGR24 picture\n", i, IMAGE_WIDTH,
                IMAGE_HEIGHT);
            return false;
        }
        pictures_[i] = reinterpret_cast<ImageRows>(planes[0]);
    }
    return true;
}

bool VideoPipeline::startStreams() {
    for (int i = 0; i < kBufferCount; ++i) {
        vpe_output_qbuf(vpe_, i);
    }
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
    vpe_stream_on(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
    v4l2_reqbufs(camera_, kBufferCount);
    for (int i = 0; i < kBufferCount; ++i) {
        v4l2_qbuf(camera_, vpe_->input_buf_dmafd[i], i);
    }
    streaming_ = true;
    return v4l2_streamon(camera_) == 0;
}

// The camera's descriptor polls readable once a filled buffer can be
// dequeued (or when dequeueing would fail at once). A stop signal sent at any
// moment ends the wait.
FrameWait VideoPipeline::awaitCapture(unsigned long timeoutMs, const StopGate& gate) const {
    struct pollfd camera = {camera_->fd, POLLIN, 0};
    const struct timespec timeout = {static_cast<time_t>(timeoutMs / 1000),
                                     static_cast<long>(timeoutMs % 1000) * 1000000L};
    for (;;) {
        gate.letIn();
        if (gate.stopAsked()) {
            return FrameWait::Stop;
        }
        const int ready = ppoll(&camera, 1, &timeout, gate.waitMask());
        if (ready > 0) {
            return FrameWait::Frame;
        }
        if (ready == 0) {
            return FrameWait::Blind;
        }
        if (errno != EINTR) {
            MSG("ERROR: waiting for the camera failed: %s\n", strerror(errno));
            return FrameWait::Failed;
        }
    }
}

FrameWait VideoPipeline::nextFrame(unsigned long timeoutMs, const StopGate& gate, int* index) {
    const FrameWait waited = awaitCapture(timeoutMs, gate);
    if (waited != FrameWait::Frame) {
        return waited;
    }
    int field = 0;
    const int captured = v4l2_dqbuf(camera_, &field);
    // A failed dequeue delivers nothing: driving on would mean driving on an
    // old picture. An index out of range would be a wild one.
    if (captured < 0 || captured >= kBufferCount) {
        return FrameWait::Failed;
    }
    vpe_->field = field;
    vpe_input_qbuf(vpe_, captured);
    const int converted = vpe_output_dqbuf(vpe_);
    const int consumed = vpe_input_dqbuf(vpe_);
    // A buffer the camera refuses back stays out: the queue runs dry and the
    // waits above time out, rather than an old frame coming round again.
    if (consumed >= 0 && consumed < kBufferCount) {
        v4l2_qbuf(camera_, vpe_->input_buf_dmafd[consumed], consumed);
    }
    if (converted < 0 || converted >= kBufferCount) {
        return FrameWait::Failed;
    }
    *index = converted;
    return FrameWait::Frame;
}

void VideoPipeline::show(int index) {
    disp_post_vid_buffer(disp_, output_[index], 0, 0, IMAGE_WIDTH, IMAGE_HEIGHT);
    // The buffer shown until now is off the screen only after this post.
    if (shownIndex_ >= 0 && shownIndex_ != index) {
        vpe_output_qbuf(vpe_, shownIndex_);
    }
    shownIndex_ = index;
}

void VideoPipeline::freeArray(struct display* disp, struct buffer** array, uint32_t n) {
    // The display frees the array it handed out last; point it at this one.
    disp->buf = array;
    disp_free_buffers(disp, n);
}

void VideoPipeline::close() {
    if (streaming_) {
        v4l2_streamoff(camera_);
        vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE);
        vpe_stream_off(vpe_->fd, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE);
        streaming_ = false;
    }
    if (output_) {
        freeArray(disp_, output_, kBufferCount);
    }
    if (capture_) {
        freeArray(disp_, capture_, kBufferCount);
    }
    if (screen_) {
        freeArray(disp_, screen_, 1);
    }
    output_ = capture_ = screen_ = nullptr;
    if (vpe_) {
        vpe_close(vpe_);
    }
    if (camera_) {
        v4l2_close(camera_);
    }
    if (disp_) {
        disp_->close(disp_);
    }
    vpe_ = nullptr;
    camera_ = nullptr;
    disp_ = nullptr;
}
