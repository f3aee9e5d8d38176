// The course's missions, one row each: its name, the request flag that hands
// the frame to its manoeuvre, the mission flag that says it is done, and the
// Driver call that runs it. The per-frame step dispatches on this table (the
// first requested row wins, so the order is the priority), drive logs store
// its flags, and the simulator follows its stages and reports by it. A
// mission that the drive loop finishes itself (the emergency stop, the
// downhill) has no request and no call.
//
// Adding a manoeuvre: its request flag in thr_data and its mission flag in
// Mission, its Driver operation, and one row here.
#ifndef TRACKPILOT_MANOEUVRES_H
#define TRACKPILOT_MANOEUVRES_H

#include <array>
#include <cstddef>

#include "car_control.h"
#include "system_management.h"

// The Driver operations differ in what they take; a row adapts its own.
using ManoeuvreCall = void (*)(Driver& driver, thr_data* data, const CVinfo& cvInfo,
                               const SensorInfo& sensors);

// Fields in the order a row reads best, not the tightest.
struct ManoeuvreRow {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    // The flags, with their names as members of thr_data (how logs and
    // reports print them), and where a drive log keeps each in its flag
    // words: the bits are part of the file format, so a row keeps its bits
    // and a new row takes the next free ones. -1: no request flag.
    const char* requestName;
    bool thr_data::*request;
    int requestBit;
    const char* missionName;
    bool Mission::*mission;
    int missionBit;
    ManoeuvreCall run;
};

inline constexpr ManoeuvreRow kManoeuvres[] = {
    {"emergency stop", nullptr, nullptr, -1, "mission.isEmergencyEnd", &Mission::isEmergencyEnd, 4, nullptr},
    {"roundabout", "roundaboutRequest", &thr_data::roundaboutRequest, 3, "mission.isRoundaboutEnd",
     &Mission::isRoundaboutEnd, 5,
     [](Driver& d, thr_data* data, const CVinfo& cv, const SensorInfo& s) { d.roundabout(data, cv, s); }},
    {"horizontal parking", "horizonParkingRequest", &thr_data::horizonParkingRequest, 0,
     "mission.isHorizontalEnd", &Mission::isHorizontalEnd, 6,
     [](Driver& d, thr_data* data, const CVinfo&, const SensorInfo& s) { d.horizonPark(data, s); }},
    {"vertical parking", "verticalParkingRequest", &thr_data::verticalParkingRequest, 1,
     "mission.isVerticalEnd", &Mission::isVerticalEnd, 7,
     [](Driver& d, thr_data* data, const CVinfo&, const SensorInfo& s) { d.verticalPark(data, s); }},
    // Ends with the car standing; the program around the step sees it finished.
    {"pass", "passRequest", &thr_data::passRequest, 2, "mission.isPassEnd", &Mission::isPassEnd, 8,
     [](Driver& d, thr_data* data, const CVinfo& cv, const SensorInfo& s) { d.pass(data, cv, s); }},
    {"downhill", nullptr, nullptr, -1, "mission.isDownHillEnd", &Mission::isDownHillEnd, 9, nullptr},
};

// A row with a request has its name and log bit (and its call: checked by the
// step's tests, as compilers do not compare function addresses here).
inline constexpr bool manoeuvreRowsWhole() {
    for (const ManoeuvreRow& m : kManoeuvres) {
        if ((m.request == nullptr) != (m.requestName == nullptr) ||
            (m.request == nullptr) != (m.requestBit < 0) || m.mission == nullptr ||
            m.missionName == nullptr || m.missionBit < 0) {
            return false;
        }
    }
    return true;
}
static_assert(manoeuvreRowsWhole(), "a manoeuvre row without its flag, name or log bit");

// The rows that can be requested, in priority order: what the step may run
// instead of the drive loop.
inline constexpr size_t kRequestCount = [] {
    size_t n = 0;
    for (const ManoeuvreRow& m : kManoeuvres) {
        n += m.request ? 1 : 0;
    }
    return n;
}();
inline constexpr std::array<const ManoeuvreRow*, kRequestCount> kRequestRows = [] {
    std::array<const ManoeuvreRow*, kRequestCount> rows{};
    size_t n = 0;
    for (const ManoeuvreRow& m : kManoeuvres) {
        if (m.request) {
            rows[n++] = &m;
        }
    }
    return rows;
}();

#endif
