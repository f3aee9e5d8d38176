// Parking-spot detection inside the drive loop: a bay passing by on the two
// right-hand side sensors (channel 2 at the front, 3 behind it).
#include <string>
#include <vector>

#include "car_fixture.h"

namespace {

// Counts as a straight; kCurve has no flag raised.
const CVinfo kStraight = vision({&CVinfo::isPathStraight});
const CVinfo kCurve = vision();

struct Side {
    int32_t front, rear;  // distance[2], distance[3]
};

class ParkingDetectionTest : public CarControlTest {
protected:
    // One frame; the stage the detection traced.
    int frame(Side side, const CVinfo& cv = kStraight) {
        // Takes the number after the last parkingStage trace of the frame. rfind keeps the final
        // value when a frame prints more than one, and -1 marks a frame that printed none.
        const std::string trace = stdoutOf([&] { drive(cv, sensors({{2, side.front}, {3, side.rear}})); });
        const std::string key = "\r\nparkingStage : ";
        const size_t at = trace.rfind(key);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no parking stage in\n" << trace;
            return -1;
        }
        return std::stoi(trace.substr(at + key.size()));
    }

    // Walks a horizontal bay up to `stage` (0 to 5).
    void reach(int stage) {
        // Frame i of this walk lands on stage i + 1. A failed ASSERT leaves only reach, so the
        // calling test still runs its own check.
        const Side walk[] = {{700, 0}, {700, 700}, {600, 700}, {700, 600}, {700, 700}};
        for (int i = 0; i < stage; ++i) ASSERT_EQ(frame(walk[i]), i + 1);
    }
};

TEST_F(ParkingDetectionTest, BayPassingByIsClassifiedAndRequested) {
    struct Step {
        Side side;
        int stage;
    };
    struct Bay {
        const char* what;
        std::vector<Step> steps;
        bool horizontal;
    };
    // Limits: 0→1 needs front above 600 and 1→2 rear above 600. 2→3 needs front below 650 and rear
    // above 650; 3→4 needs front above 650 with rear at 600 (650 stays). 4→5 needs rear above 600,
    // with front 601 making the bay horizontal and 600 or less vertical. 5→6 needs front below
    // 400. The third bay jumps 0→2 and then 4→6 in one frame.
    const Bay bays[] = {
        {"horizontal: the front wall is back when the rear one is",
         {{{0, 0}, 0},
          {{700, 0}, 1},
          {{700, 700}, 2},
          {{649, 651}, 3},
          {{651, 300}, 4},
          {{601, 601}, 5},
          {{399, 700}, 6}},
         true},
        {"vertical: no front wall at 600 when the rear one is back",
         {{{700, 0}, 1}, {{700, 700}, 2}, {{600, 700}, 3}, {{700, 300}, 4}, {{600, 700}, 5}, {{0, 0}, 6}},
         false},
        {"several stages in one frame",
         {{{700, 700}, 2}, {{0, 700}, 3}, {{700, 0}, 4}, {{300, 700}, 6}},
         false},
    };
    for (const Bay& bay : bays) {
        BoardSession fresh;
        driver = Driver();
        data = thr_data{};
        for (const Step& s : bay.steps) {
            EXPECT_EQ(frame(s.side), s.stage) << bay.what << ": " << s.side.front << "/" << s.side.rear;
        }
        // Reaching stage 6 raises neither request yet.
        EXPECT_FALSE(data.horizonParkingRequest || data.verticalParkingRequest) << bay.what;
        // The drive loop takes up stage 6 on the next frame.
        EXPECT_EQ(frame({0, 0}), 0) << bay.what;
        // Exactly one request is raised, the one matching the bay's kind.
        EXPECT_EQ(data.horizonParkingRequest, bay.horizontal) << bay.what;
        EXPECT_EQ(data.verticalParkingRequest, !bay.horizontal) << bay.what;
    }
}

TEST_F(ParkingDetectionTest, ThresholdsOfEachStep) {
    struct Case {
        int from;
        Side side;
        int to;
    };
    // Each step is pinned on both sides of its limit. From stage 2, 649/651 moves on, but 650 in
    // front or 650 behind does not.
    const Case cases[] = {
        {0, {601, 0}, 1},   {0, {600, 0}, 0},   {1, {0, 601}, 2},   {1, {0, 600}, 1},   {2, {649, 651}, 3},
        {2, {650, 651}, 2}, {2, {649, 650}, 2}, {3, {651, 600}, 4}, {3, {650, 600}, 3}, {3, {651, 650}, 3},
        {4, {500, 601}, 5}, {4, {500, 600}, 4}, {5, {399, 0}, 6},   {5, {400, 0}, 5},
    };
    for (const Case& c : cases) {
        BoardSession fresh;
        driver = Driver();
        reach(c.from);
        EXPECT_EQ(frame(c.side), c.to) << "from " << c.from << " at " << c.side.front << "/" << c.side.rear;
    }
}

TEST_F(ParkingDetectionTest, OnlyStraightsStartABay) {
    // Index 0 is unused. On a curve, stages 1 and 2 fall back to 0, while 3 to 5 keep their stage
    // because {500, 0} meets none of their next limits.
    const int expected[] = {0, 0, 0, 3, 4, 5};
    for (int stage = 1; stage <= 5; ++stage) {
        BoardSession fresh;
        driver = Driver();
        reach(stage);
        EXPECT_EQ(frame({500, 0}, kCurve), expected[stage]) << "curve in stage " << stage;
    }
}

TEST_F(ParkingDetectionTest, BayMustCompleteWithin30SecondsOfTheLastWall) {
    struct Case {
        int64_t quietMs;
        int stage;
    };
    // After 30000 ms of quiet the 2→3 step still happens; one millisecond more drops the bay back
    // to 0.
    for (const Case& c : {Case{30000, 3}, Case{30001, 0}}) {
        BoardSession fresh;
        driver = Driver();
        reach(2);  // the last wall beside the front sensor
        advanceMs(c.quietMs);
        EXPECT_EQ(frame({500, 700}), c.stage) << c.quietMs << " ms";
    }
}

TEST_F(ParkingDetectionTest, WallsSlowTheCarUntilAParkingIsDone) {
    struct Case {
        const char* what;
        Mission mission;
        Commands sent;
    };
    const Case cases[] = {
        {"no parking done", Mission{}, {"light 0", "speed 90", "steer 1500"}},
        {"horizontal done", Mission{false, false, true, false, false, false}, {"light 0", "steer 1500"}},
        {"vertical done", Mission{false, false, false, true, false, false}, {"light 0", "steer 1500"}},
    };
    for (const Case& c : cases) {
        BoardSession fresh;
        driver = Driver();
        data.mission = c.mission;
        // Front 601 sends speed 90 only while neither parking is done; after either one, no speed
        // command is sent.
        EXPECT_EQ(drive(kStraight, sensors({{2, 601}})), c.sent) << c.what;
    }
}

TEST_F(ParkingDetectionTest, CruisingSpeedReturnsOnlyWithStageZero) {
    reach(3);
    // Stage 3 sends no speed. After 30001 ms the bay falls back to 0 and speed 130 returns.
    EXPECT_EQ(drive(kStraight, sensors({{2, 500}, {3, 700}})), (Commands{"light 0", "steer 1500"}));
    advanceMs(30001);
    EXPECT_EQ(drive(kStraight, sensors({{2, 500}, {3, 700}})),
              (Commands{"light 0", "speed 130", "steer 1500"}));
}

}  // namespace
