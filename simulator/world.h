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
    // A floor cell's column and row, each held to -1..cols (rows): off the
    // floor on either side stays off it. Neither coordinate goes back as the
    // point moves on in one direction, so the pixels of a camera row between
    // two that share a cell (or a tile of one paint) show that cell too.
    struct CellPos {
        long x, y;
    };
    CellPos cellPos(Vec2 p) const {
        return {cellCoordinate(p.x - course_.floorMin.x, cols_),
                cellCoordinate(p.y - course_.floorMin.y, rows_)};
    }
    // Colour and light of the floor at a point, with one raster look-up (the
    // camera asks for every floor pixel).
    void floorSample(Vec2 p, Bgr* colour, double* light) const { floorSample(cellPos(p), colour, light); }
    void floorSample(CellPos c, Bgr* colour, double* light) const {
        const long i = cellIndex(c);
        if (i < 0) {
            *colour = palette_[0].colour;
            *light = std::clamp(course_.light, 0.0, 1.0);
            return;
        }
        // Most tiles are one paint in one light: their summary, a small
        // table, answers without touching the raster.
        Cell cell = tiles_[static_cast<size_t>(i / (kTile * kTile))];
        if (cell.paint == kMixed) {
            cell = cells_[static_cast<size_t>(i)];
        }
        *colour = palette_[cell.paint].colour;
        *light = lightLevel_[cell.light];
    }
    // Whether every point on a straight line between the points of these two
    // cells gets the same floor sample: both off the floor on the same side,
    // the same cell, or the same tile of one paint and light.
    bool sameFloorSample(CellPos a, CellPos b) const {
        if ((a.x < 0 && b.x < 0) || (a.y < 0 && b.y < 0) || (a.x >= cols_ && b.x >= cols_) ||
            (a.y >= rows_ && b.y >= rows_)) {
            return true;
        }
        const long i = cellIndex(a);
        if (i < 0 || cellIndex(b) < 0) {
            return false;
        }
        if (a.x == b.x && a.y == b.y) {
            return true;
        }
        return (a.x >> kTileBits) == (b.x >> kTileBits) && (a.y >> kTileBits) == (b.y >> kTileBits) &&
               tiles_[static_cast<size_t>(i / (kTile * kTile))].paint != kMixed;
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
    long cellIndex(Vec2 p) const { return cellIndex(cellPos(p)); }
    long cellIndex(CellPos c) const {
        if (c.x < 0 || c.y < 0 || c.x >= cols_ || c.y >= rows_) {
            return -1;
        }
        // Stored in square tiles, so that a camera row crossing the floor at
        // an angle stays within a few cache lines.
        return ((c.y >> kTileBits) * tileCols_ + (c.x >> kTileBits)) * (kTile * kTile) +
               (c.y & (kTile - 1)) * kTile + (c.x & (kTile - 1));
    }
    // The cell an offset from the floor's corner falls in, held to -1..count
    // (NaN counts as off the low side). A product by the inverse, not a
    // division: the two differ only for points within a unit in the last
    // place of a cell's edge, and everything that reads the floor (camera,
    // line sensors, painting) asks this one function.
    long cellCoordinate(double offset, long count) const {
        const double q = offset * inverseCell_;
        if (!(q >= 0.0)) {
            return -1;
        }
        return q < static_cast<double>(count) ? static_cast<long>(q) : count;
    }
    static constexpr long kTileBits = 4;
    static_assert((1L << kTileBits) == kFloorTile, "the course's floor check counts the same tiles");
    static constexpr uint8_t kMixed = 255;  // a tile summary: look at the cells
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
    std::vector<Cell> tiles_;  // per tile: its one paint and light, or kMixed
    void summariseTiles();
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
