// The course as the simulation sees it while a run goes on: the floor as a
// raster of paint (road, yellow line, white mark) and light, the standing
// objects, the traffic cars that drive along their roads, the traffic light's
// phase and the sign an operator takes away.
#ifndef TRACKPILOT_SIM_WORLD_H
#define TRACKPILOT_SIM_WORLD_H

#include <cstdint>
#include <vector>

#include "course.h"

namespace sim {

class World {
public:
    explicit World(const Course& course);

    const Course& course() const { return course_; }

    // Floor paint under a point: its colour, whether it is road (or paved), and
    // whether the floor line sensors read it as white.
    Bgr floorColour(Vec2 p) const { return palette_[paintAt(p)].colour; }
    bool onRoad(Vec2 p) const { return palette_[paintAt(p)].road; }
    bool white(Vec2 p) const { return palette_[paintAt(p)].white; }
    // Light falling on a point of the floor or of an object standing there, 0..1.
    double light(Vec2 p) const;

    // Moves the traffic, the light phase and the sign forward by dt seconds
    // to time t, given the simulated car's outline and speed.
    void advance(double t, double dt, const Box& car, double carSpeed);

    // Everything that stands on the floor now: static objects still in place
    // and the traffic cars.
    const std::vector<const Solid*>& solids() const { return active_; }
    bool lampLit(Lamp::Kind kind) const { return kind == Lamp::Kind::Red ? redLit_ : greenLit_; }
    // The traffic cars' current outlines (for the report's map).
    std::vector<Box> trafficBoxes() const;

private:
    struct Paint {
        Bgr colour;
        bool road;
        bool white;
    };
    struct Mover {
        const TrafficCar* model;
        double s;
        Solid solid;
    };

    uint8_t paintAt(Vec2 p) const;
    long cellIndex(Vec2 p) const;  // -1 outside the floor
    void paintRoads();
    void paintBox(const Box& area, uint8_t paint);
    void lightZones();
    void placeMover(Mover* m) const;
    void collectSolids();

    const Course& course_;
    long cols_ = 0;
    long rows_ = 0;
    std::vector<uint8_t> paint_;
    std::vector<uint8_t> light_;
    std::vector<Paint> palette_;
    std::vector<bool> removed_;  // per course solid
    std::vector<double> standingNear_;
    std::vector<Mover> movers_;
    std::vector<const Solid*> active_;
    bool redLit_ = false;
    bool greenLit_ = false;
    double lightStart_ = -1.0;
};

}  // namespace sim

#endif
