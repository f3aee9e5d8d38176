// The board clock: the system's clock, or a virtual one that tests and the
// simulator drive. Virtual time moves only when the program sleeps or a test
// advances it, so timed behaviour (seconds-long windows, frame pacing) runs
// at full speed and always the same way.

#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include "clock.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "real.h"

namespace board::clock {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// While false, every interposer below passes straight to the system's function.
std::atomic<bool> virtualOn{false};
// Only advanceNs moves it, and only forward.
std::atomic<int64_t> monotonicNs{0};       // virtual CLOCK_MONOTONIC
// Realtime is derived as monotonic plus this offset, so one advance moves both clocks.
std::atomic<int64_t> realtimeOffsetNs{0};  // virtual CLOCK_REALTIME minus monotonic

int64_t toNs(const struct timespec& ts) {
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

struct timespec toTimespec(int64_t ns) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSecond);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSecond);
    return ts;
}

int64_t realNs(clockid_t clock) {
    struct timespec ts {};
    real::clock_gettime(clock, &ts);
    return toNs(ts);
}

bool isRealtime(clockid_t clock) { return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE; }

// BOOTTIME is treated as monotonic: while virtual, it reads the same value.
bool isMonotonic(clockid_t clock) {
    return clock == CLOCK_MONOTONIC || clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_MONOTONIC_COARSE ||
           clock == CLOCK_BOOTTIME;
}

// Zero and negative steps are ignored, so virtual time never runs backwards, for example for an
// absolute sleep whose target has passed.
void advanceNs(int64_t ns) {
    if (ns > 0) {
        monotonicNs.fetch_add(ns);
    }
}

int64_t virtualNs(clockid_t clock) {
    const int64_t monotonic = monotonicNs.load();
    return isRealtime(clock) ? monotonic + realtimeOffsetNs.load() : monotonic;
}

// Other clocks, such as CPU-time clocks, stay real even while the virtual clock is on.
bool follows(clockid_t clock) { return virtualOn.load() && (isRealtime(clock) || isMonotonic(clock)); }

bool validRequest(const struct timespec* request) {
    return request != nullptr && request->tv_nsec >= 0 && request->tv_nsec < kNsPerSecond &&
           request->tv_sec >= 0;
}

}  // namespace

// Monotonic starts at the real monotonic value, so it continues from readings taken before. The
// offset makes realtime read realtimeUs now: realtimeUs 1000000 with monotonic 5e9 gives an offset
// of 1e9 minus 5e9, which is minus 4e9.
void enableAt(int64_t realtimeUs) {
    const int64_t monotonic = realNs(CLOCK_MONOTONIC);
    monotonicNs.store(monotonic);
    realtimeOffsetNs.store(realtimeUs * 1000 - monotonic);
    virtualOn.store(true);
}

void enable() { enableAt(realNs(CLOCK_REALTIME) / 1000); }

// Keeps the virtual values; a later enable resets them from the real clocks.
void disable() { virtualOn.store(false); }

bool enabled() { return virtualOn.load(); }

void advanceUs(int64_t us) { advanceNs(us * 1000); }

int64_t realtimeUs() {
    return (virtualOn.load() ? virtualNs(CLOCK_REALTIME) : realNs(CLOCK_REALTIME)) / 1000;
}

int64_t monotonicUs() {
    return (virtualOn.load() ? virtualNs(CLOCK_MONOTONIC) : realNs(CLOCK_MONOTONIC)) / 1000;
}

}  // namespace board::clock

namespace {

using namespace board::clock;

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    if (!follows(clock)) {
        return board::real::clock_gettime(clock, ts);
    }
    *ts = toTimespec(virtualNs(clock));
    return 0;
}

int gettimeofday(struct timeval* tv, void* tz) noexcept {
    if (!virtualOn.load()) {
        return BOARD_NEXT(gettimeofday)(tv, tz);
    }
    const int64_t us = virtualNs(CLOCK_REALTIME) / 1000;
    tv->tv_sec = static_cast<time_t>(us / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
    return 0;
}

time_t time(time_t* result) noexcept {
    if (!virtualOn.load()) {
        return BOARD_NEXT(time)(result);
    }
    const time_t now = static_cast<time_t>(virtualNs(CLOCK_REALTIME) / kNsPerSecond);
    if (result != nullptr) {
        *result = now;
    }
    return now;
}

int nanosleep(const struct timespec* request, struct timespec* remaining) {
    if (!virtualOn.load()) {
        return board::real::nanosleep(request, remaining);
    }
    if (!validRequest(request)) {
        errno = EINVAL;
        return -1;
    }
    // Returns at once with time advanced by the request; remaining is never written.
    advanceNs(toNs(*request));
    return 0;
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* request, struct timespec* remaining) {
    if (!follows(clock)) {
        return BOARD_NEXT(clock_nanosleep)(clock, flags, request, remaining);
    }
    if (!validRequest(request)) {
        // clock_nanosleep reports failure through its return value, not errno.
        return EINVAL;
    }
    const int64_t target = toNs(*request);
    // For an absolute target, only the gap to now is added; a target already passed leaves the
    // clock unchanged.
    advanceNs((flags & TIMER_ABSTIME) != 0 ? target - virtualNs(clock) : target);
    return 0;
}

int usleep(useconds_t us) {
    if (!virtualOn.load()) {
        return BOARD_NEXT(usleep)(us);
    }
    // Widened before multiplying so large microsecond counts do not overflow.
    advanceNs(static_cast<int64_t>(us) * 1000);
    return 0;
}

unsigned int sleep(unsigned int seconds) {
    if (!virtualOn.load()) {
        return BOARD_NEXT(sleep)(seconds);
    }
    advanceNs(static_cast<int64_t>(seconds) * kNsPerSecond);
    return 0;
}

}  // extern "C"
