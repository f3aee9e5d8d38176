#include "vehicle_controller.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/core.h"
#include "core/real.h"
#include "core/user_memory.h"

namespace board {
namespace {

constexpr Node kNodes[] = {{"/dev/ttyS2", S_IFCHR | 0660, deviceNumber(4, 66)}};

constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kReadLength = 2;

// The controller's registers: command byte, value width on the wire, writable.
struct Register {
    uint8_t command;
    uint8_t width;
    bool writable;
};

constexpr Register kRegisters[] = {
    {kSpeedControlOnOff, 1, true},
    {kDesireSpeed, 2, true},
    {kSpeedPIDProportional, 1, true},
    {kSpeedPIDIntegral, 1, true},
    {kSpeedPIDDifferential, 1, true},
    {kPositionControlOnOff, 1, true},
    {kDesireEncoderCount, 4, true},
    {kPositionProportionPoint, 1, true},
    {kCarLight, 1, true},
    {kWinker, 1, true},
    {kAlarm, 1, true},
    {kSteering, 2, true},
    {kCameraXServo, 2, true},
    {kCameraYServo, 2, true},
    {kEncoderCounter, 4, true},
    {kLineSensor, 1, false},
};

const Register* findRegister(uint8_t command) {
    for (const Register& reg : kRegisters) {
        if (reg.command == command) {
            return &reg;
        }
    }
    return nullptr;
}

// The value as a register of `width` bytes holds it.
int32_t narrow(int32_t value, int width) {
    switch (width) {
        case 1:
            return value & 0xFF;
        case 2:
            return static_cast<int16_t>(static_cast<uint16_t>(value));
        default:
            return value;
    }
}

int32_t decode(const uint8_t* bytes, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return narrow(static_cast<int32_t>(value), width);
}

uint8_t checksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum);
}

bool readable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

void sleepReal(int64_t us) {
    const struct timespec ts = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    real::nanosleep(&ts, nullptr);
}

const char* accessName(Access access) {
    switch (access) {
        case Access::Write:
            return "write";
        case Access::Read:
            return "read";
        default:
            return "invalid";
    }
}

// The tty settings a board UART starts with: the kernel's standard cooked
// settings, at the 9600 baud 8N1 the serial core gives its ports.
constexpr tcflag_t kPowerOnInput = ICRNL | IXON;
constexpr tcflag_t kPowerOnOutput = OPOST | ONLCR;
constexpr tcflag_t kPowerOnControl = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
constexpr tcflag_t kPowerOnLocal = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
constexpr struct {
    int index;
    cc_t value;
} kPowerOnCharacters[] = {
    {VINTR, 003},    {VQUIT, 034},   {VERASE, 0177}, {VKILL, 025}, {VEOF, 004},
    {VMIN, 1},       {VSTART, 021},  {VSTOP, 023},   {VSUSP, 032}, {VREPRINT, 022},
    {VDISCARD, 017}, {VWERASE, 027}, {VLNEXT, 026},
};

// What the port tells TIOCGSERIAL: the OMAP UART as the 8250 driver registers it
// (it calls the port a plain 8250, its own FIFO handling aside), UART3 of the
// SoC at its physical address, 48 MHz functional clock.
constexpr int kLine = 2;
constexpr int kIrq = 46;  // the board's interrupt numbering; any value is as good to a client
constexpr int kFifoSize = 64;
constexpr int kBaudBase = 48000000 / 16;
constexpr uintptr_t kRegisterBase = 0x48020000;
constexpr unsigned short kRegisterShift = 2;
constexpr unsigned short kCloseDelay = 50;     // 0.5 s, in hundredths
constexpr unsigned short kClosingWait = 3000;  // 30 s, in hundredths
// The port's flags as the serial core keeps them: fixed port, autoconfigured at
// boot, fixed type, hardware and software flow control in the UART.
constexpr int kPortFlags = (1 << 29) | (1 << 28) | (1 << 27) | (1 << 22) | (1 << 21);

// The UART's extra modem-control bits (<asm-generic/termios.h>; the C library's
// headers stop at the RS-232 lines).
constexpr int kModemOut1 = 0x2000;
constexpr int kModemOut2 = 0x4000;
constexpr int kModemLoop = 0x8000;

// Modem lines: the outputs a program may drive, and the inputs of the board's
// three-wire connection, which the UART reads as asserted.
constexpr int kModemOutputs = TIOCM_DTR | TIOCM_RTS | kModemOut1 | kModemOut2 | kModemLoop;
constexpr int kModemInputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR;

// In loopback the UART feeds its outputs back to its inputs.
int modemStatus(int outputs) {
    if ((outputs & kModemLoop) == 0) {
        return outputs | kModemInputs;
    }
    int status = outputs;
    status |= (outputs & TIOCM_DTR) != 0 ? TIOCM_DSR : 0;
    status |= (outputs & TIOCM_RTS) != 0 ? TIOCM_CTS : 0;
    status |= (outputs & kModemOut1) != 0 ? TIOCM_RI : 0;
    status |= (outputs & kModemOut2) != 0 ? TIOCM_CAR : 0;
    return status;
}

// The open flags the program's end honours. The line never becomes a
// controlling terminal, whatever the program asked: a hang-up of the emulated
// line must not reach the test's session.
int slaveFlags(int flags) { return (flags & (O_ACCMODE | O_NONBLOCK | O_CLOEXEC | O_APPEND)) | O_NOCTTY; }

// How long the bytes of a write may take to cross the pseudo-terminal (a kernel
// work queue moves them; on a loaded machine that can take a while).
constexpr int kCrossingWaitMs = 1000;
// How long a held-back reply piece may take to cross the pseudo-terminal.
constexpr int kDeliveryWaitMs = 1000;

// A system call is whole as far as a signal handler can see: a signal that
// comes while the model serves a call is handled once the call is done, as
// the kernel would. A handler may then write frames of its own (a crash
// stop) without finding the model half-way through another.
class SignalsHeld {
public:
    SignalsHeld() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};

}  // namespace

BOARD_DEVICE_INSTANCE(VehicleController)

NodeList VehicleController::nodes() const { return nodeList(kNodes); }

VehicleController::VehicleController() : saved_(powerOnSettings()) {}

struct termios VehicleController::powerOnSettings() {
    struct termios settings = {};
    settings.c_iflag = kPowerOnInput;
    settings.c_oflag = kPowerOnOutput;
    settings.c_cflag = kPowerOnControl;
    settings.c_lflag = kPowerOnLocal;
    for (const auto& character : kPowerOnCharacters) {
        settings.c_cc[character.index] = character.value;
    }
    cfsetispeed(&settings, B9600);
    cfsetospeed(&settings, B9600);
    return settings;
}

// The tty comes to life with its first open: a pseudo-terminal whose master end
// the controller keeps out of the program's reach, at the settings kept from
// the last time.
bool VehicleController::openLine() {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return false;
    }
    auto line = std::make_unique<Line>();
    line->master = core::HiddenFd(master);
    char name[64];
    const int end = line->master.get();
    if (!line->master.valid() || grantpt(end) != 0 || unlockpt(end) != 0 ||
        ptsname_r(end, name, sizeof name) != 0) {
        errno = EMFILE;
        return false;
    }
    real::fcntl(end, F_SETFL, O_NONBLOCK);
    // Settings given on the master end are the slave's.
    tcsetattr(end, TCSANOW, &saved_);
    line->slavePath = name;
    // The serial core raises DTR and RTS when a port opens at a non-zero speed.
    line->modemLines = cfgetospeed(&saved_) != B0 ? TIOCM_DTR | TIOCM_RTS : 0;
    line_ = std::move(line);
    return true;
}

int VehicleController::open(const Node&, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!line_ && !openLine()) {
        return -1;
    }
    const int fd = real::open(line_->slavePath.c_str(), slaveFlags(flags));
    if (fd < 0) {
        if (line_->fds.empty()) {
            line_.reset();
        }
        return -1;
    }
    line_->fds.push_back(fd);
    openFlags_ = flags;
    return fd;
}

// The serial core's port attributes, the same figures TIOCGSERIAL gives.
const std::vector<IdentityFile>& VehicleController::identityFiles() const {
    static const auto* const files = [] {
        char text[32];
        const auto hex = [&](unsigned long value) {
            snprintf(text, sizeof text, "0x%lX\n", value);
            return std::string(text);
        };
        const auto decimal = [](long value) { return std::to_string(value) + "\n"; };
        return new std::vector<IdentityFile>(sysfsIdentity(kNodes[0].path, "tty", 4, 66,
                                                           {
                                                               {"type", decimal(PORT_8250)},
                                                               {"line", decimal(kLine)},
                                                               {"port", hex(0)},
                                                               {"irq", decimal(kIrq)},
                                                               {"flags", hex(kPortFlags)},
                                                               {"xmit_fifo_size", decimal(kFifoSize)},
                                                               {"uartclk", decimal(kBaudBase * 16L)},
                                                               {"close_delay", decimal(kCloseDelay)},
                                                               {"closing_wait", decimal(kClosingWait)},
                                                               {"custom_divisor", decimal(0)},
                                                               {"io_type", decimal(SERIAL_IO_MEM)},
                                                               {"iomem_base", hex(kRegisterBase)},
                                                               {"iomem_reg_shift", decimal(kRegisterShift)},
                                                           }));
    }();
    return *files;
}

bool VehicleController::duplicate(int fd, int copy) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = lineOf(fd);
    if (line == nullptr) {
        return false;
    }
    line->fds.push_back(copy);
    return true;
}

int VehicleController::close(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    Line* line = lineOf(fd);
    if (line != nullptr) {
        line->fds.erase(std::find(line->fds.begin(), line->fds.end(), fd));
        if (line->fds.empty()) {
            // The last descriptor: the tty goes, its settings are kept.
            tcgetattr(line->master.get(), &saved_);
            const int result = real::close(fd);
            line_.reset();
            return result;
        }
    }
    return real::close(fd);
}

// Modem control and serial information as the UART driver answers them; the
// terminal requests act on the real pseudo-terminal.
int VehicleController::ioctl(int fd, unsigned long request, void* arg) {
    switch (request) {
        case TIOCMGET:
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: {
            std::lock_guard<std::mutex> lock(mutex_);
            Line* line = lineOf(fd);
            if (line == nullptr) {
                errno = EBADF;
                return -1;
            }
            return modemControl(*line, request, arg);
        }
        case TIOCGSERIAL: {
            std::lock_guard<std::mutex> lock(mutex_);
            const struct serial_struct info = serialInfo();
            return copyToProgram(arg, &info, sizeof info) ? 0 : -1;
        }
        case TIOCSSERIAL: {
            struct serial_struct wanted;
            if (!copyFromProgram(&wanted, arg, sizeof wanted)) {
                return -1;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            return setSerialInfo(wanted);
        }
        default:
            return real::ioctl(fd, request, arg);
    }
}

struct serial_struct VehicleController::serialInfo() const {
    struct serial_struct info;
    memset(&info, 0, sizeof info);  // padding too: the record goes to the program whole
    info.type = PORT_8250;
    info.line = kLine;
    info.irq = kIrq;
    info.flags = kPortFlags | userFlags_;
    info.xmit_fifo_size = kFifoSize;
    info.custom_divisor = customDivisor_;
    info.baud_base = kBaudBase;
    info.close_delay = kCloseDelay;
    info.io_type = SERIAL_IO_MEM;
    info.closing_wait = kClosingWait;
    // A bus address, reported and never dereferenced.
    info.iomem_base = reinterpret_cast<unsigned char*>(kRegisterBase);  // NOLINT(performance-no-int-to-ptr)
    info.iomem_reg_shift = kRegisterShift;
    return info;
}

// What any user may change: the speed flags, callout hang-up, low latency and the
// custom divisor. The port's hardware is as the board has it; changing it is
// refused as it is to a caller without CAP_SYS_ADMIN.
int VehicleController::setSerialInfo(const struct serial_struct& wanted) {
    const struct serial_struct current = serialInfo();
    const bool hardwareChanged =
        wanted.type != current.type || wanted.port != current.port || wanted.irq != current.irq ||
        wanted.baud_base != current.baud_base || wanted.close_delay != current.close_delay ||
        wanted.closing_wait != current.closing_wait || wanted.xmit_fifo_size != current.xmit_fifo_size ||
        wanted.io_type != current.io_type || wanted.hub6 != current.hub6 ||
        wanted.iomem_base != current.iomem_base || wanted.iomem_reg_shift != current.iomem_reg_shift ||
        ((wanted.flags ^ current.flags) & ~static_cast<int>(ASYNC_USR_MASK)) != 0;
    if (hardwareChanged) {
        errno = EPERM;
        return -1;
    }
    userFlags_ = wanted.flags & static_cast<int>(ASYNC_USR_MASK);
    customDivisor_ = wanted.custom_divisor;
    return 0;
}

int VehicleController::modemControl(Line& line, unsigned long request, void* arg) {
    if (request == TIOCMGET) {
        const int status = modemStatus(line.modemLines);
        return copyToProgram(arg, &status, sizeof status) ? 0 : -1;
    }
    int bits = 0;
    if (!copyFromProgram(&bits, arg, sizeof bits)) {
        return -1;
    }
    bits &= kModemOutputs;
    switch (request) {
        case TIOCMSET:
            line.modemLines = bits;
            break;
        case TIOCMBIS:
            line.modemLines |= bits;
            break;
        default:
            line.modemLines &= ~bits;
            break;
    }
    return 0;
}

ssize_t VehicleController::write(int fd, const void* buf, size_t count) {
    const SignalsHeld held;
    const ssize_t written = real::write(fd, buf, count);
    if (written > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Line* line = lineOf(fd)) {
            pump(*line, static_cast<size_t>(written));
        }
    }
    return written;
}

ssize_t VehicleController::read(int fd, void* buf, size_t count) {
    {
        // Not over the read itself: waiting for a reply, a signal gets in.
        const SignalsHeld held;
        std::lock_guard<std::mutex> lock(mutex_);
        Line* line = lineOf(fd);
        ReadFailure how = ReadFailure::Error;
        if (line != nullptr && !deliverPending(*line, fd, &how)) {
            if (how == ReadFailure::EndOfFile) {
                return 0;
            }
            errno = EIO;
            return -1;
        }
    }
    return real::read(fd, buf, count);
}

bool VehicleController::deliverPending(Line& line, int fd, ReadFailure* how) {
    if (line.pending.empty()) {
        return true;
    }
    Pending& next = line.pending.front();
    if (next.failure) {
        // Bytes of the previous piece still unread come first.
        if (readable(fd, 0)) {
            return true;
        }
        *how = next.how;
        line.pending.erase(line.pending.begin());
        return false;
    }
    if (next.delayUs > 0) {
        sleepReal(next.delayUs);
        if (clock::enabled()) {
            clock::advanceUs(next.delayUs);
        }
    }
    if (real::write(line.master.get(), next.bytes.data(), next.bytes.size()) > 0) {
        readable(fd, kDeliveryWaitMs);
    }
    line.pending.erase(line.pending.begin());
    return true;
}

VehicleController::Line* VehicleController::lineOf(int fd) {
    if (line_ && std::find(line_->fds.begin(), line_->fds.end(), fd) != line_->fds.end()) {
        return line_.get();
    }
    return nullptr;
}

// Takes in what the program just wrote (at least `written` bytes once they have
// crossed the line discipline) and handles every whole frame.
void VehicleController::pump(Line& line, size_t written) {
    size_t received = 0;
    for (;;) {
        // The rest of a partial frame comes with a later write: wait only for
        // what this write sent.
        if (!readable(line.master.get(), received < written ? kCrossingWaitMs : 0)) {
            break;
        }
        uint8_t chunk[256];
        const ssize_t n = real::read(line.master.get(), chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        received += static_cast<size_t>(n);
        line.input.insert(line.input.end(), chunk, chunk + n);
        consume(line);
    }
}

void VehicleController::consume(Line& line) {
    std::vector<uint8_t>& in = line.input;
    while (in.size() >= 2) {
        const uint8_t length = in[1];
        if (length < kReadLength || length > 6) {
            // Not the start of a frame: skip one byte and look again.
            ControllerCommand junk{clock::realtimeUs(), in[0], Access::Invalid, 0, false, false, {in[0]}};
            record(std::move(junk));
            in.erase(in.begin());
            continue;
        }
        const size_t total = length + 2u;
        if (in.size() < total) {
            return;
        }
        record(handleFrame(line, in.data(), total));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(total));
    }
}

ControllerCommand VehicleController::handleFrame(Line& line, const uint8_t* frame, size_t length) {
    ControllerCommand entry{clock::realtimeUs(),    frame[0], Access::Invalid, 0, false, false,
                            {frame, frame + length}};
    entry.checksumOk = checksum(frame, length - 1) == frame[length - 1];
    const Register* reg = findRegister(frame[0]);
    if (reg == nullptr) {
        return entry;
    }
    const size_t lengthByte = frame[1];
    if (frame[2] == kWrite && lengthByte == reg->width + 2u) {
        entry.access = Access::Write;
        entry.value = decode(frame + 3, reg->width);
        if (entry.checksumOk && reg->writable) {
            registers_[reg->command] = entry.value;
            entry.applied = true;
        }
    } else if (frame[2] == kRead && lengthByte == kReadLength) {
        entry.access = Access::Read;
        entry.value = registers_[reg->command];
        if (entry.checksumOk) {
            reply(line, reg->command, reg->width, entry.value);
            entry.applied = true;
        }
    }
    return entry;
}

void VehicleController::reply(Line& line, uint8_t command, int width, int32_t value) {
    std::vector<uint8_t> bytes = {command, static_cast<uint8_t>(width + 1)};
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    }
    bytes.push_back(checksum(bytes.data(), bytes.size()));

    if (replyPieces_ <= 1 && replyDelayUs_ == 0 && !failNext_) {
        real::write(line.master.get(), bytes.data(), bytes.size());
        return;
    }
    const bool fail = failNext_;
    if (fail) {
        bytes.resize(std::min(bytes.size(), failDelivered_));
    }
    failNext_ = false;
    const size_t pieces = std::min(static_cast<size_t>(std::max(replyPieces_, 1)), bytes.size());
    size_t start = 0;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t end = bytes.size() * (i + 1) / pieces;
        Pending piece{{bytes.begin() + static_cast<std::ptrdiff_t>(start),
                       bytes.begin() + static_cast<std::ptrdiff_t>(end)},
                      i == 0 ? replyDelayUs_ : 0,
                      false,
                      ReadFailure::Error};
        line.pending.push_back(std::move(piece));
        start = end;
    }
    if (fail) {
        line.pending.push_back(Pending{{}, 0, true, failHow_});
    }
}

void VehicleController::record(ControllerCommand entry) {
    char text[160];
    snprintf(text, sizeof text, "%lld /dev/ttyS2 %s cmd=0x%02x value=%d checksum=%s applied=%d bytes=",
             static_cast<long long>(entry.timeUs), accessName(entry.access), entry.command, entry.value,
             entry.checksumOk ? "ok" : "bad", entry.applied ? 1 : 0);
    std::string line(text);
    for (size_t i = 0; i < entry.bytes.size(); ++i) {
        snprintf(text, sizeof text, i == 0 ? "%02x" : " %02x", entry.bytes[i]);
        line += text;
    }
    core::trace(line);
    commands_.push_back(std::move(entry));
}

int32_t VehicleController::registerValue(uint8_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[command];
}

bool VehicleController::setRegister(uint8_t command, int32_t value) {
    const Register* reg = findRegister(command);
    if (reg == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    registers_[command] = narrow(value, reg->width);
    return true;
}

std::vector<ControllerCommand> VehicleController::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void VehicleController::clearCommands() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

bool VehicleController::lineSettings(struct termios* settings) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!line_) {
        *settings = saved_;
        return true;
    }
    return tcgetattr(line_->master.get(), settings) == 0;
}

int VehicleController::openFlags() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return openFlags_;
}

void VehicleController::setReplyPieces(int pieces) {
    std::lock_guard<std::mutex> lock(mutex_);
    replyPieces_ = std::max(pieces, 1);
}

void VehicleController::setReplyDelayUs(int64_t delayUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    replyDelayUs_ = std::max<int64_t>(delayUs, 0);
}

void VehicleController::failNextReply(size_t deliveredBytes, ReadFailure how) {
    std::lock_guard<std::mutex> lock(mutex_);
    failNext_ = true;
    failDelivered_ = deliveredBytes;
    failHow_ = how;
}

void VehicleController::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(std::begin(registers_), std::end(registers_), 0);
    commands_.clear();
    replyPieces_ = 1;
    replyDelayUs_ = 0;
    failNext_ = false;
    saved_ = powerOnSettings();
    userFlags_ = 0;
    customDivisor_ = 0;
    if (line_) {
        line_->input.clear();
        line_->pending.clear();
    }
}

void VehicleController::configureFromEnvironment() {
    if (const char* pattern = core::env("BOARD_LINE_SENSOR")) {
        setLineSensor(static_cast<uint8_t>(std::strtol(pattern, nullptr, 0)));
    }
    if (const char* pieces = core::env("BOARD_REPLY_PIECES")) {
        setReplyPieces(std::atoi(pieces));
    }
    if (const char* delay = core::env("BOARD_REPLY_DELAY_US")) {
        setReplyDelayUs(std::strtoll(delay, nullptr, 0));
    }
}

}  // namespace board
