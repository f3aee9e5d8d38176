/*
 * Emulates a serial controller board over pseudo-terminals. Each open creates a pty pair, hands
 * the program the slave end and keeps the master end in a Line looked up by the slave descriptor.
 * A program write goes through the real terminal first. Then pump drains the master end, consume
 * cuts the bytes into frames, and handleFrame applies writes to registers_ or answers reads
 * through reply. Replies go straight to the master end unless a fault is set, in which case they
 * wait in Line::pending and deliverPending releases one piece per program read. Every frame, junk
 * bytes included, is traced and kept in commands_ under mutex_.
 */
#include "vehicle_controller.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "board.h"
#include "core.h"
#include "real.h"

namespace board {
namespace {

constexpr Node kNodes[] = {{"/dev/ttyS2", S_IFCHR | 0660, deviceNumber(4, 66)}};

// Byte 2 of a frame gives the direction. A frame is command, length, direction, value bytes,
// checksum, and the length byte counts everything after itself. A read frame therefore has length
// 2 and is 4 bytes long.
constexpr uint8_t kWrite = 0x01;
constexpr uint8_t kRead = 0x02;
constexpr uint8_t kReadLength = 2;

// The controller's registers: command byte, value width on the wire, writable.
struct Register {
    uint8_t command;
    uint8_t width;
    bool writable;
};

// Only kLineSensor is closed to program writes; setRegister ignores the writable flag.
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

// Little-endian: bytes {0x34, 0x12} with width 2 give 0x1234 = 4660, and {0xFF, 0xFF} give -1
// after narrow.
int32_t decode(const uint8_t* bytes, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return narrow(static_cast<int32_t>(value), width);
}

// Sum modulo 256: 91 04 01 34 12 sums to 0xDC.
uint8_t checksum(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<uint8_t>(sum);
}

// Returns false on timeout or poll error as well; a timeout of 0 only checks and does not wait.
bool readable(int fd, int timeoutMs) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0 && (p.revents & POLLIN) != 0;
}

// Example: 1500000 us becomes 1 s plus 500000000 ns.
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
    // Blocks every blockable signal for this thread and saves the old mask; the destructor
    // restores it, so a signal that arrived meanwhile is delivered then.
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

// On openpty failure it returns -1 with openpty's errno. openFlags_ keeps only the flags of the
// latest open.
int VehicleController::open(const Node&, int flags) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) < 0) {
        return -1;
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // Pump reads the master only after poll reports data, and nonblocking keeps a short read from
    // stalling.
    fcntl(master, F_SETFL, O_NONBLOCK);
    // The slave takes on the program's O_CLOEXEC and O_NONBLOCK, as the real device node would.
    if ((flags & O_CLOEXEC) != 0) {
        fcntl(slave, F_SETFD, FD_CLOEXEC);
    }
    if ((flags & O_NONBLOCK) != 0) {
        fcntl(slave, F_SETFL, O_NONBLOCK);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{slave, master, {}, {}});
    openFlags_ = flags;
    return slave;
}

// Drops the matching Line and closes its master, then closes fd itself even if no Line matched.
int VehicleController::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = lines_.begin(); it != lines_.end(); ++it) {
            if (it->slave == fd) {
                real::close(it->master);
                lines_.erase(it);
                break;
            }
        }
    }
    return real::close(fd);
}

// Terminal requests act on the real pseudo-terminal.
int VehicleController::ioctl(int fd, unsigned long request, void* arg) {
    return real::ioctl(fd, request, arg);
}

// Pump runs only after the real write succeeded, and only for the bytes it accepted. Frames are
// therefore applied and replies queued before this call returns.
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
        // A held-back piece is pushed to the slave before the real read, so the read finds it. A
        // false result reports the queued failure in place of reading.
        if (line != nullptr && !deliverPending(*line, &how)) {
            if (how == ReadFailure::EndOfFile) {
                return 0;
            }
            errno = EIO;
            return -1;
        }
    }
    return real::read(fd, buf, count);
}

// Handles the front of the queue only. A failure marker waits while the slave still has unread
// bytes, so earlier pieces are read first. A data piece first sleeps its delay, advancing the
// virtual clock by the same amount when it is on. It is then written to the master and given up to
// kDeliveryWaitMs to reach the slave.
bool VehicleController::deliverPending(Line& line, ReadFailure* how) {
    if (line.pending.empty()) {
        return true;
    }
    Pending& next = line.pending.front();
    if (next.failure) {
        // Bytes of the previous piece still unread come first.
        if (readable(line.slave, 0)) {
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
    if (real::write(line.master, next.bytes.data(), next.bytes.size()) > 0) {
        readable(line.slave, kDeliveryWaitMs);
    }
    line.pending.erase(line.pending.begin());
    return true;
}

// Returns nullptr for descriptors this model did not open.
VehicleController::Line* VehicleController::lineOf(int fd) {
    for (Line& line : lines_) {
        if (line.slave == fd) {
            return &line;
        }
    }
    return nullptr;
}

// Takes in what the program just wrote (at least `written` bytes once they have
// crossed the line discipline) and handles every whole frame.
void VehicleController::pump(Line& line, size_t written) {
    // Waits up to kCrossingWaitMs only while fewer than `written` bytes have come out, then merely
    // polls. Example: 6 bytes arriving as 4 and 2 give two waits that succeed, then a zero-time
    // poll that ends the loop.
    size_t received = 0;
    for (;;) {
        // The rest of a partial frame comes with a later write: wait only for
        // what this write sent.
        if (!readable(line.master, received < written ? kCrossingWaitMs : 0)) {
            break;
        }
        uint8_t chunk[256];
        const ssize_t n = real::read(line.master, chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        received += static_cast<size_t>(n);
        line.input.insert(line.input.end(), chunk, chunk + n);
        // Each chunk is consumed at once, so replies keep frame order.
        consume(line);
    }
}

void VehicleController::consume(Line& line) {
    std::vector<uint8_t>& in = line.input;
    // Resyncs one byte at a time. A frame still missing bytes stays in input until a later write
    // completes it.
    while (in.size() >= 2) {
        const uint8_t length = in[1];
        // 2 is a read frame and 6 is a write to a 4-byte register (width 4 plus direction and
        // checksum).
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

// The entry stays Invalid for an unknown command or a mismatched direction and length. Example: 91
// 04 01 34 12 DC is a write of 4660 to register 0x91 with a good checksum, so it is applied.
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
        // The value is decoded and logged even when the checksum is bad or the register is
        // read-only; only the register update is withheld.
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

// Example: 0x91 holding 4660 is answered 91 03 34 12 DA, with the length byte counting the value
// and the checksum.
void VehicleController::reply(Line& line, uint8_t command, int width, int32_t value) {
    std::vector<uint8_t> bytes = {command, static_cast<uint8_t>(width + 1)};
    for (int i = 0; i < width; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
    }
    bytes.push_back(checksum(bytes.data(), bytes.size()));

    // With no fault set, the reply is already readable on the slave when the program's write
    // returns.
    if (replyPieces_ <= 1 && replyDelayUs_ == 0 && !failNext_) {
        real::write(line.master, bytes.data(), bytes.size());
        return;
    }
    const bool fail = failNext_;
    if (fail) {
        // Example: failDelivered_ 2 keeps 91 03 of the reply. With 0 bytes kept, pieces becomes 0
        // and only the failure marker is queued.
        bytes.resize(std::min(bytes.size(), failDelivered_));
    }
    // Cleared here, so exactly one reply carries the failure.
    failNext_ = false;
    const size_t pieces = std::min(static_cast<size_t>(std::max(replyPieces_, 1)), bytes.size());
    size_t start = 0;
    for (size_t i = 0; i < pieces; ++i) {
        // Example: 5 bytes in 2 pieces end at 2 and 5, giving [0,2) and [2,5). Only the first
        // piece carries the delay.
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

// Callers hold mutex_. Entries stay until clearCommands or reset.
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

// The index is a byte, so it is always within the 256 slots. Unknown commands are never stored, so
// they read as 0.
int32_t VehicleController::registerValue(uint8_t command) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_[command];
}

// Example: setRegister(kCarLight, 0x1FF) stores 0xFF.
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

// Reads the terminal settings through the master of the most recently opened line. Returns false
// when no line is open or tcgetattr fails.
bool VehicleController::lineSettings(struct termios* settings) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !lines_.empty() && tcgetattr(lines_.back().master, settings) == 0;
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

// Affects the next reply, which is queued only for a read frame whose checksum is good.
void VehicleController::failNextReply(size_t deliveredBytes, ReadFailure how) {
    std::lock_guard<std::mutex> lock(mutex_);
    failNext_ = true;
    failDelivered_ = deliveredBytes;
    failHow_ = how;
}

// Open lines survive a reset, but their buffered input and held-back pieces are dropped.
void VehicleController::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::fill(std::begin(registers_), std::end(registers_), 0);
    commands_.clear();
    replyPieces_ = 1;
    replyDelayUs_ = 0;
    failNext_ = false;
    for (Line& line : lines_) {
        line.input.clear();
        line.pending.clear();
    }
}

// strtol and strtoll with base 0 take decimal or 0x hex, so BOARD_LINE_SENSOR=0x18 sets 24. Text
// that does not parse yields 0, and the setters clamp pieces and delay.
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
