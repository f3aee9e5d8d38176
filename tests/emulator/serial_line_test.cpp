// The controller's serial line as a tty client sees it: the UART's power-on
// settings, one tty shared by every open and duplicate, the access mode of the
// open, modem control and serial information.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A line-sensor read request and the controller's answer to it for pattern 0x5A.
const Bytes kRequest = {0xB1, 0x02, 0x02, 0xB5};
// The last byte of each frame is the low byte of the sum of the bytes before it: 0xB1 + 0x02 +
// 0x5A = 0x10D closes this answer with 0x0D, and 0xB1 + 0x02 + 0x02 = 0xB5 closes the request.
const Bytes kAnswer = {0xB1, 0x02, 0x5A, 0x0D};

// Descriptors of this process that are the master end of a pseudo-terminal.
std::vector<int> ptyMasters() {
    std::vector<int> found;
    // Numbers 0 to 4095 are checked through /proc/self/fd. readlink fails with -1 on a closed
    // number, so only open descriptors reach the comparison, and any above 4095 go unseen.
    for (int fd = 0; fd < 4096; ++fd) {
        char link[64];
        char target[256];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink does not terminate the text, so the string is built from the returned length n.
        const ssize_t n = readlink(link, target, sizeof target - 1);
        // A pseudo-terminal master shows /dev/ptmx as its link, so counting these tells whether
        // the line's controller end is still open.
        if (n > 0 && std::string(target, static_cast<size_t>(n)) == "/dev/ptmx") {
            found.push_back(fd);
        }
    }
    return found;
}

// A page the program may neither read nor write.
void* forbiddenPage() {
    // The static local maps the page once per process, and every test shares it. With PROT_NONE,
    // any copy the kernel makes to or from it faults, which the EFAULT test relies on.
    static void* const page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

// SetUp gives each test a reset board whose line sensor reads 0x5A, so exchange expects kAnswer.
// TearDown closes every descriptor the test recorded and then requires the master count to equal
// the one taken before the first open.
class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        board::controller().setLineSensor(0x5A);
        mastersBefore_ = ptyMasters().size();
    }
    void TearDown() override {
        for (int fd : open_) {
            close(fd);
        }
        EXPECT_EQ(ptyMasters().size(), mastersBefore_) << "the line ends with its last descriptor";
        board::reset();
    }

    // O_NOCTTY keeps the test process from taking the line as its controlling terminal. The
    // descriptor is recorded so that TearDown closes it.
    int openLine(int flags = O_RDWR | O_NOCTTY) {
        const int fd = open("/dev/ttyS2", flags);
        EXPECT_GE(fd, 0) << strerror(errno);
        open_.push_back(fd);
        return fd;
    }
    void closeLine(int fd) {
        EXPECT_EQ(close(fd), 0);
        // Removing the number stops TearDown from closing it a second time, when it may already
        // belong to another descriptor. fd must be one that openLine or track recorded.
        open_.erase(std::find(open_.begin(), open_.end(), fd));
    }
    // This adopts descriptors made some other way, such as dup or dup2, so that TearDown closes
    // them too.
    int track(int fd) {
        open_.push_back(fd);
        return fd;
    }

    static void makeRaw(int fd) {
        struct termios raw;
        ASSERT_EQ(tcgetattr(fd, &raw), 0);
        // Raw mode turns off canonical buffering and the input and output translations. Without
        // it, ICRNL would turn the 0x0D that ends kAnswer into 0x0A, and ICANON would hold input
        // until a newline arrived.
        cfmakeraw(&raw);
        ASSERT_EQ(tcsetattr(fd, TCSANOW, &raw), 0);
    }

    // The controller's answer to a request sent on `fd`, read back on `fd`.
    static Bytes exchange(int fd) {
        // A short or failed write gives an empty result, and that never equals kAnswer.
        if (write(fd, kRequest.data(), kRequest.size()) != ssize_t(kRequest.size())) {
            return {};
        }
        Bytes bytes;
        struct pollfd p = {fd, POLLIN, 0};
        // Reading stops once four bytes have arrived, or when 2000 ms pass with nothing to read.
        // The timeout starts again on each poll, and whatever has been collected is returned.
        while (bytes.size() < kAnswer.size() && poll(&p, 1, 2000) > 0) {
            uint8_t chunk[16];
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // The number of pty masters open before the test opened the line.
    size_t mastersBefore_ = 0;
    // Descriptors TearDown still has to close.
    std::vector<int> open_;
};

TEST_F(SerialLine, StartsAtTheUartPowerOnSettingsAndKeepsTheLastOnes) {
    const int fd = openLine();
    struct termios line;
    ASSERT_EQ(tcgetattr(fd, &line), 0);
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetispeed(&line), static_cast<speed_t>(B9600));
    // Only these control bits are compared, so the speed bits held in c_cflag do not matter here.
    // c_iflag and c_oflag, by contrast, must match exactly.
    EXPECT_EQ(line.c_cflag & (CSIZE | PARENB | CSTOPB | CREAD | HUPCL | CLOCAL | CRTSCTS),
              static_cast<tcflag_t>(CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(ICRNL | IXON));
    EXPECT_EQ(line.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(line.c_lflag & (ISIG | ICANON | ECHO | IEXTEN),
              static_cast<tcflag_t>(ISIG | ICANON | ECHO | IEXTEN));
    EXPECT_EQ(line.c_cc[VINTR], 003);
    EXPECT_EQ(line.c_cc[VMIN], 1);

    // The kernel keeps a tty's settings from one open to the next.
    makeRaw(fd);
    cfsetospeed(&line, B19200);
    closeLine(fd);
    const int again = openLine();
    ASSERT_EQ(tcgetattr(again, &line), 0);
    // The raw setting made before the close is still there on the new open.
    EXPECT_EQ(line.c_lflag & ICANON, 0u);
    closeLine(again);

    // Resetting the board restores the power-on settings, so canonical mode comes back.
    board::reset();
    const int afterReset = openLine();
    ASSERT_EQ(tcgetattr(afterReset, &line), 0);
    EXPECT_NE(line.c_lflag & ICANON, 0u) << "power-on again";
}

// name labels the case in test names and in failure output, copy makes the duplicate, and
// closeOnExec is the FD_CLOEXEC state the copy must have.
struct DuplicateCase {
    const char* name;
    std::function<int(int)> copy;
    bool closeOnExec;
};

// This makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const DuplicateCase& c, std::ostream* os) { *os << c.name; }

// dup2 and dup3 go to the fixed numbers 40 and 41, and F_DUPFD takes the lowest free number from
// 42 up. Only dup3 with O_CLOEXEC and F_DUPFD_CLOEXEC set close-on-exec.
const DuplicateCase kDuplicates[] = {
    {"dup", [](int fd) { return dup(fd); }, false},
    {"dup2", [](int fd) { return dup2(fd, 40); }, false},
    {"dup3", [](int fd) { return dup3(fd, 41, O_CLOEXEC); }, true},
    {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 42); }, false},
    {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }, true},
};

class SerialDuplicate : public SerialLine, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(SerialDuplicate, KeepsTheLineAfterTheOriginalIsClosed) {
    const int fd = openLine();
    makeRaw(fd);
    // Closing the original afterwards leaves the copy as the line's only descriptor.
    const int copy = track(GetParam().copy(fd));
    ASSERT_GE(copy, 0) << strerror(errno);
    EXPECT_EQ((fcntl(copy, F_GETFD) & FD_CLOEXEC) != 0, GetParam().closeOnExec);
    closeLine(fd);

    EXPECT_EQ(exchange(copy), kAnswer) << "the controller still answers on the duplicate";
    struct termios line;
    ASSERT_EQ(tcgetattr(copy, &line), 0) << strerror(errno);
    EXPECT_EQ(line.c_lflag & ICANON, 0u) << "the same tty, raw as set through the original";
    // Exactly one command is logged, the request sent by exchange, so duplicating and closing sent
    // nothing to the controller.
    ASSERT_EQ(board::controller().commands().size(), 1u);
}

// Each instantiated test is named after its case, for example Duplicates/SerialDuplicate.dup2.
INSTANTIATE_TEST_SUITE_P(Duplicates, SerialDuplicate, ::testing::ValuesIn(kDuplicates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SerialLine, EveryOpenIsTheSameTty) {
    const int first = openLine();
    // The second open is non-blocking, and making it raw must change the settings the first
    // descriptor sees.
    const int second = openLine(O_RDWR | O_NOCTTY | O_NONBLOCK);
    makeRaw(second);
    struct termios line;
    ASSERT_EQ(tcgetattr(first, &line), 0);
    EXPECT_EQ(line.c_lflag & ICANON, 0u);
    EXPECT_EQ(exchange(first), kAnswer);
    closeLine(first);
    // Closing the first descriptor leaves the second one working.
    EXPECT_EQ(exchange(second), kAnswer);
}

TEST_F(SerialLine, DescriptorDup2dOverIsClosedFirst) {
    const int fd = openLine();
    const int null = open("/dev/null", O_WRONLY);
    ASSERT_GE(null, 0);
    // dup2 closes the line's descriptor before it reuses the number, so the number now refers to
    // /dev/null.
    ASSERT_EQ(dup2(null, fd), fd);
    close(null);
    EXPECT_EQ(write(fd, kRequest.data(), kRequest.size()), ssize_t(kRequest.size()));
    EXPECT_TRUE(board::controller().commands().empty()) << "the number is /dev/null's now";
    EXPECT_EQ(ptyMasters().size(), mastersBefore_) << "and the line went with it";

    errno = 0;
    // 12345 is not an open number, so dup2 fails with EBADF before anything happens to fd.
    EXPECT_EQ(dup2(12345, fd), -1) << "a failing dup2 closes nothing";
    EXPECT_EQ(errno, EBADF);
    // A result of 0 means fd is still open, with close-on-exec clear.
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
}

// How many of the numbers a program uses are taken.
int lowDescriptorsInUse() {
    int used = 0;
    // F_GETFD returns -1 on a closed number, so each of 0 to 255 adds one only when it is open.
    for (int fd = 0; fd < 256; ++fd) {
        used += fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
    }
    return used;
}

TEST_F(SerialLine, ControllerEndIsOutOfTheProgramsReach) {
    const int usedBefore = lowDescriptorsInUse();
    const int fd = openLine();
    EXPECT_EQ(lowDescriptorsInUse(), usedBefore + 1) << "the line takes one number, the program's";
    makeRaw(fd);
    const std::vector<int> masters = ptyMasters();
    ASSERT_EQ(masters.size(), mastersBefore_ + 1);
    // The scan runs upward, so the last entry is the highest-numbered master.
    const int master = masters.back();
    EXPECT_GT(master, 256) << "above the numbers a program uses";
    EXPECT_NE(fcntl(master, F_GETFD) & FD_CLOEXEC, 0);

    struct {
        const char* name;
        std::function<int()> call;
    } const refused[] = {
        {"close", [&] { return close(master); }},
        {"dup", [&] { return dup(master); }},
        {"dup2 from", [&] { return dup2(master, 50); }},
        {"F_DUPFD", [&] { return fcntl(master, F_DUPFD, 0); }},
    };
    // Each call must fail with EBADF as if the number were closed, although /proc still lists it
    // as a master.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        errno = 0;
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(exchange(fd), kAnswer);
    // Closing a range closes around it; a descriptor of the line in the range
    // goes through the model, as close does.
    const int copy = dup(fd);
    // Closing the numbers either side of the master and the master itself still reports success,
    // yet the exchange below keeps working.
    ASSERT_EQ(close_range(master - 1, master + 1, 0), 0);
    // This closes the untracked duplicate, the same way close would.
    ASSERT_EQ(close_range(copy, copy, 0), 0);
    EXPECT_EQ(exchange(fd), kAnswer);

    // The program may take the number over: the controller's end moves.
    const int null = open("/dev/null", O_RDONLY);
    ASSERT_EQ(dup2(null, master), master);
    close(null);
    // The number now holds /dev/null, so TearDown has to close it.
    track(master);
    EXPECT_EQ(exchange(fd), kAnswer);
}

TEST_F(SerialLine, AccessModeOfTheOpenHolds) {
    struct {
        int mode;
        int readError;   // after a read with nothing received: EAGAIN when allowed
        int writeError;  // 0: the write goes through
    } const cases[] = {
        {O_RDONLY, EAGAIN, EBADF},
        {O_WRONLY, EBADF, 0},
        {O_RDWR, EAGAIN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // O_NONBLOCK makes a read with nothing received return at once, rather than wait.
        const int fd = openLine(c.mode | O_NOCTTY | O_NONBLOCK);
        uint8_t byte = 0;
        errno = 0;
        EXPECT_EQ(read(fd, &byte, 1), -1);
        EXPECT_EQ(errno, c.readError);
        errno = 0;
        // A one-byte newline write returns 1 when the mode allows writing, and -1 when it does
        // not.
        EXPECT_EQ(write(fd, "\n", 1), c.writeError == 0 ? 1 : -1);
        EXPECT_EQ(errno, c.writeError);
        closeLine(fd);
    }
}

TEST_F(SerialLine, ModemControlAsTheUartDrivesIt) {
    const int fd = openLine();
    const int inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;
    constexpr int kLoop = 0x8000;
    struct {
        unsigned long request;
        int bits;
        int status;  // TIOCMGET after the request
    } const steps[] = {
        {TIOCMBIS, 0, TIOCM_DTR | TIOCM_RTS | inputs},  // raised when the port opened
        {TIOCMBIC, TIOCM_DTR, TIOCM_RTS | inputs},
        {TIOCMBIS, TIOCM_DTR | TIOCM_CTS, TIOCM_DTR | TIOCM_RTS | inputs},  // inputs are not the program's
        {TIOCMSET, 0, inputs},
        {TIOCMSET, TIOCM_DTR | kLoop, TIOCM_DTR | kLoop | TIOCM_DSR},  // loopback: DTR comes back as DSR
    };
    // The steps run in order and each expected status builds on the one before. The first step,
    // which sets no bits, reads the state the port had at open. Setting CTS changes nothing,
    // because it was already set as an input. TIOCMSET 0 clears DTR and RTS but leaves the inputs.
    // In loopback with RTS clear, only DTR, the loop bit and the DSR that follows DTR remain.
    for (const auto& s : steps) {
        SCOPED_TRACE(s.status);
        ASSERT_EQ(ioctl(fd, s.request, &s.bits), 0);
        int status = 0;
        ASSERT_EQ(ioctl(fd, TIOCMGET, &status), 0);
        EXPECT_EQ(status, s.status);
    }
}

TEST_F(SerialLine, SerialInformationOfTheBoardsUart) {
    const int fd = openLine(O_RDONLY | O_NOCTTY | O_NONBLOCK);
    struct serial_struct info;
    // A non-zero fill means any field the ioctl leaves unwritten keeps the fill, which the hub6
    // check would catch.
    memset(&info, 0xA5, sizeof info);
    ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &info), 0);
    EXPECT_EQ(info.type, PORT_8250);
    EXPECT_EQ(info.line, 2);
    EXPECT_EQ(info.baud_base, 3000000) << "48 MHz / 16";
    EXPECT_EQ(info.io_type, SERIAL_IO_MEM);
    EXPECT_EQ(info.port, 0u);
    EXPECT_EQ(info.custom_divisor, 0);
    EXPECT_EQ(info.hub6, 0) << "nothing left from the caller's record";

    // A user may change the speed flags and the divisor, not the hardware.
    struct {
        const char* name;
        void (*change)(serial_struct&);
        int error;
    } const changes[] = {
        {"spd_hi", [](serial_struct& s) { s.flags |= ASYNC_SPD_HI; }, 0},
        {"divisor", [](serial_struct& s) { s.custom_divisor = 13; }, 0},
        {"irq", [](serial_struct& s) { s.irq = 5; }, EPERM},
        {"baud_base", [](serial_struct& s) { s.baud_base = 115200; }, EPERM},
        {"skip_test", [](serial_struct& s) { s.flags |= ASYNC_SKIP_TEST; }, EPERM},
    };
    // Each row starts from the record as it stands, so an accepted change stays for the rows after
    // it. A refused change must leave the record byte for byte as it was. An accepted one must
    // read back exactly as written.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        struct serial_struct before;
        ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &before), 0);
        struct serial_struct wanted = before;
        c.change(wanted);
        errno = 0;
        EXPECT_EQ(ioctl(fd, TIOCSSERIAL, &wanted), c.error == 0 ? 0 : -1);
        EXPECT_EQ(errno, c.error);
        struct serial_struct after;
        ASSERT_EQ(ioctl(fd, TIOCGSERIAL, &after), 0);
        EXPECT_EQ(memcmp(&after, c.error == 0 ? &wanted : &before, sizeof after), 0);
    }
}

TEST_F(SerialLine, BadPointersFailWithEfault) {
    const int fd = openLine();
    // Each of the six requests is tried with both a null pointer and a page the process cannot
    // touch.
    for (unsigned long request : {TIOCMGET, TIOCMSET, TIOCMBIS, TIOCMBIC, TIOCGSERIAL, TIOCSSERIAL}) {
        SCOPED_TRACE(request);
        for (void* bad : {static_cast<void*>(nullptr), forbiddenPage()}) {
            errno = 0;
            EXPECT_EQ(ioctl(fd, request, bad), -1);
            EXPECT_EQ(errno, EFAULT);
        }
    }
    int status = 0;
    EXPECT_EQ(ioctl(fd, TIOCMGET, &status), 0) << "the line is still fine";
}

}  // namespace
