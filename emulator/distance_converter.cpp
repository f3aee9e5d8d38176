/*
 * Emulates an analog-to-digital converter that answers at one address on an I2C bus node, giving
 * each open a real eventfd descriptor. A client selects the address by ioctl, writes a command
 * byte that picks an input, then reads a two-byte big-endian result for that input. Results can be
 * set directly, scheduled for a later time or set as raw bytes, and reads can be made to fail or
 * come up short. Every transfer is traced and kept for inspection. All state is shared by all
 * clients and guarded by mutex_.
 */
#include "distance_converter.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "board.h"
#include "core.h"
#include "real.h"

namespace board {
namespace {

constexpr Node kNodes[] = {{"/dev/i2c-2", S_IFCHR | 0660, deviceNumber(89, 2)}};

constexpr int kChannels = 6;
constexpr int kFullScale = 4095;

// Command byte: bit 7 single-ended, bit 6 the lowest bit of the input number,
// bits 5..4 its upper two bits, bits 3..2 power-down selection.
int inputOf(uint8_t command) {
    if ((command & 0x80) == 0) {
        return -1;  // differential pairs are not wired
    }
    // Example: 0x94 has bit 7 set, bit 6 clear and bits 5..4 equal to 1, giving input 0 | (1 << 1)
    // = 2.
    return ((command >> 6) & 1) | (((command >> 4) & 3) << 1);
}

}  // namespace

BOARD_DEVICE_INSTANCE(DistanceConverter)

NodeList DistanceConverter::nodes() const { return nodeList(kNodes); }

int DistanceConverter::open(const Node&, int flags) {
    // The eventfd only supplies a real descriptor number; none of this class's reads or writes
    // touch its counter.
    const int fd = eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A client starts with address 0, and read and write accept it only once its address equals
    // kAddress.
    clients_.push_back(Client{fd, 0});
    return fd;
}

int DistanceConverter::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The client is dropped before the real close, so a later open that reuses the descriptor
        // number cannot meet a stale entry.
        clients_.erase(
            std::remove_if(clients_.begin(), clients_.end(), [fd](const Client& c) { return c.fd == fd; }),
            clients_.end());
    }
    return real::close(fd);
}

DistanceConverter::Client* DistanceConverter::clientOf(int fd) {
    for (Client& client : clients_) {
        if (client.fd == fd) {
            return &client;
        }
    }
    return nullptr;
}

int DistanceConverter::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            const auto address = reinterpret_cast<unsigned long>(arg);
            // The checks run in order: a value above the 7-bit range is EINVAL, any other address
            // is ENXIO, and kAddress itself is EBUSY while refuseAddress(true) is in force.
            if (address > 0x7F) {
                errno = EINVAL;
                return -1;
            }
            if (address != kAddress) {
                errno = ENXIO;  // nothing else answers on this bus
                return -1;
            }
            if (refuse_) {
                errno = EBUSY;
                return -1;
            }
            client->address = address;
            // lastAddress_ is shared by all clients and is what selectedAddress reports.
            lastAddress_ = address;
            return 0;
        }
        // Advertises plain I2C transfers only; arg must point at an unsigned long.
        case I2C_FUNCS:
            *static_cast<unsigned long*>(arg) = I2C_FUNC_I2C;
            return 0;
        default:
            errno = ENOTTY;
            return -1;
    }
}

ssize_t DistanceConverter::write(int fd, const void* buf, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr || client->address != kAddress) {
        errno = ENXIO;  // no acknowledge
        return -1;
    }
    // An empty write sends no command and is not recorded.
    if (count == 0) {
        return 0;
    }
    const uint8_t command = *static_cast<const uint8_t*>(buf);
    // Only the first byte counts. converted_ is shared, so the latest command from any client
    // decides what every later read returns, and a differential command (-1) makes reads return 0.
    converted_ = inputOf(command);
    if (converted_ >= 0) {
        Scheduled& next = scheduled_[converted_];
        // A value from setChannelAt becomes the result only when a conversion command for its
        // input arrives at or after atUs. Until then the previous result stays.
        if (next.pending && clock::realtimeUs() >= next.atUs) {
            results_[converted_] = next.result;
            next.pending = false;
        }
    }
    record(ConverterTransfer{clock::realtimeUs(), true, command, converted_, static_cast<ssize_t>(count)});
    return static_cast<ssize_t>(count);
}

ssize_t DistanceConverter::read(int fd, void* buf, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr || client->address != kAddress) {
        errno = ENXIO;
        return -1;
    }
    // Big-endian: a result of 1000 (0x03E8) is sent as 0x03 then 0xE8, and a read of count 1 gets
    // only 0x03.
    const uint16_t word = converted_ >= 0 ? results_[converted_] : 0;
    const uint8_t bytes[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};
    ssize_t result = static_cast<ssize_t>(std::min(count, sizeof bytes));
    // The skip good reads are spent first, then failReads_ reads fail. A negative failReads_ is
    // never decremented, so it fails every read from then on.
    if (skipReads_ > 0) {
        --skipReads_;
    } else if (failReads_ != 0) {
        if (failReads_ > 0) {
            --failReads_;
        }
        if (failHow_ == ConverterFailure::Error) {
            result = -1;
        } else {
            // A short read delivers at most one byte.
            result = std::min<ssize_t>(result, 1);
        }
    }
    if (result > 0) {
        memcpy(buf, bytes, static_cast<size_t>(result));
    }
    // Failed reads are recorded too, with result -1.
    record(ConverterTransfer{clock::realtimeUs(), false, 0, converted_, result});
    if (result < 0) {
        errno = EIO;
    }
    return result;
}

bool DistanceConverter::setChannel(int channel, int count) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts are clamped to 0..4095, so -5 stores 0 and 5000 stores 4095. A direct set also
    // cancels any value still scheduled for that channel.
    results_[channel - 1] = static_cast<uint16_t>(std::clamp(count, 0, kFullScale));
    scheduled_[channel - 1].pending = false;
    return true;
}

bool DistanceConverter::setChannelAt(int channel, int count, int64_t atUs) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier schedule for the channel; each channel keeps at most one pending value.
    scheduled_[channel - 1] = Scheduled{true, atUs, static_cast<uint16_t>(std::clamp(count, 0, kFullScale))};
    return true;
}

bool DistanceConverter::setResultBytes(int channel, uint8_t first, uint8_t second) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Raw bytes skip the clamp, so 0xFF, 0xFF reads back as 65535.
    results_[channel - 1] = static_cast<uint16_t>(first << 8 | second);
    return true;
}

std::vector<ConverterTransfer> DistanceConverter::transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_;
}

void DistanceConverter::clearTransfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.clear();
}

unsigned long DistanceConverter::selectedAddress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAddress_;
}

void DistanceConverter::refuseAddress(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
}

void DistanceConverter::failNextReads(int count, ConverterFailure how, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    failReads_ = count;
    failHow_ = how;
    skipReads_ = std::max(skip, 0);
}

// read and write call this with mutex_ held; it takes no lock of its own.
void DistanceConverter::record(ConverterTransfer transfer) {
    char line[128];
    snprintf(line, sizeof line, "%lld /dev/i2c-2 %s command=0x%02x input=%d result=%zd",
             static_cast<long long>(transfer.timeUs), transfer.isWrite ? "write" : "read", transfer.command,
             transfer.input, transfer.result);
    core::trace(line);
    transfers_.push_back(transfer);
}

void DistanceConverter::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears results, schedules, faults and history. failHow_ and lastAddress_ keep their values.
    std::fill(std::begin(results_), std::end(results_), 0);
    std::fill(std::begin(scheduled_), std::end(scheduled_), Scheduled{});
    converted_ = -1;
    refuse_ = false;
    failReads_ = 0;
    skipReads_ = 0;
    transfers_.clear();
}

void DistanceConverter::configureFromEnvironment() {
    if (const char* values = core::env("BOARD_DISTANCE")) {
        const char* p = values;
        // "100,200,0x50" sets channels 1 to 3, and strtol with base 0 accepts hex and octal.
        // Parsing stops after the first value not followed by a comma. A non-numeric field still
        // sets its channel to 0 before stopping.
        for (int channel = 1; channel <= kChannels && *p != '\0'; ++channel) {
            char* end = nullptr;
            setChannel(channel, static_cast<int>(std::strtol(p, &end, 0)));
            if (end == p || *end != ',') {
                break;
            }
            p = end + 1;
        }
    }
    if (const char* refuse = core::env("BOARD_I2C_REFUSE")) {
        refuseAddress(std::atoi(refuse) != 0);
    }
    // <count>[:<skip>[:short]]: reads failing with EIO (or short), after `skip` good ones.
    if (const char* fail = core::env("BOARD_I2C_FAIL_READS")) {
        char* end = nullptr;
        // "3:2:short" makes three reads short after two good ones. "-1" fails every read with EIO.
        const long count = std::strtol(fail, &end, 10);
        long skip = 0;
        if (*end == ':') {
            skip = std::strtol(end + 1, &end, 10);
        }
        const bool shortRead = *end == ':' && strcmp(end + 1, "short") == 0;
        failNextReads(static_cast<int>(count),
                      shortRead ? ConverterFailure::ShortRead : ConverterFailure::Error,
                      static_cast<int>(skip));
    }
}

}  // namespace board
