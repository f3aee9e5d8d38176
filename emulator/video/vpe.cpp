/*
 * Models a memory-to-memory video engine at /dev/video0. The program queues source frames on the
 * multi-planar OUTPUT queue (inQueue_) and empty frames on the CAPTURE queue (outQueue_), and
 * runJobs converts them pair by pair while both stream. Each ioctl passes serve, which gives a
 * checked copy of the argument to dispatch, which routes it by request group to the format,
 * buffer, queue, selection, control and event handlers. All state is guarded by mutex_: serve's
 * lock reaches dequeue, which waits on jobsChanged_, and afterIoctl wakes it and refreshes poll
 * readiness after each served call.
 */
#include "vpe.h"

#include <errno.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>

#include "core/clock.h"
#include "core/core.h"
#include "core/real.h"
#include "pixel_formats.h"

namespace board {

BOARD_DEVICE_INSTANCE(Vpe)

namespace {

const Node kNodes[] = {{"/dev/video0", S_IFCHR | 0666, makedev(81, 0)}};
const char kCard[] = "vpe";

// Input formats in ENUM_FMT index order; an unlisted fourcc in S_FMT or TRY_FMT keeps the current
// one.
const uint32_t kInputFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YVYU, V4L2_PIX_FMT_VYUY,
                                  V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_NV16, V4L2_PIX_FMT_NV61};
const uint32_t kOutputFormats[] = {V4L2_PIX_FMT_BGR24, V4L2_PIX_FMT_RGB24, V4L2_PIX_FMT_RGB32,
                                   V4L2_PIX_FMT_BGR32, V4L2_PIX_FMT_YUYV,  V4L2_PIX_FMT_UYVY,
                                   V4L2_PIX_FMT_NV12};
// Cap on the buffers of each queue, applied by REQBUFS and to the running total of CREATE_BUFS.
constexpr uint32_t kMaxBuffers = 32;

// The requests this device lists, handed to serveArgument with every call.
const unsigned long kRequests[] = {
    VIDIOC_QUERYCAP,
    VIDIOC_G_PRIORITY,
    VIDIOC_S_PRIORITY,
    VIDIOC_ENUM_FMT,
    VIDIOC_G_FMT,
    VIDIOC_S_FMT,
    VIDIOC_TRY_FMT,
    VIDIOC_REQBUFS,
    VIDIOC_CREATE_BUFS,
    VIDIOC_QUERYBUF,
    VIDIOC_QBUF,
    VIDIOC_DQBUF,
    VIDIOC_EXPBUF,
    VIDIOC_STREAMON,
    VIDIOC_STREAMOFF,
    VIDIOC_G_CROP,
    VIDIOC_S_CROP,
    VIDIOC_G_SELECTION,
    VIDIOC_S_SELECTION,
    VIDIOC_QUERYCTRL,
    VIDIOC_QUERY_EXT_CTRL,
    VIDIOC_G_CTRL,
    VIDIOC_S_CTRL,
    VIDIOC_G_EXT_CTRLS,
    VIDIOC_S_EXT_CTRLS,
    VIDIOC_TRY_EXT_CTRLS,
    VIDIOC_SUBSCRIBE_EVENT,
    VIDIOC_UNSUBSCRIBE_EVENT,
    VIDIOC_DQEVENT,
};
// Transaction length: frames the engine takes per job before it lets go.
constexpr int32_t kMaxTranslen = 32;

template <size_t N>
bool listed(const uint32_t (&codes)[N], uint32_t code) {
    return std::find(std::begin(codes), std::end(codes), code) != std::end(codes);
}

// Field orders the input may carry; setFormat replaces anything else, such as INTERLACED, with
// NONE, and turns ANY into NONE as well.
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

// The whole plane array is zeroed first, so a one-plane format leaves plane 1's size at 0.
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

// Views over a queued buffer's mappings with the format's strides; each size is the mapping's, not
// the format's sizeimage.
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

// The constructor sets the power-on state without the lock that reset takes.
Vpe::Vpe() { powerOn(); }

NodeList Vpe::nodes() const { return nodeList(kNodes); }

// 720 × 480 YUYV in, BGR24 out at the same size, full-frame crop and a transaction length of 1,
// the control's default; both queues lose their buffers, and faults, subscriptions and pending
// events are dropped.
void Vpe::powerOn() {
    translen_ = 1;
    in_ = v4l2_pix_format_mplane{};
    in_.width = 720;
    in_.height = 480;
    in_.pixelformat = V4L2_PIX_FMT_YUYV;
    in_.field = V4L2_FIELD_NONE;
    in_.colorspace = V4L2_COLORSPACE_SMPTE170M;
    describePlanes(in_);
    // The output copies the input so size, field and colorimetry match; its planes are recomputed
    // once the fourcc changes.
    out_ = in_;
    out_.pixelformat = V4L2_PIX_FMT_BGR24;

    describePlanes(out_);
    crop_ = {0, 0, in_.width, in_.height};
    requestedField_ = V4L2_FIELD_ANY;
    inQueue_.reset();
    outQueue_.reset();
    inputFields_.clear();
    jobs_ = 0;
    faults_.clear();
    subscriptions_.clear();
    events_.clear();
}

void Vpe::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    powerOn();
}

const std::vector<IdentityFile>& Vpe::identityFiles() const {
    // Built once on first use and never freed, so the reference stays valid for every instance.
    static const auto* const files = new std::vector<IdentityFile>(videoIdentity(kNodes[0].path, 0, kCard));
    return *files;
}

int Vpe::bufferMemory(int64_t offset, size_t* size) const {
    // The input queue is searched first, then the capture queue; -1 when neither has an MMAP plane
    // at `offset`.
    const int memory = inQueue_.memoryAt(offset, size);
    return memory >= 0 ? memory : outQueue_.memoryAt(offset, size);
}

int Vpe::createDescriptor(int flags, core::HiddenFd* peer) {
    return V4l2Descriptors::createSocket(flags, peer);
}

// Every descriptor polls readable with a converted frame to take (and always
// writable: a socket cannot say otherwise), with POLLPRI while one of its
// events waits.
void Vpe::updateReadiness() {
    // Only the event state is per descriptor: a done capture buffer makes every descriptor
    // readable.
    fds_.forEach([&](int fd) {
        const bool waiting =
            std::any_of(events_.begin(), events_.end(), [fd](const PendingEvent& e) { return e.fd == fd; });
        fds_.signal(fd, outQueue_.hasDone(), waiting);
    });
}

void Vpe::closedLocked(int fd) {
    subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(),
                                        [fd](const Subscription& s) { return s.fd == fd; }),
                         subscriptions_.end());
    events_.erase(
        std::remove_if(events_.begin(), events_.end(), [fd](const PendingEvent& e) { return e.fd == fd; }),
        events_.end());
    // With the last descriptor closed, both queues drop their buffers and stop streaming, and a
    // waiting DQBUF wakes to find its queue stopped.
    if (fds_.empty()) {
        inQueue_.reset();
        outQueue_.reset();
        jobsChanged_.notify_all();
    }
}

int Vpe::serve(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) {
    // The lock goes through to dispatch so DQBUF can release it while it waits.
    return serveArgument(kRequests, request, arg,
                         [&](void* copy) { return dispatch(fd, request, copy, lock); });
}

// A call the fault switch failed changed nothing.
void Vpe::afterIoctl(bool served) {
    if (served) {
        // A served call may have completed a job or stopped a queue, so waiting DQBUF calls
        // re-check and readiness is recomputed.
        jobsChanged_.notify_all();
        updateReadiness();
    }
}

// Only the multi-planar types name a queue; single-planar buffer types get nullptr and so EINVAL
// from every buffer call.
V4l2Queue* Vpe::queueOf(uint32_t type) {
    if (type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE) {
        return &inQueue_;
    }
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        return &outQueue_;
    }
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

int Vpe::dispatch(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            describeDevice(static_cast<v4l2_capability*>(arg), "vpe", kCard, "platform:vpe",
                           V4L2_CAP_VIDEO_M2M_MPLANE | V4L2_CAP_STREAMING, kKernelVersion);
            return 0;
        case VIDIOC_G_PRIORITY:
        case VIDIOC_S_PRIORITY:
            return servePriority(fds_, fd, request, arg);
        case VIDIOC_ENUM_FMT: {
            v4l2_fmtdesc* d = static_cast<v4l2_fmtdesc*>(arg);
            // An index past the list is EINVAL, which ends the program's enumeration.
            if (d->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE && d->index < std::size(kInputFormats)) {
                describeFormat(d, kInputFormats[d->index]);
                return 0;
            }
            if (d->type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE && d->index < std::size(kOutputFormats)) {
                describeFormat(d, kOutputFormats[d->index]);
                return 0;
            }
            return EINVAL;
        }
        case VIDIOC_G_FMT: {
            v4l2_format* f = static_cast<v4l2_format*>(arg);
            const v4l2_pix_format_mplane* p = formatOf(f->type);
            if (!p) {
                return EINVAL;
            }
            // The union is cleared first so the bytes past pix_mp come back zero.
            std::memset(&f->fmt, 0, sizeof(f->fmt));
            f->fmt.pix_mp = *p;
            return 0;
        }
        case VIDIOC_S_FMT:
            // A nonzero fds_.mayChange answer makes S_FMT EBUSY; TRY_FMT skips the check because
            // it stores nothing.
            return fds_.mayChange(fd) ? EBUSY : setFormat(static_cast<v4l2_format*>(arg), true);
        case VIDIOC_TRY_FMT:
            return setFormat(static_cast<v4l2_format*>(arg), false);
        case VIDIOC_QUERYBUF:
        case VIDIOC_QBUF:
        case VIDIOC_DQBUF:
            return serveBuffers(fd, request, static_cast<v4l2_buffer*>(arg), lock);
        case VIDIOC_S_CROP:
        case VIDIOC_G_CROP:
        case VIDIOC_G_SELECTION:
        case VIDIOC_S_SELECTION:
            return serveSelection(fd, request, arg);
        case VIDIOC_S_CTRL:
        case VIDIOC_G_CTRL:
        case VIDIOC_QUERYCTRL:
        case VIDIOC_QUERY_EXT_CTRL:
        case VIDIOC_G_EXT_CTRLS:
        case VIDIOC_S_EXT_CTRLS:
        case VIDIOC_TRY_EXT_CTRLS:
            return serveControls(fd, request, arg);
        case VIDIOC_SUBSCRIBE_EVENT:
        case VIDIOC_UNSUBSCRIBE_EVENT:
        case VIDIOC_DQEVENT:
            return serveEvents(fd, request, arg);
        default:
            return serveQueues(fd, request, arg);
    }
}

// Buffer records carry the program's plane array: it is read and written
// through the checked copies as well, as the V4L2 core does.
int Vpe::serveBuffers(int fd, unsigned long request, v4l2_buffer* b, std::unique_lock<std::mutex>& lock) {
    if (!queueOf(b->type)) {
        return EINVAL;
    }
    // Bounding length by VIDEO_MAX_PLANES keeps the copy inside the local array.
    if (b->length == 0 || b->length > VIDEO_MAX_PLANES) {
        return EINVAL;
    }
    v4l2_plane planes[VIDEO_MAX_PLANES];
    v4l2_plane* programPlanes = b->m.planes;
    const size_t size = sizeof(v4l2_plane) * b->length;
    if (!copyFromProgram(planes, programPlanes, size)) {
        return EFAULT;
    }
    // Handlers work on the checked copy; the program's pointer is put back before returning so the
    // record still points at its own array.
    b->m.planes = planes;
    int err = 0;
    if (request == VIDIOC_QUERYBUF) {
        err = queueOf(b->type)->describe(b->index, b, planes);
    } else if (request == VIDIOC_QBUF) {
        // Before the queue streams, a descriptor that may not change state gets EBUSY; once it
        // streams, any descriptor may queue.
        err = !queueOf(b->type)->streaming() && fds_.mayChange(fd) ? EBUSY : queueBuffer(b);
    } else {
        err = dequeue(fd, b, lock);
    }
    b->m.planes = programPlanes;
    // Planes are copied back only on success.
    if (!err && !copyToProgram(programPlanes, planes, size)) {
        return EFAULT;
    }
    return err;
}

// REQBUFS, CREATE_BUFS, EXPBUF, STREAMON, STREAMOFF.
int Vpe::serveQueues(int fd, unsigned long request, void* arg) {
    switch (request) {
        case VIDIOC_REQBUFS: {
            v4l2_requestbuffers* r = static_cast<v4l2_requestbuffers*>(arg);
            V4l2Queue* q = queueOf(r->type);
            if (!q) {
                return EINVAL;
            }
            if (fds_.mayChange(fd)) {
                return EBUSY;
            }
            const v4l2_pix_format_mplane& f = *formatOf(r->type);
            // For a one-plane format the second size is 0, as describePlanes left it.
            const uint32_t sizes[2] = {f.plane_fmt[0].sizeimage, f.plane_fmt[1].sizeimage};
            return q->request(r, kMaxBuffers, f.num_planes, sizes);
        }
        case VIDIOC_CREATE_BUFS: {
            v4l2_create_buffers* c = static_cast<v4l2_create_buffers*>(arg);
            c->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF;
            c->flags = 0;
            std::memset(c->reserved, 0, sizeof(c->reserved));
            V4l2Queue* q = queueOf(c->format.type);
            if (!q) {
                return EINVAL;
            }
            if (fds_.mayChange(fd)) {
                return EBUSY;
            }
            const v4l2_pix_format_mplane& f = *formatOf(c->format.type);
            const v4l2_pix_format_mplane& asked = c->format.fmt.pix_mp;
            uint32_t sizes[2] = {f.plane_fmt[0].sizeimage, f.plane_fmt[1].sizeimage};
            // num_planes 0 means the current format's sizes. Otherwise the plane count must match,
            // and sizes may grow but not shrink unless count is 0, a pure query: asking 800000 for
            // a 691200-byte plane makes 800000-byte buffers.
            if (asked.num_planes != 0) {
                if (asked.num_planes != f.num_planes || f.num_planes > 2) {
                    return EINVAL;
                }
                for (uint32_t i = 0; i < f.num_planes; ++i) {
                    if (asked.plane_fmt[i].sizeimage < sizes[i] && c->count != 0) {
                        return EINVAL;
                    }
                    sizes[i] = asked.plane_fmt[i].sizeimage;
                }
            }
            return q->create(c->memory, &c->count, kMaxBuffers, f.num_planes, sizes, &c->index);
        }
        case VIDIOC_EXPBUF: {
            v4l2_exportbuffer* e = static_cast<v4l2_exportbuffer*>(arg);
            std::memset(e->reserved, 0, sizeof(e->reserved));
            const V4l2Queue* q = queueOf(e->type);
            return q ? q->exportBuffer(e->index, e->plane, static_cast<int>(e->flags), &e->fd) : EINVAL;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            V4l2Queue* q = queueOf(static_cast<uint32_t>(*static_cast<const int*>(arg)));
            if (!q) {
                return EINVAL;
            }
            if (fds_.mayChange(fd)) {
                return EBUSY;
            }
            if (request == VIDIOC_STREAMOFF) {
                // Only this queue stops; the other keeps its buffers and stream.
                return q->streamOff();
            }
            const int err = q->streamOn();
            if (!err) {
                // Each successful STREAMON restarts the sequence count, and frames queued before
                // it are converted at once if the other queue already streams.
                sequence_ = 0;
                runJobs();
            }
            return err;
        }
        default:
            return ENOTTY;
    }
}

int Vpe::setFormat(v4l2_format* f, bool apply) {
    v4l2_pix_format_mplane* current = formatOf(f->type);
    if (!current) {
        return EINVAL;
    }
    const bool input = f->type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    // S_FMT is refused while the queue holds buffers, since their sizes came from the format.
    if (apply && queueOf(f->type)->hasBuffers()) {
        return EBUSY;
    }
    const v4l2_pix_format_mplane asked = f->fmt.pix_mp;
    // Every field is the driver's: what the caller left in the rest is cleared.
    std::memset(&f->fmt, 0, sizeof(f->fmt));
    v4l2_pix_format_mplane& p = f->fmt.pix_mp;
    const bool known =
        input ? listed(kInputFormats, asked.pixelformat) : listed(kOutputFormats, asked.pixelformat);
    p.pixelformat = known ? asked.pixelformat : current->pixelformat;
    // Clamped to 16..2048 and rounded down to even: 1 becomes 16, 721 becomes 720, 3000 becomes
    // 2048.
    p.width = std::clamp<uint32_t>(asked.width, 16, 2048) & ~1u;
    p.height = std::clamp<uint32_t>(asked.height, 16, 2048) & ~1u;
    // Capture frames are always NONE; the input keeps a listed field other than ANY, so SEQ_TB
    // stays while INTERLACED and ANY become NONE.
    p.field = input && inputField(asked.field) && asked.field != V4L2_FIELD_ANY ? asked.field
                                                                                : uint32_t{V4L2_FIELD_NONE};
    // The program names its input's colorimetry; the output is described in
    // the same, as the driver does.
    // (A colorimetry asked for the output is kept as well.)
    const bool named =
        asked.colorspace != V4L2_COLORSPACE_DEFAULT && asked.colorspace <= V4L2_COLORSPACE_DCI_P3;
    // A colorspace from 1 up to DCI_P3 counts as named; an encoding, quantization or transfer
    // function past its last listed value becomes 0.
    if (named) {
        p.colorspace = asked.colorspace;
        p.ycbcr_enc = asked.ycbcr_enc <= V4L2_YCBCR_ENC_SMPTE240M ? asked.ycbcr_enc : 0;
        p.quantization = asked.quantization <= V4L2_QUANTIZATION_LIM_RANGE ? asked.quantization : 0;
        p.xfer_func = asked.xfer_func <= V4L2_XFER_FUNC_SMPTE2084 ? asked.xfer_func : 0;
    } else {
        // With no named colorspace the input gets SMPTE170M and default coding, and the output
        // takes the input's colorimetry.
        p.colorspace = input ? uint32_t{V4L2_COLORSPACE_SMPTE170M} : in_.colorspace;
        p.ycbcr_enc = input ? 0 : in_.ycbcr_enc;
        p.quantization = input ? 0 : in_.quantization;
        p.xfer_func = input ? 0 : in_.xfer_func;
    }
    describePlanes(p);
    if (!apply) {
        return 0;
    }
    if (input) {
        // The raw asked field is recorded, even ANY or one the format replaced.
        requestedField_ = asked.field;
        // A new input size resets the crop to the full frame; the output's colorimetry follows the
        // input but its size is untouched.
        crop_ = {0, 0, p.width, p.height};
        out_.colorspace = p.colorspace;
        out_.ycbcr_enc = p.ycbcr_enc;
        out_.quantization = p.quantization;
        out_.xfer_func = p.xfer_func;
    }
    *current = p;
    return 0;
}

int Vpe::queueBuffer(v4l2_buffer* b) {
    V4l2Queue* q = queueOf(b->type);
    const v4l2_pix_format_mplane* f = formatOf(b->type);
    // Must match the format exactly, though serveBuffers accepted up to VIDEO_MAX_PLANES.
    if (b->length != f->num_planes) {
        return EINVAL;
    }
    int fds[2];
    uint32_t sizes[2];
    for (uint32_t i = 0; i < f->num_planes; ++i) {
        // Taken even for MMAP; V4l2Queue::queue then uses its own memory instead.
        fds[i] = b->m.planes[i].m.fd;
        sizes[i] = f->plane_fmt[i].sizeimage;
        // What the program says it filled must lie inside the plane.
        const v4l2_plane& plane = b->m.planes[i];
        // MMAP planes are page-rounded as V4l2Queue allocated them; for DMABUF the length is the
        // size of the memory the descriptor names.
        const int64_t length =
            b->memory == V4L2_MEMORY_MMAP ? (sizes[i] + 4095) / 4096 * 4096 : int64_t{memorySize(fds[i])};
        // Only input planes are checked, and only when bytesused is set: with a 691200-byte MMAP
        // plane (692224 mapped), bytesused 692000 passes, 700000 fails, and a data_offset not
        // below bytesused fails.
        if (q == &inQueue_ && plane.bytesused != 0 &&
            (plane.bytesused > std::max<int64_t>(length, sizes[i]) || plane.data_offset >= plane.bytesused)) {
            return EINVAL;
        }
    }
    // An input frame of no particular field is one of the format's.
    const uint32_t field = b->field == V4L2_FIELD_ANY ? in_.field : b->field;
    // The queue also checks index, memory type, and that each plane holds the format's sizeimage.
    int err = q->queue(b->index, b->memory, fds, f->num_planes, sizes);
    if (err) {
        return err;
    }
    // The input keeps the field code and the time stamp the program gave its
    // frame; the converted frame is stamped with the same.
    q->lastQueued().field = q == &inQueue_ ? field : uint32_t{V4L2_FIELD_NONE};
    if (q == &inQueue_) {
        // 2 s and 250000 us give 2250000 us; stamp keeps it for QUERYBUF as well.
        const int64_t us = int64_t{b->timestamp.tv_sec} * 1000000 + b->timestamp.tv_usec;
        q->lastQueued().timestampUs = us;
        q->stamp(b->index, us);
    }
    // Described before runJobs, so the reply shows QUEUED even if the buffer is converted at once.
    err = q->describe(b->index, b, b->m.planes);
    b->field = q == &inQueue_ ? field : uint32_t{V4L2_FIELD_NONE};
    runJobs();
    return err;
}

int Vpe::dequeue(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& lock) {
    V4l2Queue* q = queueOf(b->type);
    const v4l2_pix_format_mplane* f = formatOf(b->type);
    // length is the size of the program's plane array, so it may exceed the format's plane count.
    if (b->memory != q->memory() || b->length < f->num_planes) {
        return EINVAL;
    }
    if (!q->streaming()) {
        return EINVAL;
    }
    // A non-blocking descriptor gets EAGAIN when nothing is done; a blocking one waits.
    if (!q->hasDone() && fds_.nonblocking(fd)) {
        return EAGAIN;
    }
    const uint32_t type = q->type();
    // wait releases mutex_ while blocked; a STREAMOFF or a last close during the wait makes the
    // call fail with EINVAL.
    jobsChanged_.wait(lock, [&] { return queueOf(type)->hasDone() || !queueOf(type)->streaming(); });
    if (!q->streaming()) {
        return EINVAL;
    }
    // Taking the buffer clears its with-device mark; the copy's duplicated descriptors and
    // mappings go with it when the call ends.
    const V4l2Buffer done = q->takeDone();
    q->describe(done.index, b, b->m.planes);
    describeDone(done, V4L2_BUF_FLAG_TIMESTAMP_COPY, b);
    // bytesused comes from runJobs, which sets each plane to the format's sizeimage.
    for (int i = 0; i < done.planes; ++i) {
        b->m.planes[i].bytesused = done.bytesused[i];
    }
    return 0;
}

namespace {

bool outputType(uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE || type == V4L2_BUF_TYPE_VIDEO_OUTPUT;
}
bool captureType(uint32_t type) {
    return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

// `r` moved and shrunk into `bounds`, at least 1 x 1.
v4l2_rect fitted(v4l2_rect r, const v4l2_rect& bounds) {
    // Sizes are clamped first so left and top fit the room left: in 720 × 480, left 700 with width
    // 100 keeps width 100 and moves left to 620.
    r.width = std::clamp<uint32_t>(r.width, 1, bounds.width);
    r.height = std::clamp<uint32_t>(r.height, 1, bounds.height);
    r.left = std::clamp<int32_t>(r.left, 0, static_cast<int32_t>(bounds.width - r.width));
    r.top = std::clamp<int32_t>(r.top, 0, static_cast<int32_t>(bounds.height - r.height));
    return r;
}

}  // namespace

// The input frame is cropped (CROP on the output queue); the result fills the
// whole capture frame (COMPOSE on the capture queue is its full size).
int Vpe::serveSelection(int fd, unsigned long request, void* arg) {
    if (request == VIDIOC_S_CROP) {
        const v4l2_crop* c = static_cast<const v4l2_crop*>(arg);
        if (!outputType(c->type)) {
            return EINVAL;
        }
        // S_CROP does not adjust: a rectangle partly outside the input frame is EINVAL. The 64-bit
        // sums keep left plus width from wrapping.
        if (c->c.left < 0 || c->c.top < 0 || c->c.width < 1 || c->c.height < 1 ||
            uint64_t(c->c.left) + c->c.width > in_.width || uint64_t(c->c.top) + c->c.height > in_.height) {
            return EINVAL;
        }
        if (fds_.mayChange(fd)) {
            return EBUSY;
        }
        crop_ = c->c;
        return 0;
    }
    if (request == VIDIOC_G_CROP) {
        v4l2_crop* c = static_cast<v4l2_crop*>(arg);
        if (!outputType(c->type)) {
            return EINVAL;
        }
        c->c = crop_;
        return 0;
    }
    v4l2_selection* sel = static_cast<v4l2_selection*>(arg);
    std::memset(sel->reserved, 0, sizeof(sel->reserved));
    // Unlike the buffer calls, selections accept single- and multi-planar types: crop targets on
    // the output side, compose targets on the capture side.
    const bool crop = outputType(sel->type) &&
                      (sel->target == V4L2_SEL_TGT_CROP || sel->target == V4L2_SEL_TGT_CROP_DEFAULT ||
                       sel->target == V4L2_SEL_TGT_CROP_BOUNDS);
    const bool compose = captureType(sel->type) && (sel->target == V4L2_SEL_TGT_COMPOSE ||
                                                    sel->target == V4L2_SEL_TGT_COMPOSE_DEFAULT ||
                                                    sel->target == V4L2_SEL_TGT_COMPOSE_BOUNDS);
    if (!crop && !compose) {
        return EINVAL;
    }
    const v4l2_rect full =
        crop ? v4l2_rect{0, 0, in_.width, in_.height} : v4l2_rect{0, 0, out_.width, out_.height};
    if (request == VIDIOC_G_SELECTION) {
        // Only the CROP target reports the stored rectangle; default, bounds and every compose
        // target report the full frame.
        sel->r = sel->target == V4L2_SEL_TGT_CROP ? crop_ : full;
        return 0;
    }
    // The target is checked before the busy check.
    if (sel->target != V4L2_SEL_TGT_CROP && sel->target != V4L2_SEL_TGT_COMPOSE) {
        return EINVAL;
    }
    if (fds_.mayChange(fd)) {
        return EBUSY;
    }
    // Compose is answered with the full capture frame and not stored; crop is fitted inside the
    // input frame and stored.
    sel->r = compose ? full : fitted(sel->r, full);
    if (crop) {
        crop_ = sel->r;
    }
    return 0;
}

namespace {

struct Control {
    uint32_t id;
    uint32_t type;
    const char* name;
    int32_t minimum, maximum, step, defaultValue;
    uint32_t flags;
};

// The engine's controls, in id order, with the class control the control
// framework adds for them.
constexpr uint32_t kBuffersPerJob = V4L2_CID_USER_TI_VPE_BASE;
// Ascending id order, which queriedControl's next-control search relies on. The class control is
// both read-only and write-only, so G and S on it give EACCES; the transaction length runs 1 to
// kMaxTranslen, default 1.
const Control kControls[] = {
    {V4L2_CID_USER_CLASS, V4L2_CTRL_TYPE_CTRL_CLASS, "User Controls", 0, 0, 0, 0,
     V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY},
    {kBuffersPerJob, V4L2_CTRL_TYPE_INTEGER, "Buffers Per Transaction", 1, kMaxTranslen, 1, 1, 0},
};
constexpr uint32_t kNextFlags = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
// More entries than this get E2BIG before anything is copied.
constexpr uint32_t kMaxExtControls = 1024;

// The control `id` names; the first private id is the transaction length, as
// programs written for the old interface ask for it.
const Control* controlOf(uint32_t id) {
    if (id == V4L2_CID_PRIVATE_BASE) {
        id = kBuffersPerJob;
    }
    for (const Control& c : kControls) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// QUERYCTRL's lookup: the control itself, or with a "next" flag the first after it.
const Control* queriedControl(uint32_t id) {
    if ((id & kNextFlags) == 0) {
        return controlOf(id);
    }
    // Every control is a plain one: none is compound.
    if ((id & V4L2_CTRL_FLAG_NEXT_CTRL) == 0) {
        return nullptr;
    }
    // With the flag bits stripped, the first larger id answers: 0 gives the class control, the
    // class control's id gives the transaction length, and past that EINVAL ends the enumeration.
    const uint32_t after = id & ~kNextFlags;
    for (const Control& c : kControls) {
        if (c.id > after) {
            return &c;
        }
    }
    return nullptr;
}

void describeControl(const Control& c, v4l2_queryctrl* q) {
    // Zeroed whole so reserved and unused fields read 0; snprintf truncates a long name to fit.
    std::memset(q, 0, sizeof(*q));
    q->id = c.id;
    q->type = c.type;
    std::snprintf(reinterpret_cast<char*>(q->name), sizeof(q->name), "%s", c.name);
    q->minimum = c.minimum;
    q->maximum = c.maximum;
    q->step = c.step;
    q->default_value = c.defaultValue;
    q->flags = c.flags;
}

void describeControl(const Control& c, v4l2_query_ext_ctrl* q) {
    std::memset(q, 0, sizeof(*q));
    q->id = c.id;
    q->type = c.type;
    std::snprintf(q->name, sizeof(q->name), "%s", c.name);
    q->minimum = c.minimum;
    q->maximum = c.maximum;
    q->step = static_cast<uint64_t>(c.step);
    q->default_value = c.defaultValue;
    q->flags = c.flags;
    q->elems = 1;
    // A class control has no payload, so its element size is 0; the integer control has one 4-byte
    // element.
    q->elem_size = c.type == V4L2_CTRL_TYPE_CTRL_CLASS ? 0 : sizeof(int32_t);
}

// 0 when `value` may be written to control `c`, else the errno.
int writable(const Control& c, int32_t value) {
    // Read-only is checked before range, so the class control always gets EACCES.
    if (c.flags & V4L2_CTRL_FLAG_READ_ONLY) {
        return EACCES;
    }
    return value < c.minimum || value > c.maximum ? ERANGE : 0;
}

}  // namespace

int Vpe::serveControls(int fd, unsigned long request, void* arg) {
    if (request == VIDIOC_QUERYCTRL || request == VIDIOC_QUERY_EXT_CTRL) {
        const uint32_t id = *static_cast<const uint32_t*>(arg);
        const Control* c = queriedControl(id);
        if (!c) {
            return EINVAL;
        }
        if (request == VIDIOC_QUERYCTRL) {
            describeControl(*c, static_cast<v4l2_queryctrl*>(arg));
        } else {
            describeControl(*c, static_cast<v4l2_query_ext_ctrl*>(arg));
        }
        // Asked for by the old private id, it answers under that id.
        if (id == V4L2_CID_PRIVATE_BASE) {
            *static_cast<uint32_t*>(arg) = id;
        }
        return 0;
    }
    if (request == VIDIOC_G_CTRL || request == VIDIOC_S_CTRL) {
        v4l2_control* v = static_cast<v4l2_control*>(arg);
        const Control* c = controlOf(v->id);
        if (!c) {
            return EINVAL;
        }
        if (request == VIDIOC_G_CTRL) {
            if (c->flags & V4L2_CTRL_FLAG_WRITE_ONLY) {
                return EACCES;
            }
            // The transaction length is the only readable value; the class control was refused
            // above.
            v->value = translen_;
            return 0;
        }
        // Validity comes before the busy check, so a bad value gives ERANGE or EACCES even from a
        // busy descriptor.
        const int err = writable(*c, v->value);
        if (err) {
            return err;
        }
        if (fds_.mayChange(fd)) {
            return EBUSY;
        }
        // Only a real change notifies: setting 4 when it is already 4 queues no event.
        if (translen_ != v->value) {
            translen_ = v->value;
            controlChanged(fd, c->id, V4L2_EVENT_CTRL_CH_VALUE);
        }
        return 0;
    }
    return serveExtControls(fd, request, static_cast<v4l2_ext_controls*>(arg));
}

// G/S/TRY_EXT_CTRLS: all the controls or none, and on failure `error_idx`
// names the control (the count when setting failed as a whole).
int Vpe::serveExtControls(int fd, unsigned long request, v4l2_ext_controls* cs) {
    const bool get = request == VIDIOC_G_EXT_CTRLS;
    const bool set = request == VIDIOC_S_EXT_CTRLS;
    // count points at no control, so failures before the loop name none.
    cs->error_idx = cs->count;
    const uint32_t which = cs->which;
    // which is CUR_VAL, DEF_VAL (only for G), or a control class, and USER is the only class
    // accepted.
    const bool byClass = which != V4L2_CTRL_WHICH_CUR_VAL && which != V4L2_CTRL_WHICH_DEF_VAL;
    if ((byClass && which != V4L2_CTRL_CLASS_USER) || (which == V4L2_CTRL_WHICH_DEF_VAL && !get)) {
        return EINVAL;
    }
    if (cs->count == 0) {
        return 0;
    }
    if (cs->count > kMaxExtControls) {
        return E2BIG;
    }
    std::vector<v4l2_ext_control> controls(cs->count);
    const size_t size = sizeof(v4l2_ext_control) * cs->count;
    if (!copyFromProgram(controls.data(), cs->controls, size)) {
        return EFAULT;
    }
    int err = 0;
    for (uint32_t i = 0; i < cs->count && !err; ++i) {
        const Control* c = controlOf(controls[i].id);
        // A class-based call only reaches controls of that class.
        if (!c || (byClass && V4L2_CTRL_ID2WHICH(c->id) != which)) {
            err = EINVAL;
        } else if (get) {
            err = c->flags & V4L2_CTRL_FLAG_WRITE_ONLY ? EACCES : 0;
            controls[i].value = which == V4L2_CTRL_WHICH_DEF_VAL ? c->defaultValue : translen_;
        } else {
            err = writable(*c, controls[i].value);
        }
        if (err) {
            cs->error_idx = get || set ? cs->count : i;
        }
    }
    if (!err && set) {
        // mayChange's answer is the error itself, so a busy descriptor fails the set after
        // validation passed.
        err = fds_.mayChange(fd);
        // Values apply in order, each real change queuing events: entries 3 then 5 from a length
        // of 1 leave 5 and send two events.
        for (uint32_t i = 0; i < cs->count && !err; ++i) {
            if (translen_ != controls[i].value) {
                translen_ = controls[i].value;
                controlChanged(fd, kBuffersPerJob, V4L2_EVENT_CTRL_CH_VALUE);
            }
        }
    }
    // Copied back whether or not the call succeeded; a failed copy turns the result into EFAULT.
    if (!copyToProgram(cs->controls, controls.data(), size)) {
        return EFAULT;
    }
    return err;
}

// Control events, as the control framework sends them: on subscription with
// SEND_INITIAL, and when a value changes.
int Vpe::serveEvents(int fd, unsigned long request, void* arg) {
    if (request == VIDIOC_DQEVENT) {
        // Events are appended in order, so the first match is this descriptor's oldest.
        const auto it =
            std::find_if(events_.begin(), events_.end(), [fd](const PendingEvent& e) { return e.fd == fd; });
        if (it == events_.end()) {
            return ENOENT;
        }
        v4l2_event* e = static_cast<v4l2_event*>(arg);
        *e = it->event;
        events_.erase(it);
        e->pending = static_cast<uint32_t>(std::count_if(events_.begin(), events_.end(),
                                                         [fd](const PendingEvent& p) { return p.fd == fd; }));
        return 0;
    }
    v4l2_event_subscription* sub = static_cast<v4l2_event_subscription*>(arg);
    std::memset(sub->reserved, 0, sizeof(sub->reserved));
    // Every subscription of this descriptor for V4L2_EVENT_ALL, otherwise the one with this id.
    const auto mine = [&](const Subscription& s) {
        return s.fd == fd && (sub->type == V4L2_EVENT_ALL || s.id == sub->id);
    };
    if (request == VIDIOC_UNSUBSCRIBE_EVENT) {
        // An id with no subscription is not an error.
        if (sub->type != V4L2_EVENT_ALL && sub->type != V4L2_EVENT_CTRL) {
            return EINVAL;
        }
        subscriptions_.erase(std::remove_if(subscriptions_.begin(), subscriptions_.end(), mine),
                             subscriptions_.end());
        return 0;
    }
    // Only control events on a known control can be subscribed, and not through the private-base
    // alias.
    if (sub->type != V4L2_EVENT_CTRL || controlOf(sub->id) == nullptr || sub->id == V4L2_CID_PRIVATE_BASE) {
        return EINVAL;
    }
    const auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), mine);
    // A repeat subscription only updates its flags and sends no new initial event.
    if (it != subscriptions_.end()) {
        it->flags = sub->flags;
        return 0;
    }
    subscriptions_.push_back(Subscription{fd, sub->id, sub->flags});
    // A class control has no value to tell.
    if ((sub->flags & V4L2_EVENT_SUB_FL_SEND_INITIAL) &&
        controlOf(sub->id)->type != V4L2_CTRL_TYPE_CTRL_CLASS) {
        queueEvent(fd, sub->id,
                   V4L2_EVENT_CTRL_CH_VALUE | V4L2_EVENT_CTRL_CH_FLAGS | V4L2_EVENT_CTRL_CH_RANGE);
    }
    return 0;
}

void Vpe::controlChanged(int fd, uint32_t id, uint32_t changes) {
    for (const Subscription& s : subscriptions_) {
        // The descriptor that made the change hears of it only if it subscribed with
        // ALLOW_FEEDBACK.
        if (s.id == id && (s.fd != fd || (s.flags & V4L2_EVENT_SUB_FL_ALLOW_FEEDBACK))) {
            queueEvent(s.fd, id, changes);
        }
    }
}

void Vpe::queueEvent(int fd, uint32_t id, uint32_t changes) {
    const Control& c = *controlOf(id);
    v4l2_event e{};
    e.type = V4L2_EVENT_CTRL;
    e.id = id;
    e.u.ctrl.changes = changes;
    e.u.ctrl.type = c.type;
    e.u.ctrl.value = c.type == V4L2_CTRL_TYPE_CTRL_CLASS ? 0 : translen_;
    e.u.ctrl.flags = c.flags;
    e.u.ctrl.minimum = c.minimum;
    e.u.ctrl.maximum = c.maximum;
    e.u.ctrl.step = c.step;
    e.u.ctrl.default_value = c.defaultValue;
    // One counter serves all descriptors, so a descriptor's events can skip numbers.
    e.sequence = eventSequence_++;
    const int64_t now = clock::monotonicUs();
    e.timestamp.tv_sec = static_cast<time_t>(now / 1000000);
    // 3500123 us gives 3 s and 500123000 ns.
    e.timestamp.tv_nsec = static_cast<long>(now % 1000000) * 1000;
    events_.push_back(PendingEvent{fd, e});
}

void Vpe::runJobs() {
    // One input and one capture buffer per job, oldest first, as many jobs as there are pairs; a
    // queue that stops or runs dry ends the loop.
    while (inQueue_.streaming() && outQueue_.streaming() && inQueue_.hasQueued() && outQueue_.hasQueued()) {
        V4l2Buffer& src = inQueue_.nextQueued();
        V4l2Buffer& dst = outQueue_.nextQueued();
        pixels::Frame out = frameOf(out_, dst);
        // The crop_ region of the input is converted into the whole capture frame.
        pixels::convert(
            frameOf(in_, src),
            {static_cast<uint32_t>(crop_.left), static_cast<uint32_t>(crop_.top), crop_.width, crop_.height},
            out);
        // bytesused is the format's full sizeimage on both sides, whatever the program reported
        // for the input.
        for (int i = 0; i < src.planes; ++i) {
            src.bytesused[i] = in_.plane_fmt[i].sizeimage;
        }
        for (int i = 0; i < dst.planes; ++i) {
            dst.bytesused[i] = out_.plane_fmt[i].sizeimage;
        }
        // The input's field is logged per job for inputFields.
        inputFields_.push_back(src.field);
        dst.field = V4L2_FIELD_NONE;
        // Both buffers share a sequence number, and the capture buffer carries the input's time
        // stamp for DQBUF and QUERYBUF.
        src.sequence = dst.sequence = sequence_++;
        dst.timestampUs = src.timestampUs;
        outQueue_.stamp(dst.index, src.timestampUs);
        jobs_++;
        // The input buffer comes back through DQBUF on the output queue, the converted one on the
        // capture queue.
        inQueue_.complete();
        outQueue_.complete();
    }
}

// ---- control surface -----------------------------------------------------------

int32_t Vpe::transactionLength() const {
    // Each accessor takes mutex_ and returns a copy, so it can be called from outside the ioctl
    // path.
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
    return inputFields_;
}

uint64_t Vpe::jobsDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

void Vpe::failIoctl(unsigned long request, int err, int times, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Armed under the same lock the ioctl path takes.
    faults_.fail(request, err, times, skip);
}

}  // namespace board
