/*
 * Emulates an OMAP display card at /dev/dri/card0. Each open makes a pipe: the program gets the
 * read end, and vblank and flip events are written into the other end. ioctl copies the argument
 * record in, runs one handler under mutex_, and copies the record back. Connectors, encoders,
 * CRTCs, planes, framebuffers and buffer objects live in member containers that powerOn rebuilds.
 * Blank times are computed from each CRTC's zero time and frame period. Blocking calls leave a due
 * time in waitUntilNs_ and wait for it after the lock is released, while mmap finds a buffer
 * object from its offset.
 */
#include "omapdrm.h"

#include <errno.h>
#include <fcntl.h>
#include <omap_drm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/clock.h"
#include "core/core.h"
#include "core/real.h"
#include "core/user_memory.h"

namespace board {

BOARD_DEVICE_INSTANCE(OmapDrm)

namespace {

// The directory and the character device this device claims; open accepts only the second, and
// cardIdentity takes its path from index 1, so the order matters.
const Node kNodes[] = {
    {"/dev/dri", S_IFDIR | 0755, 0},
    {"/dev/dri/card0", S_IFCHR | 0666, makedev(226, 0)},
};

// Property ids share one id space with the object ids powerOn hands out (4-6, 14-15, 16-17,
// 18-19); propertiesOf tests connectors, planes, CRTCs and encoders before properties, so a clash
// would make a property id resolve as that object.
constexpr uint32_t kPropZorder = 7, kPropGlobalAlpha = 8, kPropPreMultAlpha = 9;
// mmap offsets of GEM objects: handle x 64 KiB, page aligned, fits 31 bits.
constexpr uint64_t kOffsetUnit = 1u << 16;

// The one list of pixel formats, used both to accept framebuffers in addFramebuffer and to report
// plane formats in getPlane; only formats that pixels::semiPlanar marks as such get a second plane
// read.
const uint32_t kPlaneFormats[] = {
    pixels::fourcc('A', 'R', '2', '4'), pixels::fourcc('X', 'R', '2', '4'),
    pixels::fourcc('R', 'G', '2', '4'), pixels::fourcc('B', 'G', '2', '4'),
    pixels::fourcc('Y', 'U', 'Y', 'V'), pixels::fourcc('U', 'Y', 'V', 'Y'),
    pixels::fourcc('N', 'V', '1', '2'),
};

bool scanoutFormat(uint32_t format) {
    // Linear search of the seven fourcc codes above; any other format makes ADDFB2 fail with
    // EINVAL.
    return std::find(std::begin(kPlaneFormats), std::end(kPlaneFormats), format) != std::end(kPlaneFormats);
}

// Compact timing for a built-in mode, turned into the kernel's drm_mode_modeinfo by makeMode.
struct ModeTiming {
    uint32_t clock;  // kHz
    uint16_t hdisplay, hsyncStart, hsyncEnd, htotal;
    uint16_t vdisplay, vsyncStart, vsyncEnd, vtotal;
    uint32_t flags;  // sync polarities
};

// Refresh in Hz, rounded, as the kernel computes it (drm_mode_vrefresh).
uint32_t refreshOf(const ModeTiming& t) {
    // Adding pixels / 2 rounds to the nearest hertz; for 720p, 1650 x 750 = 1,237,500 pixels and
    // (74,250,000 + 618,750) / 1,237,500 gives 60, and for SVGA 40,000,000 / 663,168 rounds to 60
    // as well.
    const uint64_t pixels = uint64_t{t.htotal} * t.vtotal;
    return static_cast<uint32_t>((uint64_t{t.clock} * 1000 + pixels / 2) / pixels);
}

// The preferred flag is passed true for the first mode of each connector, so clients pick 720p on
// the HDMI connector and the panel mode on LVDS.
drm_mode_modeinfo makeMode(const ModeTiming& t, bool preferred) {
    drm_mode_modeinfo m{};
    m.clock = t.clock;
    m.hdisplay = t.hdisplay;
    m.hsync_start = t.hsyncStart;
    m.hsync_end = t.hsyncEnd;
    m.htotal = t.htotal;
    m.vdisplay = t.vdisplay;
    m.vsync_start = t.vsyncStart;
    m.vsync_end = t.vsyncEnd;
    m.vtotal = t.vtotal;
    m.vrefresh = refreshOf(t);
    m.flags = t.flags;
    m.type = DRM_MODE_TYPE_DRIVER | (preferred ? DRM_MODE_TYPE_PREFERRED : 0);
    // The mode name is just the active size, such as "1280x720"; refresh is kept in vrefresh, not
    // in the name.
    snprintf(m.name, sizeof(m.name), "%ux%u", t.hdisplay, t.vdisplay);
    return m;
}

// The HDMI and SVGA modes use positive sync on both axes, the panel negative sync on both.
constexpr uint32_t kPositiveSync = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC;
constexpr uint32_t kNegativeSync = DRM_MODE_FLAG_NHSYNC | DRM_MODE_FLAG_NVSYNC;
// CEA-861 720p60 and 1080p60, VESA DMT 800x600@60 (60.3 Hz), and a 7" 800x480
// panel at 33.264 MHz, 1056 x 525: exactly 60 Hz.
constexpr ModeTiming k720p = {74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, kPositiveSync};
// 1080p: 2200 x 1125 = 2,475,000 pixels per frame at 148,500 kHz, which is exactly 60 frames a
// second.
constexpr ModeTiming k1080p = {148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, kPositiveSync};
constexpr ModeTiming kSvga = {40000, 800, 840, 968, 1056, 600, 601, 605, 628, kPositiveSync};
constexpr ModeTiming kPanel = {33264, 800, 1010, 1030, 1056, 480, 502, 504, 525, kNegativeSync};

// Time between two vertical blanks of a mode.
int64_t framePeriodNs(const drm_mode_modeinfo& m) {
    // The clock is in kHz, so the period in ns is pixels x 1,000,000 / clock; 720p gives 1,237,500
    // x 1,000,000 / 74,250 = 16,666,666 ns. A zero clock yields 0, which commitBlocking and
    // waitVblank treat as a CRTC with no blanks.
    return m.clock ? static_cast<int64_t>(uint64_t{m.htotal} * m.vtotal * 1000000 / m.clock) : 0;
}

// Every due time in this file is compared against this value; it moves in microsteps of 1000 ns
// and follows the emulator clock, which may be virtual.
int64_t nowNs() { return clock::monotonicUs() * 1000; }

// vblank_passed(): `seq` is at or after `ref`, in the counter's wrapping arithmetic.
bool passed(uint32_t seq, uint32_t ref) { return seq - ref <= (1u << 23); }

// DRM records carry the program's addresses as 64-bit integers.
void* userPointer(uint64_t address) {
    // Goes through uintptr_t so the 64-bit field converts to a pointer on 32-bit builds too.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));  // NOLINT(performance-no-int-to-ptr)
}

// Copies `n` items to a user array when the caller made room for all of them
// (the kernel's rule), and reports the count. False: the array is not writable.
template <typename T>
bool copyOut(uint64_t ptr, uint32_t* count, const T* items, uint32_t n) {
    // Copying happens only when the caller's count covers all n items and n is nonzero; otherwise
    // just the count is written and the call succeeds, so a first call with count 0 learns the
    // size for a second call.
    const bool room = *count >= n && n;
    *count = n;
    // Returns true when nothing was copied, so only a failed copy into the program's array reports
    // false.
    return !room || copyToProgram(userPointer(ptr), items, n * sizeof(T));
}

// Copies up to `*count` items, the rest only counted (property lists do so).
template <typename T>
bool copyOutPartial(uint64_t ptr, uint32_t* count, const T* items, uint32_t n) {
    // With room for 2 of 5 items the first 2 are copied and the count is set to 5, unlike copyOut
    // which copies nothing in that case.
    const uint32_t room = std::min(*count, n);
    *count = n;
    return !room || copyToProgram(userPointer(ptr), items, room * sizeof(T));
}

// The length is replaced by the full string length and up to the old length bytes are copied with
// no terminating NUL; a null destination is treated as a size query, e.g. "omapdrm" reports 7.
bool copyString(char* dst, __kernel_size_t* len, const char* src) {
    const size_t n = std::strlen(src);
    const size_t room = std::min<size_t>(*len, n);
    *len = n;
    return !room || !dst || copyToProgram(dst, src, room);
}

uint32_t bytesPerPixelOfTiling(uint32_t flags) {
    // Only the tiling bits decide the bytes per pixel: 8-bit tiling gives 1, 16-bit gives 2, and
    // 32-bit tiling or any other value gives 4.
    switch (flags & OMAP_BO_TILED_MASK) {
        case OMAP_BO_TILED_8:
            return 1;
        case OMAP_BO_TILED_16:
            return 2;
        default:
            return 4;
    }
}

// Rows a plane of a framebuffer needs.
uint32_t planeRows(uint32_t format, int plane, uint32_t height) {
    // Only the second plane of NV12 is half height, rounded up: a height of 5 gives 3 chroma rows;
    // every other plane uses the full height.
    return plane == 1 && format == pixels::fourcc('N', 'V', '1', '2') ? (height + 1) / 2 : height;
}

}  // namespace

// The constructor builds the initial display topology without taking the mutex, since no other
// thread can reach the object yet.
OmapDrm::OmapDrm() { powerOn(); }

NodeList OmapDrm::nodes() const { return nodeList(kNodes); }

namespace {

// The card as sysfs shows it on the board: omapdss registers the platform
// device "omapdrm.0" without a device-tree node of its own, so its uevent has
// no OF_ entries and libdrm names it by MODALIAS ("omapdrm") and DRIVER.
std::vector<IdentityFile> cardIdentity() {
    // Index 1 of kNodes is the card node, so these identity files describe /dev/dri/card0.
    const char* card = kNodes[1].path;
    const char* device = "DRIVER=omapdrm\nMODALIAS=platform:omapdrm\n";
    // The device number 226:0 here and in device/drm/card0/dev matches the makedev of the card
    // node in kNodes.
    std::vector<IdentityFile> files = sysfsIdentity(card, "drm", 226, 0,
                                                    {{"device/uevent", device},
                                                     {"device/modalias", "platform:omapdrm\n"},
                                                     {"device/drm/card0/dev", "226:0\n"}});
    // Both the class path and the dev/char path get the same three entries, pointing at the drm
    // class, the platform bus and the omapdrm driver directory, so lookups through either path
    // agree.
    for (const char* directory : {"/sys/class/drm/card0", "/sys/dev/char/226:0"}) {
        const std::string base(directory);
        files.push_back(IdentityFile{base + "/subsystem", card, "", "/sys/class/drm"});
        files.push_back(IdentityFile{base + "/device/subsystem", card, "", "/sys/bus/platform"});
        files.push_back(IdentityFile{base + "/device/driver", card, "", "/sys/bus/platform/drivers/omapdrm"});
    }
    return files;
}

}  // namespace

const std::vector<IdentityFile>& OmapDrm::identityFiles() const {
    // Built on the first call and never freed, so the returned reference stays valid for the life
    // of the process, even during static destruction.
    static const auto* const files = new std::vector<IdentityFile>(cardIdentity());
    return *files;
}

// Rebuilds the whole default state; the constructor calls it directly and reset calls it under the
// mutex. Connector 4 is HDMI with three modes, 5 is the LVDS panel, and 6 is HDMI with no modes,
// so getConnector reports it disconnected.
void OmapDrm::powerOn() {
    connectors_ = {
        {4,
         DRM_MODE_CONNECTOR_HDMIA,
         14,
         {makeMode(k720p, true), makeMode(k1080p, false), makeMode(kSvga, false)},
         14},
        {5, DRM_MODE_CONNECTOR_LVDS, 15, {makeMode(kPanel, true)}, 15},
        {6, DRM_MODE_CONNECTOR_HDMIA, 0, {}, 0},
    };
    // Encoder 14 starts on CRTC 18 and 15 on CRTC 19, and mask 0x3 lets each drive either pipe 0
    // or pipe 1.
    encoders_ = {{14, 18, 0x3}, {15, 19, 0x3}};
    // CRTCs start dark with modeValid false; a CRTC's index in crtcs_ is its pipe number, which
    // the possible-CRTC masks, waitVblank and gamma_ all rely on.
    crtcs_.assign(2, DrmCrtcState{});
    crtcs_[0].id = 18;
    crtcs_[1].id = 19;
    // One table per CRTC at the same index, holding red, green and blue runs of kGammaSize entries
    // each.
    gamma_.assign(crtcs_.size(), std::vector<uint16_t>(3 * kGammaSize));
    for (auto& table : gamma_) {
        // Entry i of each colour starts as i << 8, so entry 3 of green holds 0x300, the same as
        // entry 3 of red.
        for (uint32_t i = 0; i < 3 * kGammaSize; ++i) {
            table[i] = static_cast<uint16_t>((i % kGammaSize) << 8);  // the kernel's initial ramp
        }
    }
    // Pending events are dropped but files_ is kept, so descriptors opened before a reset stay
    // usable and keep their master flag.
    queued_.clear();
    planes_.assign(3, DrmPlaneState{});
    // Plane ids 16 and 17 and kOverlayPlane, all able to sit on either CRTC.
    const uint32_t planeIds[3] = {16, 17, kOverlayPlane};
    for (int i = 0; i < 3; ++i) {
        planes_[i].id = planeIds[i];
        planes_[i].possibleCrtcs = 0x3;
    }
    // nextFb_ and nextHandle_ are not reset here, so framebuffer ids and buffer handles keep
    // increasing across resets.
    framebuffers_.clear();
    objects_.clear();
    // Everything that tests set or read through the control surface returns to its idle value.
    propertyWrites_.clear();
    faults_.clear();
    dropEvents_ = false;
    readFault_ = 0;
    readFaultsLeft_ = 0;
    dumpDir_.clear();
    dumpCount_ = 0;
}

void OmapDrm::reset() {
    // Takes the lock that powerOn itself does not take, so a reset cannot interleave with an
    // ioctl.
    std::lock_guard<std::mutex> lock(mutex_);
    powerOn();
}

void OmapDrm::configureFromEnvironment() {
    if (const char* dir = core::env("BOARD_SCREEN_DUMP_DIR")) {
        setDumpDir(dir);
    }
    // "14:0,15:19": encoder 14 drives no CRTC, encoder 15 drives CRTC 19.
    if (const char* pairs = core::env("BOARD_DRM_ENCODER_CRTC")) {
        // Pairs are applied one at a time and parsing stops at the first malformed one, keeping
        // those before it: "14:0,x" applies 14:0 and then stops; a trailing character other than a
        // comma also ends the loop.
        const char* p = pairs;
        for (;;) {
            char* end = nullptr;
            const unsigned long encoder = std::strtoul(p, &end, 10);
            if (end == p || *end != ':') {
                break;
            }
            const char* crtcText = end + 1;
            const unsigned long crtc = std::strtoul(crtcText, &end, 10);
            if (end == crtcText) {
                break;
            }
            // The values are truncated to 32 bits; setEncoderCrtc takes the mutex itself and
            // ignores an encoder id that matches none.
            setEncoderCrtc(static_cast<uint32_t>(encoder), static_cast<uint32_t>(crtc));
            if (*end != ',') {
                break;
            }
            p = end + 1;
        }
    }
}

int OmapDrm::open(const Node& node, int flags) {
    // Only the card can be opened; opening the /dev/dri directory node fails with EISDIR.
    if (std::strcmp(node.path, "/dev/dri/card0") != 0) {
        errno = EISDIR;
        return -1;
    }
    int ends[2];
    // O_NONBLOCK from the open flags goes into the pipe, so the read end behaves as a non-blocking
    // DRM descriptor would for read.
    if (pipe2(ends, O_CLOEXEC | (flags & O_NONBLOCK)) != 0) {
        return -1;
    }
    // pipe2 set close-on-exec on both ends; it is cleared on the read end only when the program
    // did not ask for it, while the write end stays close-on-exec.
    if (!(flags & O_CLOEXEC)) {
        fcntl(ends[0], F_SETFD, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The first opener becomes DRM master, as with the kernel.
    const bool master = std::none_of(files_.begin(), files_.end(), [](const File& f) { return f.master; });
    // The read end is both the program's descriptor and the key for fileOf; the write end is held
    // by this File for queueEvent and deliverDue.
    files_.push_back(File{ends[0], OwnedFd(ends[1]), master});
    return ends[0];
}

int OmapDrm::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The File and its queued events go before the real close, so when the descriptor number
        // is reused by a later open that file does not inherit stale events.
        files_.erase(
            std::remove_if(files_.begin(), files_.end(), [fd](const File& f) { return f.readEnd == fd; }),
            files_.end());
        queued_.erase(std::remove_if(queued_.begin(), queued_.end(),
                                     [fd](const QueuedEvent& e) { return e.readEnd == fd; }),
                      queued_.end());
    }
    return real::close(fd);
}

// Linear search by read end; the pointer stays valid only until files_ is changed by open or
// close.
OmapDrm::File* OmapDrm::fileOf(int fd) {
    for (File& f : files_) {
        if (f.readEnd == fd) {
            return &f;
        }
    }
    return nullptr;
}

// As drm_ioctl: the record is copied in (or zeroed when the call only reads),
// handled on the copy and copied back, so a bad argument pointer is EFAULT.
int OmapDrm::ioctl(int fd, unsigned long request, void* arg) {
    // Records larger than 256 bytes are refused with EINVAL below; the buffer is 8-aligned for the
    // 64-bit fields of DRM records.
    alignas(8) unsigned char record[256];
    const size_t size = _IOC_SIZE(request);
    const unsigned dir = _IOC_DIR(request);
    int err = 0;
    int64_t dueNs = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Events already due are put into their pipes first, so what the program reads reflects
        // the time of this call.
        deliverDue(nowNs());
        File* file = fileOf(fd);
        // An error injected by failIoctl for this request, or 0, takes precedence over the
        // handler; an unknown descriptor gives EBADF.
        err = file ? faults_.take(request) : EBADF;
        if (!err && size > sizeof(record)) {
            err = EINVAL;
        }
        if (!err) {
            // Zeroing first means a request that only reads out hands its handler a record of
            // zeros rather than stack leftovers.
            std::memset(record, 0, size);
            if ((dir & _IOC_WRITE) && !copyFromProgram(record, arg, size)) {
                err = EFAULT;
            }
        }
        if (!err) {
            waitUntilNs_ = 0;
            // Requests encoding no size get the program's own pointer, since there is no record to
            // stage.
            err = dispatch(*file, request, size ? record : arg);
            dueNs = waitUntilNs_;
            waitUntilNs_ = 0;
            // The record is copied back even when the handler failed, and a failed copy replaces
            // that error with EFAULT.
            if ((dir & _IOC_READ) && size && !copyToProgram(arg, record, size)) {
                err = EFAULT;
            }
        }
    }
    // A blocking call returns when its commit or blank has come, without the lock.
    waitUntil(dueNs);
    if (err) {
        char line[96];
        // Each failure is traced with the request number and errno text before errno is set.
        snprintf(line, sizeof(line), "/dev/dri/card0 ioctl 0x%08lx failed: %s", request, strerror(err));
        core::trace(line);
        errno = err;
        return -1;
    }
    return 0;
}

// A due time of 0 or below means the call did not block.
void OmapDrm::waitUntil(int64_t dueNs) const {
    if (dueNs <= 0) {
        return;
    }
    if (clock::enabled()) {
        const int64_t now = nowNs();
        if (dueNs > now) {
            // On the virtual clock the clock is advanced instead of sleeping, rounded up to whole
            // microseconds: 1,500 ns left advances 2 µs.
            clock::advanceUs((dueNs - now + 999) / 1000);
        }
        return;
    }
    // On the real clock it sleeps in a loop, re-reading the monotonic time each pass, so an early
    // wake sleeps again for what is left.
    for (;;) {
        struct timespec ts {};
        real::clock_gettime(CLOCK_MONOTONIC, &ts);
        const int64_t left = dueNs - (static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
        if (left <= 0) {
            return;
        }
        const struct timespec pause = {static_cast<time_t>(left / 1000000000),
                                       static_cast<long>(left % 1000000000)};
        real::nanosleep(&pause, nullptr);
    }
}

ssize_t OmapDrm::read(int fd, void* buf, size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Injected read failures are used up one per call before any data or waiting, and set
        // errno to the configured value.
        if (readFaultsLeft_ > 0) {
            --readFaultsLeft_;
            errno = readFault_;
            return -1;
        }
        // On the virtual clock the events were written early: reading one is
        // waiting for it, so the clock moves to its time.
        File* file = fileOf(fd);
        // queueEvent wrote these events before their time, so the clock is moved to the latest due
        // time of the file's events before the read returns them.
        if (file && clock::enabled()) {
            const int64_t now = nowNs();
            if (file->eventsDueNs > now) {
                clock::advanceUs((file->eventsDueNs - now + 999) / 1000);
            }
        }
    }
    // A blocking read with nothing written yet waits for the next queued event.
    const int flags = fcntl(fd, F_GETFL);
    int available = 0;
    // Only a blocking read that finds the pipe empty waits; a non-blocking read goes straight to
    // the pipe and gets EAGAIN from it.
    if (flags >= 0 && !(flags & O_NONBLOCK) && real::ioctl(fd, FIONREAD, &available) == 0 && available == 0) {
        const int64_t due = pendingEventNs(fd);
        if (due > 0) {
            waitUntil(due);
            // The second call delivers the events that have become due during the wait; its return
            // value is not needed.
            pendingEventNs(fd);
        }
    }
    // The real read runs without the lock, since it may block until another thread or the wait
    // above fills the pipe.
    const ssize_t n = real::read(fd, buf, count);
    if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (File* file = fileOf(fd)) {
            // Bytes read give event space back, capped at kEventSpace; reading one 32-byte
            // drm_event_vblank frees room for one more event.
            file->eventSpace = std::min<int>(kEventSpace, file->eventSpace + static_cast<int>(n));
        }
    }
    return n;
}

// ---- events ---------------------------------------------------------------------

void OmapDrm::queueEvent(File& file, const drm_event_vblank& event, int64_t dueNs) {
    // Space is taken when the event is queued, not when it is written, so pageFlip and waitVblank
    // see ENOMEM once kEventSpace bytes are unread.
    file.eventSpace -= static_cast<int>(sizeof(event));
    // On the virtual clock every event is written at once and eventsDueNs remembers the latest due
    // time, which read then moves the clock to; on the real clock only events already due are
    // written now.
    if (clock::enabled() || dueNs <= nowNs()) {
        file.eventsDueNs = std::max(file.eventsDueNs, dueNs);
        // A short write means the pipe is full; the event is traced as lost and not retried.
        if (real::write(file.writeEnd.get(), &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
            core::trace("/dev/dri/card0 event lost");
        }
        return;
    }
    // Written when it is due: by the next call on the device, or by a wait on
    // the descriptor (select, poll, a blocking read), which sleeps until then.
    queued_.push_back(QueuedEvent{dueNs, file.readEnd, event});
}

// Called with the mutex held, at the start of each ioctl and by pendingEventNs.
void OmapDrm::deliverDue(int64_t now) {
    if (queued_.empty()) {
        return;
    }
    // stable_partition keeps the queue order among the due events, so each pipe receives its
    // events in the order they were queued.
    auto due = std::stable_partition(queued_.begin(), queued_.end(),
                                     [now](const QueuedEvent& e) { return e.dueNs <= now; });
    for (auto it = queued_.begin(); it != due; ++it) {
        // An event whose file has been closed meanwhile is dropped without a write.
        File* file = fileOf(it->readEnd);
        if (file && real::write(file->writeEnd.get(), &it->event, sizeof(it->event)) !=
                        static_cast<ssize_t>(sizeof(it->event))) {
            core::trace("/dev/dri/card0 event lost");
        }
    }
    queued_.erase(queued_.begin(), due);
}

// Returns the earliest due time still queued for this descriptor, or 0 when none; it takes the
// mutex itself, so callers must not hold it.
int64_t OmapDrm::pendingEventNs(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliverDue(nowNs());
    int64_t next = 0;
    for (const QueuedEvent& e : queued_) {
        if (e.readEnd == fd && (next == 0 || e.dueNs < next)) {
            next = e.dueNs;
        }
    }
    return next;
}

// Each handler gives 0 or the errno of the failure.
int OmapDrm::dispatch(File& file, unsigned long request, void* arg) {
    // Requests are compared whole, size bits included, so a record of a different size than these
    // structures falls to the default and gets EINVAL.
    switch (request) {
        case DRM_IOCTL_VERSION:
            return version(static_cast<drm_version*>(arg));
        case DRM_IOCTL_GET_UNIQUE:
            // No bus id: drmOpen takes the device by its driver name.
            static_cast<drm_unique*>(arg)->unique_len = 0;
            return 0;
        case DRM_IOCTL_SET_MASTER:
            // Another master makes this EBUSY; a file that is already master may set it again and
            // succeed.
            for (const File& f : files_) {
                if (f.master && &f != &file) {
                    return EBUSY;
                }
            }
            file.master = true;
            return 0;
        case DRM_IOCTL_DROP_MASTER:
            // Only the current master can drop the role, which lets another open file take it with
            // SET_MASTER.
            if (!file.master) {
                return EINVAL;
            }
            file.master = false;
            return 0;
        case DRM_IOCTL_MODE_GETRESOURCES:
            return getResources(static_cast<drm_mode_card_res*>(arg));
        case DRM_IOCTL_MODE_GETPLANERESOURCES:
            return getPlaneResources(static_cast<drm_mode_get_plane_res*>(arg));
        case DRM_IOCTL_MODE_GETCONNECTOR:
            return getConnector(static_cast<drm_mode_get_connector*>(arg));
        case DRM_IOCTL_MODE_GETENCODER:
            return getEncoder(static_cast<drm_mode_get_encoder*>(arg));
        case DRM_IOCTL_MODE_GETPLANE:
            return getPlane(static_cast<drm_mode_get_plane*>(arg));
        case DRM_IOCTL_MODE_GETCRTC:
            return getCrtc(static_cast<drm_mode_crtc*>(arg));
        case DRM_IOCTL_GET_CAP:
            return getCap(static_cast<drm_get_cap*>(arg));
        case DRM_IOCTL_SET_CLIENT_CAP:
            return setClientCap(static_cast<const drm_set_client_cap*>(arg));
        case DRM_IOCTL_MODE_OBJ_GETPROPERTIES:
            return getObjectProperties(static_cast<drm_mode_obj_get_properties*>(arg));
        case DRM_IOCTL_MODE_GETPROPERTY:
            return getProperty(static_cast<drm_mode_get_property*>(arg));
        case DRM_IOCTL_MODE_CREATE_DUMB:
            return createDumb(static_cast<drm_mode_create_dumb*>(arg));
        case DRM_IOCTL_MODE_MAP_DUMB:
            return mapDumb(static_cast<drm_mode_map_dumb*>(arg));
        case DRM_IOCTL_MODE_DESTROY_DUMB:
            return destroyDumb(static_cast<const drm_mode_destroy_dumb*>(arg));
        case DRM_IOCTL_WAIT_VBLANK:
            return waitVblank(file, static_cast<drm_wait_vblank*>(arg));
        case DRM_IOCTL_MODE_GETGAMMA:
            return gamma(file, static_cast<drm_mode_crtc_lut*>(arg), false);
        case DRM_IOCTL_MODE_SETGAMMA:
            return gamma(file, static_cast<drm_mode_crtc_lut*>(arg), true);
        case DRM_IOCTL_MODE_DIRTYFB:
            return dirtyFb(static_cast<const drm_mode_fb_dirty_cmd*>(arg));
        case DRM_IOCTL_MODE_ADDFB2:
            return addFramebuffer(static_cast<drm_mode_fb_cmd2*>(arg));
        case DRM_IOCTL_MODE_RMFB:
            return removeFramebuffer(static_cast<const uint32_t*>(arg));
        case DRM_IOCTL_MODE_SETCRTC:
            return setCrtc(file, static_cast<drm_mode_crtc*>(arg));
        case DRM_IOCTL_MODE_PAGE_FLIP:
            return pageFlip(file, static_cast<const drm_mode_crtc_page_flip*>(arg));
        case DRM_IOCTL_MODE_SETPLANE:
            return setPlane(file, static_cast<const drm_mode_set_plane*>(arg));
        case DRM_IOCTL_MODE_OBJ_SETPROPERTY:
            return setProperty(file, static_cast<const drm_mode_obj_set_property*>(arg));
        case DRM_IOCTL_GEM_CLOSE:
            return gemClose(static_cast<const drm_gem_close*>(arg));
        case DRM_IOCTL_PRIME_HANDLE_TO_FD:
            return primeExport(static_cast<drm_prime_handle*>(arg));
        case DRM_IOCTL_OMAP_GET_PARAM: {
            drm_omap_param* p = static_cast<drm_omap_param*>(arg);
            // Only the chipset id is answered; every other parameter is EINVAL.
            if (p->param != OMAP_PARAM_CHIPSET_ID) {
                return EINVAL;
            }
            p->value = 0x752;  // DRA7xx
            return 0;
        }
        case DRM_IOCTL_OMAP_GEM_NEW:
            // The OMAP buffer calls get the raw record and cast it themselves.
            return gemNew(arg);
        case DRM_IOCTL_OMAP_GEM_INFO:
            return gemInfo(arg);
        case DRM_IOCTL_OMAP_GEM_CPU_PREP:
            return gemCpu(arg, true);
        case DRM_IOCTL_OMAP_GEM_CPU_FINI:
            return gemCpu(arg, false);
        default:
            return EINVAL;
    }
}

// Fixed driver version and strings; each string follows the usual two calls, the first learning
// lengths and the second copying.
int OmapDrm::version(drm_version* v) {
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    const bool ok = copyString(v->name, &v->name_len, "omapdrm") &&
                    copyString(v->date, &v->date_len, "20110917") &&
                    copyString(v->desc, &v->desc_len, "OMAP DRM");
    return ok ? 0 : EFAULT;
}

int OmapDrm::getResources(drm_mode_card_res* r) {
    std::vector<uint32_t> fbs, crtcs, conns, encs;
    for (const auto& f : framebuffers_) {
        fbs.push_back(f.first);
    }
    for (const auto& c : crtcs_) {
        crtcs.push_back(c.id);
    }
    for (const auto& c : connectors_) {
        conns.push_back(c.id);
    }
    for (const auto& e : encoders_) {
        encs.push_back(e.id);
    }
    // Fixed size limits, reported whatever the attached modes are.
    r->min_width = r->min_height = 32;
    r->max_width = r->max_height = 4096;
    // Each list copies what fits and reports its full count; a fault on one stops the ones after
    // it, whose counts keep the caller's values.
    const bool ok =
        copyOutPartial(r->fb_id_ptr, &r->count_fbs, fbs.data(), static_cast<uint32_t>(fbs.size())) &&
        copyOutPartial(r->crtc_id_ptr, &r->count_crtcs, crtcs.data(), static_cast<uint32_t>(crtcs.size())) &&
        copyOutPartial(r->connector_id_ptr, &r->count_connectors, conns.data(),
                       static_cast<uint32_t>(conns.size())) &&
        copyOutPartial(r->encoder_id_ptr, &r->count_encoders, encs.data(),
                       static_cast<uint32_t>(encs.size()));
    return ok ? 0 : EFAULT;
}

int OmapDrm::getPlaneResources(drm_mode_get_plane_res* r) {
    std::vector<uint32_t> ids;
    for (const auto& p : planes_) {
        ids.push_back(p.id);
    }
    // Plane ids are all-or-nothing, so a caller with too small an array gets only the count.
    return copyOut(r->plane_id_ptr, &r->count_planes, ids.data(), static_cast<uint32_t>(ids.size())) ? 0
                                                                                                     : EFAULT;
}

const OmapDrm::Connector* OmapDrm::connector(uint32_t id) const {
    for (const Connector& c : connectors_) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

int OmapDrm::getConnector(drm_mode_get_connector* c) {
    // Unknown connector ids give ENOENT before any field is written.
    const Connector* conn = connector(c->connector_id);
    if (!conn) {
        return ENOENT;
    }
    std::vector<uint32_t> encs;
    // The encoder list holds at most the connector's one possible encoder.
    for (const Encoder& e : encoders_) {
        if (e.id == conn->possibleEncoder) {
            encs.push_back(e.id);
        }
    }
    // The kernel numbers connectors of one type from 1 (HDMI-A-1, HDMI-A-2).
    uint32_t typeId = 0;
    // Counts connectors of the same type up to and including this one: connector 6 is the second
    // HDMI connector and gets 2, the LVDS panel gets 1.
    for (const Connector& other : connectors_) {
        typeId += other.type == conn->type ? 1 : 0;
        if (&other == conn) {
            break;
        }
    }
    std::vector<const PropertyDef*> props;
    uint32_t type = 0;
    // Connectors always resolve here, so the result code and the object type are not needed.
    propertiesOf(conn->id, DRM_MODE_OBJECT_CONNECTOR, &props, &type);
    c->encoder_id = conn->encoder;
    c->connector_type = conn->type;
    c->connector_type_id = typeId;
    // Connector 6, having no modes, reports disconnected with a physical size of 0 x 0 mm.
    c->connection = conn->modes.empty() ? 2 : 1;  // disconnected / connected
    // Sizes in millimetres: the panel 154 x 86, the HDMI connector 160 x 90.
    c->mm_width = conn->modes.empty() ? 0 : (conn->type == DRM_MODE_CONNECTOR_LVDS ? 154 : 160);
    c->mm_height = conn->modes.empty() ? 0 : (conn->type == DRM_MODE_CONNECTOR_LVDS ? 86 : 90);
    c->subpixel = conn->type == DRM_MODE_CONNECTOR_LVDS ? 2 : 1;  // horizontal RGB / unknown
    // Modes, encoders and properties are copied in that order, and a fault in any of them makes
    // the whole call EFAULT.
    const bool ok =
        copyOut(c->modes_ptr, &c->count_modes, conn->modes.data(),
                static_cast<uint32_t>(conn->modes.size())) &&
        copyOut(c->encoders_ptr, &c->count_encoders, encs.data(), static_cast<uint32_t>(encs.size())) &&
        copyProperties(conn->id, props, c->props_ptr, c->prop_values_ptr, &c->count_props) == 0;
    return ok ? 0 : EFAULT;
}

int OmapDrm::getEncoder(drm_mode_get_encoder* e) {
    for (const Encoder& enc : encoders_) {
        // Every encoder is reported as TMDS, and none can be cloned.
        if (enc.id != e->encoder_id) {
            continue;
        }
        e->encoder_type = DRM_MODE_ENCODER_TMDS;
        e->crtc_id = enc.crtc;
        e->possible_crtcs = enc.possibleCrtcs;
        e->possible_clones = 0;
        return 0;
    }
    return ENOENT;
}

int OmapDrm::getPlane(drm_mode_get_plane* p) {
    const DrmPlaneState* s = planeState(p->plane_id);
    if (!s) {
        return ENOENT;
    }
    p->crtc_id = s->crtc;
    p->fb_id = s->fb;
    p->possible_crtcs = s->possibleCrtcs;
    p->gamma_size = 0;
    // Every plane lists all seven formats of kPlaneFormats.
    return copyOut(p->format_type_ptr, &p->count_format_types, kPlaneFormats,
                   static_cast<uint32_t>(std::size(kPlaneFormats)))
               ? 0
               : EFAULT;
}

// Objects are shared so a framebuffer keeps its buffers alive after gemClose or DESTROY_DUMB erase
// the handle, and mmap keeps one alive while it maps.
std::shared_ptr<OmapDrm::Object> OmapDrm::object(uint32_t handle) const {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

// The pointer stays valid only until framebuffers_ changes.
const OmapDrm::Framebuffer* OmapDrm::framebuffer(uint32_t id) const {
    auto it = framebuffers_.find(id);
    return it == framebuffers_.end() ? nullptr : &it->second;
}

// Linear search by id; the pointer's distance from crtcs_.data() is the CRTC's pipe index.
DrmCrtcState* OmapDrm::crtcState(uint32_t id) {
    for (DrmCrtcState& c : crtcs_) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

// Linear search by plane id; the pointer stays valid until powerOn reassigns planes_.
DrmPlaneState* OmapDrm::planeState(uint32_t id) {
    for (DrmPlaneState& p : planes_) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

int OmapDrm::addFramebuffer(drm_mode_fb_cmd2* f) {
    // A zero size or a format outside kPlaneFormats is EINVAL before any handle is looked up.
    if (!f->width || !f->height || !scanoutFormat(f->pixel_format)) {
        return EINVAL;
    }
    Framebuffer fb{};
    fb.width = f->width;
    fb.height = f->height;
    fb.format = f->pixel_format;
    // Semi-planar formats also read handle, pitch and offset 1; other formats ignore the second
    // entries.
    const int planes = pixels::semiPlanar(fb.format) ? 2 : 1;
    for (int i = 0; i < planes; ++i) {
        fb.objects[i] = object(f->handles[i]);
        if (!fb.objects[i]) {
            return ENOENT;
        }
        const uint32_t line = i == 0 ? pixels::bytesPerLine(fb.format, fb.width)
                                     : pixels::chromaBytesPerLine(fb.format, fb.width);
        // The last row needs only its own bytes, not a full pitch: at offset 0, pitch 7680 and
        // height 1080, a plane whose row is L bytes needs 7680 x 1079 + L bytes of its object;
        // 64-bit math keeps the sum from wrapping.
        const uint64_t need = uint64_t{f->offsets[i]} +
                              uint64_t{f->pitches[i]} * (planeRows(fb.format, i, fb.height) - 1) + line;
        // A pitch shorter than one row, or a plane running past its object, is EINVAL.
        if (f->pitches[i] < line || need > fb.objects[i]->size) {
            return EINVAL;
        }
        fb.pitches[i] = f->pitches[i];
        fb.offsets[i] = f->offsets[i];
    }
    // Ids come from nextFb_ and are never reused, not even after RMFB or a reset.
    fb.id = nextFb_++;
    f->fb_id = fb.id;
    framebuffers_[fb.id] = fb;
    return 0;
}

int OmapDrm::removeFramebuffer(const uint32_t* id) { return framebuffers_.erase(*id) ? 0 : ENOENT; }

// Only the master may set a mode; everyone else gets EACCES.
int OmapDrm::setCrtc(const File& file, drm_mode_crtc* c) {
    if (!file.master) {
        return EACCES;
    }
    DrmCrtcState* crtc = crtcState(c->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // mode_valid 0 turns the CRTC off: it first waits for the pending commit, then unhooks
    // encoders and clears the state, keeping flips and vblankBase so the blank counter continues
    // when a mode is set again.
    if (!c->mode_valid) {
        if (c->count_connectors) {
            return EINVAL;
        }
        commitBlocking(*crtc);
        for (Encoder& e : encoders_) {
            e.crtc = e.crtc == crtc->id ? 0 : e.crtc;
        }
        *crtc = DrmCrtcState{crtc->id, 0, 0, 0, false, {}, 0, crtc->flips, crtc->vblankBase};
        return 0;
    }
    // Exactly one connector per mode set; clone setups are EINVAL.
    if (c->count_connectors != 1) {
        return EINVAL;
    }
    uint32_t connId = 0;
    if (!copyFromProgram(&connId, userPointer(c->set_connectors_ptr), sizeof(connId))) {
        return EFAULT;
    }
    Connector* conn = const_cast<Connector*>(connector(connId));
    if (!conn) {
        return ENOENT;
    }
    // A mode is accepted when its size, clock and totals match one the connector lists; sync
    // positions and flags are not compared.
    const bool knownMode =
        std::any_of(conn->modes.begin(), conn->modes.end(), [&](const drm_mode_modeinfo& m) {
            return m.hdisplay == c->mode.hdisplay && m.vdisplay == c->mode.vdisplay &&
                   m.clock == c->mode.clock && m.htotal == c->mode.htotal && m.vtotal == c->mode.vtotal;
        });
    const Framebuffer* fb = framebuffer(c->fb_id);
    // An unknown mode is checked before a missing framebuffer, so a call wrong in both ways gets
    // EINVAL rather than ENOENT.
    if (!knownMode) {
        return EINVAL;
    }
    if (!fb) {
        return ENOENT;
    }
    // The scanned-out window must fit the framebuffer: a 1280 x 720 mode at x = 100 needs a
    // framebuffer at least 1380 wide.
    if (uint64_t{c->x} + c->mode.hdisplay > fb->width || uint64_t{c->y} + c->mode.vdisplay > fb->height) {
        return ENOSPC;
    }
    const Encoder* enc = nullptr;
    for (const Encoder& e : encoders_) {
        // Keeps the last encoder whose id matches; with unique ids that is the connector's one
        // possible encoder.
        enc = e.id == conn->possibleEncoder ? &e : enc;
    }
    // CRTC 19 is pipe 1, so its encoder must have bit 0x2 in possibleCrtcs.
    const uint32_t pipe = static_cast<uint32_t>(crtc - crtcs_.data());
    if (!enc || !(enc->possibleCrtcs & (1u << pipe))) {
        return EINVAL;
    }
    // A mode set waits for what is still pending there; blanks are then
    // counted from it, the counter going on.
    const int64_t now = std::max(nowNs(), crtc->busyUntilNs);
    // With a base of 100, a period of 16,666,666 ns and 50 ms since the zero time, the count
    // continues at 100 + 3 = 103; a dark CRTC keeps its base as is.
    const uint32_t count =
        crtc->modeValid && crtc->vblankPeriodNs
            ? crtc->vblankBase +
                  static_cast<uint32_t>(std::max<int64_t>(0, now - crtc->vblankZeroNs) / crtc->vblankPeriodNs)
            : crtc->vblankBase;
    // Routing happens only after every check has passed, so a refused mode set leaves encoders and
    // other CRTCs untouched.
    routeEncoder(*conn, *crtc);
    crtc->fb = fb->id;
    crtc->x = c->x;
    crtc->y = c->y;
    crtc->modeValid = true;
    crtc->mode = c->mode;
    crtc->connector = connId;
    // The new mode's blank numbering starts at the computed count at time now, and busyUntilNs =
    // now allows the first flip straight away.
    crtc->vblankBase = count;
    crtc->vblankZeroNs = now;
    crtc->vblankPeriodNs = framePeriodNs(c->mode);
    crtc->busyUntilNs = now;
    // The program waits until now, which is later than the clock only when an earlier commit was
    // still pending.
    waitUntilNs_ = std::max(waitUntilNs_, now);
    dumpScreen(crtc->id);
    return 0;
}

// Points the connector at its possible encoder and that encoder at this CRTC; a CRTC the encoder
// showed this connector on goes dark, and any other encoder on this CRTC is unhooked.
void OmapDrm::routeEncoder(Connector& conn, DrmCrtcState& crtc) {
    conn.encoder = conn.possibleEncoder;
    for (Encoder& e : encoders_) {
        if (e.id == conn.encoder) {
            // The screen it drove before goes dark.
            DrmCrtcState* old = e.crtc != crtc.id ? crtcState(e.crtc) : nullptr;
            if (old && old->connector == conn.id) {
                *old = DrmCrtcState{old->id, 0, 0, 0, false, {}, 0, old->flips, old->vblankBase};
            }
            e.crtc = crtc.id;
        } else if (e.crtc == crtc.id) {
            e.crtc = 0;  // taken over
        }
    }
}

// A dark CRTC or one without a period has no blanks to wait for, so nothing is recorded.
void OmapDrm::commitBlocking(DrmCrtcState& crtc) {
    if (!crtc.modeValid || !crtc.vblankPeriodNs) {
        return;
    }
    const int64_t start = std::max(nowNs(), crtc.busyUntilNs);
    // Waits for the next blank strictly after the later of now and the pending commit: with zero
    // time 0, period 16,666,666 and a start at 20,000,000, k is 2 and the commit ends at
    // 33,333,332; a start before the zero time waits for the zero time itself.
    const int64_t k = start >= crtc.vblankZeroNs ? (start - crtc.vblankZeroNs) / crtc.vblankPeriodNs + 1 : 0;
    crtc.busyUntilNs = crtc.vblankZeroNs + k * crtc.vblankPeriodNs;
    // Several commits in one call keep the latest due time for ioctl to wait on.
    waitUntilNs_ = std::max(waitUntilNs_, crtc.busyUntilNs);
}

// Flips never block: the new framebuffer is recorded at once and an optional event reports the
// blank it takes effect on.
int OmapDrm::pageFlip(File& file, const drm_mode_crtc_page_flip* f) {
    if (!file.master) {
        return EACCES;
    }
    // Any flag outside the known page-flip flags, or a nonzero reserved field, is EINVAL.
    if ((f->flags & ~uint32_t{DRM_MODE_PAGE_FLIP_FLAGS}) || f->reserved) {
        return EINVAL;
    }
    // No asynchronous flips, no target blank (DRM_CAP_ASYNC_PAGE_FLIP and
    // DRM_CAP_PAGE_FLIP_TARGET are 0).
    if (f->flags & (DRM_MODE_PAGE_FLIP_ASYNC | DRM_MODE_PAGE_FLIP_TARGET)) {
        return EINVAL;
    }
    DrmCrtcState* crtc = crtcState(f->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    if (!crtc->modeValid) {
        return EINVAL;
    }
    const Framebuffer* fb = framebuffer(f->fb_id);
    if (!fb) {
        return ENOENT;
    }
    if (uint64_t{crtc->x} + crtc->mode.hdisplay > fb->width ||
        uint64_t{crtc->y} + crtc->mode.vdisplay > fb->height) {
        return ENOSPC;
    }
    const int64_t now = nowNs();
    // Only one flip may be in flight per CRTC: until the blank of the previous flip or commit, a
    // new one gets EBUSY.
    if (now < crtc->busyUntilNs) {
        return EBUSY;  // the last flip has not reached its blank yet
    }
    const bool event = (f->flags & DRM_MODE_PAGE_FLIP_EVENT) != 0;
    // An event needs 32 bytes of unread event space in this file, otherwise ENOMEM and no flip.
    if (event && file.eventSpace < static_cast<int>(sizeof(drm_event_vblank))) {
        return ENOMEM;
    }
    // The flip lands on the first blank after now, k periods after the zero time, the same rule
    // commitBlocking uses.
    const int64_t k = now >= crtc->vblankZeroNs ? (now - crtc->vblankZeroNs) / crtc->vblankPeriodNs + 1 : 0;
    const int64_t due = crtc->vblankZeroNs + k * crtc->vblankPeriodNs;
    crtc->busyUntilNs = due;
    crtc->fb = fb->id;
    // The flip count is kept across mode sets and resets of the CRTC, and is readable through
    // crtc().
    crtc->flips++;
    dumpScreen(crtc->id);
    // With dropFlipEvents set the flip still happens; only its event is never queued.
    if (event && !dropEvents_) {
        drm_event_vblank ev{};
        ev.base.type = DRM_EVENT_FLIP_COMPLETE;
        ev.base.length = sizeof(ev);
        ev.user_data = f->user_data;
        // The blank time is split into seconds and microseconds: 33,333,332 ns gives tv_sec 0 and
        // tv_usec 33,333.
        ev.tv_sec = static_cast<uint32_t>(due / 1000000000);
        ev.tv_usec = static_cast<uint32_t>(due % 1000000000 / 1000);
        // The event's sequence is the blank number of that flip, k counted from the base of the
        // current mode.
        ev.sequence = crtc->vblankBase + static_cast<uint32_t>(k);
        ev.crtc_id = crtc->id;
        queueEvent(file, ev, due);
    }
    return 0;
}

// Only the master may move planes; a plane change waits for a blank on each screen it leaves or
// enters.
int OmapDrm::setPlane(const File& file, const drm_mode_set_plane* p) {
    if (!file.master) {
        return EACCES;
    }
    DrmPlaneState* plane = planeState(p->plane_id);
    if (!plane) {
        return ENOENT;
    }
    // fb_id 0 turns the plane off after waiting for a blank on the CRTC it was shown on, if any.
    if (!p->fb_id) {
        if (DrmCrtcState* shown = crtcState(plane->crtc)) {
            commitBlocking(*shown);
        }
        plane->fb = 0;
        plane->crtc = 0;
        return 0;
    }
    DrmCrtcState* crtc = crtcState(p->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // The plane must allow the target pipe, with bit 1 << pipe as for encoders.
    const uint32_t pipe = static_cast<uint32_t>(crtc - crtcs_.data());
    if (!(plane->possibleCrtcs & (1u << pipe))) {
        return EINVAL;
    }
    const Framebuffer* fb = framebuffer(p->fb_id);
    if (!fb) {
        return ENOENT;
    }
    // Source coordinates are 16.16 fixed point, so a 1920-wide framebuffer allows src_x + src_w up
    // to 1920 << 16; a zero destination size is refused, while the destination position is not
    // checked against the mode.
    if (uint64_t{p->src_x} + p->src_w > uint64_t{fb->width} << 16 ||
        uint64_t{p->src_y} + p->src_h > uint64_t{fb->height} << 16 || !p->crtc_w || !p->crtc_h) {
        return ENOSPC;
    }
    // A plane moving to another CRTC also waits for a blank on the one it leaves.
    if (DrmCrtcState* shown = crtcState(plane->crtc); shown && shown != crtc) {
        commitBlocking(*shown);  // the plane leaves that screen too
    }
    // The plane's new values are stored only after the wait has been recorded, and the program
    // returns once that blank has come.
    commitBlocking(*crtc);
    plane->crtc = crtc->id;
    plane->fb = fb->id;
    plane->crtcX = p->crtc_x;
    plane->crtcY = p->crtc_y;
    plane->crtcW = p->crtc_w;
    plane->crtcH = p->crtc_h;
    plane->srcX = p->src_x;
    plane->srcY = p->src_y;
    plane->srcW = p->src_w;
    plane->srcH = p->src_h;
    // With a dump directory set, the overlay's own picture is dumped together with whether
    // planeLocked produced it.
    if (!dumpDir_.empty() && plane->id == kOverlayPlane) {
        pixels::BgrImage image;
        const bool ok = planeLocked(*plane, image);
        dump("overlay", ok, image);
    }
    // A plane changes what the screen shows (video posts go to planes): keep
    // the whole screen's picture too.
    if (crtc->modeValid) {
        dumpScreen(crtc->id);
    }
    return 0;
}

// ---- properties ------------------------------------------------------------------

struct OmapDrm::PropertyDef {
    // A name and value pair listed by an enum property.
    struct Enum {
        uint64_t value;
        const char* name;
    };
    // id lives in the object-id space; enums holds enumCount entries for enum properties, while
    // min and max bound range properties and are inclusive.
    uint32_t id;
    uint32_t flags;
    uint32_t objectType;
    uint32_t enumCount;
    const char* name;
    uint64_t min, max;  // ranges
    const Enum* enums;
    uint64_t DrmPlaneState::*planeField;  // where a plane keeps it, or null
};

namespace {

// DPMS and the plane type are found by these ids in propertyValue and setProperty.
constexpr uint32_t kPropDpms = 1, kPropType = 3;
// DPMS values run 0 to 3, matching the 0-3 range of its entry in kProperties.
const OmapDrm::PropertyDef::Enum kDpmsNames[] = {{0, "On"}, {1, "Standby"}, {2, "Suspend"}, {3, "Off"}};
const OmapDrm::PropertyDef::Enum kPlaneTypes[] = {{0, "Overlay"}, {1, "Primary"}, {2, "Cursor"}};

}  // namespace

// Ids share the one object-id space with connectors, encoders, planes and CRTCs.
// The display code sets 7, 8 and 9 by number, as the board's kernel numbers them.
static const OmapDrm::PropertyDef kProperties[] = {
    {kPropDpms, DRM_MODE_PROP_ENUM, DRM_MODE_OBJECT_CONNECTOR, 4, "DPMS", 0, 3, kDpmsNames, nullptr},
    {kPropType, DRM_MODE_PROP_ENUM | DRM_MODE_PROP_IMMUTABLE, DRM_MODE_OBJECT_PLANE, 3, "type", 0, 2,
     kPlaneTypes, nullptr},
    {kPropZorder, DRM_MODE_PROP_RANGE, DRM_MODE_OBJECT_PLANE, 0, "zorder", 0, 3, nullptr,
     &DrmPlaneState::zorder},
    {kPropGlobalAlpha, DRM_MODE_PROP_RANGE, DRM_MODE_OBJECT_PLANE, 0, "global_alpha", 0, 255, nullptr,
     &DrmPlaneState::globalAlpha},
    {kPropPreMultAlpha, DRM_MODE_PROP_RANGE, DRM_MODE_OBJECT_PLANE, 0, "pre_mult_alpha", 0, 1, nullptr,
     &DrmPlaneState::preMultAlpha},
};

// Classifies the id by searching connectors, planes, CRTCs, encoders, framebuffers and then
// properties, the first match winning; with DRM_MODE_OBJECT_ANY any kind is accepted, otherwise
// the kind must equal the type asked for.
int OmapDrm::propertiesOf(uint32_t id, uint32_t type, std::vector<const PropertyDef*>* props,
                          uint32_t* objectType) {
    props->clear();
    const bool any = type == DRM_MODE_OBJECT_ANY;
    uint32_t found = 0;
    if (connector(id)) {
        found = DRM_MODE_OBJECT_CONNECTOR;
    } else if (planeState(id)) {
        found = DRM_MODE_OBJECT_PLANE;
    } else if (crtcState(id)) {
        found = DRM_MODE_OBJECT_CRTC;
    } else if (std::any_of(encoders_.begin(), encoders_.end(),
                           [id](const Encoder& e) { return e.id == id; })) {
        found = DRM_MODE_OBJECT_ENCODER;
    } else if (framebuffer(id)) {
        found = DRM_MODE_OBJECT_FB;
    } else if (std::any_of(std::begin(kProperties), std::end(kProperties),
                           [id](const PropertyDef& p) { return p.id == id; })) {
        found = DRM_MODE_OBJECT_PROPERTY;
    }
    if (!found || (!any && found != type)) {
        return ENOENT;
    }
    *objectType = found;
    // Encoders, framebuffers and properties carry no properties at all.
    if (found != DRM_MODE_OBJECT_CONNECTOR && found != DRM_MODE_OBJECT_PLANE &&
        found != DRM_MODE_OBJECT_CRTC) {
        // The kind is still reported before this EINVAL, which the callers do not use since they
        // return the error.
        return EINVAL;
    }
    // CRTCs have no entry in kProperties, so they resolve with an empty list; connectors get DPMS
    // and planes get four.
    for (const PropertyDef& p : kProperties) {
        if (p.objectType == found) {
            props->push_back(&p);
        }
    }
    return 0;
}

// Plane properties are read through their member pointer, DPMS from the connector; an id that is
// neither plane nor connector reads 0.
uint64_t OmapDrm::propertyValue(uint32_t objectId, const PropertyDef& prop) {
    if (prop.planeField) {
        const DrmPlaneState* plane = planeState(objectId);
        return plane ? plane->*prop.planeField : 0;
    }
    if (prop.id == kPropDpms) {
        const Connector* conn = connector(objectId);
        return conn ? conn->dpms : 0;
    }
    return 0;  // a plane's type: every plane is an overlay
}

int OmapDrm::copyProperties(uint32_t objectId, const std::vector<const PropertyDef*>& props, uint64_t idsPtr,
                            uint64_t valuesPtr, uint32_t* count) {
    // Up to 8 properties are staged; no object has more than four in kProperties.
    uint32_t ids[8];
    uint64_t values[8];
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(props.size(), 8));
    for (uint32_t i = 0; i < n; ++i) {
        ids[i] = props[i]->id;
        values[i] = propertyValue(objectId, *props[i]);
    }
    // Both lists use the caller's original capacity, because the first copy already replaces
    // *count with n.
    uint32_t valueCount = *count;
    const bool ok =
        copyOutPartial(idsPtr, count, ids, n) && copyOutPartial(valuesPtr, &valueCount, values, n);
    return ok ? 0 : EFAULT;
}

int OmapDrm::getObjectProperties(drm_mode_obj_get_properties* p) {
    std::vector<const PropertyDef*> props;
    uint32_t type = 0;
    const int err = propertiesOf(p->obj_id, p->obj_type, &props, &type);
    // An error from propertiesOf, including EINVAL for an encoder or framebuffer, is returned
    // before anything is copied.
    return err ? err : copyProperties(p->obj_id, props, p->props_ptr, p->prop_values_ptr, &p->count_props);
}

int OmapDrm::getProperty(drm_mode_get_property* p) const {
    const PropertyDef* prop = nullptr;
    for (const PropertyDef& candidate : kProperties) {
        // Keeps the last definition with the id; ids in kProperties are distinct.
        prop = candidate.id == p->prop_id ? &candidate : prop;
    }
    if (!prop) {
        return ENOENT;
    }
    // The name field is cleared before printing, so no bytes from the program remain past the
    // terminator.
    std::memset(p->name, 0, sizeof(p->name));
    snprintf(p->name, sizeof(p->name), "%s", prop->name);
    p->flags = prop->flags;
    uint64_t values[4];
    drm_mode_property_enum enums[4];
    uint32_t n = 0;
    // Enum properties list each value in both arrays; range properties give just min and max as
    // two values and no enum blobs, e.g. 0 and 255 for global_alpha.
    if (prop->enums) {
        for (n = 0; n < prop->enumCount; ++n) {
            values[n] = prop->enums[n].value;
            enums[n] = drm_mode_property_enum{};
            enums[n].value = prop->enums[n].value;
            snprintf(enums[n].name, sizeof(enums[n].name), "%s", prop->enums[n].name);
        }
    } else {
        values[0] = prop->min;
        values[1] = prop->max;
        n = 2;
    }
    // The enum count is written back only after both copies succeeded.
    uint32_t enumCount = p->count_enum_blobs;
    if (!copyOutPartial(p->values_ptr, &p->count_values, values, n) ||
        !copyOutPartial(p->enum_blob_ptr, &enumCount, enums, prop->enums ? n : 0)) {
        return EFAULT;
    }
    p->count_enum_blobs = enumCount;
    return 0;
}

// Only the master may write; every accepted write is logged, even one that leaves the value
// unchanged.
int OmapDrm::setProperty(const File& file, const drm_mode_obj_set_property* p) {
    if (!file.master) {
        return EACCES;
    }
    std::vector<const PropertyDef*> props;
    uint32_t type = 0;
    const int err = propertiesOf(p->obj_id, p->obj_type, &props, &type);
    if (err) {
        return err;
    }
    const auto it =
        std::find_if(props.begin(), props.end(), [p](const PropertyDef* d) { return d->id == p->prop_id; });
    // A property id that exists but belongs to another kind of object is EINVAL, not ENOENT.
    if (it == props.end()) {
        return EINVAL;  // not a property of this object
    }
    const PropertyDef& prop = **it;
    // Immutable properties (the plane type) never accept a write; enum properties need a listed
    // value; ranges are inclusive, so global_alpha takes 255 and rejects 256.
    const bool valid =
        !(prop.flags & DRM_MODE_PROP_IMMUTABLE) &&
        (prop.enums ? std::any_of(prop.enums, prop.enums + prop.enumCount,
                                  [p](const PropertyDef::Enum& e) { return e.value == p->value; })
                    : p->value >= prop.min && p->value <= prop.max);
    if (!valid) {
        return EINVAL;
    }
    // A plane property waits for a blank on the plane's CRTC before the value changes, as a plane
    // move does.
    if (prop.planeField) {
        DrmPlaneState* plane = planeState(p->obj_id);
        if (DrmCrtcState* shown = crtcState(plane->crtc)) {
            commitBlocking(*shown);
        }
        plane->*prop.planeField = p->value;
    } else if (prop.id == kPropDpms) {
        // DPMS is stored only on the connector named; nothing else reads it besides propertyValue.
        for (Connector& c : connectors_) {
            c.dpms = c.id == p->obj_id ? p->value : c.dpms;
        }
    }
    // The log keeps every accepted write in order, with the resolved object type, for
    // propertyWrites().
    propertyWrites_.push_back({p->obj_id, type, p->prop_id, p->value});
    return 0;
}

// ---- CRTC state, capabilities, dumb buffers, blanks, gamma ---------------------------

int OmapDrm::getCrtc(drm_mode_crtc* c) {
    // Unknown CRTC ids are ENOENT; every CRTC reports the same gamma size.
    const DrmCrtcState* crtc = crtcState(c->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    c->gamma_size = kGammaSize;
    // A dark CRTC reports framebuffer 0 and a zeroed mode while still giving its last x and y.
    c->fb_id = crtc->modeValid ? crtc->fb : 0;
    c->x = crtc->x;
    c->y = crtc->y;
    c->mode_valid = crtc->modeValid ? 1 : 0;
    c->mode = crtc->modeValid ? crtc->mode : drm_mode_modeinfo{};
    return 0;
}

int OmapDrm::getCap(drm_get_cap* c) const {
    struct Cap {
        uint64_t cap, value;
    };
    // Fixed answers; anything not listed is EINVAL, as from a driver that does not know the
    // capability.
    static const Cap kCaps[] = {
        {DRM_CAP_DUMB_BUFFER, 1},
        {DRM_CAP_VBLANK_HIGH_CRTC, 1},
        {DRM_CAP_DUMB_PREFERRED_DEPTH, 0},
        {DRM_CAP_DUMB_PREFER_SHADOW, 0},
        {DRM_CAP_PRIME, DRM_PRIME_CAP_IMPORT | DRM_PRIME_CAP_EXPORT},
        {DRM_CAP_TIMESTAMP_MONOTONIC, 1},
        {DRM_CAP_ASYNC_PAGE_FLIP, 0},
        {DRM_CAP_CURSOR_WIDTH, 64},
        {DRM_CAP_CURSOR_HEIGHT, 64},
        {DRM_CAP_ADDFB2_MODIFIERS, 0},  // omapdrm takes no format modifiers
        {DRM_CAP_PAGE_FLIP_TARGET, 0},
        {DRM_CAP_CRTC_IN_VBLANK_EVENT, 1},
        {DRM_CAP_SYNCOBJ, 0},
        {DRM_CAP_SYNCOBJ_TIMELINE, 0},
    };
    for (const Cap& cap : kCaps) {
        if (cap.cap == c->capability) {
            c->value = cap.value;
            return 0;
        }
    }
    return EINVAL;
}

// Atomic modesetting is not modelled: the ATOMIC client capability is refused
// as a driver without it refuses it, and clients use the legacy calls.
int OmapDrm::setClientCap(const drm_set_client_cap* c) const {
    switch (c->capability) {
        case DRM_CLIENT_CAP_STEREO_3D:
        case DRM_CLIENT_CAP_UNIVERSAL_PLANES:
        case DRM_CLIENT_CAP_ASPECT_RATIO:
            // These client capabilities are plain switches: 0 or 1 succeed and larger values are
            // EINVAL.
            return c->value > 1 ? EINVAL : 0;
        case DRM_CLIENT_CAP_ATOMIC:
            return EOPNOTSUPP;
        default:
            return EINVAL;  // writeback connectors need the atomic capability first
    }
}

// A zero width, height or bpp is EINVAL.
int OmapDrm::createDumb(drm_mode_create_dumb* d) {
    if (!d->width || !d->height || !d->bpp) {
        return EINVAL;
    }
    // Bytes per pixel round up: 24 bpp gives 3, 32 gives 4, 1 gives 1.
    const uint64_t cpp = (uint64_t{d->bpp} + 7) / 8;
    // Rows and whole buffers must fit 32 bits before the pitch is derived.
    if (cpp * d->width > 0xffffffffu || cpp * d->width * d->height > 0xffffffffu) {
        return EINVAL;
    }
    // omapdrm's pitch: whole pixels, a multiple of 8 of them.
    const uint64_t pitch = (cpp * d->width + 8 * cpp - 1) / (8 * cpp) * (8 * cpp);
    // Width 100 at 32 bpp: cpp 4, 400 bytes a row, rounded to a multiple of 32 bytes gives pitch
    // 416; 100 rows take 41,600 bytes, rounded up to whole 4 KiB pages gives 45,056.
    const uint64_t size = (pitch * d->height + 4095) & ~uint64_t{4095};
    // Over 512 MiB is refused with ENOMEM rather than allocated.
    if (size > (uint64_t{1} << 29)) {
        return ENOMEM;  // more than the board's memory for buffers
    }
    uint32_t handle = 0;
    // Dumb buffers are ordinary buffer objects with scanout and write-combine flags, so GEM_INFO,
    // PRIME export and mmap treat them alike.
    const int err = newObject(static_cast<size_t>(size), OMAP_BO_SCANOUT | OMAP_BO_WC, &handle);
    if (err) {
        return err;
    }
    d->handle = handle;
    d->pitch = static_cast<uint32_t>(pitch);
    d->size = size;
    return 0;
}

int OmapDrm::mapDumb(drm_mode_map_dumb* d) {
    if (!object(d->handle)) {
        return ENOENT;
    }
    // Handle 3 maps at offset 196,608; mmap divides by kOffsetUnit to find the object again.
    d->offset = d->handle * kOffsetUnit;
    return 0;
}

// Erases the handle from the same map as GEM_CLOSE; a framebuffer made from it keeps the memory
// alive.
int OmapDrm::destroyDumb(const drm_mode_destroy_dumb* d) { return objects_.erase(d->handle) ? 0 : EINVAL; }

int OmapDrm::waitVblank(File& file, drm_wait_vblank* w) {
    const uint32_t type = w->request.type;
    const uint32_t known = _DRM_VBLANK_TYPES_MASK | _DRM_VBLANK_FLAGS_MASK | _DRM_VBLANK_HIGH_CRTC_MASK;
    // Unknown bits and signal delivery are EINVAL.
    if ((type & ~known) || (type & _DRM_VBLANK_SIGNAL)) {
        return EINVAL;
    }
    const uint32_t high = (type & _DRM_VBLANK_HIGH_CRTC_MASK) >> _DRM_VBLANK_HIGH_CRTC_SHIFT;
    // A nonzero high-CRTC field picks the pipe directly, otherwise the secondary bit chooses pipe
    // 1; a high value of 1 means CRTC 19.
    const uint32_t pipe = high ? high : ((type & _DRM_VBLANK_SECONDARY) ? 1 : 0);
    if (pipe >= crtcs_.size() || !crtcs_[pipe].modeValid || !crtcs_[pipe].vblankPeriodNs) {
        return EINVAL;  // no blanks on a dark CRTC
    }
    const DrmCrtcState& crtc = crtcs_[pipe];
    const int64_t now = nowNs();
    // The current count is the base plus whole periods since the zero time, and never drops below
    // the base before that time.
    const int64_t elapsed = std::max<int64_t>(0, now - crtc.vblankZeroNs) / crtc.vblankPeriodNs;
    const uint32_t seq = crtc.vblankBase + static_cast<uint32_t>(elapsed);
    // The signed difference lets wrapped sequence numbers map to times before or after the base.
    auto timeOf = [&crtc](uint32_t n) {
        return crtc.vblankZeroNs + int64_t{static_cast<int32_t>(n - crtc.vblankBase)} * crtc.vblankPeriodNs;
    };
    // A relative request adds the current count: 1 at count 103 targets 104; an absolute one uses
    // the number as given.
    uint32_t target = w->request.sequence + ((type & _DRM_VBLANK_RELATIVE) ? seq : 0);
    // With NEXTONMISS a target already reached moves to the next blank.
    if ((type & _DRM_VBLANK_NEXTONMISS) && passed(seq, target)) {
        target = seq + 1;
    }
    if (type & _DRM_VBLANK_EVENT) {
        if (file.eventSpace < static_cast<int>(sizeof(drm_event_vblank))) {
            return ENOMEM;
        }
        // An event for a passed target fires at the current count with its blank time, which is
        // already past, so queueEvent writes it at once.
        const uint32_t at = passed(seq, target) ? seq : target;
        drm_event_vblank ev{};
        ev.base.type = DRM_EVENT_VBLANK;
        ev.base.length = sizeof(ev);
        ev.user_data = w->request.signal;
        const int64_t due = timeOf(at);
        ev.tv_sec = static_cast<uint32_t>(due / 1000000000);
        ev.tv_usec = static_cast<uint32_t>(due % 1000000000 / 1000);
        ev.sequence = at;
        ev.crtc_id = crtc.id;
        queueEvent(file, ev, due);
        // Event requests return straight away with the blank number the event will carry.
        w->reply.sequence = at;
        return 0;
    }
    uint32_t at = seq;
    int err = 0;
    // A future target makes ioctl wait for its blank after the lock is released, and the reply
    // carries the target.
    if (!passed(seq, target)) {
        const int64_t due = timeOf(target);
        // The kernel gives up after 3 seconds.
        if (due - now > 3 * int64_t{1000000000}) {
            // Longer than 3 seconds away: the call still waits 3 seconds and then fails with
            // EBUSY.
            waitUntilNs_ = now + 3 * int64_t{1000000000};
            return EBUSY;
        }
        waitUntilNs_ = due;
        at = target;
    }
    // The reply time is the time of the reported blank, not of the call: for a passed target that
    // is the last blank at or before now.
    const int64_t when = timeOf(at);
    w->reply.sequence = at;
    w->reply.tval_sec = static_cast<long>(when / 1000000000);
    w->reply.tval_usec = static_cast<long>(when % 1000000000 / 1000);
    return err;
}

// Anyone may read the gamma tables; only the master may write them.
int OmapDrm::gamma(const File& file, drm_mode_crtc_lut* lut, bool set) {
    if (set && !file.master) {
        return EACCES;
    }
    DrmCrtcState* crtc = crtcState(lut->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // The table size must match exactly; no scaling between sizes.
    if (lut->gamma_size != kGammaSize) {
        return EINVAL;
    }
    std::vector<uint16_t>& table = gamma_[static_cast<size_t>(crtc - crtcs_.data())];
    const uint64_t colours[3] = {lut->red, lut->green, lut->blue};
    const size_t bytes = kGammaSize * sizeof(uint16_t);
    if (set) {
        // All three colours are staged first, so a fault on any of them leaves the table
        // unchanged.
        uint16_t incoming[3 * kGammaSize];
        for (int i = 0; i < 3; ++i) {
            if (!copyFromProgram(incoming + i * kGammaSize, userPointer(colours[i]), bytes)) {
                return EFAULT;
            }
        }
        std::copy(incoming, incoming + 3 * kGammaSize, table.begin());
        // A new table takes effect at the next blank, which the call waits for as a commit.
        commitBlocking(*crtc);
        return 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (!copyToProgram(userPointer(colours[i]), table.data() + i * kGammaSize, bytes)) {
            return EFAULT;
        }
    }
    return 0;
}

// omapdrm's framebuffers have no dirty hook: after the generic checks the
// kernel answers ENOSYS, which clients take as "nothing to flush".
int OmapDrm::dirtyFb(const drm_mode_fb_dirty_cmd* d) const {
    // Checks run in the generic order: framebuffer, clip pointer and count agreeing, an even count
    // for copy annotations, then the limit.
    if (!framebuffer(d->fb_id)) {
        return ENOENT;
    }
    if ((d->num_clips == 0) != (d->clips_ptr == 0)) {
        return EINVAL;
    }
    if ((d->flags & DRM_MODE_FB_DIRTY_ANNOTATE_COPY) && (d->num_clips % 2)) {
        return EINVAL;
    }
    if (d->num_clips > DRM_MODE_FB_DIRTY_MAX_CLIPS) {
        return EINVAL;
    }
    drm_clip_rect clips[16];
    // The clips are read in chunks of 16 only to catch an unreadable array with EFAULT; their
    // contents are not used.
    for (uint32_t done = 0; done < d->num_clips;) {
        const uint32_t n = std::min<uint32_t>(d->num_clips - done, 16);
        if (!copyFromProgram(clips, static_cast<const drm_clip_rect*>(userPointer(d->clips_ptr)) + done,
                             n * sizeof(drm_clip_rect))) {
            return EFAULT;
        }
        done += n;
    }
    return ENOSYS;
}

// Tiled objects round each row up to 4096 bytes: width 1000 with 16-bit tiling is 2000 bytes,
// giving a pitch of 4096 and 40,960 bytes for 10 rows; untiled objects use the byte size asked
// for.
int OmapDrm::gemNew(void* arg) {
    drm_omap_gem_new* req = static_cast<drm_omap_gem_new*>(arg);
    size_t size;
    if (req->flags & OMAP_BO_TILED_MASK) {
        const size_t pitch =
            (size_t{req->size.tiled.width} * bytesPerPixelOfTiling(req->flags) + 4095) & ~size_t{4095};
        size = pitch * req->size.tiled.height;
    } else {
        size = req->size.bytes;
    }
    if (size == 0) {
        return EINVAL;
    }
    // The size is rounded up to whole pages, and the new handle is written into the record.
    return newObject((size + 4095) & ~size_t{4095}, req->flags, &req->handle);
}

// Each object is backed by its own shared memory descriptor, used by mmap and PRIME export;
// handles come from nextHandle_ and are never reused.
int OmapDrm::newObject(size_t size, uint32_t flags, uint32_t* handle) {
    OwnedFd memory = newSharedMemory("omap-bo", size);
    if (memory.get() < 0) {
        return ENOMEM;
    }
    *handle = nextHandle_++;
    objects_[*handle] = std::make_shared<Object>(Object{*handle, std::move(memory), size, flags});
    return 0;
}

int OmapDrm::gemInfo(void* arg) {
    drm_omap_gem_info* req = static_cast<drm_omap_gem_info*>(arg);
    const auto obj = object(req->handle);
    if (!obj) {
        return ENOENT;
    }
    // The offset follows the same handle x 64 KiB rule as MAP_DUMB; the size is truncated to the
    // 32-bit field.
    req->offset = req->handle * kOffsetUnit;
    req->size = static_cast<uint32_t>(obj->size);
    return 0;
}

// The calls are only counted per object for cpuPrepCount and cpuFiniCount; nothing is waited for
// or flushed.
int OmapDrm::gemCpu(void* arg, bool prep) {
    // prep and fini start with the same two words: handle, op.
    const drm_omap_gem_cpu_prep* req = static_cast<const drm_omap_gem_cpu_prep*>(arg);
    const auto obj = object(req->handle);
    if (!obj) {
        return ENOENT;
    }
    // The operation must name read, write or both; zero or any other bit is EINVAL.
    if (!req->op || (req->op & ~uint32_t{OMAP_GEM_READ | OMAP_GEM_WRITE})) {
        return EINVAL;
    }
    (prep ? obj->cpuPrep : obj->cpuFini)++;
    return 0;
}

// Closing a handle erases only the map entry; framebuffers and exported descriptors made from it
// remain usable.
int OmapDrm::gemClose(const drm_gem_close* c) { return objects_.erase(c->handle) ? 0 : EINVAL; }

int OmapDrm::primeExport(drm_prime_handle* p) {
    const auto obj = object(p->handle);
    if (!obj) {
        return ENOENT;
    }
    // Export duplicates the object's memory descriptor, honouring DRM_CLOEXEC, and an fcntl
    // failure returns its errno.
    const int fd = fcntl(obj->memory.get(), (p->flags & DRM_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) {
        return errno;
    }
    p->fd = fd;
    return 0;
}

// The offset alone identifies the object, as MAP_DUMB and GEM_INFO hand it out; the descriptor is
// not consulted.
void* OmapDrm::mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) {
    std::shared_ptr<Object> obj;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Offsets that are negative or not a multiple of 64 KiB match no object.
        if (offset >= 0 && offset % kOffsetUnit == 0) {
            obj = object(static_cast<uint32_t>(offset / kOffsetUnit));
        }
    }
    (void)fd;
    // The length may not exceed the object, and zero is refused with EINVAL.
    if (!obj || length == 0 || length > obj->size) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    // The mapping always starts at the beginning of the object's memory, whatever page of the
    // handle's window was asked for.
    return real::mmap(addr, length, prot, flags, obj->memory.get(), 0);
}

// ---- control surface ---------------------------------------------------------------

DrmCrtcState OmapDrm::crtc(uint32_t id) const {
    // Control-surface getters copy under the lock; an unknown id gives a default-constructed
    // state.
    std::lock_guard<std::mutex> lock(mutex_);
    // const_cast only reuses the non-const lookup; nothing is modified.
    const DrmCrtcState* c = const_cast<OmapDrm*>(this)->crtcState(id);
    return c ? *c : DrmCrtcState{};
}

DrmPlaneState OmapDrm::plane(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DrmPlaneState* p = const_cast<OmapDrm*>(this)->planeState(id);
    return p ? *p : DrmPlaneState{};
}

std::vector<DrmPropertyWrite> OmapDrm::propertyWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so the caller sees the log as it was at the call.
    return propertyWrites_;
}

bool OmapDrm::isMaster(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const File* file = const_cast<OmapDrm*>(this)->fileOf(fd);
    // Unknown descriptors are reported as not master.
    return file && file->master;
}

size_t OmapDrm::objectCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return objects_.size();
}

size_t OmapDrm::framebufferCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return framebuffers_.size();
}

int OmapDrm::cpuPrepCount(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto obj = object(handle);
    // Unknown handles read as 0, so a closed object and one never prepared look alike.
    return obj ? obj->cpuPrep : 0;
}

int OmapDrm::cpuFiniCount(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto obj = object(handle);
    return obj ? obj->cpuFini : 0;
}

// Overrides the routing without any checks; an id matching no connector changes nothing.
void OmapDrm::setConnectorEncoder(uint32_t connectorId, uint32_t encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Connector& c : connectors_) {
        if (c.id == connectorId) {
            c.encoder = encoder;
        }
    }
}

// Used by configureFromEnvironment; a CRTC id of 0 leaves the encoder driving nothing.
void OmapDrm::setEncoderCrtc(uint32_t encoderId, uint32_t crtc) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Encoder& e : encoders_) {
        if (e.id == encoderId) {
            e.crtc = crtc;
        }
    }
}

// The next `times` reads fail with errno `err` before any data is returned or waited for.
void OmapDrm::failEventReads(int err, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    readFault_ = err;
    readFaultsLeft_ = times;
}

void OmapDrm::failIoctl(unsigned long request, int err, int times, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored in faults_, which ioctl consults on each call through take before dispatching.
    faults_.fail(request, err, times, skip);
}

void OmapDrm::dropFlipEvents(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects page-flip events only; vblank events from WAIT_VBLANK are still queued.
    dropEvents_ = drop;
}

}  // namespace board
