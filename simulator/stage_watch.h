// Follows a manoeuvre of the driving code from the outside: each manoeuvre is
// a table of rows, each row sending its own steering / speed / camera pan
// set-points every frame until its condition holds. Matching the commands of
// each frame against the rows tells which row (stage) the manoeuvre is in, so
// a run that gets stuck can say where ("horizontal parking stage 2 (steering
// 1300, speed -90) until distance[2] > 700").
#ifndef TRACKPILOT_SIM_STAGE_WATCH_H
#define TRACKPILOT_SIM_STAGE_WATCH_H

#include <cstdint>
#include <string>

#include "system_management.h"

namespace sim {

// What one frame sent: the first steering write, the last speed write, the
// last camera pan write, each kNotSent when there was none.
struct FrameCommands {
    static constexpr int kNotSent = -100000;
    int steering = kNotSent;
    int speed = kNotSent;
    int pan = kNotSent;
};

// The manoeuvres whose stages this watch knows; any other is followed as a
// whole, so that a new manoeuvre runs in the simulator before its stages are
// written down here.
enum class Manoeuvre : uint8_t { Roundabout, HorizontalParking, VerticalParking, Pass, Other };

// A row that waits for a distance reading: channel, "> threshold" (above) or
// "<= threshold"; channel 0 when the row waits for something else.
struct SensorCondition {
    int channel = 0;
    bool above = true;
    int threshold = 0;
};

class StageWatch {
public:
    explicit StageWatch(Manoeuvre m) : manoeuvre_(m) {}
    // The watch of the manoeuvre that this request flag hands the frame to.
    StageWatch(bool thr_data::*request, const char* name);

    // Back to the first row (the request was just raised).
    void restart() { row_ = 0; }
    // True when this frame's commands show the next row.
    bool frame(const FrameCommands& sent);
    int row() const { return row_; }
    // What the given row waits for, when that is a distance reading.
    SensorCondition condition(int row) const;
    const char* name() const;
    // "horizontal parking stage 2 (steering 1300, speed -90) until distance[2] > 700"
    std::string describe() const;

private:
    Manoeuvre manoeuvre_;
    const char* name_ = nullptr;  // the manoeuvre's own name, when it is not one of the above
    int row_ = 0;
};

}  // namespace sim

#endif
