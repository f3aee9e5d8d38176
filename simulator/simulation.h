// One closed-loop run: the world renders the car's camera and feeds its
// sensors to the board emulator; the project's own per-frame step (FrameStep)
// decides; the commands it sends to the emulated controller move the car.
// Time is the board's virtual clock: 30 frames per simulated second.
#ifndef TRACKPILOT_SIM_SIMULATION_H
#define TRACKPILOT_SIM_SIMULATION_H

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "car_model.h"
#include "course.h"
#include "manoeuvres.h"
#include "system_management.h"

namespace sim {

// What a scenario asks of the run.
struct Goal {
    enum class Kind : uint8_t { Reach, Mission };
    Kind kind = Kind::Reach;
    std::string road;  // Reach: pass this point of this road
    double s = 0.0;
    std::string mission;  // Mission: emergency, roundabout, horizontal, vertical, pass
};

struct Scenario {
    std::string name;
    std::string coursePath;
    std::string road;  // start: on this road at s, d metres left of its centre
    double s = 0.0;
    double d = 0.0;
    double headingDeg = 0.0;
    Mission missionsDone{};
    // Simulated time that went by before the start (the earlier missions): the
    // driving code's clocks started that long ago.
    double elapsedBeforeS = 0.0;
    double timeLimitS = 120.0;
    double standStillS = 20.0;
    uint64_t seed = 1;
    Goal goal;
    // The car: the calibrated model, or the car file's, with the scenario's
    // own "car" overrides on top.
    std::string carPath;
    nlohmann::json carOverrides;
    CarParams car;
};

// Reads a scenario file; the course and car paths in it are relative to the
// file. Every value is range-checked; a failure names the field.
bool loadScenario(const std::string& path, Scenario* scenario, std::string* error);
// Applies a car file's settings to *car.
bool loadCar(const std::string& path, CarParams* car, std::string* error);
// The scenario's places exist on the course.
bool checkScenario(const Scenario& scenario, const Course& course, std::string* error);

enum class EndReason : uint8_t { Finished, StoodStill, LeftRoad, Collision, TimeLimit };
const char* endReasonName(EndReason reason);

// Names of the mission progress that a run reports.
enum MissionId : int { kEmergency, kRoundabout, kHorizontal, kVertical, kTunnel, kPass, kMissionCount };
const char* missionName(int id);

struct FrameRecord {
    double t;
    Pose pose;
    double speed;  // metres per second
    int16_t speedCmd;
    int16_t steeringCmd;
    CVinfo cv;
    SensorInfo sensors;
    Mission mission;
    bool requests[kRequestCount];  // in kRequestRows order
};

struct MissionEvent {
    int mission;
    bool start;  // or end
    double t;
    Vec2 at;
};

// A manoeuvre row that waited for a distance reading, and what ended it.
struct StageEnd {
    double t;
    std::string manoeuvre;
    int stage;
    int channel;
    bool above;  // "> threshold", else "<= threshold"
    int threshold;
    int reading;
    std::string object;  // what the channel's ray met then
    // How far past the threshold the reading was (counts; positive).
    int margin() const { return above ? reading - threshold : threshold - reading; }
};

struct CommandEntry {
    int64_t timeUs;  // since the run's start
    uint8_t command;
    int32_t value;
};

struct Snapshot {
    double t;
    std::string label;
    std::vector<uint8_t> camera;   // IMAGE_BYTES, BGR24
    std::vector<uint8_t> overlay;  // masks with the path drawn
};

struct RunResult {
    std::string scenario;
    EndReason reason = EndReason::TimeLimit;
    bool completed = false;
    double time = 0.0;
    int collisions = 0;
    std::string where;  // for a run that did not complete: place and state
    std::vector<FrameRecord> frames;
    std::vector<MissionEvent> events;
    std::vector<CommandEntry> commands;
    std::vector<Snapshot> snapshots;
    bool missionDone[kMissionCount] = {};
    // The driving code's flag for a mission was set, but the car was not
    // where the mission puts it: why not.
    std::string judgeNotes[kMissionCount];
    std::vector<StageEnd> stageEnds;
    // Set when an output of the run itself (the drive log) could not be written.
    std::string outputError;
};

struct RunOptions {
    bool keepSnapshots = true;
    double snapshotEveryS = 5.0;
    // When set, the run is recorded as a drive log there (replay it with tools/replay).
    std::string driveLogPath;
    // Camera noise, counts per channel (0: clean pictures, which compress to a
    // few kilobytes a frame in a drive log).
    int cameraNoise = 2;
};

// Runs one scenario on a loaded course. The per-frame step and the vehicle
// interface are the project's; the vehicle interface must have been
// initialised (CarControlInit) once in this process, with the emulator linked.
RunResult runScenario(const Scenario& scenario, const Course& course, const RunOptions& options);

// "roundabout stage 1 ended at 12.3 s: distance[1] 845 > 800 (by 45), the ray met roundabout car"
std::string stageEndLine(const StageEnd& e);

// "completed 2/6 missions, 41.3 s, 0 collisions, end: finished"
std::string summaryLine(const RunResult& result);

}  // namespace sim

#endif
