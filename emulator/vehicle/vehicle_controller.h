#ifndef BOARD_EMULATOR_VEHICLE_CONTROLLER_H
#define BOARD_EMULATOR_VEHICLE_CONTROLLER_H

// The vehicle controller board on "/dev/ttyS2". The program gets the slave end of a
// real pseudo-terminal, so its termios calls act on a real line; the model serves
// the master end on demand: every write of the program is parsed into frames at
// once, writes are applied to the registers, reads answered from them, and every
// frame is logged with the board clock's time. Deterministic: when the program's
// write() returns, the frame is applied and a reply is on its way.
//
// The line is one tty, as the board's UART is: every open of "/dev/ttyS2" and every
// duplicate of such a descriptor share it, and it lives until the last of them is
// closed. Its settings outlast that (the kernel keeps a tty's termios between
// opens): a fresh line starts at the UART's power-on settings, 9600 baud, cooked.

#include <linux/serial.h>
#include <termios.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/device.h"

namespace board {

// Command bytes of the controller's registers.
enum ControllerRegister : uint8_t {
    kSpeedControlOnOff = 0x90,
    kDesireSpeed = 0x91,
    kSpeedPIDProportional = 0x92,
    kSpeedPIDIntegral = 0x93,
    kSpeedPIDDifferential = 0x94,
    kPositionControlOnOff = 0x96,
    kDesireEncoderCount = 0x97,
    kPositionProportionPoint = 0x98,
    kCarLight = 0xA0,
    kWinker = 0xA1,
    kAlarm = 0xA2,
    kSteering = 0xA3,
    kCameraXServo = 0xA5,
    kCameraYServo = 0xA7,
    kEncoderCounter = 0xB0,
    kLineSensor = 0xB1,  // read-only: set it with setLineSensor
};

enum class Access : uint8_t { Write, Read, Invalid };

// One frame as the controller received it.
struct ControllerCommand {
    int64_t timeUs;              // board clock (gettimeofday) when the frame was complete
    uint8_t command;             // byte 0
    Access access;               // Invalid: unknown command, bad length or direction byte
    int32_t value;               // written value, or the value answered to a read
    bool checksumOk;             // a frame with a bad checksum is neither applied nor answered
    bool applied;                // write applied to the register / read answered
    std::vector<uint8_t> bytes;  // the frame exactly as received
};

enum class ReadFailure : uint8_t { EndOfFile, Error };

class VehicleController : public Device {
public:
    static VehicleController& instance();

    const char* name() const override { return "VehicleController"; }
    NodeList nodes() const override;
    int open(const Node& node, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t read(int fd, void* buf, size_t count) override;
    ssize_t write(int fd, const void* buf, size_t count) override;
    bool duplicate(int fd, int copy) override;
    const std::vector<IdentityFile>& identityFiles() const override;
    void reset() override;
    void configureFromEnvironment() override;

    // Registers hold values as the controller sees them: 1-byte registers 0..255,
    // 2- and 4-byte registers sign-extended. Unknown commands read as 0 and
    // setRegister returns false for them.
    int32_t registerValue(uint8_t command) const;
    bool setRegister(uint8_t command, int32_t value);
    void setLineSensor(uint8_t pattern) { setRegister(kLineSensor, pattern); }

    std::vector<ControllerCommand> commands() const;
    void clearCommands();

    // Terminal settings of the line as the program left them (read from the
    // controller's end while the line is open, else those kept for the next open).
    bool lineSettings(struct termios* settings) const;
    // Power-on settings of the board's UART tty.
    static struct termios powerOnSettings();
    // Open flags the program used for that line.
    int openFlags() const;

    // Faults, until reset(). Each reply is cut into `pieces` parts (at least 1), one
    // part delivered per read call of the program.
    void setReplyPieces(int pieces);
    // Each reply is held back this long (real time; the virtual clock, when on,
    // advances by the same amount).
    void setReplyDelayUs(int64_t delayUs);
    // The next reply delivers only its first `deliveredBytes` bytes; the read after
    // them ends in `how` (0 for end of file, -1 with EIO for an error). The rest of
    // that reply never arrives.
    void failNextReply(size_t deliveredBytes, ReadFailure how);

private:
    struct Pending {
        std::vector<uint8_t> bytes;  // a piece of a reply, or nothing before a failure
        int64_t delayUs;
        bool failure;
        ReadFailure how;
    };
    struct Line {
        std::vector<int> fds;          // the program's descriptors of the tty
        std::string slavePath;         // its pseudo-terminal, opened for each open of the node
        core::HiddenFd master;         // the controller's end
        std::vector<uint8_t> input;    // received bytes not yet forming a whole frame
        std::vector<Pending> pending;  // reply pieces held back by a fault, in order
        int modemLines;                // TIOCM_DTR / TIOCM_RTS ... the UART drives
    };

    VehicleController();
    Line* lineOf(int fd);
    bool openLine();
    int modemControl(Line& line, unsigned long request, void* arg);
    struct serial_struct serialInfo() const;
    int setSerialInfo(const struct serial_struct& wanted);
    void pump(Line& line, size_t written);
    void consume(Line& line);
    ControllerCommand handleFrame(Line& line, const uint8_t* frame, size_t length);
    void reply(Line& line, uint8_t command, int width, int32_t value);
    void record(ControllerCommand entry);
    // Delivers the next held-back piece; false when the read must fail instead.
    bool deliverPending(Line& line, int fd, ReadFailure* how);

    mutable std::mutex mutex_;
    std::unique_ptr<Line> line_;  // while any descriptor of the tty is open
    struct termios saved_;        // settings the next open starts from
    int userFlags_ = 0;           // serial flags a user may change (ASYNC_USR_MASK)
    int customDivisor_ = 0;
    int32_t registers_[256] = {};
    std::vector<ControllerCommand> commands_;
    int openFlags_ = 0;
    int replyPieces_ = 1;
    int64_t replyDelayUs_ = 0;
    bool failNext_ = false;
    size_t failDelivered_ = 0;
    ReadFailure failHow_ = ReadFailure::Error;
};

}  // namespace board

#endif
