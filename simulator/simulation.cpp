/*
 * Runs one scenario frame by frame against the driving step, judges the outcome, and loads and
 * checks scenario files. Run owns the world, car model, camera and noise generator. Its go()
 * places the car and then, at each 1/30 s frame, advances the board clock, moves the car, checks
 * for an end, renders the camera and feeds the sensor readings into the board. It then runs the
 * step, collects the register writes it made, and records the frame and any mission events. A
 * mission starts from the step's request flags or from vision, and it ends only when the step's
 * end flag has been seen and the car's placement is also judged right. The board controller and
 * converter are reached through global accessors and are reset at the start of each run.
 */
#include "simulation.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "board.h"
#include "camera.h"
#include "car_control.h"
#include "frame_step.h"
#include "json_fields.h"
#include "recorder.h"
#include "rng.h"
#include "sensors.h"
#include "stage_watch.h"
#include "world.h"

namespace sim {

namespace {

// Every run starts at the same wall-clock time, so the driving code's clock
// readings, and with them the command log, repeat exactly.
constexpr int64_t kEpochUs = 1700000000LL * 1000000LL;
// Frames per simulated second: frame k is due at k/30 s, and the stand-still timer grows by 1/30 s
// per frame.
constexpr double kFrameRate = 30.0;
// Speeds below this magnitude count as standing, for the stand-still end, the parking and sign
// judgements and the state text.
constexpr double kStandingSpeed = 0.01;

struct MissionFlagName {
    const char* name;
    bool Mission::*flag;
};
// Maps the names accepted in a scenario's "missions_done" to Mission flags; the tunnel has no
// entry, so it cannot be given as already done.
const MissionFlagName kMissionFlags[] = {
    {"emergency", &Mission::isEmergencyEnd},
    {"roundabout", &Mission::isRoundaboutEnd},
    {"horizontal", &Mission::isHorizontalEnd},
    {"vertical", &Mission::isVerticalEnd},
    {"pass", &Mission::isPassEnd},
    {"downhill", &Mission::isDownHillEnd},
};

// Indexed by mission id throughout, as kMissionNames[id].
const char* const kMissionNames[kMissionCount] = {"emergency",        "roundabout", "horizontal parking",
                                                  "vertical parking", "tunnel",     "pass"};

// Returns -1 for an unknown name, which parseScenario rejects and goalReached treats as never
// reached.
int missionByGoalName(const std::string& name) {
    static const struct {
        const char* name;
        int id;
    } kGoals[] = {{"emergency", kEmergency}, {"roundabout", kRoundabout}, {"horizontal", kHorizontal},
                  {"vertical", kVertical},   {"tunnel", kTunnel},         {"pass", kPass}};
    for (const auto& g : kGoals) {
        if (name == g.name) {
            return g.id;
        }
    }
    return -1;
}

// Worked example: "a/b/c.json" gives "a/b", "c.json" gives ".", and "/c.json" gives "", which
// relativeTo turns back into "/" plus the file.
std::string directoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Where a point lies along a road: the nearest centre-line sample.
struct RoadPosition {
    // Arc length along the road at the nearest sample.
    double s = 0.0;
    // Lateral offset: the point's local y in that sample's frame.
    double d = 0.0;
    // An L1 distance, |x| + |y| in the sample's frame; the huge start value lets any sample win,
    // and it stays if the road has no samples.
    double distance = 1e30;
};

RoadPosition locate(const Road& road, Vec2 p) {
    RoadPosition best;
    for (const RoadSample& rs : road.samples) {
        const Vec2 local = rs.pose.toLocal(p);
        // An L1 measure rather than Euclidean; ties keep the earlier sample.
        const double dist = std::fabs(local.x) + std::fabs(local.y);
        if (dist < best.distance) {
            best = {rs.s, local.y, dist};
        }
    }
    return best;
}

// Describes a point for messages; with no roads at all it falls back to bare coordinates, and
// longer text is cut to fit the buffer.
std::string nearestPlace(const Course& course, Vec2 p) {
    const Road* bestRoad = nullptr;
    RoadPosition best;
    for (const Road& r : course.roads) {
        const RoadPosition pos = locate(r, p);
        if (pos.distance < best.distance) {
            best = pos;
            bestRoad = &r;
        }
    }
    char buf[128];
    if (!bestRoad) {
        std::snprintf(buf, sizeof buf, "x %.2f y %.2f", p.x, p.y);
    } else {
        std::snprintf(buf, sizeof buf, "%s s %.2f m, %+.2f m from the centre", bestRoad->name.c_str(), best.s,
                      best.d);
    }
    return buf;
}

// Narrows the controller's register value to a signed 16-bit set-point.
int16_t reg16(uint8_t command) { return static_cast<int16_t>(board::controller().registerValue(command)); }

// The controller at power-on as the car leaves the start: stopped, wheels and
// camera straight, camera tilted down at the road.
void resetController() {
    board::VehicleController& c = board::controller();
    c.setRegister(board::kDesireSpeed, 0);
    c.setRegister(board::kSteering, 1500);
    c.setRegister(board::kCameraXServo, 1500);
    c.setRegister(board::kCameraYServo, 1650);
    c.setRegister(board::kCarLight, 0);
    c.setRegister(board::kAlarm, 0);
    // Clearing the logged commands here means these reset writes are not picked up by the first
    // frame's collectCommands.
    c.clearCommands();
    board::converter().clearTransfers();
}

// One stage watch for each requestable manoeuvre, in kRequestRows order.
template <size_t... I>
std::array<StageWatch, kRequestCount> watchesOf(std::index_sequence<I...>) {
    // Expands to one StageWatch per kRequestRows entry, each built from that row's request flag
    // and name.
    return {StageWatch(kRequestRows[I]->request, kRequestRows[I]->name)...};
}

// One simulated run: built per scenario by runScenario and used once through go().
class Run {
public:
    // Both image buffers are single zero-initialised Images on the heap; the one generator serves
    // camera noise and sensor noise, so the seed fixes both.
    Run(const Scenario& scenario, const Course& course, const RunOptions& options)
        : scenario_(scenario),
          course_(course),
          options_(options),
          world_(course),
          car_(scenario.car),
          camera_(options.cameraNoise),
          rng_(scenario.seed),
          frame_(new Image[1]()),
          overlay_(new Image[1]()) {}

    RunResult go();

private:
    void placeCar();
    void feedSensors();
    void collectCommands();
    void record(double t);
    void trackMissions(double t);
    void event(int mission, bool start, double t, const std::string& label);
    void snapshot(double t, const std::string& label);
    bool goalReached() const;
    bool checkEnd(double t, bool* ended);
    std::string stateText() const;

    // Held by reference, so the scenario and course must outlive the run, as they do inside
    // runScenario.
    const Scenario& scenario_;
    const Course& course_;
    RunOptions options_;
    World world_;
    CarModel car_;
    Camera camera_;
    Rng rng_;
    std::unique_ptr<Image[]> frame_;
    std::unique_ptr<Image[]> overlay_;
    // Created in go() after the controller reset, not here.
    std::unique_ptr<FrameStep> step_;
    // The data block shared with the step: mission flags, request flags, vision result, sensor
    // info and system time.
    thr_data data_{};
    Actuation act_;
    RunResult result_;
    int64_t startUs_ = 0;      // monotonic board clock at the first frame
    int64_t startRealUs_ = 0;  // wall clock then: the command log's time base
    // Seconds the car has stood without a break; any moving frame resets it.
    double standing_ = 0.0;
    double nextSnapshot_ = 0.0;
    bool started_[kMissionCount] = {};
    bool ended_[kMissionCount] = {};
    // Consecutive frames without tunnel detection; 15 frames (0.5 s) after the tunnel was seen
    // count as its end flag.
    int tunnelClear_ = 0;
    // When each requestable manoeuvre's request was set (< 0: not set).
    std::array<double, kRequestCount> requestSince_ = [] {
        std::array<double, kRequestCount> since{};
        since.fill(-1.0);
        return since;
    }();
    // Judging where the car is, per mission.
    void judgeFrame();
    bool placedRight(int id);
    void noteStageEnd(const StageWatch& watch, double t);
    std::string placeNote(int id);
    // Latched once a mission's end flag has been seen, so an end can still fire on a later frame
    // when placement becomes right.
    bool flagSeen_[kMissionCount] = {};
    bool stoodAtSign_ = false;
    Vec2 stoodAt_;
    // Indexed 0 for horizontal and 1 for vertical, as kParkingIds; a bay counts as parked once the
    // alarm sounds with the car inside it and aligned.
    bool parkedOk_[2] = {};
    // The smallest outside-by distance seen while the alarm sounded; 1e9 lets the first
    // measurement replace it.
    double bayMiss_[2] = {1e9, 1e9};
    double bayAngle_[2] = {0.0, 0.0};
    bool alarmSeen_[2] = {};
    bool tunnelEntered_ = false;
    // This frame's and the previous frame's ray targets per channel, paired with prevSensors_ so a
    // stage end can name what the ray met.
    std::array<const Solid*, 7> hits_{};
    std::array<const Solid*, 7> prevHits_{};
    SensorInfo prevSensors_{};
    // The stages of each requestable manoeuvre, in kRequestRows order.
    std::array<StageWatch, kRequestCount> watches_ = watchesOf(std::make_index_sequence<kRequestCount>());
    // The step's commands in the current frame, filled by collectCommands and fed to the active
    // stage watch.
    FrameCommands sent_;
};

// Relies on checkScenario having confirmed that the start road exists.
void Run::placeCar() {
    const Road* road = course_.road(scenario_.road);
    Pose p = road->poseAt(scenario_.s);
    // d shifts the car sideways in the road's frame at s, and headingDeg is added to the road's
    // heading there.
    p.p = p.toWorld({0.0, scenario_.d});
    p.heading = wrapAngle(p.heading + degToRad(scenario_.headingDeg));
    car_.setPose(p);
}

void Run::feedSensors() {
    // Saved before readDistances overwrites hits_, so prevHits_ always holds the previous frame's
    // targets.
    prevHits_ = hits_;
    const std::array<int, 7> counts = readDistances(world_, car_, &rng_, &hits_);
    // Channels 1..kSensorCount only; index 0 of the counts is never sent.
    for (int ch = 1; ch <= kSensorCount; ++ch) {
        board::converter().setChannel(ch, counts[static_cast<size_t>(ch)]);
    }
    board::controller().setLineSensor(readLineSensors(world_, car_));
}

void Run::collectCommands() {
    sent_ = FrameCommands{};
    for (const board::ControllerCommand& c : board::controller().commands()) {
        // Only writes the controller applied are logged, timed from startRealUs_ so the log
        // repeats from run to run.
        if (c.access != board::Access::Write || !c.applied) {
            continue;
        }
        result_.commands.push_back({c.timeUs - startRealUs_, c.command, c.value});
        // Steering keeps the first value of the frame, while speed and pan keep the last.
        if (c.command == board::kSteering && sent_.steering == FrameCommands::kNotSent) {
            sent_.steering = c.value;
        }
        if (c.command == board::kDesireSpeed) {
            sent_.speed = c.value;
        }
        if (c.command == board::kCameraXServo) {
            sent_.pan = c.value;
        }
    }
    board::controller().clearCommands();
    board::converter().clearTransfers();
    // The actuation comes from the registers rather than from the commands, so a register the step
    // left alone keeps its earlier set-point.
    act_.speed = reg16(board::kDesireSpeed);
    act_.steering = reg16(board::kSteering);
    act_.pan = reg16(board::kCameraXServo);
    act_.tilt = reg16(board::kCameraYServo);
}

void Run::record(double t) {
    FrameRecord f{};
    f.t = t;
    f.pose = car_.pose();
    f.speed = car_.speed();
    f.speedCmd = act_.speed;
    f.steeringCmd = act_.steering;
    f.cv = data_.cvResult;
    f.sensors = data_.sensorInfo;
    f.mission = data_.mission;
    for (size_t i = 0; i < kRequestCount; ++i) {
        f.requests[i] = data_.*kRequestRows[i]->request;
    }
    result_.frames.push_back(f);
}

// An end event also marks the mission done in the result; every event takes a labelled snapshot.
void Run::event(int mission, bool start, double t, const std::string& label) {
    result_.events.push_back({mission, start, t, car_.pose().p});
    if (!start) {
        result_.missionDone[mission] = true;
    }
    snapshot(t, label);
}

void Run::snapshot(double t, const std::string& label) {
    if (!options_.keepSnapshots) {
        return;
    }
    Snapshot s;
    s.t = t;
    s.label = label;
    // Copies the camera frame as rendered this frame, and the path overlay the step draws into a
    // separate buffer.
    const uint8_t* cam = &frame_[0][0][0][0];
    s.camera.assign(cam, cam + IMAGE_BYTES);
    step_->drawOverlay(overlay_[0]);
    const uint8_t* ov = &overlay_[0][0][0][0];
    s.overlay.assign(ov, ov + IMAGE_BYTES);
    result_.snapshots.push_back(std::move(s));
}

void Run::trackMissions(double t) {
    const Mission& m = data_.mission;
    const CVinfo& cv = data_.cvResult;
    // Emergency starts only while its end flag is clear, the tunnel starts on detection, and the
    // others start on the step's request flags.
    const bool starts[kMissionCount] = {
        cv.isEmergency && !m.isEmergencyEnd, data_.roundaboutRequest, data_.horizonParkingRequest,
        data_.verticalParkingRequest,        cv.isTunnelDetected,     data_.passRequest};
    // The tunnel end flag is made up here: the tunnel must have been seen, then missed for 15
    // frames in a row.
    tunnelClear_ = cv.isTunnelDetected ? 0 : tunnelClear_ + 1;
    tunnelEntered_ = tunnelEntered_ || cv.isTunnelDetected;
    const bool flags[kMissionCount] = {m.isEmergencyEnd,
                                       m.isRoundaboutEnd,
                                       m.isHorizontalEnd,
                                       m.isVerticalEnd,
                                       tunnelEntered_ && tunnelClear_ >= 15,
                                       step_->driver().isPassFinished()};
    judgeFrame();
    bool ends[kMissionCount] = {};
    for (int id = 0; id < kMissionCount; ++id) {
        flagSeen_[id] = flagSeen_[id] || flags[id];
        ends[id] = flagSeen_[id] && placedRight(id);
    }
    for (size_t i = 0; i < kRequestCount; ++i) {
        const bool requested = data_.*kRequestRows[i]->request;
        // A rising request edge restarts that manoeuvre's stage watch and stamps its start; a
        // dropped request clears the stamp.
        if (requested && requestSince_[i] < 0.0) {
            requestSince_[i] = t;
            watches_[i].restart();
        }
        if (!requested) {
            requestSince_[i] = -1.0;
        }
    }
    for (int id = 0; id < kMissionCount; ++id) {
        // A mission starts at most once and never after it has ended; start and end can both fire
        // in the same frame.
        if (!started_[id] && starts[id] && !ended_[id]) {
            started_[id] = true;
            event(id, true, t, std::string(kMissionNames[id]) + " starts");
        }
        if (started_[id] && !ended_[id] && ends[id]) {
            ended_[id] = true;
            event(id, false, t, std::string(kMissionNames[id]) + " ends");
        }
    }
}

namespace {

// Used by judgeFrame: the sign must be within this distance of the front bumper while the car
// stands.
constexpr double kSignReachM = 1.0;   // front bumper to the sign, standing
constexpr double kDroveOnM = 0.3;     // and then this far on
constexpr double kPastTunnelM = 0.2;  // beyond the dark zone's end
constexpr int kParkingIds[2] = {kHorizontal, kVertical};

// Returns the first bay whose mission string matches, or null when the course has none for that
// id.
const ParkingBay* bayFor(const Course& course, int id) {
    for (const ParkingBay& b : course.bays) {
        if ((id == kHorizontal && b.mission == "horizontal") ||
            (id == kVertical && b.mission == "vertical")) {
            return &b;
        }
    }
    return nullptr;
}

// How far the outline reaches out of the bay (0 when inside), metres.
double outsideBy(const Box& outline, const Box& bay) {
    double worst = 0.0;
    for (int c = 0; c < 4; ++c) {
        const Vec2 l = bay.pose.toLocal(outline.corner(c));
        worst = std::max({worst, std::fabs(l.x) - bay.halfLength, std::fabs(l.y) - bay.halfWidth});
    }
    return worst;
}

// Angle between the car's axis and the bay's, either way round, degrees.
double axisAngleDeg(double a, double b) {
    const double d = std::fabs(wrapAngle(a - b));
    return radToDeg(std::min(d, kPi - d));
}

// Uses the same L1 distance as locate, against the lane width, and needs the point to be at or
// beyond s.
bool onRoadPast(const Road& road, Vec2 p, double s) {
    const RoadPosition pos = locate(road, p);
    return pos.distance < road.laneWidth && pos.s >= s;
}

}  // namespace

// The sign standing point is overwritten on every qualifying frame, so the last stop near a sign
// is the one the drive-on distance is measured from.
void Run::judgeFrame() {
    const bool standing = std::fabs(car_.speed()) < kStandingSpeed;
    const Box outline = car_.outline();
    if (standing && data_.cvResult.isEmergency) {
        // The front bumper point lies length minus rear overhang ahead of the pose along the car's
        // axis.
        const Vec2 front = car_.pose().toWorld({car_.params().length - car_.params().rearOverhang, 0.0});
        for (const Solid& s : course_.solids) {
            if (s.kind == Solid::Kind::Sign && length(s.box.pose.p - front) <= kSignReachM) {
                stoodAtSign_ = true;
                stoodAt_ = car_.pose().p;
            }
        }
    }
    const bool alarm = board::controller().registerValue(board::kAlarm) != 0;
    // Whenever the alarm sounds with the car standing, both bays are judged, whichever mission is
    // running; parkedOk_ latches once met.
    for (int k = 0; k < 2; ++k) {
        const ParkingBay* bay = bayFor(course_, kParkingIds[k]);
        if (!bay || !alarm || !standing) {
            continue;
        }
        alarmSeen_[k] = true;
        const double miss = outsideBy(outline, bay->area);
        const double angle = axisAngleDeg(outline.pose.heading, bay->area.pose.heading);
        if (miss <= 0.0 && angle <= bay->angleLimitDeg) {
            parkedOk_[k] = true;
        }
        if (miss < bayMiss_[k]) {
            bayMiss_[k] = miss;
            bayAngle_[k] = angle;
        }
    }
}

// A course feature that is missing (exit road, bay, finish road, dark zones) makes that mission's
// placement pass.
bool Run::placedRight(int id) {
    const Vec2 p = car_.pose().p;
    switch (id) {
        case kEmergency:
            return stoodAtSign_ && length(p - stoodAt_) >= kDroveOnM;
        case kRoundabout: {
            const Road* exit = course_.road(course_.roundaboutExitRoad);
            return !exit || onRoadPast(*exit, car_.outline().pose.p, course_.roundaboutExitS);
        }
        case kHorizontal:
            return !bayFor(course_, kHorizontal) || parkedOk_[0];
        case kVertical:
            return !bayFor(course_, kVertical) || parkedOk_[1];
        case kTunnel:
            for (const DarkZone& z : course_.darkZones) {
                // Each dark zone's road is dereferenced, so every zone must name a road in the
                // course.
                if (tunnelEntered_ && onRoadPast(*course_.road(z.road), p, z.to + kPastTunnelM)) {
                    return true;
                }
            }
            return course_.darkZones.empty();
        case kPass: {
            const Road* finish = course_.road(course_.finishRoad);
            return !finish ||
                   length(car_.outline().pose.p - finish->poseAt(course_.finishS).p) <= course_.finishWithinM;
        }
        default:
            return false;
    }
}

// Explains, for the result notes, why a mission whose flag was seen never ended.
std::string Run::placeNote(int id) {
    char buf[200];
    switch (id) {
        case kEmergency:
            return stoodAtSign_ ? "it stood at the sign but did not drive on"
                                : "it never stood within reach of the sign";
        case kRoundabout:
            std::snprintf(buf, sizeof buf, "it has not left by road \"%s\" past s %.2f m",
                          course_.roundaboutExitRoad.c_str(), course_.roundaboutExitS);
            return buf;
        case kHorizontal:
        case kVertical: {
            // Reached only after the alarm sounded for this bay, so bayFor is non-null here.
            const int k = id == kHorizontal ? 0 : 1;
            if (!alarmSeen_[k]) {
                return "the alarm never sounded with the car standing";
            }
            std::snprintf(
                buf, sizeof buf,
                "while the alarm sounded the car stood at best %.2f m outside its bay, %.0f degrees off "
                "its axis (limit %.0f)",
                std::max(0.0, bayMiss_[k]), bayAngle_[k], bayFor(course_, id)->angleLimitDeg);
            return buf;
        }
        case kTunnel:
            return "it did not come out beyond the dark zone";
        case kPass:
            std::snprintf(buf, sizeof buf, "it stands more than %.1f m from the finish point",
                          course_.finishWithinM);
            return buf;
        default:
            return "";
    }
}

// Logs a sensor-ended stage against the readings the step had in the previous frame, taken from
// the row just left (row() - 1).
void Run::noteStageEnd(const StageWatch& watch, double t) {
    const SensorCondition c = watch.condition(watch.row() - 1);
    // A channel outside 1..kSensorCount means the row had no distance condition.
    if (c.channel < 1 || c.channel > kSensorCount) {
        return;
    }
    const int reading = prevSensors_.distance[c.channel];
    // Worked example: for "above 199", a reading of 150 fails the test and returns here, while 250
    // is logged with its margin.
    if (c.above ? reading <= c.threshold : reading > c.threshold) {
        return;  // the row's other condition (the vision's) ended it
    }
    const Solid* hit = prevHits_[static_cast<size_t>(c.channel)];
    result_.stageEnds.push_back({t, watch.name(), watch.row() - 1, c.channel, c.above, c.threshold,
                                 prevSensors_.distance[c.channel], hit ? hit->name : "nothing in range"});
}

// A reach goal uses the car's pose point rather than the outline centre, and relies on
// checkScenario having confirmed the road exists.
bool Run::goalReached() const {
    const Goal& g = scenario_.goal;
    if (g.kind == Goal::Kind::Mission) {
        const int id = missionByGoalName(g.mission);
        return id >= 0 && ended_[id];
    }
    const Road* road = course_.road(g.road);
    const RoadPosition pos = locate(*road, car_.pose().p);
    return pos.distance < road->laneWidth && pos.s >= g.s;
}

std::string Run::stateText() const {
    // Gives the place, how long each live request has run with its watch state, and the last
    // set-points, for end messages.
    std::string out = "at " + nearestPlace(course_, car_.outline().pose.p);
    const double t = result_.time;
    char buf[160];
    for (size_t i = 0; i < kRequestCount; ++i) {
        if (requestSince_[i] < 0.0) {
            continue;
        }
        std::snprintf(buf, sizeof buf, "; %s manoeuvre running for %.1f s, ", kRequestRows[i]->name,
                      t - requestSince_[i]);
        out += buf + watches_[i].describe();
    }
    std::snprintf(buf, sizeof buf, "; last set-points speed %d steering %d; car %s", act_.speed,
                  act_.steering, std::fabs(car_.speed()) < kStandingSpeed ? "standing" : "moving");
    out += buf;
    return out;
}

// Checks run in a fixed order: collision, leaving the road, standing still, then the time limit;
// each one ends the run, so at most one collision is ever counted.
bool Run::checkEnd(double t, bool* ended) {
    const Box outline = car_.outline();
    for (const Solid* s : world_.solids()) {
        if (boxesOverlap(outline, s->box)) {
            ++result_.collisions;
            result_.reason = EndReason::Collision;
            result_.where = stateText() + "; hit " + s->name;
            *ended = true;
            return true;
        }
    }
    if (!world_.onRoad(outline.pose.p)) {
        result_.reason = EndReason::LeftRoad;
        result_.where = stateText();
        *ended = true;
        return true;
    }
    // Worked example: with standStillS = 5, 150 standing frames in a row end the run.
    standing_ = std::fabs(car_.speed()) < kStandingSpeed ? standing_ + 1.0 / kFrameRate : 0.0;
    if (standing_ >= scenario_.standStillS) {
        result_.reason = EndReason::StoodStill;
        result_.where = stateText();
        *ended = true;
        return true;
    }
    if (t >= scenario_.timeLimitS) {
        result_.reason = EndReason::TimeLimit;
        result_.where = stateText();
        *ended = true;
        return true;
    }
    return false;
}

RunResult Run::go() {
    result_.scenario = scenario_.name;
    // The clock is pinned before the controller reset and the step's creation, so every reading
    // those make is the same in every run.
    board::clock::enableAt(kEpochUs);
    resetController();
    const int64_t stepCreatedUs = drivelog::wallClockUs();
    step_ = std::make_unique<FrameStep>();
    // Without a log path nothing watches the step.
    drivelog::Recorder recorder;
    if (!options_.driveLogPath.empty() && !recorder.open(options_.driveLogPath.c_str(), stepCreatedUs)) {
        result_.outputError = recorder.writer().error();
        return std::move(result_);
    }
    StepWatch watch(*step_, options_.driveLogPath.empty() ? nullptr : &recorder);
    Sensor sensor;
    data_.systemTime = {static_cast<time_t>(kEpochUs / 1000000), 0};
    // Missions given as already done are preloaded into the shared data and marked started and
    // ended, so no events fire for them.
    data_.mission = scenario_.missionsDone;
    // Clock time already spent is added before startUs_ is taken, so frame times still count from
    // zero.
    board::clock::advanceUs(static_cast<int64_t>(scenario_.elapsedBeforeS * 1e6));
    for (int id = 0; id < kMissionCount; ++id) {
        // The tunnel has no Mission flag here, so it is never preloaded.
        static const bool Mission::*const kFlags[kMissionCount] = {&Mission::isEmergencyEnd,
                                                                   &Mission::isRoundaboutEnd,
                                                                   &Mission::isHorizontalEnd,
                                                                   &Mission::isVerticalEnd,
                                                                   nullptr,
                                                                   &Mission::isPassEnd};
        if (kFlags[id] && data_.mission.*kFlags[id]) {
            ended_[id] = started_[id] = true;
        }
    }
    placeCar();
    startUs_ = board::clock::monotonicUs();
    startRealUs_ = board::clock::realtimeUs();
    double lastT = 0.0;
    for (long k = 0;; ++k) {
        // Frame k is due at k/30 s; the clock is only advanced when it has not already passed that
        // time, and a frame that ran late simply gets a longer dt.
        const int64_t target = startUs_ + std::llround(k * 1e6 / kFrameRate);
        const int64_t now = board::clock::monotonicUs();
        if (now < target) {
            board::clock::advanceUs(target - now);
        }
        const double t = (board::clock::monotonicUs() - startUs_) / 1e6;
        const double dt = t - lastT;
        lastT = t;
        // Frame 0 has dt = 0, so the car does not move, and checkEnd is skipped for it.
        if (dt > 0.0) {
            car_.step(act_, dt);
            world_.advance(t, dt, car_.outline(), car_.speed());
        }
        result_.time = t;
        bool ended = false;
        if (k > 0 && checkEnd(t, &ended)) {
            break;
        }

        // Camera rendering comes before the sensor reads, so the generator's draws happen in the
        // same order every frame.
        camera_.render(world_, carCameraView(car_, act_.pan, act_.tilt), &rng_, frame_[0]);
        feedSensors();
        const SensorInfo info = sensor.getInfo();
        // The request flags are captured before the step runs, because the step may change them.
        bool requestedBefore[kRequestCount];
        for (size_t i = 0; i < kRequestCount; ++i) {
            requestedBefore[i] = data_.*kRequestRows[i]->request;
        }
        step_->run(&data_, frame_[0], info);
        collectCommands();
        // The step ran the first requested manoeuvre, in this order.
        for (size_t i = 0; i < kRequestCount; ++i) {
            if (!requestedBefore[i]) {
                continue;
            }
            // Only the first manoeuvre requested before the step gets its watch fed this frame;
            // the break skips the rest.
            if (watches_[i].frame(sent_)) {
                noteStageEnd(watches_[i], t);
            }
            break;
        }
        record(t);
        trackMissions(t);
        // Kept until the next frame so noteStageEnd sees the readings the step had then.
        prevSensors_ = info;
        if (options_.keepSnapshots && t >= nextSnapshot_) {
            snapshot(t, "");
            // Snapshots step by a fixed interval from zero rather than from the last snapshot's
            // time.
            nextSnapshot_ += options_.snapshotEveryS;
        }
        if (goalReached()) {
            result_.reason = EndReason::Finished;
            result_.completed = true;
            break;
        }
    }
    if (!result_.completed && result_.where.empty()) {
        result_.where = stateText();
    }
    // Missions whose flag came but whose placement never passed get a note, which is also added to
    // the end text of a failed run.
    for (int id = 0; id < kMissionCount; ++id) {
        if (flagSeen_[id] && !ended_[id]) {
            result_.judgeNotes[id] = std::string(kMissionNames[id]) + " flag set, but " + placeNote(id);
            if (!result_.completed) {
                result_.where += "; " + result_.judgeNotes[id];
            }
        }
    }
    // A drive log error is reported only when a log path was given, whether it comes from closing
    // or from the writer.
    if (!options_.driveLogPath.empty() && (!recorder.close() || !recorder.writer().error().empty())) {
        result_.outputError = recorder.writer().error().empty()
                                  ? "cannot finish the drive log " + options_.driveLogPath
                                  : recorder.writer().error();
    }
    return std::move(result_);
}

}  // namespace

const char* endReasonName(EndReason reason) {
    static const char* const kNames[] = {"finished", "stood still", "left the road", "collision",
                                         "time limit"};
    // Indexed by the enum's numeric value.
    return kNames[static_cast<int>(reason)];
}

// Any id outside 0..kMissionCount-1 gives "?".
const char* missionName(int id) { return id >= 0 && id < kMissionCount ? kMissionNames[id] : "?"; }

RunResult runScenario(const Scenario& scenario, const Course& course, const RunOptions& options) {
    Run run(scenario, course, options);
    return run.go();
}

// Gives, for example, "parking stage 2 ended at 12.3 s: distance[3] 250 > 199 (by 51), the ray met
// wall"; longer text is cut to 255 characters.
std::string stageEndLine(const StageEnd& e) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "%s stage %d ended at %.1f s: distance[%d] %d %s %d (by %d), the ray met %s",
                  e.manoeuvre.c_str(), e.stage, e.t, e.channel, e.reading, e.above ? ">" : "<=", e.threshold,
                  e.margin(), e.object.c_str());
    return buf;
}

// Gives, for example, "s1: completed, missions completed 2 (emergency, pass), 31.2 s, 0
// collisions, end: finished".
std::string summaryLine(const RunResult& r) {
    int done = 0;
    std::string names;
    for (int id = 0; id < kMissionCount; ++id) {
        if (!r.missionDone[id]) {
            continue;
        }
        ++done;
        names += (names.empty() ? "" : ", ") + std::string(kMissionNames[id]);
    }
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s: %s, missions completed %d%s%s%s, %.1f s, %d collisions, end: %s",
                  r.scenario.c_str(), r.completed ? "completed" : "NOT completed", done, done ? " (" : "",
                  names.c_str(), done ? ")" : "", r.time, r.collisions, endReasonName(r.reason));
    return buf;
}

namespace {

// An empty or absolute path is kept as it is; otherwise it is taken relative to the directory of
// the file that names it.
std::string relativeTo(const std::string& file, const std::string& path) {
    return path.empty() || path[0] == '/' ? path : directoryOf(file) + "/" + path;
}

// An open failure and a parse failure both become an error text prefixed with the path.
bool readJson(const std::string& path, nlohmann::json* out, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open " + path;
        return false;
    }
    try {
        *out = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        *error = path + ": " + e.what();
        return false;
    }
    return true;
}

// Reports errors through inputError, whose InputError loadScenario catches; a missing name falls
// back to the file's path.
void parseScenario(const nlohmann::json& j, const std::string& path, Scenario* s) {
    using nlohmann::json;
    const std::string where = "scenario";
    if (!j.is_object()) {
        inputError("a scenario is a JSON object {...}");
    }
    s->name = text(j, "name", path, where);
    const std::string course = text(j, "course", "", where);
    if (course.empty()) {
        inputError(where + ": \"course\" (the course file) is missing");
    }
    s->coursePath = relativeTo(path, course);
    if (!j.contains("start")) {
        inputError(where + ": \"start\" is missing");
    }
    const json& start = section(j, "start", where);
    s->road = text(start, "road", "", "start");
    s->s = requiredNumber(start, "s", limits::kRoadLength, "start");
    s->d = number(start, "d", 0.0, limits::kLateral, "start");
    s->headingDeg = number(start, "heading_deg", 0.0, limits::kHeadingDeg, "start");
    for (const json& done : list(j, "missions_done", where)) {
        // A non-string entry becomes an empty name, matches no flag and is rejected.
        const std::string name = done.is_string() ? done.get<std::string>() : std::string();
        bool known = false;
        for (const MissionFlagName& f : kMissionFlags) {
            if (name == f.name) {
                s->missionsDone.*(f.flag) = true;
                known = true;
            }
        }
        if (!known) {
            inputError("unknown mission " + done.dump() + " in \"missions_done\"");
        }
    }
    // The driving code's clocks run on from a fixed epoch: a day is more than
    // any run, and keeps the board's microsecond clock far from overflowing.
    s->elapsedBeforeS = number(j, "elapsed_before_s", 0.0, limits::kDurationS, where);
    // Missing limits keep the values the Scenario already holds.
    s->timeLimitS = number(j, "time_limit_s", s->timeLimitS, {0.1, 3600.0}, where);
    s->standStillS = number(j, "stand_still_s", s->standStillS, {0.1, 3600.0}, where);
    if (j.contains("seed")) {
        if (!j["seed"].is_number_unsigned()) {
            inputError(where + ": \"seed\" must be a whole number 0 or above");
        }
        s->seed = j["seed"].get<uint64_t>();
    }
    if (j.contains("car_file")) {
        s->carPath = relativeTo(path, text(j, "car_file", "", where));
    }
    s->carOverrides = section(j, "car", where);
    if (!j.contains("goal")) {
        inputError(where + ": \"goal\" is missing");
    }
    const json& goal = section(j, "goal", where);
    // A "mission" key takes precedence, and "reach" is then not read.
    if (goal.contains("mission")) {
        s->goal.kind = Goal::Kind::Mission;
        s->goal.mission = text(goal, "mission", "", "goal");
        if (missionByGoalName(s->goal.mission) < 0) {
            inputError("unknown goal mission \"" + s->goal.mission + "\"");
        }
    } else {
        const json& reach = section(goal, "reach", "goal");
        s->goal.kind = Goal::Kind::Reach;
        s->goal.road = text(reach, "road", "", "goal");
        s->goal.s = requiredNumber(reach, "s", limits::kRoadLength, "goal");
    }
}

}  // namespace

// Reports both read errors and InputErrors from applying the settings through error, returning
// false.
bool loadCar(const std::string& path, CarParams* car, std::string* error) {
    nlohmann::json j;
    if (!readJson(path, &j, error)) {
        return false;
    }
    try {
        applyCarSettings(j, car, path);
    } catch (const InputError& e) {
        *error = e.what;
        return false;
    }
    return true;
}

// Applies defaults, then the car file, then the scenario's inline "car" overrides, so the inline
// values win; the output is written only when every step succeeds.
bool loadScenario(const std::string& path, Scenario* scenario, std::string* error) {
    nlohmann::json j;
    if (!readJson(path, &j, error)) {
        return false;
    }
    Scenario s;
    try {
        parseScenario(j, path, &s);
    } catch (const InputError& e) {
        *error = path + ": " + e.what;
        return false;
    }
    if (!s.carPath.empty() && !loadCar(s.carPath, &s.car, error)) {
        return false;
    }
    try {
        applyCarSettings(s.carOverrides, &s.car, path + ": car");
    } catch (const InputError& e) {
        *error = e.what;
        return false;
    }
    *scenario = s;
    return true;
}

// Checks only that the roads exist and that s lies within their lengths; a mission goal was
// already checked when parsed.
bool checkScenario(const Scenario& s, const Course& c, std::string* error) {
    const Road* start = c.road(s.road);
    if (!start) {
        *error = "start road \"" + s.road + "\" is not in the course";
        return false;
    }
    if (s.s > start->length()) {
        *error = "start: \"s\" lies beyond the end of road \"" + s.road + "\"";
        return false;
    }
    if (s.goal.kind == Goal::Kind::Reach) {
        const Road* goal = c.road(s.goal.road);
        if (!goal) {
            *error = "goal road \"" + s.goal.road + "\" is not in the course";
            return false;
        }
        if (s.goal.s > goal->length()) {
            *error = "goal: \"s\" lies beyond the end of road \"" + s.goal.road + "\"";
            return false;
        }
    }
    return true;
}

}  // namespace sim
