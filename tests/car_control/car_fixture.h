// A Driver on the emulated board, with the board clock under the test's control.
// Commands the car receives are rendered as short words ("speed 130",
// "steer 1500", "light 3", "alarm on", "camX 1300", "read steer") so that
// a frame's whole command sequence reads as one list.
#ifndef TRACKPILOT_TESTS_CAR_CONTROL_CAR_FIXTURE_H
#define TRACKPILOT_TESTS_CAR_CONTROL_CAR_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "board.h"
#include "car_control.h"
#include "car_lib.h"

using Commands = std::vector<std::string>;

// A whole second plus a quarter, so that sub-millisecond parts are not all zero.
constexpr int64_t kStartUs = 1'700'000'000'250'000;

inline std::string describe(const board::ControllerCommand& c) {
    std::string name;
    switch (c.command) {
        case board::kDesireSpeed:
            name = "speed";
            break;
        case board::kSteering:
            name = "steer";
            break;
        case board::kCarLight:
            name = "light";
            break;
        case board::kAlarm:
            if (c.access == board::Access::Write) return c.value == 0 ? "alarm off" : "alarm on";
            name = "alarm";
            break;
        case board::kCameraXServo:
            name = "camX";
            break;
        case board::kCameraYServo:
            name = "camY";
            break;
        case board::kLineSensor:
            name = "line";
            break;
        default:
            name = "cmd" + std::to_string(c.command);
    }
    if (c.access == board::Access::Read) return "read " + name;
    if (c.access == board::Access::Invalid) return "invalid " + name;
    return name + " " + std::to_string(c.value);
}

// The board is opened once per test program; every test starts it from a
// known state: clock at kStartUs, all sensors 0, line sensor dark, no log.
class BoardSession {
public:
    BoardSession() {
        static const bool opened = [] {
            board::reset();
            CarControlInit();
            return true;
        }();
        (void)opened;
        board::clock::enableAt(kStartUs);
        for (int channel = 1; channel <= 6; ++channel) board::converter().setChannel(channel, 0);
        board::controller().setLineSensor(0xFF);
        board::controller().clearCommands();
        board::converter().clearTransfers();
    }
    ~BoardSession() { board::clock::disable(); }
};

// Commands sent since the last call, cleared.
inline Commands takeCommands() {
    Commands out;
    for (const board::ControllerCommand& c : board::controller().commands()) {
        EXPECT_TRUE(c.checksumOk && c.applied) << describe(c);
        out.push_back(describe(c));
    }
    board::controller().clearCommands();
    return out;
}

inline void advanceMs(int64_t ms) { board::clock::advanceUs(ms * 1000); }

// A vision record with the named flags set.
inline CVinfo vision(std::initializer_list<bool CVinfo::*> flags = {}, uint16_t direction = 1500) {
    CVinfo cv{};
    cv.direction = direction;
    for (bool CVinfo::*flag : flags) cv.*flag = true;
    return cv;
}

// A sensor sample: {channel, reading} pairs, all other channels 0; the floor
// line sensors see no white unless `line` says so.
inline SensorInfo sensors(std::initializer_list<std::pair<int, int32_t>> readings = {}, uint8_t line = 0xFF) {
    SensorInfo s{};
    s.line = line;
    for (const auto& r : readings) s.distance[r.first] = r.second;
    return s;
}

// Whatever `f` prints on standard output.
template <typename F>
std::string stdoutOf(F&& f) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

class CarControlTest : public ::testing::Test {
protected:
    BoardSession session;
    Driver driver;  // built on the board clock: its windows start at kStartUs
    thr_data data{};

    // One drive-loop frame; the commands it sent.
    Commands drive(const CVinfo& cv, const SensorInfo& s = sensors()) {
        takeCommands();
        driver.drive(&data, cv, s);
        return takeCommands();
    }
};

#endif
