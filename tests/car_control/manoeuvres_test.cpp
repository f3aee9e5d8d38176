// The staged manoeuvres, each run row by row to its final stage: what every
// call sends, which inputs keep a row and which move it on, and how many
// frames a waiting row lasts.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "car_fixture.h"

namespace {

// One call's inputs, a vision frame and a sensor frame, each defaulting to what vision() and
// sensors() return with no arguments, so a row spells out only what it changes.
struct Input {
    CVinfo cv = vision();
    SensorInfo s = sensors();
};

// Default vision with sensor readings given as (index, value) pairs for sensors().
Input at(std::initializer_list<std::pair<int, int32_t>> readings) { return {vision(), sensors(readings)}; }
// Vision with every listed CVinfo flag raised and the lane direction given (1500 when left out),
// over default sensors.
Input seeing(std::initializer_list<bool CVinfo::*> flags, uint16_t direction = 1500) {
    return {vision(flags, direction), sensors()};
}
// Differs from the default input only in the lane direction.
Input steeringTo(uint16_t direction) { return {vision({}, direction), sensors()}; }
// A default input whose only change is the green light's reply code.
Input answer(uint8_t reply) {
    Input in;
    in.cv.greenLightReply = reply;
    return in;
}

// An input that must keep the row where it is, and what that call sends (the
// row's own commands when not given).
struct Hold {
    Input in;
    // Set when the held call sends something else, as in roundabout row 6, where a lane direction
    // of 1800 makes it steer 1800.
    std::optional<Commands> sent = std::nullopt;
};

// One stage as seen from outside. Its holds run first, then `calls` calls with `go`. The row names
// count 30 calls to a second, so "500 ms" is 15 calls and "1400 ms" is 42.
struct Row {
    const char* name;
    Commands each;  // sent by every call of the row
    int calls;      // calls with `go` until the row moves on (the last one does)
    Input go = {};
    Commands onAdvance = {};  // sent after `each` by the call that moves on
    // Fed one call each, in order, before the go calls.
    std::vector<Hold> holds = {};
};

using Step = std::function<void(const Input&)>;

// Runs the rows in order; stops at the first call that sends something else.
void runRows(const std::vector<Row>& rows, const Step& step) {
    // Drops whatever earlier setup queued, so the first call is compared against its own commands
    // only.
    takeCommands();
    for (const Row& row : rows) {
        // A hold that wrongly advanced the row is caught on the next call, which then sends the
        // following row's commands instead of this row's.
        for (const Hold& hold : row.holds) {
            step(hold.in);
            const Commands expected = hold.sent ? *hold.sent : row.each;
            const Commands got = takeCommands();
            if (got != expected) {
                ADD_FAILURE() << "row " << row.name << " held: sent " << testing::PrintToString(got)
                              << ", expected " << testing::PrintToString(expected);
                // Returning here means later rows, which would now be out of step, are not
                // compared.
                return;
            }
        }
        // Horizontal parking row 8 has calls 60 and onAdvance {"alarm off"}. Calls 1 to 59 must
        // send {"alarm on", "speed 0"}, and call 60 must send those plus "alarm off".
        for (int call = 1; call <= row.calls; ++call) {
            step(row.go);
            Commands expected = row.each;
            if (call == row.calls)
                expected.insert(expected.end(), row.onAdvance.begin(), row.onAdvance.end());
            const Commands got = takeCommands();
            if (got != expected) {
                ADD_FAILURE() << "row " << row.name << ", call " << call << " of " << row.calls << ": sent "
                              << testing::PrintToString(got) << ", expected "
                              << testing::PrintToString(expected);
                return;
            }
        }
    }
}

// Binds each manoeuvre to the fixture's driver and shared data, so runRows drives any of them
// through one Step. The parking steps ignore the Input's cv.
class ManoeuvreTest : public CarControlTest {
protected:
    Step roundabout = [this](const Input& in) { driver.roundabout(&data, in.cv, in.s); };
    Step horizonPark = [this](const Input& in) { driver.horizonPark(&data, in.s); };
    Step verticalPark = [this](const Input& in) { driver.verticalPark(&data, in.s); };
    Step pass = [this](const Input& in) { driver.pass(&data, in.cv, in.s); };
};

// --- roundabout

const Commands kDriveStraight = {"light 0", "speed 130", "steer 1500"};

// Each waiting row is pinned by a hold on its threshold and a go one past it: 800 holds and 801
// moves the stop row on, 2500 and 2501 do the same for the drive row, and 700 and 701 for the
// stopped row.
std::vector<Row> roundaboutRows() {
    const auto whiteRight = [](uint16_t direction) {
        return seeing({&CVinfo::isWhiteRightDetected}, direction);
    };
    // Row 6 never steers below 1700: a lane direction of 1699 still sends steer 1700, while 1700
    // and 1800 pass through. Row 7 holds while the white is seen and moves on once it is gone.
    return {
        {"0 enter left for 500 ms", {"speed 80", "steer 2000"}, 15},
        {"1 stop until the front is clear", {"speed 0"}, 1, at({{1, 801}}), {}, {{at({{1, 800}})}}},
        {"2 wait 10 s", {}, 300},
        {"3 drive until a left turn or a near front",
         kDriveStraight,
         1,
         {vision({&CVinfo::isPathStraight}), sensors({{1, 2501}})},
         {},
         {{{vision({&CVinfo::isPathStraight}), sensors({{1, 2500}})}}}},
        {"4 right for 200 ms", {"steer 1000"}, 6},
        {"5 stopped until something behind",
         {"steer 2000", "speed 0", "steer 1600"},
         1,
         {vision({}, 1600), sensors({{4, 701}})},
         {},
         {{{vision({}, 1600), sensors({{4, 700}})}}}},
        {"6 out at no less than 1700 until white on the right",
         {"steer 1700", "speed 140"},
         1,
         whiteRight(1699),
         {},
         {{steeringTo(1699)},
          {steeringTo(1700), Commands{"steer 1700", "speed 140"}},
          {steeringTo(1800), Commands{"steer 1800", "speed 140"}}}},
        {"7 follow the lane past the white",
         {"steer 1550", "speed 120"},
         1,
         steeringTo(1550),
         {},
         {{whiteRight(1550)}}},
    };
}

TEST_F(ManoeuvreTest, RoundaboutRunsItsStagesToTheEnd) {
    data.mission.isEmergencyEnd = true;
    // The request is raised once; runRows never raises it again.
    data.roundaboutRequest = true;
    runRows(roundaboutRows(), roundabout);
    // runRows reports through ADD_FAILURE, which does not stop the test. Stopping here keeps the
    // final-stage checks off a manoeuvre that is out of step.
    ASSERT_FALSE(HasFailure());

    // Past the last row the manoeuvre stays finished. Each call sends nothing, marks the
    // roundabout done and clears the request, even with the request raised again and both readings
    // at 4000.
    for (int call = 0; call < 3; ++call) {
        data.roundaboutRequest = true;
        roundabout(at({{1, 4000}, {4, 4000}}));
        EXPECT_EQ(takeCommands(), Commands{});
        EXPECT_TRUE(data.mission.isRoundaboutEnd);
        EXPECT_FALSE(data.roundaboutRequest);
    }
}

TEST_F(ManoeuvreTest, RoundaboutDriveStageEndsOnALeftTurn) {
    std::vector<Row> rows = roundaboutRows();
    // Sensors are at their defaults here, so the left turn with a forward path is what ends the
    // drive row.
    rows[3].go = {vision({&CVinfo::isPathStraight, &CVinfo::isLeftTurnDetected, &CVinfo::isForwadPathExist}),
                  sensors()};
    // Only rows 0 to 4 run, enough to see the turn lead into the 200 ms right steer.
    rows.resize(5);
    runRows(rows, roundabout);
}

// --- parking

TEST_F(ManoeuvreTest, HorizontalParkingRunsItsStagesToTheEnd) {
    data.horizonParkingRequest = true;
    // Rows 1, 3 and 11 move on below their limits (399 against 400, 199 against 200). The other
    // waiting rows move on above theirs, such as 701 on index 2 or 2201 on index 4.
    runRows(
        {
            {"0 back straight 1400 ms", {"steer 1500", "speed -90"}, 42},
            {"1 forward left until the rear side is open",
             {"steer 2000", "speed 90"},
             1,
             at({{3, 399}}),
             {},
             {{at({{3, 400}})}}},
            {"2 back right until the front side wall",
             {"steer 1300", "speed -90"},
             1,
             at({{2, 701}}),
             {},
             {{at({{2, 700}})}}},
            {"3 forward left until the rear side is clear",
             {"steer 2000", "speed 90"},
             1,
             at({{3, 199}}),
             {},
             {{at({{3, 200}})}}},
            {"4 back right 2000 ms", {"steer 1300", "speed -90"}, 60},
            {"5 back left until something behind",
             {"steer 2000", "speed -90"},
             1,
             at({{4, 2201}}),
             {},
             {{at({{4, 2200}})}}},
            {"6 forward until something ahead",
             {"steer 1500", "speed 90"},
             1,
             at({{1, 2201}}),
             {},
             {{at({{1, 2200}})}}},
            {"7 back until something behind",
             {"steer 1500", "speed -90"},
             1,
             at({{4, 2201}}),
             {},
             {{at({{4, 2200}})}}},
            {"8 parked, alarm on 2000 ms", {"alarm on", "speed 0"}, 60, {}, {"alarm off"}},
            {"9 out left 500 ms", {"steer 2000", "speed 90"}, 15},
            {"10 back straight 500 ms", {"steer 1500", "speed -90"}, 15},
            {"11 out left until the side is clear",
             {"steer 2000", "speed 90"},
             1,
             at({{2, 399}}),
             {},
             {{at({{2, 400}})}}},
            {"12 back into the lane, right 2500 ms", {"steer 1000", "speed 90"}, 75},
        },
        horizonPark);
    ASSERT_FALSE(HasFailure());

    // Once finished, calls with the request raised again and every reading at 4000 send nothing,
    // keep the horizontal end set and clear the request each time.
    for (int call = 0; call < 3; ++call) {
        data.horizonParkingRequest = true;
        horizonPark(at({{1, 4000}, {2, 4000}, {3, 4000}, {4, 4000}}));
        EXPECT_EQ(takeCommands(), Commands{});
        EXPECT_TRUE(data.mission.isHorizontalEnd);
        EXPECT_FALSE(data.horizonParkingRequest);
    }
    // Finishing one kind of parking leaves the other kind's end flag unset.
    EXPECT_FALSE(data.mission.isVerticalEnd);
}

TEST_F(ManoeuvreTest, VerticalParkingRunsItsStagesToTheEnd) {
    data.verticalParkingRequest = true;
    // Command order counts: row 3 sends "speed 0" before "alarm on", the reverse of horizontal row
    // 8. Row 5 sends nothing for its 12 calls.
    runRows(
        {
            {"0 forward 100 ms", {"steer 1500", "speed 90"}, 3},
            {"1 back right 3500 ms", {"steer 1000", "speed -90"}, 105},
            {"2 back straight until the wall behind",
             {"steer 1500", "speed -90"},
             1,
             at({{4, 2001}}),
             {},
             {{at({{4, 2000}})}}},
            {"3 parked, alarm on 2000 ms", {"speed 0", "alarm on"}, 60, {}, {"alarm off"}},
            {"4 out until the side is clear",
             {"steer 1500", "speed 90"},
             1,
             at({{2, 299}}),
             {},
             {{at({{2, 300}})}}},
            {"5 keep going 400 ms", {}, 12},
            {"6 back into the lane, right 3500 ms", {"steer 1000", "speed 90"}, 105},
        },
        verticalPark);
    ASSERT_FALSE(HasFailure());

    // After the last row, calls with the request raised again send nothing, keep the vertical end
    // set and clear the request.
    for (int call = 0; call < 3; ++call) {
        data.verticalParkingRequest = true;
        verticalPark(at({{2, 4000}, {4, 4000}}));
        EXPECT_EQ(takeCommands(), Commands{});
        EXPECT_TRUE(data.mission.isVerticalEnd);
        EXPECT_FALSE(data.verticalParkingRequest);
    }
    EXPECT_FALSE(data.mission.isHorizontalEnd);
}

// --- passing and the traffic lights

std::vector<Row> passEnteringRows(uint16_t leftNumber, uint16_t rightNumber) {
    // Rows 4 and 5 feed these on every one of their 90 and 60 calls, so each look ends on the
    // given count.
    Input left, right;
    left.cv.passNumber = leftNumber;
    right.cv.passNumber = rightNumber;
    return {
        {"0 swing left 300 ms", {"steer 2000"}, 9},
        {"1 stop straight", {"steer 1500", "speed 0"}, 1},
        {"2 creep up 700 ms", {"steer 1500", "speed 80"}, 21},
        {"3 stop, camera left 3000 ms", {"speed 0", "camX 1300"}, 90},
        {"4 count left, camera right 3000 ms", {"camX 1700"}, 90, left},
        {"5 count right, camera ahead 2000 ms", {"camX 1500"}, 60, right},
    };
}

enum class Around { Left, Right };

std::vector<Row> passAroundRows(Around side, uint8_t reply) {
    const bool left = side == Around::Left;
    // Mirrored steering: steer(2000, 1000) gives "steer 2000" when passing on the left and "steer
    // 1000" on the right.
    const auto steer = [left](int l, int r) { return "steer " + std::to_string(left ? l : r); };
    // The junction turn follows the green light's reply, not the passing side: reply 1 turns with
    // steer 2000, and reply 2 with steer 1000.
    const std::string turn = reply == 1 ? "steer 2000" : "steer 1000";
    // Rows 1 and 7 move on with isSideRoadClose and hold with only isSideRoadClose2. Row 4 does
    // the reverse.
    const Input sideRoad = seeing({&CVinfo::isSideRoadClose});
    const Input sideRoad2 = seeing({&CVinfo::isSideRoadClose2});
    // Row 2 holds one unit short of straight on the passing side (1499 on the left, 1501 on the
    // right) and moves on at 1500. Row 11 moves on at red, and row 12 then waits for green. Row 14
    // holds on replies 0 and 3 without resending camY 1650.
    return {
        {"0 out 1500 ms", {steer(2000, 1000), "speed 100"}, 45},
        {"1 straight until the side road is close",
         {"steer 1500", "speed 70"},
         1,
         sideRoad,
         {},
         {{sideRoad2}}},
        {"2 back until the lane points past straight",
         {steer(1100, 1900), "speed 70"},
         1,
         steeringTo(1500),
         {},
         {{steeringTo(left ? 1499 : 1501)}}},
        {"3 stop 500 ms", {"steer 1500", "speed 0"}, 15},
        {"4 follow the lane until the far side road is close",
         {"steer 1480", "speed 70"},
         1,
         seeing({&CVinfo::isSideRoadClose2}, 1480),
         {},
         {{seeing({&CVinfo::isSideRoadClose}, 1520), Commands{"steer 1520", "speed 70"}}}},
        {"5 turn back 2500 ms", {steer(1000, 2000)}, 75},
        {"6 straight 500 ms", {"steer 1500"}, 15},
        {"7 straight on until the side road is close",
         {"steer 1500", "speed 70"},
         1,
         sideRoad,
         {},
         {{sideRoad2}}},
        {"8 into the lane 2500 ms", {steer(2000, 1000)}, 75},
        {"9 take the lane's direction", {"steer 1555"}, 1, steeringTo(1555)},
        {"10 stop, alarm on, camera up 1000 ms", {"speed 0", "alarm on", "camY 1550"}, 30},
        {"11 alarm off, wait for red",
         {"alarm off"},
         1,
         seeing({&CVinfo::isTrafficLightsRed}),
         {},
         {{seeing({&CVinfo::isTrafficLightsGreen})}, {seeing({})}}},
        {"12 wait for green",
         {},
         1,
         seeing({&CVinfo::isTrafficLightsGreen}),
         {},
         {{seeing({&CVinfo::isTrafficLightsRed})}}},
        {"13 wait 1500 ms", {}, 45},
        {"14 read the green light's answer",
         {"camY 1650"},
         1,
         answer(reply),
         {},
         {{answer(0), Commands{}}, {answer(3), Commands{}}}},
        {"15 wait 2000 ms", {}, 60},
        {"16 up to the junction",
         {"steer 1500", "speed 80"},
         1,
         seeing({&CVinfo::isGreenLightRoadClose}),
         {turn},
         {{seeing({})}}},
        {"17 turn 4500 ms", {}, 135},
        {"18 straight 2000 ms", {"steer 1500"}, 60},
    };
}

TEST_F(ManoeuvreTest, PassingRunsToTheFinalStopOnEitherSide) {
    struct Case {
        const char* what;
        uint16_t leftNumber, rightNumber;
        Around side;
        uint8_t reply;
    };
    // A 120 to 120 tie goes right. Reply 2 then turns with steer 1000, and reply 1 with steer
    // 2000.
    const Case cases[] = {
        {"wider on the left, green answers right", 121, 120, Around::Left, 2},
        {"a tie goes right, green answers left", 120, 120, Around::Right, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board session, driver and shared data for each case, so the second case starts at
        // the first entering row, not where the first case ended.
        BoardSession fresh;
        driver = Driver();
        data = thr_data{};
        data.passRequest = true;
        runRows(passEnteringRows(c.leftNumber, c.rightNumber), pass);
        // Entering alone does not finish the pass.
        EXPECT_FALSE(driver.isPassFinished());
        runRows(passAroundRows(c.side, c.reply), pass);
        ASSERT_FALSE(HasFailure());

        // Past the last row each call keeps sending speed 0. Unlike the roundabout and parking,
        // the request stays raised and isPassEnd stays false.
        for (int call = 0; call < 3; ++call) {
            pass(Input{});
            EXPECT_EQ(takeCommands(), Commands{"speed 0"});
        }
        EXPECT_TRUE(driver.isPassFinished());
        EXPECT_TRUE(data.passRequest);
        EXPECT_FALSE(data.mission.isPassEnd);
    }
}

// Each side count is the one of the last frame of its look; the larger goes first.
TEST_F(ManoeuvreTest, PassChoosesTheSideWithTheLargerLastCount) {
    struct Case {
        uint16_t left, right;
        const char* firstSteer;
    };
    // Only a strictly larger left count goes left (steer 2000); a tie goes right like a larger
    // right count.
    const Case cases[] = {{120, 120, "steer 1000"}, {121, 120, "steer 2000"}, {120, 121, "steer 1000"}};
    for (const Case& c : cases) {
        BoardSession fresh;
        driver = Driver();
        std::vector<Row> rows = passEnteringRows(c.left, c.right);
        // Earlier frames of each look see other counts.
        rows[4].holds.assign(89, {Input{}, std::nullopt});
        rows[4].holds.front().in.cv.passNumber = 999;
        rows[4].calls = 1;
        // Row 5 likewise gets 59 holds and one go for its 60 calls, with 999 on the frame just
        // before the last.
        rows[5].holds.assign(59, {Input{}, std::nullopt});
        rows[5].holds.back().in.cv.passNumber = 999;
        rows[5].calls = 1;
        runRows(rows, pass);
        // This is the first call of the pass-around rows, so its steering shows the chosen side.
        pass(Input{});
        EXPECT_EQ(takeCommands(), (Commands{c.firstSteer, "speed 100"})) << c.left << " / " << c.right;
    }
}

// passLeft and passRight can also be driven on their own; they share a stage.
TEST_F(ManoeuvreTest, PassSidesShareOneStage) {
    driver.passLeft(&data, vision(), sensors());
    EXPECT_EQ(takeCommands(), (Commands{"steer 2000", "speed 100"}));
    driver.passRight(&data, vision(), sensors());
    EXPECT_EQ(takeCommands(), (Commands{"steer 1000", "speed 100"}));
    std::vector<Row> rows = passAroundRows(Around::Right, 1);
    // The two calls above used 2 of row 0's 45 calls, so 43 passRight calls remain before row 1.
    rows[0].calls -= 2;
    rows.resize(2);
    runRows(rows, [this](const Input& in) { driver.passRight(&data, in.cv, in.s); });
}

// --- tunnel

TEST_F(ManoeuvreTest, TunnelSteersTowardsTheFartherWall) {
    struct Case {
        const char* what;
        int16_t servo;
        int right, left;  // DistanceSensor(2), DistanceSensor(6)
        int16_t steer;
    };
    // The cases fit new steer = servo reading + 0.023 × (right − left − 100), truncated and kept
    // within 1000 to 2000. Right 1600 and left 500 give 1500 + 23 = 1523; right 500 and left 1500
    // give 1474.7, which becomes 1474. A servo reading of -1 is taken as 65535 and ends at 2000.
    const Case cases[] = {
        {"balanced (the left reading counts 100 more)", 1500, 600, 500, 1500},
        {"right wall nearer: error 1000 adds 23", 1500, 1600, 500, 1523},
        {"left wall nearer: error -1100 takes 25.3, truncated", 1500, 500, 1500, 1474},
        {"a fraction towards the left is dropped", 1500, 143, 0, 1500},
        {"clamped at full left", 1990, 4095, 0, 2000},
        {"clamped at full right", 1010, 0, 4095, 1000},
        {"servo reading far below the range", 0, 0, 4095, 1000},
        {"servo reading of -1 (65535 as a set-point)", -1, 4095, 0, 2000},
    };
    for (const Case& c : cases) {
        // This is the value goTunnel gets back for its "read steer".
        board::controller().setRegister(board::kSteering, c.servo);
        board::converter().setChannel(2, c.right);
        board::converter().setChannel(6, c.left);
        // Clearing both logs leaves only what this goTunnel call does.
        board::converter().clearTransfers();
        takeCommands();
        driver.goTunnel();
        EXPECT_EQ(takeCommands(), (Commands{"read steer", "steer " + std::to_string(c.steer)})) << c.what;
        // Only writes are kept: exactly two conversion requests, in this order.
        std::vector<uint8_t> written;
        for (const board::ConverterTransfer& t : board::converter().transfers()) {
            if (t.isWrite) written.push_back(t.command);
        }
        EXPECT_EQ(written, (std::vector<uint8_t>{0xCC, 0xEC})) << c.what;
    }
}

}  // namespace
