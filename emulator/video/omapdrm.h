#ifndef BOARD_EMULATOR_OMAPDRM_H
#define BOARD_EMULATOR_OMAPDRM_H

// The display controller as the "omapdrm" DRM driver on "/dev/dri/card0".
//
// The program gets the read end of a pipe: libdrm's ioctls reach the model, and
// page-flip events are written into the pipe, so select() and drmHandleEvent()
// work unchanged. GEM buffer objects are memfds: mmap of the DRM descriptor at an
// object's offset maps the memfd, and a PRIME export hands out a descriptor of the
// same memfd, which the camera and VPE models accept as a dma-buf.
//
// Topology:
//   connector 4 (HDMI-A-1, encoder 14 on CRTC 18): modes "1280x720" (preferred),
//     "1920x1080", "800x600"
//   connector 5 (LVDS-1, encoder 15 on CRTC 19): mode "800x480" (preferred)
//   connector 6 (HDMI-A-2, disconnected, no modes)
//   CRTCs 18 (pipe 0) and 19 (pipe 1), gamma tables of 256 entries; planes 16, 17
//   and 20, each for both CRTCs; connector property 1 "DPMS"; plane properties
//   3 "type" (immutable: overlay), 7 "zorder" (0..3), 8 "global_alpha" (0..255),
//   9 "pre_mult_alpha" (0..1).
//
// Timing: a lit CRTC has a vertical blank every htotal x vtotal / clock of its
// mode, counted from its mode set. A page flip completes at the next one (its
// event carries that blank's number and time); a second flip before then is
// refused with EBUSY. Plane and property changes on a lit CRTC wait for the next
// blank, as the kernel's blocking commits do. On the real clock an event is
// written into the descriptor when it is due: by the next call on the device,
// or by the wait (select, poll, a blocking read) the program makes for it; no
// thread, since programs under qemu-user cannot start one. On the virtual clock
// the event is written at once and reading it moves the clock to its time, and
// a blocking call moves the clock instead of sleeping.

#include <drm.h>
#include <drm_mode.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/ioctl_faults.h"
#include "core/shared_memory.h"
#include "pixel_formats.h"

namespace board {

struct DrmCrtcState {
    uint32_t id = 0;
    uint32_t fb = 0;
    uint32_t x = 0, y = 0;
    bool modeValid = false;
    drm_mode_modeinfo mode{};
    uint32_t connector = 0;
    uint32_t flips = 0;  // page flips done
    // Vertical blanks: number `vblankBase` at `vblankZeroNs` (the mode set), one
    // every `vblankPeriodNs` after; the last commit completes at `busyUntilNs`.
    uint32_t vblankBase = 0;
    int64_t vblankZeroNs = 0;
    int64_t vblankPeriodNs = 0;
    int64_t busyUntilNs = 0;
};

struct DrmPlaneState {
    uint32_t id = 0;
    uint32_t possibleCrtcs = 0;
    uint32_t crtc = 0;
    uint32_t fb = 0;
    int32_t crtcX = 0, crtcY = 0;
    uint32_t crtcW = 0, crtcH = 0;
    uint32_t srcX = 0, srcY = 0, srcW = 0, srcH = 0;  // 16.16 fixed point
    uint64_t zorder = 0, globalAlpha = 255, preMultAlpha = 0;
};

struct DrmPropertyWrite {
    uint32_t object;
    uint32_t objectType;
    uint32_t property;
    uint64_t value;
};

class OmapDrm : public Device {
public:
    static OmapDrm& instance();

    const char* name() const override { return "OmapDrm"; }
    NodeList nodes() const override;
    const std::vector<IdentityFile>& identityFiles() const override;
    int open(const Node& node, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) override;
    int64_t pendingEventNs(int fd) override;
    void reset() override;
    void configureFromEnvironment() override;

    // State as the program left it.
    DrmCrtcState crtc(uint32_t id) const;
    DrmPlaneState plane(uint32_t id) const;
    std::vector<DrmPropertyWrite> propertyWrites() const;
    bool isMaster(int fd) const;
    size_t objectCount() const;
    size_t framebufferCount() const;
    // CPU prepare / finish calls seen for the object with this handle.
    int cpuPrepCount(uint32_t handle) const;
    int cpuFiniCount(uint32_t handle) const;

    // What CRTC `crtcId` shows (its framebuffer slice with the planes on it,
    // blended by z-order and global alpha), and what a plane shows (its source
    // rectangle). False when nothing is shown there.
    bool screenImage(uint32_t crtcId, pixels::BgrImage& image) const;
    bool planeImage(uint32_t planeId, pixels::BgrImage& image) const;
    bool saveScreen(uint32_t crtcId, const std::string& path) const;
    bool saveOverlay(uint32_t planeId, const std::string& path) const;
    // Every mode set and flip then writes screen-<crtc>-<n>.png, every plane set
    // of the overlay plane (20) overlay-<n>.png, into `dir` ("" stops it).
    void setDumpDir(const std::string& dir);

    // Topology changes for tests: the connector's current encoder (0: none),
    // and the CRTC an encoder reports (0: none, as for a screen not lit at boot).
    void setConnectorEncoder(uint32_t connector, uint32_t encoder);
    void setEncoderCrtc(uint32_t encoder, uint32_t crtc);

    // Faults until reset().
    void failIoctl(unsigned long request, int err, int times = 1, int skip = 0);
    // Flips are done but their events never arrive.
    void dropFlipEvents(bool drop);
    // The next `times` reads of the event descriptor fail with `err` (the
    // events stay queued).
    void failEventReads(int err, int times = 1);

    static constexpr uint32_t kOverlayPlane = 20;
    struct PropertyDef;
    static constexpr uint32_t kGammaSize = 256;
    // The event space of one open file, as the kernel's: events not yet read
    // beyond it make a request for another fail with ENOMEM.
    static constexpr int kEventSpace = 4096;

private:
    struct Object {
        uint32_t handle;
        OwnedFd memory;
        size_t size;
        uint32_t flags;
        int cpuPrep = 0;
        int cpuFini = 0;
    };
    struct Framebuffer {
        uint32_t id, width, height, format;
        std::array<std::shared_ptr<Object>, 4> objects;
        std::array<uint32_t, 4> pitches, offsets;
    };
    struct Connector {
        uint32_t id, type;
        uint32_t encoder;  // the one it is routed through now (0: none)
        std::vector<drm_mode_modeinfo> modes;
        uint32_t possibleEncoder;  // the one it can be routed through
        uint64_t dpms = 0;         // DRM_MODE_DPMS_ON
    };
    struct Encoder {
        uint32_t id, crtc, possibleCrtcs;
    };
    struct File {
        int readEnd;
        OwnedFd writeEnd;
        bool master;
        int eventSpace = kEventSpace;
        int64_t eventsDueNs = 0;  // virtual clock: time of the latest event written
    };
    struct QueuedEvent {
        int64_t dueNs;
        int readEnd;
        drm_event_vblank event;
    };

    OmapDrm();
    int dispatch(File& file, unsigned long request, void* arg);
    int version(drm_version* v);
    int getResources(drm_mode_card_res* r);
    int getPlaneResources(drm_mode_get_plane_res* r);
    int getConnector(drm_mode_get_connector* c);
    int getEncoder(drm_mode_get_encoder* e);
    int getPlane(drm_mode_get_plane* p);
    int addFramebuffer(drm_mode_fb_cmd2* f);
    int removeFramebuffer(const uint32_t* id);
    int setCrtc(const File& file, drm_mode_crtc* c);
    int pageFlip(File& file, const drm_mode_crtc_page_flip* f);
    int setPlane(const File& file, const drm_mode_set_plane* p);
    int setProperty(const File& file, const drm_mode_obj_set_property* p);
    int getCrtc(drm_mode_crtc* c);
    int getCap(drm_get_cap* c) const;
    int setClientCap(const drm_set_client_cap* c) const;
    int getObjectProperties(drm_mode_obj_get_properties* p);
    int getProperty(drm_mode_get_property* p) const;
    int createDumb(drm_mode_create_dumb* d);
    int mapDumb(drm_mode_map_dumb* d);
    int destroyDumb(const drm_mode_destroy_dumb* d);
    int waitVblank(File& file, drm_wait_vblank* w);
    int gamma(const File& file, drm_mode_crtc_lut* lut, bool set);
    int dirtyFb(const drm_mode_fb_dirty_cmd* d) const;
    int gemNew(void* arg);
    int newObject(size_t size, uint32_t flags, uint32_t* handle);
    // Properties of an object: 0 and the list, or the errno of the lookup.
    int propertiesOf(uint32_t id, uint32_t type, std::vector<const PropertyDef*>* props,
                     uint32_t* objectType);
    uint64_t propertyValue(uint32_t objectId, const PropertyDef& prop);
    int copyProperties(uint32_t objectId, const std::vector<const PropertyDef*>& props, uint64_t idsPtr,
                       uint64_t valuesPtr, uint32_t* count);
    // A mode set moves the connector's encoder onto `crtc`, away from any other.
    void routeEncoder(Connector& conn, DrmCrtcState& crtc);
    // A blocking commit on a lit CRTC: after any pending one, at the next blank.
    void commitBlocking(DrmCrtcState& crtc);
    void queueEvent(File& file, const drm_event_vblank& event, int64_t dueNs);
    void deliverDue(int64_t nowNs);
    void waitUntil(int64_t dueNs) const;
    int gemInfo(void* arg);
    int gemCpu(void* arg, bool prep);
    int gemClose(const drm_gem_close* c);
    int primeExport(drm_prime_handle* p);

    File* fileOf(int fd);
    std::shared_ptr<Object> object(uint32_t handle) const;
    const Framebuffer* framebuffer(uint32_t id) const;
    DrmCrtcState* crtcState(uint32_t id);
    DrmPlaneState* planeState(uint32_t id);
    const Connector* connector(uint32_t id) const;
    bool frameOf(const Framebuffer& fb, pixels::Frame& frame) const;
    // `image` becomes `region` of the framebuffer; false when it cannot be read.
    bool readRegion(const Framebuffer& fb, pixels::Rect region, pixels::BgrImage& image) const;
    bool screenLocked(uint32_t crtcId, pixels::BgrImage& image) const;
    bool planeLocked(const DrmPlaneState& p, pixels::BgrImage& image) const;
    // With a dump directory set: the picture CRTC `crtcId` shows now.
    void dumpScreen(uint32_t crtcId);
    void dump(const std::string& file, bool ok, const pixels::BgrImage& image);
    void powerOn();

    mutable std::mutex mutex_;
    std::vector<File> files_;
    std::map<uint32_t, std::shared_ptr<Object>> objects_;
    std::map<uint32_t, Framebuffer> framebuffers_;
    std::vector<Connector> connectors_;
    std::vector<Encoder> encoders_;
    std::vector<DrmCrtcState> crtcs_;
    std::vector<DrmPlaneState> planes_;
    std::vector<DrmPropertyWrite> propertyWrites_;
    std::vector<std::vector<uint16_t>> gamma_;  // per CRTC: red, green, blue
    std::vector<QueuedEvent> queued_;
    int64_t waitUntilNs_ = 0;  // set by a handler: the call returns at this time
    uint32_t nextHandle_ = 1;
    uint32_t nextFb_ = 100;
    IoctlFaults faults_;
    bool dropEvents_ = false;
    int readFault_ = 0;
    int readFaultsLeft_ = 0;
    std::string dumpDir_;
    uint32_t dumpCount_ = 0;
};

}  // namespace board

#endif
