// The board clock: system time when off; when on, every time source follows the
// virtual time and every sleep advances it at once.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "board.h"
#include "real.h"

namespace {

// Reads the monotonic clock through board::real. The test relies on this to measure real elapsed
// time while the virtual clock is on. Seconds are widened to 64 bits before scaling to
// microseconds.
int64_t systemMonotonicUs() {
    struct timespec ts;
    board::real::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * int64_t{1000000} + ts.tv_nsec / 1000;
}

class BoardClock : public ::testing::Test {
protected:
    // Resetting on both sides keeps a clock enabled by one test from carrying into the next.
    void SetUp() override { board::reset(); }
    void TearDown() override { board::reset(); }
};

// With the clock off, usleep takes at least the real 3 ms, and gettimeofday and time() agree to
// within a second.
TEST_F(BoardClock, OffIsTheSystemClock) {
    EXPECT_FALSE(board::clock::enabled());
    const int64_t start = systemMonotonicUs();
    usleep(3000);
    EXPECT_GE(systemMonotonicUs() - start, 3000) << "a real sleep";
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(::time(nullptr)), 1.0);
}

TEST_F(BoardClock, SleepsAdvanceVirtualTimeAtOnce) {
    const std::pair<const char*, std::function<void()>> sleeps[] = {
        {"usleep", [] { usleep(2000); }},
        {"nanosleep",
         [] {
             const struct timespec ts = {1, 500000000};
             nanosleep(&ts, nullptr);
         }},
        {"clock_nanosleep relative",
         [] {
             const struct timespec ts = {0, 250000000};
             clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
         }},
        {"clock_nanosleep absolute",
         [] {
             struct timespec ts;
             clock_gettime(CLOCK_REALTIME, &ts);
             // The target is read from the virtual realtime clock, so the sleep advances it by
             // exactly 1000000 µs.
             ts.tv_sec += 1;  // one second from now
             clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &ts, nullptr);
         }},
        {"sleep", [] { sleep(3); }},
        {"sleep_for", [] { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }},
    };
    // Microseconds each sleep must add to both the monotonic and the realtime clock: the 1.5 s
    // nanosleep is 1500000.
    const int64_t expected[] = {2000, 1500000, 250000, 1000000, 3000000, 30000};

    board::clock::enable();
    const int64_t realStart = systemMonotonicUs();
    for (size_t i = 0; i < std::size(sleeps); ++i) {
        SCOPED_TRACE(sleeps[i].first);
        const int64_t before = board::clock::monotonicUs();
        const int64_t wallBefore = board::clock::realtimeUs();
        sleeps[i].second();
        EXPECT_EQ(board::clock::monotonicUs() - before, expected[i]);
        EXPECT_EQ(board::clock::realtimeUs() - wallBefore, expected[i]);
    }
    // The six sleeps add 5782000 virtual microseconds and must take under one real second.
    EXPECT_LT(systemMonotonicUs() - realStart, 1000000) << "nearly six virtual seconds took no real time";
}

TEST_F(BoardClock, EveryTimeSourceAgrees) {
    // The start is in microseconds since the epoch, so gettimeofday sees 1000000000 s and 123456
    // µs, and clock_gettime sees 123456000 ns.
    board::clock::enableAt(1000000000123456);
    struct timeval tv;
    ASSERT_EQ(gettimeofday(&tv, nullptr), 0);
    EXPECT_EQ(tv.tv_sec, 1000000000);
    EXPECT_EQ(tv.tv_usec, 123456);
    struct timespec ts;
    ASSERT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    EXPECT_EQ(ts.tv_sec, 1000000000);
    EXPECT_EQ(ts.tv_nsec, 123456000);
    EXPECT_EQ(::time(nullptr), 1000000000);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count(),
              1000000000123456);

    struct timespec monotonic, coarse, boot;
    clock_gettime(CLOCK_MONOTONIC, &monotonic);
    // Advancing seven seconds moves time(), the monotonic clock, CLOCK_MONOTONIC_COARSE,
    // CLOCK_BOOTTIME and steady_clock together, and leaves the nanosecond part unchanged.
    board::clock::advanceUs(7000000);
    EXPECT_EQ(::time(nullptr), 1000000007);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
    clock_gettime(CLOCK_BOOTTIME, &boot);
    EXPECT_EQ(coarse.tv_sec - monotonic.tv_sec, 7);
    EXPECT_EQ(coarse.tv_nsec, monotonic.tv_nsec);
    EXPECT_EQ(boot.tv_sec, coarse.tv_sec);
    const auto steady = std::chrono::steady_clock::now().time_since_epoch();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(steady).count(),
              (monotonic.tv_sec + 7) * int64_t{1000000000} + monotonic.tv_nsec);
}

TEST_F(BoardClock, InvalidSleepIsRefusedAndTakesNoTime) {
    board::clock::enable();
    const int64_t before = board::clock::monotonicUs();
    // 1000000000 ns is out of range, since tv_nsec must stay below one second. nanosleep reports
    // this as -1 with errno set, while clock_nanosleep returns the error number itself.
    const struct timespec bad = {0, 1000000000};
    errno = 0;
    EXPECT_EQ(nanosleep(&bad, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(clock_nanosleep(CLOCK_MONOTONIC, 0, &bad, nullptr), EINVAL);
    EXPECT_EQ(board::clock::monotonicUs(), before);
}

TEST_F(BoardClock, OffAgainIsTheSystemClockAgain) {
    // A start of one second after the epoch makes time() small, which shows the virtual clock is
    // in effect before it is turned off.
    board::clock::enableAt(1000000);
    EXPECT_LT(::time(nullptr), 100);
    board::clock::disable();
    struct timespec system;
    board::real::clock_gettime(CLOCK_REALTIME, &system);
    EXPECT_NEAR(static_cast<double>(::time(nullptr)), static_cast<double>(system.tv_sec), 1.0);
}

}  // namespace
