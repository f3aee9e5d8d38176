// Scenario and car files, and the program's handling of its output files:
// malformed input is refused with the field's name and status 2, and an
// output that cannot be written is never passed over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "simulation.h"

// environ is the current process environment, handed on unchanged to the spawned simulator.
extern char** environ;

namespace {

// A scratch directory with a small course ("main": 2 m straight).
class ScenarioFiles : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sim_scenario_XXXXXX";
        // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory, so parallel
        // runs get separate directories.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        write("course.json",
              R"({"name": "t", "floor": {"min_x": -1, "min_y": -1, "max_x": 3, "max_y": 1},
                  "roads": [{"name": "main", "segments": [{"straight": 2.0}]}]})");
        write("car.json", R"({"name": "test car", "speed_gain": 0.003, "max_wheel_deg": 25})");
    }
    // Removes the whole scratch directory through the shell; the path is the one mkdtemp made.
    void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

    std::string write(const std::string& name, const std::string& body) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before its path is returned.
        std::ofstream(path) << body;
        return path;
    }
    // A scenario on the small course with `extra` fields; `start` replaces the start.
    std::string scenario(const std::string& extra,
                         const std::string& start = R"({"road": "main", "s": 0.3})") {
        // Every scenario is written to the same s.json, so each call overwrites the last one.
        // extra must begin with a comma because it is spliced in after the goal.
        return write("s.json", R"({"course": "course.json", "start": )" + start +
                                   R"(, "goal": {"reach": {"road": "main", "s": 1.5}})" + extra + "}");
    }

    std::string dir_;
};

TEST_F(ScenarioFiles, MistakesNameTheirField) {
    // Each case adds extra fields, can replace the start (a null start keeps the default), and
    // gives the fragment the error must contain. For example, elapsed_before_s of 1e308 s would be
    // 1e314 µs, far beyond the roughly 9.2e18 that a signed 64-bit count can hold.
    struct Case {
        const char* extra;
        const char* start;
        const char* message;
    } cases[] = {
        // The board's clock counts microseconds in a signed 64-bit integer.
        {R"(, "elapsed_before_s": 1e308)", nullptr, "\"elapsed_before_s\" must lie"},
        {R"(, "elapsed_before_s": -5)", nullptr, "\"elapsed_before_s\" must lie"},
        {"", R"({"road": "main", "s": 1e308})", "\"s\" must lie"},
        {"", R"({"road": "main", "s": 0.3, "heading_deg": 1e9})", "\"heading_deg\" must lie"},
        {"", R"({"road": "main"})", "\"s\" (a number) is missing"},
        {R"(, "time_limit_s": -1)", nullptr, "\"time_limit_s\" must lie"},
        {R"(, "stand_still_s": "long")", nullptr, "\"stand_still_s\" must be a number"},
        {R"(, "seed": -3)", nullptr, "\"seed\" must be a whole number"},
        {R"(, "missions_done": ["emergency", 3])", nullptr, "unknown mission 3"},
        {R"(, "car": {"speed_gain": 1})", nullptr, "\"speed_gain\" must lie"},
        {R"(, "car": {"wings": 2})", nullptr, "unknown car setting \"wings\""},
        {R"(, "car_file": "missing.json")", nullptr, "cannot open"},
        {R"(, "goal": {"mission": "moon"})", nullptr, "unknown goal mission"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra + std::string(c.start ? c.start : ""));
        // A null start has to fall back to the default argument, because it cannot be turned into
        // a std::string.
        const std::string path = c.start ? scenario(c.extra, c.start) : scenario(c.extra);
        sim::Scenario s;
        std::string error;
        EXPECT_FALSE(sim::loadScenario(path, &s, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST_F(ScenarioFiles, CarFileThenOverrides) {
    sim::Scenario s;
    std::string error;
    // Settings come from car_file first, and the inline car object then overrides single fields:
    // speed_gain 0.003 from the file survives, while its max_wheel_deg 25 becomes 30.
    ASSERT_TRUE(
        sim::loadScenario(scenario(R"(, "car_file": "car.json", "car": {"max_wheel_deg": 30})"), &s, &error))
        << error;
    EXPECT_DOUBLE_EQ(s.car.speedGain, 0.003);
    EXPECT_DOUBLE_EQ(s.car.maxWheelDeg, 30.0);
}

TEST_F(ScenarioFiles, PlacesMustLieOnTheCourse) {
    struct Case {
        const char* start;
        const char* goal;
        const char* message;
    } cases[] = {
        {R"({"road": "main", "s": 5})", R"({"reach": {"road": "main", "s": 1.5}})", "beyond the end of road"},
        {R"({"road": "side", "s": 0})", R"({"reach": {"road": "main", "s": 1.5}})", "start road \"side\""},
        {R"({"road": "main", "s": 0})", R"({"reach": {"road": "main", "s": 900}})", "beyond the end of road"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        const std::string path = write("p.json", std::string(R"({"course": "course.json", "start": )") +
                                                     c.start + R"(, "goal": )" + c.goal + "}");
        sim::Scenario s;
        sim::Course course;
        std::string error;
        ASSERT_TRUE(sim::loadScenario(path, &s, &error)) << error;
        ASSERT_TRUE(sim::loadCourse(s.coursePath, &course, &error)) << error;
        EXPECT_FALSE(sim::checkScenario(s, course, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// status is -1 when the child did not exit normally.
struct Exit {
    int status;
    std::string err;
};

// Runs the simulator binary with stdout discarded and stderr written to errFile, waits for it to
// finish, and returns its exit status together with everything it wrote to stderr.
Exit runSim(const std::vector<std::string>& args, const std::string& errFile) {
    std::vector<std::string> all = {TRACKPILOT_SIM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) {
        // data() on a non-const string gives the char* that argv needs; the strings in all must
        // outlive the spawn.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    pid_t pid = 0;
    int status = -1;
    // If the spawn fails, nothing is waited for and status keeps its initial -1.
    if (posix_spawn(&pid, TRACKPILOT_SIM, &actions, nullptr, argv.data(), environ) == 0) {
        waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::ifstream in(errFile);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(ScenarioFiles, UnwritableOutputsFailTheRun) {
    const std::string run = scenario(R"(, "time_limit_s": 0.5)");
    const std::string nowhere = dir_ + "/no/such/dir/file";
    // Each output option, pointed at a file in a directory that does not exist, must make the run
    // exit with 2 and put the path in its message.
    for (const char* opt : {"--commands", "--frames", "--result", "--report", "--drive-log", "--trace"}) {
        SCOPED_TRACE(opt);
        const Exit e = runSim({"run", run, opt, nowhere}, dir_ + "/err.txt");
        EXPECT_EQ(e.status, 2);
        EXPECT_NE(e.err.find(nowhere), std::string::npos) << e.err;
    }
    // The same run with writable outputs ends with the run's own status.
    const Exit ok =
        runSim({"run", run, "--commands", dir_ + "/c.txt", "--result", dir_ + "/r.txt"}, dir_ + "/err.txt");
    // With outputs it can write, the 0.5 s run ends with status 1, its own result, and not the 2
    // used for unwritable outputs.
    EXPECT_EQ(ok.status, 1) << ok.err;
}

TEST_F(ScenarioFiles, BadCommandLineValuesAreRefused) {
    const std::string run = scenario("");
    // Each list must be refused with status 2: a seed that is not a number or is negative, a
    // camera noise of 1e9, a missing car file, and huge numbers given to the camera command.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"run", run, "--seed", "abc"},
             {"run", run, "--seed", "-1"},
             {"run", run, "--camera-noise", "1e9"},
             {"run", run, "--car", dir_ + "/missing.json"},
             {"camera", dir_ + "/course.json", "main", "1e308", "0", dir_ + "/x.png"},
             {"camera", dir_ + "/course.json", "main", "1", "0", "1e308", dir_ + "/x.png"}}) {
        SCOPED_TRACE(args[2] + " " + args[3]);
        EXPECT_EQ(runSim(args, dir_ + "/err.txt").status, 2);
    }
}

}  // namespace
