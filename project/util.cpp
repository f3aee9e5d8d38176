#include "util.h"

#include <sys/time.h>
#include <unistd.h>

int debug = 0;

void list_init(struct list* l) {
    l->next = l;
    l->prev = l;
}

void list_add(struct list* entry, struct list* head) {
    entry->prev = head;
    entry->next = head->next;
    head->next->prev = entry;
    head->next = entry;
}

void list_del(struct list* entry) {
    entry->prev->next = entry->next;
    entry->next->prev = entry->prev;
    list_init(entry);
}

bool list_is_empty(const struct list* head) { return head->next == head; }

namespace {

// Microseconds on a wrapping counter: `long` is 32 bits on the board, so only
// differences (taken in unsigned arithmetic) are meaningful.
unsigned long now_usecs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<unsigned long>(tv.tv_sec) * 1000000UL + static_cast<unsigned long>(tv.tv_usec);
}

}  // namespace

void maintain_playback_rate(struct rate_control* p) {
    if (p == nullptr || p->fps <= 0) {
        return;
    }
    const long period = 1000000L / p->fps;
    unsigned long now = now_usecs();
    if (p->last_frame_mark != 0) {
        const unsigned long elapsed = now - static_cast<unsigned long>(p->last_frame_mark);
        p->usecs_to_sleep = elapsed < static_cast<unsigned long>(period)
                                ? static_cast<int>(period - static_cast<long>(elapsed))
                                : 0;
        if (p->usecs_to_sleep > 0) {
            usleep(static_cast<useconds_t>(p->usecs_to_sleep));
            now = now_usecs();
        }
    }
    // Zero marks "no frame yet"; a clock that happens to read 0 is nudged.
    p->last_frame_mark = static_cast<long>(now != 0 ? now : 1);
}
