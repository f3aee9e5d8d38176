// The converter's bus through the i2c-dev requests that i2c-tools use: the
// adapter's functionality, I2C_RDWR messages, SMBus transactions, and the
// errors the kernel gives for bad requests and pointers.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Maps one anonymous PROT_NONE page on the first call and returns that same address on every later
// call, because the function-local static is initialised once. The page is never unmapped, so any
// read or write through it faults for the whole test run. Tests pass it wherever the kernel must
// copy from or to the caller, and expect EFAULT.
void* forbiddenPage() {
    static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// Each test starts from a reset board with two converter results loaded and /dev/i2c-2 open
// read-write. TearDown resets the board again, so transfers recorded in one test never show up in
// the next.
class I2cDev : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        // The tests below read 0x0A,0xBC after sending command 0x8C and 0x01,0x23 after sending
        // command 0xCC; the expected values in every test come from these two calls.
        board::converter().setResultBytes(1, 0x0A, 0xBC);
        board::converter().setResultBytes(2, 0x01, 0x23);
        fd_ = open("/dev/i2c-2", O_RDWR);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        close(fd_);
        board::reset();
    }

    int fd_ = -1;
};

// I2C_FUNCS fills one bitmask. Each row checks a single bit, and SCOPED_TRACE prints that bit's
// value, so a failure names the function that was wrong.
TEST_F(I2cDev, FunctionalityOfAPlainI2cAdapterWithSmbusEmulation) {
    unsigned long functions = 0;
    ASSERT_EQ(ioctl(fd_, I2C_FUNCS, &functions), 0);
    struct {
        unsigned long bit;
        bool offered;
    } const bits[] = {
        {I2C_FUNC_I2C, true},
        {I2C_FUNC_SMBUS_READ_BYTE, true},
        {I2C_FUNC_SMBUS_READ_WORD_DATA, true},
        {I2C_FUNC_SMBUS_I2C_BLOCK, true},
        {I2C_FUNC_PROTOCOL_MANGLING, true},
        {I2C_FUNC_SMBUS_QUICK, false},  // no empty messages
        {I2C_FUNC_SMBUS_READ_BLOCK_DATA, false},
        {I2C_FUNC_10BIT_ADDR, false},
    };
    for (const auto& b : bits) {
        SCOPED_TRACE(b.bit);
        EXPECT_EQ((functions & b.bit) != 0, b.offered);
    }
}

// One I2C_RDWR request: messages of (address, flags, bytes); read messages come
// back with what was read.
struct Transfer {
    // Messages and buffers are parallel by index: message i reads into or writes from buffers[i].
    std::vector<i2c_msg> messages;
    std::vector<Bytes> buffers;

    // The message gets no length or pointer here, only in run, after every add has finished
    // growing the vectors. Returns *this so calls can be chained.
    Transfer& add(uint16_t address, uint16_t flags, Bytes bytes) {
        buffers.push_back(std::move(bytes));
        messages.push_back(i2c_msg{address, flags, 0, nullptr});
        return *this;
    }
    // The length is narrowed to 16 bits because i2c_msg.len is a uint16_t. On success the ioctl
    // returns the number of messages carried out; on failure it returns -1 with errno set.
    int run(int fd) {
        for (size_t i = 0; i < messages.size(); ++i) {
            messages[i].len = static_cast<uint16_t>(buffers[i].size());
            messages[i].buf = buffers[i].data();
        }
        i2c_rdwr_ioctl_data request{messages.data(), static_cast<uint32_t>(messages.size())};
        return ioctl(fd, I2C_RDWR, &request);
    }
};

// I2C_SLAVE picks address 0x20, but every I2C_RDWR message carries its own address, so the
// messages to 0x4B still reach the converter. Writing 0x8C and then reading four bytes gives the
// two result bytes twice.
TEST_F(I2cDev, MessagesReachTheConverterWhateverAddressIsSelected) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x20ul), 0);
    Transfer conversion;
    conversion.add(0x4B, 0, {0x8C}).add(0x4B, I2C_M_RD, Bytes(4));
    EXPECT_EQ(conversion.run(fd_), 2);
    EXPECT_EQ(conversion.buffers[1], (Bytes{0x0A, 0xBC, 0x0A, 0xBC}))
        << "the result, again as long as clocked";

    // The read from 0x50 gets no acknowledge, so the whole request fails with EREMOTEIO. Its first
    // message, which writes 0xCC, has still been sent by then.
    Transfer nobody;
    nobody.add(0x4B, 0, {0xCC}).add(0x50, I2C_M_RD, Bytes(2, 0));
    errno = 0;
    EXPECT_EQ(nobody.run(fd_), -1);
    EXPECT_EQ(errno, EREMOTEIO);

    // With I2C_M_IGNORE_NAK the unanswered read at 0x50 counts as done and returns 0xFF. The next
    // read from 0x4B gets 0x01,0x23, so the 0xCC sent by the failed request above still selects
    // the result.
    Transfer ignored;
    ignored.add(0x50, I2C_M_IGNORE_NAK | I2C_M_RD, Bytes(1, 0)).add(0x4B, I2C_M_RD, Bytes(2));
    EXPECT_EQ(ignored.run(fd_), 2);
    EXPECT_EQ(ignored.buffers[0], Bytes{0xFF}) << "nobody drove the bus";
    EXPECT_EQ(ignored.buffers[1], (Bytes{0x01, 0x23})) << "input 1, selected by the message NACKed before";
}

// Each request is paired by index with an errno in errors. The rejections are: a null message
// array, zero messages, one message more than I2C_RDWR_IOCTL_MAX_MSGS, a length the ioctl refuses,
// a message array in the forbidden page, a write whose buffer is in that page, a read with
// I2C_M_RECV_LEN, and a zero-length write.
TEST_F(I2cDev, BadMessageRequestsFailBeforeTheBusIsTouched) {
    i2c_msg message{0x4B, I2C_M_RD, 2, nullptr};
    uint8_t buffer[2];
    message.buf = buffer;
    std::vector<i2c_msg> tooMany(I2C_RDWR_IOCTL_MAX_MSGS + 1, message);
    i2c_msg empty{0x4B, 0, 0, buffer};
    // The length is refused before the two-byte buffer would be used, so the undersized buffer is
    // never written.
    i2c_msg huge{0x4B, I2C_M_RD, 8193, buffer};
    i2c_msg unreadable{0x4B, 0, 1, static_cast<uint8_t*>(forbiddenPage())};
    i2c_msg countedRead{0x4B, I2C_M_RD | I2C_M_RECV_LEN, 2, buffer};
    i2c_rdwr_ioctl_data requests[] = {
        {nullptr, 1},
        {&message, 0},
        {tooMany.data(), static_cast<uint32_t>(tooMany.size())},
        {&huge, 1},
        {static_cast<i2c_msg*>(forbiddenPage()), 1},
        {&unreadable, 1},
        {&countedRead, 1},
        {&empty, 1},
    };
    // The last entry is EOPNOTSUPP rather than EINVAL: a zero-length message is the same thing
    // I2C_FUNC_SMBUS_QUICK is missing for.
    const int errors[] = {EINVAL, EINVAL, EINVAL, EINVAL, EFAULT, EFAULT, EINVAL, EOPNOTSUPP};
    for (size_t i = 0; i < std::size(requests); ++i) {
        SCOPED_TRACE(i);
        errno = 0;
        EXPECT_EQ(ioctl(fd_, I2C_RDWR, &requests[i]), -1);
        EXPECT_EQ(errno, errors[i]);
    }
    errno = 0;
    EXPECT_EQ(ioctl(fd_, I2C_RDWR, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    // None of the rejected requests, not even the ones that fail partway through the checks, left
    // a transfer at the converter.
    EXPECT_TRUE(board::converter().transfers().empty());
}

// One parameterised SMBus case. data goes into the ioctl, and the whole union must afterwards
// equal expected, including on failure, where it has to be left untouched.
struct SmbusCase {
    const char* name;
    uint8_t readWrite;
    uint8_t command;
    uint32_t size;
    i2c_smbus_data data;  // in: what the caller passes
    int error;            // 0: done
    i2c_smbus_data expected;
};

// Each helper zeroes the whole union first, so the byte-for-byte memcmp in the test compares only
// the bytes a case sets.
i2c_smbus_data byteData(uint8_t byte) {
    i2c_smbus_data data = {};
    data.byte = byte;
    return data;
}
i2c_smbus_data wordData(uint16_t word) {
    i2c_smbus_data data = {};
    data.word = word;
    return data;
}
// For block transfers data.block[0] is the byte count, so blockData({3}) asks for three bytes.
i2c_smbus_data blockData(Bytes bytes) {
    i2c_smbus_data data = {};
    std::copy(bytes.begin(), bytes.end(), data.block);
    return data;
}

// gtest calls this to print a parameter, so a failure shows the case name instead of a dump of the
// union's bytes.
void PrintTo(const SmbusCase& c, std::ostream* os) { *os << c.name; }

// Worked cases: ReadI2cBlock asks for 3 bytes and gets 0x0A,0xBC,0x0A, the result repeating for as
// long as the bus is clocked. ProcessCall writes word 0x1234 with command 0xCC and reads back
// 0x01,0x23, which gives 0x2301. BlockLongerThan32 fails on a count of 33 and keeps its data.
const SmbusCase kSmbus[] = {
    // The word arrives least significant byte first: the converter's first byte low.
    {"ReadWordData", I2C_SMBUS_READ, 0x8C, I2C_SMBUS_WORD_DATA, {}, 0, wordData(0xBC0A)},
    {"ReadByteData", I2C_SMBUS_READ, 0xCC, I2C_SMBUS_BYTE_DATA, {}, 0, byteData(0x01)},
    {"ReadI2cBlock", I2C_SMBUS_READ, 0x8C, I2C_SMBUS_I2C_BLOCK_DATA, blockData({3}), 0,
     blockData({3, 0x0A, 0xBC, 0x0A})},
    {"WriteByteData", I2C_SMBUS_WRITE, 0x8C, I2C_SMBUS_BYTE_DATA, byteData(0x55), 0, byteData(0x55)},
    {"ProcessCall", I2C_SMBUS_WRITE, 0xCC, I2C_SMBUS_PROC_CALL, wordData(0x1234), 0, wordData(0x2301)},
    {"QuickNeedsAnEmptyMessage", I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, {}, EOPNOTSUPP, {}},
    {"BlockReadLengthFromDevice", I2C_SMBUS_READ, 0x8C, I2C_SMBUS_BLOCK_DATA, {}, EOPNOTSUPP, {}},
    {"BlockLongerThan32", I2C_SMBUS_WRITE, 0x8C, I2C_SMBUS_I2C_BLOCK_DATA, blockData({33}), EINVAL,
     blockData({33})},
    {"UnknownSize", I2C_SMBUS_READ, 0x8C, 99, {}, EINVAL, {}},
    {"UnknownDirection", 2, 0x8C, I2C_SMBUS_BYTE, {}, EINVAL, {}},
};

// Combines the fixture with the SmbusCase parameter; it adds no members of its own.
class I2cSmbus : public I2cDev, public ::testing::WithParamInterface<SmbusCase> {};

TEST_P(I2cSmbus, EmulatedWithMessagesToTheConverter) {
    const SmbusCase& c = GetParam();
    // Unlike I2C_RDWR, I2C_SMBUS has no address field, so the converter's 0x4B must be selected
    // first.
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    i2c_smbus_data data = c.data;
    i2c_smbus_ioctl_data request{c.readWrite, c.command, c.size, &data};
    errno = 0;
    EXPECT_EQ(ioctl(fd_, I2C_SMBUS, &request), c.error == 0 ? 0 : -1);
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(memcmp(&data, &c.expected, sizeof data), 0);
    // On success the first recorded transfer must carry the case's command; on failure the
    // converter must have seen nothing.
    const auto bus = board::converter().transfers();
    if (c.error == 0) {
        ASSERT_FALSE(bus.empty());
        EXPECT_EQ(bus[0].command, c.command) << "the command byte goes first";
    } else {
        EXPECT_TRUE(bus.empty());
    }
}

// Names each instance after its case, for example Transactions/I2cSmbus.ReadWordData.
INSTANTIATE_TEST_SUITE_P(Transactions, I2cSmbus, ::testing::ValuesIn(kSmbus),
                         [](const auto& info) { return std::string(info.param.name); });

// The cases in order: a null argument, an argument inside the forbidden page, a word read with no
// data pointer, a data pointer into the forbidden page, and a byte write with no data. The byte
// write succeeds because I2C_SMBUS_BYTE in the write direction sends only the command byte.
TEST_F(I2cDev, SmbusRequestsCheckTheirPointersAndAddress) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    i2c_smbus_ioctl_data noData{I2C_SMBUS_READ, 0x8C, I2C_SMBUS_WORD_DATA, nullptr};
    i2c_smbus_ioctl_data badData{I2C_SMBUS_READ, 0x8C, I2C_SMBUS_WORD_DATA,
                                 static_cast<i2c_smbus_data*>(forbiddenPage())};
    i2c_smbus_ioctl_data byteWrite{I2C_SMBUS_WRITE, 0x8C, I2C_SMBUS_BYTE, nullptr};  // needs no data
    struct {
        void* arg;
        int error;
    } const cases[] = {
        {nullptr, EFAULT}, {forbiddenPage(), EFAULT}, {&noData, EINVAL}, {&badData, EFAULT}, {&byteWrite, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        errno = 0;
        EXPECT_EQ(ioctl(fd_, I2C_SMBUS, c.arg), c.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.error);
    }
    // With an address where no device answers, a valid word read fails with EREMOTEIO instead of
    // EINVAL or EFAULT.
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Aul), 0);
    i2c_smbus_data data = {};
    i2c_smbus_ioctl_data read{I2C_SMBUS_READ, 0x8C, I2C_SMBUS_WORD_DATA, &data};
    errno = 0;
    EXPECT_EQ(ioctl(fd_, I2C_SMBUS, &read), -1);
    EXPECT_EQ(errno, EREMOTEIO);
}

// I2C_FUNCS must not be written into the forbidden page. Zero-length reads and writes fail with
// EOPNOTSUPP, the same as empty I2C_RDWR messages.
TEST_F(I2cDev, PlainCallsCheckPointersAndLengths) {
    ASSERT_EQ(ioctl(fd_, I2C_SLAVE, 0x4Bul), 0);
    unsigned long* badFunctions = static_cast<unsigned long*>(forbiddenPage());
    errno = 0;
    EXPECT_EQ(ioctl(fd_, I2C_FUNCS, badFunctions), -1);
    EXPECT_EQ(errno, EFAULT);
    struct {
        const char* name;
        std::function<ssize_t()> call;
        int error;
    } const cases[] = {
        {"write from a bad buffer", [&] { return write(fd_, forbiddenPage(), 1); }, EFAULT},
        {"empty write", [&] { return write(fd_, "", 0); }, EOPNOTSUPP},
        {"empty read", [&] { return read(fd_, nullptr, 0); }, EOPNOTSUPP},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, c.error);
    }
    // The selected command outlives the failed read that follows: reading three bytes gives
    // 0x0A,0xBC,0x0A, the third byte starting the result over.
    uint8_t command = 0x8C;
    ASSERT_EQ(write(fd_, &command, 1), 1);
    errno = 0;
    EXPECT_EQ(read(fd_, forbiddenPage(), 2), -1);
    EXPECT_EQ(errno, EFAULT);
    uint8_t result[3] = {};
    EXPECT_EQ(read(fd_, result, 3), 3) << "the bus clocks as many bytes as asked";
    EXPECT_EQ(result[2], 0x0A);
}

// dup shares one open file description, so I2C_SLAVE set through copy applies to fd_ too. fd_ is
// then closed and replaced by copy, so TearDown closes the descriptor that is still open.
TEST_F(I2cDev, DuplicatesShareTheSelectedAddress) {
    const int copy = dup(fd_);
    ASSERT_GE(copy, 0);
    ASSERT_EQ(ioctl(copy, I2C_SLAVE, 0x4Bul), 0);
    uint8_t command = 0x8C;
    EXPECT_EQ(write(fd_, &command, 1), 1) << "selected through the duplicate";
    close(fd_);
    fd_ = copy;
    uint8_t result[2] = {};
    EXPECT_EQ(read(copy, result, 2), 2);
    EXPECT_EQ(result[1], 0xBC);
}

}  // namespace
