// The course as the simulation sees it while a run goes on: the floor as a
// raster of paint (road, yellow line, white mark) and light, the standing
// objects, the traffic cars that drive along their roads, the traffic light's
// phase and the sign an operator takes away.
#ifndef TRACKPILOT_SIM_WORLD_H
#define TRACKPILOT_SIM_WORLD_H

#include <algorithm>
#include <array>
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
    // Colour and light of the floor at a point, with one raster look-up (the
    // camera asks for every floor pixel).
    void floorSample(Vec2 p, Bgr* colour, double* light) const {
        const long i = cellIndex(p);
        if (i < 0) {
            *colour = palette_[0].colour;
            *light = std::clamp(course_.light, 0.0, 1.0);
            return;
        }
        *colour = palette_[cells_[static_cast<size_t>(i)].paint].colour;
        *light = lightLevel_[cells_[static_cast<size_t>(i)].light];
    }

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
    // -1 outside the floor
    long cellIndex(Vec2 p) const {
        const double fx = cellCoordinate(p.x - course_.floorMin.x);
        const double fy = cellCoordinate(p.y - course_.floorMin.y);
        // Off the floor on the low side, or far off it (this also keeps NaN
        // out); from here on truncation is the floor.
        if (!(fx >= 0.0 && fy >= 0.0 && fx < static_cast<double>(cols_) && fy < static_cast<double>(rows_))) {
            return -1;
        }
        // Stored in square tiles, so that a camera row crossing the floor at
        // an angle stays within a few cache lines.
        const long cx = static_cast<long>(fx);
        const long cy = static_cast<long>(fy);
        return ((cy >> kTileBits) * tileCols_ + (cx >> kTileBits)) * (kTile * kTile) +
               (cy & (kTile - 1)) * kTile + (cx & (kTile - 1));
    }
    // offset / cell size, as the division gives it, at the cost of a product:
    // the product lies within a few units in the last place of the quotient,
    // so it falls into the same cell unless it lies right at a cell edge, and
    // there the division decides.
    double cellCoordinate(double offset) const {
        const double q = offset * inverseCell_;
        if (!(q >= 0.0 && q < 1e15)) {
            return offset / course_.cellSize;
        }
        const double frac = q - static_cast<double>(static_cast<long>(q));
        return (frac > 1e-9 && frac < 1.0 - 1e-9) ? q : offset / course_.cellSize;
    }
    static constexpr long kTileBits = 4;
    static constexpr long kTile = 1L << kTileBits;
    void paintRoads();
    void paintBox(const Box& area, uint8_t paint);
    void lightZones();
    void placeMover(Mover* m) const;
    void collectSolids();

    const Course& course_;
    long cols_ = 0;
    long rows_ = 0;
    long tileCols_ = 0;
    double inverseCell_ = 1.0;
    // Paint and light side by side: the camera reads both for every floor pixel.
    struct Cell {
        uint8_t paint;
        uint8_t light;
    };
    std::vector<Cell> cells_;
    std::array<double, 256> lightLevel_{};  // light byte / 255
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
