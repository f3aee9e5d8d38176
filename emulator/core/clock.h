#ifndef BOARD_EMULATOR_CORE_CLOCK_H
#define BOARD_EMULATOR_CORE_CLOCK_H

// The board clock. Off (the default), it is the system's clock. On, gettimeofday,
// clock_gettime (REALTIME and MONOTONIC families), time, sleep, usleep, nanosleep
// and clock_nanosleep follow a virtual time that only moves when something sleeps
// (the sleep returns at once, time advanced by its length) or advance() is called.
// The device models read it for their time stamps and pacing; tests steer it
// through board.h, which includes this.

#include <cstdint>

namespace board::clock {

// Virtual from now on, starting at the current real time.
void enable();
// Virtual, starting at the given wall-clock time (microseconds since the epoch).
void enableAt(int64_t realtimeUs);
void disable();
bool enabled();
void advanceUs(int64_t us);
// Wall clock and monotonic clock, in microseconds, virtual when enabled.
int64_t realtimeUs();
int64_t monotonicUs();

}  // namespace board::clock

#endif
