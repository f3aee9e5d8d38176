/*
 * Emulates a memory-to-memory video converter node. Each ioctl runs under the device mutex: a
 * fault check comes first, then dispatch sends the call to the format, crop, control, buffer or
 * streaming handlers. in_ holds the OUTPUT_MPLANE (source) format and out_ the CAPTURE_MPLANE
 * (destination) format, and setFormat recomputes their plane layouts. Queueing a buffer and
 * starting a stream both end in runJobs, which pairs the oldest queued buffers on the two sides,
 * converts the cropped source into the destination and marks both ready to dequeue. The accessors
 * at the end read this state under the same mutex.
 */
#include "vpe.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "board.h"
#include "core.h"
#include "pixel_formats.h"
#include "real.h"

namespace board {

BOARD_DEVICE_INSTANCE(Vpe)

namespace {

// A character device with major 81 and minor 0; mode 0666 lets every user read and write it.
const Node kNodes[] = {{"/dev/video0", S_IFCHR | 0666, makedev(81, 0)}};

const uint32_t kInputFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YVYU, V4L2_PIX_FMT_VYUY,
                                  V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_NV16, V4L2_PIX_FMT_NV61};
const uint32_t kOutputFormats[] = {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_RGB32,
                                   V4L2_PIX_FMT_BGR32, V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_UYVY,
                                   V4L2_PIX_FMT_NV12};
// The cap handed to V4l2Queue::request for each of the two queues.
constexpr uint32_t kMaxBuffers = 32;
// Transaction length: frames the engine takes per job before it lets go.
constexpr int32_t kMaxTranslen = 32;

// A linear search that returns true only when code appears in the array.
template <size_t N>
bool listed(const uint32_t (&codes)[N], uint32_t code) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Field codes setFormat accepts on the source side; any other code, such as V4L2_FIELD_INTERLACED,
// makes it return EINVAL.
bool inputField(uint32_t field) {
    switch (field) {
        case V4L2_FIELD_ANY:
        case V4L2_FIELD_NONE:
        case V4L2_FIELD_TOP:
        case V4L2_FIELD_BOTTOM:
        case V4L2_FIELD_ALTERNATE:
        case V4L2_FIELD_SEQ_TB:
            return true;
        default:
            return false;
    }
}

// Rebuilds plane_fmt from pixelformat, width and height. The array is zeroed first, so switching
// from NV12 to YUYV leaves no stale second-plane sizes. Semi-planar formats get a second, chroma
// plane.
void describePlanes(v4l2_pix_format_mplane& p) {
    std::memset(p.plane_fmt, 0, sizeof(p.plane_fmt));
    const bool two = pixels::semiPlanar(p.pixelformat);
    p.num_planes = two ? 2 : 1;
    p.plane_fmt[0].bytesperline = pixels::bytesPerLine(p.pixelformat, p.width);
    p.plane_fmt[0].sizeimage = pixels::lumaBytes(p.pixelformat, p.width, p.height);
    if (two) {
        p.plane_fmt[1].bytesperline = pixels::chromaBytesPerLine(p.pixelformat, p.width);
        p.plane_fmt[1].sizeimage = pixels::chromaBytes(p.pixelformat, p.width, p.height);
    }
}

// Wraps a buffer's mapped planes with the strides of format f. At most two planes are taken,
// matching the two that describePlanes can produce.
pixels::Frame frameOf(const v4l2_pix_format_mplane& f, const V4l2Buffer& buf) {
    pixels::Frame frame;
    frame.fourcc = f.pixelformat;
    frame.width = f.width;
    frame.height = f.height;
    for (int i = 0; i < buf.planes && i < 2; ++i) {
        frame.planes[i] = {buf.maps[i].data(), buf.maps[i].size(), f.plane_fmt[i].bytesperline};
    }
    return frame;
}

}  // namespace

Vpe::Vpe() { powerOn(); }

NodeList Vpe::nodes() const { return nodeList(kNodes); }

// Runs from the constructor without the lock and from reset under it. Source defaults to 720x480
// progressive YUYV in SMPTE170M; destination is BGR24 sRGB at the same size. The queues, field
// log, job count and injected faults are all cleared.
void Vpe::powerOn() {
    translen_ = 1;
    in_ = v4l2_pix_format_mplane{};
    in_.width = 720;
    in_.height = 480;
    in_.pixelformat = V4L2_PIX_FMT_YUYV;
    in_.field = V4L2_FIELD_NONE;
    in_.colorspace = V4L2_COLORSPACE_SMPTE170M;
    describePlanes(in_);
    out_ = in_;
    out_.pixelformat = V4L2_PIX_FMT_BGR24;
    out_.colorspace = V4L2_COLORSPACE_SRGB;
    describePlanes(out_);
    // Set after in_ is sized, so the crop spans the whole default frame: 720x480 at the origin.
    crop_ = {0, 0, in_.width, in_.height};
    requestedField_ = V4L2_FIELD_ANY;
    inQueue_.reset();
    outQueue_.reset();
    inputFields_.clear();
    jobs_ = 0;
    faults_.clear();
}

void Vpe::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    powerOn();
}

// The descriptor is created before the lock is taken. Its flags are recorded so that dequeue can
// later tell blocking from non-blocking callers.
int Vpe::open(const Node&, int flags) {
    const int fd = V4l2Descriptors::create(flags);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    fds_.add(fd, flags);
    return fd;
}

int Vpe::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.remove(fd);
        // When the last descriptor closes, both queues are reset, so the next opener starts with
        // no buffers and no streams. The real close happens only after the lock is released.
        if (fds_.empty()) {
            inQueue_.reset();
            outQueue_.reset();
        }
    }
    return real::close(fd);
}

int Vpe::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An injected fault takes precedence: dispatch is skipped, and the fault's code reaches the
    // caller as errno with a return of -1.
    int err = faults_.take(request);
    if (!err) {
        err = dispatch(fd, request, arg);
    }
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

V4l2Queue* Vpe::queueOf(uint32_t type) {
    if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        return &inQueue_;
    }
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return &outQueue_;
    }
    // Any other buffer type returns null, which callers turn into EINVAL.
    return nullptr;
}

v4l2_pix_format_mplane* Vpe::formatOf(uint32_t type) {
    if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        return &in_;
    }
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return &out_;
    }
    return nullptr;
}

int Vpe::dispatch(int fd, unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            describeDevice(static_cast<v4l2_capability*>(arg), "vpe", "vpe", "platform:vpe",
                           V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING, 0);
            return 0;
        case VIDIOC_S_CTRL:
        case VIDIOC_G_CTRL: {
            v4l2_control* c = static_cast<v4l2_control*>(arg);
            // The only control is V4L2_CID_PRIVATE_BASE, the transaction length. Setting it to 0
            // or 33 fails with ERANGE and leaves the old value.
            if (c->id != V4L2_CID_PRIVATE_BASE) {
                return EINVAL;
            }
            if (request == VIDIOC_G_CTRL) {
                c->value = translen_;
                return 0;
            }
            if (c->value < 1 || c->value > kMaxTranslen) {
                return ERANGE;
            }
            translen_ = c->value;
            return 0;
        }
        case VIDIOC_G_FMT: {
            v4l2_format* f = static_cast<v4l2_format*>(arg);
            const v4l2_pix_format_mplane* p = formatOf(f->type);
            if (!p) {
                return EINVAL;
            }
            f->fmt.pix_mp = *p;
            return 0;
        }
        case VIDIOC_S_FMT:
            return setFormat(static_cast<v4l2_format*>(arg));
        case VIDIOC_S_CROP: {
            const v4l2_crop* c = static_cast<const v4l2_crop*>(arg);
            // The single-planar OUTPUT type is accepted here as well as the multi-planar one.
            if (c->type != V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE && c->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                return EINVAL;
            }
            // The rectangle must lie inside the source frame. The sums are done in 64 bits so they
            // cannot wrap. Example: with a 720-wide frame, left 700 and width 30 give 730, which
            // is over 720, so the call fails with EINVAL.
            if (c->c.left < 0 || c->c.top < 0 || c->c.width < 1 || c->c.height < 1 ||
                uint64_t(c->c.left) + c->c.width > in_.width ||
                uint64_t(c->c.top) + c->c.height > in_.height) {
                return EINVAL;
            }
            crop_ = c->c;
            return 0;
        }
        case VIDIOC_G_CROP: {
            v4l2_crop* c = static_cast<v4l2_crop*>(arg);
            if (c->type != V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE && c->type != V4L2_BUF_TYPE_VIDEO_OUTPUT) {
                return EINVAL;
            }
            c->c = crop_;
            return 0;
        }
        case VIDIOC_REQBUFS: {
            v4l2_requestbuffers* r = static_cast<v4l2_requestbuffers*>(arg);
            V4l2Queue* q = queueOf(r->type);
            return q ? q->request(r, kMaxBuffers) : EINVAL;
        }
        case VIDIOC_QBUF:
            return queueBuffer(static_cast<const v4l2_buffer*>(arg));
        case VIDIOC_DQBUF:
            return dequeue(fd, static_cast<v4l2_buffer*>(arg));
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            // The buffer type comes in as an int that arg points to. After a successful stream-on,
            // runJobs converts any pairs already queued; stream-off runs no jobs.
            V4l2Queue* q = queueOf(static_cast<uint32_t>(*static_cast<const int*>(arg)));
            if (!q) {
                return EINVAL;
            }
            if (request == VIDIOC_STREAMOFF) {
                return q->streamOff();
            }
            const int err = q->streamOn();
            if (!err) {
                runJobs();
            }
            return err;
        }
        default:
            return ENOTTY;
    }
}

// Fails with EBUSY while the queue holds buffers. The caller's struct is adjusted in place and
// then copied into the stored format, so the caller sees what was applied.
int Vpe::setFormat(v4l2_format* f) {
    v4l2_pix_format_mplane* current = formatOf(f->type);
    if (!current) {
        return EINVAL;
    }
    const bool input = f->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    // queueOf cannot return null here, because formatOf has already accepted the same type.
    if (queueOf(f->type)->hasBuffers()) {
        return EBUSY;
    }
    v4l2_pix_format_mplane& p = f->fmt.pix_mp;
    if (input ? !listed(kInputFormats, p.pixelformat) : !listed(kOutputFormats, p.pixelformat)) {
        return EINVAL;
    }
    if (input && !inputField(p.field)) {
        return EINVAL;
    }
    if (input) {
        // Recorded before the field is normalised, so a request for V4L2_FIELD_ANY is remembered
        // as ANY even though the stored format says NONE.
        requestedField_ = p.field;
    }
    // Each size is clamped to 16..2048 and then rounded down to even. Example: a request of 1001x5
    // becomes 1000x16.
    p.width = std::clamp<uint32_t>(p.width, 16, 2048) & ~1u;
    p.height = std::clamp<uint32_t>(p.height, 16, 2048) & ~1u;
    // The destination is always NONE, whatever the caller asked for.
    if (!input || p.field == V4L2_FIELD_ANY) {
        p.field = V4L2_FIELD_NONE;
    }
    describePlanes(p);
    *current = p;
    // A new source size resets the crop to the full frame, so a crop that fit the old size can
    // never reach past the new one.
    if (input) {
        crop_ = {0, 0, p.width, p.height};
    }
    return 0;
}

int Vpe::queueBuffer(const v4l2_buffer* b) {
    V4l2Queue* q = queueOf(b->type);
    const v4l2_pix_format_mplane* f = formatOf(b->type);
    // Only DMABUF buffers are accepted, and the plane count must equal the format's, so fds and
    // sizes never exceed two entries.
    if (!q || b->memory != V4L2_MEMORY_DMABUF || !b->m.planes || b->length != f->num_planes) {
        return EINVAL;
    }
    int fds[2];
    uint32_t sizes[2];
    for (uint32_t i = 0; i < f->num_planes; ++i) {
        fds[i] = b->m.planes[i].m.fd;
        // Each plane is expected to hold the format's full sizeimage.
        sizes[i] = f->plane_fmt[i].sizeimage;
    }
    const int err = q->queue(b->index, fds, f->num_planes, sizes);
    if (err) {
        return err;
    }
    // The input keeps the field code the program gave its frame.
    q->lastQueued().field = q == &inQueue_ ? b->field : uint32_t{V4L2_FIELD_NONE};
    // Queueing can complete a pair, so the conversion happens within this same call.
    runJobs();
    return 0;
}

int Vpe::dequeue(int fd, v4l2_buffer* b) {
    V4l2Queue* q = queueOf(b->type);
    const v4l2_pix_format_mplane* f = formatOf(b->type);
    // Unlike queueing, this accepts a plane array longer than the format needs.
    if (!q || b->memory != V4L2_MEMORY_DMABUF || !b->m.planes || b->length < f->num_planes) {
        return EINVAL;
    }
    if (!q->streaming()) {
        return EINVAL;
    }
    if (!q->hasDone()) {
        // With nothing done, a non-blocking descriptor gets EAGAIN and a blocking one gets EINVAL
        // at once.
        return fds_.nonblocking(fd) ? EAGAIN : EINVAL;
    }
    const V4l2Buffer done = q->takeDone();
    describeDone(done, V4L2_BUF_FLAG_TIMESTAMP_COPY, b);
    for (int i = 0; i < done.planes; ++i) {
        b->m.planes[i].bytesused = done.bytesused[i];
    }
    return 0;
}

// Keeps converting pairs while both sides stream and both hold queued buffers, so one call runs as
// many jobs as the shorter queue has. Example: three queued inputs and one output make one job,
// and two inputs wait.
void Vpe::runJobs() {
    while (inQueue_.streaming() && outQueue_.streaming() && inQueue_.hasQueued() && outQueue_.hasQueued()) {
        V4l2Buffer& src = inQueue_.nextQueued();
        V4l2Buffer& dst = outQueue_.nextQueued();
        pixels::Frame out = frameOf(out_, dst);
        pixels::convert(
            frameOf(in_, src),
            {static_cast<uint32_t>(crop_.left), static_cast<uint32_t>(crop_.top), crop_.width, crop_.height},
            out);
        const int64_t now = clock::monotonicUs();
        for (int i = 0; i < src.planes; ++i) {
            // bytesused is always the full plane size, never a count measured from the conversion.
            src.bytesused[i] = in_.plane_fmt[i].sizeimage;
        }
        for (int i = 0; i < dst.planes; ++i) {
            dst.bytesused[i] = out_.plane_fmt[i].sizeimage;
        }
        inputFields_.push_back(src.field);
        dst.field = V4L2_FIELD_NONE;
        // Numbered from jobs_, which only powerOn resets, so sequence numbers keep counting across
        // stream restarts; the value is truncated to 32 bits.
        src.sequence = dst.sequence = static_cast<uint32_t>(jobs_);
        src.timestampUs = dst.timestampUs = now;
        jobs_++;
        // Both buffers move to done only after their metadata is filled in, so dequeue never sees
        // a half-described buffer.
        inQueue_.complete();
        outQueue_.complete();
    }
}

// ---- control surface -----------------------------------------------------------

int32_t Vpe::transactionLength() const {
    // Each accessor returns a copy taken under the device mutex, consistent with any ioctl running
    // at the same time.
    std::lock_guard<std::mutex> lock(mutex_);
    return translen_;
}

v4l2_pix_format_mplane Vpe::inputFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return in_;
}

v4l2_pix_format_mplane Vpe::outputFormat() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

v4l2_rect Vpe::crop() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return crop_;
}

uint32_t Vpe::requestedInputField() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requestedField_;
}

std::vector<uint32_t> Vpe::inputFields() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The log grows by one entry per job and is cleared only by powerOn.
    return inputFields_;
}

uint64_t Vpe::jobsDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

void Vpe::failIoctl(unsigned long request, int err, int times, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ioctl checks faults_ before dispatch, so a fault armed here replaces the handler's work
    // entirely for matching requests.
    faults_.fail(request, err, times, skip);
}

}  // namespace board
