/*
 * Models the board's V4L2 capture camera: it answers ioctls for one single-planar capture node and
 * keeps a current pixel format, a buffer queue and the descriptor that owns that queue. Each
 * request goes through serve, which passes a copied argument to dispatch. Buffer and stream
 * requests go on to serveBuffers, and updateOwner then records who owns the queue and wakes
 * blocked dequeues. A dequeue waits for a queued buffer, then for any stall and the frame
 * interval. It then fills the oldest queued buffer from the producer, the loaded files or the
 * moving test pattern, converted to the current format. After every ioctl and every control
 * change, updateReadiness re-arms the descriptors' timers to the moment a dequeue could proceed.
 */
#include "camera.h"

#include <errno.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/core.h"
#include "core/real.h"
#include "png_image.h"

namespace board {

BOARD_DEVICE_INSTANCE(Camera)

namespace {

const Node kNodes[] = {{"/dev/video1", S_IFCHR | 0666, makedev(81, 1)}};
const char kCard[] = "Board camera";

// ENUM_FMT lists these by index, and setFormat accepts only these; any other fourcc falls back to
// YUYV.
const uint32_t kCaptureFormats[] = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YVYU,
                                    V4L2_PIX_FMT_VYUY, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_BGR24,
                                    V4L2_PIX_FMT_RGB24};
// Upper bound on the buffer count, passed to the queue for both REQBUFS and CREATE_BUFS.
constexpr uint32_t kMaxBuffers = 16;

const unsigned long kRequests[] = {
    VIDIOC_QUERYCAP, VIDIOC_G_PRIORITY,  VIDIOC_S_PRIORITY, VIDIOC_ENUMINPUT, VIDIOC_G_INPUT,
    VIDIOC_S_INPUT,  VIDIOC_ENUM_FMT,    VIDIOC_G_FMT,      VIDIOC_S_FMT,     VIDIOC_TRY_FMT,
    VIDIOC_REQBUFS,  VIDIOC_CREATE_BUFS, VIDIOC_QUERYBUF,   VIDIOC_QBUF,      VIDIOC_DQBUF,
    VIDIOC_EXPBUF,   VIDIOC_STREAMON,    VIDIOC_STREAMOFF,
};

bool captureFormat(uint32_t code) {
    return std::find(std::begin(kCaptureFormats), std::end(kCaptureFormats), code) !=
           std::end(kCaptureFormats);
}

// Stall deadlines use this real clock, so a stall lasts real milliseconds even when
// clock::monotonicUs follows the virtual clock; e.g. tv_sec 2, tv_nsec 500000 gives 2000500 us.
int64_t realMonotonicUs() {
    timespec ts{};
    real::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool rgbFormat(uint32_t code) { return code == V4L2_PIX_FMT_BGR24 || code == V4L2_PIX_FMT_RGB24; }

// sizeimage is the sum of the luma and chroma byte counts pixels gives for the format and size, so
// every plane fits in the one buffer.
uint32_t frameBytes(const v4l2_pix_format& f) {
    return pixels::lumaBytes(f.pixelformat, f.width, f.height) +
           pixels::chromaBytes(f.pixelformat, f.width, f.height);
}

}  // namespace

Camera::Camera() { powerOn(); }

NodeList Camera::nodes() const { return nodeList(kNodes); }

// The default state is 640x360 YUYV at 33333 us per frame (about 30 per second), with the test
// pattern, no faults and no stall; sequence_ is not cleared here because STREAMON restarts it.
void Camera::powerOn() {
    format_ = v4l2_pix_format{};
    format_.width = 640;
    format_.height = 360;
    format_.pixelformat = V4L2_PIX_FMT_YUYV;
    format_.field = V4L2_FIELD_NONE;
    format_.bytesperline = pixels::bytesPerLine(format_.pixelformat, format_.width);
    format_.sizeimage = frameBytes(format_);
    format_.colorspace = V4L2_COLORSPACE_SMPTE170M;
    format_.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    queue_.reset();
    owner_ = -1;
    // Wakes any dequeue blocked on queueChanged_ so it re-checks the queue, which was just reset.
    queueChanged_.notify_all();
    files_.clear();
    producer_ = nullptr;
    intervalUs_ = 33333;
    nextFrameUs_ = 0;
    fields_.clear();
    frames_ = 0;
    faults_.clear();
    stallAfter_ = -1;
    stallMs_ = -1;
    stallStarted_ = false;
    stallUntilUs_ = -1;
    Camera::updateReadiness();  // also from the constructor: no virtual call
}

void Camera::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    powerOn();
}

void Camera::configureFromEnvironment() {
    // A failed load is ignored here, and the source stays as it was.
    if (const char* frames = core::env("BOARD_CAMERA_FRAMES")) {
        useFrameFiles(std::string(frames));
    }
    if (const char* fps = core::env("BOARD_CAMERA_FPS")) {
        const long n = std::strtol(fps, nullptr, 10);
        // e.g. "25" gives 1000000 / 25 = 40000 us; "0" or text that is not a number gives interval
        // 0, so frames are ready at once.
        setFrameIntervalUs(n > 0 ? 1000000 / n : 0);
    }
    if (const char* stall = core::env("BOARD_CAMERA_STALL")) {
        char* end = nullptr;
        // "100:500" stalls after 100 frames for 500 ms; "100" with no colon gives ms -1, so the
        // stall never ends.
        const long long frames = std::strtoll(stall, &end, 10);
        const long long ms = *end == ':' ? std::strtoll(end + 1, nullptr, 10) : -1;
        stallAfter(frames, ms);
    }
}

int Camera::createDescriptor(int flags, core::HiddenFd*) { return V4l2Descriptors::createTimer(flags); }

void Camera::closedLocked(int fd) {
    // The owner or the last user gone: the device stops and lets its buffers go.
    if (fd == owner_ || fds_.empty()) {
        queue_.reset();
        owner_ = -1;
        queueChanged_.notify_all();
    }
}

const std::vector<IdentityFile>& Camera::identityFiles() const {
    // Allocated once and never freed, so the returned reference stays valid even during static
    // destruction.
    static const auto* const files = new std::vector<IdentityFile>(videoIdentity(kNodes[0].path, 1, kCard));
    return *files;
}

// mmap offsets are resolved by the queue, which allocated the MMAP buffers.
int Camera::bufferMemory(int64_t offset, size_t* size) const { return queue_.memoryAt(offset, size); }

int Camera::serve(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) {
    return serveArgument(kRequests, request, arg,
                         [&](void* copy) { return dispatch(fd, request, copy, lock); });
}

// After every call, also one the fault switch failed: the descriptors poll as
// the queue stands now.
void Camera::afterIoctl(bool) { updateReadiness(); }

// Format and input queries are open to every descriptor. DQBUF and the default buffer requests are
// refused with EBUSY for any descriptor but the owner, while QUERYBUF is answered for all without
// touching ownership.
int Camera::dispatch(int fd, unsigned long request, void* arg, std::unique_lock<std::mutex>& lock) {
    switch (request) {
        case VIDIOC_QUERYCAP:
            describeDevice(static_cast<v4l2_capability*>(arg), "board-camera", kCard, "platform:camera",
                           V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING, kKernelVersion);
            return 0;
        case VIDIOC_G_PRIORITY:
        case VIDIOC_S_PRIORITY:
            return servePriority(fds_, fd, request, arg);
        case VIDIOC_ENUMINPUT:
        case VIDIOC_G_INPUT:
            return serveInput(request, arg);
        case VIDIOC_S_INPUT:
            return fds_.mayChange(fd) ? EBUSY : serveInput(request, arg);
        case VIDIOC_ENUM_FMT: {
            v4l2_fmtdesc* d = static_cast<v4l2_fmtdesc*>(arg);
            // The index runs from 0 to one less than the format count; the first index past the
            // end returns EINVAL, which ends the program's enumeration.
            if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= std::size(kCaptureFormats)) {
                return EINVAL;
            }
            describeFormat(d, kCaptureFormats[d->index]);
            return 0;
        }
        case VIDIOC_G_FMT: {
            v4l2_format* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            // The whole union is zeroed before pix is copied in, so none of the caller's bytes
            // beyond pix come back.
            std::memset(&f->fmt, 0, sizeof(f->fmt));
            f->fmt.pix = format_;
            return 0;
        }
        case VIDIOC_S_FMT:
            return fds_.mayChange(fd) ? EBUSY : setFormat(static_cast<v4l2_format*>(arg), true);
        case VIDIOC_TRY_FMT:
            return setFormat(static_cast<v4l2_format*>(arg), false);
        case VIDIOC_DQBUF:
            return owner_ >= 0 && owner_ != fd ? EBUSY : dequeue(fd, static_cast<v4l2_buffer*>(arg), lock);
        case VIDIOC_QUERYBUF:
            return serveBuffers(fd, request, arg);
        default: {
            if (owner_ >= 0 && owner_ != fd) {
                return EBUSY;
            }
            const int err = serveBuffers(fd, request, arg);
            // Runs after every buffer request, including QBUF and STREAMOFF, so its notify is what
            // wakes a dequeue waiting for a buffer or for the stream to stop.
            updateOwner(fd, request, arg, err);
            return err;
        }
    }
}

// There is a single input, index 0; S_INPUT accepts only 0 and G_INPUT always reports 0.
int Camera::serveInput(unsigned long request, void* arg) {
    if (request == VIDIOC_ENUMINPUT) {
        v4l2_input* in = static_cast<v4l2_input*>(arg);
        if (in->index != 0) {
            return EINVAL;
        }
        const uint32_t index = in->index;
        std::memset(in, 0, sizeof(*in));
        in->index = index;
        std::snprintf(reinterpret_cast<char*>(in->name), sizeof(in->name), "Camera");
        in->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    int* input = static_cast<int*>(arg);
    if (request == VIDIOC_G_INPUT) {
        *input = 0;
        return 0;
    }
    return *input == 0 ? 0 : EINVAL;
}

// Whoever allocates buffers owns the queue; freeing them gives it up.
void Camera::updateOwner(int fd, unsigned long request, const void* arg, int err) {
    // A failed call changes no owner and wakes nobody.
    if (err) {
        return;
    }
    if (request == VIDIOC_REQBUFS) {
        // REQBUFS with count 0 frees the buffers and gives up ownership; CREATE_BUFS with count 0
        // only queries, so it leaves the owner as it is.
        owner_ = static_cast<const v4l2_requestbuffers*>(arg)->count != 0 ? fd : -1;
    } else if (request == VIDIOC_CREATE_BUFS && static_cast<const v4l2_create_buffers*>(arg)->count != 0) {
        owner_ = fd;
    }
    queueChanged_.notify_all();
}

// Buffer memory and the stream: REQBUFS, CREATE_BUFS, QUERYBUF, QBUF, EXPBUF,
// STREAMON, STREAMOFF.
int Camera::serveBuffers(int fd, unsigned long request, void* arg) {
    // One plane, sized to the current format's frame.
    const uint32_t sizes[1] = {format_.sizeimage};
    switch (request) {
        case VIDIOC_REQBUFS:
            return fds_.mayChange(fd)
                       ? EBUSY
                       : queue_.request(static_cast<v4l2_requestbuffers*>(arg), kMaxBuffers, 1, sizes);
        case VIDIOC_CREATE_BUFS: {
            v4l2_create_buffers* c = static_cast<v4l2_create_buffers*>(arg);
            // These fields are filled before the checks, so they come back even when the call
            // fails.
            c->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF;
            c->flags = 0;
            std::memset(c->reserved, 0, sizeof(c->reserved));
            if (c->format.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            if (fds_.mayChange(fd)) {
                return EBUSY;
            }
            // Each buffer gets the larger of the caller's sizeimage and the size its format
            // implies. It may not be smaller than the current format's frame unless count is 0,
            // which only queries.
            const uint32_t wanted[1] = {std::max(c->format.fmt.pix.sizeimage, frameBytes(c->format.fmt.pix))};
            if (wanted[0] < format_.sizeimage && c->count != 0) {
                return EINVAL;
            }
            return queue_.create(c->memory, &c->count, kMaxBuffers, 1, wanted, &c->index);
        }
        case VIDIOC_QUERYBUF: {
            v4l2_buffer* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            // Fields the queue does not describe are zeroed here.
            b->bytesused = 0;
            b->field = V4L2_FIELD_NONE;
            b->reserved2 = 0;
            b->request_fd = 0;
            return queue_.describe(b->index, b, nullptr);
        }
        case VIDIOC_QBUF: {
            v4l2_buffer* b = static_cast<v4l2_buffer*>(arg);
            if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            // Once streaming, any descriptor that passed the owner check may queue; before that
            // the same gate as STREAMON applies.
            if (!queue_.streaming() && fds_.mayChange(fd)) {
                return EBUSY;
            }
            const uint32_t minSize = format_.sizeimage;
            // The current sizeimage is given as the least size a queued buffer must hold.
            const int err = queue_.queue(b->index, b->memory, &b->m.fd, 1, &minSize);
            return err ? err : queue_.describe(b->index, b, nullptr);
        }
        case VIDIOC_EXPBUF: {
            v4l2_exportbuffer* e = static_cast<v4l2_exportbuffer*>(arg);
            std::memset(e->reserved, 0, sizeof(e->reserved));
            if (e->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            return queue_.exportBuffer(e->index, e->plane, static_cast<int>(e->flags), &e->fd);
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF: {
            if (*static_cast<const int*>(arg) != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
                return EINVAL;
            }
            if (fds_.mayChange(fd)) {
                return EBUSY;
            }
            if (request == VIDIOC_STREAMOFF) {
                return queue_.streamOff();
            }
            // The first frame is due one interval after STREAMON, and sequence numbers restart
            // from 0 with each stream.
            nextFrameUs_ = clock::monotonicUs() + intervalUs_;
            sequence_ = 0;
            return queue_.streamOn();
        }
        default:
            return ENOTTY;
    }
}

int Camera::setFormat(v4l2_format* f, bool apply) {
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return EINVAL;
    }
    // TRY_FMT never changes anything, so only S_FMT is refused while buffers exist.
    if (apply && queue_.hasBuffers()) {
        return EBUSY;
    }
    const v4l2_pix_format asked = f->fmt.pix;
    // Every field is the driver's: what the caller left in the rest is cleared.
    std::memset(&f->fmt, 0, sizeof(f->fmt));
    v4l2_pix_format& p = f->fmt.pix;
    p.pixelformat = captureFormat(asked.pixelformat) ? asked.pixelformat : uint32_t{V4L2_PIX_FMT_YUYV};
    // Sizes are clamped, then rounded down to even: a width of 1001 becomes 1000, 3000 becomes
    // 1920, and a height of 5 becomes 16.
    p.width = std::clamp<uint32_t>(asked.width, 16, 1920) & ~1u;
    p.height = std::clamp<uint32_t>(asked.height, 16, 1080) & ~1u;
    p.field = V4L2_FIELD_NONE;
    p.bytesperline = pixels::bytesPerLine(p.pixelformat, p.width);
    p.sizeimage = frameBytes(p);
    // RGB formats report sRGB; the YUV formats report SMPTE 170M.
    p.colorspace = rgbFormat(p.pixelformat) ? V4L2_COLORSPACE_SRGB : V4L2_COLORSPACE_SMPTE170M;
    p.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    if (apply) {
        format_ = p;
    }
    return 0;
}

// The lock is released while waiting, so QBUF, STREAMOFF and the rest can run meanwhile. With the
// virtual clock on, the clock is advanced instead of sleeping.
void Camera::waitForFrame(std::unique_lock<std::mutex>& lock) {
    if (intervalUs_ <= 0) {
        return;
    }
    const int64_t now = clock::monotonicUs();
    if (nextFrameUs_ > now) {
        const int64_t wait = nextFrameUs_ - now;
        lock.unlock();
        if (clock::enabled()) {
            clock::advanceUs(wait);
        } else {
            // Splits microseconds into seconds and nanoseconds: 1500000 becomes {1, 500000000}.
            const timespec ts{static_cast<time_t>(wait / 1000000), static_cast<long>(wait % 1000000) * 1000};
            real::nanosleep(&ts, nullptr);
        }
        lock.lock();
    }
    // The schedule is based on the time before waiting. With an interval of 33333 and next at
    // 1000000: now 990000 waits 10000 and sets next to 1033333, while a late caller at now 1050000
    // does not wait and sets 1083333, with no burst to catch up.
    nextFrameUs_ = std::max(nextFrameUs_, now) + intervalUs_;
}

bool Camera::stalled() {
    // frames_ counts from power-on, so a stall after 30 frames starts once 30 frames have been
    // delivered in all, across streams.
    if (stallAfter_ < 0 || frames_ < static_cast<uint64_t>(stallAfter_)) {
        return false;
    }
    if (!stallStarted_) {
        stallStarted_ = true;
        // The deadline is fixed at the first check that finds the count reached; e.g. ms 500 gives
        // real now + 500000 us, and ms < 0 keeps -1, meaning the stall lasts for ever.
        stallUntilUs_ = stallMs_ < 0 ? -1 : realMonotonicUs() + stallMs_ * 1000;
    }
    return stallUntilUs_ < 0 || realMonotonicUs() < stallUntilUs_;
}

void Camera::waitOutStall(std::unique_lock<std::mutex>& lock) {
    // Polls every 5 ms with the lock released instead of waiting on the condition variable, so
    // only the stall ending or the stream stopping ends the wait.
    while (stalled() && queue_.streaming()) {
        lock.unlock();
        const timespec step{0, 5 * 1000 * 1000};
        real::nanosleep(&step, nullptr);
        lock.lock();
    }
}

// Arms the descriptors' timers for the moment a dequeue can go ahead.
// Not streaming, a dequeue fails at once, and the driver's poll says so at
// once too; a frame is ready at once when nothing paces the frames.
void Camera::updateReadiness() {
    const bool atOnce = !queue_.streaming() || intervalUs_ <= 0 || clock::enabled();
    // Streaming with nothing queued arms no time (-1). A stall arms its end, or -1 if it lasts for
    // ever; stalled() may start the stall here.
    if (queue_.streaming() && !queue_.hasQueued()) {
        fds_.pollableAt(-1);
    } else if (queue_.streaming() && stalled()) {
        fds_.pollableAt(stallUntilUs_);
    } else {
        // The max keeps a nextFrameUs_ of 0 apart from the 0 that stands for at once.
        fds_.pollableAt(atOnce ? 0 : std::max<int64_t>(nextFrameUs_, 1));
    }
}

int Camera::dequeue(int fd, v4l2_buffer* b, std::unique_lock<std::mutex>& lock) {
    // The buffer's memory type must match the one the queue was allocated with.
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->memory != queue_.memory()) {
        return EINVAL;
    }
    if (!queue_.streaming()) {
        return EINVAL;
    }
    // Non-blocking callers get EAGAIN at once; blocking ones wait on queueChanged_ until a buffer
    // is queued or the stream stops.
    if (!queue_.hasQueued() && fds_.nonblocking(fd)) {
        return EAGAIN;
    }
    queueChanged_.wait(lock, [&] { return queue_.hasQueued() || !queue_.streaming(); });
    if (!queue_.streaming()) {
        return EINVAL;
    }
    if (stalled()) {
        if (fds_.nonblocking(fd)) {
            return EAGAIN;
        }
        waitOutStall(lock);
    }
    waitForFrame(lock);
    // The queue may have been stopped while the lock was let go.
    if (!queue_.streaming() || !queue_.hasQueued()) {
        return EINVAL;
    }

    pixels::BgrImage source;
    produce(source);
    V4l2Buffer& buf = queue_.nextQueued();
    pixels::Frame dst;
    dst.fourcc = format_.pixelformat;
    dst.width = format_.width;
    dst.height = format_.height;
    // The source is converted, scaled over its whole rectangle, straight into the buffer's mapped
    // memory, at the format's line stride.
    dst.planes[0] = {buf.maps[0].data(), buf.maps[0].size(), format_.bytesperline};
    pixels::convert(pixels::asFrame(source), {0, 0, source.width, source.height}, dst);
    buf.bytesused[0] = format_.sizeimage;
    // Field codes cycle with frames_: for fields_ {TOP, BOTTOM}, frame 0 gets TOP and frame 1 gets
    // BOTTOM.
    buf.field = fields_.empty() ? uint32_t{V4L2_FIELD_NONE} : fields_[frames_ % fields_.size()];
    buf.sequence = sequence_++;
    buf.timestampUs = clock::monotonicUs();
    frames_++;
    // The filled buffer is completed, then taken back as the done buffer and described into the
    // caller's v4l2_buffer.
    queue_.complete();

    const V4l2Buffer done = queue_.takeDone();
    queue_.describe(done.index, b, nullptr);
    describeDone(done, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC, b);
    b->bytesused = done.bytesused[0];
    return 0;
}

pixels::Rgb Camera::patternColor(uint32_t x, uint32_t width, uint64_t frame) {
    static const pixels::Rgb kBars[8] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                         {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    // Shifts the bars right by 4 pixels per frame. With width 640 at frame 10 the shift is 40, so
    // x 40 maps to 0 (bar 0, white) and x 0 maps to 600, and 600 * 8 / 640 = 7 (black).
    const uint64_t shifted = (x + width - (frame * 4) % width) % width;
    return kBars[shifted * 8 / width];
}

void Camera::produce(pixels::BgrImage& image) {
    // A producer frame is used only when the producer returns true and the image has a nonzero
    // size with at least width * height * 3 bytes; otherwise the next source is tried.
    if (producer_ && producer_(frames_, image) && image.width && image.height &&
        image.pixels.size() >= size_t{image.width} * image.height * 3) {
        return;
    }
    // Loaded files cycle by frames_, so frame 5 of 3 files shows the file at index 2.
    if (!files_.empty()) {
        image = files_[frames_ % files_.size()];
        return;
    }
    // The pattern is drawn at the current capture size, so the conversion does no scaling.
    image.width = format_.width;
    image.height = format_.height;
    image.pixels.resize(size_t{image.width} * image.height * 3);
    for (uint32_t x = 0; x < image.width; ++x) {
        const pixels::Rgb c = patternColor(x, image.width, frames_);
        for (uint32_t y = 0; y < image.height; ++y) {
            uint8_t* px = &image.pixels[(size_t{y} * image.width + x) * 3];
            px[0] = c.b;
            px[1] = c.g;
            px[2] = c.r;
        }
    }
}

// ---- control surface -----------------------------------------------------------

void Camera::useTestPattern() {
    std::lock_guard<std::mutex> lock(mutex_);
    files_.clear();
    producer_ = nullptr;
}

bool Camera::useFrameFiles(const std::vector<std::string>& paths) {
    // Every file is decoded before the lock is taken. Any failure, or an empty list, returns false
    // and leaves the source as it was.
    std::vector<pixels::BgrImage> images(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        if (!loadPng(paths[i], images[i])) {
            return false;
        }
    }
    if (images.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    files_ = std::move(images);
    producer_ = nullptr;
    return true;
}

bool Camera::useFrameFiles(const std::string& dirOrGlob) {
    struct stat st;
    const bool dir = ::stat(dirOrGlob.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const std::string pattern = dir ? dirOrGlob + "/*.png" : dirOrGlob;
    glob_t g;
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            paths.emplace_back(g.gl_pathv[i]);
        }
        globfree(&g);
    }
    return useFrameFiles(paths);
}

void Camera::useProducer(FrameProducer producer) {
    std::lock_guard<std::mutex> lock(mutex_);
    producer_ = std::move(producer);
    files_.clear();
}

void Camera::setFrameIntervalUs(int64_t us) {
    std::lock_guard<std::mutex> lock(mutex_);
    intervalUs_ = us;
    // Readiness is re-armed at once, so poll reflects the new pacing without waiting for another
    // ioctl.
    updateReadiness();
}

void Camera::stallAfter(int64_t frames, int64_t ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    stallAfter_ = frames;
    stallMs_ = ms;
    // Clearing the started flag makes the next check fix a fresh deadline; frames_ is not reset,
    // so the count still runs from power-on.
    stallStarted_ = false;
    stallUntilUs_ = -1;
    updateReadiness();
}

void Camera::setFieldSequence(std::vector<uint32_t> fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_ = std::move(fields);
}

v4l2_pix_format Camera::format() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return format_;
}

uint64_t Camera::framesDelivered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

size_t Camera::openDescriptors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.count();
}

void Camera::failIoctl(unsigned long request, int err, int times, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded in faults_, which powerOn clears.
    faults_.fail(request, err, times, skip);
}

}  // namespace board
