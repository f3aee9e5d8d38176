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
//   connector 4 (HDMI, encoder 14 on CRTC 18): modes "1280x720", "1920x1080", "800x600"
//   connector 5 (LCD, encoder 15 on CRTC 19): mode "800x480"
//   connector 6 (HDMI, disconnected, no modes)
//   CRTCs 18 (pipe 0) and 19 (pipe 1); planes 16, 17 and 20, each for both CRTCs;
//   plane properties 7 "zorder" (0..3), 8 "global_alpha" (0..255),
//   9 "pre_mult_alpha" (0..1).

#include <drm.h>
#include <drm_mode.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"
#include "ioctl_faults.h"
#include "pixel_formats.h"
#include "shared_memory.h"

namespace board {

struct DrmCrtcState {
    uint32_t id = 0;
    uint32_t fb = 0;
    uint32_t x = 0, y = 0;
    bool modeValid = false;
    drm_mode_modeinfo mode{};
    uint32_t connector = 0;
    uint32_t flips = 0;  // page flips done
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
    int open(const Node& node, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    void* mmap(void* addr, size_t length, int prot, int flags, int fd, int64_t offset) override;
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
        uint32_t id, type, encoder;
        std::vector<drm_mode_modeinfo> modes;
    };
    struct Encoder {
        uint32_t id, crtc, possibleCrtcs;
    };
    struct File {
        int readEnd;
        OwnedFd writeEnd;
        bool master;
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
    int pageFlip(const File& file, const drm_mode_crtc_page_flip* f);
    int setPlane(const File& file, const drm_mode_set_plane* p);
    int setProperty(const File& file, const drm_mode_obj_set_property* p);
    int gemNew(void* arg);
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
