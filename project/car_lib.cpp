#include "car_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int uart_fd = -1;
int i2c_fd = -1;

CarLibObserver observer = nullptr;
void* observerContext = nullptr;

void notify(int kind, int code, int value) {
    if (observer != nullptr) {
        observer(observerContext, kind, code, value);
    }
}

// A register's value as its callers see it: 1-byte values unsigned, 2-byte
// values signed 16-bit, 4-byte values signed 32-bit.
int asSeen(unsigned char width, uint32_t value) {
    if (width == 1) {
        return static_cast<unsigned char>(value);
    }
    if (width == 2) {
        return static_cast<int16_t>(static_cast<uint16_t>(value));
    }
    return static_cast<int32_t>(value);
}

// ---- Controller serial link --------------------------------------------------

constexpr unsigned char kWrite = 0x01;
constexpr unsigned char kRead = 0x02;
constexpr size_t kFrameBytes = 8;

// One register of the controller: command byte, value bytes on the wire, and the
// trace line its write prints (nullptr: none).
struct Register {
    unsigned char command;
    unsigned char width;
    const char* writeTrace;
};

constexpr Register kSpeedControlOnOff{0x90, 1, nullptr};
constexpr Register kDesireSpeed{0x91, 2, nullptr};
constexpr Register kSpeedPIDProportional{0x92, 1, "SpeedPIDProportional_WriteH = %d\n"};
constexpr Register kSpeedPIDIntegral{0x93, 1, "SpeedPIDIntegral_Write(void) = %d\n"};
constexpr Register kSpeedPIDDifferential{0x94, 1, "SpeedPIDDifferential_Write(void) = %d\n"};
constexpr Register kPositionControlOnOff{0x96, 1, "PositionControlOnOff_Write(void) = %d\n"};
constexpr Register kDesireEncoderCount{0x97, 4, nullptr};
constexpr Register kPositionProportionPoint{0x98, 1, "PositionProportionPoint_Write(void) = %d\n"};
constexpr Register kCarLight{0xA0, 1, nullptr};
constexpr Register kWinker{0xA1, 1, nullptr};
constexpr Register kAlarm{0xA2, 1, nullptr};
constexpr Register kSteering{0xA3, 2, nullptr};
constexpr Register kCameraXServo{0xA5, 2, nullptr};
constexpr Register kCameraYServo{0xA7, 2, nullptr};
constexpr Register kEncoderCounter{0xB0, 4, nullptr};
constexpr Register kLineSensor{0xB1, 1, nullptr};

constexpr unsigned char checksum(const unsigned char* bytes, size_t count) {
    unsigned int sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return static_cast<unsigned char>(sum);
}

// A write frame: command, length, direction, the value least significant byte
// first, checksum.
struct WriteFrame {
    unsigned char bytes[kFrameBytes];
    size_t length;
};

constexpr WriteFrame writeFrame(const Register& reg, uint32_t value) {
    WriteFrame frame{};
    frame.bytes[0] = reg.command;
    frame.bytes[1] = static_cast<unsigned char>(reg.width + 2);
    frame.bytes[2] = kWrite;
    for (size_t i = 0; i < reg.width; ++i) {
        frame.bytes[3 + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    const size_t sumBytes = 3u + reg.width;
    frame.bytes[sumBytes] = checksum(frame.bytes, sumBytes);
    frame.length = sumBytes + 1;
    return frame;
}

// One write call for the whole frame.
void writeRegister(const Register& reg, uint32_t value) {
    const WriteFrame frame = writeFrame(reg, value);
    if (reg.writeTrace != nullptr) {
        printf(reg.writeTrace, static_cast<int>(value));
    }
    notify(CARLIB_EVENT_WRITE, reg.command, asSeen(reg.width, value));
    if (write(uart_fd, frame.bytes, frame.length) < 0) {
        return;  // a lost frame is not reported
    }
}

// The car made safe, built at compile time so that a signal handler only has
// to write it: speed first, so the car does not roll on with the wheels set
// straight; then steering straight ahead and the alarm off.
constexpr WriteFrame kStopFrames[] = {writeFrame(kDesireSpeed, 0), writeFrame(kSteering, 1500),
                                      writeFrame(kAlarm, 0)};

// The line delivers a reply in as many pieces as it likes (VMIN 1, VTIME 0):
// gather all of it. False, reported, when the line ends or fails first.
bool readReply(unsigned char* reply, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = read(uart_fd, reply + got, length - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            if (n == 0) {
                errno = EIO;  // end of file: the reply never came
            }
            perror("reading uart device\n");
            return false;
        }
    }
    return true;
}

// Read request, then the reply: echo, length, the value from byte 2 on, checksum.
// Echo, length and reply checksum are not examined. 0 when no whole reply came.
uint32_t readRegister(const Register& reg) {
    unsigned char request[4] = {reg.command, 0x02, kRead, 0};
    request[3] = checksum(request, 3);
    if (write(uart_fd, request, sizeof request) < 0) {
        // Not reported here: without a request no reply comes, and the read says so.
    }
    unsigned char reply[kFrameBytes] = {};
    uint32_t value = 0;
    if (readReply(reply, reg.width + 3u)) {
        for (size_t i = reg.width; i > 0; --i) {
            value = value << 8 | reply[1 + i];
        }
    }
    notify(CARLIB_EVENT_READ, reg.command, asSeen(reg.width, value));
    return value;
}

// Light, winker and alarm: an argument selects the data byte and the line printed;
// any argument not in the table selects `off`.
struct Selection {
    unsigned char argument;
    unsigned char data;
    const char* line;
};

constexpr Selection kLights[] = {
    {1, 1, "Front Light ON"}, {2, 2, "Rear Light ON"}, {3, 3, "Front and Rear Light ON"}};
constexpr Selection kLightsOff{0, 0, "Front and Rear Light OFF"};
constexpr Selection kWinkers[] = {
    {1, 1, "Right Winker ON"}, {2, 2, "Left Winker ON"}, {3, 3, "Left and Right Winker ON"}};
constexpr Selection kWinkersOff{0, 0, "Left and Right Winker OFF"};
constexpr Selection kAlarms[] = {{0xFF, 0x64, "Alarm ON"}};
constexpr Selection kAlarmOff{0, 0, "Alarm OFF"};

template <size_t N>
void writeSelection(const Register& reg, const Selection (&table)[N], const Selection& off,
                    unsigned char argument) {
    const Selection* chosen = &off;
    for (const Selection& row : table) {
        if (row.argument == argument) {
            chosen = &row;
        }
    }
    printf("%s\n", chosen->line);
    writeRegister(reg, chosen->data);
}

// ---- Distance sensors ----------------------------------------------------------

constexpr unsigned long kConverterAddress = 0x4B;
constexpr useconds_t kConversionUs = 2000;

// Sensor channel 1..6 -> converter command byte (single-ended input 0..5,
// internal reference and converter on).
constexpr unsigned char kChannelCommand[] = {0x8C, 0xCC, 0x9C, 0xDC, 0xAC, 0xEC};
constexpr int kChannels = sizeof kChannelCommand;

// A failed read returns the channel's previous count rather than bytes that never
// arrived: a sensor that suddenly reads 0 would look like an obstacle vanishing.
int lastCount[kChannels] = {};

// What the application needs to tell a dead converter from a bad reading.
bool converterAddressed = false;
int failedReadRun = 0;

}  // namespace

void CarControlInit(void) {
    char device[20];
    strcpy(device, "/dev/ttyS2");
    uart_fd = open(device, O_RDWR | O_NOCTTY);
    if (uart_fd < 0) {
        printf("Serial %s  Device Err\n", device);
        exit(1);
    }
    printf("CarControlInit(void) Uart Device : %s\n", device);

    struct termios saved;
    tcgetattr(uart_fd, &saved);  // kept for reference only, never restored
    struct termios line;
    memset(&line, 0, sizeof line);
    line.c_cflag = B19200 | CS8 | CLOCAL | CREAD;
    line.c_iflag = IGNPAR;
    line.c_oflag = 0;
    line.c_lflag = 0;
    line.c_cc[VTIME] = 0;
    line.c_cc[VMIN] = 1;
    tcflush(uart_fd, TCIFLUSH);
    tcsetattr(uart_fd, TCSANOW, &line);

    i2c_fd = open("/dev/i2c-2", O_RDWR);
    if (i2c_fd < 0) {
        perror("Opening i2c device node\n");
        exit(1);
    }
    converterAddressed = ioctl(i2c_fd, I2C_SLAVE, kConverterAddress) >= 0;
    if (!converterAddressed) {
        perror("Selecting i2c device\n");
    }
}

void SpeedControlOnOff_Write(unsigned char status) { writeRegister(kSpeedControlOnOff, status); }
unsigned char SpeedControlOnOff_Read(void) {
    return static_cast<unsigned char>(readRegister(kSpeedControlOnOff));
}

void DesireSpeed_Write(signed short speed) { writeRegister(kDesireSpeed, static_cast<uint16_t>(speed)); }
signed short DesireSpeed_Read(void) {
    return static_cast<signed short>(static_cast<uint16_t>(readRegister(kDesireSpeed)));
}

void SpeedPIDProportional_Write(unsigned char gain) { writeRegister(kSpeedPIDProportional, gain); }
unsigned char SpeedPIDProportional_Read(void) {
    return static_cast<unsigned char>(readRegister(kSpeedPIDProportional));
}

void SpeedPIDIntegral_Write(unsigned char gain) { writeRegister(kSpeedPIDIntegral, gain); }
unsigned char SpeedPIDIntegral_Read(void) {
    return static_cast<unsigned char>(readRegister(kSpeedPIDIntegral));
}

void SpeedPIDDifferential_Write(unsigned char gain) { writeRegister(kSpeedPIDDifferential, gain); }
unsigned char SpeedPIDDifferential_Read(void) {
    return static_cast<unsigned char>(readRegister(kSpeedPIDDifferential));
}

void PositionControlOnOff_Write(unsigned char status) { writeRegister(kPositionControlOnOff, status); }
unsigned char PositionControlOnOff_Read(void) {
    return static_cast<unsigned char>(readRegister(kPositionControlOnOff));
}

void DesireEncoderCount_Write(signed int position) {
    writeRegister(kDesireEncoderCount, static_cast<uint32_t>(position));
}
signed int DesireEncoderCount_Read(void) {
    return static_cast<signed int>(readRegister(kDesireEncoderCount));
}

void PositionProportionPoint_Write(unsigned char gain) { writeRegister(kPositionProportionPoint, gain); }
unsigned char PositionProportionPoint_Read(void) {
    return static_cast<unsigned char>(readRegister(kPositionProportionPoint));
}

void CarLight_Write(unsigned char status) { writeSelection(kCarLight, kLights, kLightsOff, status); }
void Winker_Write(unsigned char status) { writeSelection(kWinker, kWinkers, kWinkersOff, status); }
void Alarm_Write(unsigned char status) { writeSelection(kAlarm, kAlarms, kAlarmOff, status); }

void Steering_Write(signed short angle) { writeRegister(kSteering, static_cast<uint16_t>(angle)); }
signed short SteeringServoControl_Read(void) {
    return static_cast<signed short>(static_cast<uint16_t>(readRegister(kSteering)));
}

void CameraXServoControl_Write(signed short angle) {
    writeRegister(kCameraXServo, static_cast<uint16_t>(angle));
}
signed short CameraXServoControl_Read(void) {
    return static_cast<signed short>(static_cast<uint16_t>(readRegister(kCameraXServo)));
}

void CameraYServoControl_Write(signed short angle) {
    writeRegister(kCameraYServo, static_cast<uint16_t>(angle));
}
signed short CameraYServoControl_Read(void) {
    return static_cast<signed short>(static_cast<uint16_t>(readRegister(kCameraYServo)));
}

void EncoderCounter_Write(signed int position) {
    writeRegister(kEncoderCounter, static_cast<uint32_t>(position));
}
signed int EncoderCounter_Read(void) { return static_cast<signed int>(readRegister(kEncoderCounter)); }

unsigned char LineSensor_Read(void) { return static_cast<unsigned char>(readRegister(kLineSensor)); }

int DistanceSensor(int channel) {
    if (channel < 1 || channel > kChannels) {
        printf("channel error.\n");
        return 0;
    }
    const unsigned char command = kChannelCommand[channel - 1];
    if (write(i2c_fd, &command, 1) != 1) {
        // Nothing converts then: the read below fails as well and reports it.
    }
    usleep(kConversionUs);
    unsigned char result[2] = {};
    const ssize_t got = read(i2c_fd, result, sizeof result);
    const bool whole = got == static_cast<ssize_t>(sizeof result);
    if (!whole) {
        if (got >= 0) {
            errno = EIO;  // a short read has no system error of its own
        }
        perror("reading i2c device\n");
    }
    usleep(kConversionUs);
    if (whole) {
        lastCount[channel - 1] = (result[0] & 0x0F) * 256 + result[1];
        failedReadRun = 0;
    } else if (failedReadRun < INT_MAX) {
        ++failedReadRun;
    }
    notify(CARLIB_EVENT_DISTANCE, channel, lastCount[channel - 1]);
    return lastCount[channel - 1];
}

bool CarLib_ConverterAddressed(void) { return converterAddressed; }

int CarLib_FailedDistanceReads(void) { return failedReadRun; }

void CarLib_SafeStop(void) {
    if (uart_fd < 0) {
        return;
    }
    for (const WriteFrame& frame : kStopFrames) {
        if (write(uart_fd, frame.bytes, frame.length) < 0) {
            return;  // nothing else left to try
        }
    }
}

void CarLib_SetObserver(CarLibObserver newObserver, void* context) {
    observer = newObserver;
    observerContext = context;
}
