// The distance converter model, driven with the i2c-dev calls.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "board.h"

namespace {

class ConverterBus : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        // Each test starts with a fresh board and an open bus descriptor, which TearDown closes.
        fd_ = open("/dev/i2c-2", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        close(fd_);
        board::reset();
    }

    // Result bytes of one conversion with `command`, or {-1, errno}.
    std::pair<int, int> convert(uint8_t command) {
        // One command byte is written and two result bytes are read, high byte first: 0x01 and
        // 0x23 give 0x123.
        if (write(fd_, &command, 1) != 1) return {-1, errno};
        uint8_t result[2];
        if (read(fd_, result, 2) != 2) return {-1, errno};
        return {result[0] << 8 | result[1], 0};
    }

    int fd_ = -1;
};

// Any 7-bit address is accepted, but only 0x4B answers. Without a selected address, and with 0x00
// or 0x4A, a transfer fails with EREMOTEIO. 0x80 is out of range and fails with EINVAL, keeping
// 0x00. A refused address gives EBUSY unless I2C_SLAVE_FORCE is used.
TEST_F(ConverterBus, AnyAddressIsTakenOnlyTheConverterAnswers) {
    board::converter().setChannel(1, 0x123);
    EXPECT_EQ(convert(0x8C), std::make_pair(-1, EREMOTEIO)) << "no address selected: nobody acknowledges";
    struct {
        unsigned long request;
        unsigned long address;
        bool refused;
        int selectError;    // 0: taken
        int transferError;  // after it, 0: the conversion is read
    } const cases[] = {
        {I2C_SLAVE, 0x4A, false, 0, EREMOTEIO},
        {I2C_SLAVE, 0x00, false, 0, EREMOTEIO},
        {I2C_SLAVE, 0x80, false, EINVAL, EREMOTEIO},  // the previous address stays
        {I2C_SLAVE, 0x4B, true, EBUSY, EREMOTEIO},
        {I2C_SLAVE_FORCE, 0x4B, true, 0, 0},  // forcing takes a busy address
        {I2C_SLAVE, 0x4B, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        board::converter().refuseAddress(c.refused);
        errno = 0;
        EXPECT_EQ(ioctl(fd_, c.request, c.address), c.selectError == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.selectError);
        EXPECT_EQ(convert(0x8C),
                  c.transferError == 0 ? std::make_pair(0x123, 0) : std::make_pair(-1, c.transferError));
    }
    EXPECT_EQ(board::converter().selectedAddress(), 0x4Bu);
}

TEST_F(ConverterBus, CommandByteSelectsTheInput) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    for (int channel = 1; channel <= 6; ++channel)
        board::converter().setChannel(channel, 0x100 * channel + channel);
    struct {
        uint8_t command;
        int input;  // -1: differential pair, not wired
    } const commands[] = {
        {0x8C, 0}, {0xCC, 1}, {0x9C, 2},  {0xDC, 3},  {0xAC, 4}, {0xEC, 5},
        {0xBC, 6}, {0xFC, 7}, {0x0C, -1}, {0x4C, -1}, {0x84, 0},  // reference off: still input 0
    };
    for (const auto& c : commands) {
        SCOPED_TRACE(static_cast<int>(c.command));
        // Input i reads channel i + 1. Inputs 6 and 7, and the differential commands, read 0.
        const int expected = c.input >= 0 && c.input < 6 ? 0x100 * (c.input + 1) + c.input + 1 : 0;
        EXPECT_EQ(convert(c.command), std::make_pair(expected, 0));
        const auto bus = board::converter().transfers();
        ASSERT_FALSE(bus.empty());
        // The second-to-last bus record holds the command byte and the input it decoded.
        EXPECT_EQ(bus[bus.size() - 2].command, c.command);
        EXPECT_EQ(bus[bus.size() - 2].input, c.input);
    }
}

TEST_F(ConverterBus, CountsAreTwelveBitAndRawBytesExact) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    // Only channels 1 to 6 can be set. Counts are clamped to 12 bits, so 5000 reads as 0x0FFF and
    // -3 as 0. setResultBytes skips the clamp and yields 0xF123.
    EXPECT_FALSE(board::converter().setChannel(0, 1));
    EXPECT_FALSE(board::converter().setChannel(7, 1));
    board::converter().setChannel(1, 5000);
    EXPECT_EQ(convert(0x8C).first, 0x0FFF);
    board::converter().setChannel(1, -3);
    EXPECT_EQ(convert(0x8C).first, 0);
    board::converter().setResultBytes(1, 0xF1, 0x23);
    EXPECT_EQ(convert(0x8C).first, 0xF123);
}

TEST_F(ConverterBus, FailedReadsAsAsked) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    board::converter().setChannel(1, 0xABC);
    uint8_t command = 0x8C;
    ASSERT_EQ(write(fd_, &command, 1), 1);
    // A short read returns only the high byte, 0x0A of 0xABC. Two failed reads give EIO, and the
    // next read still returns the same conversion, low byte 0xBC, without a new command.
    board::converter().failNextReads(1, board::ConverterFailure::ShortRead);
    uint8_t result[2] = {};
    EXPECT_EQ(read(fd_, result, 2), 1);
    EXPECT_EQ(result[0], 0x0A);
    board::converter().failNextReads(2, board::ConverterFailure::Error);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(read(fd_, result, 2), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(read(fd_, result, 2), 2);
    EXPECT_EQ(result[1], 0xBC);
}

}  // namespace
