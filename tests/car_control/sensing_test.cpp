// Sensor sampling and the start signal, on the emulated controller and converter.
#include <vector>

#include "car_fixture.h"

namespace {

using SensingTest = CarControlTest;

// Write transfers are the commands sent to the converter; the reads carrying samples are left out.
std::vector<board::ConverterTransfer> conversions() {
    std::vector<board::ConverterTransfer> out;
    for (const board::ConverterTransfer& t : board::converter().transfers()) {
        if (t.isWrite) out.push_back(t);
    }
    return out;
}

TEST_F(SensingTest, SampleReadsTheLineSensorThenChannelsOneToSix) {
    board::controller().setLineSensor(0x5A);
    // Channel n reads 101 × n, so a value in the wrong slot shows. distance[0] is never filled and
    // stays 0.
    for (int channel = 1; channel <= 6; ++channel)
        board::converter().setChannel(channel, 100 * channel + channel);

    Sensor sensor;
    const SensorInfo info = sensor.getInfo();

    EXPECT_EQ(info.line, 0x5A);
    EXPECT_EQ(info.distance[0], 0);
    for (int channel = 1; channel <= 6; ++channel) EXPECT_EQ(info.distance[channel], 101 * channel);

    const std::vector<board::ControllerCommand> frames = board::controller().commands();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(describe(frames[0]), "read line");
    const std::vector<board::ConverterTransfer> converted = conversions();
    ASSERT_EQ(converted.size(), 6u);
    // The six conversions come in this fixed order, none before the line sensor read.
    const uint8_t order[] = {0x8C, 0xCC, 0x9C, 0xDC, 0xAC, 0xEC};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(converted[i].command, order[i]) << "conversion " << i;
    EXPECT_LE(frames[0].timeUs, converted[0].timeUs);
}

// The front sensor is polled every 100 ms (plus the 4 ms of a conversion)
// while it reads 4000 or less; then lights and alarm flash for 500 ms.
TEST_F(SensingTest, StartSignalWaitsForSomethingCloseInFront) {
    board::converter().setChannel(1, 4000);
    board::converter().setChannelAt(1, 4001, kStartUs + 1'000'000);

    driver.waitStartSignal();
    const int64_t returnedAt = board::clock::realtimeUs();

    const std::vector<board::ConverterTransfer> polls = conversions();
    // Polls are 104 ms apart. The reading turns to 4001 at 1000 ms, and the first poll to see it
    // is at 1040 ms, the 11th.
    ASSERT_EQ(polls.size(), 11u) << "polls at 0, 104, ... 1040 ms";
    for (size_t i = 0; i < polls.size(); ++i) {
        EXPECT_EQ(polls[i].command, 0x8C);
        EXPECT_EQ(polls[i].timeUs - kStartUs, static_cast<int64_t>(i) * 104'000) << "poll " << i;
    }

    const std::vector<board::ControllerCommand> frames = board::controller().commands();
    EXPECT_EQ(takeCommands(), (Commands{"light 3", "alarm on", "light 0", "alarm off"}));
    ASSERT_EQ(frames.size(), 4u);
    // The flash starts 4 ms after the last poll, at 1044 ms. Light and alarm go on together and
    // off 500 ms later, and the call returns 500 ms after that.
    EXPECT_EQ(frames[0].timeUs - kStartUs, 1'044'000);
    EXPECT_EQ(frames[1].timeUs, frames[0].timeUs);
    EXPECT_EQ(frames[2].timeUs - frames[1].timeUs, 500'000);
    EXPECT_EQ(frames[3].timeUs, frames[2].timeUs);
    EXPECT_EQ(returnedAt - frames[3].timeUs, 500'000);
}

}  // namespace
