/*
 * Controls the car each frame from the vision results and the sensor readings. Driver::drive
 * handles the emergency stop, the lights and lane following. It also runs the timed and
 * sensor-driven detection that raises roundabout, parking and pass requests in the shared
 * thr_data. Each manoeuvre is a constant table of stages that runStage works through one row per
 * call, with its own stage counter in Driver. Every Delay condition counts calls on the one
 * globalDelay member. The last rows of the roundabout and both parking tables set the mission's
 * end flag and clear its request, which later drive calls test. goTunnel steers between the side
 * walls with a PID on the two side distances.
 */
#include "car_control.h"

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iterator>

#include "car_lib.h"

namespace {

// Wall-clock time; getOptime turns two of these into elapsed milliseconds.
timeval now() {
    timeval t{};
    gettimeofday(&t, nullptr);
    return t;
}

// Steering set-points of the servo.
constexpr int16_t kFullRight = 1000;
constexpr int16_t kStraight = 1500;
constexpr int16_t kFullLeft = 2000;
constexpr int16_t kHardRight = 1003;  // the vision code's hard-turn values
constexpr int16_t kHardLeft = 1997;

// kWallSpeed is written by the parking detection and lasts the frame only while a bay stage is in
// progress, since stage 0 rewrites the lane speed straight after.
constexpr int16_t kStraightSpeed = 130;
constexpr int16_t kCurveSpeed = 105;
constexpr int16_t kWallSpeed = 90;

constexpr uint8_t kLightsOn = 3;
constexpr uint8_t kLightsOff = 0;
constexpr uint8_t kAlarmOn = 0xFF;
constexpr uint8_t kAlarmOff = 0;

// Reloaded on every red frame; the 50th frame after the last red one is the one that resumes
// driving.
constexpr uint8_t kEmergencyFrames = 50;

}  // namespace

// ---------------------------------------------------------------------------
// Manoeuvre tables. Each manoeuvre is a list of stages; a call runs the row of
// the current stage only: its commands in order, then its condition, and, when
// that holds, the row's on-advance command. The caller then moves to the next
// row, which runs on the next call.

namespace {

// Commands a row may issue, carried out in the row's order by runStage's send lambda.
enum class Op : uint8_t {
    None,
    Steer,               // value (mirror on the right-hand pass)
    SteerVision,         // the frame's CVinfo.direction
    SteerVisionAtLeast,  // CVinfo.direction, but never less than value
    SteerToGreen,        // left on answer 1, right on answer 2
    Speed,               // value
    Alarm,               // value
    CameraX,             // value
    CameraY,             // value
    ResetDelay,          // globalDelay = 0
    DriveStep,           // one full drive-loop step
    RecordLeftNumber,    // passState.leftNumber = passNumber
    RecordRightNumber,   // passState.rightNumber = passNumber
    RecordGreenLight,    // greenLightDirection = greenLightReply; tilt up on an answer
    PassAround,          // the chosen side's table
    FinishRoundabout,
    FinishHorizonParking,
    FinishVerticalParking,
};

// The left-hand pass and every table but kPassAround use value; each helper except steer(left,
// right) sets mirror equal to it.
struct Command {
    Op op;
    int16_t value;
    int16_t mirror;  // the value on the right-hand pass
};

constexpr Command none() { return {Op::None, 0, 0}; }
constexpr Command steer(int16_t v) { return {Op::Steer, v, v}; }
// Example: steer(2000, 1000) writes full left on the left-hand pass and full right on the
// right-hand one.
constexpr Command steer(int16_t left, int16_t right) { return {Op::Steer, left, right}; }
constexpr Command steerVision() { return {Op::SteerVision, 0, 0}; }
constexpr Command steerVisionAtLeast(int16_t v) { return {Op::SteerVisionAtLeast, v, v}; }
constexpr Command steerToGreen() { return {Op::SteerToGreen, 0, 0}; }
constexpr Command speed(int16_t v) { return {Op::Speed, v, v}; }
constexpr Command alarm(uint8_t v) { return {Op::Alarm, v, v}; }
constexpr Command cameraX(int16_t v) { return {Op::CameraX, v, v}; }
constexpr Command cameraY(int16_t v) { return {Op::CameraY, v, v}; }
constexpr Command resetDelay() { return {Op::ResetDelay, 0, 0}; }
constexpr Command driveStep() { return {Op::DriveStep, 0, 0}; }
constexpr Command recordLeftNumber() { return {Op::RecordLeftNumber, 0, 0}; }
constexpr Command recordRightNumber() { return {Op::RecordRightNumber, 0, 0}; }
constexpr Command recordGreenLight() { return {Op::RecordGreenLight, 0, 0}; }
constexpr Command passAround() { return {Op::PassAround, 0, 0}; }
constexpr Command finish(Op op) { return {op, 0, 0}; }

// Tests deciding whether a row is done, evaluated once per call after the row's commands.
enum class When : uint8_t {
    Always,
    Never,
    Delay,             // msDelay(value)
    Above,             // distance[channel] > value
    AtMost,            // distance[channel] <= value
    Seen,              // cvInfo.*flag
    NotSeen,           // !cvInfo.*flag
    SeenOrAbove,       // cvInfo.*flag || distance[channel] > value
    DirectionReached,  // direction >= value on the left-hand pass, <= value on the right
    GreenAnswered,     // greenLightDirection is 1 or 2
};

struct Condition {
    When when;
    int16_t value;
    // channel indexes SensorInfo::distance. flag points to a CVinfo member and is dereferenced
    // only by Seen, NotSeen and SeenOrAbove, so the other helpers leave it null.
    uint8_t channel;
    bool CVinfo::*flag;
};

constexpr Condition always() { return {When::Always, 0, 0, nullptr}; }
constexpr Condition never() { return {When::Never, 0, 0, nullptr}; }
// Counted in calls, not clock time: msDelay fires after ms × 3 / 100 calls.
constexpr Condition delay(int16_t ms) { return {When::Delay, ms, 0, nullptr}; }
constexpr Condition above(uint8_t channel, int16_t v) { return {When::Above, v, channel, nullptr}; }
constexpr Condition atMost(uint8_t channel, int16_t v) { return {When::AtMost, v, channel, nullptr}; }
constexpr Condition seen(bool CVinfo::*flag) { return {When::Seen, 0, 0, flag}; }
constexpr Condition notSeen(bool CVinfo::*flag) { return {When::NotSeen, 0, 0, flag}; }
constexpr Condition seenOrAbove(bool CVinfo::*flag, uint8_t channel, int16_t v) {
    return {When::SeenOrAbove, v, channel, flag};
}
constexpr Condition directionReached(int16_t v) { return {When::DirectionReached, v, 0, nullptr}; }
constexpr Condition greenAnswered() { return {When::GreenAnswered, 0, 0, nullptr}; }

}  // namespace

// Laid out in the order a row reads; the few padding bytes of these constant
// tables do not matter.
struct ManoeuvreStage {  // NOLINT(clang-analyzer-optin.performance.Padding)
    // Rows listing fewer than three commands leave the rest value-initialised, which is Op::None
    // with zero values.
    Command commands[3];
    Condition until;
    Command onAdvance;
};

namespace {

using S = ManoeuvreStage;

// Row 1 resets the delay count on every call while it waits for distance[1] above 800, so row 2's
// 10000 ms starts from zero and takes 300 calls. Row 3 runs a whole drive step each call. Row 8
// never advances, so its finish op repeats on every later call.
constexpr S kRoundabout[] = {
    /* 0 */ {{speed(80), steer(2000)}, delay(500), none()},
    /* 1 */ {{speed(0), resetDelay()}, above(1, 800), none()},
    /* 2 */ {{}, delay(10000), none()},
    /* 3 */ {{driveStep()}, seenOrAbove(&CVinfo::isLeftTurnDetected, 1, 2500), none()},
    /* 4 */ {{steer(1000)}, delay(200), none()},
    /* 5 */ {{steer(2000), speed(0), steerVision()}, above(4, 700), none()},
    /* 6 */ {{steerVisionAtLeast(1700), speed(140)}, seen(&CVinfo::isWhiteRightDetected), none()},
    /* 7 */ {{steerVision(), speed(120)}, notSeen(&CVinfo::isWhiteRightDetected), none()},
    /* 8 */ {{finish(Op::FinishRoundabout)}, never(), none()},
};

// Alarm rows: the alarm goes before the speed here, after it in kVerticalPark.
constexpr S kHorizonPark[] = {
    /*  0 */ {{steer(1500), speed(-90)}, delay(1400), none()},
    /*  1 */ {{steer(2000), speed(90)}, atMost(3, 399), none()},
    /*  2 */ {{steer(1300), speed(-90)}, above(2, 700), none()},
    /*  3 */ {{steer(2000), speed(90)}, atMost(3, 199), none()},
    /*  4 */ {{steer(1300), speed(-90)}, delay(2000), none()},
    /*  5 */ {{steer(2000), speed(-90)}, above(4, 2200), none()},
    /*  6 */ {{steer(1500), speed(90)}, above(1, 2200), none()},
    /*  7 */ {{steer(1500), speed(-90)}, above(4, 2200), none()},
    /*  8 */ {{alarm(kAlarmOn), speed(0)}, delay(2000), alarm(kAlarmOff)},
    /*  9 */ {{steer(2000), speed(90)}, delay(500), none()},
    /* 10 */ {{steer(1500), speed(-90)}, delay(500), none()},
    /* 11 */ {{steer(2000), speed(90)}, atMost(2, 399), none()},
    /* 12 */ {{steer(1000), speed(90)}, delay(2500), none()},
    /* 13 */ {{finish(Op::FinishHorizonParking)}, never(), none()},
};

// Row 3 rewrites the alarm on each call of its 2000 ms wait (60 calls) and switches it off only as
// the row advances.
constexpr S kVerticalPark[] = {
    /* 0 */ {{steer(1500), speed(90)}, delay(100), none()},
    /* 1 */ {{steer(1000), speed(-90)}, delay(3500), none()},
    /* 2 */ {{steer(1500), speed(-90)}, above(4, 2000), none()},
    /* 3 */ {{speed(0), alarm(kAlarmOn)}, delay(2000), alarm(kAlarmOff)},
    /* 4 */ {{steer(1500), speed(90)}, atMost(2, 299), none()},
    /* 5 */ {{}, delay(400), none()},
    /* 6 */ {{steer(1000), speed(90)}, delay(3500), none()},
    /* 7 */ {{finish(Op::FinishVerticalParking)}, never(), none()},
};

// Stopping behind the obstacle car and looking both ways.
constexpr S kPassEntering[] = {
    /* 0 */ {{steer(2000)}, delay(300), none()},
    /* 1 */ {{steer(1500), speed(0)}, always(), none()},
    /* 2 */ {{steer(1500), speed(80)}, delay(700), none()},
    /* 3 */ {{speed(0), cameraX(1300)}, delay(3000), none()},
    /* 4 */ {{recordLeftNumber(), cameraX(1700)}, delay(3000), none()},
    /* 5 */ {{recordRightNumber(), cameraX(1500)}, delay(2000), none()},
    /* 6 */ {{passAround()}, never(), none()},
};

// Around the obstacle car, back into the lane and on through the traffic
// lights. steer(left, right) gives the two sides' values.
constexpr S kPassAround[] = {
    /*  0 */ {{steer(2000, 1000), speed(100)}, delay(1500), none()},
    /*  1 */ {{steer(1500), speed(70)}, seen(&CVinfo::isSideRoadClose), none()},
    /*  2 */ {{steer(1100, 1900), speed(70)}, directionReached(1500), none()},
    /*  3 */ {{steer(1500), speed(0)}, delay(500), none()},
    /*  4 */ {{steerVision(), speed(70)}, seen(&CVinfo::isSideRoadClose2), none()},
    /*  5 */ {{steer(1000, 2000)}, delay(2500), none()},
    /*  6 */ {{steer(1500)}, delay(500), none()},
    /*  7 */ {{steer(1500), speed(70)}, seen(&CVinfo::isSideRoadClose), none()},
    /*  8 */ {{steer(2000, 1000)}, delay(2500), none()},
    /*  9 */ {{steerVision()}, always(), none()},
    /* 10 */ {{speed(0), alarm(kAlarmOn), cameraY(1550)}, delay(1000), none()},
    /* 11 */ {{alarm(kAlarmOff)}, seen(&CVinfo::isTrafficLightsRed), none()},
    /* 12 */ {{}, seen(&CVinfo::isTrafficLightsGreen), none()},
    /* 13 */ {{}, delay(1500), none()},
    /* 14 */ {{recordGreenLight()}, greenAnswered(), none()},
    /* 15 */ {{}, delay(2000), none()},
    /* 16 */ {{steer(1500), speed(80)}, seen(&CVinfo::isGreenLightRoadClose), steerToGreen()},
    /* 17 */ {{}, delay(4500), none()},
    /* 18 */ {{steer(1500)}, delay(2000), none()},
    /* 19 */ {{speed(0)}, never(), none()},
};

// Every distance a table reads is one of the six sensor channels.
template <std::size_t N>
constexpr bool readsSensorChannels(const S (&table)[N]) {
    for (const S& row : table) {
        // getInfo fills distance[1] to distance[6]; channel 0 also passes this check but getInfo
        // never writes it.
        if (row.until.channel > 6) {
            return false;
        }
    }
    return true;
}
// Checked at compile time, so a row with an out-of-range channel fails the build.
static_assert(readsSensorChannels(kRoundabout) && readsSensorChannels(kHorizonPark) &&
              readsSensorChannels(kVerticalPark) && readsSensorChannels(kPassEntering) &&
              readsSensorChannels(kPassAround));

// Runs the row `stage` of `table` and moves `stage` on when it completes; a
// stage past the table's end does nothing.
template <std::size_t N, typename Run>
void step(const S (&table)[N], uint8_t& stage, Run run) {
    // The stage only moves forward. A row whose condition fails runs again from its first command
    // on the next call.
    if (stage < N && run(table[stage])) {
        ++stage;
    }
}

// Any other reply, including 0, means no answer yet.
bool isGreenAnswer(uint8_t answer) { return answer == 1 || answer == 2; }

}  // namespace

// ---------------------------------------------------------------------------
// Sensor

Sensor::Sensor() : sensorInfo{} { sensorInfo.distance[0] = 0; }

// Refreshes the line bits and channels 1 to 6 in the member and returns a copy; distance[0] keeps
// its constructed value.
SensorInfo Sensor::getInfo() {
    sensorInfo.line = LineSensor_Read();
    for (int channel = 1; channel <= 6; ++channel) {
        sensorInfo.distance[channel] = DistanceSensor(channel);
    }
    return sensorInfo;
}

// ---------------------------------------------------------------------------
// Driver: construction, helpers

Driver::Driver()
    : driveState{true, false, false, false, false},
      parkingState{},
      roundaboutState{},
      passState{},
      I_term(0.0f),
      prev_error(0.0f),
      emergencyTimeout(0),
      globalDelay(0),
      parkingStage(0),
      horizonParkingStage(0),
      verticalParkingStage(0),
      passStage(0),
      passEnteringStage(0),
      roundaboutStage(0),
      greenLightDirection(0) {
    // All three timers start at construction, so the first elapsed times are measured from
    // start-up.
    parkingState.startTime = now();
    roundaboutState.startTime = now();
    passState.startTime = now();
}

bool Driver::isWhiteLineDetected(SensorInfo sensorInfo) {
    int dark = 0;
    for (int bit = 0; bit < 7; ++bit) {
        if ((sensorInfo.line & (1u << bit)) == 0) {
            ++dark;
        }
    }
    return dark > 6;
}

bool Driver::TurnDetected(CVinfo cvInfo) {
    // A forward path hides any turn the camera reports.
    if (cvInfo.isForwadPathExist) {
        return false;
    }
    return cvInfo.isLeftTurnDetected || cvInfo.isRightTurnDetected;
}

bool Driver::LineDetected(CVinfo cvInfo) { return cvInfo.isLeftDetected || cvInfo.isRightDetected; }

bool Driver::Turning(DriveState state) { return state.isTurningRight || state.isTurningLeft; }

void Driver::StateisEnteringCurve(DriveState* state) {
    state->isGoing = false;
    state->isEnteringCurve = true;
}

void Driver::StateisGoing(DriveState* state) {
    state->isTurningLeft = false;
    state->isTurningRight = false;
    state->isGoing = true;
}

// Milliseconds, with each microsecond part truncated on its own. Start 1 s + 999000 µs and end 2 s
// + 0 µs give 1000 + 0 − 999 = 1.
uint32_t Driver::getOptime(timeval start, timeval end) {
    return static_cast<uint32_t>((end.tv_sec - start.tv_sec) * 1000 + end.tv_usec / 1000 -
                                 start.tv_usec / 1000);
}

// Counts calls on the shared globalDelay and fires when the count reaches mstime × 3 / 100, then
// starts over; msDelay(2000) is true on the 60th call. Delay rows in different tables share this
// count.
bool Driver::msDelay(uint16_t mstime) {
    ++globalDelay;
    if (globalDelay == mstime * 3 / 100) {
        globalDelay = 0;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Drive loop

void Driver::drive(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo) {
    std::printf("\r\n--- Drive state\r\n");
    std::printf("\tGoing %d Left %d Right %d EnteringCurve %d\r\n", driveState.isGoing,
                driveState.isTurningLeft, driveState.isTurningRight, driveState.isEnteringCurve);

    // Emergency stop: stand while red is seen and for 49 frames after it.
    if (cvInfo.isEmergency && !data->mission.isEmergencyEnd) {
        // The bay being measured is dropped. Returning early keeps lane following and detection
        // off while the car stands.
        DesireSpeed_Write(0);
        emergencyTimeout = kEmergencyFrames;
        parkingStage = 0;
        return;
    }
    if (emergencyTimeout == 1) {
        // Setting isEmergencyEnd disables the emergency branch above for the rest of the run.
        if (!data->mission.isEmergencyEnd) {
            DesireSpeed_Write(kStraightSpeed);
        }
        data->mission.isEmergencyEnd = true;
        parkingStage = 0;
        emergencyTimeout = 0;
        return;
    }
    if (emergencyTimeout > 1) {
        --emergencyTimeout;
        return;
    }

    // Written every frame, so the lights go off as soon as either side reading drops to 1200 or
    // below.
    const bool walledIn = sensorInfo.distance[2] > 1200 && sensorInfo.distance[6] > 1200;
    CarLight_Write(walledIn ? kLightsOn : kLightsOff);

    // Every tunnel starts its steering loop afresh.
    if (!cvInfo.isTunnelDetected) {
        I_term = 0.0f;
        prev_error = 0.0f;
    }

    if (cvInfo.isWhiteLineDetected_CV) {
        // The roundabout test below measures from the latest frame in which the camera saw the
        // white line.
        roundaboutState.startTime = now();
    }

    // The floor sensors reach the white line shortly after the camera saw it,
    // with no lane line around: the roundabout entry.
    if (isWhiteLineDetected(sensorInfo) && data->mission.isEmergencyEnd) {
        roundaboutState.endTime = now();
        if (getOptime(roundaboutState.startTime, roundaboutState.endTime) <= 6999 && !cvInfo.isLeftDetected &&
            !cvInfo.isRightDetected) {
            passState.startTime = now();
            data->roundaboutRequest = true;
        }
    }

    // Stage 6 was reached by the previous frame's detection. The stage is reset first, and the
    // class kept in parkingState since stage 5 picks the request.
    if (parkingStage == 6) {
        resetParkingState(&parkingState);
        if (parkingState.horizontalDetected) {
            requestHorizonParking(data);
        } else if (parkingState.verticalDetected) {
            requestVerticalParking(data);
        }
    }

    // Runs after the stage-6 test, so a bay completed in this frame is requested on the next call.
    updateParkingState(data, cvInfo, sensorInfo, &parkingState);

    const Mission& mission = data->mission;
    if (cvInfo.isCarinFront_CV && mission.isRoundaboutEnd && mission.isHorizontalEnd &&
        mission.isVerticalEnd) {
        passState.endTime = now();
        // A pass is asked for only after all three missions have ended and more than 35000 ms have
        // passed since the pass timer last restarted.
        if (getOptime(passState.startTime, passState.endTime) > 35000) {
            data->passRequest = true;
        }
    }

    // While a bay is being watched the detection owns the speed.
    if (parkingStage == 0) {
        // Any other stage leaves the speed last written, such as kWallSpeed from the detection.
        DesireSpeed_Write(cvInfo.isPathStraight ? kStraightSpeed : kCurveSpeed);
    }

    // Full opposite lock and a hard-turn state; on later frames followLane holds it until the lane
    // lines are lost.
    if (cvInfo.isDepartedLeft) {
        driveState.isGoing = false;
        driveState.isTurningRight = true;
        Steering_Write(kFullRight);
        return;
    }
    if (cvInfo.isDepartedRight) {
        driveState.isGoing = false;
        driveState.isTurningLeft = true;
        Steering_Write(kFullLeft);
        return;
    }

    followLane(cvInfo, sensorInfo);
}

// Works as a state machine. While going, it steers by the camera's direction until a turn is seen.
// While entering a curve, it holds straight until the road is close with a non-straight direction.
// The sign of the direction then picks a hard turn, held until the lines are lost. Example:
// direction 1300, below 1500, sets turning right and writes 1003.
void Driver::followLane(const CVinfo& cvInfo, const SensorInfo& sensorInfo) {
    if (driveState.isGoing) {
        if (TurnDetected(cvInfo)) {
            StateisEnteringCurve(&driveState);
            return;
        }
        if (!Turning(driveState)) {
            Steering_Write(static_cast<int16_t>(cvInfo.direction));
            return;
        }
    }
    // A hard turn holds its last command until the lane lines are lost (or,
    // turning right, the right-hand wall comes close).
    if (driveState.isTurningRight) {
        if (!LineDetected(cvInfo) || sensorInfo.distance[2] > 2775) {
            StateisGoing(&driveState);
        }
        return;
    }
    if (driveState.isTurningLeft) {
        if (!LineDetected(cvInfo)) {
            StateisGoing(&driveState);
        }
        return;
    }
    if (driveState.isEnteringCurve) {
        if (!cvInfo.isRoadClose || cvInfo.direction == kStraight) {
            Steering_Write(kStraight);
        } else if (cvInfo.direction < kStraight) {
            driveState.isEnteringCurve = false;
            driveState.isTurningRight = true;
            Steering_Write(kHardRight);
        } else {
            driveState.isEnteringCurve = false;
            driveState.isTurningLeft = true;
            Steering_Write(kHardLeft);
        }
    }
}

void Driver::waitStartSignal() {
    // Polls channel 1 every 100 ms until its reading, taken as unsigned 16-bit, exceeds 4000. Then
    // it flashes the lights and alarm for 500 ms and waits another 500 ms.
    while (static_cast<uint16_t>(DistanceSensor(1)) <= 4000) {
        usleep(100000);
    }
    CarLight_Write(kLightsOn);
    Alarm_Write(kAlarmOn);
    usleep(500000);
    CarLight_Write(kLightsOff);
    Alarm_Write(kAlarmOff);
    usleep(500000);
}

// ---------------------------------------------------------------------------
// Parking-spot detection

namespace {

// One side-sensor test: no test, wall nearer than `value`, or nothing within it.
struct Reading {
    enum Kind : uint8_t { Any, Above, AtMost } kind;
    int32_t value;
    bool holds(int32_t d) const { return kind == Any || (kind == Above ? d > value : d <= value); }
};

// A bay passing by: front side wall, both walls, the gap under the front
// sensor, the gap under the rear one with the wall back at the front, the rear
// wall again (classification), and the bay left behind.
struct ParkingStep {
    Reading front;  // distance[2]
    Reading rear;   // distance[3]
};
// Row from moves parkingStage from `from` to `from + 1` when both readings hold. Example at stage
// 2: d2 = 500 and d3 = 700 pass to stage 3.
constexpr ParkingStep kParkingSteps[] = {
    /* 0 -> 1 */ {{Reading::Above, 600}, {Reading::Any, 0}},
    /* 1 -> 2 */ {{Reading::Any, 0}, {Reading::Above, 600}},
    /* 2 -> 3 */ {{Reading::AtMost, 649}, {Reading::Above, 650}},
    /* 3 -> 4 */ {{Reading::Above, 650}, {Reading::AtMost, 649}},
    /* 4 -> 5 */ {{Reading::Any, 0}, {Reading::Above, 600}},
    /* 5 -> 6 */ {{Reading::AtMost, 399}, {Reading::Any, 0}},
};
// Reaching this stage classifies the bay from the front reading: d2 = 700 gives horizontal, d2 =
// 600 gives vertical.
constexpr uint8_t kClassifiedStage = 5;

}  // namespace

void Driver::updateParkingState(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo, ParkingState* state) {
    const int32_t d2 = sensorInfo.distance[2];
    const int32_t d3 = sensorInfo.distance[3];

    state->endTime = now();
    // startTime is refreshed whenever d2 exceeds 600, so elapsed is the time since that last
    // happened.
    const uint32_t elapsed = getOptime(state->startTime, state->endTime);

    // A curve aborts only the early stages 0 to 2.
    if (parkingStage <= 2 && !cvInfo.isPathStraight) {
        parkingStage = 0;
    }
    if (elapsed > 30000) {
        parkingStage = 0;
    }

    if (d2 > 600) {
        state->startTime = now();
        if (!data->mission.isHorizontalEnd && !data->mission.isVerticalEnd) {
            // Slows past walls only while neither parking is done.
            DesireSpeed_Write(kWallSpeed);
        }
    }

    // The steps run in order, so one frame may pass several of them.
    for (size_t from = 0; from < std::size(kParkingSteps); ++from) {
        // Example at stage 0 with d2 = 700 and d3 = 700: step 0 gives 1, step 1 gives 2, and step
        // 2 fails on d2.
        const ParkingStep& s = kParkingSteps[from];
        if (parkingStage != from || !s.front.holds(d2) || !s.rear.holds(d3)) {
            continue;
        }
        parkingStage = static_cast<uint8_t>(from + 1);
        if (parkingStage == kClassifiedStage) {
            state->horizontalDetected = d2 > 600;
            state->verticalDetected = !state->horizontalDetected;
        }
    }

    std::printf("\r\nparkingStage : %d\r\n", parkingStage);
}

// A bay under the rear sensor (stage 4) is still being measured.
void Driver::resetParkingState(ParkingState*) {
    // The argument is not used; every stage but 4, including 6, goes back to 0.
    if (parkingStage != 4) {
        parkingStage = 0;
    }
}

void Driver::requestHorizonParking(thr_data* data) { data->horizonParkingRequest = true; }

void Driver::requestVerticalParking(thr_data* data) { data->verticalParkingRequest = true; }

// ---------------------------------------------------------------------------
// Manoeuvres

bool Driver::runStage(const ManoeuvreStage& stage, Side side, thr_data* data, const CVinfo& cvInfo,
                      const SensorInfo& sensorInfo) {
    // The right side changes only which of value and mirror is used, and the DirectionReached
    // test.
    const bool right = side == Side::Right;
    auto send = [&](const Command& c) {
        const int16_t value = right ? c.mirror : c.value;
        switch (c.op) {
            case Op::None:
                break;
            case Op::Steer:
                Steering_Write(value);
                break;
            case Op::SteerVision:
                Steering_Write(static_cast<int16_t>(cvInfo.direction));
                break;
            case Op::SteerVisionAtLeast:
                // Clamps from below: with value 1700, direction 1600 writes 1700 and direction
                // 1800 writes 1800.
                Steering_Write(cvInfo.direction < value ? value : static_cast<int16_t>(cvInfo.direction));
                break;
            case Op::SteerToGreen:
                // Any other reply writes no steering, leaving the last command in force.
                if (greenLightDirection == 1) {
                    Steering_Write(kFullLeft);
                }
                if (greenLightDirection == 2) {
                    Steering_Write(kFullRight);
                }
                break;
            case Op::Speed:
                DesireSpeed_Write(value);
                break;
            case Op::Alarm:
                Alarm_Write(static_cast<uint8_t>(value));
                break;
            case Op::CameraX:
                CameraXServoControl_Write(value);
                break;
            case Op::CameraY:
                CameraYServoControl_Write(value);
                break;
            case Op::ResetDelay:
                globalDelay = 0;
                break;
            case Op::DriveStep:
                // A whole drive frame, including the emergency stop and parking detection, which
                // may raise further requests.
                drive(data, cvInfo, sensorInfo);
                break;
            case Op::RecordLeftNumber:
                // Each call of the row overwrites the number, so the value kept is the one from
                // the row's last call.
                passState.leftNumber = cvInfo.passNumber;
                break;
            case Op::RecordRightNumber:
                passState.rightNumber = cvInfo.passNumber;
                break;
            case Op::RecordGreenLight:
                greenLightDirection = cvInfo.greenLightReply;
                if (isGreenAnswer(greenLightDirection)) {
                    CameraYServoControl_Write(1650);
                }
                break;
            case Op::PassAround:
                // The numbers are fixed once kPassEntering reaches this row; equal numbers pass on
                // the right.
                if (passState.leftNumber > passState.rightNumber) {
                    passLeft(data, cvInfo, sensorInfo);
                } else {
                    passRight(data, cvInfo, sensorInfo);
                }
                break;
            case Op::FinishRoundabout:
                // These end flags gate the pass request in drive, and either parking flag also
                // stops kWallSpeed.
                data->mission.isRoundaboutEnd = true;
                data->roundaboutRequest = false;
                break;
            case Op::FinishHorizonParking:
                data->mission.isHorizontalEnd = true;
                data->horizonParkingRequest = false;
                break;
            case Op::FinishVerticalParking:
                data->mission.isVerticalEnd = true;
                data->verticalParkingRequest = false;
                break;
        }
    };
    auto holds = [&](const Condition& c) {
        switch (c.when) {
            case When::Always:
                return true;
            case When::Never:
                return false;
            case When::Delay:
                // Each evaluation advances the shared count, so a Delay condition must be tested
                // once per call to keep its timing.
                return msDelay(static_cast<uint16_t>(c.value));
            case When::Above:
                return sensorInfo.distance[c.channel] > c.value;
            case When::AtMost:
                return sensorInfo.distance[c.channel] <= c.value;
            case When::Seen:
                return cvInfo.*c.flag;
            case When::NotSeen:
                return !(cvInfo.*c.flag);
            case When::SeenOrAbove:
                return cvInfo.*c.flag || sensorInfo.distance[c.channel] > c.value;
            case When::DirectionReached:
                // With 1500, the left-hand pass waits for a direction of 1500 or more and the
                // right-hand pass for 1500 or less.
                return right ? cvInfo.direction <= c.value : cvInfo.direction >= c.value;
            case When::GreenAnswered:
                return isGreenAnswer(greenLightDirection);
        }
        // Reached only for a value outside the enum.
        return false;
    };

    for (const Command& c : stage.commands) {
        send(c);
    }
    // A failing condition skips onAdvance; commands already sent stay in effect.
    if (!holds(stage.until)) {
        return false;
    }
    send(stage.onAdvance);
    return true;
}

void Driver::roundabout(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo) {
    step(kRoundabout, roundaboutStage,
         [&](const S& row) { return runStage(row, Side::Left, data, cvInfo, sensorInfo); });
}

void Driver::horizonPark(thr_data* data, SensorInfo sensorInfo) {
    // kHorizonPark reads no vision field, so a default CVinfo is enough.
    const CVinfo unused{};
    step(kHorizonPark, horizonParkingStage,
         [&](const S& row) { return runStage(row, Side::Left, data, unused, sensorInfo); });
}

void Driver::verticalPark(thr_data* data, SensorInfo sensorInfo) {
    // The same holds for kVerticalPark.
    const CVinfo unused{};
    step(kVerticalPark, verticalParkingStage,
         [&](const S& row) { return runStage(row, Side::Left, data, unused, sensorInfo); });
}

void Driver::pass(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo) {
    // The last row of kPassEntering never completes. On each call it forwards to passLeft or
    // passRight, which step kPassAround with passStage.
    step(kPassEntering, passEnteringStage,
         [&](const S& row) { return runStage(row, Side::Left, data, cvInfo, sensorInfo); });
}

void Driver::passLeft(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo) {
    passAround(Side::Left, data, cvInfo, sensorInfo);
}

void Driver::passRight(thr_data* data, CVinfo cvInfo, SensorInfo sensorInfo) {
    passAround(Side::Right, data, cvInfo, sensorInfo);
}

void Driver::passAround(Side side, thr_data* data, const CVinfo& cvInfo, const SensorInfo& sensorInfo) {
    step(kPassAround, passStage, [&](const S& row) { return runStage(row, side, data, cvInfo, sensorInfo); });
}

// ---------------------------------------------------------------------------
// Tunnel

void Driver::goTunnel() {
    // Starts from the servo's current reading, so each call nudges the last set-point instead of
    // setting an absolute angle.
    const uint16_t servo = static_cast<uint16_t>(SteeringServoControl_Read());
    const uint16_t rightSensor = static_cast<uint16_t>(DistanceSensor(2));
    // The left reading is offset by 100 before the difference, so equal readings of 1000 give an
    // error of −100.
    const uint16_t leftSensor = static_cast<uint16_t>(DistanceSensor(6) + 100);

    // The gains' products are taken in double and stored back as float; the
    // final scaling is single precision. Positive error (right wall nearer)
    // steers left.
    const float error = static_cast<float>(rightSensor - leftSensor);
    const float P_term = static_cast<float>(error * 0.3);
    I_term = static_cast<float>(I_term + (error * 0.0) * 0.1);
    const float D_term = static_cast<float>((error - prev_error) * 0.2 / 0.1);
    // Example with I_term and prev_error at 0: right 1200 and left 1000 give error 100, P 30 and D
    // 200, so PID is 2.3 and a servo at 1500 moves to 1502.
    const float PID = (I_term + P_term + D_term) / 100.0f;

    // Truncate through a wide integer: a servo reading near the ends of its
    // range must clamp, not wrap or overflow the 16-bit set-point.
    const float target = static_cast<float>(servo) + PID;
    int32_t direction = static_cast<int32_t>(target);
    // Example: 2003.7 truncates to 2003 and clamps to 2000; 999.9 gives 999, which becomes 1000.
    if (direction > kFullLeft) {
        direction = kFullLeft;
    }
    if (direction <= 999) {
        direction = kFullRight;
    }
    Steering_Write(static_cast<int16_t>(direction));
}
