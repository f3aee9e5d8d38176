#ifndef TRACKPILOT_DISPLAY_KMS_H
#define TRACKPILOT_DISPLAY_KMS_H

// Output through DRM/KMS (the omapdrm driver): scan-out and video buffers as
// omapdrm buffer objects, whole-screen posts with page flips, video posts on
// hardware planes, one overlay plane, and a free list of video buffers.

#include <stdint.h>

#include "util.h"

struct omap_device;

struct plane {
    uint32_t id;
    uint32_t x;
    uint32_t y;
    uint32_t xres;
    uint32_t yres;
    uint32_t fb_id;
    uint32_t z_val;
    uint32_t glo_alp;
    uint32_t pre_mul_alp;
};

struct display {
    int fd;
    uint32_t width;   // sum of the chosen modes' horizontal sizes
    uint32_t height;  // largest vertical size of the chosen modes
    struct omap_device* dev;
    struct list unlocked;  // free video buffers
    struct rate_control rtctl;

    struct buffer** (*get_buffers)(struct display* disp, uint32_t n);
    struct buffer** (*get_vid_buffers)(struct display* disp, uint32_t n, uint32_t fourcc, uint32_t w,
                                       uint32_t h);
    int (*post_buffer)(struct display* disp, struct buffer* buf);
    int (*post_vid_buffer)(struct display* disp, struct buffer* buf, uint32_t x, uint32_t y, uint32_t w,
                           uint32_t h);
    void (*close)(struct display* disp);
    void (*disp_free_buf)(struct display* disp, uint32_t n);

    bool multiplanar;
    struct buffer** buf;
    struct plane overlay_p;
    struct buffer* overlay_p_bo;
};

void disp_usage(void);
void disp_kms_usage(void);

// Consumes the display options of argv (each consumed entry becomes null).
struct display* disp_open(int argc, char** argv);
struct display* disp_kms_open(int argc, char** argv);

struct buffer** disp_get_vid_buffers(struct display* disp, uint32_t n, uint32_t fourcc, uint32_t w,
                                     uint32_t h);
struct buffer* disp_get_vid_buffer(struct display* disp);
void disp_put_vid_buffer(struct display* disp, struct buffer* buf);
// 0, or the failing call's negative errno; a flip wait ends at once on a
// signal (-EINTR) and after 3 seconds without a flip (-ETIMEDOUT).
int disp_post_buffer(struct display* disp, struct buffer* buf);
int disp_post_vid_buffer(struct display* disp, struct buffer* buf, uint32_t x, uint32_t y, uint32_t w,
                         uint32_t h);
void disp_free_buffers(struct display* disp, uint32_t n);

struct buffer* alloc_buffer(struct display* disp, uint32_t fourcc, uint32_t w, uint32_t h, bool addfb);
// Releases the objects of the first n buffers of disp->buf, which must be an
// array this display handed out (never walked past its end), then frees the
// array. Point disp->buf at each array in turn to release them all.
void free_buffers(struct display* disp, uint32_t n);

// Overlay plane.
void alloc_overlay_plane(struct display* disp, uint32_t fourcc, int x, int y, int w, int h);
void free_overlay_plane(struct display* disp);
void update_overlay_disp(struct display* disp);
void set_z_order(struct display* disp, uint32_t plane_id);
void set_global_alpha(struct display* disp, uint32_t plane_id);
void set_pre_multiplied_alpha(struct display* disp, uint32_t plane_id);

// CPU access: maps the buffer's objects into fb_ptr[0] (and fb_ptr[1] for two
// objects). 0 on success, -1 otherwise.
int get_framebuf(struct buffer* buf, unsigned char* fb_ptr[2]);
// A first screen buffer: filled with the colour pattern and posted.
struct buffer* disp_get_fb(struct display* disp);
// Colour pattern with offset n.
void fill(struct buffer* buf, int n);

#endif
