// The emulator's camera, VPE and omapdrm models at the system-call boundary:
// each ioctl with good and bad arguments, expecting the exact errno. No libdrm
// here, so this runs on the host under the sanitizers as well.

#include <drm.h>
#include <drm_mode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <omap_drm.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core.h"
#include "video_test_util.h"

namespace {

// 0, or the errno of the failure.
int xioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg) == 0 ? 0 : errno; }

int memoryOf(size_t size) {
    const int fd = memfd_create("test-frame", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A blocking dequeue with nothing to give waits, as the driver's does, and
// stopping the queue ends it: its errno (EINVAL). Whether the stop comes before
// or after the dequeue starts to wait, the answer is the same. The armhf build
// runs under qemu-user, which cannot start a thread: there the queue is only
// stopped, and a dequeue then fails at once.
int dequeueEndedByStop(int fd, v4l2_buffer b) {
    // VIDIOC_STREAMOFF takes a pointer to an int holding the buffer type, so the type is copied
    // out of the buffer first.
    int type = static_cast<int>(b.type);
#if defined(__arm__)
    // Without a thread the stop comes first, and the dequeue then fails at once because the queue
    // is not streaming. If the stop itself fails, its errno is returned and no dequeue is tried.
    const int stopped = xioctl(fd, VIDIOC_STREAMOFF, &type);
    return stopped ? stopped : xioctl(fd, VIDIOC_DQBUF, &b);
#else
    int err = 0;
    // The lambda captures b by reference, but b is this function's own copy, so the dequeue writes
    // there and the caller's buffer is left alone. The thread may reach VIDIOC_DQBUF before or
    // after the stop below, and both orders must end with the same errno.
    std::thread waiter([&] { err = xioctl(fd, VIDIOC_DQBUF, &b); });
    const int stopped = xioctl(fd, VIDIOC_STREAMOFF, &type);
    // err is written only by the thread, so it may be read only after the join.
    waiter.join();
    // A failed stop takes precedence, since the dequeue's result means nothing if the queue was
    // never stopped.
    return stopped ? stopped : err;
#endif
}

// Set-up and tear-down come from video_test::BoardTest alone; the fixture adds nothing.
class DeviceModelTest : public video_test::BoardTest {};

// ---- camera ---------------------------------------------------------------------

TEST_F(DeviceModelTest, CameraFormatsAndBuffers) {
    const int fd = open("/dev/video1", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_TRUE(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE);

    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    // A capture-only camera refuses the format of any other queue type with EINVAL.
    EXPECT_EQ(xioctl(fd, VIDIOC_G_FMT, &f), EINVAL);
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 640u);
    // An odd width, an oversized height and JPEG go in. S_FMT adjusts rather than refuses: 33
    // becomes 32, 5000 is clamped to 1080, and JPEG becomes YUYV.
    f.fmt.pix.width = 33;
    f.fmt.pix.height = 5000;
    f.fmt.pix.pixelformat = v4l2_fourcc('J', 'P', 'E', 'G');
    ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 32u) << "adjusted to what the camera can";
    EXPECT_EQ(f.fmt.pix.height, 1080u);
    EXPECT_EQ(f.fmt.pix.pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    // YUYV takes two bytes per pixel, so sizeimage is 32 * 1080 * 2 = 69120.
    EXPECT_EQ(f.fmt.pix.sizeimage, 32u * 1080 * 2);

    v4l2_requestbuffers req{};
    // Forty buffers are asked for, and the model grants at most 16, as the next checks show.
    req.count = 40;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), EINVAL) << "dma-buf or MMAP memory only";
    req.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    EXPECT_EQ(req.count, 16u);
    // The format is fixed while buffers exist, so the S_FMT call that succeeded above now gets
    // EBUSY.
    EXPECT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), EBUSY) << "format fixed while buffers exist";

    // big holds exactly one image (69120 bytes). small holds one byte less (69119), which makes it
    // too small to queue.
    const int big = memoryOf(f.fmt.pix.sizeimage), small = memoryOf(f.fmt.pix.sizeimage - 1);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_DMABUF;
    const struct {
        uint32_t index;
        int fd;
        int err;
    } queues[] = {{16, big, EINVAL}, {0, -1, EBADF}, {0, small, EINVAL}, {0, big, 0}, {0, big, EINVAL}};
    for (const auto& q : queues) {
        b.index = q.index;
        b.m.fd = q.fd;
        EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), q.err) << q.index << " " << q.fd;
    }
    v4l2_buffer d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d.memory = V4L2_MEMORY_DMABUF;
    // d carries no index; a successful dequeue fills it in.
    EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), EINVAL) << "not streaming";
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    // The buffer set cannot change while streaming, even with the same request that succeeded
    // before.
    EXPECT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), EBUSY);
    // Only buffer 0 was queued, so it is the one that comes back, holding one full image.
    ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), 0);
    EXPECT_EQ(d.index, 0u);
    EXPECT_EQ(d.bytesused, f.fmt.pix.sizeimage);
    // The one buffer has just been taken, so a blocking dequeue can only wait until the stop ends
    // it.
    EXPECT_EQ(dequeueEndedByStop(fd, d), EINVAL) << "nothing queued";
    // The argument is a v4l2_buffer, not a v4l2_streamparm, yet the answer is ENOTTY all the same:
    // an unknown call is refused before its argument is looked at.
    EXPECT_EQ(xioctl(fd, VIDIOC_G_PARM, &d), ENOTTY);
    close(big);
    close(small);
    close(fd);
    // Closing the last descriptor must drop the camera's count of open descriptors to zero.
    EXPECT_EQ(board::Camera::instance().openDescriptors(), 0u);
}

TEST_F(DeviceModelTest, NonBlockingCameraSaysTryAgain) {
    const int fd = open("/dev/video1", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    v4l2_requestbuffers req{};
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    v4l2_buffer d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d.memory = V4L2_MEMORY_DMABUF;
    // With O_NONBLOCK, an empty queue gives EAGAIN at once instead of waiting.
    EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), EAGAIN);
    close(fd);
}

// poll() tells when a dequeue can go ahead, as the driver's does: a stalled
// camera, or one with nothing queued, never polls readable.
TEST_F(DeviceModelTest, CameraPollsReadableWhenAFrameCanBeDequeued) {
    // A zero frame interval lets frames come without pacing. The stall parameters are read here as
    // the test uses them: two frames, then a stall that readableWithin(50) must still see and
    // readableWithin(20000) must outlast.
    board::Camera::instance().setFrameIntervalUs(0);
    board::Camera::instance().stallAfter(2, 2000);
    const int fd = open("/dev/video1", O_RDWR);
    ASSERT_GE(fd, 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &f), 0);
    v4l2_requestbuffers req{};
    req.count = 1;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_DMABUF;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    const int frame = memoryOf(f.fmt.pix.sizeimage);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_DMABUF;
    b.m.fd = frame;
    // Returns true when poll reports the one descriptor ready within ms milliseconds; with 0, poll
    // checks and returns at once.
    const auto readableWithin = [fd](int ms) {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1;
    };

    // Readable means a dequeue would not block, not that a frame is ready, so a queue that is not
    // streaming counts as readable.
    EXPECT_TRUE(readableWithin(0)) << "not streaming: a dequeue would fail at once";
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    // Streaming with no buffer queued never becomes readable.
    EXPECT_FALSE(readableWithin(50)) << "nothing queued";
    // The same buffer goes round twice. Each dequeue hands it back, so it can be queued again.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
        EXPECT_TRUE(readableWithin(1000)) << "frame " << i;
        ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
    }
    // Two frames, then the stall: queued, yet nothing comes until it ends.
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    EXPECT_FALSE(readableWithin(50)) << "stalled";
    EXPECT_TRUE(readableWithin(20000)) << "the stall is over";
    EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &b), 0);
    // Two frames before the stall and one after it make three.
    EXPECT_EQ(board::Camera::instance().framesDelivered(), 3u);
    close(frame);
    close(fd);
}

// BOARD_IOCTL_FAULTS as a preloaded program's emulator reads it at load:
// each entry reaches its device's failIoctl; a wrong one is named and ignored.
TEST_F(DeviceModelTest, IoctlFaultsFromTheEnvironment) {
    // Entries are comma-separated, each a device, a request and an errno, sometimes with more
    // fields. The first three entries are well formed and are exercised below. The last five are
    // malformed, and each must be reported.
    ASSERT_EQ(
        setenv("BOARD_IOCTL_FAULTS",
               "/dev/video1:QUERYCAP:EIO:2:1,/dev/video0:0x80685600:5,/dev/video1:S_FMT:ENOSPC:-1,"
               "/dev/video9:QBUF:EIO,/dev/video1:NOPE:EIO,/dev/video1:QBUF:EWHAT,/dev/video1:QBUF:EIO:x,"
               "/dev/video1:QBUF",
               1),
        0);
    // stderr is captured so that each ignored entry's message can be checked word for word.
    testing::internal::CaptureStderr();
    // The variable is read during this call, so the faults must be configured before the devices
    // are opened. Unsetting the variable straight afterwards does not undo the faults used below.
    board::core::configureFaultSwitches();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("BOARD_IOCTL_FAULTS");
    // Each rejected entry is quoted whole: an unknown device, an unknown request name, an unknown
    // errno name, a count that is not a number, and an entry with no errno.
    for (const char* bad : {"'/dev/video9:QBUF:EIO'", "'/dev/video1:NOPE:EIO'", "'/dev/video1:QBUF:EWHAT'",
                            "'/dev/video1:QBUF:EIO:x'", "'/dev/video1:QBUF'"}) {
        EXPECT_NE(err.find(std::string("BOARD_IOCTL_FAULTS entry ") + bad + " ignored\n"), std::string::npos)
            << bad << "\n"
            << err;
    }

    const int camera = open("/dev/video1", O_RDWR), vpe = open("/dev/video0", O_RDWR);
    ASSERT_GE(camera, 0);
    ASSERT_GE(vpe, 0);
    v4l2_capability cap{};
    // One call through, then two failing, then through again.
    EXPECT_EQ(xioctl(camera, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(xioctl(camera, VIDIOC_QUERYCAP, &cap), EIO);
    EXPECT_EQ(xioctl(camera, VIDIOC_QUERYCAP, &cap), EIO);
    EXPECT_EQ(xioctl(camera, VIDIOC_QUERYCAP, &cap), 0);
    // A request given by number (VIDIOC_QUERYCAP), an errno by number (EIO).
    EXPECT_EQ(xioctl(vpe, VIDIOC_QUERYCAP, &cap), EIO);
    // An entry with no extra fields fails one call and then lets calls through.
    EXPECT_EQ(xioctl(vpe, VIDIOC_QUERYCAP, &cap), 0);
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // The count -1 never runs out, so every S_FMT fails; three in a row are shown.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(xioctl(camera, VIDIOC_S_FMT, &f), ENOSPC) << "for ever: " << i;
    close(vpe);
    close(camera);
}

// ---- VPE ------------------------------------------------------------------------

v4l2_format mplane(uint32_t type, uint32_t code, uint32_t w, uint32_t h, uint32_t field = V4L2_FIELD_NONE) {
    v4l2_format f{};
    f.type = type;
    f.fmt.pix_mp.width = w;
    f.fmt.pix_mp.height = h;
    f.fmt.pix_mp.pixelformat = code;
    f.fmt.pix_mp.field = field;
    return f;
}

TEST_F(DeviceModelTest, VpeControlsFormatsAndCrop) {
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    // The braces fill id and value. The control one past PRIVATE_BASE is unknown (EINVAL).
    // PRIVATE_BASE itself refuses 0 with ERANGE, accepts 4, and reads 4 back.
    v4l2_control c{V4L2_CID_PRIVATE_BASE + 1, 2};
    EXPECT_EQ(xioctl(fd, VIDIOC_S_CTRL, &c), EINVAL);
    c.id = V4L2_CID_PRIVATE_BASE;
    c.value = 0;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_CTRL, &c), ERANGE);
    c.value = 4;
    EXPECT_EQ(xioctl(fd, VIDIOC_S_CTRL, &c), 0);
    c.value = 0;
    EXPECT_EQ(xioctl(fd, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 4);

    // On this memory-to-memory device the OUTPUT queue takes frames in and the CAPTURE queue gives
    // results out, hence the names.
    const unsigned long in = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, out = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    // Formats are adjusted, never refused, except for a queue the engine lacks.
    const struct {
        v4l2_format f;
        int err;
        uint32_t pixelformat;
        uint32_t field;
    } formats[] = {
        {mplane(in, V4L2_PIX_FMT_BGR24, 64, 32), 0, V4L2_PIX_FMT_YUYV, V4L2_FIELD_NONE},  // YUV in only
        {mplane(out, V4L2_PIX_FMT_NV16, 64, 32), 0, V4L2_PIX_FMT_BGR24, V4L2_FIELD_NONE},
        {mplane(in, V4L2_PIX_FMT_NV12, 64, 32, V4L2_FIELD_INTERLACED), 0, V4L2_PIX_FMT_NV12, V4L2_FIELD_NONE},
        {mplane(V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_PIX_FMT_NV12, 64, 32), EINVAL, V4L2_PIX_FMT_NV12, 0},
        {mplane(in, V4L2_PIX_FMT_NV12, 64, 32, V4L2_FIELD_ALTERNATE), 0, V4L2_PIX_FMT_NV12,
         V4L2_FIELD_ALTERNATE},
        {mplane(out, V4L2_PIX_FMT_BGR24, 32, 16), 0, V4L2_PIX_FMT_BGR24, V4L2_FIELD_NONE},
    };
    // Each row is tried with TRY_FMT and then with S_FMT, and both must give the same answer. The
    // last S_FMT of an input row is what inputFormat() reports after the loop.
    for (auto c2 : formats) {
        for (unsigned long request : {VIDIOC_TRY_FMT, VIDIOC_S_FMT}) {
            v4l2_format f = c2.f;
            // colorspace goes in as zero and must come back as SMPTE170M. reserved[0] goes in
            // poisoned and must come back cleared.
            f.fmt.pix_mp.colorspace = 0;  // the driver's to fill
            f.fmt.pix_mp.reserved[0] = 0xAA;
            EXPECT_EQ(xioctl(fd, request, &f), c2.err) << c2.f.type;
            // A refused row has nothing adjusted to check.
            if (c2.err) continue;
            EXPECT_EQ(f.fmt.pix_mp.pixelformat, c2.pixelformat) << c2.f.fmt.pix_mp.pixelformat;
            EXPECT_EQ(f.fmt.pix_mp.field, c2.field) << c2.f.fmt.pix_mp.pixelformat;
            EXPECT_EQ(f.fmt.pix_mp.colorspace, static_cast<uint32_t>(V4L2_COLORSPACE_SMPTE170M));
            EXPECT_EQ(f.fmt.pix_mp.reserved[0], 0);
        }
    }
    // The last input row set NV12 at 64x32 (the ALTERNATE row). That gives two planes: luma 64 *
    // 32 = 2048 bytes and interleaved chroma at half height, 64 * 16 = 1024 bytes.
    const v4l2_pix_format_mplane input = board::Vpe::instance().inputFormat();
    EXPECT_EQ(input.num_planes, 2);
    EXPECT_EQ(input.plane_fmt[0].sizeimage, 64u * 32);
    EXPECT_EQ(input.plane_fmt[1].sizeimage, 64u * 16);

    // Crops apply only to the input queue, which is 64x32 here. Left 60 plus width 16 reaches 76,
    // past 64, so it is refused. A zero width and a negative left are refused too. The rectangle
    // at 48,16 sized 16x16 ends exactly at 64,32 and is accepted.
    const struct {
        uint32_t type;
        v4l2_rect r;
        int err;
    } crops[] = {
        {V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, {0, 0, 16, 16}, EINVAL},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {60, 0, 16, 16}, EINVAL},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {0, 0, 0, 16}, EINVAL},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {-1, 0, 16, 16}, EINVAL},
        {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, {48, 16, 16, 16}, 0},
    };
    for (const auto& cr : crops) {
        v4l2_crop crop{};
        crop.type = cr.type;
        crop.c = cr.r;
        EXPECT_EQ(xioctl(fd, VIDIOC_S_CROP, &crop), cr.err) << cr.r.left;
    }
    close(fd);
}

TEST_F(DeviceModelTest, VpeConvertsATwoPlaneFrame) {
    const int fd = open("/dev/video0", O_RDWR);
    ASSERT_GE(fd, 0);
    // The input is 32 pixels wide and the output 16, so the conversion also scales horizontally.
    v4l2_format fin = mplane(V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_PIX_FMT_NV12, 32, 16);
    v4l2_format fout = mplane(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_PIX_FMT_BGR24, 16, 16);
    ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &fin), 0);
    ASSERT_EQ(xioctl(fd, VIDIOC_S_FMT, &fout), 0);
    // One DMABUF buffer on each queue; the formats set above already decide each plane's size.
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
        v4l2_requestbuffers req{};
        req.count = 1;
        req.type = type;
        req.memory = V4L2_MEMORY_DMABUF;
        ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    }
    // Luma 235 with neutral chroma is white.
    const int luma = memoryOf(32 * 16), chroma = memoryOf(32 * 8), rgb = memoryOf(16 * 16 * 3);
    void* y = mmap(nullptr, 32 * 16, PROT_WRITE, MAP_SHARED, luma, 0);
    void* uv = mmap(nullptr, 32 * 8, PROT_WRITE, MAP_SHARED, chroma, 0);
    ASSERT_NE(y, MAP_FAILED);
    ASSERT_NE(uv, MAP_FAILED);
    std::memset(y, 235, 32 * 16);
    std::memset(uv, 128, 32 * 8);

    v4l2_plane planes[2] = {};
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    b.memory = V4L2_MEMORY_DMABUF;
    b.m.planes = planes;
    // length counts planes. NV12 was set as a two-plane format, so one plane is refused.
    b.length = 1;
    EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EINVAL) << "two planes for NV12";
    b.length = 2;
    // With a null plane array the model must answer EFAULT and not read through the pointer.
    b.m.planes = nullptr;
    EXPECT_EQ(xioctl(fd, VIDIOC_QBUF, &b), EFAULT);
    b.m.planes = planes;
    // Plane 0 is luma and plane 1 is chroma, in the order of the NV12 format.
    planes[0].m.fd = luma;
    planes[1].m.fd = chroma;
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);

    v4l2_buffer o{};
    v4l2_plane oplane[1] = {};
    o.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    o.memory = V4L2_MEMORY_DMABUF;
    o.m.planes = oplane;
    o.length = 1;
    oplane[0].m.fd = rgb;
    // Queuing before streaming is allowed; only dequeuing waits for STREAMON.
    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &o), 0);
    EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &o), EINVAL) << "not streaming";
    // Once both queues stream with a buffer on each side, the job has what it needs. The dequeue
    // below must return its result.
    for (int type : {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE})
        ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &o), 0);
    // The whole 16x16 BGR24 image is reported: 768 bytes.
    EXPECT_EQ(oplane[0].bytesused, 16u * 16 * 3);
    EXPECT_EQ(board::Vpe::instance().jobsDone(), 1u);
    const uint8_t* px =
        static_cast<const uint8_t*>(mmap(nullptr, 16 * 16 * 3, PROT_READ, MAP_SHARED, rgb, 0));
    ASSERT_NE(px, MAP_FAILED);
    // ASSERT stops at the first wrong byte instead of reporting up to 768 failures.
    for (int i = 0; i < 16 * 16 * 3; ++i) ASSERT_EQ(px[i], 255) << i;
    // The one input frame has been used up, so a further dequeue can only wait until the stop.
    EXPECT_EQ(dequeueEndedByStop(fd, o), EINVAL) << "nothing left to convert";
    munmap(const_cast<uint8_t*>(px), 16 * 16 * 3);
    munmap(y, 32 * 16);
    munmap(uv, 32 * 8);
    for (int m : {luma, chroma, rgb}) close(m);
    close(fd);
}

// ---- the V4L2 core's part: arguments, priorities, identity ---------------------------

TEST_F(DeviceModelTest, BadArgumentsAreErrnosNeverCrashes) {
    const int camera = open("/dev/video1", O_RDWR);
    const int vpe = open("/dev/video0", O_RDWR);
    ASSERT_GE(camera, 0);
    ASSERT_GE(vpe, 0);
    // A non-null address in the first page, where nothing is expected to be mapped. Every call
    // reading through it must give EFAULT, not a crash.
    void* const unmapped = reinterpret_cast<void*>(uintptr_t{8});
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_streamparm parm{};
    // The last row is a valid call and must succeed, which shows the failures above come from
    // their arguments and not from the descriptors.
    const struct {
        const char* what;
        int fd;
        unsigned long request;
        void* arg;
        int err;
    } cases[] = {
        {"camera QUERYCAP null", camera, VIDIOC_QUERYCAP, nullptr, EFAULT},
        {"vpe QUERYCAP null", vpe, VIDIOC_QUERYCAP, nullptr, EFAULT},
        {"camera G_FMT unmapped", camera, VIDIOC_G_FMT, unmapped, EFAULT},
        {"vpe ENUM_FMT null", vpe, VIDIOC_ENUM_FMT, nullptr, EFAULT},
        {"camera G_PRIORITY null", camera, VIDIOC_G_PRIORITY, nullptr, EFAULT},
        {"vpe G_EXT_CTRLS null", vpe, VIDIOC_G_EXT_CTRLS, nullptr, EFAULT},
        {"camera G_PARM: no such call", camera, VIDIOC_G_PARM, &parm, ENOTTY},
        {"camera G_FMT of an output", camera, VIDIOC_G_FMT, &f, 0},
    };
    // Each row's label names it when its errno is wrong.
    for (const auto& c : cases) EXPECT_EQ(xioctl(c.fd, c.request, c.arg), c.err) << c.what;

    // Arrays the argument points to are checked as well.
    v4l2_buffer b{};
    // A single-plane array is announced, but it points at unmapped memory.
    b.type = V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE;
    b.memory = V4L2_MEMORY_MMAP;
    b.length = 1;
    b.m.planes = static_cast<v4l2_plane*>(unmapped);
    EXPECT_EQ(xioctl(vpe, VIDIOC_QUERYBUF, &b), EFAULT);
    v4l2_ext_controls cs{};
    cs.count = 1;
    // One control is announced, but the control array is unmapped.
    cs.controls = static_cast<v4l2_ext_control*>(unmapped);
    EXPECT_EQ(xioctl(vpe, VIDIOC_G_EXT_CTRLS, &cs), EFAULT);
    close(camera);
    close(vpe);
}

TEST_F(DeviceModelTest, CapabilitiesInputsAndPriorities) {
    const struct {
        const char* node;
        uint32_t caps;
    } nodes[] = {{"/dev/video1", V4L2_CAP_VIDEO_CAPTURE}, {"/dev/video0", V4L2_CAP_VIDEO_M2M_MPLANE}};
    for (const auto& n : nodes) {
        const int fd = open(n.node, O_RDWR);
        ASSERT_GE(fd, 0);
        v4l2_capability cap;
        // The structure is poisoned first, so any field the driver leaves unwritten shows up;
        // reserved[0] must come back zero.
        std::memset(&cap, 0xAA, sizeof cap);
        ASSERT_EQ(xioctl(fd, VIDIOC_QUERYCAP, &cap), 0) << n.node;
        // The version is packed as major << 16 | minor << 8 | patch, so 5.10.0 is 0x050A00.
        EXPECT_EQ(cap.version, (5u << 16) | (10u << 8)) << n.node;
        EXPECT_EQ(cap.device_caps, n.caps | V4L2_CAP_STREAMING | V4L2_CAP_EXT_PIX_FORMAT) << n.node;
        EXPECT_EQ(cap.capabilities, cap.device_caps | V4L2_CAP_DEVICE_CAPS) << n.node;
        // rfind starting at position 0 only matches at the start, so this checks that bus_info
        // begins with "platform:".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(cap.bus_info)).rfind("platform:", 0), 0u);
        EXPECT_EQ(cap.reserved[0], 0u) << n.node;

        // A second descriptor at RECORD: the first may look but not change.
        const int other = open(n.node, O_RDWR);
        // The second descriptor takes RECORD. The first may not claim it too (EBUSY), but it can
        // read the raised priority back.
        uint32_t priority = V4L2_PRIORITY_RECORD;
        ASSERT_EQ(xioctl(other, VIDIOC_S_PRIORITY, &priority), 0);
        EXPECT_EQ(xioctl(fd, VIDIOC_S_PRIORITY, &priority), EBUSY) << n.node;
        priority = 0;
        EXPECT_EQ(xioctl(fd, VIDIOC_G_PRIORITY, &priority), 0);
        EXPECT_EQ(priority, static_cast<uint32_t>(V4L2_PRIORITY_RECORD));
        v4l2_format f{};
        // The format type is chosen to match the node, since each refuses the other's type.
        f.type = n.caps == V4L2_CAP_VIDEO_CAPTURE ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                  : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        ASSERT_EQ(xioctl(fd, VIDIOC_G_FMT, &f), 0);
        // S_FMT changes device state, so the lower-priority descriptor is refused. TRY_FMT changes
        // nothing and still works.
        EXPECT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), EBUSY) << n.node;
        EXPECT_EQ(xioctl(fd, VIDIOC_TRY_FMT, &f), 0) << n.node;
        close(other);
        // Closing the descriptor that holds RECORD lifts the restriction.
        EXPECT_EQ(xioctl(fd, VIDIOC_S_FMT, &f), 0) << n.node << ": the holder gone";
        close(fd);
    }

    const int camera = open("/dev/video1", O_RDWR);
    v4l2_input in{};
    // in is zero-initialized, so this enumerates input 0, the camera's only input.
    EXPECT_EQ(xioctl(camera, VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.type, static_cast<uint32_t>(V4L2_INPUT_TYPE_CAMERA));
    in.index = 1;
    EXPECT_EQ(xioctl(camera, VIDIOC_ENUMINPUT, &in), EINVAL);
    int input = 1;
    EXPECT_EQ(xioctl(camera, VIDIOC_S_INPUT, &input), EINVAL);
    input = 0;
    EXPECT_EQ(xioctl(camera, VIDIOC_S_INPUT, &input), 0);
    close(camera);
}

// Each file must match byte for byte, including the trailing newline. Major 81 is the video4linux
// character major, and each minor matches its /dev/videoN.
TEST_F(DeviceModelTest, VideoNodesHaveTheirIdentityInSysfs) {
    const struct {
        const char* path;
        const char* contents;
    } files[] = {
        {"/sys/dev/char/81:1/uevent", "MAJOR=81\nMINOR=1\nDEVNAME=video1\n"},
        {"/sys/class/video4linux/video1/name", "Board camera\n"},
        {"/sys/dev/char/81:0/uevent", "MAJOR=81\nMINOR=0\nDEVNAME=video0\n"},
        {"/sys/class/video4linux/video0/name", "vpe\n"},
        {"/sys/class/video4linux/video0/index", "0\n"},
    };
    for (const auto& file : files) {
        FILE* in = fopen(file.path, "r");
        ASSERT_NE(in, nullptr) << file.path;
        // One byte is left spare, but the comparison uses the count read, not a terminator.
        char text[128] = {};
        const size_t n = fread(text, 1, sizeof text - 1, in);
        fclose(in);
        EXPECT_EQ(std::string(text, n), file.contents) << file.path;
    }
}

// ---- MMAP buffers ---------------------------------------------------------------------

TEST_F(DeviceModelTest, CameraFillsMappedAndExportedBuffers) {
    const int fd = open("/dev/video1", O_RDWR);
    ASSERT_GE(fd, 0);
    // A zero frame interval lets the first frame arrive without pacing.
    board::Camera::instance().setFrameIntervalUs(0);
    v4l2_requestbuffers req{};
    req.count = 2;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
    EXPECT_EQ(req.count, 2u);
    // Only MMAP and DMABUF are advertised, which fits the USERPTR refusal in the first camera
    // test.
    EXPECT_EQ(req.capabilities,
              static_cast<uint32_t>(V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_DMABUF));

    // Another descriptor cannot touch the queue while this one owns it.
    const int other = open("/dev/video1", O_RDWR);
    v4l2_requestbuffers none{};
    none.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    none.memory = V4L2_MEMORY_MMAP;
    // The REQBUFS call above made fd the owner of the queue. Even a zero-count request from
    // another descriptor is refused while fd holds it.
    EXPECT_EQ(xioctl(other, VIDIOC_REQBUFS, &none), EBUSY);
    close(other);

    const uint32_t size = board::Camera::instance().format().sizeimage;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = 1;
    ASSERT_EQ(xioctl(fd, VIDIOC_QUERYBUF, &b), 0);
    // A buffer may be longer than one image, so only a lower bound is checked.
    EXPECT_GE(b.length, size);
    EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
    // Private mappings are refused, and so is a mapping that starts one page past the buffer's
    // offset.
    EXPECT_EQ(mmap(nullptr, b.length, PROT_READ, MAP_PRIVATE, fd, b.m.offset), MAP_FAILED) << "shared only";
    EXPECT_EQ(mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset + 4096), MAP_FAILED);
    auto* mapped =
        static_cast<uint8_t*>(mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset));
    ASSERT_NE(mapped, MAP_FAILED);
    // The buffer is zeroed first, so the 235 checked later can only come from the camera.
    std::memset(mapped, 0, size);
    v4l2_exportbuffer e{};
    e.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    e.index = 1;
    // EXPBUF takes open flags, giving a read-only dma-buf descriptor that closes on exec.
    e.flags = O_CLOEXEC | O_RDONLY;
    ASSERT_EQ(xioctl(fd, VIDIOC_EXPBUF, &e), 0);
    auto* exported = static_cast<const uint8_t*>(mmap(nullptr, size, PROT_READ, MAP_SHARED, e.fd, 0));
    ASSERT_NE(exported, MAP_FAILED);

    ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    // QBUF writes the buffer's new state back into b.
    EXPECT_TRUE(b.flags & V4L2_BUF_FLAG_QUEUED);
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
    v4l2_buffer d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    d.memory = V4L2_MEMORY_MMAP;
    // d carries no index. Buffer 1 is the only one queued, so the dequeue must return it, as the
    // first frame (sequence 0) after STREAMON.
    ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), 0);
    EXPECT_EQ(d.index, 1u);
    EXPECT_EQ(d.sequence, 0u);
    EXPECT_EQ(d.bytesused, size);
    EXPECT_EQ(d.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
    // The test pattern starts with white: YUYV 235/128.
    EXPECT_EQ(mapped[0], 235);
    // A byte written into the mapping is read through the exported descriptor, so both must see
    // the same memory.
    EXPECT_EQ(exported[0], 235) << "an exported buffer is the same memory";
    munmap(mapped, b.length);
    munmap(const_cast<uint8_t*>(exported), size);
    close(e.fd);
    close(fd);
}

TEST_F(DeviceModelTest, VpePollsForFramesAndEvents) {
    const int fd = open("/dev/video0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // Returns the ready events, or 0 when nothing is ready; the 0 ms timeout makes it a check, not
    // a wait.
    const auto revents = [fd] {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        return poll(&p, 1, 0) == 1 ? p.revents : 0;
    };
    EXPECT_EQ(revents(), 0);
    v4l2_event_subscription sub{};
    sub.type = V4L2_EVENT_CTRL;
    sub.id = V4L2_CID_USER_TI_VPE_BASE;
    // SEND_INITIAL queues one event with the control's current value at subscription, which makes
    // POLLPRI appear at once.
    sub.flags = V4L2_EVENT_SUB_FL_SEND_INITIAL;
    ASSERT_EQ(xioctl(fd, VIDIOC_SUBSCRIBE_EVENT, &sub), 0);
    EXPECT_TRUE(revents() & POLLPRI);
    v4l2_event ev{};
    ASSERT_EQ(xioctl(fd, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.u.ctrl.value, 1);
    // Dequeuing the only pending event clears POLLPRI; another dequeue then finds nothing
    // (ENOENT).
    EXPECT_FALSE(revents() & POLLPRI);
    EXPECT_EQ(xioctl(fd, VIDIOC_DQEVENT, &ev), ENOENT);

    // A value set elsewhere is told; out of range is refused and names no control.
    const int other = open("/dev/video0", O_RDWR);
    v4l2_ext_control c{};
    c.id = V4L2_CID_USER_TI_VPE_BASE;
    c.value = 33;
    v4l2_ext_controls cs{};
    cs.count = 1;
    cs.controls = &c;
    // 33 is out of range. error_idx equals the count (1), naming no control, rather than index 0.
    EXPECT_EQ(xioctl(other, VIDIOC_S_EXT_CTRLS, &cs), ERANGE);
    EXPECT_EQ(cs.error_idx, 1u);
    c.value = 5;
    // The change made through the other descriptor reaches this descriptor's subscription as an
    // event. The model's transactionLength() follows the control.
    ASSERT_EQ(xioctl(other, VIDIOC_S_EXT_CTRLS, &cs), 0);
    close(other);
    EXPECT_TRUE(revents() & POLLPRI);
    ASSERT_EQ(xioctl(fd, VIDIOC_DQEVENT, &ev), 0);
    EXPECT_EQ(ev.u.ctrl.value, 5);
    EXPECT_EQ(board::Vpe::instance().transactionLength(), 5);

    // One job through MMAP buffers on both sides: readable until taken.
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_OUTPUT_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
        v4l2_requestbuffers req{};
        req.count = 1;
        req.type = type;
        req.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(xioctl(fd, VIDIOC_REQBUFS, &req), 0);
        ASSERT_EQ(xioctl(fd, VIDIOC_STREAMON, &type), 0);
        v4l2_plane planes[VIDEO_MAX_PLANES] = {};
        v4l2_buffer b{};
        b.type = type;
        b.memory = V4L2_MEMORY_MMAP;
        b.length = 1;  // YUYV in, BGR3 out: one plane each
        b.m.planes = planes;
        // The time stamp is set on the input buffer; the result must carry it over.
        b.timestamp = {12, 34};
        ASSERT_EQ(xioctl(fd, VIDIOC_QBUF, &b), 0);
    }
    // The poll does not wait, so the job must already be done when the second QBUF returns.
    EXPECT_TRUE(revents() & POLLIN);
    v4l2_plane planes[VIDEO_MAX_PLANES] = {};
    v4l2_buffer d{};
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    d.memory = V4L2_MEMORY_MMAP;
    // Room for the most planes any format can have, so the dequeue can report however many there
    // are.
    d.length = VIDEO_MAX_PLANES;
    d.m.planes = planes;
    ASSERT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), 0);
    EXPECT_EQ(d.timestamp.tv_sec, 12) << "the input frame's time stamp";
    EXPECT_EQ(d.timestamp.tv_usec, 34);
    EXPECT_FALSE(revents() & POLLIN);
    // The one result has been taken, and with O_NONBLOCK an empty queue answers EAGAIN.
    EXPECT_EQ(xioctl(fd, VIDIOC_DQBUF, &d), EAGAIN);
    close(fd);
}

// ---- omapdrm ------------------------------------------------------------------------

class DrmModelTest : public DeviceModelTest {
protected:
    // The base set-up runs first and the base tear-down runs last. A failed open aborts the test
    // before its body runs.
    void SetUp() override {
        DeviceModelTest::SetUp();
        fd_ = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        // fd_ stays -1 when the open failed, so there is nothing to close.
        if (fd_ >= 0) close(fd_);
        DeviceModelTest::TearDown();
    }

    // Allocates a write-combined object of the given size. On failure the test is marked failed,
    // and whatever handle the request holds is returned anyway.
    uint32_t newObject(uint32_t bytes) {
        drm_omap_gem_new req{};
        req.size.bytes = bytes;
        req.flags = OMAP_BO_WC;
        EXPECT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_NEW, &req), 0);
        return req.handle;
    }

    // Adds a single-plane framebuffer and puts the errno in *err; the returned id is meaningful
    // only when *err is 0.
    uint32_t addFb(uint32_t handle, uint32_t w, uint32_t h, uint32_t format, uint32_t pitch, int* err) {
        drm_mode_fb_cmd2 fb{};
        fb.width = w;
        fb.height = h;
        fb.pixel_format = format;
        fb.handles[0] = handle;
        fb.pitches[0] = pitch;
        *err = xioctl(fd_, DRM_IOCTL_MODE_ADDFB2, &fb);
        return fb.fb_id;
    }

    int fd_ = -1;
};

// AR24 is four bytes per pixel, so a 1280-pixel line needs a pitch of 1280 * 4 = 5120.
constexpr uint32_t kAR24 = v4l2_fourcc('A', 'R', '2', '4');

TEST_F(DrmModelTest, VersionAndResourcesInTwoSteps) {
    // The first call, with no name buffer, only reports the name's length.
    drm_version v{};
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_VERSION, &v), 0);
    EXPECT_EQ(v.name_len, 7u);
    // name is zero-filled and holds 8 bytes, so the three copied characters are terminated by the
    // array itself.
    char name[8] = {};
    v.name = name;
    v.name_len = 3;  // a short buffer gets the start, never more
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_VERSION, &v), 0);
    EXPECT_STREQ(name, "oma");

    drm_mode_card_res res{};
    // With every count at zero and no arrays, only the counts come back: 3 connectors and 2 CRTCs.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(res.count_connectors, 3u);
    EXPECT_EQ(res.count_crtcs, 2u);
    uint32_t crtcs[2] = {}, connectors[1] = {};
    res.crtc_id_ptr = reinterpret_cast<uintptr_t>(crtcs);
    res.connector_id_ptr = reinterpret_cast<uintptr_t>(connectors);
    res.count_connectors = 1;  // too little room: as much as fits, and the whole count
    // A zero count means no encoder array is read or written. The framebuffer count is also zero
    // from the initialization.
    res.count_encoders = 0;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETRESOURCES, &res), 0);
    EXPECT_EQ(crtcs[0], 18u);
    EXPECT_EQ(crtcs[1], 19u);
    EXPECT_EQ(connectors[0], 4u);
    EXPECT_EQ(res.count_connectors, 3u);
    // Without this reset, the next call would be told there is room for 3 connectors in a
    // one-entry array.
    res.count_connectors = 1;  // the call above gave back the whole count
    res.count_encoders = 2;    // room announced, no array
    // Room for 2 encoders is announced with a null pointer, so copying out gives EFAULT.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETRESOURCES, &res), EFAULT);

    drm_mode_get_connector c{};
    c.connector_id = 99;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCONNECTOR, &c), ENOENT);
    drm_mode_get_encoder e{};
    e.encoder_id = 99;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETENCODER, &e), ENOENT);
    drm_mode_get_plane p{};
    // 18 is a CRTC id, and ids are not shared across object kinds, so no plane has it.
    p.plane_id = 18;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETPLANE, &p), ENOENT);
}

TEST_F(DrmModelTest, ObjectsAreSharedMemory) {
    drm_omap_gem_new zero{};
    // A zero-size object is refused.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_NEW, &zero), EINVAL);
    const uint32_t handle = newObject(100);
    drm_omap_gem_info info{};
    info.handle = handle + 7;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_INFO, &info), ENOENT);
    info.handle = handle;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_INFO, &info), 0);
    // The 100 bytes asked for come back as one whole page of 4096.
    EXPECT_EQ(info.size, 4096u);
    // The mapping must lie within the object: one page past its offset is refused, and so is a
    // length of two pages.
    EXPECT_EQ(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(info.offset + 4096)),
              MAP_FAILED);
    EXPECT_EQ(mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd_, static_cast<off_t>(info.offset)), MAP_FAILED);
    uint8_t* cpu = static_cast<uint8_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(info.offset)));
    ASSERT_NE(cpu, MAP_FAILED);

    drm_prime_handle prime{};
    prime.handle = handle;
    prime.flags = DRM_CLOEXEC;
    // PRIME export gives a dma-buf descriptor for the object; DRM_CLOEXEC sets close-on-exec on
    // it.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_PRIME_HANDLE_TO_FD, &prime), 0);
    uint8_t* dev = static_cast<uint8_t*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, prime.fd, 0));
    ASSERT_NE(dev, MAP_FAILED);
    cpu[123] = 0x77;
    EXPECT_EQ(dev[123], 0x77) << "the dma-buf is the object's memory";

    // The braces fill the handle and an operation of 0. An operation must be named.
    drm_omap_gem_cpu_prep prep{handle, 0};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_CPU_PREP, &prep), EINVAL) << "no operation";
    prep.op = OMAP_GEM_WRITE;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_OMAP_GEM_CPU_PREP, &prep), 0);
    // The braces fill the handle and the padding. A second close of the same handle finds nothing
    // and gives EINVAL.
    drm_gem_close gc{handle, 0};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_GEM_CLOSE, &gc), 0);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_GEM_CLOSE, &gc), EINVAL);
    EXPECT_EQ(dev[123], 0x77) << "mappings outlive the handle";
    munmap(cpu, 4096);
    munmap(dev, 4096);
    close(prime.fd);
}

TEST_F(DrmModelTest, FramebuffersModeSetsFlipsAndProperties) {
    // The object holds exactly 1280 * 720 * 4 = 3686400 bytes, which sets the limits of the next
    // checks.
    const uint32_t handle = newObject(1280 * 720 * 4);
    int err = 0;
    // handle + 1 names no object.
    addFb(handle + 1, 1280, 720, kAR24, 5120, &err);
    EXPECT_EQ(err, ENOENT);
    // 5116 is less than one AR24 line of 1280 * 4 = 5120 bytes.
    addFb(handle, 1280, 720, kAR24, 5116, &err);
    EXPECT_EQ(err, EINVAL) << "pitch below a line";
    // 721 lines at 5120 bytes need 3691520 bytes, 5120 more than the object has.
    addFb(handle, 1280, 721, kAR24, 5120, &err);
    EXPECT_EQ(err, EINVAL) << "more lines than the object holds";
    addFb(handle, 64, 64, v4l2_fourcc('I', '4', '2', '0'), 64, &err);
    EXPECT_EQ(err, EINVAL) << "not a scan-out format";
    const uint32_t fb = addFb(handle, 1280, 720, kAR24, 5120, &err);
    ASSERT_EQ(err, 0);
    // A second framebuffer at 640x480 with a 2560-byte pitch uses the same object.
    uint32_t small = addFb(handle, 640, 480, kAR24, 2560, &err);
    ASSERT_EQ(err, 0);

    drm_mode_crtc_page_flip flip{};
    flip.crtc_id = 18;
    flip.fb_id = fb;
    flip.flags = DRM_MODE_PAGE_FLIP_EVENT;
    flip.user_data = 0x1234;
    // A flip needs a mode already set on the CRTC.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_PAGE_FLIP, &flip), EINVAL) << "no mode yet";

    drm_mode_modeinfo modes[3] = {};
    drm_mode_get_connector c{};
    c.connector_id = 4;
    // Room for three modes; only the first is used.
    c.count_modes = 3;
    c.modes_ptr = reinterpret_cast<uintptr_t>(modes);
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCONNECTOR, &c), 0);
    uint32_t connector = 4;
    drm_mode_crtc set{};
    set.crtc_id = 18;
    set.fb_id = small;
    set.set_connectors_ptr = reinterpret_cast<uintptr_t>(&connector);
    set.count_connectors = 1;
    set.mode_valid = 1;
    set.mode = modes[0];
    // The 640x480 framebuffer is smaller than the first mode, so the mode set is refused with
    // ENOSPC.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &set), ENOSPC) << "framebuffer smaller than the mode";
    set.fb_id = fb;
    // Changing the clock makes the mode match none of the connector's modes.
    set.mode.clock = 1;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &set), EINVAL) << "not a mode of the connector";
    set.mode = modes[0];
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &set), 0);
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_PAGE_FLIP, &flip), 0);
    drm_event_vblank ev{};
    // The descriptor is blocking, so read waits for the flip's completion event; exactly one
    // drm_event_vblank must come back.
    ASSERT_EQ(read(fd_, &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));
    EXPECT_EQ(ev.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    // user_data is returned unchanged from the flip request, and this is the first flip, sequence
    // 1.
    EXPECT_EQ(ev.user_data, 0x1234u);
    EXPECT_EQ(ev.sequence, 1u);

    drm_mode_obj_set_property prop{};
    prop.obj_id = 20;
    prop.obj_type = DRM_MODE_OBJECT_PLANE;
    const struct {
        uint32_t id;
        uint64_t value;
        int err;
    } props[] = {{7, 4, EINVAL}, {7, 3, 0}, {8, 256, EINVAL}, {8, 128, 0},
                 {9, 2, EINVAL}, {9, 1, 0}, {10, 0, EINVAL},  {3, 0, EINVAL}};
    for (const auto& p : props) {
        prop.prop_id = p.id;
        prop.value = p.value;
        EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &prop), p.err) << p.id << "=" << p.value;
    }
    // prop_id is still 3 from the last row. Plane 20 looked up as a CRTC gives ENOENT. CRTC 18
    // exists but has no property 3, so it gives EINVAL.
    prop.obj_type = DRM_MODE_OBJECT_CRTC;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &prop), ENOENT) << "plane 20 is no CRTC";
    prop.obj_id = 18;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &prop), EINVAL) << "not a property of a CRTC";

    drm_mode_set_plane sp{};
    sp.plane_id = 20;
    sp.crtc_id = 18;
    sp.fb_id = small;
    sp.crtc_w = 100;
    sp.crtc_h = 100;
    // Source sizes are 16.16 fixed point. 641 << 16 is one pixel wider than the 640-pixel
    // framebuffer.
    sp.src_w = 641u << 16;
    sp.src_h = 480u << 16;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETPLANE, &sp), ENOSPC) << "source beyond the framebuffer";
    sp.src_w = 640u << 16;
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETPLANE, &sp), 0);

    // Without DRM master, nothing that changes the screen goes through.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_DROP_MASTER, nullptr), 0);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &set), EACCES);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_PAGE_FLIP, &flip), EACCES);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETPLANE, &sp), EACCES);
    // Master is taken back, so RMFB runs with full rights.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_SET_MASTER, nullptr), 0);
    // RMFB takes a pointer to the framebuffer id. The second removal finds nothing (ENOENT).
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_RMFB, &small), 0);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_RMFB, &small), ENOENT);
}

}  // namespace
