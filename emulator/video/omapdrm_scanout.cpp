// What omapdrm's CRTCs show: the framebuffer slice a mode set or flip put on a
// CRTC, with the overlay planes scaled onto it and blended by z-order and global
// alpha; the pictures tests ask for and the dumps of every mode set, flip and
// overlay update. The ioctl model (omapdrm.cpp) changes the state and calls
// dumpScreen/dump after each change; this only reads it.

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/real.h"
#include "omapdrm.h"
#include "png_image.h"

namespace board {

namespace {

void blend(pixels::BgrImage& dst, const pixels::BgrImage& src, const DrmPlaneState& p) {
    const uint32_t alpha = static_cast<uint32_t>(std::min<uint64_t>(p.globalAlpha, 255));
    for (uint32_t y = 0; y < p.crtcH; ++y) {
        // Rows and columns that fall off the screen are skipped one at a time, so a plane partly
        // outside the CRTC still shows its visible part.
        const int64_t dy = int64_t{p.crtcY} + y;
        if (dy < 0 || dy >= dst.height) {
            continue;
        }
        // Source row for screen row y: a 100-row picture stretched over crtcH 200 reads row
        // 199·100/200 = 99 at y 199. With crtcH 0 the loop is empty, so the division is never
        // reached.
        const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * src.height / p.crtcH);
        for (uint32_t x = 0; x < p.crtcW; ++x) {
            const int64_t dx = int64_t{p.crtcX} + x;
            if (dx < 0 || dx >= dst.width) {
                continue;
            }
            const uint32_t sx = static_cast<uint32_t>(uint64_t{x} * src.width / p.crtcW);
            const uint8_t* s = &src.pixels[(size_t{sy} * src.width + sx) * 3];
            uint8_t* d = &dst.pixels[(static_cast<size_t>(dy) * dst.width + static_cast<size_t>(dx)) * 3];
            for (int c = 0; c < 3; ++c) {
                d[c] = static_cast<uint8_t>((s[c] * alpha + d[c] * (255 - alpha) + 127) / 255);
            }
        }
    }
}

}  // namespace

bool OmapDrm::frameOf(const Framebuffer& fb, pixels::Frame& frame) const {
    // Reset first so that after a failure planes[i].data is set only for planes actually mapped,
    // which unmapFrame relies on.
    frame = pixels::Frame{};
    frame.fourcc = fb.format;
    frame.width = fb.width;
    frame.height = fb.height;
    const int planes = pixels::semiPlanar(fb.format) ? 2 : 1;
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

// Undoes frameOf's mappings: each mapped plane's pointer is moved back by its offset to the
// mapping's base, then unmapped with the whole object size.
void unmapFrame(const pixels::Frame& frame, const size_t sizes[2], const uint32_t offsets[2]) {
    for (int i = 0; i < 2; ++i) {
        if (frame.planes[i].data) {
            real::munmap(frame.planes[i].data - offsets[i], sizes[i]);
        }
    }
}

}  // namespace

bool OmapDrm::readRegion(const Framebuffer& fb, pixels::Rect region, pixels::BgrImage& image) const {
    pixels::Frame src;
    const bool ok = frameOf(fb, src);
    const size_t sizes[2] = {fb.objects[0] ? fb.objects[0]->size : 0,
                             fb.objects[1] ? fb.objects[1]->size : 0};
    if (ok) {
        image.width = region.width;
        image.height = region.height;
        image.pixels.assign(size_t{image.width} * image.height * 3, 0);
        pixels::Frame dst = pixels::asFrame(image);
        pixels::convert(src, region, dst);
    }
    // Runs whether or not frameOf succeeded, to release any plane it mapped before failing.
    unmapFrame(src, sizes, fb.offsets.data());
    return ok;
}

bool OmapDrm::planeLocked(const DrmPlaneState& p, pixels::BgrImage& image) const {
    const Framebuffer* fb = framebuffer(p.fb);
    if (!fb || !p.srcW || !p.srcH) {
        return false;
    }
    // Plane source coordinates are 16.16 fixed point and the shift drops the fraction. srcW 320 <<
    // 16 gives 320 columns; a source less than one whole pixel wide gives width 0 and false.
    return readRegion(*fb, {p.srcX >> 16, p.srcY >> 16, p.srcW >> 16, p.srcH >> 16}, image) && image.width &&
           image.height;
}

bool OmapDrm::screenLocked(uint32_t crtcId, pixels::BgrImage& image) const {
    const DrmCrtcState* crtc = const_cast<OmapDrm*>(this)->crtcState(crtcId);
    if (!crtc || !crtc->modeValid) {
        return false;
    }
    const Framebuffer* fb = framebuffer(crtc->fb);
    if (!fb) {
        return false;
    }
    // The CRTC's scanout window at x, y with the mode's size; convert clips it to the framebuffer
    // and stretches what is left over the whole mode.
    if (!readRegion(*fb, {crtc->x, crtc->y, crtc->mode.hdisplay, crtc->mode.vdisplay}, image)) {
        return false;
    }
    std::vector<const DrmPlaneState*> shown;
    for (const DrmPlaneState& p : planes_) {
        if (p.crtc == crtcId && p.fb) {
            shown.push_back(&p);
        }
    }
    // Stable, so planes of equal zorder keep planes_ order. Blending lowest first leaves the
    // highest zorder on top; a plane that cannot be read is skipped and the screen still succeeds.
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
    // With no directory nothing is rendered. Unlike screenImage, this takes no lock itself.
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
    // One counter across all dumps, six digits, so files sort in the order of changes, e.g.
    // screen-32-000007.png. It advances only on success.
    snprintf(name, sizeof(name), "-%06u.png", dumpCount_++);
    savePng(dumpDir_ + "/" + file + name, image);
}

// ---- pictures for tests -------------------------------------------------------------

bool OmapDrm::screenImage(uint32_t crtcId, pixels::BgrImage& image) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return screenLocked(crtcId, image);
}

bool OmapDrm::planeImage(uint32_t planeId, pixels::BgrImage& image) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const DrmPlaneState* p = const_cast<OmapDrm*>(this)->planeState(planeId);
    return p && planeLocked(*p, image);
}

bool OmapDrm::saveScreen(uint32_t crtcId, const std::string& path) const {
    pixels::BgrImage image;
    // The lock is held only inside screenImage, so the PNG is written after it is released.
    return screenImage(crtcId, image) && savePng(path, image);
}

bool OmapDrm::saveOverlay(uint32_t planeId, const std::string& path) const {
    pixels::BgrImage image;
    return planeImage(planeId, image) && savePng(path, image);
}

void OmapDrm::setDumpDir(const std::string& dir) {
    // Under mutex_ because dumpScreen reads dumpDir_.
    std::lock_guard<std::mutex> lock(mutex_);
    dumpDir_ = dir;
}

}  // namespace board
