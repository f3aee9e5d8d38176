/*
 * Runs whole scenarios in closed loop. Each test loads a shipped scenario and its course, may edit
 * either in memory, and calls runScenario. That call returns the command log, frames, end reason
 * and judging results that the checks read. The tests cover repeatability under the same seed, how
 * a run ends and its report, leaving the road, and parking judged by where the car stands in its
 * bay. The vehicle interface is opened once for the whole suite and shared by every run.
 */
#include "simulation.h"

#include <gtest/gtest.h>

#include "car_lib.h"
#include "report.h"

namespace {

// Runs share the process's one vehicle interface, opened once on the emulator.
class ClosedLoop : public testing::Test {
protected:
    // Runs once before the first test of the suite, not before each test.
    static void SetUpTestSuite() { CarControlInit(); }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value, so a failed
    // load still returns the partly filled scenario.
    static sim::Scenario load(const char* name, sim::Course* course) {
        sim::Scenario scenario;
        std::string error;
        EXPECT_TRUE(sim::loadScenario(std::string(SIM_COURSES) + "/scenarios/" + name, &scenario, &error))
            << error;
        EXPECT_TRUE(sim::loadCourse(scenario.coursePath, course, &error)) << error;
        return scenario;
    }
};

TEST_F(ClosedLoop, SameSeedGivesTheSameCommandLog) {
    sim::Course course;
    sim::Scenario scenario = load("lane-keeping.json", &course);
    // Four seconds is enough to produce more than 100 commands while keeping the two runs short.
    scenario.timeLimitS = 4.0;
    sim::RunOptions options;
    options.keepSnapshots = false;
    const sim::RunResult a = sim::runScenario(scenario, course, options);
    // Identical inputs must give identical logs, command by command, with the same times and
    // values.
    const sim::RunResult b = sim::runScenario(scenario, course, options);
    ASSERT_GT(a.commands.size(), 100u);
    ASSERT_EQ(a.commands.size(), b.commands.size());
    for (size_t i = 0; i < a.commands.size(); ++i) {
        ASSERT_EQ(a.commands[i].timeUs, b.commands[i].timeUs) << i;
        ASSERT_EQ(a.commands[i].command, b.commands[i].command) << i;
        ASSERT_EQ(a.commands[i].value, b.commands[i].value) << i;
    }
    // Times count from the run's start, in simulated time.
    EXPECT_GE(a.commands.front().timeUs, 0);
    EXPECT_LE(a.commands.back().timeUs, 4100000);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    // The final poses are compared exactly, not within a tolerance.
    EXPECT_EQ(a.frames.back().pose.p.x, b.frames.back().pose.p.x);
    // Simulated time: 30 frames a second.
    EXPECT_NEAR(static_cast<double>(a.frames.size()), 4.0 * 30.0, 2.0);
}

TEST_F(ClosedLoop, RunEndsWithItsReasonAndWritesAReport) {
    sim::Course course;
    sim::Scenario scenario = load("lane-keeping.json", &course);
    // Two seconds is too short to finish, so the run must end on the time limit.
    scenario.timeLimitS = 2.0;
    const sim::RunResult r = sim::runScenario(scenario, course, sim::RunOptions{});
    EXPECT_FALSE(r.completed);
    EXPECT_EQ(r.reason, sim::EndReason::TimeLimit);
    // where gives the road and distance along it at which the run ended.
    EXPECT_NE(r.where.find("main s "), std::string::npos) << r.where;
    EXPECT_NE(sim::summaryLine(r).find("end: time limit"), std::string::npos);
    ASSERT_FALSE(r.snapshots.empty());
    const std::string html = sim::reportHtml(r, course);
    EXPECT_NE(html.find("<svg class=\"map\""), std::string::npos);
    EXPECT_NE(html.find("data:image/png;base64,"), std::string::npos);
    EXPECT_NE(html.find("Steering set-point"), std::string::npos);
}

TEST_F(ClosedLoop, LeavingTheRoadEndsTheRun) {
    sim::Course course;
    sim::Scenario scenario = load("lane-keeping.json", &course);
    // d 0.1 starts the car 0.1 m left of the centre line.
    scenario.d = 0.1;
    scenario.headingDeg = 60.0;  // straight off the road to the left
    sim::RunOptions options;
    options.keepSnapshots = false;
    const sim::RunResult r = sim::runScenario(scenario, course, options);
    EXPECT_FALSE(r.completed);
    EXPECT_TRUE(r.reason == sim::EndReason::LeftRoad) << sim::summaryLine(r);
}

TEST_F(ClosedLoop, ParkingIsJudgedByTheBayNotByTheFlag) {
    sim::Course course;
    const sim::Scenario scenario = load("vertical-parking.json", &course);
    sim::RunOptions options;
    options.keepSnapshots = false;
    const sim::RunResult parked = sim::runScenario(scenario, course, options);
    ASSERT_TRUE(parked.completed) << parked.where;
    // The reverse into the bay was ended by the bay's back wall.
    bool byBack = false;
    for (const sim::StageEnd& e : parked.stageEnds) {
        // The match needs stage 2 ending on channel 4 against the bay's back wall with margin()
        // above zero.
        byBack =
            byBack || (e.stage == 2 && e.channel == 4 && e.object == "vertical bay back" && e.margin() > 0);
    }
    EXPECT_TRUE(byBack);

    // The same drive, judged against a bay half a metre further on: the
    // driving code still sets its flag, but the car is not in that bay.
    for (sim::ParkingBay& bay : course.bays) {
        if (bay.mission == "vertical") {
            // Shifts each vertical bay 0.5 m along the direction 90° left of its heading, so the
            // same drive now ends outside it.
            bay.area.pose.p =
                bay.area.pose.p + sim::unitFromAngle(bay.area.pose.heading + sim::kPi / 2.0) * 0.5;
        }
    }
    sim::Scenario shortRun = scenario;
    // Five seconds past the moment the first run finished is enough for the same drive to reach
    // its end.
    shortRun.timeLimitS = parked.time + 5.0;
    const sim::RunResult elsewhere = sim::runScenario(shortRun, course, options);
    EXPECT_FALSE(elsewhere.completed);
    EXPECT_FALSE(elsewhere.missionDone[sim::kVertical]);
    // The mission must not count as done, and the judge's note must say the car is outside its
    // bay.
    EXPECT_NE(elsewhere.judgeNotes[sim::kVertical].find("outside its bay"), std::string::npos)
        << elsewhere.judgeNotes[sim::kVertical];
}

}  // namespace
