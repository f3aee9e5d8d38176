// DistanceSensor: channel table, conversion timing, result assembly, failures.
#include <climits>

#include "car_lib.h"
#include "car_lib_fixture.h"

namespace {

class DistanceSensorTest : public CarLib {
protected:
    // Returns a copy of the transfers the emulated converter has recorded so far; clearTransfers
    // empties that record between checks.
    static std::vector<board::ConverterTransfer> transfers() { return board::converter().transfers(); }
};

TEST_F(DistanceSensorTest, ChannelsSelectTheirConverterInputs) {
    const uint8_t commands[] = {0x8C, 0xCC, 0x9C, 0xDC, 0xAC, 0xEC};
    // Each channel gets its own count (107, 207, … 607), so a read of the wrong input shows up as
    // the wrong number.
    for (int channel = 1; channel <= 6; ++channel) board::converter().setChannel(channel, 100 * channel + 7);
    for (int channel = 1; channel <= 6; ++channel) {
        SCOPED_TRACE(channel);
        // Cleared for each channel, so the two transfers checked below come from this call alone.
        board::converter().clearTransfers();
        EXPECT_EQ(DistanceSensor(channel), 100 * channel + 7);
        const auto bus = transfers();
        ASSERT_EQ(bus.size(), 2u) << "one command byte, one result read";
        EXPECT_TRUE(bus[0].isWrite);
        // The expected command byte comes from the table above, indexed from zero: channel 1 uses
        // commands[0] and converter input 0.
        EXPECT_EQ(bus[0].command, commands[channel - 1]);
        EXPECT_EQ(bus[0].input, channel - 1);
        EXPECT_FALSE(bus[1].isWrite);
        EXPECT_EQ(bus[1].result, 2);
    }
}

TEST_F(DistanceSensorTest, ResultTakesTwelveBits) {
    struct {
        uint8_t first, second;
        int count;
    } const results[] = {
        {0xFF, 0xFF, 4095},  // upper four bits of the first byte ignored
        {0x01, 0x00, 256},  {0xF1, 0x23, 0x123}, {0x0A, 0xBC, 0xABC}, {0x00, 0x00, 0}, {0x00, 0xFF, 255},
    };
    for (const auto& r : results) {
        SCOPED_TRACE(r.count);
        // As the table shows, the count is the low four bits of the first byte followed by the
        // second byte: 0xF1, 0x23 gives 0x1 << 8 | 0x23 = 0x123.
        board::converter().setResultBytes(2, r.first, r.second);
        EXPECT_EQ(DistanceSensor(2), r.count);
    }
}

TEST_F(DistanceSensorTest, ConvertsForTwoMillisecondsThenRestsTwo) {
    // With the virtual clock on, the code's sleeps move time forward by exactly their length, so
    // the times below can be compared for equality.
    board::clock::enable();
    const int64_t start = board::clock::realtimeUs();
    board::converter().setChannel(4, 812);
    EXPECT_EQ(DistanceSensor(4), 812);
    const auto bus = transfers();
    ASSERT_EQ(bus.size(), 2u);
    EXPECT_EQ(bus[0].timeUs, start) << "command written at once";
    EXPECT_EQ(bus[1].timeUs, start + 2000) << "result read after the conversion";
    // After the read the call rests another 2000 us before it returns, so back-to-back calls space
    // their conversions 4000 us apart.
    EXPECT_EQ(board::clock::realtimeUs(), start + 4000);
}

TEST_F(DistanceSensorTest, BadChannelTouchesNoBus) {
    board::clock::enable();
    const int64_t start = board::clock::realtimeUs();
    // Covers both ends of the valid range 1 to 6 and the int extremes, so no bounds check can
    // overflow or wrap into range.
    for (int channel : {0, 7, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(channel);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(DistanceSensor(channel), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "channel error.\n");
    }
    EXPECT_TRUE(transfers().empty());
    // An unchanged clock shows that a rejected channel also skips both sleeps, not just the bus.
    EXPECT_EQ(board::clock::realtimeUs(), start);
}

TEST_F(DistanceSensorTest, FailedReadKeepsTheChannelsLastCount) {
    for (auto how : {board::ConverterFailure::ShortRead, board::ConverterFailure::Error}) {
        board::converter().setChannel(3, 1234);
        // Channel 6 is read between the two reads of channel 3, so a single shared last value
        // would return 77, not 1234.
        board::converter().setChannel(6, 77);
        ASSERT_EQ(DistanceSensor(3), 1234);
        ASSERT_EQ(DistanceSensor(6), 77);

        board::converter().setChannel(3, 999);
        // Only the next read fails; 999 is already set, so the read after the failure shows that
        // the converter is read afresh.
        board::converter().failNextReads(1, how);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(DistanceSensor(3), 1234) << "not bytes that never arrived, not channel 6's count";
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "reading i2c device\n: Input/output error\n");
        EXPECT_EQ(DistanceSensor(3), 999) << "the next conversion reads again";
    }
}

}  // namespace

namespace {

// The failed-read run tells a dead converter from a bad reading: it counts
// failures in a row over every channel and a good read ends it.
TEST_F(DistanceSensorTest, FailedReadsInARunAreCounted) {
    board::converter().setChannel(1, 10);
    ASSERT_EQ(DistanceSensor(1), 10);
    EXPECT_EQ(CarLib_FailedDistanceReads(), 0);
    EXPECT_TRUE(CarLib_ConverterAddressed());

    ::testing::internal::CaptureStderr();
    // Four failures on four different channels make a run of 4: the run is counted across
    // channels, not per channel.
    board::converter().failNextReads(4, board::ConverterFailure::Error);
    for (int channel = 1; channel <= 4; ++channel) DistanceSensor(channel);
    EXPECT_EQ(CarLib_FailedDistanceReads(), 4);
    DistanceSensor(5);
    EXPECT_EQ(CarLib_FailedDistanceReads(), 0) << "a good read ends the run";

    // As the checks below show, the first read after this call succeeds and every one of the next
    // twelve fails.
    board::converter().failNextReads(-1, board::ConverterFailure::ShortRead, 1);
    DistanceSensor(6);
    EXPECT_EQ(CarLib_FailedDistanceReads(), 0) << "one good read first";
    // 1 + i % 6 goes through channels 1 to 6 twice, so the run of twelve spans every channel.
    for (int i = 0; i < 12; ++i) DistanceSensor(1 + i % 6);
    EXPECT_EQ(CarLib_FailedDistanceReads(), 12);
    ::testing::internal::GetCapturedStderr();
}

}  // namespace
