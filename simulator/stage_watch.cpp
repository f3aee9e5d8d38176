/*
 * Works out which row of a driving manoeuvre's table the car is in by comparing each frame's
 * steering, speed and pan commands with fixed per-manoeuvre row tables. tableOf maps a Manoeuvre
 * to its rows, display name and the thr_data request flag that starts it, and the flag constructor
 * finds its manoeuvre through that same mapping. frame moves to the next row when a frame shows
 * that row's commands, condition reads a distance test out of a row's "until" text, and describe
 * formats the current row. The row index is the only state that changes, and restart resets it.
 */
#include "stage_watch.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Equal to FrameCommands' not-sent marker, so a row that expects no write of a field matches only
// a frame that made none.
constexpr int kNone = FrameCommands::kNotSent;
// Far outside any command range; fits() accepts any sent value against it, not-sent included.
constexpr int kAny = -200000;  // the row sends whatever the lane following says

// The set-points a frame must show for this row. until is the text of what ends the row: describe
// prints it, and condition parses it for "distance[N] op T".
struct Row {
    int steering;
    int speed;
    int pan;
    const char* until;
};

// The manoeuvre tables of the driving code, as seen on the controller line.
const Row kHorizontal[] = {
    {1500, -90, kNone, "msDelay(1400)"},          {2000, 90, kNone, "distance[3] <= 399"},
    {1300, -90, kNone, "distance[2] > 700"},      {2000, 90, kNone, "distance[3] <= 199"},
    {1300, -90, kNone, "msDelay(2000)"},          {2000, -90, kNone, "distance[4] > 2200"},
    {1500, 90, kNone, "distance[1] > 2200"},      {1500, -90, kNone, "distance[4] > 2200"},
    {kNone, 0, kNone, "msDelay(2000), alarm on"}, {2000, 90, kNone, "msDelay(500)"},
    {1500, -90, kNone, "msDelay(500)"},           {2000, 90, kNone, "distance[2] <= 399"},
    {1000, 90, kNone, "msDelay(2500)"},           {kNone, kNone, kNone, "done"},
};
const Row kVertical[] = {
    {1500, 90, kNone, "msDelay(100)"},        {1000, -90, kNone, "msDelay(3500)"},
    {1500, -90, kNone, "distance[4] > 2000"}, {kNone, 0, kNone, "msDelay(2000), alarm on"},
    {1500, 90, kNone, "distance[2] <= 299"},  {kNone, kNone, kNone, "msDelay(400)"},
    {1000, 90, kNone, "msDelay(3500)"},       {kNone, kNone, kNone, "done"},
};
// Row 3 follows the lane and matches anything, so it ends only on a frame with steering 1000 and
// no speed write, which is row 4.
const Row kRoundabout[] = {
    {2000, 80, kNone, "msDelay(500)"},
    {kNone, 0, kNone, "distance[1] > 800"},
    {kNone, kNone, kNone, "msDelay(10000)"},
    {kAny, kAny, kNone, "isLeftTurnDetected or distance[1] > 2500 (lane following)"},
    {1000, kNone, kNone, "msDelay(200)"},
    {2000, 0, kNone, "distance[4] > 700"},
    {kAny, 140, kNone, "isWhiteRightDetected"},
    {kAny, 120, kNone, "isWhiteRightDetected is false"},
    {kNone, kNone, kNone, "done"},
};
// The last row is wild in all three fields and has no row after it, so once reached the watch
// stays there.
const Row kPass[] = {
    {2000, kNone, kNone, "msDelay(300)"},
    {1500, 0, kNone, "one frame"},
    {1500, 80, kNone, "msDelay(700)"},
    {kNone, 0, 1300, "msDelay(3000), looking left"},
    {kNone, kNone, 1700, "msDelay(3000), looking right"},
    {kNone, kNone, 1500, "msDelay(2000)"},
    {kAny, kAny, kAny, "passing on the chosen side, then the traffic light"},
};

// Only Manoeuvre::Other gets a null table with count 0. request lets the flag constructor identify
// the manoeuvre.
struct Table {
    const Row* rows;
    int count;
    const char* name;
    bool thr_data::*request;
};

Table tableOf(Manoeuvre m) {
    switch (m) {
        case Manoeuvre::Roundabout:
            return {kRoundabout, sizeof kRoundabout / sizeof kRoundabout[0], "roundabout",
                    &thr_data::roundaboutRequest};
        case Manoeuvre::HorizontalParking:
            return {kHorizontal, sizeof kHorizontal / sizeof kHorizontal[0], "horizontal parking",
                    &thr_data::horizonParkingRequest};
        case Manoeuvre::VerticalParking:
            return {kVertical, sizeof kVertical / sizeof kVertical[0], "vertical parking",
                    &thr_data::verticalParkingRequest};
        case Manoeuvre::Pass:
            return {kPass, sizeof kPass / sizeof kPass[0], "passing", &thr_data::passRequest};
        case Manoeuvre::Other:
            break;
    }
    return {nullptr, 0, "?", nullptr};
}

// The manoeuvres the flag constructor searches. A new table needs an entry here as well as in
// tableOf.
constexpr Manoeuvre kKnown[] = {Manoeuvre::Roundabout, Manoeuvre::HorizontalParking,
                                Manoeuvre::VerticalParking, Manoeuvre::Pass};

bool fits(int wanted, int sent) { return wanted == kAny || wanted == sent; }

bool matches(const Row& row, const FrameCommands& f) {
    return fits(row.steering, f.steering) && fits(row.speed, f.speed) && fits(row.pan, f.pan);
}

// Only steering and speed are checked. Such a row matches every frame, so frame() must not hold it
// just because it still matches.
bool isWildcard(const Row& row) { return row.steering == kAny && row.speed == kAny; }

// Shows "-" for a field the row does not send and "lane" for a lane-following one.
std::string value(int v) { return v == kNone ? "-" : v == kAny ? "lane" : std::to_string(v); }

}  // namespace

// The caller's name is kept only when the flag belongs to none of the known manoeuvres. For a
// known one, name() takes the table's name instead.
StageWatch::StageWatch(bool thr_data::*request, const char* name)
    : manoeuvre_(Manoeuvre::Other), name_(name) {
    for (Manoeuvre m : kKnown) {
        if (tableOf(m).request == request) {
            manoeuvre_ = m;
            name_ = nullptr;
        }
    }
}

bool StageWatch::frame(const FrameCommands& sent) {
    const Table t = tableOf(manoeuvre_);
    if (t.rows == nullptr) {
        return false;  // followed as a whole
    }
    // A row runs until a frame shows the next row's commands; a row that
    // follows the lane sends anything, so only the next row's own commands
    // end it.
    if (row_ + 1 < t.count && matches(t.rows[row_ + 1], sent) &&
        (!matches(t.rows[row_], sent) || isWildcard(t.rows[row_]))) {
        // Horizontal parking, row 0 {1500, -90}: a frame sending steering 2000 and speed 90
        // matches row 1 and not row 0, so row_ becomes 1. row_ never goes past count - 1.
        ++row_;
        return true;
    }
    return false;
}

// Rows out of range, or whose text holds no distance test, give the default condition (channel 0).
// "distance[2] > 700" gives channel 2, above, 700; "<= 399" makes above false.
SensorCondition StageWatch::condition(int row) const {
    const Table t = tableOf(manoeuvre_);
    SensorCondition c;
    if (row < 0 || row >= t.count) {
        return c;
    }
    const char* at = std::strstr(t.rows[row].until, "distance[");
    char op[3] = {};
    if (at && std::sscanf(at, "distance[%d] %2s %d", &c.channel, op, &c.threshold) == 3) {
        c.above = op[0] == '>';
        return c;
    }
    return SensorCondition{};
}

const char* StageWatch::name() const { return name_ != nullptr ? name_ : tableOf(manoeuvre_).name; }

// Only untracked manoeuvres have count 0. Otherwise it prints, e.g., "horizontal parking stage 2
// (steering 1300, speed -90) until distance[2] > 700".
std::string StageWatch::describe() const {
    const Table t = tableOf(manoeuvre_);
    if (t.count == 0) {
        return std::string(name()) + " (its stages are not followed)";
    }
    const Row& r = t.rows[row_];
    char buf[200];
    std::snprintf(buf, sizeof buf, "%s stage %d (steering %s, speed %s) until %s", t.name, row_,
                  value(r.steering).c_str(), value(r.speed).c_str(), r.until);
    return buf;
}

}  // namespace sim
