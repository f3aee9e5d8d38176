// Replay of a recorded drive through the step: a faithful recording replays
// with no difference; any change in a decision is reported at its frame.
#include "replay.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "board.h"
#include "car_lib.h"
#include "drive_log.h"
#include "frame_step.h"
#include "log_files.h"
#include "recorder.h"
#include "synthdrive.h"

namespace {

using drivelog::EventKind;

constexpr int64_t kStartUs = 1760000000000000;
constexpr int kFrames = 140;  // lane, both bends, the red sign and the stop after it
constexpr uint32_t kDownhillDoneBefore = 100;

// Records the synthetic drive on the emulated board as trackpilot does, with
// the virtual clock at 30 frames per second. Before frame kDownhillDoneBefore
// the program around the step marks the downhill done (the step never does).
void recordDrive(const std::string& path) {
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    const int64_t created = drivelog::wallClockUs();
    FrameStep step;
    drivelog::Recorder recorder;
    ASSERT_TRUE(recorder.open(path.c_str(), created)) << recorder.writer().error();
    StepWatch watch(step, &recorder);
    thr_data data{};
    auto picture = std::make_unique<logfiles::Picture>();
    SensorInfo sensors{};
    sensors.line = 0x7F;
    const int distances[7] = {0, 300, 1500, 400, 300, 300, 1300};
    std::memcpy(sensors.distance, distances, sizeof distances);
    for (int i = 0; i < kFrames; ++i) {
        board::clock::advanceUs(33333);
        if (i == static_cast<int>(kDownhillDoneBefore)) data.mission.isDownHillEnd = true;
        synthdrive::renderFrame(i, picture->pixels);
        step.run(&data, picture->pixels, sensors);
    }
    ASSERT_TRUE(recorder.close()) << recorder.writer().error();
}

using logfiles::kDirectionAt;
using logfiles::kEventCountAt;
using logfiles::kFirstEventAt;

class Replay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new logfiles::TempDir();
        path = new std::string(dir->file("drive.tplog"));
        recordDrive(*path);
    }
    static void TearDownTestSuite() {
        delete path;
        delete dir;
    }

    // Replays `file`, keeping the report.
    replay::Status replayFile(const std::string& file, const replay::Options& options = {}) {
        std::FILE* out = tmpfile();
        std::FILE* err = tmpfile();
        const replay::Status status = replay::run(file.c_str(), options, out, err, &summary);
        report = contents(out);
        errors = contents(err);
        return status;
    }

    static std::string contents(std::FILE* f) {
        std::string text;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
        std::fclose(f);
        return text;
    }

    // The first frame from `from` on with a steering command, and where that command is.
    static bool findSteering(const std::vector<uint8_t>& b, const std::vector<size_t>& records, size_t from,
                             size_t* frame, size_t* at) {
        for (size_t f = from; f < records.size(); ++f) {
            const size_t payload = records[f] + drivelog::kRecordHeaderBytes;
            const size_t count = b[payload + kEventCountAt] | b[payload + kEventCountAt + 1] << 8;
            for (size_t e = 0; e < count; ++e) {
                const size_t event = payload + kFirstEventAt + 6 * e;
                if (b[event] == static_cast<uint8_t>(EventKind::Write) && b[event + 1] == 0xA3) {
                    *frame = f;
                    *at = event;
                    return true;
                }
            }
        }
        return false;
    }

    static logfiles::TempDir* dir;
    static std::string* path;
    replay::Summary summary;
    std::string report;
    std::string errors;
};

logfiles::TempDir* Replay::dir = nullptr;
std::string* Replay::path = nullptr;

}  // namespace

TEST_F(Replay, FaithfulRecordingReplaysWithoutDifference) {
    EXPECT_EQ(replayFile(*path), replay::kSame) << report << errors;
    EXPECT_EQ(summary.replayed, static_cast<uint32_t>(kFrames));
    EXPECT_EQ(summary.compared, static_cast<uint32_t>(kFrames));
    EXPECT_EQ(summary.differing, 0u);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(report, "replay: " + *path + ": 140 frames replayed, 140 compared, 0 differing\n");
}

// A recording whose decisions the step no longer makes: each kind of
// difference is named with its frame, and the first one is summed up.
TEST_F(Replay, ChangedDecisionIsReportedAtItsFrame) {
    const std::vector<uint8_t> original = logfiles::readBytes(*path);
    const std::vector<size_t> records = logfiles::recordOffsets(original);
    ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
    size_t frame = 0, at = 0;
    ASSERT_TRUE(findSteering(original, records, 20, &frame, &at));
    const int32_t steering = static_cast<int32_t>(logfiles::le32(original, at + 2));

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        std::string line;
    };
    const size_t payload = records[frame] + drivelog::kRecordHeaderBytes;
    const std::string f = "frame " + std::to_string(frame) + ": ";
    const Case cases[] = {
        {"steering command",
         [&](auto& b) { logfiles::putLe32(b, at + 2, static_cast<uint32_t>(steering + 7)); },
         f + "vehicle call " + std::to_string((at - payload - kFirstEventAt) / 6) + ": recorded write 0xA3 " +
             std::to_string(steering + 7) + ", replayed write 0xA3 " + std::to_string(steering)},
        {"vision record",
         [&](auto& b) { b[payload + kDirectionAt] = static_cast<uint8_t>(b[payload + kDirectionAt] ^ 1); },
         f + "CVinfo.direction: recorded "},
        {"mission flag after the step", [&](auto& b) { b[payload + logfiles::kFlagsAfterAt] |= 1; },
         f + "horizonParkingRequest: recorded 1, replayed 0"},
        {"a call the step did not make",
         [&](auto& b) {
             // The last call of the frame is dropped from the record.
             const size_t count = static_cast<size_t>(--b[payload + kEventCountAt]);
             const auto cut = b.begin() + static_cast<long>(payload + kFirstEventAt + 6 * count);
             b.erase(cut, cut + 6);
             logfiles::putLe32(b, records[frame] + 4, logfiles::le32(b, records[frame] + 4) - 6);
         },
         f + "vehicle call " + std::to_string(original[payload + kEventCountAt] - 1) +
             ": recorded nothing, replayed "},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = original;
        c.change(b);
        logfiles::recheck(b, records[frame]);
        const std::string changed = dir->file("changed.tplog");
        logfiles::writeBytes(changed, b);
        replay::Options upToTheChange;
        upToTheChange.stop = static_cast<uint32_t>(frame);
        EXPECT_EQ(replayFile(changed, upToTheChange), replay::kDifferent) << c.what << "\n"
                                                                          << report << errors;
        EXPECT_EQ(report.rfind(c.line, 0), 0u) << c.what << "\n" << report;
        EXPECT_EQ(summary.firstDiffering, static_cast<int64_t>(frame)) << c.what;
        EXPECT_NE(report.find("(first: frame " + std::to_string(frame) + ")"), std::string::npos) << c.what;
    }
}

// Frames before the start run unreported; nothing after the stop is read.
TEST_F(Replay, StartAndStopChooseTheComparedFrames) {
    replay::Options options;
    options.start = 30;
    options.stop = 59;
    EXPECT_EQ(replayFile(*path, options), replay::kSame) << report << errors;
    EXPECT_EQ(summary.replayed, 60u);
    EXPECT_EQ(summary.compared, 30u);
}

TEST_F(Replay, DumpWritesThePicturesOfAFrame) {
    replay::Options options;
    options.stop = 12;
    options.dumps = {12};
    options.dumpDir = dir->path();
    EXPECT_EQ(replayFile(*path, options), replay::kSame) << report << errors;
    const unsigned char pngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const char* name : {"camera", "yellow", "red", "green", "white", "overlay"}) {
        const std::vector<uint8_t> png =
            logfiles::readBytes(dir->file("frame12-" + std::string(name) + ".png"));
        ASSERT_GT(png.size(), sizeof pngSignature) << name;
        EXPECT_EQ(std::memcmp(png.data(), pngSignature, sizeof pngSignature), 0) << name;
    }
    options.dumpDir = dir->file("no-such-folder");
    EXPECT_EQ(replayFile(*path, options), replay::kUnreadable);
    EXPECT_NE(errors.find("no-such-folder/frame12-camera.png: cannot write"), std::string::npos) << errors;
}

// A torn tail replays up to the last complete frame; damage stops the replay
// with the file and the frame named.
TEST_F(Replay, DamagedLogsAreNamedNeverCrash) {
    const std::vector<uint8_t> original = logfiles::readBytes(*path);
    const std::vector<size_t> records = logfiles::recordOffsets(original);
    const std::string damaged = dir->file("damaged.tplog");

    std::vector<uint8_t> torn(original.begin(), original.begin() + static_cast<long>(records[90] + 40));
    logfiles::writeBytes(damaged, torn);
    EXPECT_EQ(replayFile(damaged), replay::kSame) << report << errors;
    EXPECT_EQ(summary.replayed, 90u);
    EXPECT_TRUE(summary.truncated);
    EXPECT_EQ(errors.rfind("replay: " + damaged + ": frame 90: incomplete", 0), 0u) << errors;

    std::vector<uint8_t> hit = original;
    hit[records[70] + 200] ^= 0x55;
    logfiles::writeBytes(damaged, hit);
    EXPECT_EQ(replayFile(damaged), replay::kUnreadable);
    EXPECT_EQ(summary.replayed, 70u);
    EXPECT_EQ(errors, "replay: " + damaged + ": frame 70: damaged (check failed)\n");

    logfiles::writeBytes(damaged, std::vector<uint8_t>(100, 'x'));
    EXPECT_EQ(replayFile(damaged), replay::kUnreadable);
    EXPECT_EQ(errors, "replay: " + damaged + ": not a drive log (no TPDRVLOG signature)\n");
}

// Only a torn tail may end a replay early and still pass: a damaged record
// anywhere, the last one included, is an error naming its frame. A damaged
// length above all must not pass for a torn tail.
TEST_F(Replay, LostFramesFailTheReplayATornTailDoesNot) {
    const std::vector<uint8_t> original = logfiles::readBytes(*path);
    const std::vector<size_t> records = logfiles::recordOffsets(original);
    ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
    const size_t last = records[kFrames - 1];
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        replay::Status status;
        uint32_t replayed;
        std::string error;  // how the first error line starts
    };
    const std::string frame40 = "frame 40: damaged (record header check failed)";
    const Case cases[] = {
        {"length made shorter", [&](auto& b) { b[records[40] + 5] ^= 0x01; }, replay::kUnreadable, 40,
         frame40},
        {"length made longer than the rest of the log", [&](auto& b) { b[records[40] + 6] ^= 0x40; },
         replay::kUnreadable, 40, frame40},
        {"last record's length", [&](auto& b) { b[last + 4] ^= 0x02; }, replay::kUnreadable, kFrames - 1,
         "frame 139: damaged (record header check failed)"},
        {"last record's picture", [&](auto& b) { b[b.size() - 3] ^= 0x20; }, replay::kUnreadable, kFrames - 1,
         "frame 139: damaged (check failed)"},
        {"cut inside the last record", [&](auto& b) { b.resize(b.size() - 7); }, replay::kSame, kFrames - 1,
         "frame 139: incomplete"},
        {"cut inside a record's header", [&](auto& b) { b.resize(records[100] + 9); }, replay::kSame, 100,
         "frame 100: incomplete"},
    };
    const std::string damaged = dir->file("damaged.tplog");
    for (const Case& c : cases) {
        std::vector<uint8_t> b = original;
        c.damage(b);
        logfiles::writeBytes(damaged, b);
        EXPECT_EQ(replayFile(damaged), c.status) << c.what << "\n" << errors;
        EXPECT_EQ(summary.replayed, c.replayed) << c.what;
        EXPECT_EQ(errors.rfind("replay: " + damaged + ": " + c.error, 0), 0u) << c.what << "\n" << errors;
        EXPECT_NE(report.find(std::to_string(c.replayed) + " frames replayed"), std::string::npos) << report;
    }
}

// Frames asked for that the log does not have: nothing compared or nothing
// dumped is a failed replay, never a clean one.
TEST_F(Replay, FramesAskedForPastTheEndFailTheReplay) {
    struct Case {
        const char* what;
        uint32_t start, stop;
        std::vector<uint32_t> dumps;
        std::string error;
    };
    const Case cases[] = {
        {"start past the end",
         140,
         UINT32_MAX,
         {},
         "no frame compared: --start 140 is past the last of its 140"},
        {"start far past the end", 100000, 100000, {}, "no frame compared: --start 100000"},
        {"dump past the end", 0, UINT32_MAX, {140}, "frame 140 not dumped: 140 frames replayed"},
        {"dump after the stop", 0, 10, {11}, "frame 11 not dumped: 11 frames replayed"},
    };
    for (const Case& c : cases) {
        replay::Options options;
        options.start = c.start;
        options.stop = c.stop;
        options.dumps = c.dumps;
        options.dumpDir = dir->path();
        EXPECT_EQ(replayFile(*path, options), replay::kUnreadable) << c.what << "\n" << errors;
        EXPECT_EQ(errors.rfind("replay: " + *path + ": ", 0), 0u) << errors;
        EXPECT_NE(errors.find(c.error), std::string::npos) << c.what << "\n" << errors;
    }

    // A log that holds no frame at all compares nothing either.
    const std::vector<uint8_t> original = logfiles::readBytes(*path);
    const std::string empty = dir->file("empty.tplog");
    logfiles::writeBytes(empty,
                         std::vector<uint8_t>(original.begin(), original.begin() + drivelog::kHeaderBytes));
    EXPECT_EQ(replayFile(empty), replay::kUnreadable) << errors;
    EXPECT_EQ(errors, "replay: " + empty + ": no frame to compare: the log holds no complete frame\n");
}

// In the tunnel the step polls the servo and the side sensors itself: those
// readings change from frame to frame and must answer as they did on the car.
TEST_F(Replay, ReadingsTakenDuringTheStepAnswerAsRecorded) {
    const std::string tunnel = dir->file("tunnel.tplog");
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    {
        FrameStep step;
        drivelog::Recorder recorder;
        ASSERT_TRUE(recorder.open(tunnel.c_str(), kStartUs));
        StepWatch watch(step, &recorder);
        thr_data data{};
        data.mission.isEmergencyEnd = true;
        auto picture = std::make_unique<logfiles::Picture>();
        std::memset(picture->pixels, 12, IMAGE_BYTES);  // dark: a tunnel frame
        SensorInfo sensors{};
        sensors.line = 0x7F;  // no white under the car: no roundabout
        for (int i = 0; i < 20; ++i) {
            board::clock::advanceUs(33333);
            board::converter().setChannel(2, 1200 + 97 * i);
            board::converter().setChannel(6, 2600 - 61 * i);
            step.run(&data, picture->pixels, sensors);
        }
        ASSERT_TRUE(recorder.close());
    }
    EXPECT_EQ(replayFile(tunnel), replay::kSame) << report << errors;
    EXPECT_EQ(summary.compared, 20u);
    // Every frame polled the sensors (40 readings) and steered by them.
    const std::vector<uint8_t> b = logfiles::readBytes(tunnel);
    int readings = 0;
    for (size_t r : logfiles::recordOffsets(b)) {
        const size_t payload = r + drivelog::kRecordHeaderBytes;
        for (size_t e = 0; e < b[payload + kEventCountAt]; ++e) {
            readings += b[payload + kFirstEventAt + 6 * e] == static_cast<uint8_t>(EventKind::Distance);
        }
    }
    EXPECT_EQ(readings, 40);
}

// On the car the vision work lies between the step's start and its first
// call, and the driving code reads the clock after that call: the replayed
// step makes its calls at the recorded time of the first one.
TEST_F(Replay, FirstCallHappensAtItsRecordedTime) {
    std::vector<uint8_t> b = logfiles::readBytes(*path);
    const std::vector<size_t> records = logfiles::recordOffsets(b);
    constexpr size_t kFrame = 40;
    const size_t payload = records[kFrame] + drivelog::kRecordHeaderBytes;
    const int64_t start = logfiles::le64(b, payload + logfiles::kTimeAt);
    ASSERT_EQ(logfiles::le64(b, payload + logfiles::kFirstCallAt), start);
    const int64_t firstCall = start + 17000;  // 17 ms of vision on the car
    logfiles::putLe64(b, payload + logfiles::kFirstCallAt, firstCall);
    logfiles::recheck(b, records[kFrame]);
    const std::string later = dir->file("later.tplog");
    logfiles::writeBytes(later, b);

    replay::Options options;
    options.stop = kFrame;
    EXPECT_EQ(replayFile(later, options), replay::kSame) << report << errors;
    std::vector<int64_t> times;
    for (const auto& c : board::controller().commands()) {
        if (c.timeUs >= start) times.push_back(c.timeUs);
    }
    ASSERT_FALSE(times.empty());
    EXPECT_EQ(times.front(), firstCall);
}
