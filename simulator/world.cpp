/*
 * Builds a raster of floor cells from the course, each holding a palette index and a light byte,
 * and steps the course's moving parts in time. The constructor sizes the raster, builds the
 * palette, paints roads, marks and lines, lays the dark zones and turns each traffic car into a
 * Mover. Queries map a point to a cell through cellIndex, then read the palette and the light
 * table. advance updates sign removal, traffic and the traffic light, then rebuilds the list of
 * active solids, whose pointers reach into course_.solids and movers_.
 */
#include "world.h"

#include <cmath>

namespace sim {

namespace {
// Palette indices: the constructor pushes floor, road and yellow in this order, so the mark with
// index k in course.marks has palette index k + kFirstMark.
constexpr uint8_t kFloor = 0;
constexpr uint8_t kRoad = 1;
constexpr uint8_t kYellow = 2;
constexpr uint8_t kFirstMark = 3;
constexpr double kRoadMargin = 0.08;   // paved beyond the lane lines
constexpr double kTrafficGapM = 0.05;  // traffic stops this short of the car

// Calls visit(v) for v = from, from + step, ... while v stays within `to`,
// counting in integers so that no step is lost to rounding.
template <class Visit>
void sweep(double from, double to, double step, Visit visit) {
    if (to < from) {
        return;
    }
    // The 1e-9 keeps an end that lies on a step: from 0 to 0.3 by 0.1 the quotient is
    // 2.9999999999999996, which floors to 2 and would drop 0.3; with the tolerance n is 3, and the
    // values 0, 0.1, 0.2 and 0.3 are visited.
    const long n = static_cast<long>(std::floor((to - from) / step + 1e-9));
    for (long i = 0; i <= n; ++i) {
        visit(from + static_cast<double>(i) * step);
    }
}
}  // namespace

World::World(const Course& course) : course_(course) {
    // Floor size in cells, at least one each way: a 4 m floor with 0.02 m cells gives 200 columns.
    cols_ = std::max(1L, std::lround((course.floorMax.x - course.floorMin.x) / course.cellSize));
    rows_ = std::max(1L, std::lround((course.floorMax.y - course.floorMin.y) / course.cellSize));
    inverseCell_ = 1.0 / course.cellSize;
    // Tiles are rounded up and allocated whole, so 200 columns need 13 tiles of 16, and cells past
    // cols_ or rows_ exist but cellIndex never yields them.
    tileCols_ = (cols_ + kTile - 1) / kTile;
    const long tileRows = (rows_ + kTile - 1) / kTile;
    // Every cell starts as plain floor in the course's base light, for example 0.5 stored as
    // lround(127.5) = 128.
    cells_.assign(static_cast<size_t>(tileCols_ * tileRows * kTile * kTile),
                  {kFloor, static_cast<uint8_t>(std::lround(std::clamp(course.light, 0.0, 1.0) * 255.0))});
    for (size_t l = 0; l < lightLevel_.size(); ++l) {
        lightLevel_[l] = static_cast<double>(l) / 255.0;
    }
    // The second flag marks road and the third marks white for the line sensors, so plain floor is
    // neither and only the unpaved marks read as white.
    palette_.push_back({course.floorColour, false, false});
    palette_.push_back({course.roadColour, true, false});
    palette_.push_back({course.yellowColour, true, false});
    for (const Mark& m : course.marks) {
        // Paint is a byte, so at most 256 palette entries exist; marks beyond that get no entry,
        // and the paint loops skip them through their palette_.size() check.
        if (palette_.size() > 255) {
            break;
        }
        // Paved marks keep a slot so that indices stay k + kFirstMark, but they are painted as
        // road, so their own entry is never read.
        palette_.push_back({m.colour, true, !m.paved});
    }
    paintRoads();
    lightZones();
    removed_.assign(course.solids.size(), false);
    standingNear_.assign(course.solids.size(), 0.0);
    for (const TrafficCar& t : course.traffic) {
        Mover m{&t, t.s, {}};
        m.solid.kind = Solid::Kind::Car;
        m.solid.name = t.name;
        m.solid.colour = t.colour;
        m.solid.box.halfLength = t.length / 2.0;
        m.solid.box.halfWidth = t.width / 2.0;
        m.solid.box.height = t.height;
        placeMover(&m);
        movers_.push_back(m);
    }
    active_.reserve(course.solids.size() + movers_.size());
    collectSolids();
}

uint8_t World::paintAt(Vec2 p) const {
    const long i = cellIndex(p);
    return i < 0 ? kFloor : cells_[static_cast<size_t>(i)].paint;
}

double World::light(Vec2 p) const {
    const long i = cellIndex(p);
    if (i < 0) {
        return std::clamp(course_.light, 0.0, 1.0);
    }
    return lightLevel_[cells_[static_cast<size_t>(i)].light];
}

void World::paintBox(const Box& area, uint8_t paint) {
    const double reach = area.halfLength + area.halfWidth;
    const double step = course_.cellSize;
    sweep(area.pose.p.y - reach, area.pose.p.y + reach, step, [&](double y) {
        sweep(area.pose.p.x - reach, area.pose.p.x + reach, step, [&](double x) {
            const Vec2 c{x + step / 2.0, y + step / 2.0};
            const long i = cellIndex(c);
            if (i >= 0 && area.contains(c)) {
                cells_[static_cast<size_t>(i)].paint = paint;
            }
        });
    });
}

void World::paintRoads() {
    // Roads are sampled at a quarter cell along and half a cell across, finer than the raster, so
    // consecutive samples land in the same or neighbouring cells.
    const double step = course_.cellSize / 2.0;
    const double half = course_.lineWidth / 2.0;
    // Surface first, for every road and paved area, so that no road covers
    // another road's lines.
    for (const Road& road : course_.roads) {
        const double reach = road.laneWidth / 2.0 + half + kRoadMargin;
        sweep(0.0, road.length(), step / 2.0, [&](double s) {
            const Pose pose = road.poseAt(s);
            sweep(-reach, reach, step, [&](double d) {
                const long i = cellIndex(pose.toWorld({0.0, d}));
                // Only bare floor becomes road, so a crossing road never overwrites any paint laid
                // before it.
                if (i >= 0 && cells_[static_cast<size_t>(i)].paint == kFloor) {
                    cells_[static_cast<size_t>(i)].paint = kRoad;
                }
            });
        });
    }
    // Paved areas are painted after the road surfaces and before the lines, so lines drawn across
    // them stay visible.
    for (size_t k = 0; k < course_.marks.size() && k + kFirstMark < palette_.size(); ++k) {
        if (course_.marks[k].paved) {
            paintBox(course_.marks[k].area, kRoad);
        }
    }
    for (const Road& road : course_.roads) {
        const double w = road.laneWidth / 2.0;
        sweep(0.0, road.length(), step / 2.0, [&](double s) {
            const Pose pose = road.poseAt(s);
            for (int side = 0; side < 2; ++side) {
                const bool left = side == 0;
                if (!road.lineShown(s, left)) {
                    continue;
                }
                // The lines lie on the lane edges, half the lane width to each side of the centre,
                // and are drawn over any surface already there.
                const double centre = left ? w : -w;
                sweep(centre - half, centre + half, step / 2.0, [&](double d) {
                    const long i = cellIndex(pose.toWorld({0.0, d}));
                    if (i >= 0) {
                        cells_[static_cast<size_t>(i)].paint = kYellow;
                    }
                });
            }
        });
    }
    // Unpaved marks come last, so they sit on top of both road surface and yellow lines.
    for (size_t k = 0; k < course_.marks.size() && k + kFirstMark < palette_.size(); ++k) {
        if (!course_.marks[k].paved) {
            paintBox(course_.marks[k].area, static_cast<uint8_t>(k + kFirstMark));
        }
    }
}

void World::lightZones() {
    const double step = course_.cellSize / 2.0;
    for (const DarkZone& z : course_.darkZones) {
        const Road* road = course_.road(z.road);
        const uint8_t l = static_cast<uint8_t>(std::lround(std::clamp(z.light, 0.0, 1.0) * 255.0));
        // The zone's span is cut to the road's own 0..length; later zones overwrite the light of
        // earlier ones where they overlap.
        sweep(std::max(0.0, z.from), std::min(road->length(), z.to), step / 2.0, [&](double s) {
            const Pose pose = road->poseAt(s);
            sweep(-z.halfWidth, z.halfWidth, step, [&](double d) {
                const long i = cellIndex(pose.toWorld({0.0, d}));
                if (i >= 0) {
                    cells_[static_cast<size_t>(i)].light = l;
                }
            });
        });
    }
}

void World::placeMover(Mover* m) const {
    const Road* road = course_.road(m->model->road);
    Pose p = road->poseAt(m->s);
    // The car sits at arc length s on its road, moved sideways by the model's offset; the box
    // keeps the road's heading.
    p.p = p.toWorld({0.0, m->model->offset});
    m->solid.box.pose = p;
}

void World::collectSolids() {
    active_.clear();
    // Rebuilt from scratch, so removed signs drop out; the pointers into movers_ stay valid only
    // as long as movers_ is not resized.
    for (size_t i = 0; i < course_.solids.size(); ++i) {
        if (!removed_[i]) {
            active_.push_back(&course_.solids[i]);
        }
    }
    for (const Mover& m : movers_) {
        active_.push_back(&m.solid);
    }
}

void World::advance(double t, double dt, const Box& car, double carSpeed) {
    // An operator takes the sign away once the car has stood before it long enough.
    for (size_t i = 0; i < course_.solids.size(); ++i) {
        const Solid& s = course_.solids[i];
        // A negative removeAfterStandingS means the sign is never taken away.
        if (s.removeAfterStandingS < 0.0 || removed_[i]) {
            continue;
        }
        const bool near = length(s.box.pose.p - car.pose.p) <= s.removeWithinM;
        // Time near the sign adds up only while the car stands still; a single step of moving or
        // being too far resets it. With dt 0.05 and removeAfterStandingS 2, that takes 40
        // consecutive steps.
        standingNear_[i] = (near && std::fabs(carSpeed) < 0.01) ? standingNear_[i] + dt : 0.0;
        if (standingNear_[i] >= s.removeAfterStandingS) {
            removed_[i] = true;
        }
    }
    // Traffic keeps its speed but stops for the car: it never drives into it.
    for (Mover& m : movers_) {
        if (t < m.model->startAfterS) {
            continue;
        }
        // The next position is tried first, and it is taken only when its probe box is clear of
        // the car; otherwise the mover keeps its s for this step.
        const double next = m.s + m.model->speed * dt;
        const Road* road = course_.road(m.model->road);
        Box look = m.solid.box;
        look.pose = road->poseAt(next);
        // A short look ahead: on a ring a longer straight one reaches across
        // the curve to a car waiting beside it at the entry.
        look.pose.p = look.pose.toWorld({kTrafficGapM, m.model->offset});
        // With the centre moved forward by the gap and the half length grown by the same amount,
        // the rear edge stays where it was and the front reaches 2 × kTrafficGapM beyond the car's
        // next position.
        look.halfLength += kTrafficGapM;
        if (boxesOverlap(look, car)) {
            continue;
        }
        m.s = next;
        placeMover(&m);
    }
    // The traffic light: dark until the car comes near (if so set), then red
    // and green in turn from that moment.
    const TrafficLightTiming& tl = course_.trafficLight;
    for (const Solid& s : course_.solids) {
        if (s.kind != Solid::Kind::TrafficLight) {
            continue;
        }
        // The start is fixed once, at the first step where the car is near any traffic light, or
        // at once when activeWithinM is negative; until then both lamps stay off.
        if (lightStart_ < 0.0 &&
            (tl.activeWithinM < 0.0 || length(s.box.pose.p - car.pose.p) <= tl.activeWithinM)) {
            lightStart_ = t;
        }
    }
    if (lightStart_ >= 0.0) {
        const double cycle = std::max(0.1, tl.redS + tl.greenS);
        // Example with red 3 s and green 2 s: 4 s after the start the phase is 4, so green is lit;
        // at 5.5 s the phase is 0.5, so red is lit again.
        const double phase = std::fmod(t - lightStart_ + tl.offsetS, cycle);
        redLit_ = phase < tl.redS;
        greenLit_ = !redLit_;
    }
    // The active list is rebuilt after each step because signs may have gone and the mover boxes
    // have moved.
    collectSolids();
}

std::vector<Box> World::trafficBoxes() const {
    std::vector<Box> out;
    for (const Mover& m : movers_) {
        out.push_back(m.solid.box);
    }
    return out;
}

}  // namespace sim
