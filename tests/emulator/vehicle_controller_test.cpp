// The vehicle controller model, driven with raw frames on its serial line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// SetUp opens the line and makes it raw, so frame bytes reach the controller and come back without
// translation. TearDown closes the line and resets the board.
class ControllerLine : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        fd_ = open("/dev/ttyS2", O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
        struct termios raw;
        ASSERT_EQ(tcgetattr(fd_, &raw), 0);
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(fd_, TCSANOW, &raw), 0);
    }
    void TearDown() override {
        close(fd_);
        board::reset();
    }

    // The frame tests read the command log right after this returns, without waiting.
    void send(const Bytes& bytes) {
        ASSERT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    }

    // The controller's answer: `expected` bytes (waiting for them as long as a
    // loaded machine may need), and nothing after them.
    Bytes received(size_t expected) {
        Bytes bytes;
        struct pollfd p = {fd_, POLLIN, 0};
        // The timeout is 2000 ms while fewer than the expected bytes have arrived and 50 ms after
        // that. With expected 0, stray bytes get a 50 ms window.
        while (poll(&p, 1, bytes.size() < expected ? 2000 : 50) > 0) {
            uint8_t chunk[16];
            const ssize_t n = read(fd_, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    int fd_ = -1;
};

// sent is the whole frame. access, checksumOk and applied are what its log entry must show.
struct FrameCase {
    const char* name;
    Bytes sent;
    board::Access access;
    bool checksumOk;
    bool applied;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const FrameCase kFrames[] = {
    {"Write", {0x91, 0x04, 0x01, 0x2C, 0x01, 0xC3}, board::Access::Write, true, true},
    {"WriteBadChecksum", {0x91, 0x04, 0x01, 0x2C, 0x01, 0xC4}, board::Access::Write, false, false},
    {"ReadBadChecksum", {0xB1, 0x02, 0x02, 0xB6}, board::Access::Read, false, false},
    {"UnknownCommand", {0x95, 0x03, 0x01, 0x01, 0x9A}, board::Access::Invalid, true, false},
    {"LineSensorIsReadOnly", {0xB1, 0x03, 0x01, 0x05, 0xBA}, board::Access::Write, true, false},
    {"WidthDoesNotMatchRegister", {0x91, 0x03, 0x01, 0x05, 0x9A}, board::Access::Invalid, true, false},
    {"UnknownDirection", {0x91, 0x02, 0x03, 0x96}, board::Access::Invalid, true, false},
};
// clang-format on

class ControllerFrame : public ControllerLine, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(ControllerFrame, IsLoggedAndAppliedOnlyWhenSound) {
    const FrameCase& c = GetParam();
    // The preset 7 stays unless a frame is applied. Only the Write row does that: its value bytes
    // 0x2C 0x01, read low byte first, give 300. Its checksum is 0x91 + 0x04 + 0x01 + 0x2C + 0x01 =
    // 0xC3, and the bad-checksum rows change only that last byte.
    board::controller().setRegister(board::kDesireSpeed, 7);
    board::controller().setLineSensor(0x42);
    send(c.sent);
    const auto log = board::controller().commands();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, c.sent);
    EXPECT_EQ(log[0].command, c.sent[0]);
    EXPECT_EQ(log[0].access, c.access);
    EXPECT_EQ(log[0].checksumOk, c.checksumOk);
    EXPECT_EQ(log[0].applied, c.applied);
    EXPECT_EQ(board::controller().registerValue(board::kDesireSpeed), c.applied ? 300 : 7);
    // The line sensor keeps 0x42 even when a write to it is framed correctly.
    EXPECT_EQ(board::controller().registerValue(board::kLineSensor), 0x42);
    EXPECT_EQ(received(0), Bytes{}) << "only a sound read is answered";
}

INSTANTIATE_TEST_SUITE_P(Frames, ControllerFrame, ::testing::ValuesIn(kFrames),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerLine, AnswersReadWithEchoLengthValueAndChecksum) {
    board::controller().setRegister(board::kEncoderCounter, 0x12345678);
    board::controller().setRegister(board::kDesireSpeed, -2);
    send({0xB0, 0x02, 0x02, 0xB4});
    // The 32-bit value comes back low byte first. The length 5 counts four value bytes and the
    // checksum, and 0xB0 + 0x05 + 0x78 + 0x56 + 0x34 + 0x12 = 0x1C9 gives 0xC9.
    EXPECT_EQ(received(7), (Bytes{0xB0, 0x05, 0x78, 0x56, 0x34, 0x12, 0xC9}));
    send({0x91, 0x02, 0x02, 0x95});
    // -2 comes back as two bytes, 0xFE 0xFF. The checksum is 0x91 + 0x03 + 0xFE + 0xFF = 0x291,
    // giving 0x91.
    EXPECT_EQ(received(5), (Bytes{0x91, 0x03, 0xFE, 0xFF, 0x91}));
    const auto log = board::controller().commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].value, 0x12345678);
    EXPECT_EQ(log[1].value, -2);
}

TEST_F(ControllerLine, FrameInSeveralWritesOrAfterNoiseIsStillFound) {
    send({0xA3, 0x04});
    EXPECT_TRUE(board::controller().commands().empty()) << "half a frame is not a command yet";
    send({0x01, 0xDC, 0x05, 0x89});
    // The two noise bytes show up as two Invalid log entries. After them comes the 0xA5 frame,
    // with value 0x06A4 = 1700.
    send({0xFF, 0xEE, 0xA5, 0x04, 0x01, 0xA4, 0x06, 0x54});
    const auto log = board::controller().commands();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_TRUE(log[0].applied);
    EXPECT_EQ(log[1].access, board::Access::Invalid);
    EXPECT_EQ(log[2].access, board::Access::Invalid);
    EXPECT_TRUE(log[3].applied);
    EXPECT_EQ(board::controller().registerValue(board::kSteering), 1500);
    EXPECT_EQ(board::controller().registerValue(board::kCameraXServo), 1700);
}

TEST_F(ControllerLine, LogTimesFollowTheBoardClock) {
    board::clock::enableAt(5000000);
    send({0x91, 0x04, 0x01, 0x2C, 0x01, 0xC3});
    usleep(7000);
    send({0xA3, 0x04, 0x01, 0xDC, 0x05, 0x89});
    const auto log = board::controller().commands();
    ASSERT_EQ(log.size(), 2u);
    // The timestamps read the board clock started at 5000000. The 7000 µs sleep shows as 5007000.
    EXPECT_EQ(log[0].timeUs, 5000000);
    EXPECT_EQ(log[1].timeUs, 5007000);
}

TEST_F(ControllerLine, ResetPowersTheControllerUp) {
    send({0x91, 0x04, 0x01, 0x2C, 0x01, 0xC3});
    board::controller().setReplyPieces(3);
    // Reset clears the registers and the log and undoes the split-reply setting, while the test's
    // descriptor stays open.
    board::reset();
    EXPECT_EQ(board::controller().registerValue(board::kDesireSpeed), 0);
    EXPECT_TRUE(board::controller().commands().empty());
    board::controller().setLineSensor(0x81);
    send({0xB1, 0x02, 0x02, 0xB5});
    EXPECT_EQ(received(4), (Bytes{0xB1, 0x02, 0x81, 0x34})) << "whole again, the line still open";
}

TEST_F(ControllerLine, SecondLineIsServedToo) {
    const int other = open("/dev/ttyS2", O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(other, 0);
    // The controller model sees the flags of this later non-blocking open.
    EXPECT_NE(board::controller().openFlags() & O_NONBLOCK, 0);
    struct termios raw;
    tcgetattr(other, &raw);
    cfmakeraw(&raw);
    tcsetattr(other, TCSANOW, &raw);
    const Bytes frame = {0xA7, 0x04, 0x01, 0x0E, 0x06, 0xC0};
    ASSERT_EQ(write(other, frame.data(), frame.size()), 6);
    EXPECT_EQ(board::controller().registerValue(board::kCameraYServo), 1550);
    // Closing the second descriptor leaves fd_ working, as the write after it shows.
    EXPECT_EQ(close(other), 0);
    send({0x91, 0x04, 0x01, 0x2C, 0x01, 0xC3});
    EXPECT_EQ(board::controller().registerValue(board::kDesireSpeed), 300);
}

}  // namespace
