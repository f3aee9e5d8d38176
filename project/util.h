#ifndef TRACKPILOT_UTIL_H
#define TRACKPILOT_UTIL_H

// Shared pieces of the video pipeline: the frame buffer record every stage
// exchanges, the intrusive free-list link, the playback-rate state, and the
// process-wide debug switch.

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

struct omap_bo;

// Process-wide debug switch ("--debug"); read by every video module.
extern int debug;

// Reports of the video modules: the operation's name and the source line first.
#define ERROR(fmt, ...) fprintf(stderr, "ERROR:%s:%d: " fmt, __func__, __LINE__, ##__VA_ARGS__)
// The same for a report made on behalf of operation `op`.
#define ERROR_AT(op, fmt, ...) fprintf(stderr, "ERROR:%s:%d: " fmt, op, __LINE__, ##__VA_ARGS__)
#define MSG(fmt, ...) fprintf(stderr, fmt, ##__VA_ARGS__)
#define DBG(fmt, ...)                       \
    do {                                    \
        if (debug) MSG(fmt, ##__VA_ARGS__); \
    } while (0)

// Circular doubly linked list node; a head is a node that links to itself when empty.
struct list {
    struct list* next;
    struct list* prev;
};

void list_init(struct list* l);
// Inserts `entry` right after `head`.
void list_add(struct list* entry, struct list* head);
// Unlinks `entry` and leaves it linked to itself.
void list_del(struct list* entry);
bool list_is_empty(const struct list* head);

struct rate_control {
    int fps;  // forced posting rate; 0 or less: do not force
    long last_frame_mark;
    int usecs_to_sleep;
};

// Holds the caller back so that successive calls are at least 1/fps apart.
void maintain_playback_rate(struct rate_control* p);

struct buffer {
    uint32_t fourcc;  // the code the buffer was requested with (0: plain screen buffer)
    uint32_t width;
    uint32_t height;
    int nbo;
    struct omap_bo* bo[4];
    uint32_t pitches[4];
    struct list unlocked;
    bool multiplanar;
    int fd[4];  // exported dma-buf descriptors, 0 where none was exported
    bool noScale;
};

// The buffer whose `unlocked` link this is.
inline struct buffer* buffer_of_link(struct list* link) {
    return reinterpret_cast<struct buffer*>(reinterpret_cast<char*>(link) -
                                            offsetof(struct buffer, unlocked));
}

#endif
