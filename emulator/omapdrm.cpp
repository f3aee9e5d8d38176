/*
 * Emulates the OMAP DRM card: display resources, GEM buffer objects, framebuffers, mode setting,
 * page flips, planes and plane properties, all guarded by one mutex_. Each open returns the read
 * end of a pipe whose write end the File keeps, so flip-completion events written by pageFlip are
 * read back through the same descriptor. ioctl finds the File, applies any injected fault and
 * hands the request to dispatch, whose handlers return 0 or an errno. GEM objects live in shared
 * memory and are mapped by an offset of handle times 64 KiB; framebuffers hold shared pointers to
 * them. With a dump directory set, each mode set, flip or plane change composes the screen and
 * saves it as PNG. The remaining public methods let tests inspect and steer this state.
 */
#include "omapdrm.h"

#include <errno.h>
#include <fcntl.h>
#include <omap_drm.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "core.h"
#include "png_image.h"
#include "real.h"

namespace board {

BOARD_DEVICE_INSTANCE(OmapDrm)

namespace {

// The directory node exists so /dev/dri can be listed; open refuses it with EISDIR.
const Node kNodes[] = {
    {"/dev/dri", S_IFDIR | 0755, 0},
    {"/dev/dri/card0", S_IFCHR | 0666, makedev(226, 0)},
};

constexpr uint32_t kPropZorder = 7, kPropGlobalAlpha = 8, kPropPreMultAlpha = 9;
// mmap offsets of GEM objects: handle x 64 KiB, page aligned, fits 31 bits.
constexpr uint64_t kOffsetUnit = 1u << 16;

// The formats addFramebuffer accepts and getPlane reports for every plane.
const uint32_t kPlaneFormats[] = {
    pixels::fourcc('A', 'R', '2', '4'), pixels::fourcc('X', 'R', '2', '4'),
    pixels::fourcc('R', 'G', '2', '4'), pixels::fourcc('B', 'G', '2', '4'),
    pixels::fourcc('Y', 'U', 'Y', 'V'), pixels::fourcc('U', 'Y', 'V', 'Y'),
    pixels::fourcc('N', 'V', '1', '2'),
};

bool scanoutFormat(uint32_t format) {
    return std::find(std::begin(kPlaneFormats), std::end(kPlaneFormats), format) != std::end(kPlaneFormats);
}

// Fills only the timings and name. Every mode reports 60 Hz and the driver type, whatever its
// clock and totals.
drm_mode_modeinfo makeMode(uint32_t clock, uint16_t w, uint16_t hs, uint16_t he, uint16_t ht, uint16_t h,
                           uint16_t vs, uint16_t ve, uint16_t vt, const char* name) {
    drm_mode_modeinfo m{};
    m.clock = clock;
    m.hdisplay = w;
    m.hsync_start = hs;
    m.hsync_end = he;
    m.htotal = ht;
    m.vdisplay = h;
    m.vsync_start = vs;
    m.vsync_end = ve;
    m.vtotal = vt;
    m.vrefresh = 60;
    m.type = DRM_MODE_TYPE_DRIVER;
    snprintf(m.name, sizeof(m.name), "%s", name);
    return m;
}

// Copies `n` items to a user array when the caller made room for all of them
// (the kernel's rule), and reports the count.
// DRM ioctls carry the caller's pointers as 64-bit integers.
template <typename T>
T* userPointer(uint64_t p) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(p));  // NOLINT(performance-no-int-to-ptr)
}

template <typename T>
void copyOut(uint64_t ptr, uint32_t* count, const T* items, uint32_t n) {
    // Items are copied only when a buffer is given and the caller's count covers all n. The count
    // is always set to n, so a caller can first ask with count 0 to learn the size, then call
    // again with room.
    if (*count >= n && n && ptr) {
        std::memcpy(userPointer<T>(ptr), items, n * sizeof(T));
    }
    *count = n;
}

void copyString(char* dst, __kernel_size_t* len, const char* src) {
    const size_t n = std::strlen(src);
    // At most *len bytes are copied, with no terminator added, and *len becomes the full length.
    // So "omapdrm" into a 4-byte buffer receives "omap" and reports 7.
    if (dst && *len) {
        std::memcpy(dst, src, std::min<size_t>(*len, n));
    }
    *len = n;
}

uint32_t bytesPerPixelOfTiling(uint32_t flags) {
    // Tiled 8 and tiled 16 map to 1 and 2 bytes per pixel; any other tiled value counts as 4.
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
    // Only the NV12 chroma plane is half height, rounded up: a 5-row image needs 3 chroma rows.
    return plane == 1 && format == pixels::fourcc('N', 'V', '1', '2') ? (height + 1) / 2 : height;
}

void blend(pixels::BgrImage& dst, const pixels::BgrImage& src, const DrmPlaneState& p) {
    // globalAlpha is clamped to 255 and applies to the whole layer.
    const uint32_t alpha = static_cast<uint32_t>(std::min<uint64_t>(p.globalAlpha, 255));
    for (uint32_t y = 0; y < p.crtcH; ++y) {
        const int64_t dy = int64_t{p.crtcY} + y;
        if (dy < 0 || dy >= dst.height) {
            continue;
        }
        // Nearest-neighbour scaling: a 240-row layer shown 480 rows tall maps row 5 to source row
        // 5*240/480 = 2.
        const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * src.height / p.crtcH);
        for (uint32_t x = 0; x < p.crtcW; ++x) {
            const int64_t dx = int64_t{p.crtcX} + x;
            // Pixels outside the destination, including those at negative crtc positions, are
            // skipped, so a layer may hang off any edge.
            if (dx < 0 || dx >= dst.width) {
                continue;
            }
            const uint32_t sx = static_cast<uint32_t>(uint64_t{x} * src.width / p.crtcW);
            const uint8_t* s = &src.pixels[(size_t{sy} * src.width + sx) * 3];
            uint8_t* d = &dst.pixels[(static_cast<size_t>(dy) * dst.width + static_cast<size_t>(dx)) * 3];
            for (int c = 0; c < 3; ++c) {
                // Rounded blend per channel: alpha 128 with source 200 over 0 gives (25600 + 127)
                // / 255 = 100.
                d[c] = static_cast<uint8_t>((s[c] * alpha + d[c] * (255 - alpha) + 127) / 255);
            }
        }
    }
}

}  // namespace

OmapDrm::OmapDrm() { powerOn(); }

NodeList OmapDrm::nodes() const { return nodeList(kNodes); }

// Takes no lock itself. reset calls it with mutex_ held, and the constructor calls it directly.
void OmapDrm::powerOn() {
    // Connectors 4 and 5 start on encoders 14 and 15. Connector 6 has no encoder and no modes, so
    // it reports disconnected.
    connectors_ = {
        {4,
         DRM_MODE_CONNECTOR_HDMIA,
         14,
         {makeMode(74250, 1280, 1390, 1430, 1650, 720, 725, 730, 750, "1280x720"),
          makeMode(148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125, "1920x1080"),
          makeMode(40000, 800, 840, 968, 1056, 600, 601, 605, 628, "800x600")}},
        {5,
         DRM_MODE_CONNECTOR_LVDS,
         15,
         {makeMode(33000, 800, 840, 888, 928, 480, 493, 496, 525, "800x480")}},
        {6, DRM_MODE_CONNECTOR_HDMIA, 0, {}},
    };
    // possibleCrtcs 0x3 holds one bit per index into crtcs_, so both CRTC 18 and CRTC 19 qualify.
    encoders_ = {{14, 18, 0x3}, {15, 19, 0x3}};
    crtcs_.assign(2, DrmCrtcState{});
    crtcs_[0].id = 18;
    crtcs_[1].id = 19;
    planes_.assign(3, DrmPlaneState{});
    const uint32_t planeIds[3] = {16, 17, kOverlayPlane};
    for (int i = 0; i < 3; ++i) {
        planes_[i].id = planeIds[i];
        planes_[i].possibleCrtcs = 0x3;
    }
    // Clears objects, framebuffers, faults and dump settings. Open files and their master flags
    // survive a reset.
    framebuffers_.clear();
    objects_.clear();
    propertyWrites_.clear();
    faults_.clear();
    dropEvents_ = false;
    readFault_ = 0;
    readFaultsLeft_ = 0;
    dumpDir_.clear();
    dumpCount_ = 0;
}

void OmapDrm::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    powerOn();
}

void OmapDrm::configureFromEnvironment() {
    if (const char* dir = core::env("BOARD_SCREEN_DUMP_DIR")) {
        setDumpDir(dir);
    }
    // "14:0,15:19": encoder 14 drives no CRTC, encoder 15 drives CRTC 19.
    if (const char* pairs = core::env("BOARD_DRM_ENCODER_CRTC")) {
        const char* p = pairs;
        // Pairs are applied one at a time. The first malformed pair stops parsing and leaves the
        // earlier pairs in effect.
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
            setEncoderCrtc(static_cast<uint32_t>(encoder), static_cast<uint32_t>(crtc));
            if (*end != ',') {
                break;
            }
            p = end + 1;
        }
    }
}

int OmapDrm::open(const Node& node, int flags) {
    if (std::strcmp(node.path, "/dev/dri/card0") != 0) {
        errno = EISDIR;
        return -1;
    }
    int ends[2];
    // Both ends start close-on-exec and share the caller's O_NONBLOCK. Only the returned read end
    // is cleared afterwards, when the caller did not ask for O_CLOEXEC.
    if (pipe2(ends, O_CLOEXEC | (flags & O_NONBLOCK)) != 0) {
        return -1;
    }
    if (!(flags & O_CLOEXEC)) {
        fcntl(ends[0], F_SETFD, 0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // The first opener becomes DRM master, as with the kernel.
    const bool master = std::none_of(files_.begin(), files_.end(), [](const File& f) { return f.master; });
    // The write end stays with the File for flip events. The read end is the caller's descriptor
    // and the key fileOf searches by.
    files_.push_back(File{ends[0], OwnedFd(ends[1]), master});
    return ends[0];
}

int OmapDrm::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Erased before the real close, so a reused descriptor number never matches a stale File.
        files_.erase(
            std::remove_if(files_.begin(), files_.end(), [fd](const File& f) { return f.readEnd == fd; }),
            files_.end());
    }
    return real::close(fd);
}

OmapDrm::File* OmapDrm::fileOf(int fd) {
    for (File& f : files_) {
        if (f.readEnd == fd) {
            return &f;
        }
    }
    return nullptr;
}

int OmapDrm::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    File* file = fileOf(fd);
    // A descriptor not opened here gives EBADF. Otherwise a nonzero errno from faults_.take fails
    // the request without running its handler. Failures of both kinds are traced.
    int err = file ? faults_.take(request) : EBADF;
    if (!err) {
        // file is dereferenced only when err is 0, and err is 0 only when fileOf found the file.
        err = dispatch(*file, request, arg);
    }
    if (err) {
        char line[96];
        snprintf(line, sizeof(line), "/dev/dri/card0 ioctl 0x%08lx failed: %s", request, strerror(err));
        core::trace(line);
        errno = err;
        return -1;
    }
    return 0;
}

ssize_t OmapDrm::read(int fd, void* buf, size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Injected failures use up reads before the pipe is touched, so queued events wait for
        // later reads.
        if (readFaultsLeft_ > 0) {
            --readFaultsLeft_;
            errno = readFault_;
            return -1;
        }
    }
    return real::read(fd, buf, count);
}

// Each handler gives 0 or the errno of the failure.
int OmapDrm::dispatch(File& file, unsigned long request, void* arg) {
    switch (request) {
        case DRM_IOCTL_VERSION:
            return version(static_cast<drm_version*>(arg));
        case DRM_IOCTL_GET_UNIQUE:
            // No bus id: drmOpen takes the device by its driver name.
            static_cast<drm_unique*>(arg)->unique_len = 0;
            return 0;
        case DRM_IOCTL_SET_MASTER:
            // Taking master fails only while another open file holds it; asking again on the
            // master file succeeds.
            for (const File& f : files_) {
                if (f.master && &f != &file) {
                    return EBUSY;
                }
            }
            file.master = true;
            return 0;
        case DRM_IOCTL_DROP_MASTER:
            // Dropping is refused on a file that is not master. Afterwards any file may take
            // master.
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
            if (p->param != OMAP_PARAM_CHIPSET_ID) {
                return EINVAL;
            }
            p->value = 0x752;  // DRA7xx
            return 0;
        }
        case DRM_IOCTL_OMAP_GEM_NEW:
            return gemNew(arg);
        case DRM_IOCTL_OMAP_GEM_INFO:
            return gemInfo(arg);
        case DRM_IOCTL_OMAP_GEM_CPU_PREP:
            return gemCpu(arg, true);
        case DRM_IOCTL_OMAP_GEM_CPU_FINI:
            return gemCpu(arg, false);
        // Any request not listed fails with EINVAL.
        default:
            return EINVAL;
    }
}

int OmapDrm::version(drm_version* v) {
    v->version_major = 1;
    v->version_minor = 0;
    v->version_patchlevel = 0;
    copyString(v->name, &v->name_len, "omapdrm");
    copyString(v->date, &v->date_len, "20110917");
    copyString(v->desc, &v->desc_len, "OMAP DRM");
    return 0;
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
    // Each list follows the two-call rule of copyOut. Framebuffer ids come from framebuffers_, so
    // they grow with successful ADDFB2 calls and shrink with RMFB.
    copyOut(r->fb_id_ptr, &r->count_fbs, fbs.data(), static_cast<uint32_t>(fbs.size()));
    copyOut(r->crtc_id_ptr, &r->count_crtcs, crtcs.data(), static_cast<uint32_t>(crtcs.size()));
    copyOut(r->connector_id_ptr, &r->count_connectors, conns.data(), static_cast<uint32_t>(conns.size()));
    copyOut(r->encoder_id_ptr, &r->count_encoders, encs.data(), static_cast<uint32_t>(encs.size()));
    r->min_width = r->min_height = 32;
    r->max_width = r->max_height = 4096;
    return 0;
}

int OmapDrm::getPlaneResources(drm_mode_get_plane_res* r) {
    std::vector<uint32_t> ids;
    for (const auto& p : planes_) {
        ids.push_back(p.id);
    }
    copyOut(r->plane_id_ptr, &r->count_planes, ids.data(), static_cast<uint32_t>(ids.size()));
    return 0;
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
    const Connector* conn = connector(c->connector_id);
    if (!conn) {
        return ENOENT;
    }
    // Only the connector's current encoder is listed. Connector 6's encoder 0 matches none, giving
    // an empty list.
    std::vector<uint32_t> encs;
    for (const Encoder& e : encoders_) {
        if (e.id == conn->encoder) {
            encs.push_back(e.id);
        }
    }
    copyOut(c->modes_ptr, &c->count_modes, conn->modes.data(), static_cast<uint32_t>(conn->modes.size()));
    copyOut(c->encoders_ptr, &c->count_encoders, encs.data(), static_cast<uint32_t>(encs.size()));
    c->count_props = 0;
    c->encoder_id = conn->encoder;
    c->connector_type = conn->type;
    c->connector_type_id = 1;
    // A connector counts as connected exactly when it has modes. The 160 by 90 mm size is the same
    // for all connectors.
    c->connection = conn->modes.empty() ? 2 : 1;  // disconnected / connected
    c->mm_width = 160;
    c->mm_height = 90;
    c->subpixel = 0;
    return 0;
}

int OmapDrm::getEncoder(drm_mode_get_encoder* e) {
    for (const Encoder& enc : encoders_) {
        if (enc.id != e->encoder_id) {
            continue;
        }
        // Every encoder reports TMDS. crtc_id is whatever powerOn or setEncoderCrtc last set, and
        // 0 means none.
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
    // Formats follow the same two-call rule of copyOut.
    copyOut(p->format_type_ptr, &p->count_format_types, kPlaneFormats,
            static_cast<uint32_t>(std::size(kPlaneFormats)));
    return 0;
}

std::shared_ptr<OmapDrm::Object> OmapDrm::object(uint32_t handle) const {
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

const OmapDrm::Framebuffer* OmapDrm::framebuffer(uint32_t id) const {
    auto it = framebuffers_.find(id);
    return it == framebuffers_.end() ? nullptr : &it->second;
}

DrmCrtcState* OmapDrm::crtcState(uint32_t id) {
    for (DrmCrtcState& c : crtcs_) {
        if (c.id == id) {
            return &c;
        }
    }
    return nullptr;
}

DrmPlaneState* OmapDrm::planeState(uint32_t id) {
    for (DrmPlaneState& p : planes_) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

int OmapDrm::addFramebuffer(drm_mode_fb_cmd2* f) {
    // A zero dimension or a format outside kPlaneFormats is EINVAL before any handle is looked up.
    if (!f->width || !f->height || !scanoutFormat(f->pixel_format)) {
        return EINVAL;
    }
    Framebuffer fb{};
    fb.width = f->width;
    fb.height = f->height;
    fb.format = f->pixel_format;
    // Semi-planar formats need a second handle for the chroma plane, and only that many handles,
    // pitches and offsets are read.
    const int planes = pixels::semiPlanar(fb.format) ? 2 : 1;
    for (int i = 0; i < planes; ++i) {
        fb.objects[i] = object(f->handles[i]);
        if (!fb.objects[i]) {
            return ENOENT;
        }
        const uint32_t line = i == 0 ? pixels::bytesPerLine(fb.format, fb.width)
                                     : pixels::chromaBytesPerLine(fb.format, fb.width);
        const uint64_t need = uint64_t{f->offsets[i]} +
                              uint64_t{f->pitches[i]} * (planeRows(fb.format, i, fb.height) - 1) + line;
        if (f->pitches[i] < line || need > fb.objects[i]->size) {
            return EINVAL;
        }
        fb.pitches[i] = f->pitches[i];
        fb.offsets[i] = f->offsets[i];
    }
    // Ids come from nextFb_ and advance on every success, so a removed id is not handed out again.
    fb.id = nextFb_++;
    f->fb_id = fb.id;
    // The framebuffer holds shared pointers, so its objects' memory outlives a GEM_CLOSE of their
    // handles.
    framebuffers_[fb.id] = fb;
    return 0;
}

int OmapDrm::removeFramebuffer(const uint32_t* id) { return framebuffers_.erase(*id) ? 0 : ENOENT; }

int OmapDrm::setCrtc(const File& file, drm_mode_crtc* c) {
    // Mode setting, flips, planes and properties require DRM master; other files get EACCES.
    if (!file.master) {
        return EACCES;
    }
    DrmCrtcState* crtc = crtcState(c->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // Without mode_valid the CRTC is switched off, and every field but its id returns to the
    // default.
    if (!c->mode_valid) {
        *crtc = DrmCrtcState{crtc->id};
        return 0;
    }
    // Each CRTC takes exactly one connector, and set_connectors_ptr is read directly as the
    // caller's array.
    if (c->count_connectors != 1 || !c->set_connectors_ptr) {
        return EINVAL;
    }
    const uint32_t connId = *userPointer<const uint32_t>(c->set_connectors_ptr);
    const Connector* conn = connector(connId);
    if (!conn) {
        return ENOENT;
    }
    // A mode is recognised by width, height and pixel clock only. The other timings the caller
    // sends are stored as given.
    const bool knownMode =
        std::any_of(conn->modes.begin(), conn->modes.end(), [&](const drm_mode_modeinfo& m) {
            return m.hdisplay == c->mode.hdisplay && m.vdisplay == c->mode.vdisplay &&
                   m.clock == c->mode.clock;
        });
    const Framebuffer* fb = framebuffer(c->fb_id);
    // An unknown mode is reported before an unknown framebuffer.
    if (!knownMode) {
        return EINVAL;
    }
    if (!fb) {
        return ENOENT;
    }
    // The viewport must lie inside the framebuffer. Example: x 100 with a 1280-wide mode on a
    // 1280-wide framebuffer needs 1380 columns and fails with ENOSPC.
    if (uint64_t{c->x} + c->mode.hdisplay > fb->width || uint64_t{c->y} + c->mode.vdisplay > fb->height) {
        return ENOSPC;
    }
    crtc->fb = fb->id;
    crtc->x = c->x;
    crtc->y = c->y;
    crtc->modeValid = true;
    crtc->mode = c->mode;
    crtc->connector = connId;
    dumpScreen(crtc->id);
    return 0;
}

int OmapDrm::pageFlip(const File& file, const drm_mode_crtc_page_flip* f) {
    if (!file.master) {
        return EACCES;
    }
    DrmCrtcState* crtc = crtcState(f->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // A flip needs a prior mode set and keeps the CRTC's position and mode; only the framebuffer
    // changes.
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
    crtc->fb = fb->id;
    // flips counts flips per CRTC and becomes the event's sequence, so the first flip sends
    // sequence 1.
    crtc->flips++;
    dumpScreen(crtc->id);
    if ((f->flags & DRM_MODE_PAGE_FLIP_EVENT) && !dropEvents_) {
        drm_event_vblank ev{};
        ev.base.type = DRM_EVENT_FLIP_COMPLETE;
        ev.base.length = sizeof(ev);
        ev.user_data = f->user_data;
        // Monotonic time is split into seconds and microseconds: 3500000 us gives tv_sec 3 and
        // tv_usec 500000.
        const int64_t now = clock::monotonicUs();
        ev.tv_sec = static_cast<uint32_t>(now / 1000000);
        ev.tv_usec = static_cast<uint32_t>(now % 1000000);
        ev.sequence = crtc->flips;
        ev.crtc_id = crtc->id;
        // The event goes into this file's pipe, so a read on the same descriptor returns it. A
        // short or failed write reports EIO after the flip has already taken effect.
        if (real::write(file.writeEnd.get(), &ev, sizeof(ev)) != static_cast<ssize_t>(sizeof(ev))) {
            return EIO;
        }
    }
    return 0;
}

int OmapDrm::setPlane(const File& file, const drm_mode_set_plane* p) {
    if (!file.master) {
        return EACCES;
    }
    DrmPlaneState* plane = planeState(p->plane_id);
    if (!plane) {
        return ENOENT;
    }
    // fb_id 0 turns the plane off without any CRTC check.
    if (!p->fb_id) {
        plane->fb = 0;
        plane->crtc = 0;
        return 0;
    }
    DrmCrtcState* crtc = crtcState(p->crtc_id);
    if (!crtc) {
        return ENOENT;
    }
    // pipe is the CRTC's index in crtcs_, so CRTC 19 is index 1 and needs bit 0x2 in
    // possibleCrtcs.
    const uint32_t pipe = static_cast<uint32_t>(crtc - crtcs_.data());
    if (!(plane->possibleCrtcs & (1u << pipe))) {
        return EINVAL;
    }
    const Framebuffer* fb = framebuffer(p->fb_id);
    if (!fb) {
        return ENOENT;
    }
    // Source rectangles are 16.16 fixed point, so a 640-pixel-wide framebuffer allows src_x +
    // src_w up to 640 << 16. A zero-sized destination is also ENOSPC.
    if (uint64_t{p->src_x} + p->src_w > uint64_t{fb->width} << 16 ||
        uint64_t{p->src_y} + p->src_h > uint64_t{fb->height} << 16 || !p->crtc_w || !p->crtc_h) {
        return ENOSPC;
    }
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
    // Only the plane kOverlayPlane gets its own overlay dump.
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

int OmapDrm::setProperty(const File& file, const drm_mode_obj_set_property* p) {
    if (!file.master) {
        return EACCES;
    }
    if (p->obj_type != DRM_MODE_OBJECT_PLANE) {
        return EINVAL;
    }
    DrmPlaneState* plane = planeState(p->obj_id);
    if (!plane) {
        return ENOENT;
    }
    struct Property {
        uint32_t id;
        uint64_t max;
        // A pointer to member lets one loop check the limit and store any of the three properties.
        uint64_t DrmPlaneState::*field;
    };
    static const Property kProperties[] = {{kPropZorder, 3, &DrmPlaneState::zorder},
                                           {kPropGlobalAlpha, 255, &DrmPlaneState::globalAlpha},
                                           {kPropPreMultAlpha, 1, &DrmPlaneState::preMultAlpha}};
    for (const Property& prop : kProperties) {
        if (prop.id != p->prop_id) {
            continue;
        }
        // The limits are zorder 0..3, global alpha 0..255 and premultiplied alpha 0 or 1. An
        // unknown property id gives ENOENT.
        if (p->value > prop.max) {
            return EINVAL;
        }
        plane->*prop.field = p->value;
        // Only accepted writes are recorded, in order, for propertyWrites.
        propertyWrites_.push_back({p->obj_id, p->obj_type, p->prop_id, p->value});
        return 0;
    }
    return ENOENT;
}

int OmapDrm::gemNew(void* arg) {
    drm_omap_gem_new* req = static_cast<drm_omap_gem_new*>(arg);
    size_t size;
    if (req->flags & OMAP_BO_TILED_MASK) {
        // Tiled objects round each row up to 4 KiB: width 100 at 4 bytes per pixel gives pitch
        // 4096, so 10 rows take 40960 bytes.
        const size_t pitch =
            (size_t{req->size.tiled.width} * bytesPerPixelOfTiling(req->flags) + 4095) & ~size_t{4095};
        size = pitch * req->size.tiled.height;
    } else {
        size = req->size.bytes;
    }
    if (size == 0) {
        return EINVAL;
    }
    // Every size is rounded up to whole 4 KiB pages, so 5000 bytes becomes 8192.
    size = (size + 4095) & ~size_t{4095};
    OwnedFd memory = newSharedMemory("omap-bo", size);
    if (memory.get() < 0) {
        return ENOMEM;
    }
    const uint32_t handle = nextHandle_++;
    // Handles come from nextHandle_. The stored size is the rounded one, which gemInfo and mmap
    // use.
    objects_[handle] = std::make_shared<Object>(Object{handle, std::move(memory), size, req->flags});
    req->handle = handle;
    return 0;
}

int OmapDrm::gemInfo(void* arg) {
    drm_omap_gem_info* req = static_cast<drm_omap_gem_info*>(arg);
    const auto obj = object(req->handle);
    if (!obj) {
        return ENOENT;
    }
    // The offset is handle * 65536: handle 3 gives 196608, which mmap turns back into handle 3.
    req->offset = req->handle * kOffsetUnit;
    req->size = static_cast<uint32_t>(obj->size);
    return 0;
}

int OmapDrm::gemCpu(void* arg, bool prep) {
    // prep and fini start with the same two words: handle, op.
    const drm_omap_gem_cpu_prep* req = static_cast<const drm_omap_gem_cpu_prep*>(arg);
    const auto obj = object(req->handle);
    if (!obj) {
        return ENOENT;
    }
    // op must name read, write or both and nothing else. These calls only count prep and fini per
    // object.
    if (!req->op || (req->op & ~uint32_t{OMAP_GEM_READ | OMAP_GEM_WRITE})) {
        return EINVAL;
    }
    (prep ? obj->cpuPrep : obj->cpuFini)++;
    return 0;
}

// Closing an unknown handle is EINVAL, while the other lookups give ENOENT.
int OmapDrm::gemClose(const drm_gem_close* c) { return objects_.erase(c->handle) ? 0 : EINVAL; }

int OmapDrm::primeExport(drm_prime_handle* p) {
    const auto obj = object(p->handle);
    if (!obj) {
        return ENOENT;
    }
    // The exported descriptor duplicates the object's memory descriptor, so mapping it shows the
    // same bytes.
    const int fd = fcntl(obj->memory.get(), (p->flags & DRM_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, 0);
    if (fd < 0) {
        return errno;
    }
    p->fd = fd;
    return 0;
}

void* OmapDrm::mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) {
    std::shared_ptr<Object> obj;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only offsets that are exact multiples of 64 KiB name an object; the fd argument is not
        // used.
        if (offset >= 0 && offset % kOffsetUnit == 0) {
            obj = object(static_cast<uint32_t>(offset / kOffsetUnit));
        }
    }
    (void)fd;
    // The pointer is taken under the lock and the mapping made after it, with the shared pointer
    // keeping the memory open. The object is always mapped from its start, whatever the offset.
    if (!obj || length == 0 || length > obj->size) {
        errno = EINVAL;
        return MAP_FAILED;
    }
    return real::mmap(addr, length, prot, flags, obj->memory.get(), 0);
}

// ---- what the screen shows -------------------------------------------------------

bool OmapDrm::frameOf(const Framebuffer& fb, pixels::Frame& frame) const {
    frame = pixels::Frame{};
    frame.fourcc = fb.format;
    frame.width = fb.width;
    frame.height = fb.height;
    const int planes = pixels::semiPlanar(fb.format) ? 2 : 1;
    // Each plane maps its whole object read-only. The plane starts at its offset and spans the
    // rest of the object. If a later plane fails, the earlier mappings stay for the caller to
    // unmap.
    for (int i = 0; i < planes; ++i) {
        // A read-only view: the object's memory through its memfd, mapped for this call.
        void* base =
            real::mmap(nullptr, fb.objects[i]->size, PROT_READ, MAP_SHARED, fb.objects[i]->memory.get(), 0);
        if (base == MAP_FAILED) {
            return false;
        }
        frame.planes[i] = {static_cast<uint8_t*>(base) + fb.offsets[i], fb.objects[i]->size - fb.offsets[i],
                           fb.pitches[i]};
    }
    return pixels::fits(frame);
}

namespace {

void unmapFrame(const pixels::Frame& frame, const size_t sizes[2], const uint32_t offsets[2]) {
    for (int i = 0; i < 2; ++i) {
        if (frame.planes[i].data) {
            // Stepping back by the offset recovers the mapping's start; planes that were never
            // mapped have null data and are skipped.
            real::munmap(frame.planes[i].data - offsets[i], sizes[i]);
        }
    }
}

}  // namespace

bool OmapDrm::readRegion(const Framebuffer& fb, pixels::Rect region, pixels::BgrImage& image) const {
    pixels::Frame src;
    const bool ok = frameOf(fb, src);
    // Sizes come from the framebuffer's objects so each mapping is released with its exact length.
    // A single-plane format has no second object and size 0.
    const size_t sizes[2] = {fb.objects[0] ? fb.objects[0]->size : 0,
                             fb.objects[1] ? fb.objects[1]->size : 0};
    if (ok) {
        image.width = region.width;
        image.height = region.height;
        image.pixels.assign(size_t{image.width} * image.height * 3, 0);
        pixels::Frame dst = pixels::asFrame(image);
        pixels::convert(src, region, dst);
    }
    // Runs on success and on failure alike, because frameOf may have mapped some planes before
    // failing.
    unmapFrame(src, sizes, fb.offsets.data());
    return ok;
}

bool OmapDrm::planeLocked(const DrmPlaneState& p, pixels::BgrImage& image) const {
    const Framebuffer* fb = framebuffer(p.fb);
    if (!fb || !p.srcW || !p.srcH) {
        return false;
    }
    // Source coordinates drop their 16-bit fraction, so srcW 0x2800000 is 640 pixels. A source
    // narrower than one pixel yields an empty image and fails.
    return readRegion(*fb, {p.srcX >> 16, p.srcY >> 16, p.srcW >> 16, p.srcH >> 16}, image) && image.width &&
           image.height;
}

bool OmapDrm::screenLocked(uint32_t crtcId, pixels::BgrImage& image) const {
    // The *Locked helpers expect mutex_ to be held; the const_cast only reuses the non-const
    // lookup.
    const DrmCrtcState* crtc = const_cast<OmapDrm*>(this)->crtcState(crtcId);
    if (!crtc || !crtc->modeValid) {
        return false;
    }
    const Framebuffer* fb = framebuffer(crtc->fb);
    if (!fb) {
        return false;
    }
    // The base picture is the CRTC's viewport of its framebuffer, at the mode's size.
    if (!readRegion(*fb, {crtc->x, crtc->y, crtc->mode.hdisplay, crtc->mode.vdisplay}, image)) {
        return false;
    }
    std::vector<const DrmPlaneState*> shown;
    for (const DrmPlaneState& p : planes_) {
        if (p.crtc == crtcId && p.fb) {
            shown.push_back(&p);
        }
    }
    // Planes on this CRTC are blended in ascending zorder, and stable_sort keeps the planes_ order
    // (16, 17, overlay) among equal zorders. Planes that cannot be read are skipped.
    std::stable_sort(shown.begin(), shown.end(),
                     [](const DrmPlaneState* a, const DrmPlaneState* b) { return a->zorder < b->zorder; });
    for (const DrmPlaneState* p : shown) {
        pixels::BgrImage layer;
        if (planeLocked(*p, layer)) {
            blend(image, layer, *p);
        }
    }
    return true;
}

void OmapDrm::dumpScreen(uint32_t crtcId) {
    // Without a dump directory nothing is composed at all.
    if (dumpDir_.empty()) {
        return;
    }
    pixels::BgrImage image;
    const bool ok = screenLocked(crtcId, image);
    dump("screen-" + std::to_string(crtcId), ok, image);
}

void OmapDrm::dump(const std::string& file, bool ok, const pixels::BgrImage& image) {
    if (!ok) {
        return;
    }
    char name[32];
    // dumpCount_ is shared by screen and overlay dumps and advances only when an image was
    // produced. So names such as screen-18-000000.png and overlay-000001.png form one sequence.
    snprintf(name, sizeof(name), "-%06u.png", dumpCount_++);
    savePng(dumpDir_ + "/" + file + name, image);
}

// ---- control surface ---------------------------------------------------------------

DrmCrtcState OmapDrm::crtc(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DrmCrtcState* c = const_cast<OmapDrm*>(this)->crtcState(id);
    // An unknown id returns a default-constructed state rather than failing.
    return c ? *c : DrmCrtcState{};
}

DrmPlaneState OmapDrm::plane(uint32_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DrmPlaneState* p = const_cast<OmapDrm*>(this)->planeState(id);
    return p ? *p : DrmPlaneState{};
}

std::vector<DrmPropertyWrite> OmapDrm::propertyWrites() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return propertyWrites_;
}

bool OmapDrm::isMaster(int fd) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const File* file = const_cast<OmapDrm*>(this)->fileOf(fd);
    // Descriptors not opened here report false.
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
    return obj ? obj->cpuPrep : 0;
}

int OmapDrm::cpuFiniCount(uint32_t handle) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto obj = object(handle);
    return obj ? obj->cpuFini : 0;
}

bool OmapDrm::screenImage(uint32_t crtcId, pixels::BgrImage& image) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return screenLocked(crtcId, image);
}

bool OmapDrm::planeImage(uint32_t planeId, pixels::BgrImage& image) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DrmPlaneState* p = const_cast<OmapDrm*>(this)->planeState(planeId);
    return p && planeLocked(*p, image);
}

// The image is composed under the lock in screenImage and written to disk after the lock is
// released.
bool OmapDrm::saveScreen(uint32_t crtcId, const std::string& path) const {
    pixels::BgrImage image;
    return screenImage(crtcId, image) && savePng(path, image);
}

bool OmapDrm::saveOverlay(uint32_t planeId, const std::string& path) const {
    pixels::BgrImage image;
    return planeImage(planeId, image) && savePng(path, image);
}

void OmapDrm::setDumpDir(const std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dumpDir_ = dir;
}

void OmapDrm::setConnectorEncoder(uint32_t connectorId, uint32_t encoder) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Every connector with that id is updated; an unknown id changes nothing.
    for (Connector& c : connectors_) {
        if (c.id == connectorId) {
            c.encoder = encoder;
        }
    }
}

void OmapDrm::setEncoderCrtc(uint32_t encoderId, uint32_t crtc) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Encoder& e : encoders_) {
        if (e.id == encoderId) {
            e.crtc = crtc;
        }
    }
}

// The next `times` reads on any card descriptor fail with err, before any queued event is
// returned.
void OmapDrm::failEventReads(int err, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    readFault_ = err;
    readFaultsLeft_ = times;
}

void OmapDrm::failIoctl(unsigned long request, int err, int times, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    // ioctl consults faults_ under this same lock before each handler runs.
    faults_.fail(request, err, times, skip);
}

// Flips still happen and are counted; only their completion events are withheld.
void OmapDrm::dropFlipEvents(bool drop) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropEvents_ = drop;
}

}  // namespace board
