// The car's distance sensors and floor line sensors, read from the world.
#ifndef TRACKPILOT_SIM_SENSORS_H
#define TRACKPILOT_SIM_SENSORS_H

#include <array>
#include <cstdint>

#include "car_model.h"
#include "rng.h"
#include "world.h"

namespace sim {

// Infrared distance sensor curve: up to 0.8 m the output voltage falls as the
// inverse of the distance, read by a 12-bit converter (44226 / centimetres;
// 4095 at 0.108 m or nearer); from 0.8 m to kSensorRangeM it sinks linearly to
// the far reading kFarCount, which is also what nothing in range gives. The
// driving code waits for readings of 199 and below when the side is clear, so
// the far reading lies below that.
constexpr double kSensorRangeM = 1.5;
// The distance sensors look out level at this height: lower objects (the
// roundabout island's kerb) and objects above it are not seen.
constexpr double kSensorHeightM = 0.10;
constexpr int kFarCount = 100;
int distanceToCount(double metres);

// Distance from the sensor to the first object on its ray within range, or a
// negative value.
double castSensor(const World& world, const CarModel& car, const SensorMount& mount,
                  const Solid** hit = nullptr);

// Raw counts of channels 1..6 (index 0 unused, kept 0), with a little noise.
// `hits`, when given, receives what each channel's ray met (nullptr: nothing).
std::array<int, 7> readDistances(const World& world, const CarModel& car, Rng* rng,
                                 std::array<const Solid*, 7>* hits = nullptr);

// The floor line sensor byte: bit i (0 to 6) is 0 over a white mark, 1
// otherwise; bit 7 reads 1.
uint8_t readLineSensors(const World& world, const CarModel& car);

}  // namespace sim

#endif
