// trackpilot on the emulated board with the emulator's faults switched on:
// whatever blinds the car or ends the program after it drove, the controller's
// last commands stop it, and the program says why with its documented status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "trackpilot_run.h"

namespace {

// The synthetic drive on the virtual clock: the first 30 frames are a straight
// at speed 130, so a fault after 10 or 20 frames finds the car moving.
std::vector<std::string> boardWith(std::vector<std::string> faults) {
    faults.insert(faults.begin(), {"BOARD_VIRTUAL_CLOCK=1", "BOARD_CAMERA_FRAMES=" + driveFrames()});
    return faults;
}

int driveSteps(const TrackpilotRun& run) { return countOf(run.out(), "--- Drive state"); }

// The car drove before the end: a speed other than 0 was sent.
bool moved(const std::vector<CarCommand>& commands) {
    for (const CarCommand& c : commands)
        if (c.name == "speed" && c.value != 0) return true;
    return false;
}

// The run ended with `status`, `message` in its output (standard error, or
// standard output for the VPE's own reports) and the car stopped after it moved.
void expectStoppedEnd(TrackpilotRun& run, int status, const std::string& message, bool onStdout = false) {
    EXPECT_EQ(run.wait(300), status) << run.err();
    EXPECT_NE((onStdout ? run.out() : run.err()).find(message), std::string::npos)
        << "out tail: " << run.out().substr(run.out().size() > 400 ? run.out().size() - 400 : 0)
        << "\nerr: " << run.err();
    const auto commands = run.commands();
    EXPECT_TRUE(moved(commands)) << "the fault came before the car drove";
    EXPECT_EQ(lastTexts(commands, 3), kStopSequence);
}

}  // namespace

// A camera that fails or stalls blinds the car: it stops, and no frame is
// taken twice (each dequeued buffer is driven on exactly once).
TEST(BlindCamera, FailingOrStalledCameraStopsTheCarWithStatusTwo) {
    const struct {
        const char* name;
        const char* fault;
        const char* message;
        int steps;  // frames driven before the end
    } cases[] = {
        // The 21st dequeue fails: 20 frames, not a 21st made of an old buffer.
        {"failed dequeue", "BOARD_IOCTL_FAULTS=/dev/video1:DQBUF:EIO:1:20",
         "ERROR: the camera failed: car stopped\n", 20},
        // Six buffers queued at the start, then each one back after its frame:
        // from the 21st frame on none comes back, the six still queued are
        // driven on once each, then the camera has nothing to fill.
        {"failed queue", "BOARD_IOCTL_FAULTS=/dev/video1:QBUF:EIO:-1:26",
         "ERROR: no camera frame for 200 ms: car stopped\n", 26},
        {"stalled camera", "BOARD_CAMERA_STALL=20", "ERROR: no camera frame for 200 ms: car stopped\n", 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackpilotRun run(boardWith({c.fault}), withScreen({}));
        expectStoppedEnd(run, 2, c.message);
        EXPECT_EQ(driveSteps(run), c.steps);
    }
}

TEST(BlindCamera, FrameTimeoutIsTheOption) {
    TrackpilotRun run(boardWith({"BOARD_CAMERA_STALL=10"}), withScreen({"--frame-timeout", "1500"}));
    expectStoppedEnd(run, 2, "ERROR: no camera frame for 1500 ms: car stopped\n");
}

// Each of the VPE's frame calls failing mid-drive ends the program inside the
// VPE module with its message and status 1; the car is stopped all the same.
TEST(VpeFailure, EachFrameCallFailingStopsTheCar) {
    // Six output buffers are queued at the start; then per frame k the input
    // is queued, the output and the input dequeued, and (from frame 2) the
    // output shown before queued again.
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"/dev/video0:QBUF:EIO:1:26", "vpe o/p: QBUF failed: Input/output error, index = "},
        {"/dev/video0:QBUF:EIO:1:27", "vpe i/p: QBUF failed: Input/output error, index = "},
        {"/dev/video0:DQBUF:EIO:1:20", "vpe o/p: DQBUF failed: Input/output error\n"},
        {"/dev/video0:DQBUF:EIO:1:21", "vpe i/p: DQBUF failed: Input/output error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        TrackpilotRun run(boardWith({std::string("BOARD_IOCTL_FAULTS=") + c.fault}), withScreen({}));
        expectStoppedEnd(run, 1, c.message, true);
    }
}

TEST(DeadSensors, ConverterThatCannotBeAddressedRefusesTheStart) {
    TrackpilotRun run(boardWith({"BOARD_I2C_REFUSE=1"}), withScreen({}));
    EXPECT_EQ(run.wait(120), 1);
    EXPECT_NE(run.err().find("ERROR: the distance sensors' converter cannot be addressed: not driving\n"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(textsOf(run.commands()), kStopSequence) << "not one drive command";
}

TEST(DeadSensors, ReadsFailingInARunStopTheCarWithStatusThree) {
    // A dead converter that still takes its address: the first failing
    // samples drive on the last counts (0 from the start), as single bad reads
    // would; five whole samples end it.
    const struct {
        const char* name;
        const char* fault;
        int goodFrames;
    } cases[] = {
        {"dead from the start", "BOARD_I2C_FAIL_READS=-1", 0},
        {"dead after ten frames", "BOARD_I2C_FAIL_READS=-1:60", 10},
        {"short reads", "BOARD_I2C_FAIL_READS=-1:60:short", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrackpilotRun run(boardWith({c.fault}), withScreen({}));
        expectStoppedEnd(run, 3, "ERROR: the distance sensors failed 30 reads in a row: car stopped\n");
        EXPECT_EQ(driveSteps(run), c.goodFrames + 5);
    }
}

// Waiting for a hand in front of a sensor that never answers would wait for
// ever: the wait ends as a dead-sensor end, without a drive.
TEST(DeadSensors, StartSignalFromDeadSensorsNeverComes) {
    TrackpilotRun run(boardWith({"BOARD_I2C_FAIL_READS=-1"}), withScreen({"--wait-start"}));
    EXPECT_EQ(run.wait(120), 3) << run.err();
    EXPECT_NE(run.err().find("ERROR: the distance sensors failed 30 reads in a row: car stopped\n"),
              std::string::npos)
        << run.err();
    EXPECT_EQ(textsOf(run.commands()), kStopSequence);
}

TEST(DeadSensors, AFewFailedReadsAreReportedAndTheDriveGoesOn) {
    TrackpilotRun run(boardWith({"BOARD_I2C_FAIL_READS=12:60"}), withScreen({"--frames", "20"}));
    EXPECT_EQ(run.wait(300), 0) << run.err();
    EXPECT_EQ(countOf(run.err(), "reading i2c device\n"), 12) << run.err();
    EXPECT_EQ(driveSteps(run), 20);
    EXPECT_EQ(lastTexts(run.commands(), 3), kStopSequence);
}

// A stop signal ends a wait on a stalled camera at once, long before the
// frame time-out: the car stops and the status is 0.
TEST(Signals, StopSignalDuringACameraStallEndsAtOnce) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        TrackpilotRun run(boardWith({"BOARD_CAMERA_STALL=10"}), withScreen({"--frame-timeout", "60000"}));
        ASSERT_TRUE(
            run.waitUntil([](const std::vector<CarCommand>& c) { return countNamed(c, "light") >= 10; }, 300))
            << run.err();
        run.signal(sig);
        EXPECT_EQ(run.wait(30), 0) << "the signal waited for the time-out\n" << run.err();
        EXPECT_EQ(lastTexts(run.commands(), 3), kStopSequence);
        EXPECT_EQ(countOf(run.err(), "ERROR"), 0) << run.err();
    }
}

// A crash writes the prepared stop, then the signal ends the program as it
// would have. Sent while the program waits for the stalled camera, so that
// the emulator (whose serial model is not async-signal-safe, unlike a
// write(2) on the board) is not interrupted half-way through a frame.
TEST(Signals, CrashStopsTheCarAndTheSignalStillEndsTheProgram) {
    const rlimit noCore = {0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        TrackpilotRun run(boardWith({"BOARD_CAMERA_STALL=10"}), withScreen({"--frame-timeout", "60000"}));
        // Ten whole frames (light, speed, steering each) and waiting for the
        // eleventh.
        ASSERT_TRUE(run.waitUntil(
            [&run](const std::vector<CarCommand>& c) {
                return countNamed(c, "light") >= 10 && c.back().name == "steer" && run.sleeping();
            },
            300))
            << run.err();
        const auto before = run.commands();
        ASSERT_NE(lastTexts(before, 1), std::vector<std::string>{"alarm 0"}) << "stopped already";
        run.signal(sig);
        EXPECT_EQ(run.wait(60), -1);
        EXPECT_EQ(run.endSignal(), sig);
        const auto commands = run.commands();
        EXPECT_TRUE(moved(commands));
        EXPECT_EQ(lastTexts(commands, 3), kStopSequence);
        EXPECT_EQ(commands.size(), before.size() + 3) << "the stop, and nothing else";
    }
}

// Capture settings the camera adjusts are taken as it gives them; the packed
// 4:2:2 formats all reach the vision code as the right picture: on the
// straight at the start the car keeps straight at speed 130.
TEST(CaptureFormat, WhatTheCameraGivesIsWhatTheVpeIsTold) {
    const struct {
        const char* capture;
        const char* note;  // "" when the camera gives what was asked
    } cases[] = {
        {"640x360@YUYV", ""},
        {"640x360@UYVY", ""},
        {"640x360@YVYU", ""},
        {"640x360@VYUY", ""},
        {"2000x1000@YUYV", "capture: the camera gives 1920x1000@YUYV for 2000x1000@YUYV\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capture);
        TrackpilotRun run(boardWith({}), withScreen({"-c", c.capture, "--frames", "12"}));
        EXPECT_EQ(run.wait(300), 0) << run.err();
        if (*c.note) {
            EXPECT_NE(run.err().find(c.note), std::string::npos) << run.err();
        } else {
            EXPECT_EQ(run.err().find("capture: the camera gives"), std::string::npos) << run.err();
        }
        const auto commands = run.commands();
        const auto texts = textsOf(commands);
        ASSERT_GE(texts.size(), 12u * 3);
        // Frames 4 to 12: light, speed, steering each.
        for (size_t i = 3 * 3; i < 12 * 3; i += 3) {
            EXPECT_EQ(texts[i + 1], "speed 130") << "frame " << i / 3;
            EXPECT_EQ(texts[i + 2], "steer 1500") << "frame " << i / 3;
        }
    }
}
