// The per-frame drive loop: emergency stop, lights, mission requests, cruising
// speed and the lane-following states, as the car and the trace see them.
#include <string>
#include <vector>

#include "car_fixture.h"

namespace {

using DriveLoopTest = CarControlTest;

const CVinfo kStraight = vision({&CVinfo::isPathStraight, &CVinfo::isLeftDetected, &CVinfo::isRightDetected});

// isPathStraight alone sets the cruising speed to 130, and any other frame gets 105. The steering
// command carries cv.direction unchanged, as the values 1234 and 1777 show.
TEST_F(DriveLoopTest, PlainFrameSendsLightsSpeedAndSteeringInThatOrder) {
    EXPECT_EQ(drive(vision({&CVinfo::isPathStraight}, 1234)),
              (Commands{"light 0", "speed 130", "steer 1234"}));
    EXPECT_EQ(drive(vision({}, 1777)), (Commands{"light 0", "speed 105", "steer 1777"}));
}

// The state line reflects the state at the start of the frame. The light line reads OFF because
// every distance channel is 0.
TEST_F(DriveLoopTest, TracesStateLightAndParkingStageEveryFrame) {
    const std::string trace = stdoutOf([&] { driver.drive(&data, kStraight, sensors()); });
    EXPECT_EQ(trace,
              "\r\n--- Drive state\r\n"
              "\tGoing 1 Left 0 Right 0 EnteringCurve 0\r\n"
              "Front and Rear Light OFF\n"
              "\r\nparkingStage : 0\r\n");
}

// The red frame sends only "speed 0". Then 49 frames send nothing while isEmergencyEnd stays
// false. The 50th frame after red sends only "speed 130" and sets isEmergencyEnd. From then on
// isEmergency is ignored and a normal frame follows.
TEST_F(DriveLoopTest, RedSignStopsTheCarForFiftyFramesOnce) {
    EXPECT_EQ(drive(vision({&CVinfo::isEmergency, &CVinfo::isPathStraight})), Commands{"speed 0"});
    for (int frame = 1; frame <= 49; ++frame) {
        EXPECT_EQ(drive(kStraight), Commands{}) << "silent frame " << frame;
        EXPECT_FALSE(data.mission.isEmergencyEnd);
    }
    EXPECT_EQ(drive(kStraight), Commands{"speed 130"});
    EXPECT_TRUE(data.mission.isEmergencyEnd);

    // Done once: red is ignored from now on.
    EXPECT_EQ(drive(vision({&CVinfo::isEmergency, &CVinfo::isPathStraight})),
              (Commands{"light 0", "speed 130", "steer 1500"}));
}

// Every red frame repeats "speed 0" and restarts the count. The 49 silent frames and the lone
// "speed 130" are counted from the third red frame, not the first.
TEST_F(DriveLoopTest, EmergencyCountStartsAfterTheLastRedFrame) {
    const CVinfo red = vision({&CVinfo::isEmergency});
    for (int frame = 0; frame < 3; ++frame) EXPECT_EQ(drive(red), Commands{"speed 0"});
    for (int frame = 1; frame <= 49; ++frame) EXPECT_EQ(drive(kStraight), Commands{});
    EXPECT_EQ(drive(kStraight), Commands{"speed 130"});
}

// Channel 2 at 700 starts the bay search. Its first frame sends speed 90, and its next frame sends
// no speed at all.
TEST_F(DriveLoopTest, EmergencyStopDropsABayBeingWatched) {
    // A wall beside the car starts the bay search: no cruising speed.
    EXPECT_EQ(drive(kStraight, sensors({{2, 700}})), (Commands{"light 0", "speed 90", "steer 1500"}));
    EXPECT_EQ(drive(kStraight), (Commands{"light 0", "steer 1500"}));

    // One red frame, then 49 silent frames, then the lone "speed 130". That lone frame is the 50th
    // kStraight frame here.
    drive(vision({&CVinfo::isEmergency}));
    for (int frame = 1; frame <= 50; ++frame) drive(kStraight);
    // A full cruising frame with speed 130 shows that the bay search was dropped by the stop.
    // Otherwise the frame would match the speed-less frame above.
    EXPECT_EQ(drive(kStraight), (Commands{"light 0", "speed 130", "steer 1500"}));
}

TEST_F(DriveLoopTest, HeadlightsNeedWallsOnBothSides) {
    struct Case {
        int32_t right, left;
        const char* light;
    };
    // Channel 2 is the right wall and channel 6 the left. Both must read above 1200: 1201/1201
    // gives "light 3", while 1200 on either side, or 0 on both, gives "light 0".
    const Case cases[] = {
        {1201, 1201, "light 3"}, {1200, 5000, "light 0"}, {5000, 1200, "light 0"}, {0, 0, "light 0"}};
    for (const Case& c : cases) {
        const Commands sent = drive(kStraight, sensors({{2, c.right}, {6, c.left}}));
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.front(), c.light) << c.right << " / " << c.left;
    }
}

// --- roundabout request: the floor sensors find the white line soon after the camera

TEST_F(DriveLoopTest, WhiteLineUnderTheCarSoonAfterTheCameraRequestsTheRoundabout) {
    // A set bit in bits 0 to 6 blocks the request, as 0x81 shows. Bit 7 makes no difference, since
    // both 0x80 and 0x00 request. The fixture's default, 0xFF, never requests.
    const uint8_t kWhite = 0x80;  // bits 0 to 6 dark; bit 7 does not count
    struct Case {
        const char* what;
        int64_t afterMs;
        bool emergencyDone;
        uint8_t line;
        CVinfo cv;
        bool requested;
    };
    const Case cases[] = {
        {"6999 ms later", 6999, true, kWhite, vision(), true},
        {"7000 ms later", 7000, true, kWhite, vision(), false},
        {"all seven floor sensors dark, bit 7 clear", 10, true, 0x00, vision(), true},
        {"one floor sensor lit", 10, true, 0x81, vision(), false},
        {"before the emergency stop", 10, false, kWhite, vision(), false},
        {"a left lane line in sight", 10, true, kWhite, vision({&CVinfo::isLeftDetected}), false},
        {"a right lane line in sight", 10, true, kWhite, vision({&CVinfo::isRightDetected}), false},
    };
    // A new board session, Driver and thr_data for each case keep one case's camera timestamp and
    // request from leaking into the next.
    for (const Case& c : cases) {
        BoardSession fresh;
        Driver d;
        thr_data td{};
        td.mission.isEmergencyEnd = c.emergencyDone;
        // The 7000 ms window starts at the camera's white-line frame, not at construction.
        // Advancing 5000 ms first keeps the two times apart.
        advanceMs(5000);  // the construction time is not what counts
        d.drive(&td, vision({&CVinfo::isWhiteLineDetected_CV}), sensors());
        // A delay of 6999 ms still requests and 7000 ms does not, so the floor sensors must
        // confirm strictly within 7000 ms.
        advanceMs(c.afterMs);
        d.drive(&td, c.cv, sensors({}, c.line));
        EXPECT_EQ(td.roundaboutRequest, c.requested) << c.what;
    }
}

// --- pass request: an obstacle ahead, the three missions done, 35 s after the roundabout

TEST_F(DriveLoopTest, PassRequestNeedsMoreThan35SecondsSinceTheRoundaboutRequest) {
    // Mission is set by position. The second to fourth fields are the three missions the pass
    // request checks. The test below shows that the first field can be false and the request still
    // comes.
    data.mission = Mission{true, true, true, true, false, false};
    const CVinfo carAhead = vision({&CVinfo::isCarinFront_CV});

    advanceMs(2000);
    driver.drive(&data, vision({&CVinfo::isWhiteLineDetected_CV}), sensors());
    // A clear line byte within the window raises roundaboutRequest. Its time becomes the start of
    // the 35 s count.
    driver.drive(&data, vision(), sensors({}, 0x00));
    ASSERT_TRUE(data.roundaboutRequest);
    // Drive calls do not move the virtual clock. Only advanceMs does, so the elapsed time checked
    // below is exact.
    const int64_t requestedAt = board::clock::realtimeUs();

    advanceMs(35000);
    driver.drive(&data, carAhead, sensors());
    // Exactly 35000 ms is not enough, so the comparison is strictly greater than.
    EXPECT_FALSE(data.passRequest) << "exactly 35000 ms";
    advanceMs(1);
    // At 35001 ms, a frame without isCarinFront_CV still gives no request. The obstacle must be
    // seen on the deciding frame itself.
    driver.drive(&data, vision(), sensors());
    EXPECT_FALSE(data.passRequest) << "no obstacle ahead";
    driver.drive(&data, carAhead, sensors());
    EXPECT_TRUE(data.passRequest) << "35001 ms";
    EXPECT_EQ(board::clock::realtimeUs() - requestedAt, 35'001'000);
}

TEST_F(DriveLoopTest, PassRequestNeedsAllThreeMissionsDone) {
    const Mission missions[] = {
        {true, false, true, true, false, false},
        {true, true, false, true, false, false},
        {true, true, true, false, false, false},
    };
    // 60000 ms is well past 35 s counted from the Driver's construction, so only the mission
    // fields decide each case.
    advanceMs(60000);
    for (const Mission& m : missions) {
        data.mission = m;
        driver.drive(&data, vision({&CVinfo::isCarinFront_CV}), sensors());
        EXPECT_FALSE(data.passRequest);
    }
    data.mission = Mission{false, true, true, true, false, false};
    driver.drive(&data, vision({&CVinfo::isCarinFront_CV}), sensors());
    // The first Mission field is false here and the request still comes, so that field is not one
    // of the three.
    EXPECT_TRUE(data.passRequest) << "counted from construction when no roundabout was requested";
}

// --- lane following

struct Frame {
    const char* what;
    CVinfo cv;
    SensorInfo s;
    // The state is printed before the frame acts, so each entry shows the state left by the
    // previous frame.
    const char* stateBefore;  // the trace's state line at the start of the frame
    Commands sent;
};

// Clearing commands first drops anything a previous call left behind. The state check looks for
// the tab-prefixed line ending in CRLF, as drive prints it.
void runFrames(Driver& driver, thr_data& data, const std::vector<Frame>& frames) {
    for (const Frame& f : frames) {
        takeCommands();
        const std::string trace = stdoutOf([&] { driver.drive(&data, f.cv, f.s); });
        const std::string expected = std::string("\t") + f.stateBefore + "\r\n";
        EXPECT_NE(trace.find(expected), std::string::npos) << f.what << "\n" << trace;
        EXPECT_EQ(takeCommands(), f.sent) << f.what;
    }
}

// Each string matches the tab-less state line in the trace. kGoing is the state of a freshly built
// Driver.
constexpr const char* kGoing = "Going 1 Left 0 Right 0 EnteringCurve 0";
constexpr const char* kEntering = "Going 0 Left 0 Right 0 EnteringCurve 1";
constexpr const char* kRight = "Going 0 Left 0 Right 1 EnteringCurve 0";
constexpr const char* kLeft = "Going 0 Left 1 Right 0 EnteringCurve 0";

// Direction 1400 differs from 1500, so a frame that does steer would show it.
const CVinfo kBothLines = vision({&CVinfo::isLeftDetected, &CVinfo::isRightDetected}, 1400);

// A turn frame sends no steering and saves its direction, 1003. While entering, the car holds 1500
// until isRoadClose arrives with a direction below 1500 (1499 here); it then steers with the saved
// 1003. In the right state, no steering is sent. A right wall at 2775 keeps the state and 2776
// ends it, both at speed 90.
TEST_F(DriveLoopTest, RightCurveIsEnteredHeldAndLeft) {
    runFrames(driver, data,
              {
                  {"hard right ahead",
                   vision({&CVinfo::isRightTurnDetected}, 1003),
                   sensors(),
                   kGoing,
                   {"light 0", "speed 105"}},
                  {"road not close yet",
                   vision({}, 1003),
                   sensors(),
                   kEntering,
                   {"light 0", "speed 105", "steer 1500"}},
                  {"road close, bends right",
                   vision({&CVinfo::isRoadClose}, 1499),
                   sensors(),
                   kEntering,
                   {"light 0", "speed 105", "steer 1003"}},
                  {"lines in sight", kBothLines, sensors(), kRight, {"light 0", "speed 105"}},
                  {"right wall at 2775", kBothLines, sensors({{2, 2775}}), kRight, {"light 0", "speed 90"}},
                  {"right wall at 2776", kBothLines, sensors({{2, 2776}}), kRight, {"light 0", "speed 90"}},
                  {"following the lane again",
                   vision({}, 1400),
                   sensors(),
                   kGoing,
                   {"light 0", "speed 105", "steer 1400"}},
              });
}

// While entering a left curve, road-close at 1500 keeps steering at 1500. At 1501 the car steers
// with the saved 1997. A right wall of 3000 leaves the left state and only slows it to 90. Losing
// both lines ends the turn, so the next frame is Going.
TEST_F(DriveLoopTest, LeftCurveWaitsWhileTheRoadPointsStraightAhead) {
    runFrames(driver, data,
              {
                  {"hard left ahead",
                   vision({&CVinfo::isLeftTurnDetected}, 1997),
                   sensors(),
                   kGoing,
                   {"light 0", "speed 105"}},
                  {"road close, straight ahead",
                   vision({&CVinfo::isRoadClose}, 1500),
                   sensors(),
                   kEntering,
                   {"light 0", "speed 105", "steer 1500"}},
                  {"road close, bends left",
                   vision({&CVinfo::isRoadClose}, 1501),
                   sensors(),
                   kEntering,
                   {"light 0", "speed 105", "steer 1997"}},
                  {"lines in sight; the right wall does not matter",
                   kBothLines,
                   sensors({{2, 3000}}),
                   kLeft,
                   {"light 0", "speed 90"}},
                  {"lines lost", vision({}, 1600), sensors(), kLeft, {"light 0", "speed 105"}},
                  {"following the lane again",
                   vision({}, 1600),
                   sensors(),
                   kGoing,
                   {"light 0", "speed 105", "steer 1600"}},
              });
}

// isForwadPathExist cancels the turn. The frame steers with its own direction at once and the
// state stays Going.
TEST_F(DriveLoopTest, TurnIsIgnoredWhileThePathAheadIsClear) {
    runFrames(
        driver, data,
        {
            {"hard left, forward path open",
             vision({&CVinfo::isLeftTurnDetected, &CVinfo::isForwadPathExist}, 1997),
             sensors(),
             kGoing,
             {"light 0", "speed 105", "steer 1997"}},
            {"still going", vision({}, 1500), sensors(), kGoing, {"light 0", "speed 105", "steer 1500"}},
        });
}

// Departing left steers hard right (1000) at once and enters the right state, while departing
// right steers 2000 and enters the left state. Each turn lasts until no line is seen, after which
// Going returns.
TEST_F(DriveLoopTest, LaneDepartureTurnsBackAtOnce) {
    runFrames(
        driver, data,
        {
            {"departed left",
             vision({&CVinfo::isDepartedLeft, &CVinfo::isLeftDetected}),
             sensors(),
             kGoing,
             {"light 0", "speed 105", "steer 1000"}},
            {"turning right while a line is seen", kBothLines, sensors(), kRight, {"light 0", "speed 105"}},
            {"lines lost", vision(), sensors(), kRight, {"light 0", "speed 105"}},
            {"departed right",
             vision({&CVinfo::isDepartedRight}),
             sensors(),
             kGoing,
             {"light 0", "speed 105", "steer 2000"}},
            {"lines lost", vision(), sensors(), kLeft, {"light 0", "speed 105"}},
            {"going", vision({}, 1450), sensors(), kGoing, {"light 0", "speed 105", "steer 1450"}},
        });
}

// Departure out of EnteringCurve leaves that flag set; once the turn ends the
// car is Going and EnteringCurve at once, and Going wins.
TEST_F(DriveLoopTest, DepartureDuringCurveEntryKeepsTheEntryFlagButDrivesAsGoing) {
    // On the last frame both flags are set, yet the car steers with this frame's 1300. The
    // roadClose path would have used the turn frame's saved 1500 instead.
    runFrames(driver, data,
              {
                  {"hard right ahead",
                   vision({&CVinfo::isRightTurnDetected}),
                   sensors(),
                   kGoing,
                   {"light 0", "speed 105"}},
                  {"departed right",
                   vision({&CVinfo::isDepartedRight}),
                   sensors(),
                   kEntering,
                   {"light 0", "speed 105", "steer 2000"}},
                  {"lines lost",
                   vision(),
                   sensors(),
                   "Going 0 Left 1 Right 0 EnteringCurve 1",
                   {"light 0", "speed 105"}},
                  {"going, road close",
                   vision({&CVinfo::isRoadClose}, 1300),
                   sensors(),
                   "Going 1 Left 0 Right 0 EnteringCurve 1",
                   {"light 0", "speed 105", "steer 1300"}},
              });
}

}  // namespace
