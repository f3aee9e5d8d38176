#ifndef BOARD_EMULATOR_BOARD_H
#define BOARD_EMULATOR_BOARD_H

// Control surface of the board emulator for tests and the simulator (in-process,
// with the board_emulator library linked in). A preloaded program is steered
// through the environment instead: see emulator/README.md.

#include <cstdint>

#include "device.h"
#include "distance_converter.h"
#include "vehicle_controller.h"

namespace board {

inline VehicleController& controller() { return VehicleController::instance(); }
inline DistanceConverter& converter() { return DistanceConverter::instance(); }

// Every device back to power-on, no device missing, virtual clock off.
void reset();

// A missing device: open and stat of `path` fail with ENOENT until cleared.
void setDeviceMissing(const char* path, bool missing);

// Adds a model at run time (a test's own fake device). It must outlive its use.
void addDevice(Device& device);

// The board clock. Off (the default), it is the system's clock. On, gettimeofday,
// clock_gettime (REALTIME and MONOTONIC families), time, sleep, usleep, nanosleep
// and clock_nanosleep follow a virtual time that only moves when something sleeps
// (the sleep returns at once, time advanced by its length) or advance() is called.
namespace clock {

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

}  // namespace clock

}  // namespace board

#endif
