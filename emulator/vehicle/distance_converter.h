#ifndef BOARD_EMULATOR_DISTANCE_CONVERTER_H
#define BOARD_EMULATOR_DISTANCE_CONVERTER_H

// The ADS7828-type 12-bit converter of the distance sensors on "/dev/i2c-2",
// slave address 0x4B. A one-byte write selects an input and starts a conversion;
// a read returns the two result bytes (bits 11..8 in the low nibble of the first).
// Sensor channel n (1..6) is converter input n - 1.
//
// The bus is the SoC's I2C controller behind i2c-dev: plain read and write, I2C_RDWR
// messages and I2C_SMBUS transactions (emulated with I2C messages, as the kernel
// does for a plain-I2C adapter) reach the same converter. Any 7-bit address may be
// selected; a transfer to one where nothing answers fails as a NACK does.

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/device.h"

namespace board {

struct ConverterTransfer {
    int64_t timeUs;   // board clock
    bool isWrite;     // write of a command byte, or read of the result
    uint8_t command;  // the command byte written (writes only)
    int input;        // converter input it selected, -1 for a differential pair
    ssize_t result;   // what the call returned
};

enum class ConverterFailure : uint8_t { ShortRead, Error };

class DistanceConverter : public Device {
public:
    static constexpr unsigned long kAddress = 0x4B;
    static constexpr int kInputs = 8;

    static DistanceConverter& instance();

    const char* name() const override { return "DistanceConverter"; }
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

    // Raw count 0..4095 (clamped) of sensor channel 1..6; false for other channels.
    bool setChannel(int channel, int count);
    // The two bytes the converter answers for a channel, exactly (to test that a
    // reader ignores the upper four bits).
    bool setResultBytes(int channel, uint8_t first, uint8_t second);
    // From board-clock time `atUs` on, channel 1..6 reads `count` (clamped): something
    // arriving in front of a sensor while the program polls it. Taken up by the
    // first conversion of that channel at or after `atUs`; setChannel cancels it.
    bool setChannelAt(int channel, int count, int64_t atUs);

    std::vector<ConverterTransfer> transfers() const;
    void clearTransfers();
    // Slave address last selected on any descriptor (0: none).
    unsigned long selectedAddress() const;

    // Faults, until reset(): I2C_SLAVE for 0x4B fails with EBUSY; after `skip`
    // good reads, the next `count` reads (< 0: every one) return one byte
    // (ShortRead) or -1 with EIO (Error).
    void refuseAddress(bool refuse);
    void failNextReads(int count, ConverterFailure how, int skip = 0);

    // One I2C message as the adapter moves it (a copy of the program's buffer).
    struct Message {
        uint16_t address;
        uint16_t flags;  // I2C_M_RD, I2C_M_TEN, I2C_M_IGNORE_NAK ...
        uint8_t* bytes;
        size_t length;
    };

private:
    DistanceConverter() = default;
    void record(ConverterTransfer transfer);

    mutable std::mutex mutex_;
    // i2c-dev keeps the slave address per open file, which duplicates share.
    struct Client {
        std::vector<int> fds;
        unsigned long address;  // 0: none selected yet
        bool tenBit;
    };
    Client* clientOf(int fd);

    int selectAddress(Client& client, unsigned long request, unsigned long address);
    int transferMessages(void* arg);
    int smbusTransaction(Client& client, void* arg);
    // The messages on the bus, in order, as one transfer: the number of messages,
    // or -1 with errno (EREMOTEIO for a NACK, EOPNOTSUPP for an empty message).
    int transferLocked(Message* messages, size_t count);
    // The converter's side of a write / read addressed to it.
    ssize_t sendLocked(const uint8_t* bytes, size_t count);
    ssize_t receiveLocked(uint8_t* bytes, size_t count);

    std::vector<Client> clients_;     // i2c-dev keeps the slave address per open descriptor
    uint16_t results_[kInputs] = {};  // first byte << 8 | second byte
    int converted_ = -1;              // input of the last conversion, -1: none or differential
    unsigned long lastAddress_ = 0;
    bool refuse_ = false;
    int failReads_ = 0;  // < 0: for ever
    int skipReads_ = 0;
    ConverterFailure failHow_ = ConverterFailure::Error;
    std::vector<ConverterTransfer> transfers_;
    struct Scheduled {  // setChannelAt, per input
        bool pending;
        int64_t atUs;
        uint16_t result;
    };
    Scheduled scheduled_[kInputs] = {};
};

}  // namespace board

#endif
