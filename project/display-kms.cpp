#include "display-kms.h"

#include <ctype.h>
#include <drm_fourcc.h>
#include <errno.h>
#include <linux/videodev2.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <algorithm>
#include <cstdio>

// libdrm_omap's header has no C++ linkage block of its own.
extern "C" {
#include <omap_drmif.h>
}

namespace {

constexpr int MAX_CONNECTORS = 10;
constexpr size_t MODE_NAME_MAX = 63;

struct connector {
    uint32_t id;
    char mode_str[MODE_NAME_MAX + 1];
    drmModeModeInfo* mode;
    drmModeEncoder* encoder;
    int crtc;                // -1 until known
    int pipe;                // index of crtc in the device's CRTC list
    drmModeConnector* info;  // owns the record `mode` points into
    const char* arg;         // the "-s" value, for the report when it cannot be used
};

// An array of buffers this display handed out, and how many entries it has:
// releasing walks the array the caller points `buf` at, never past its end.
struct buffer_array {
    struct buffer** bufs;
    uint32_t count;
    buffer_array* next;
};

struct display_kms {
    struct display base;
    uint32_t connectors_count;
    struct connector connector[MAX_CONNECTORS];
    drmModePlane* ovr[MAX_CONNECTORS];
    int scheduled_flips;
    int completed_flips;
    uint32_t bo_flags;
    drmModeRes* resources;
    drmModePlaneRes* plane_resources;
    struct buffer* current;
    bool no_master;
    int mastership;
    buffer_array* arrays;  // every array handed out and not yet released, newest first
};

struct buffer_kms {
    struct buffer base;
    uint32_t fb_id;
};

// Shared by every display of the process.
int global_fd = 0;
uint32_t used_planes = 0;
int ndisplays = 0;

display_kms* to_kms(struct display* disp) { return reinterpret_cast<display_kms*>(disp); }
buffer_kms* to_kms(struct buffer* buf) { return reinterpret_cast<buffer_kms*>(buf); }

// Four-character code as printable text.
struct FourccText {
    char s[5];
    explicit FourccText(uint32_t code) {
        for (int i = 0; i < 4; ++i) {
            s[i] = static_cast<char>((code >> (8 * i)) & 0xff);
        }
        s[4] = '\0';
    }
};

// An entry takes part in posts only when it has both a mode and a CRTC.
bool usable(const connector& c) { return c.mode != nullptr && c.crtc != -1; }

// "--fps": 0 (do not force) up to the fastest screens' refresh rate. A
// negative rate means nothing, and a rate beyond any screen only spins.
constexpr long MAX_FPS = 240;

// A whole decimal number within 0..MAX_FPS; nothing else.
bool parse_fps(const char* text, int* fps) {
    if (!text || !isdigit(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value > MAX_FPS) {
        return false;
    }
    *fps = static_cast<int>(value);
    return true;
}

const char* value_or_option(char** argv, int argc, int i) {
    return i + 1 < argc && argv[i + 1] ? argv[i + 1] : argv[i];
}

// ---- buffer objects -------------------------------------------------------

struct BoSpec {
    uint32_t bpp;
    uint32_t width;
    uint32_t height;
};

uint32_t tiling_for_depth(uint32_t bpp) {
    switch (bpp) {
        case 8:
            return OMAP_BO_TILED_8;
        case 16:
            return OMAP_BO_TILED_16;
        case 32:
            return OMAP_BO_TILED_32;
        default:
            return 0;
    }
}

struct omap_bo* alloc_bo(display_kms* d, BoSpec s, uint32_t* handle, uint32_t* pitch) {
    uint32_t flags = d->bo_flags;
    if ((flags & OMAP_BO_TILED_MASK) == OMAP_BO_TILED_32) {
        flags = (flags & ~OMAP_BO_TILED_MASK) | tiling_for_depth(s.bpp);
    }
    flags |= OMAP_BO_WC;
    const bool tiled = (flags & OMAP_BO_TILED_MASK) != 0;
    struct omap_bo* bo = tiled ? omap_bo_new_tiled(d->base.dev, (s.width + 127) & ~127u, s.height, flags)
                               : omap_bo_new(d->base.dev, s.bpp * s.width * s.height / 8, flags);
    if (bo) {
        *handle = omap_bo_handle(bo);
        *pitch = s.bpp * s.width / 8;
        if (tiled) {
            *pitch = (*pitch + 4095) & ~4095u;
        }
    }
    return bo;
}

// What a requested code becomes: the DRM format and the depth of its one object.
struct FormatRow {
    uint32_t requested;
    uint32_t drm_format;
    uint32_t bpp;
};

const FormatRow kSinglePlaneFormats[] = {
    {0, DRM_FORMAT_ARGB8888, 32},
    {V4L2_PIX_FMT_RGB24, DRM_FORMAT_RGB888, 24},
    {V4L2_PIX_FMT_BGR24, DRM_FORMAT_RGB888, 24},
    {V4L2_PIX_FMT_RGB32, DRM_FORMAT_ARGB8888, 32},
    {DRM_FORMAT_ARGB8888, DRM_FORMAT_ARGB8888, 32},
    {DRM_FORMAT_RGBA8888, DRM_FORMAT_RGBA8888, 32},
    {DRM_FORMAT_RGB888, DRM_FORMAT_RGB888, 24},
    {DRM_FORMAT_BGR888, DRM_FORMAT_BGR888, 24},
    {DRM_FORMAT_YUYV, DRM_FORMAT_YUYV, 16},
    {DRM_FORMAT_UYVY, DRM_FORMAT_UYVY, 16},
};

constexpr uint32_t FOURCC_I420 = v4l2_fourcc('I', '4', '2', '0');

const FormatRow* find_single_plane(uint32_t fourcc) {
    for (const FormatRow& row : kSinglePlaneFormats) {
        if (row.requested == fourcc) {
            return &row;
        }
    }
    return nullptr;
}

// Closes every exported descriptor (never descriptor 0, which means "none")
// and deletes every object of the buffer: all of its planes, so that no
// chroma object outlives its buffer.
void release_objects(struct buffer* buf) {
    for (int i = 0; i < 4; ++i) {
        if (buf->fd[i] > 0) {
            close(buf->fd[i]);
        }
        buf->fd[i] = 0;
        if (buf->bo[i]) {
            omap_bo_del(buf->bo[i]);
        }
        buf->bo[i] = nullptr;
    }
}

// Undoes alloc_buffer for a buffer that never reached the caller.
void destroy_buffer(display_kms* d, buffer_kms* b) {
    if (b->fb_id) {
        drmModeRmFB(d->base.fd, b->fb_id);
    }
    release_objects(&b->base);
    free(b);
}

// Creates the objects of `buf` for DRM format `*drm_format`; fills handles and
// offsets for the framebuffer. False when an object could not be made.
bool alloc_planes(display_kms* d, struct buffer* buf, uint32_t* drm_format, uint32_t handles[4],
                  uint32_t offsets[4]) {
    const uint32_t w = buf->width, h = buf->height;
    if (const FormatRow* row = find_single_plane(buf->fourcc)) {
        *drm_format = row->drm_format;
        buf->bo[0] = alloc_bo(d, {row->bpp, w, h}, &handles[0], &buf->pitches[0]);
        return buf->bo[0] != nullptr;
    }
    if (buf->fourcc == V4L2_PIX_FMT_NV12) {
        *drm_format = DRM_FORMAT_NV12;
        if (d->base.multiplanar) {
            buf->nbo = 2;
            buf->bo[0] = alloc_bo(d, {8, w, h}, &handles[0], &buf->pitches[0]);
            if (!buf->bo[0]) {
                return false;
            }
            buf->fd[0] = omap_bo_dmabuf(buf->bo[0]);
            buf->bo[1] = alloc_bo(d, {16, w / 2, h / 2}, &handles[1], &buf->pitches[1]);
            if (!buf->bo[1]) {
                return false;
            }
            buf->fd[1] = omap_bo_dmabuf(buf->bo[1]);
            return true;
        }
        buf->bo[0] = alloc_bo(d, {8, w, h * 3 / 2}, &handles[0], &buf->pitches[0]);
        if (!buf->bo[0]) {
            return false;
        }
        buf->fd[0] = omap_bo_dmabuf(buf->bo[0]);
        handles[1] = handles[0];
        buf->pitches[1] = buf->pitches[0];
        offsets[1] = w * h;
        buf->multiplanar = false;
        return true;
    }
    if (buf->fourcc == FOURCC_I420) {
        *drm_format = FOURCC_I420;
        buf->nbo = 3;
        const BoSpec planes[3] = {{8, w, h}, {8, w / 2, h / 2}, {8, w / 2, h / 2}};
        for (int i = 0; i < 3; ++i) {
            buf->bo[i] = alloc_bo(d, planes[i], &handles[i], &buf->pitches[i]);
            if (!buf->bo[i]) {
                return false;
            }
        }
        return true;
    }
    *drm_format = 0;
    return false;
}

bool known_format(uint32_t fourcc) {
    return find_single_plane(fourcc) || fourcc == V4L2_PIX_FMT_NV12 || fourcc == FOURCC_I420;
}

// ---- buffer arrays -------------------------------------------------------

struct buffer** alloc_buffers(struct display* disp, uint32_t n, uint32_t fourcc, uint32_t w, uint32_t h) {
    struct buffer** bufs = static_cast<struct buffer**>(calloc(n, sizeof(struct buffer*)));
    if (!bufs) {
        ERROR("allocation failed\n");
        return nullptr;
    }
    buffer_array* record = static_cast<buffer_array*>(calloc(1, sizeof(buffer_array)));
    if (!record) {
        ERROR("allocation failed\n");
        free(bufs);
        return nullptr;
    }
    for (uint32_t i = 0; i < n; ++i) {
        bufs[i] = alloc_buffer(disp, fourcc, w, h, true);
        if (!bufs[i]) {
            ERROR("allocation failed\n");
            for (uint32_t j = 0; j < i; ++j) {
                destroy_buffer(to_kms(disp), to_kms(bufs[j]));
            }
            free(record);
            free(bufs);
            return nullptr;
        }
    }
    display_kms* d = to_kms(disp);
    *record = {bufs, n, d->arrays};
    d->arrays = record;
    disp->buf = bufs;
    return bufs;
}

// Unlinks the record of `bufs` and gives its entry count; false for an array
// this display did not hand out, or one already released.
bool forget_array(display_kms* d, struct buffer** bufs, uint32_t* count) {
    for (buffer_array** link = &d->arrays; *link; link = &(*link)->next) {
        buffer_array* record = *link;
        if (record->bufs == bufs) {
            *count = record->count;
            *link = record->next;
            free(record);
            return true;
        }
    }
    return false;
}

struct buffer** get_buffers(struct display* disp, uint32_t n) {
    return alloc_buffers(disp, n, 0, disp->width, disp->height);
}

struct buffer** get_vid_buffers(struct display* disp, uint32_t n, uint32_t fourcc, uint32_t w, uint32_t h) {
    return alloc_buffers(disp, n, fourcc, w, h);
}

// ---- posting --------------------------------------------------------------

void page_flip_handler(int, unsigned int frame, unsigned int sec, unsigned int usec, void* data) {
    display_kms* d = static_cast<display_kms*>(data);
    d->completed_flips++;
    MSG("Page flip: frame=%d, sec=%d, usec=%d, remaining=%d\n", frame, sec, usec,
        d->scheduled_flips - d->completed_flips);
}

// Blocks until every scheduled flip has completed. 0, or the negative errno of
// what ended the wait: ETIMEDOUT after 3 seconds without an event, EINTR when
// a signal arrived (so that a stop request is acted on at once), or the error
// of a failed select or event read. Only EAGAIN waits on.
int wait_for_flips(display_kms* d) {
    const int fd = d->base.fd;
    while (d->scheduled_flips > d->completed_flips) {
        drmEventContext evctx;
        memset(&evctx, 0, sizeof(evctx));
        evctx.version = 2;
        evctx.page_flip_handler = page_flip_handler;

        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        struct timeval timeout = {3, 0};
        const int ret = select(fd + 1, &fds, nullptr, nullptr, &timeout);
        if (ret > 0) {
            errno = 0;
            if (drmHandleEvent(fd, &evctx) == 0) {
                continue;
            }
            // A short read leaves errno alone: it is an I/O fault all the same.
            const int err = errno ? errno : EIO;
            if (err == EAGAIN) {
                continue;
            }
            ERROR_AT("post_buffer", "Could not read flip event: %s (%d)\n", strerror(err), -err);
            return -err;
        }
        const int err = ret == 0 ? ETIMEDOUT : errno;
        if (err == EAGAIN) {
            continue;
        }
        ERROR_AT("post_buffer", "Timeout waiting for flip complete: %s (%d)\n", strerror(err), ret);
        return -err;
    }
    return 0;
}

int post_buffer(struct display* disp, struct buffer* buf) {
    display_kms* d = to_kms(disp);
    const uint32_t fb_id = to_kms(buf)->fb_id;
    int last_err = 0;
    uint32_t x = 0;
    for (uint32_t i = 0; i < d->connectors_count; ++i) {
        connector& c = d->connector[i];
        if (!c.mode) {
            continue;
        }
        // An entry without a CRTC keeps its slice of the framebuffer unshown.
        if (c.crtc == -1) {
            x += c.mode->hdisplay;
            continue;
        }
        if (!d->current) {
            MSG("Setting mode %s on connector %d, crtc %d\n", c.mode->name, c.id, c.crtc);
            const int ret = drmModeSetCrtc(disp->fd, c.crtc, fb_id, x, 0, &c.id, 1, c.mode);
            if (ret) {
                ERROR("Could not post buffer on crtc %d: %s (%d)\n", c.crtc, strerror(errno), ret);
                last_err = ret;
            }
        }
        // Flipped even after a refused mode set: a CRTC that is still lit (by
        // an earlier program or the boot console) shows the buffer, and one
        // without a mode refuses the flip. Only flips the device took are
        // waited for: a refused one never completes.
        const int ret = drmModePageFlip(disp->fd, c.crtc, fb_id, DRM_MODE_PAGE_FLIP_EVENT, d);
        if (ret == 0) {
            d->scheduled_flips++;
        } else {
            ERROR("Could not post buffer on crtc %d: %s (%d)\n", c.crtc, strerror(errno), ret);
            last_err = ret;
        }
        x += c.mode->hdisplay;
    }
    const int wait = wait_for_flips(d);
    d->current = buf;
    return wait ? wait : last_err;
}

// Claims the first free plane that can be used with the entry's CRTC.
drmModePlane* claim_plane(display_kms* d, const connector& c) {
    for (uint32_t j = 0; j < d->plane_resources->count_planes; ++j) {
        if (j < 32 && (used_planes & (1u << j))) {
            continue;
        }
        drmModePlane* p = drmModeGetPlane(d->base.fd, d->plane_resources->planes[j]);
        if (!p) {
            continue;
        }
        if (c.pipe < 32 && (p->possible_crtcs & (1u << c.pipe))) {
            if (j < 32) {
                used_planes |= 1u << j;
            }
            return p;
        }
        drmModeFreePlane(p);
    }
    return nullptr;
}

int post_vid_buffer(struct display* disp, struct buffer* buf, uint32_t x, uint32_t y, uint32_t w,
                    uint32_t h) {
    display_kms* d = to_kms(disp);
    const uint32_t fb_id = to_kms(buf)->fb_id;
    int ret = 0;
    for (uint32_t i = 0; i < d->connectors_count; ++i) {
        connector& c = d->connector[i];
        if (!usable(c)) {
            continue;
        }
        if (!d->ovr[i]) {
            d->ovr[i] = claim_plane(d, c);
        }
        if (!d->ovr[i]) {
            MSG("Could not find plane for crtc %d\n", c.crtc);
            ret = -1;
            continue;
        }
        if (buf->noScale) {
            ret = drmModeSetPlane(disp->fd, d->ovr[i]->plane_id, c.crtc, fb_id, 0, x, y, buf->width,
                                  buf->height, 0, 0, w << 16, h << 16);
        } else {
            ret = drmModeSetPlane(disp->fd, d->ovr[i]->plane_id, c.crtc, fb_id, 0, 0, 0, c.mode->hdisplay,
                                  c.mode->vdisplay, x << 16, y << 16, w << 16, h << 16);
        }
        if (ret) {
            ERROR("failed to enable plane %d: %s\n", d->ovr[i]->plane_id, strerror(errno));
        }
    }
    if (d->no_master && d->mastership) {
        d->mastership = 0;
        drmDropMaster(disp->fd);
    }
    return ret;
}

int post_nothing(struct display*, struct buffer*) { return 0; }
int post_vid_nothing(struct display*, struct buffer*, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }

// ---- opening and closing ------------------------------------------------------

void free_kms_records(display_kms* d) {
    for (uint32_t i = 0; i < d->connectors_count; ++i) {
        if (d->connector[i].encoder) {
            drmModeFreeEncoder(d->connector[i].encoder);
        }
        if (d->connector[i].info) {
            drmModeFreeConnector(d->connector[i].info);
        }
        if (d->ovr[i]) {
            drmModeFreePlane(d->ovr[i]);
        }
    }
    while (d->arrays) {
        buffer_array* next = d->arrays->next;
        free(d->arrays);
        d->arrays = next;
    }
    if (d->plane_resources) {
        drmModeFreePlaneResources(d->plane_resources);
    }
    if (d->resources) {
        drmModeFreeResources(d->resources);
    }
}

// One display fewer; the last one out closes the shared descriptor and forgets
// it, so that a later open gets a fresh one.
void release_device() {
    if (--ndisplays == 0) {
        close(global_fd);
        global_fd = 0;
    }
}

void close_kms(struct display* disp) {
    display_kms* d = to_kms(disp);
    omap_device_del(disp->dev);
    disp->dev = nullptr;
    if (used_planes) {
        used_planes >>= 1;
    }
    free_kms_records(d);
    release_device();
    free(d);
}

// Fails an open that got past the device: gives back what it took.
struct display* abandon_open(display_kms* d) {
    if (d->base.dev) {
        omap_device_del(d->base.dev);
    }
    free_kms_records(d);
    release_device();
    free(d);
    return nullptr;
}

// The named connector's record and its mode of exactly the requested name;
// false when there is no such connector or no such mode. Falling back to some
// other mode would show a picture of a size nobody asked for.
bool find_connector_mode(display_kms* d, connector* c) {
    const drmModeRes* res = d->resources;
    for (int i = 0; i < res->count_connectors; ++i) {
        drmModeConnector* info = drmModeGetConnector(d->base.fd, res->connectors[i]);
        if (!info) {
            ERROR_AT("connector_find_mode", "could not get connector %i: %s\n", res->connectors[i],
                     strerror(errno));
            continue;
        }
        if (!info->count_modes || info->connector_id != c->id) {
            drmModeFreeConnector(info);
            continue;
        }
        for (int j = 0; j < info->count_modes && !c->mode; ++j) {
            if (!strcmp(info->modes[j].name, c->mode_str)) {
                c->mode = &info->modes[j];
            }
        }
        if (!c->mode) {
            drmModeFreeConnector(info);
            return false;
        }
        c->info = info;
        return true;
    }
    return false;
}

// The connector's current encoder, or null.
drmModeEncoder* find_encoder(display_kms* d, uint32_t encoder_id) {
    const drmModeRes* res = d->resources;
    drmModeEncoder* found = nullptr;
    for (int i = 0; i < res->count_encoders; ++i) {
        drmModeEncoder* enc = drmModeGetEncoder(d->base.fd, res->encoders[i]);
        if (!enc) {
            ERROR_AT("connector_find_mode", "could not get encoder %i: %s\n", res->encoders[i],
                     strerror(errno));
            continue;
        }
        if (!found && enc->encoder_id == encoder_id) {
            found = enc;
        } else {
            drmModeFreeEncoder(enc);
        }
    }
    return found;
}

// Position of `crtc` in the device's CRTC list, or -1.
int crtc_index(const drmModeRes* res, int crtc) {
    for (int i = 0; i < res->count_crtcs; ++i) {
        if (res->crtcs[i] == static_cast<uint32_t>(crtc)) {
            return i;
        }
    }
    return -1;
}

// Sets up one "-s" entry. False when its connector, mode or given CRTC does
// not exist. A connector whose encoder drives no CRTC (a screen not lit at
// boot) is kept but reported: posts skip it until a CRTC is given with "@".
bool connector_find_mode(display_kms* d, connector* c) {
    c->mode = nullptr;
    if (!find_connector_mode(d, c)) {
        ERROR("failed to find mode \"%s\"\n", c->mode_str);
        return false;
    }
    c->encoder = find_encoder(d, c->info->encoder_id);
    if (c->crtc == -1 && c->encoder && c->encoder->crtc_id) {
        c->crtc = static_cast<int>(c->encoder->crtc_id);
    }
    if (c->crtc == -1) {
        ERROR("no CRTC drives connector %u: it is not shown (choose one: -s %u@<crtc_id>:%s)\n", c->id, c->id,
              c->mode_str);
        c->pipe = 0;
        return true;
    }
    c->pipe = crtc_index(d->resources, c->crtc);
    if (c->pipe < 0) {
        ERROR("no CRTC %d\n", c->crtc);
        return false;
    }
    return true;
}

// "<connector_id>:<mode>" or "<connector_id>@<crtc_id>:<mode>"; the mode name
// runs to the next white space and must fit the entry.
bool parse_connector_arg(const char* arg, connector* c) {
    if (!arg) {
        return false;
    }
    int end = 0;
    if (sscanf(arg, "%u:%63s%n", &c->id, c->mode_str, &end) != 2 &&
        sscanf(arg, "%u@%d:%63s%n", &c->id, &c->crtc, c->mode_str, &end) != 3) {
        return false;
    }
    const char next = arg[end];
    return next == '\0' || next == ' ' || next == '\t' || next == '\n' || next == '\v' || next == '\f' ||
           next == '\r';
}

// "-t" values: the container bits of the buffer objects.
struct TilingRow {
    int value;
    uint32_t bits;
};
const TilingRow kTilings[] = {{8, OMAP_BO_TILED_8}, {16, OMAP_BO_TILED_16}, {32, OMAP_BO_TILED_32}};

bool set_tiling(display_kms* d, const char* arg) {
    if (!arg) {
        return false;
    }
    int n = 32;  // "auto" picks the container by depth, as 32 does
    if (strcmp(arg, "auto") != 0 && sscanf(arg, "%d", &n) != 1) {
        return false;
    }
    for (const TilingRow& row : kTilings) {
        if (row.value == n) {
            d->bo_flags = (d->bo_flags & ~OMAP_BO_TILED_MASK) | row.bits;
            return true;
        }
    }
    return false;
}

// False (after the message) on an argument that cannot be used.
bool parse_kms_options(display_kms* d, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || argv[i][0] != '-') {
            continue;
        }
        const bool takes_value = !strcmp(argv[i], "-t") || !strcmp(argv[i], "-s");
        if (takes_value && (i + 1 >= argc || !argv[i + 1])) {
            ERROR_AT("disp_kms_open", "invalid arg: %s\n", argv[i]);
            return false;
        }
        if (!strcmp(argv[i], "-1")) {
            d->base.multiplanar = false;
        } else if (!strcmp(argv[i], "-t")) {
            if (!set_tiling(d, argv[i + 1])) {
                ERROR_AT("disp_kms_open", "invalid arg: %s\n", argv[i + 1]);
                return false;
            }
            argv[i++] = nullptr;
        } else if (!strcmp(argv[i], "-s")) {
            if (d->connectors_count == MAX_CONNECTORS) {
                ERROR_AT("disp_kms_open", "invalid arg: %s\n", argv[i + 1]);
                return false;
            }
            connector* c = &d->connector[d->connectors_count++];
            c->crtc = -1;
            c->arg = argv[i + 1];
            if (!parse_connector_arg(argv[i + 1], c)) {
                ERROR_AT("disp_kms_open", "invalid arg: %s\n", argv[i + 1]);
                return false;
            }
            d->bo_flags |= OMAP_BO_SCANOUT;
            argv[i++] = nullptr;
        } else if (!strcmp(argv[i], "-nm")) {
            d->no_master = true;
            d->mastership = 1;
        } else {
            continue;
        }
        argv[i] = nullptr;
    }
    return true;
}

// ---- 4:2:0 pattern ------------------------------------------------------------

struct Yuv {
    uint8_t y, u, v;
};

Yuv pattern_color(uint32_t k, uint32_t width) {
    const uint32_t q = k / width, m = k % width;
    const uint32_t word = 0x130502u * (q >> 6) + 0x0A1120u * (m >> 6);
    const double r = (word >> 16) & 0xff, g = (word >> 8) & 0xff, b = word & 0xff;
    // Truncation toward zero; the values stay within 0..255 for byte colours.
    const uint32_t y = static_cast<uint32_t>(static_cast<int64_t>(0.299 * r + 0.587 * g + 0.114 * b));
    const uint32_t u = static_cast<uint32_t>(static_cast<int64_t>(128 + (b - y) * 0.565));
    const uint32_t v = static_cast<uint32_t>(static_cast<int64_t>(128 + (r - y) * 0.713));
    return {static_cast<uint8_t>(y), static_cast<uint8_t>(u), static_cast<uint8_t>(v)};
}

uint32_t pattern_word(uint32_t k, uint32_t width) {
    return 0x130502u * ((k / width) >> 6) + 0x0A1120u * ((k % width) >> 6);
}

// Chroma rows advance by the chroma plane's own pitch (pitches[1]; the luma
// pitch again for single-plane NV12). Half the luma pitch, or the luma pitch
// for interleaved chroma, is one byte longer than a chroma row when the width
// is odd, and the last rows would run past the plane.
void fill420(const struct buffer* buf, uint8_t* luma, uint8_t* u, uint8_t* v, uint32_t step, int n) {
    const uint32_t p = buf->pitches[0];
    const uint32_t chroma_pitch = buf->pitches[1];
    for (uint32_t r = 0; r < buf->height; r += 2) {
        for (uint32_t c = 0; c < buf->width; c += 2) {
            const Yuv col = pattern_color(static_cast<uint32_t>(n) + r + c, buf->width);
            const bool right = c + 1 < buf->width, below = r + 1 < buf->height;
            luma[r * p + c] = col.y;
            if (right) {
                luma[r * p + c + 1] = col.y;
            }
            if (below) {
                luma[(r + 1) * p + c] = col.y;
            }
            if (!right || !below) {
                continue;  // an odd edge has no chroma sample of its own
            }
            luma[(r + 1) * p + c + 1] = col.y;
            const uint32_t off = chroma_pitch * (r / 2) + (c / 2) * step;
            u[off] = col.u;
            v[off] = col.v;
        }
    }
}

void fill_argb(const struct buffer* buf, uint8_t* map, int n) {
    for (uint32_t r = 0; r < buf->height; ++r) {
        uint32_t* row = reinterpret_cast<uint32_t*>(map + r * buf->pitches[0]);
        for (uint32_t c = 0; c < buf->width; ++c) {
            row[c] = pattern_word(static_cast<uint32_t>(n) + r + c, buf->width);
        }
    }
}

// Two pixels share one Y, U, Y, V group: a row holds 2 bytes per pixel.
void fill_yuyv(const struct buffer* buf, uint8_t* map, int n) {
    for (uint32_t r = 0; r < buf->height; ++r) {
        uint8_t* row = map + r * buf->pitches[0];
        for (uint32_t c = 0; c < buf->width; c += 2) {
            const Yuv col = pattern_color(static_cast<uint32_t>(n) + r + c, buf->width);
            uint8_t* px = row + 2 * c;
            px[0] = col.y;
            px[1] = col.u;
            if (c + 1 < buf->width) {
                px[2] = col.y;
                px[3] = col.v;
            }
        }
    }
}

}  // namespace

// ---- public operations ----------------------------------------------------------

void disp_kms_usage(void) {
    MSG("KMS Display Options:\n");
    MSG("\t-1 \t\tforce single-plane buffers\n");
    MSG("\t-t <tiled-mode>\t8, 16, 32, or auto\n");
    MSG("\t-s <connector_id>:<mode>\tset a mode\n");
    MSG("\t-s <connector_id>@<crtc_id>:<mode>\tset a mode\n");
}

void disp_usage(void) {
    MSG("Generic Display options:\n");
    MSG("\t--debug\tTurn on debug messages.\n");
    MSG("\t--fps <fps>\tforce playback rate (0 means \"do not force\")\n");
    MSG("\t--no-post\tDo not post buffers (disables screen updates) for benchmarking. Rate can still be "
        "controlled.\n");
    disp_kms_usage();
}

struct display* disp_kms_open(int argc, char** argv) {
    display_kms* d = static_cast<display_kms*>(calloc(1, sizeof(*d)));
    if (!d) {
        ERROR("allocation failed\n");
        return nullptr;
    }
    if (global_fd == 0) {
        const int fd = drmOpen("omapdrm", nullptr);
        if (fd < 0) {
            ERROR("could not open drm device: %s (%d)\n", strerror(errno), errno);
            free(d);
            return nullptr;
        }
        global_fd = fd;
    }
    struct display* disp = &d->base;
    disp->fd = global_fd;
    ndisplays++;

    disp->dev = omap_device_new(disp->fd);
    if (!disp->dev) {
        ERROR("couldn't create device\n");
        return abandon_open(d);
    }
    disp->get_buffers = get_buffers;
    disp->get_vid_buffers = get_vid_buffers;
    disp->post_buffer = post_buffer;
    disp->post_vid_buffer = post_vid_buffer;
    disp->close = close_kms;
    disp->disp_free_buf = free_buffers;

    d->resources = drmModeGetResources(disp->fd);
    if (!d->resources) {
        ERROR("drmModeGetResources failed: %s\n", strerror(errno));
        return abandon_open(d);
    }
    d->plane_resources = drmModeGetPlaneResources(disp->fd);
    if (!d->plane_resources) {
        ERROR("drmModeGetPlaneResources failed: %s\n", strerror(errno));
        return abandon_open(d);
    }

    list_init(&disp->unlocked);
    disp->multiplanar = true;
    if (!parse_kms_options(d, argc, argv)) {
        return abandon_open(d);
    }

    disp->width = 0;
    disp->height = 0;
    for (uint32_t i = 0; i < d->connectors_count; ++i) {
        connector* c = &d->connector[i];
        if (!connector_find_mode(d, c)) {
            // A screen that does not exist is as wrong as an option that does not.
            ERROR_AT("disp_kms_open", "invalid arg: %s\n", c->arg);
            return abandon_open(d);
        }
        disp->width += c->mode->hdisplay;
        if (disp->height < c->mode->vdisplay) {
            disp->height = c->mode->vdisplay;
        }
    }

    disp->overlay_p.id = 20;
    disp->overlay_p.z_val = 3;
    disp->overlay_p.glo_alp = 255;
    disp->overlay_p.pre_mul_alp = 0;

    MSG("display : using %d connectors, %dx%d\n", d->connectors_count, disp->width, disp->height);
    return disp;
}

struct display* disp_open(int argc, char** argv) {
    int fps = 0;
    bool no_post = false;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) {
            continue;
        }
        if (!strcmp(argv[i], "--debug")) {
            debug = 1;
            MSG("Enabling dynamic debug.\n");
        } else if (!strcmp(argv[i], "--fps")) {
            if (i + 1 >= argc || !parse_fps(argv[i + 1], &fps)) {
                ERROR("invalid arg: %s\n", value_or_option(argv, argc, i));
                return nullptr;
            }
            MSG("Forcing playback rate at %d fps.\n", fps);
            argv[i++] = nullptr;
        } else if (!strcmp(argv[i], "--no-post")) {
            MSG("Disabling buffers posting.\n");
            no_post = true;
        } else {
            continue;
        }
        argv[i] = nullptr;
    }

    struct display* disp = disp_kms_open(argc, argv);
    if (!disp) {
        ERROR("unable to create display\n");
        return nullptr;
    }
    disp->rtctl.fps = fps;
    if (no_post) {
        disp->post_buffer = post_nothing;
        disp->post_vid_buffer = post_vid_nothing;
    }
    return disp;
}

struct buffer** disp_get_vid_buffers(struct display* disp, uint32_t n, uint32_t fourcc, uint32_t w,
                                     uint32_t h) {
    struct buffer** bufs = disp->get_vid_buffers(disp, n, fourcc, w, h);
    if (bufs) {
        list_init(&disp->unlocked);
        for (uint32_t i = 0; i < n; ++i) {
            list_add(&bufs[i]->unlocked, &disp->unlocked);
        }
    }
    return bufs;
}

struct buffer* disp_get_vid_buffer(struct display* disp) {
    if (list_is_empty(&disp->unlocked)) {
        return nullptr;
    }
    struct buffer* buf = buffer_of_link(disp->unlocked.prev);
    list_del(&buf->unlocked);
    // Waits until the display and the VPE are done with it.
    omap_bo_cpu_prep(buf->bo[0], OMAP_GEM_WRITE);
    omap_bo_cpu_fini(buf->bo[0], OMAP_GEM_WRITE);
    return buf;
}

void disp_put_vid_buffer(struct display* disp, struct buffer* buf) {
    list_add(&buf->unlocked, &disp->unlocked);
}

int disp_post_buffer(struct display* disp, struct buffer* buf) {
    const int ret = disp->post_buffer(disp, buf);
    if (ret == 0) {
        maintain_playback_rate(&disp->rtctl);
    }
    return ret;
}

int disp_post_vid_buffer(struct display* disp, struct buffer* buf, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h) {
    const int ret = disp->post_vid_buffer(disp, buf, x, y, w, h);
    if (ret == 0) {
        maintain_playback_rate(&disp->rtctl);
    }
    return ret;
}

void disp_free_buffers(struct display* disp, uint32_t n) { disp->disp_free_buf(disp, n); }

struct buffer* alloc_buffer(struct display* disp, uint32_t fourcc, uint32_t w, uint32_t h, bool addfb) {
    display_kms* d = to_kms(disp);
    buffer_kms* bk = static_cast<buffer_kms*>(calloc(1, sizeof(*bk)));
    if (!bk) {
        ERROR("allocation failed\n");
        return nullptr;
    }
    struct buffer* buf = &bk->base;
    buf->fourcc = fourcc;
    buf->width = w;
    buf->height = h;
    buf->multiplanar = true;
    buf->nbo = 1;
    buf->noScale = false;
    list_init(&buf->unlocked);

    if (!known_format(fourcc)) {
        ERROR("invalid format: 0x%08x\n", fourcc);
        free(bk);
        return nullptr;
    }
    uint32_t drm_format = 0;
    uint32_t handles[4] = {0, 0, 0, 0}, offsets[4] = {0, 0, 0, 0};
    if (!alloc_planes(d, buf, &drm_format, handles, offsets)) {
        destroy_buffer(d, bk);
        return nullptr;
    }
    if (addfb) {
        const int ret =
            drmModeAddFB2(disp->fd, w, h, drm_format, handles, buf->pitches, offsets, &bk->fb_id, 0);
        if (ret) {
            ERROR("drmModeAddFB2 failed: %s (%d)\n", strerror(errno), ret);
            destroy_buffer(d, bk);
            return nullptr;
        }
    }
    return buf;
}

void free_buffers(struct display* disp, uint32_t n) {
    if (!disp->buf) {
        return;
    }
    // An array of unknown length may be one released before: walking or
    // freeing it again would touch memory that is no longer the caller's.
    uint32_t entries = 0;
    if (!forget_array(to_kms(disp), disp->buf, &entries)) {
        ERROR("not a buffer array of this display: %p\n", static_cast<void*>(disp->buf));
        return;
    }
    const uint32_t count = std::min(n, entries);
    for (uint32_t i = 0; i < count; ++i) {
        if (disp->buf[i]) {
            release_objects(disp->buf[i]);
        }
    }
    free(disp->buf);
    disp->buf = nullptr;
}

// ---- overlay ------------------------------------------------------------------

void alloc_overlay_plane(struct display* disp, uint32_t fourcc, int x, int y, int w, int h) {
    disp->overlay_p.x = x;
    disp->overlay_p.y = y;
    disp->overlay_p.xres = w;
    disp->overlay_p.yres = h;
    disp->overlay_p_bo = alloc_buffer(disp, fourcc, w, h, true);
    if (!disp->overlay_p_bo) {
        ERROR("create test buffer for plane1 failed\n\n");
        return;
    }
    disp->overlay_p_bo->noScale = true;
    DBG("set_plane1\n\n");
}

void free_overlay_plane(struct display* disp) {
    if (disp->overlay_p_bo) {
        release_objects(disp->overlay_p_bo);
    }
}

void update_overlay_disp(struct display* disp) {
    display_kms* d = to_kms(disp);
    const struct buffer* buf = disp->overlay_p_bo;
    if (!buf || d->connectors_count == 0 || !usable(d->connector[0])) {
        return;
    }
    const connector& c = d->connector[0];
    const struct plane& p = disp->overlay_p;
    const uint32_t fb_id = to_kms(disp->overlay_p_bo)->fb_id;
    if (buf->noScale) {
        if (drmModeSetPlane(disp->fd, p.id, c.crtc, fb_id, 0, p.x, p.y, p.xres, p.yres, 0, 0, p.xres << 16,
                            p.yres << 16)) {
            ERROR("failed to update overlay (noscale)\n\n");
        }
    } else {
        if (drmModeSetPlane(disp->fd, p.id, c.crtc, fb_id, 0, 0, 0, c.mode->hdisplay, c.mode->vdisplay,
                            p.x << 16, p.y << 16, p.xres << 16, p.yres << 16)) {
            ERROR("failed to update overlay (scale)\n\n");
        }
    }
}

void set_z_order(struct display* disp, uint32_t plane_id) {
    const uint32_t val = plane_id == disp->overlay_p.id ? disp->overlay_p.z_val : 0;
    DBG("z-order plane_id:%d, val:%d\n\n", plane_id, val);
    drmModeObjectSetProperty(disp->fd, plane_id, DRM_MODE_OBJECT_PLANE, 7, val);
}

void set_global_alpha(struct display* disp, uint32_t plane_id) {
    const uint32_t val = plane_id == disp->overlay_p.id ? disp->overlay_p.glo_alp : 127;
    DBG("set_global_alpha plane_id:%d, val:%d\n\n", plane_id, val);
    drmModeObjectSetProperty(disp->fd, plane_id, DRM_MODE_OBJECT_PLANE, 8, val);
}

void set_pre_multiplied_alpha(struct display* disp, uint32_t plane_id) {
    const uint32_t val = plane_id == disp->overlay_p.id ? disp->overlay_p.pre_mul_alp : 0;
    drmModeObjectSetProperty(disp->fd, plane_id, DRM_MODE_OBJECT_PLANE, 9, val);
}

// ---- CPU access and patterns ------------------------------------------------------

int get_framebuf(struct buffer* buf, unsigned char* fb_ptr[2]) {
    if (!buf || !fb_ptr) {
        ERROR("Invalid param\n\n");
        return -1;
    }
    if (buf->nbo == 1) {
        fb_ptr[0] = static_cast<unsigned char*>(omap_bo_map(buf->bo[0]));
        return fb_ptr[0] ? 0 : -1;
    }
    if (buf->nbo == 2) {
        fb_ptr[0] = static_cast<unsigned char*>(omap_bo_map(buf->bo[0]));
        fb_ptr[1] = static_cast<unsigned char*>(omap_bo_map(buf->bo[1]));
        return fb_ptr[0] && fb_ptr[1] ? 0 : -1;
    }
    MSG("[%s] not yet support (nbo:%d, format: %.4s)\n\n", __func__, buf->nbo, FourccText(buf->fourcc).s);
    return -1;
}

struct buffer* disp_get_fb(struct display* disp) {
    struct buffer** bufs = disp->get_buffers(disp, 1);
    if (!bufs) {
        return nullptr;
    }
    fill(bufs[0], 42);
    disp_post_buffer(disp, bufs[0]);
    return bufs[0];
}

void fill(struct buffer* buf, int n) {
    const int nbo = buf->nbo < 0 ? 0 : (buf->nbo > 4 ? 4 : buf->nbo);
    for (int i = 0; i < nbo; ++i) {
        omap_bo_cpu_prep(buf->bo[i], OMAP_GEM_WRITE);
    }

    uint8_t* maps[3] = {nullptr, nullptr, nullptr};
    for (int i = 0; i < nbo && i < 3; ++i) {
        maps[i] = static_cast<uint8_t*>(omap_bo_map(buf->bo[i]));
    }

    if (!maps[0]) {
        // nothing mapped: nothing to draw into
    } else if (buf->fourcc == 0) {
        fill_argb(buf, maps[0], n);
    } else if (buf->fourcc == V4L2_PIX_FMT_YUYV) {
        fill_yuyv(buf, maps[0], n);
    } else if (buf->fourcc == V4L2_PIX_FMT_NV12 && nbo == 2 && maps[1]) {
        fill420(buf, maps[0], maps[1], maps[1] + 1, 2, n);
    } else if (buf->fourcc == V4L2_PIX_FMT_NV12 && nbo == 1) {
        // Single-plane NV12: chroma follows the luma in the same object.
        uint8_t* chroma = maps[0] + buf->width * buf->height;
        fill420(buf, maps[0], chroma, chroma + 1, 2, n);
    } else if (buf->fourcc == FOURCC_I420 && nbo == 3 && maps[1] && maps[2]) {
        fill420(buf, maps[0], maps[1], maps[2], 1, n);
    } else {
        ERROR("invalid format: 0x%08x\n", buf->fourcc);
    }

    for (int i = 0; i < nbo; ++i) {
        omap_bo_cpu_fini(buf->bo[i], OMAP_GEM_WRITE);
    }
}
