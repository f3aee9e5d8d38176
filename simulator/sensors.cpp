/*
 * Turns the simulated world into the car's raw sensor values. castSensor finds the nearest
 * tall-enough solid on one distance sensor's ray. distanceToCount maps that distance to a 12-bit
 * count. readDistances does this for every mount, adds noise and files each result under the
 * mount's channel. readLineSensors packs the floor marks under the line sensors into one byte.
 */
#include "sensors.h"

#include <cmath>

namespace sim {

int distanceToCount(double metres) {
    if (metres < 0.0 || metres > kSensorRangeM) {
        return kFarCount;
    }
    const double cm = metres * 100.0;
    // Worked example: 0.5 m gives 50 cm and 44226 / 50 = 884; at 1.0 m the linear tail gives 552 +
    // 20 * (100 - 552) / 70 ≈ 423.
    if (cm <= 10.8) {
        return 4095;
    }
    if (cm <= 80.0) {
        return static_cast<int>(44226.0 / cm);
    }
    // Past its range the output sinks towards the far reading.
    const double atRangeEnd = 44226.0 / 80.0;
    return static_cast<int>(atRangeEnd +
                            (cm - 80.0) * (kFarCount - atRangeEnd) / (kSensorRangeM * 100.0 - 80.0));
}

double castSensor(const World& world, const CarModel& car, const SensorMount& mount, const Solid** hit) {
    const Pose pose = car.pose();
    const Vec2 origin = pose.toWorld(mount.at);
    const Vec2 dir = unitFromAngle(pose.heading + degToRad(mount.facingDeg));
    // A negative best means nothing has been met yet, and it is also the result when no ray hits
    // anything; distanceToCount turns that into kFarCount.
    double best = -1.0;
    if (hit) {
        *hit = nullptr;
    }
    for (const Solid* s : world.solids()) {
        // The beam passes over a kerb and under a sign board or a traffic light.
        if (s->box.height < kSensorHeightM || s->bottom > kSensorHeightM) {
            continue;
        }
        const double d = rayBoxDistance(origin, dir, s->box);
        // Only a strictly nearer hit replaces the best, so of two equally near solids the first in
        // the world's list is reported.
        if (d >= 0.0 && d <= kSensorRangeM && (best < 0.0 || d < best)) {
            best = d;
            if (hit) {
                *hit = s;
            }
        }
    }
    return best;
}

std::array<int, 7> readDistances(const World& world, const CarModel& car, Rng* rng,
                                 std::array<const Solid*, 7>* hits) {
    std::array<int, 7> out{};
    const SensorMount* mounts = sensorMounts();
    for (int i = 0; i < kSensorCount; ++i) {
        const Solid* hit = nullptr;
        // Noise is drawn from the shared generator within ±6 counts per channel, so the far
        // reading lands between 94 and 106; the clamp keeps near readings within 0..4095.
        const int count = distanceToCount(castSensor(world, car, mounts[i], &hit)) + rng->spread(6);
        if (hits) {
            (*hits)[static_cast<size_t>(mounts[i].channel)] = hit;
        }
        out[static_cast<size_t>(mounts[i].channel)] = std::clamp(count, 0, 4095);
    }
    return out;
}

uint8_t readLineSensors(const World& world, const CarModel& car) {
    // Bit 7 is preset so it reads 1 whatever the sensors see.
    uint8_t byte = 0x80;
    for (int bit = 0; bit < kLineSensors; ++bit) {
        if (!world.white(car.pose().toWorld(lineSensorAt(bit)))) {
            byte = static_cast<uint8_t>(byte | (1u << bit));
        }
    }
    return byte;
}

}  // namespace sim
