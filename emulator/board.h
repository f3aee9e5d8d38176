#ifndef BOARD_EMULATOR_BOARD_H
#define BOARD_EMULATOR_BOARD_H

// Control surface of the board emulator for tests and the simulator (in-process,
// with the board_emulator library linked in). A preloaded program is steered
// through the environment instead: see emulator/README.md.
//
// It sits above the layers it steers: the core (registry, clock) and the
// serial/I2C models. Nothing inside the emulator includes it.

#include "core/clock.h"
#include "core/registry.h"
#include "vehicle/distance_converter.h"
#include "vehicle/vehicle_controller.h"

namespace board {

inline VehicleController& controller() { return VehicleController::instance(); }
inline DistanceConverter& converter() { return DistanceConverter::instance(); }

}  // namespace board

#endif
