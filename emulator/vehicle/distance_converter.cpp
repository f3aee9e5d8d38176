/*
 * Models the I2C adapter node /dev/i2c-2, with a converter answering at kAddress. Each open gets
 * an eventfd as its descriptor and a Client holding the selected address and ten-bit mode;
 * duplicated descriptors join the same Client. The i2c-dev ioctls and plain read and write all
 * reach transferLocked or the converter directly. A write's first byte picks the input to convert
 * (sendLocked), and a read returns that input's result bytes repeated (receiveLocked). Tests set
 * or schedule results, inject read faults and read back the logged transfers. All of this state
 * sits under mutex_.
 */
#include "distance_converter.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "core/core.h"
#include "core/real.h"
#include "core/user_memory.h"

namespace board {
namespace {

constexpr Node kNodes[] = {{"/dev/i2c-2", S_IFCHR | 0660, deviceNumber(89, 2)}};

// What the OMAP I2C controller offers: plain I2C with the protocol mangling
// flags, and the SMBus transactions the kernel emulates with I2C messages,
// except Quick (it cannot send an empty message).
constexpr unsigned long kFunctions =
    I2C_FUNC_I2C | (I2C_FUNC_SMBUS_EMUL & ~static_cast<unsigned long>(I2C_FUNC_SMBUS_QUICK)) |
    I2C_FUNC_PROTOCOL_MANGLING;
// The largest message i2c-dev passes on.
constexpr size_t kMaxMessage = 8192;

// SMBus transactions: how each is put on the bus and how much of the caller's
// data record i2c-dev copies.
enum class SmbusKind : uint8_t { Quick, Byte, Data, Block, I2cBlock };
// One SMBus size: kind decides which messages build it, and dataSize decides how many bytes of
// i2c_smbus_data are copied in and out.
struct SmbusShape {
    uint32_t size;  // I2C_SMBUS_QUICK ...
    SmbusKind kind;
    uint8_t width;  // data bytes of Byte/Data transactions
    bool call;      // a process call: writes, then reads back
    bool dataIn;    // the data record is read in for a read as well
    size_t dataSize;
};
// Block shapes copy the whole block array of the union: a count byte, I2C_SMBUS_BLOCK_MAX data
// bytes and one more.
constexpr SmbusShape kSmbusShapes[] = {
    {I2C_SMBUS_QUICK, SmbusKind::Quick, 0, false, false, 0},
    {I2C_SMBUS_BYTE, SmbusKind::Byte, 1, false, false, 1},
    {I2C_SMBUS_BYTE_DATA, SmbusKind::Data, 1, false, false, 1},
    {I2C_SMBUS_WORD_DATA, SmbusKind::Data, 2, false, false, 2},
    {I2C_SMBUS_PROC_CALL, SmbusKind::Data, 2, true, true, 2},
    {I2C_SMBUS_BLOCK_DATA, SmbusKind::Block, 0, false, false, I2C_SMBUS_BLOCK_MAX + 2},
    {I2C_SMBUS_I2C_BLOCK_BROKEN, SmbusKind::I2cBlock, 0, false, false, I2C_SMBUS_BLOCK_MAX + 2},
    {I2C_SMBUS_BLOCK_PROC_CALL, SmbusKind::Block, 0, true, true, I2C_SMBUS_BLOCK_MAX + 2},
    {I2C_SMBUS_I2C_BLOCK_DATA, SmbusKind::I2cBlock, 0, false, true, I2C_SMBUS_BLOCK_MAX + 2},
};

// A linear search; an unknown size yields null, which smbusTransaction answers with EINVAL.
const SmbusShape* smbusShape(uint32_t size) {
    for (const SmbusShape& shape : kSmbusShapes) {
        if (shape.size == size) {
            return &shape;
        }
    }
    return nullptr;
}

constexpr int kChannels = 6;
// Results are clamped to 0..4095, twelve bits.
constexpr int kFullScale = 4095;

// Command byte: bit 7 single-ended, bit 6 the lowest bit of the input number,
// bits 5..4 its upper two bits, bits 3..2 power-down selection.
int inputOf(uint8_t command) {
    if ((command & 0x80) == 0) {
        return -1;  // differential pairs are not wired
    }
    // 0xC0 has bit 6 set and bits 5..4 clear, giving input 1. 0x90 has bit 6 clear and bits 5..4 =
    // 1, giving input 2. 0x84 gives input 0; bits 3..2 play no part.
    return ((command >> 6) & 1) | (((command >> 4) & 3) << 1);
}

}  // namespace

BOARD_DEVICE_INSTANCE(DistanceConverter)

NodeList DistanceConverter::nodes() const { return nodeList(kNodes); }

int DistanceConverter::open(const Node&, int flags) {
    // The eventfd only gives the program a real descriptor number to hold; nothing here writes to
    // it.
    const int fd = eventfd(0, (flags & O_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
    if (fd < 0) {
        return -1;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Each open starts its own Client at address 0, in seven-bit mode.
    clients_.push_back(Client{{fd}, 0, false});
    return fd;
}

// What `i2cdetect -l` reads: the adapter's name under the i2c-dev class.
const std::vector<IdentityFile>& DistanceConverter::identityFiles() const {
    // Built once and never freed, so the returned reference stays valid even during static
    // destruction.
    static const auto* const files = new std::vector<IdentityFile>(
        sysfsIdentity(kNodes[0].path, "i2c-dev", 89, 2, {{"name", "OMAP I2C adapter\n"}}));
    return *files;
}

bool DistanceConverter::duplicate(int fd, int copy) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr) {
        return false;
    }
    // A copy shares the original's address and mode, as descriptors from dup share one open file.
    client->fds.push_back(copy);
    return true;
}

int DistanceConverter::close(int fd) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (Client* client = clientOf(fd)) {
            // The Client goes only with its last descriptor. The real descriptor is closed whether
            // or not this model knew it.
            client->fds.erase(std::find(client->fds.begin(), client->fds.end(), fd));
            clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                          [](const Client& c) { return c.fds.empty(); }),
                           clients_.end());
        }
    }
    return real::close(fd);
}

DistanceConverter::Client* DistanceConverter::clientOf(int fd) {
    for (Client& client : clients_) {
        if (std::find(client.fds.begin(), client.fds.end(), fd) != client.fds.end()) {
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
    // Several requests carry their value in the argument itself rather than behind a pointer.
    const auto value = reinterpret_cast<unsigned long>(arg);
    switch (request) {
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE:
            return selectAddress(*client, request, value);
        case I2C_TENBIT:
            client->tenBit = value != 0;
            return 0;
        // Accepted; neither changes anything in this model.
        case I2C_RETRIES:
        case I2C_PEC:
            return 0;
        case I2C_TIMEOUT:
            // Only the range is checked: a timeout above INT_MAX fails with EINVAL.
            if (value > INT_MAX) {
                errno = EINVAL;
                return -1;
            }
            return 0;
        case I2C_FUNCS: {
            const unsigned long functions = kFunctions;
            return copyToProgram(arg, &functions, sizeof functions) ? 0 : -1;
        }
        case I2C_RDWR:
            return transferMessages(arg);
        case I2C_SMBUS:
            return smbusTransaction(*client, arg);
        default:
            errno = ENOTTY;
            return -1;
    }
}

// Any valid address is taken: whether something answers there shows at the
// first transfer.
int DistanceConverter::selectAddress(Client& client, unsigned long request, unsigned long address) {
    // Seven-bit addresses stop at 0x7F; with I2C_TENBIT set they go up to 0x3FF.
    if (address > 0x3FF || (!client.tenBit && address > 0x7F)) {
        errno = EINVAL;
        return -1;
    }
    // With refuse_ set, plain I2C_SLAVE to kAddress gets EBUSY, while I2C_SLAVE_FORCE still takes
    // the address.
    if (refuse_ && address == kAddress && request == I2C_SLAVE) {
        errno = EBUSY;
        return -1;
    }
    client.address = address;
    // lastAddress_ remembers the last address that any descriptor chose; reset leaves it.
    lastAddress_ = address;
    return 0;
}

int DistanceConverter::transferMessages(void* arg) {
    struct i2c_rdwr_ioctl_data request;
    if (!copyFromProgram(&request, arg, sizeof request)) {
        return -1;
    }
    // The count must lie in 1..I2C_RDWR_IOCTL_MAX_MSGS, which keeps it within the fixed header and
    // message arrays below.
    if (request.msgs == nullptr || request.nmsgs == 0 || request.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        errno = EINVAL;
        return -1;
    }
    struct i2c_msg headers[I2C_RDWR_IOCTL_MAX_MSGS];
    if (!copyFromProgram(headers, request.msgs, request.nmsgs * sizeof headers[0])) {
        return -1;
    }
    Message messages[I2C_RDWR_IOCTL_MAX_MSGS];
    std::vector<uint8_t> data;
    // Lengths are checked and summed first, so one buffer holds every message back to back:
    // lengths 1 and 2 give offsets 0 and 1 in a 3-byte buffer.
    size_t total = 0;
    for (unsigned i = 0; i < request.nmsgs; ++i) {
        if (headers[i].len > kMaxMessage) {
            errno = EINVAL;
            return -1;
        }
        total += headers[i].len;
    }
    data.resize(total);
    size_t offset = 0;
    for (unsigned i = 0; i < request.nmsgs; ++i) {
        const i2c_msg& header = headers[i];
        // Every buffer is copied in, reads too, as i2c-dev does.
        if (!copyFromProgram(data.data() + offset, header.buf, header.len)) {
            return -1;
        }
        if ((header.flags & I2C_M_RECV_LEN) != 0 &&
            ((header.flags & I2C_M_RD) == 0 || header.len < 1 || data[offset] < 1 ||
             header.len < data[offset] + I2C_SMBUS_BLOCK_MAX)) {
            errno = EINVAL;
            return -1;
        }
        messages[i] = Message{header.addr, header.flags, data.data() + offset, header.len};
        offset += header.len;
    }
    // Every header and buffer has been copied in by now, so an unreadable pointer fails the
    // request before the converter sees anything.
    const int result = transferLocked(messages, request.nmsgs);
    if (result < 0) {
        return -1;
    }
    // Only read messages are copied back, each at its full length. Success returns the number of
    // messages.
    for (unsigned i = 0; i < request.nmsgs; ++i) {
        if ((headers[i].flags & I2C_M_RD) != 0 &&
            !copyToProgram(headers[i].buf, messages[i].bytes, messages[i].length)) {
            return -1;
        }
    }
    return result;
}

int DistanceConverter::smbusTransaction(Client& client, void* arg) {
    struct i2c_smbus_ioctl_data request;
    if (!copyFromProgram(&request, arg, sizeof request)) {
        return -1;
    }
    const SmbusShape* shape = smbusShape(request.size);
    if (shape == nullptr || (request.read_write != I2C_SMBUS_READ && request.read_write != I2C_SMBUS_WRITE)) {
        errno = EINVAL;
        return -1;
    }
    const bool reading = request.read_write == I2C_SMBUS_READ;
    // Quick and a Byte write carry everything in the request itself, so only they may leave data
    // null.
    const bool usesData = !(request.size == I2C_SMBUS_QUICK || (request.size == I2C_SMBUS_BYTE && !reading));
    union i2c_smbus_data data = {};
    if (usesData) {
        if (request.data == nullptr) {
            errno = EINVAL;
            return -1;
        }
        // The caller's record is read for writes and for shapes with dataIn (process calls, and
        // I2C block reads, whose length is block[0]). Other reads start from zero.
        if ((shape->dataIn || !reading) && !copyFromProgram(&data, request.data, shape->dataSize)) {
            return -1;
        }
    }
    // The broken I2C block read always asks for the full I2C_SMBUS_BLOCK_MAX bytes.
    if (request.size == I2C_SMBUS_I2C_BLOCK_BROKEN && reading) {
        data.block[0] = I2C_SMBUS_BLOCK_MAX;
    }

    // The transaction as the messages the kernel's SMBus emulation puts on the bus.
    const uint16_t address = static_cast<uint16_t>(client.address);
    const uint16_t flags = client.tenBit ? I2C_M_TEN : 0;
    // out holds the command byte, a count byte and a full block; in holds a full block plus two
    // bytes.
    uint8_t out[I2C_SMBUS_BLOCK_MAX + 3] = {request.command};
    uint8_t in[I2C_SMBUS_BLOCK_MAX + 2] = {};
    // The default is a command write followed by a read; each case below trims lengths or the
    // count.
    Message messages[2] = {{address, flags, out, 1},
                           {address, static_cast<uint16_t>(flags | I2C_M_RD), in, 0}};
    size_t count = 2;
    switch (shape->kind) {
        case SmbusKind::Quick:
            // Quick is a single zero-length message carrying only the direction, which
            // transferLocked refuses with EOPNOTSUPP.
            messages[0] = Message{address, static_cast<uint16_t>(flags | (reading ? I2C_M_RD : 0)), out, 0};
            count = 1;
            break;
        case SmbusKind::Byte:
            if (reading) {
                // A Byte read is one single-byte read with no command; a Byte write sends only the
                // command.
                messages[0] = Message{address, static_cast<uint16_t>(flags | I2C_M_RD), in, 1};
            }
            count = 1;
            break;
        case SmbusKind::Data:
            if (reading) {
                // A Data read asks for width bytes. A Data write appends the value low byte first:
                // word 0x1234 sends the command, then 0x34, then 0x12.
                messages[1].length = shape->width;
            } else {
                out[1] = shape->width == 1 ? data.byte : static_cast<uint8_t>(data.word & 0xFF);
                out[2] = static_cast<uint8_t>(data.word >> 8);
                messages[0].length = 1 + shape->width;
                count = 1;
            }
            // A process call writes the word, then reads two bytes back, whichever direction was
            // asked for.
            if (shape->call) {
                out[1] = static_cast<uint8_t>(data.word & 0xFF);
                out[2] = static_cast<uint8_t>(data.word >> 8);
                messages[0].length = 3;
                messages[1].length = 2;
                count = 2;
            }
            break;
        case SmbusKind::Block:
        case SmbusKind::I2cBlock: {
            const bool counted = shape->kind == SmbusKind::Block;
            // block[0] is the caller's count and must not exceed I2C_SMBUS_BLOCK_MAX.
            if (data.block[0] > I2C_SMBUS_BLOCK_MAX) {
                errno = EINVAL;
                return -1;
            }
            if (counted && (reading || shape->call)) {
                // Its length comes from the device (I2C_M_RECV_LEN): not in this adapter.
                errno = EOPNOTSUPP;
                return -1;
            }
            if (reading) {
                messages[1].length = data.block[0];
            } else {
                // SMBus block writes send the count byte and the data; I2C block writes send the
                // data only. With block[0]=3, the message is 1+4 bytes counted and 1+3 uncounted.
                const size_t length = data.block[0] + (counted ? 1u : 0u);
                memcpy(out + 1, counted ? data.block : data.block + 1, length);
                messages[0].length = 1 + length;
                count = 1;
            }
            break;
        }
    }
    if (transferLocked(messages, count) < 0) {
        return -1;
    }
    // A plain write hands nothing back.
    if (!reading && !shape->call) {
        return 0;
    }
    switch (shape->kind) {
        case SmbusKind::Byte:
            data.byte = in[0];
            break;
        case SmbusKind::Data:
            // Words are built low byte first: in = {0x34, 0x12} gives 0x1234.
            data.word = shape->width == 1 ? in[0] : static_cast<uint16_t>(in[0] | in[1] << 8);
            break;
        case SmbusKind::I2cBlock:
            // block[0] keeps the requested count, and the data follows it.
            memcpy(data.block + 1, in, data.block[0]);
            break;
        default:
            break;
    }
    // The full dataSize goes back; Quick and Byte writes copy nothing.
    return usesData && !copyToProgram(request.data, &data, shape->dataSize) ? -1 : 0;
}

int DistanceConverter::transferLocked(Message* messages, size_t count) {
    // The adapter cannot send an empty message: refused before anything moves.
    for (size_t i = 0; i < count; ++i) {
        if (messages[i].length == 0) {
            errno = EOPNOTSUPP;
            return -1;
        }
        if ((messages[i].flags & I2C_M_RECV_LEN) != 0) {
            errno = EOPNOTSUPP;
            return -1;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        Message& message = messages[i];
        const bool reading = (message.flags & I2C_M_RD) != 0;
        // Another address, or a ten-bit one, gets no acknowledgement. With I2C_M_IGNORE_NAK the
        // message is passed over, and a read fills with 0xFF.
        if (message.address != kAddress || (message.flags & I2C_M_TEN) != 0) {
            if ((message.flags & I2C_M_IGNORE_NAK) == 0) {
                errno = EREMOTEIO;  // nobody acknowledged the address
                return -1;
            }
            if (reading) {
                memset(message.bytes, 0xFF, message.length);  // the bus idles high
            }
            continue;
        }
        // A failure stops the transfer at this message; earlier writes have already selected their
        // input.
        const ssize_t moved = reading ? receiveLocked(message.bytes, message.length)
                                      : sendLocked(message.bytes, message.length);
        if (moved < 0) {
            return -1;
        }
        if (static_cast<size_t>(moved) != message.length) {
            errno = EIO;  // a message moves whole or not at all
            return -1;
        }
    }
    return static_cast<int>(count);
}

ssize_t DistanceConverter::sendLocked(const uint8_t* bytes, size_t count) {
    // count is at least 1 here: empty messages are routed to transferLocked, which refuses them.
    const uint8_t command = bytes[0];
    // Only the first byte matters, whatever the length. A differential command sets -1, and later
    // reads then return zeros.
    converted_ = inputOf(command);
    if (converted_ >= 0) {
        Scheduled& next = scheduled_[converted_];
        // A scheduled result becomes current only when a conversion starts on its input at or
        // after its time; until then the old value is read.
        if (next.pending && clock::realtimeUs() >= next.atUs) {
            results_[converted_] = next.result;
            next.pending = false;
        }
    }
    record(ConverterTransfer{clock::realtimeUs(), true, command, converted_, static_cast<ssize_t>(count)});
    return static_cast<ssize_t>(count);
}

// The converter sends its two result bytes over and over for as long as the
// master clocks.
ssize_t DistanceConverter::receiveLocked(uint8_t* bytes, size_t count) {
    const uint16_t word = converted_ >= 0 ? results_[converted_] : 0;
    // High byte first, repeating: 0x0ABC reads as 0x0A, 0xBC, 0x0A, 0xBC…
    const uint8_t pair[2] = {static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word & 0xFF)};
    ssize_t result = static_cast<ssize_t>(count);
    // Skips are used up before failures. A negative failReads_ fails every read after them; a
    // positive one counts down to zero.
    if (skipReads_ > 0) {
        --skipReads_;
    } else if (failReads_ != 0) {
        if (failReads_ > 0) {
            --failReads_;
        }
        if (failHow_ == ConverterFailure::Error) {
            result = -1;
        } else {
            // A short read delivers a single byte of the pair.
            result = std::min<ssize_t>(result, 1);
        }
    }
    for (ssize_t i = 0; i < result; ++i) {
        bytes[i] = pair[i % 2];
    }
    // Every attempt is logged; a failed one with result -1.
    record(ConverterTransfer{clock::realtimeUs(), false, 0, converted_, result});
    if (result < 0) {
        // errno is set after record, so the tracing cannot change it.
        errno = EIO;
    }
    return result;
}

// Plain write and read: one message to the address selected on the descriptor.
ssize_t DistanceConverter::write(int fd, const void* buf, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr) {
        errno = EBADF;
        return -1;
    }
    uint8_t bytes[kMaxMessage];
    // Longer writes are cut to kMaxMessage bytes, and the shortened count is reported.
    count = std::min(count, sizeof bytes);
    if (!copyFromProgram(bytes, buf, count)) {
        return -1;
    }
    Message message{static_cast<uint16_t>(client->address), 0, bytes, count};
    // Empty messages, other addresses and ten-bit mode go through transferLocked and take its
    // checks. Anything else goes straight to the converter, which returns the byte count.
    if (count == 0 || client->address != kAddress || client->tenBit) {
        return transferLocked(&message, 1);
    }
    return sendLocked(bytes, count);
}

ssize_t DistanceConverter::read(int fd, void* buf, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Client* client = clientOf(fd);
    if (client == nullptr) {
        errno = EBADF;
        return -1;
    }
    uint8_t bytes[kMaxMessage];
    count = std::min(count, sizeof bytes);
    Message message{static_cast<uint16_t>(client->address), I2C_M_RD, bytes, count};
    if (count == 0 || client->address != kAddress || client->tenBit) {
        return transferLocked(&message, 1);
    }
    // A short read is a fault of the converter's own (see failNextReads).
    const ssize_t result = receiveLocked(bytes, count);
    // A short result copies only the bytes actually received.
    if (result > 0 && !copyToProgram(buf, bytes, static_cast<size_t>(result))) {
        return -1;
    }
    return result;
}

bool DistanceConverter::setChannel(int channel, int count) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts are clamped, so 5000 stores 4095 and -3 stores 0. Any pending schedule on the input
    // is dropped.
    results_[channel - 1] = static_cast<uint16_t>(std::clamp(count, 0, kFullScale));
    scheduled_[channel - 1].pending = false;
    return true;
}

bool DistanceConverter::setChannelAt(int channel, int count, int64_t atUs) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // This replaces any earlier schedule on the channel; it applies at the first conversion
    // started at or after atUs.
    scheduled_[channel - 1] = Scheduled{true, atUs, static_cast<uint16_t>(std::clamp(count, 0, kFullScale))};
    return true;
}

bool DistanceConverter::setResultBytes(int channel, uint8_t first, uint8_t second) {
    if (channel < 1 || channel > kChannels) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Stored without clamping, so values above kFullScale are possible; `first` goes out first.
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

// A negative count fails every read after the skips; 0 turns failures off.
void DistanceConverter::failNextReads(int count, ConverterFailure how, int skip) {
    std::lock_guard<std::mutex> lock(mutex_);
    failReads_ = count;
    failHow_ = how;
    // A negative skip counts as 0.
    skipReads_ = std::max(skip, 0);
}

void DistanceConverter::record(ConverterTransfer transfer) {
    char line[128];
    // A line longer than the buffer is cut short by snprintf.
    snprintf(line, sizeof line, "%lld /dev/i2c-2 %s command=0x%02x input=%d result=%zd",
             static_cast<long long>(transfer.timeUs), transfer.isWrite ? "write" : "read", transfer.command,
             transfer.input, transfer.result);
    core::trace(line);
    transfers_.push_back(transfer);
}

void DistanceConverter::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    // reset keeps clients, their addresses, lastAddress_ and failHow_; failHow_ has no effect
    // while failReads_ is 0.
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
        // Counts are given per channel from channel 1, separated by commas, in any strtol base:
        // "100,0x200" sets channel 1 to 100 and channel 2 to 512. An entry that does not parse
        // sets its channel to 0, and parsing stops there.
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
        const long count = std::strtol(fail, &end, 10);
        long skip = 0;
        // "3:2:short" lets two reads pass, then makes the next three one-byte reads; "3" fails the
        // next three with EIO. "short" needs the skip field, as in "2:0:short".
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
