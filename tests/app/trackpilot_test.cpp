// trackpilot end to end on the emulated board: the synthetic drive from
// camera to controller, ending by itself, on a signal, and at start-up
// failures.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "synthdrive.h"
#include "trackpilot_run.h"

namespace {

using synthdrive::Scene;

const std::vector<std::string> kScreen = withScreen({});

struct Span {
    int first, frames;
    int middleBegin() const { return first + frames / 4; }
    int middleEnd() const { return first + 3 * frames / 4; }
};

Span spanOf(Scene scene) {
    int count = 0, start = 0;
    const synthdrive::Segment* s = synthdrive::segments(&count);
    for (int i = 0; i < count; start += s[i].frames, ++i) {
        if (s[i].scene == scene) return {start, s[i].frames};
    }
    return {-1, 0};
}

// Commands grouped by the frames that ran the drive loop to its light
// command: each group starts with "light". Until the first emergency stop,
// group i is frame i.
std::vector<std::vector<CarCommand>> framesOf(const std::vector<CarCommand>& commands) {
    std::vector<std::vector<CarCommand>> frames;
    for (const CarCommand& c : commands) {
        if (c.name == "light") frames.emplace_back();
        if (!frames.empty()) frames.back().push_back(c);
    }
    return frames;
}

std::string namesOf(const std::vector<CarCommand>& commands) {
    std::string names;
    for (const CarCommand& c : commands) names += (names.empty() ? "" : " ") + c.name;
    return names;
}

int pngsIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        // The 64-bit entries: under qemu-user a 32-bit program's plain readdir
        // fails on file systems with large inode numbers.
        while (const dirent64* e = readdir64(d)) {
            const std::string name = e->d_name;
            n += name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
        }
        closedir(d);
    }
    return n;
}

// The whole synthetic drive, once, shared by the tests that read it.
class FullDrive : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_FALSE(driveFrames().empty());
        // A wall near on the left only: too little for the headlights, and
        // the right-hand side stays clear of the parking-bay search.
        run_ = new TrackpilotRun({"BOARD_VIRTUAL_CLOCK=1", "BOARD_CAMERA_FRAMES=" + driveFrames(),
                                  "BOARD_DISTANCE=300,500,400,200,200,1300"},
                                 withScreen({"--frames", std::to_string(synthdrive::frameCount())}));
        status_ = run_->wait(900);
        commands_ = new std::vector<CarCommand>(run_->commands());
        out_ = new std::string(run_->out());
    }
    static void TearDownTestSuite() {
        delete run_;
        delete commands_;
        delete out_;
    }

    static TrackpilotRun* run_;
    static int status_;
    static std::vector<CarCommand>* commands_;
    static std::string* out_;
};
TrackpilotRun* FullDrive::run_ = nullptr;
int FullDrive::status_ = -1;
std::vector<CarCommand>* FullDrive::commands_ = nullptr;
std::string* FullDrive::out_ = nullptr;

}  // namespace

TEST_F(FullDrive, DrivesEveryFrameAndEndsWithTheCarStopped) {
    EXPECT_EQ(status_, 0) << run_->err();
    EXPECT_EQ(countOf(*out_, "--- Drive state"), synthdrive::frameCount())
        << "one drive step per camera frame";
    // One sensor sample per frame: the line sensor byte and six distances.
    const std::string log = run_->boardLog();
    EXPECT_EQ(countOf(log, "/dev/ttyS2 read cmd=0xb1"), synthdrive::frameCount());
    EXPECT_EQ(countOf(log, "/dev/i2c-2 write"), 6 * synthdrive::frameCount());
    EXPECT_EQ(lastTexts(*commands_, 3), kStopSequence);
    EXPECT_EQ(countOf(run_->err(), "ERROR"), 0) << run_->err();
    EXPECT_GE(pngsIn(run_->dir()), 1) << "the display showed nothing";
}

TEST_F(FullDrive, EachFrameSendsLightsThenSpeedThenSteering) {
    const auto frames = framesOf(*commands_);
    const int beforeSign = spanOf(Scene::RedSign).first;
    ASSERT_GE(static_cast<int>(frames.size()), beforeSign);
    for (int i = 0; i < beforeSign; ++i) {
        EXPECT_EQ(namesOf(frames[i]), "light speed steer") << "frame " << i;
        EXPECT_EQ(frames[i].front().value, 0) << "frame " << i << ": lights need walls on both sides";
    }
}

TEST_F(FullDrive, FollowsTheStraightAndSteersIntoBothBends) {
    const auto frames = framesOf(*commands_);
    const struct {
        Scene scene;
        int speed;
        int minSteer, maxSteer;  // inclusive
    } cases[] = {
        {Scene::Straight, 130, 1500, 1500},
        {Scene::LeftBend, 105, 1501, 2000},
        {Scene::RightBend, 105, 1000, 1499},
    };
    for (const auto& c : cases) {
        const Span span = spanOf(c.scene);
        for (int i = span.middleBegin(); i < span.middleEnd() && i < static_cast<int>(frames.size()); ++i) {
            SCOPED_TRACE(std::string(synthdrive::sceneName(c.scene)) + ", frame " + std::to_string(i));
            ASSERT_EQ(frames[i].size(), 3u);
            EXPECT_EQ(frames[i][1].value, c.speed);
            EXPECT_GE(frames[i][2].value, c.minSteer);
            EXPECT_LE(frames[i][2].value, c.maxSteer);
        }
    }
}

TEST_F(FullDrive, StopsAtTheRedSignStandsFortyNineFramesAndDrivesOn) {
    const auto& commands = *commands_;
    const auto stop = std::find_if(commands.begin(), commands.end(),
                                   [](const CarCommand& c) { return c.text() == "speed 0"; });
    ASSERT_NE(stop, commands.end()) << "no emergency stop";
    // Every frame before the stop sent one light command: their count is the
    // stop's frame.
    const int stopFrame = static_cast<int>(
        std::count_if(commands.begin(), stop, [](const CarCommand& c) { return c.name == "light"; }));
    const Span sign = spanOf(Scene::RedSign);
    EXPECT_GE(stopFrame, sign.first);
    EXPECT_LT(stopFrame, sign.first + sign.frames);

    // Speed 0 on every frame that sees the sign, nothing at all while the car
    // stands, then speed 130 alone and normal frames again.
    auto after = stop;
    while (after != commands.end() && after->text() == "speed 0") ++after;
    const int stopFrames = static_cast<int>(after - stop);
    ASSERT_NE(after, commands.end());
    EXPECT_EQ(after->text(), "speed 130");
    ASSERT_NE(after + 1, commands.end());
    EXPECT_EQ((after + 1)->name, "light");

    const int lights = static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                                      [](const CarCommand& c) { return c.name == "light"; }));
    const int standingFrames = synthdrive::frameCount() - lights - stopFrames - 1;
    EXPECT_EQ(standingFrames, 49);
}

TEST(Interrupted, SignalMidRunStopsTheCarAndExitsZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(sig));
        // No frame limit: the camera plays the drive over and over.
        TrackpilotRun run({"BOARD_VIRTUAL_CLOCK=1", "BOARD_CAMERA_FRAMES=" + driveFrames()}, kScreen);
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.waitUntil(
            [](const std::vector<CarCommand>& commands) {
                return std::count_if(commands.begin(), commands.end(),
                                     [](const CarCommand& c) { return c.name == "light"; }) >= 10;
            },
            300))
            << run.err();
        run.signal(sig);
        EXPECT_EQ(run.wait(120), 0) << run.err();
        const auto commands = run.commands();
        EXPECT_EQ(lastTexts(commands, 3), kStopSequence);
        EXPECT_EQ(countOf(run.err(), "ERROR"), 0) << run.err();
    }
}

TEST(StartSignal, DrivesOnlyAfterAHandAndASignalEndsTheWait) {
    const auto isLight = [](const CarCommand& c) { return c.name == "light"; };
    {
        SCOPED_TRACE("a hand in front of the car");
        TrackpilotRun run({"BOARD_CAMERA_FRAMES=" + driveFrames(), "BOARD_DISTANCE=4001,0,0,0,0,0"},
                          withScreen({"--wait-start", "--frames", "3"}));
        EXPECT_EQ(run.wait(120), 0) << run.err();
        const auto commands = run.commands();
        ASSERT_GE(commands.size(), 4u);
        const std::vector<std::string> flash = {commands[0].text(), commands[1].text(), commands[2].text(),
                                                commands[3].text()};
        // The controller's byte for "alarm on" is 100.
        EXPECT_EQ(flash, (std::vector<std::string>{"light 3", "alarm 100", "light 0", "alarm 0"}));
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(), isLight), 2 + 3)
            << "the flash, then 3 frames";
    }
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(std::string("nobody there, then ") + strsignal(sig));
        TrackpilotRun run({"BOARD_CAMERA_FRAMES=" + driveFrames(), "BOARD_DISTANCE=4000,0,0,0,0,0"},
                          withScreen({"--wait-start"}));
        // Waiting: the front sensor is read again and again.
        ASSERT_TRUE(run.waitUntil(
            [&run](const std::vector<CarCommand>&) {
                return countOf(run.boardLog(), "/dev/i2c-2 write") >= 3;
            },
            120));
        run.signal(sig);
        EXPECT_EQ(run.wait(60), 0) << run.err();
        EXPECT_EQ(textsOf(run.commands()), kStopSequence) << "no drive, no flash: only the car made safe";
    }
}

// Once the serial line is open, an end at start-up still leaves the car
// stopped (it may have been left moving); before that nothing can be sent.
TEST(StartupFailure, MissingDeviceGivesItsMessageAndStatusOne) {
    const struct {
        const char* device;
        bool onStdout;
        const char* message;
        bool lineOpen;
    } cases[] = {
        {"/dev/ttyS2", true, "Serial /dev/ttyS2  Device Err\n", false},
        {"/dev/i2c-2", false, "Opening i2c device node", true},
        {"/dev/dri/card0", false, "unable to create display\n", true},
        {"/dev/video1", false, "VIDIOC_G_FMT failed", true},
        {"/dev/video0", true, "Cant open /dev/video0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        TrackpilotRun run({std::string("BOARD_MISSING=") + c.device, "BOARD_CAMERA_FRAMES=" + driveFrames()},
                          kScreen);
        EXPECT_EQ(run.wait(120), 1);
        EXPECT_NE((c.onStdout ? run.out() : run.err()).find(c.message), std::string::npos)
            << "out: " << run.out() << "\nerr: " << run.err();
        EXPECT_EQ(textsOf(run.commands()), c.lineOpen ? kStopSequence : std::vector<std::string>{});
    }
}

TEST(StartupFailure, BadOptionsPrintHelpAndStatusOne) {
    // Options found wrong only once the serial line is open (the display's
    // leftovers, formats) end with the car stopped; the others before it opens.
    const struct {
        std::vector<std::string> args;
        const char* help;
        bool lineOpen;
    } cases[] = {
        {{"-c", "640x360"}, "V4L2 Capture Options:\n\t-c WxH@fourcc\tset capture dimensions/format\n", false},
        {{"-c", "0x360@YUYV"}, "V4L2 Capture Options:\n", false},
        {{"-c", "640x360@YUYVX"}, "V4L2 Capture Options:\n", false},
        {{"-c", "-5x360@YUYV"}, "V4L2 Capture Options:\n", false},
        {{"-c"}, "V4L2 Capture Options:\n", false},
        {{"-c", "640x360@NV12"}, "V4L2 Capture Options:\n", true},
        {{"-c", "640x360@BGR3"}, "V4L2 Capture Options:\n", true},
        {{"--frames", "ten"}, "Usage: trackpilot", false},
        {{"--frame-timeout", "0"}, "Usage: trackpilot", false},
        {{"--frame-timeout", "60001"}, "Usage: trackpilot", false},
        {{"--frame-timeout"}, "Usage: trackpilot", false},
        {{"--no-such-option"}, "Usage: trackpilot", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        TrackpilotRun run({"BOARD_CAMERA_FRAMES=" + driveFrames()}, withScreen(c.args));
        EXPECT_EQ(run.wait(120), 1);
        EXPECT_NE(run.err().find(c.help), std::string::npos) << run.err();
        EXPECT_EQ(textsOf(run.commands()), c.lineOpen ? kStopSequence : std::vector<std::string>{});
    }
}
