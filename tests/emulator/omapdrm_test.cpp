// The omapdrm model as a DRM client sees it through raw ioctls: the errno of
// every refusal, pointers the caller got wrong, the vertical-blank clock behind
// page flips and WAIT_VBLANK, mode-set routing, properties, dumb buffers and
// gamma. The card's identity (sysfs, the /dev/dri listing) through libdrm's
// own device lookup, where libdrm is there.

#include "omapdrm.h"

#include <drm.h>
#include <drm_mode.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

#if TP_TEST_LIBDRM
#include <xf86drm.h>
#endif

namespace {

// Returns 0 on success or the errno of the failure, read immediately after the call, so tests can
// compare against an errno with a single EXPECT_EQ.
int xioctl(int fd, unsigned long request, void* arg) { return ioctl(fd, request, arg) == 0 ? 0 : errno; }

// DRM structures carry user pointers as 64-bit integers.
uint64_t ptr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Pixel format code given to ADDFB2 for 32-bit pixels, matching the bpp of 32 used for the dumb
// buffers.
constexpr uint32_t kAR24 = 0x34325241;  // 'AR24'
// 800x480 at 33.264 MHz, 1056 x 525: exactly 60 Hz.
constexpr int64_t kPanelPeriodNs = 1056LL * 525 * 1000000 / 33264;

// The model itself, for state no ioctl reports, such as a CRTC's flip count or a plane's zorder.
board::OmapDrm& drm() { return board::OmapDrm::instance(); }

// Opens /dev/dri/card0 on a reset board. Since DROP_MASTER succeeds in a later test, this open
// makes the descriptor master, which SETGAMMA and the property sets need.
class OmapDrmTest : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        fd_ = open("/dev/dri/card0", O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        board::reset();
    }

    // A framebuffer of w x h AR24 pixels.
    uint32_t framebuffer(uint32_t w, uint32_t h) {
        // Creates a dumb buffer and wraps it in a framebuffer, taking the handle and pitch the
        // kernel chose. It uses EXPECT rather than ASSERT because ASSERT cannot be used in a
        // function that returns a value.
        drm_mode_create_dumb dumb{};
        dumb.width = w;
        dumb.height = h;
        dumb.bpp = 32;
        EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_CREATE_DUMB, &dumb), 0);
        drm_mode_fb_cmd2 fb{};
        fb.width = w;
        fb.height = h;
        fb.pixel_format = kAR24;
        fb.handles[0] = dumb.handle;
        fb.pitches[0] = dumb.pitch;
        EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_ADDFB2, &fb), 0);
        return fb.fb_id;
    }

    // Offers room for four modes. count_modes comes back as the connector's real count, which
    // could be larger, so the loop also stops at 4. Returns a zeroed mode when no mode is marked
    // preferred, for example on a connector with no modes.
    drm_mode_modeinfo preferredMode(uint32_t connector) {
        drm_mode_modeinfo modes[4] = {};
        drm_mode_get_connector c{};
        c.connector_id = connector;
        c.count_modes = 4;
        c.modes_ptr = ptr(modes);
        EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCONNECTOR, &c), 0);
        for (uint32_t i = 0; i < c.count_modes && i < 4; ++i) {
            if (modes[i].type & DRM_MODE_TYPE_PREFERRED) return modes[i];
        }
        return drm_mode_modeinfo{};
    }

    // The connector array is a single element, the address of the parameter, which stays valid for
    // the length of the ioctl.
    int setMode(uint32_t crtc, uint32_t connector, uint32_t fb, const drm_mode_modeinfo& mode) {
        drm_mode_crtc set{};
        set.crtc_id = crtc;
        set.fb_id = fb;
        set.set_connectors_ptr = ptr(&connector);
        set.count_connectors = 1;
        set.mode_valid = 1;
        set.mode = mode;
        return xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &set);
    }

    // The LCD lit on CRTC 19 with its 60 Hz panel mode; the framebuffer shown.
    uint32_t lightPanel() {
        // Connector 5 is the LVDS connector, whose single preferred mode is the 60 Hz panel mode.
        // kPanelPeriodNs comes out as 16666666 ns after integer division.
        const uint32_t fb = framebuffer(800, 480);
        EXPECT_EQ(setMode(19, 5, fb, preferredMode(5)), 0);
        return fb;
    }

    int flip(uint32_t crtc, uint32_t fb, uint64_t userData) {
        drm_mode_crtc_page_flip f{};
        f.crtc_id = crtc;
        f.fb_id = fb;
        // With DRM_MODE_PAGE_FLIP_EVENT, each accepted flip queues one drm_event_vblank that
        // readEvent must drain.
        f.flags = DRM_MODE_PAGE_FLIP_EVENT;
        f.user_data = userData;
        return xioctl(fd_, DRM_IOCTL_MODE_PAGE_FLIP, &f);
    }

    drm_event_vblank readEvent() {
        drm_event_vblank ev{};
        // A read of exactly one event's size blocks until an event is queued and returns exactly
        // that event.
        EXPECT_EQ(read(fd_, &ev, sizeof(ev)), static_cast<ssize_t>(sizeof(ev)));
        return ev;
    }

    static int64_t eventNs(const drm_event_vblank& ev) {
        // Event times have microsecond resolution, which is why the timing checks allow 1000 ns
        // either way.
        return int64_t{ev.tv_sec} * 1000000000 + int64_t{ev.tv_usec} * 1000;
    }

    int fd_ = -1;
};

// ---- refusals ---------------------------------------------------------------------

TEST_F(OmapDrmTest, EachRefusalHasTheKernelsErrno) {
    // The dirty-framebuffer and flip cases need a framebuffer that exists, captured by value in
    // their lambdas.
    const uint32_t fb = framebuffer(64, 64);
    struct Case {
        const char* what;
        std::function<int(int)> call;
        int err;
    };
    const Case cases[] = {
        {"unknown capability",
         [](int fd) {
             drm_get_cap c{0xff, 0};
             return xioctl(fd, DRM_IOCTL_GET_CAP, &c);
         },
         EINVAL},
        {"atomic client",
         [](int fd) {
             drm_set_client_cap c{DRM_CLIENT_CAP_ATOMIC, 1};
             return xioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &c);
         },
         EOPNOTSUPP},
        {"universal planes 2",
         [](int fd) {
             // The only value this capability accepts is 1, as CapabilitiesAreOmapdrms shows.
             drm_set_client_cap c{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 2};
             return xioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &c);
         },
         EINVAL},
        {"unknown client capability",
         [](int fd) {
             drm_set_client_cap c{99, 1};
             return xioctl(fd, DRM_IOCTL_SET_CLIENT_CAP, &c);
         },
         EINVAL},
        {"CRTC that is none",
         [](int fd) {
             drm_mode_crtc c{};
             // ID 20 is the overlay plane, so an object with this ID exists but is not a CRTC, and
             // the answer is ENOENT.
             c.crtc_id = 20;
             return xioctl(fd, DRM_IOCTL_MODE_GETCRTC, &c);
         },
         ENOENT},
        {"unknown property",
         [](int fd) {
             drm_mode_get_property p{};
             // The only property IDs this test relies on are 1, 3, 7, 8 and 9, so 2 matches no
             // property.
             p.prop_id = 2;
             return xioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &p);
         },
         ENOENT},
        {"properties of an unknown object",
         [](int fd) {
             drm_mode_obj_get_properties p{};
             p.obj_id = 99;
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
         },
         ENOENT},
        {"properties of a plane asked as a CRTC",
         [](int fd) {
             drm_mode_obj_get_properties p{};
             // Asking for the wrong object type counts as not found, the same as an ID that does
             // not exist.
             p.obj_id = 20;
             p.obj_type = DRM_MODE_OBJECT_CRTC;
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
         },
         ENOENT},
        {"properties of an encoder",
         [](int fd) {
             drm_mode_obj_get_properties p{};
             // ID 14 is an encoder. Encoders exist but carry no properties, so the result is
             // EINVAL instead of ENOENT; obj_type 0 means any type.
             p.obj_id = 14;
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
         },
         EINVAL},
        {"immutable plane type",
         [](int fd) {
             drm_mode_obj_set_property p{};
             p.obj_id = 20;
             p.obj_type = DRM_MODE_OBJECT_PLANE;
             // Property 3 is the plane's immutable "type", so any set is refused, even with value
             // 0.
             p.prop_id = 3;
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &p);
         },
         EINVAL},
        {"DPMS beyond its names",
         [](int fd) {
             // The fields are value, prop_id, obj_id, obj_type: value 4 for property 1 of
             // connector 4. DPMS names only the values 0 to 3.
             drm_mode_obj_set_property p{4, 1, 4, DRM_MODE_OBJECT_CONNECTOR};
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &p);
         },
         EINVAL},
        {"dumb buffer of no size",
         [](int fd) {
             // A height of zero makes the size zero.
             drm_mode_create_dumb d{};
             d.width = 8;
             d.bpp = 32;
             return xioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &d);
         },
         EINVAL},
        {"dumb buffer beyond 32 bits",
         [](int fd) {
             // 65536 × 65536 × 4 bytes is 2^34, which does not fit in 32 bits.
             drm_mode_create_dumb d{};
             d.width = 65536;
             d.height = 65536;
             d.bpp = 32;
             return xioctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &d);
         },
         EINVAL},
        {"map of no object",
         [](int fd) {
             drm_mode_map_dumb m{};
             // An unknown handle gives ENOENT when mapping but EINVAL when destroying, as the next
             // case shows.
             m.handle = 999;
             return xioctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &m);
         },
         ENOENT},
        {"destroy of no object",
         [](int fd) {
             drm_mode_destroy_dumb d{999};
             return xioctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &d);
         },
         EINVAL},
        {"gamma of the wrong size",
         [](int fd) {
             drm_mode_crtc_lut l{};
             l.crtc_id = 18;
             // The gamma size must equal the CRTC's 256 entries; 255 is refused.
             l.gamma_size = 255;
             return xioctl(fd, DRM_IOCTL_MODE_GETGAMMA, &l);
         },
         EINVAL},
        {"gamma of no CRTC",
         [](int fd) {
             drm_mode_crtc_lut l{};
             l.crtc_id = 17;
             l.gamma_size = 256;
             return xioctl(fd, DRM_IOCTL_MODE_GETGAMMA, &l);
         },
         ENOENT},
        {"dirty of no framebuffer",
         [](int fd) {
             drm_mode_fb_dirty_cmd d{};
             d.fb_id = 7;
             return xioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &d);
         },
         ENOENT},
        {"dirty with clips but no array",
         [fb](int fd) {
             drm_mode_fb_dirty_cmd d{};
             d.fb_id = fb;
             // A clip count without a clip array gives EINVAL here, not EFAULT.
             d.num_clips = 1;
             return xioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &d);
         },
         EINVAL},
        {"dirty copy with an odd clip count",
         [fb](int fd) {
             drm_clip_rect clips[3] = {};
             // The fields are fb_id, flags, color, num_clips, clips_ptr. With ANNOTATE_COPY the
             // clips come in pairs, so 3 is refused.
             drm_mode_fb_dirty_cmd d{fb, DRM_MODE_FB_DIRTY_ANNOTATE_COPY, 0, 3, ptr(clips)};
             return xioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &d);
         },
         EINVAL},
        {"dirty that is fine: omapdrm has no dirty hook",
         [fb](int fd) {
             drm_mode_fb_dirty_cmd d{};
             d.fb_id = fb;
             return xioctl(fd, DRM_IOCTL_MODE_DIRTYFB, &d);
         },
         ENOSYS},
        {"blank of a dark CRTC",
         [](int fd) {
             drm_wait_vblank w{};
             // The fixture only created a framebuffer and lit no CRTC, so pipe 0 has no blanks to
             // count.
             w.request.type = _DRM_VBLANK_RELATIVE;
             return xioctl(fd, DRM_IOCTL_WAIT_VBLANK, &w);
         },
         EINVAL},
        {"blank by signal",
         [](int fd) {
             drm_wait_vblank w{};
             w.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_SIGNAL);
             return xioctl(fd, DRM_IOCTL_WAIT_VBLANK, &w);
         },
         EINVAL},
        {"blank of a third CRTC",
         [](int fd) {
             drm_wait_vblank w{};
             // The high-CRTC field selects pipe index 2, the third, which is refused.
             w.request.type = static_cast<drm_vblank_seq_type>(2 << _DRM_VBLANK_HIGH_CRTC_SHIFT);
             return xioctl(fd, DRM_IOCTL_WAIT_VBLANK, &w);
         },
         EINVAL},
        {"asynchronous flip",
         [fb](int fd) {
             // The fields are crtc_id, fb_id, flags, reserved, user_data. DRM_CAP_ASYNC_PAGE_FLIP
             // is 0, so the flag is refused.
             drm_mode_crtc_page_flip f{18, fb, DRM_MODE_PAGE_FLIP_ASYNC, 0, 0};
             return xioctl(fd, DRM_IOCTL_MODE_PAGE_FLIP, &f);
         },
         EINVAL},
    };
    // Each case returns an errno, and the failure message names the case.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(fd_), c.err) << c.what;
    }
}

TEST_F(OmapDrmTest, WithoutMasterNothingChangesTheScreen) {
    // After dropping master the descriptor can still read but cannot change anything.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_DROP_MASTER, nullptr), 0);
    uint16_t ramp[3][256] = {};
    drm_mode_crtc_lut lut{18, 256, ptr(ramp[0]), ptr(ramp[1]), ptr(ramp[2])};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETGAMMA, &lut), EACCES);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETGAMMA, &lut), 0) << "reading needs no master";
    // Sets global_alpha to 255, the value it already has, and is still refused: the master check
    // comes before any comparison with the current value.
    drm_mode_obj_set_property p{255, 8, 20, DRM_MODE_OBJECT_PLANE};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &p), EACCES);
}

// ---- the caller's pointers --------------------------------------------------------

TEST_F(OmapDrmTest, PointersThatLeadNowhereAreEfaultNeverACrash) {
    // Each case gives a count, and with it a promise of room, with the matching array pointer left
    // at zero or the whole record null. Every one must fail with EFAULT instead of writing through
    // the missing pointer.
    const uint32_t fb = framebuffer(64, 64);
    struct Case {
        const char* what;
        std::function<int(int)> call;
    };
    const Case cases[] = {
        {"no record at all", [](int fd) { return xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, nullptr); }},
        {"no capability record", [](int fd) { return xioctl(fd, DRM_IOCTL_GET_CAP, nullptr); }},
        {"no blank record", [](int fd) { return xioctl(fd, DRM_IOCTL_WAIT_VBLANK, nullptr); }},
        {"room for CRTCs without an array",
         [](int fd) {
             drm_mode_card_res r{};
             r.count_crtcs = 2;
             return xioctl(fd, DRM_IOCTL_MODE_GETRESOURCES, &r);
         }},
        {"room for modes without an array",
         [](int fd) {
             drm_mode_get_connector c{};
             c.connector_id = 4;
             // Connector 4 has three modes, so the kernel really does copy three of them and hits
             // the null array.
             c.count_modes = 3;
             return xioctl(fd, DRM_IOCTL_MODE_GETCONNECTOR, &c);
         }},
        {"room for property values without an array",
         [](int fd) {
             drm_mode_get_property p{};
             p.prop_id = 7;
             // Property 7, zorder, is a range with two values to copy out.
             p.count_values = 2;
             return xioctl(fd, DRM_IOCTL_MODE_GETPROPERTY, &p);
         }},
        {"room for property ids without an array",
         [](int fd) {
             uint64_t values[4] = {};
             // The fields are props_ptr, prop_values_ptr, count_props, obj_id, obj_type: the value
             // array is given but the ID array is not.
             drm_mode_obj_get_properties p{0, ptr(values), 4, 20, DRM_MODE_OBJECT_PLANE};
             return xioctl(fd, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &p);
         }},
        {"mode set without its connector array",
         [fb](int fd) {
             drm_mode_crtc c{};
             c.crtc_id = 18;
             c.fb_id = fb;
             c.count_connectors = 1;
             c.mode_valid = 1;
             return xioctl(fd, DRM_IOCTL_MODE_SETCRTC, &c);
         }},
        {"gamma without its tables",
         [](int fd) {
             drm_mode_crtc_lut l{};
             l.crtc_id = 18;
             l.gamma_size = 256;
             return xioctl(fd, DRM_IOCTL_MODE_GETGAMMA, &l);
         }},
        {"gamma set without its tables",
         [](int fd) {
             drm_mode_crtc_lut l{};
             l.crtc_id = 18;
             l.gamma_size = 256;
             return xioctl(fd, DRM_IOCTL_MODE_SETGAMMA, &l);
         }},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(fd_), EFAULT) << c.what;
    }
}

// These cases need memory that is not null but still cannot be accessed, which only an emulator
// able to read this process's memory by address can detect.
TEST_F(OmapDrmTest, UnmappedAndReadOnlyMemoryIsEfault) {
    // Where the process cannot read its own memory by address (qemu-user), only
    // null pointers can be told apart: nothing to check there.
    char probe = 0, copy = 0;
    struct iovec local = {&copy, 1}, remote = {&probe, 1};
    if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1) {
        GTEST_SKIP() << "no process_vm_readv here";
    }
    // The address is mapped and then unmapped, so it is known to belong to nothing. The second
    // mapping is readable but not writable, so any answer written into it fails.
    void* gone = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(gone, MAP_FAILED);
    void* readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    munmap(gone, 4096);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETRESOURCES, gone), EFAULT);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETRESOURCES, readOnly), EFAULT) << "the answer cannot be written";
    // The fields are plane_id_ptr, count_planes: there is room for three plane IDs, but they would
    // go into read-only memory.
    drm_mode_get_plane_res r{ptr(readOnly), 3};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETPLANERESOURCES, &r), EFAULT);
    drm_version v{};
    v.name_len = 4;
    v.name = static_cast<char*>(gone);
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_VERSION, &v), EFAULT);
    const uint32_t fb = framebuffer(64, 64);
    // The clip list is read from an unmapped address, so the copy in fails before any clip is
    // looked at.
    drm_mode_fb_dirty_cmd dirty{fb, 0, 0, 2, ptr(gone)};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_DIRTYFB, &dirty), EFAULT);
    munmap(readOnly, 4096);
}

// ---- capabilities, CRTC state and routing -----------------------------------------

TEST_F(OmapDrmTest, CapabilitiesAreOmapdrms) {
    const struct {
        uint64_t cap, value;
    } caps[] = {
        {DRM_CAP_DUMB_BUFFER, 1},          {DRM_CAP_VBLANK_HIGH_CRTC, 1}, {DRM_CAP_PRIME, 3},
        {DRM_CAP_TIMESTAMP_MONOTONIC, 1},  {DRM_CAP_ASYNC_PAGE_FLIP, 0},  {DRM_CAP_ADDFB2_MODIFIERS, 0},
        {DRM_CAP_CRTC_IN_VBLANK_EVENT, 1}, {DRM_CAP_PAGE_FLIP_TARGET, 0}};
    for (const auto& c : caps) {
        // The value starts at 99, so a capability the call never writes cannot pass as 0 or 1.
        drm_get_cap get{c.cap, 99};
        ASSERT_EQ(xioctl(fd_, DRM_IOCTL_GET_CAP, &get), 0) << c.cap;
        EXPECT_EQ(get.value, c.value) << c.cap;
    }
    drm_set_client_cap universal{DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_SET_CLIENT_CAP, &universal), 0);
}

TEST_F(OmapDrmTest, ConnectorsHaveDistinctNamesAndOnePreferredModeThatKeepsItsRefresh) {
    struct Expected {
        uint32_t connector, type, typeId, modes;
    };
    const Expected connectors[] = {{4, DRM_MODE_CONNECTOR_HDMIA, 1, 3},
                                   {5, DRM_MODE_CONNECTOR_LVDS, 1, 1},
                                   {6, DRM_MODE_CONNECTOR_HDMIA, 2, 0}};
    for (const Expected& e : connectors) {
        drm_mode_modeinfo modes[4] = {};
        drm_mode_get_connector c{};
        c.connector_id = e.connector;
        c.count_modes = 4;
        c.modes_ptr = ptr(modes);
        ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCONNECTOR, &c), 0);
        EXPECT_EQ(c.connector_type, e.type) << e.connector;
        EXPECT_EQ(c.connector_type_id, e.typeId) << e.connector;
        // ASSERT here because the loop below indexes modes[] by the returned count, which must not
        // exceed the array of four.
        ASSERT_EQ(c.count_modes, e.modes) << e.connector;
        int preferred = 0;
        for (uint32_t i = 0; i < c.count_modes; ++i) {
            preferred += (modes[i].type & DRM_MODE_TYPE_PREFERRED) ? 1 : 0;
            const double refresh = modes[i].clock * 1000.0 / (modes[i].htotal * modes[i].vtotal);
            EXPECT_NEAR(refresh, modes[i].vrefresh, 0.5) << modes[i].name;
        }
        EXPECT_EQ(preferred, e.modes ? 1 : 0) << e.connector;
    }
}

TEST_F(OmapDrmTest, ModeSetIsWhatGetcrtcAndTheEncodersReport) {
    const uint32_t fb = framebuffer(1280, 720);
    const drm_mode_modeinfo mode = preferredMode(4);
    // Connector 4 onto CRTC 19: its encoder follows, the LCD's encoder loses it.
    ASSERT_EQ(setMode(19, 4, fb, mode), 0);
    drm_mode_crtc c{};
    c.crtc_id = 19;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCRTC, &c), 0);
    EXPECT_EQ(c.mode_valid, 1u);
    EXPECT_EQ(c.fb_id, fb);
    EXPECT_STREQ(c.mode.name, "1280x720");
    EXPECT_EQ(c.gamma_size, 256u);
    // Encoder 14 follows connector 4 onto CRTC 19. Encoder 15 now reports 0, meaning no CRTC.
    const struct { uint32_t encoder, crtc; } routes[] = {{14, 19}, {15, 0}};
    for (const auto& r : routes) {
        drm_mode_get_encoder e{};
        e.encoder_id = r.encoder;
        ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETENCODER, &e), 0);
        EXPECT_EQ(e.crtc_id, r.crtc) << r.encoder;
    }
    drm_mode_crtc off{};
    off.crtc_id = 19;
    // A SETCRTC with no framebuffer and mode_valid 0 turns the CRTC off. c still holds crtc_id 19
    // for the GETCRTC that follows.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETCRTC, &off), 0);
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETCRTC, &c), 0);
    EXPECT_EQ(c.mode_valid, 0u);
    EXPECT_EQ(c.fb_id, 0u);
}

// ---- vertical blanks --------------------------------------------------------------

TEST_F(OmapDrmTest, FlipCompletesAtTheNextBlankAndASecondMeanwhileIsBusy) {
    // From here on time is board::clock. Blocking reads and waits move it forward, so a period can
    // be checked exactly instead of against wall-clock jitter.
    board::clock::enable();
    const uint32_t fb = lightPanel();
    const int64_t setAt = board::clock::monotonicUs() * 1000;
    ASSERT_EQ(flip(19, fb, 1), 0);
    // A second flip on the same CRTC is refused while the first is still waiting for its blank.
    EXPECT_EQ(flip(19, fb, 2), EBUSY);
    const drm_event_vblank first = readEvent();
    EXPECT_EQ(first.base.type, static_cast<uint32_t>(DRM_EVENT_FLIP_COMPLETE));
    EXPECT_EQ(first.user_data, 1u);
    EXPECT_EQ(first.crtc_id, 19u);
    // The first blank after the mode set is counted as 1.
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_NEAR(static_cast<double>(eventNs(first) - setAt), static_cast<double>(kPanelPeriodNs), 1000.0);
    EXPECT_GE(board::clock::monotonicUs() * 1000, eventNs(first) - 1000)
        << "reading the event is waiting for it";

    // Each later flip lands one blank on, a period apart.
    drm_event_vblank last = first;
    // Three more flips each land on the next blank. The refused flip does not count, so the total
    // is four.
    for (uint64_t n = 3; n < 6; ++n) {
        ASSERT_EQ(flip(19, fb, n), 0);
        const drm_event_vblank ev = readEvent();
        EXPECT_EQ(ev.sequence, last.sequence + 1);
        EXPECT_NEAR(static_cast<double>(eventNs(ev) - eventNs(last)), static_cast<double>(kPanelPeriodNs),
                    1000.0);
        last = ev;
    }
    EXPECT_EQ(drm().crtc(19).flips, 4u);
}

// Without clock::enable the real monotonic clock runs. Each way of waiting must report the
// descriptor readable within two seconds and deliver an event whose timestamp is not later than
// the time it is read.
TEST_F(OmapDrmTest, OnTheRealClockTheEventComesToTheWaitThatAsksForIt) {
    const uint32_t fb = lightPanel();
    struct Wait {
        const char* how;
        std::function<int(int)> ready;
    };
    const Wait waits[] = {
        {"select",
         [](int fd) {
             fd_set r;
             FD_ZERO(&r);
             FD_SET(fd, &r);
             timeval tv{2, 0};
             return select(fd + 1, &r, nullptr, nullptr, &tv);
         }},
        {"poll",
         [](int fd) {
             pollfd p{fd, POLLIN, 0};
             return poll(&p, 1, 2000);
         }},
        {"blocking read", [](int) { return 1; }},
    };
    for (const Wait& w : waits) {
        ASSERT_EQ(flip(19, fb, 7), 0) << w.how;
        EXPECT_EQ(w.ready(fd_), 1) << w.how;
        const drm_event_vblank ev = readEvent();
        EXPECT_EQ(ev.user_data, 7u) << w.how;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        EXPECT_GE(int64_t{now.tv_sec} * 1000000000 + now.tv_nsec, eventNs(ev) - 1000)
            << w.how << ": not before its blank";
    }
    // A look that does not wait finds the event only once its blank has come.
    ASSERT_EQ(flip(19, fb, 8), 0);
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, 0);
    clock_gettime(CLOCK_MONOTONIC, &after);
    const drm_event_vblank ev = readEvent();
    if (ready == 1) {
        EXPECT_GE(int64_t{after.tv_sec} * 1000000000 + after.tv_nsec, eventNs(ev) - 1000);
    } else {
        EXPECT_LT(int64_t{before.tv_sec} * 1000000000 + before.tv_nsec, eventNs(ev) + 1000);
    }
}

TEST_F(OmapDrmTest, WaitVblankCountsTheBlanksOfTheMode) {
    board::clock::enable();
    lightPanel();
    const int64_t setAt = board::clock::monotonicUs() * 1000;
    // signal comes back as the event's user_data when _DRM_VBLANK_EVENT is set.
    const auto wait = [this](uint32_t type, uint32_t sequence, drm_wait_vblank* w) {
        *w = drm_wait_vblank{};
        w->request.type = static_cast<drm_vblank_seq_type>(type);
        w->request.sequence = sequence;
        w->request.signal = 0x55;
        return xioctl(fd_, DRM_IOCTL_WAIT_VBLANK, w);
    };
    // Pipe index 1 is CRTC 19, as the event's crtc_id confirms. _DRM_VBLANK_SECONDARY names the
    // same pipe.
    const uint32_t pipe1 = 1 << _DRM_VBLANK_HIGH_CRTC_SHIFT;
    drm_wait_vblank w{};
    // Relative 2 from the mode set waits two periods, about 33333332 ns, and moves the model clock
    // to that point.
    ASSERT_EQ(wait(_DRM_VBLANK_RELATIVE | pipe1, 2, &w), 0);
    EXPECT_EQ(w.reply.sequence, 2u);
    const int64_t second = int64_t{w.reply.tval_sec} * 1000000000 + int64_t{w.reply.tval_usec} * 1000;
    EXPECT_NEAR(static_cast<double>(second - setAt), 2.0 * kPanelPeriodNs, 1000.0);
    EXPECT_GE(board::clock::monotonicUs() * 1000, second - 1000) << "the wait moved the clock";

    ASSERT_EQ(wait(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_SECONDARY, 1, &w), 0);
    EXPECT_EQ(w.reply.sequence, 2u) << "a blank already passed answers at once with the count";
    ASSERT_EQ(wait(_DRM_VBLANK_ABSOLUTE | _DRM_VBLANK_NEXTONMISS | pipe1, 1, &w), 0);
    EXPECT_EQ(w.reply.sequence, 3u) << "next on miss";

    // An event request returns at once with its target, 4, and the event arrives later with the
    // signal value and the CRTC ID.
    ASSERT_EQ(wait(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT | pipe1, 1, &w), 0);
    EXPECT_EQ(w.reply.sequence, 4u);
    const drm_event_vblank ev = readEvent();
    EXPECT_EQ(ev.base.type, static_cast<uint32_t>(DRM_EVENT_VBLANK));
    EXPECT_EQ(ev.sequence, 4u);
    EXPECT_EQ(ev.user_data, 0x55u);
    EXPECT_EQ(ev.crtc_id, 19u);

    const int64_t before = board::clock::monotonicUs();
    // 1000 blanks is about 16.7 s. The call gives up after three seconds of model time, and the
    // clock moves forward by exactly that.
    EXPECT_EQ(wait(_DRM_VBLANK_RELATIVE | pipe1, 1000, &w), EBUSY) << "more than 3 seconds away";
    EXPECT_NEAR(static_cast<double>(board::clock::monotonicUs() - before), 3e6, 1000.0);
}

TEST_F(OmapDrmTest, UnreadEventsRunOutOfEventSpace) {
    board::clock::enable();
    lightPanel();
    drm_wait_vblank w{};
    int err = 0;
    int queued = 0;
    // queued is incremented after the failing attempt as well, so successful requests number
    // queued - 1. That must equal how many drm_event_vblank records fit into kEventSpace.
    for (; queued < 1000 && err == 0; ++queued) {
        w = drm_wait_vblank{};
        w.request.type = static_cast<drm_vblank_seq_type>(_DRM_VBLANK_RELATIVE | _DRM_VBLANK_EVENT |
                                                          _DRM_VBLANK_SECONDARY);
        w.request.sequence = 1;
        err = xioctl(fd_, DRM_IOCTL_WAIT_VBLANK, &w);
    }
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(queued - 1, board::OmapDrm::kEventSpace / static_cast<int>(sizeof(drm_event_vblank)));
    readEvent();
    // Reissuing the last request succeeds once one event has been read.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_WAIT_VBLANK, &w), 0) << "a read event gives its space back";
}

TEST_F(OmapDrmTest, PlaneChangesOnALitScreenWaitForTheBlank) {
    board::clock::enable();
    const uint32_t fb = lightPanel();
    const int64_t setAt = board::clock::monotonicUs() * 1000;
    drm_mode_set_plane sp{};
    sp.plane_id = 20;
    sp.crtc_id = 19;
    sp.fb_id = fb;
    sp.crtc_w = 320;
    sp.crtc_h = 180;
    // Source coordinates are 16.16 fixed point, so these are 320.0 × 180.0 pixels.
    sp.src_w = 320u << 16;
    sp.src_h = 180u << 16;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETPLANE, &sp), 0);
    // On a lit CRTC, SETPLANE returns only after the next blank, one period of model time.
    EXPECT_NEAR(static_cast<double>(board::clock::monotonicUs() * 1000 - setAt),
                static_cast<double>(kPanelPeriodNs), 1000.0);
    // The fields are value, prop_id, obj_id, obj_type: global_alpha (8) is set to 128, and this
    // also waits one more blank.
    drm_mode_obj_set_property alpha{128, 8, 20, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &alpha), 0);
    EXPECT_NEAR(static_cast<double>(board::clock::monotonicUs() * 1000 - setAt), 2.0 * kPanelPeriodNs,
                1000.0);
}

// ---- properties, dumb buffers, gamma ---------------------------------------------

TEST_F(OmapDrmTest, PlanePropertiesAreListedReadAndSet) {
    // Sets zorder (7) to 2 first, so the listing below must show the changed value and not the
    // default.
    drm_mode_obj_set_property z{2, 7, 20, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_SETPROPERTY, &z), 0);
    // A count of 0 with no arrays is the size query; the kernel answers with the plane's four
    // properties.
    drm_mode_obj_get_properties count{0, 0, 0, 20, DRM_MODE_OBJECT_PLANE};
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &count), 0);
    ASSERT_EQ(count.count_props, 4u);
    uint32_t ids[4] = {};
    uint64_t values[4] = {};
    // DRM_MODE_OBJECT_ANY finds the plane by ID alone.
    drm_mode_obj_get_properties props{ptr(ids), ptr(values), 4, 20, DRM_MODE_OBJECT_ANY};
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_OBJ_GETPROPERTIES, &props), 0);
    const struct {
        uint32_t id;
        const char* name;
        uint64_t value, min, max;
    } expected[] = {{3, "type", 0, 0, 0},
                    {7, "zorder", 2, 0, 3},
                    {8, "global_alpha", 255, 0, 255},
                    {9, "pre_mult_alpha", 0, 0, 1}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ids[i], expected[i].id);
        EXPECT_EQ(values[i], expected[i].value) << expected[i].name;
        uint64_t range[4] = {};
        drm_mode_property_enum names[4] = {};
        drm_mode_get_property p{};
        p.prop_id = ids[i];
        p.values_ptr = ptr(range);
        p.enum_blob_ptr = ptr(names);
        p.count_values = 4;
        p.count_enum_blobs = 4;
        ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETPROPERTY, &p), 0);
        EXPECT_STREQ(p.name, expected[i].name);
        // Range properties report two values, their minimum and maximum. The only other kind here
        // is the immutable "type" enum with three names, whose first name is "Overlay".
        if (p.flags & DRM_MODE_PROP_RANGE) {
            EXPECT_EQ(p.count_values, 2u);
            EXPECT_EQ(range[0], expected[i].min);
            EXPECT_EQ(range[1], expected[i].max);
        } else {
            EXPECT_TRUE(p.flags & DRM_MODE_PROP_IMMUTABLE);
            EXPECT_EQ(p.count_enum_blobs, 3u);
            EXPECT_STREQ(names[0].name, "Overlay");
        }
    }
    EXPECT_EQ(drm().plane(20).zorder, 2u);
}

TEST_F(OmapDrmTest, DumbBuffersAreOmapdrmObjects) {
    drm_mode_create_dumb dumb{};
    // Worked example: 801 pixels round up to 808, giving a pitch of 3232 bytes. Three rows take
    // 9696 bytes, which round up to three 4096-byte pages, 12288 bytes.
    dumb.width = 801;  // pitch: whole pixels, a multiple of 8 of them
    dumb.height = 3;
    dumb.bpp = 32;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_CREATE_DUMB, &dumb), 0);
    EXPECT_EQ(dumb.pitch, 808u * 4);
    EXPECT_EQ(dumb.size, 12288u) << "whole pages";
    drm_mode_map_dumb map{};
    map.handle = dumb.handle;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_MAP_DUMB, &map), 0);
    void* cpu =
        mmap(nullptr, dumb.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(map.offset));
    ASSERT_NE(cpu, MAP_FAILED);
    // Writing the last byte shows the mapping covers the whole rounded-up size.
    static_cast<uint8_t*>(cpu)[dumb.size - 1] = 1;
    munmap(cpu, dumb.size);
    drm_mode_destroy_dumb destroy{dumb.handle};
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), 0);
    // Once destroyed, the handle is unknown, so a second destroy gives EINVAL.
    EXPECT_EQ(xioctl(fd_, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy), EINVAL);
}

TEST_F(OmapDrmTest, GammaStartsAsARampAndKeepsWhatIsSet) {
    std::vector<uint16_t> table(3 * 256);
    drm_mode_crtc_lut lut{18, 256, ptr(&table[0]), ptr(&table[256]), ptr(&table[512])};
    // The default table is a ramp of i << 8 for each channel: red entry 255 is 0xFF00 and blue
    // entry 1 is 0x100.
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETGAMMA, &lut), 0);
    EXPECT_EQ(table[255], 255 << 8);
    EXPECT_EQ(table[512 + 1], 1 << 8);
    // Every entry across the three channels gets a different descending value, so a swapped
    // channel or shifted index shows up in the comparison.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint16_t>(0xffff - i);
    const std::vector<uint16_t> set = table;
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_SETGAMMA, &lut), 0);
    std::fill(table.begin(), table.end(), 0);
    ASSERT_EQ(xioctl(fd_, DRM_IOCTL_MODE_GETGAMMA, &lut), 0);
    EXPECT_EQ(table, set);
}

}  // namespace

#if TP_TEST_LIBDRM
// libdrm finds the card by its sysfs identity and the listing of /dev/dri: the
// platform device omapdss registers, named by its MODALIAS and driver.
void expectOmapdrmPlatformDevice(const drmDevice& device) {
    // The card must show up as a platform device with one compatible string, "omapdrm", whose list
    // is null-terminated after it. Its primary node must be /dev/dri/card0.
    EXPECT_EQ(device.bustype, DRM_BUS_PLATFORM);
    ASSERT_NE(device.businfo.platform, nullptr);
    EXPECT_STREQ(device.businfo.platform->fullname, "omapdrm");
    ASSERT_NE(device.deviceinfo.platform, nullptr);
    ASSERT_NE(device.deviceinfo.platform->compatible, nullptr);
    EXPECT_STREQ(device.deviceinfo.platform->compatible[0], "omapdrm");
    EXPECT_EQ(device.deviceinfo.platform->compatible[1], nullptr);
    ASSERT_TRUE(device.available_nodes & (1 << DRM_NODE_PRIMARY));
    EXPECT_STREQ(device.nodes[DRM_NODE_PRIMARY], "/dev/dri/card0");
}

TEST_F(OmapDrmTest, LibdrmFindsTheCardAsAPlatformDevice) {
    drmDevicePtr device = nullptr;
    // Looked up by the open descriptor, with flags 0.
    ASSERT_EQ(drmGetDevice2(fd_, 0, &device), 0);
    expectOmapdrmPlatformDevice(*device);
    drmFreeDevice(&device);

    drmDevicePtr devices[8] = {};
    // The full listing must find exactly this one card.
    const int count = drmGetDevices2(0, devices, 8);
    ASSERT_EQ(count, 1);
    expectOmapdrmPlatformDevice(*devices[0]);
    drmFreeDevices(devices, count);
}

TEST_F(OmapDrmTest, IdentityLinksReadAsTheKernelsAndOthersAreUntouched) {
    char link[64];
    const char* subsystem = "/sys/dev/char/226:0/device/subsystem";
    // readlink returns the link's length and writes no terminating NUL, so the string is built
    // from the returned length.
    const ssize_t length = readlink(subsystem, link, sizeof link);
    ASSERT_GT(length, 0);
    EXPECT_EQ(std::string(link, static_cast<size_t>(length)), "/sys/bus/platform");
    // Truncated to the buffer, without a terminating NUL.
    EXPECT_EQ(readlink(subsystem, link, 4), 4);
    // The kernel's refusals: a file that is no link, no room, a bad buffer.
    struct {
        const char* path;
        char* buffer;
        size_t size;
        int error;
    } const refusals[] = {
        {"/sys/dev/char/226:0/device/uevent", link, sizeof link, EINVAL},
        {subsystem, link, 0, EINVAL},
        {subsystem, reinterpret_cast<char*>(uintptr_t{8}), sizeof link, EFAULT},
    };
    // The cases in order: uevent is a file, not a link; a size of 0 leaves no room; address 8 lies
    // in the never-mapped first page.
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.path);
        errno = 0;
        EXPECT_EQ(readlink(refusal.path, refusal.buffer, refusal.size), -1);
        EXPECT_EQ(errno, refusal.error);
    }

    // With a null buffer realpath allocates the result, which must be released with free.
    char* resolved = realpath(subsystem, nullptr);
    ASSERT_NE(resolved, nullptr);
    EXPECT_STREQ(resolved, "/sys/bus/platform");
    free(resolved);
    char buffer[PATH_MAX];
    // The trailing slash disappears from the resolved path.
    ASSERT_NE(realpath("/sys/class/drm/card0/", buffer), nullptr);
    EXPECT_STREQ(buffer, "/sys/class/drm/card0");
    // Paths nobody emulates are the C library's.
    EXPECT_EQ(realpath("/nonexistent/card0", buffer), nullptr);
    EXPECT_EQ(errno, ENOENT);
}
#endif
