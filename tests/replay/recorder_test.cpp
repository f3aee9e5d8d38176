// Recording on the (emulated) car: the log holds exactly what the step sent to
// and read from the board, at the board clock's time, and what it decided.
#include "recorder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "board.h"
#include "car_lib.h"
#include "drive_log.h"
#include "frame_step.h"
#include "log_files.h"

namespace {

using drivelog::Event;
using drivelog::EventKind;

constexpr int64_t kStartUs = 1750000000000000;

// Dark frames are tunnel frames: the step also polls the steering servo and
// the two side sensors itself.
void paint(bool dark, Image out) { std::memset(out, dark ? 10 : 120, IMAGE_BYTES); }

// What reached the board since the given points of its logs: controller
// frames (writes and reads) and distance results, each in order.
std::vector<Event> controllerCalls(size_t first) {
    std::vector<Event> events;
    const auto commands = board::controller().commands();
    for (size_t i = first; i < commands.size(); ++i) {
        const auto& c = commands[i];
        const EventKind kind = c.access == board::Access::Write ? EventKind::Write : EventKind::Read;
        events.push_back(Event{kind, c.command, c.value});
    }
    return events;
}

// Channels only: the converter logs the bytes, the count is checked against
// the value set on it.
std::vector<int> distanceChannels(size_t first) {
    std::vector<int> channels;
    const auto transfers = board::converter().transfers();
    int input = -1;
    for (size_t i = first; i < transfers.size(); ++i) {
        if (transfers[i].isWrite) {
            input = transfers[i].input;
        } else {
            channels.push_back(input + 1);  // converter input n is sensor channel n + 1
        }
    }
    return channels;
}

std::vector<Event> only(const drivelog::FrameRecord& r, bool distances) {
    std::vector<Event> events;
    for (uint16_t i = 0; i < r.eventCount; ++i) {
        if ((r.events[i].kind == EventKind::Distance) == distances) events.push_back(r.events[i]);
    }
    return events;
}

}  // namespace

TEST(Recorder, LogHoldsWhatTheStepSentAndReadAndDecided) {
    logfiles::TempDir dir;
    const std::string path = dir.file("recorded.tplog");
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    const int kCounts[7] = {0, 0, 900, 0, 0, 0, 700};
    board::converter().setChannel(2, kCounts[2]);
    board::converter().setChannel(6, kCounts[6]);

    const int64_t created = drivelog::wallClockUs();
    FrameStep step;
    drivelog::Recorder recorder;
    ASSERT_TRUE(recorder.open(path.c_str(), created)) << recorder.writer().error();
    StepWatch watch(step, &recorder);

    thr_data data{};
    auto picture = std::make_unique<logfiles::Picture>();
    SensorInfo sensors{};
    sensors.line = 0x7F;
    sensors.distance[2] = 1500;
    sensors.distance[6] = 1300;
    const bool dark[] = {false, true, true, false};
    std::vector<std::vector<Event>> sent;
    std::vector<std::vector<int>> measured;
    std::vector<int64_t> stepStart;
    std::vector<CVinfo> decided;
    std::vector<uint16_t> flags;
    for (bool d : dark) {
        board::clock::advanceUs(33333);
        paint(d, picture->pixels);
        const size_t commands = board::controller().commands().size();
        const size_t transfers = board::converter().transfers().size();
        stepStart.push_back(board::clock::realtimeUs());
        step.run(&data, picture->pixels, sensors);
        sent.push_back(controllerCalls(commands));
        measured.push_back(distanceChannels(transfers));
        decided.push_back(step.cvInfo());
        flags.push_back(drivelog::packFlags(data));
    }
    ASSERT_TRUE(recorder.close()) << recorder.writer().error();
    // The tunnel frames polled the servo and both side sensors during the step.
    EXPECT_EQ(measured[1], (std::vector<int>{2, 6}));
    EXPECT_TRUE(measured[0].empty());

    drivelog::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    EXPECT_EQ(reader.header().stepCreatedUs, created);
    auto read = std::make_unique<logfiles::Picture>();
    for (size_t i = 0; i < sent.size(); ++i) {
        drivelog::FrameRecord r;
        ASSERT_EQ(reader.next(r, read->pixels), drivelog::ReadResult::Frame) << reader.error();
        EXPECT_EQ(r.timeUs, stepStart[i]) << "frame " << i;
        // On the virtual clock nothing moves it between the step's start and its first call.
        EXPECT_EQ(r.firstCallUs, stepStart[i]) << "frame " << i;
        EXPECT_EQ(std::memcmp(&r.sensors, &sensors, sizeof sensors), 0) << "frame " << i;
        EXPECT_EQ(r.flagsAfter, flags[i]) << "frame " << i;
        for (const auto& f : drivelog::kCvFields) {
            EXPECT_EQ(drivelog::cvFieldValue(r.cvInfo, f), drivelog::cvFieldValue(decided[i], f)) << f.name;
        }
        paint(dark[i], picture->pixels);
        EXPECT_EQ(std::memcmp(read->pixels, picture->pixels, IMAGE_BYTES), 0) << "frame " << i;

        const std::vector<Event> calls = only(r, false);
        ASSERT_EQ(calls.size(), sent[i].size()) << "frame " << i;
        for (size_t e = 0; e < calls.size(); ++e) {
            EXPECT_EQ(calls[e], sent[i][e])
                << "frame " << i << " call " << e << ": recorded " << drivelog::describe(calls[e])
                << ", board saw " << drivelog::describe(sent[i][e]);
        }
        const std::vector<Event> distances = only(r, true);
        ASSERT_EQ(distances.size(), measured[i].size()) << "frame " << i;
        for (size_t e = 0; e < distances.size(); ++e) {
            EXPECT_EQ(distances[e].code, measured[i][e]) << "frame " << i << " distance " << e;
            EXPECT_EQ(distances[e].value, kCounts[distances[e].code]) << "frame " << i << " distance " << e;
        }
        EXPECT_EQ(r.eventsLost, 0);
    }
    drivelog::FrameRecord r{};
    EXPECT_EQ(reader.next(r, read->pixels), drivelog::ReadResult::End);
}

// A recorder that is gone leaves car_lib without an observer.
TEST(Recorder, CarLibForgetsTheRecorderAfterTheStep) {
    logfiles::TempDir dir;
    const std::string path = dir.file("short.tplog");
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    FrameStep step;
    auto picture = std::make_unique<logfiles::Picture>();
    paint(true, picture->pixels);
    {
        drivelog::Recorder recorder;
        ASSERT_TRUE(recorder.open(path.c_str(), kStartUs));
        StepWatch watch(step, &recorder);
        thr_data data{};
        step.run(&data, picture->pixels, SensorInfo{});
    }
    // Under AddressSanitizer a dangling observer would be caught here.
    DesireSpeed_Write(0);
    EXPECT_EQ(DistanceSensor(2), 0);
}

// On the car the step samples the sensors itself, between vision and driving:
// the log keeps that sample whole, and only the driving's own calls as events.
TEST(Recorder, TheCarsOwnSampleIsRecordedWholeNotAsTheStepsCalls) {
    logfiles::TempDir dir;
    const std::string path = dir.file("sampled.tplog");
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    const int32_t kCounts[7] = {0, 900, 1300, 700, 400, 300, 1250};
    for (int channel = 1; channel <= 6; ++channel) board::converter().setChannel(channel, kCounts[channel]);
    board::controller().setLineSensor(0x3F);

    FrameStep step;
    Sensor sensor;
    drivelog::Recorder recorder;
    ASSERT_TRUE(recorder.open(path.c_str(), drivelog::wallClockUs())) << recorder.writer().error();
    StepWatch watch(step, &recorder);
    thr_data data{};
    auto picture = std::make_unique<logfiles::Picture>();
    paint(false, picture->pixels);
    step.run(&data, picture->pixels, sensor);
    ASSERT_TRUE(recorder.close()) << recorder.writer().error();

    drivelog::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    drivelog::FrameRecord r;
    auto read = std::make_unique<logfiles::Picture>();
    ASSERT_EQ(reader.next(r, read->pixels), drivelog::ReadResult::Frame) << reader.error();
    EXPECT_EQ(r.sensors.line, 0x3F);
    for (int channel = 1; channel <= 6; ++channel) EXPECT_EQ(r.sensors.distance[channel], kCounts[channel]);
    EXPECT_EQ(std::memcmp(&r.sensors, &data.sensorInfo, sizeof r.sensors), 0);
    EXPECT_TRUE(only(r, true).empty()) << "the sample's distance reads are not the step's";
    const std::vector<Event> calls = only(r, false);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().kind, EventKind::Write) << "the sample's line-sensor read is not the step's";
    // The sample's reads advance the board clock; the first driving call comes after them.
    EXPECT_GT(r.firstCallUs, r.timeUs);
}

// The capture keeps the first calls a record has room for and counts the rest;
// the first-call hook runs once, before that call's time is taken (replay
// moves the clock there); after stop() nothing lands in the record.
TEST(CallCapture, KeepsWhatFitsCountsTheRestAndTimesTheFirstCall) {
    board::reset();
    board::clock::enableAt(kStartUs);
    CarControlInit();
    struct Hook {
        int calls = 0;
        static void moveClock(void* context) {
            ++static_cast<Hook*>(context)->calls;
            board::clock::advanceUs(5000);
        }
    } hook;
    auto record = std::make_unique<drivelog::FrameRecord>();
    drivelog::CallCapture capture(&Hook::moveClock, &hook);
    capture.start(*record);
    constexpr size_t kOver = 3;
    for (size_t i = 0; i < drivelog::kMaxEvents + kOver; ++i) {
        DesireSpeed_Write(static_cast<int16_t>(i % 100));
    }
    capture.stop();
    DesireSpeed_Write(0);
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(record->firstCallUs, kStartUs + 5000);
    EXPECT_EQ(record->eventCount, drivelog::kMaxEvents);
    EXPECT_EQ(record->eventsLost, kOver);
    EXPECT_EQ(record->events[1].kind, EventKind::Write);
    EXPECT_EQ(record->events[1].value, 1);
}
