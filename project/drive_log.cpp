/*
 * Writes and reads drive logs: a checked 32-byte header, then one record per frame holding the
 * step's fixed fields, its vehicle-interface events and a zstd-compressed picture stored as
 * left-neighbour differences. Writer::open allocates every buffer and the compression context
 * once, so append only encodes into the reused record buffer, issues one write, and every 30
 * frames starts writeback; close then syncs. Reader::next runs three stages in order (record
 * header, payload, decode), each of which may stop with End, Truncated or Corrupt. A torn tail is
 * told apart from damage by endsUnwritten, which looks for zeros that begin at a storage block
 * boundary.
 */
#include "drive_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#define ZSTD_STATIC_LINKING_ONLY  // static compression context: no allocation per frame
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace drivelog {

namespace {

constexpr char kSignature[8] = {'T', 'P', 'D', 'R', 'V', 'L', 'O', 'G'};
constexpr char kRecordSignature[4] = {'T', 'P', 'F', 'R'};
constexpr int kCompressionLevel = 1;
// Writeback is started (not waited for) about once a second of driving, so a
// power loss costs at most the last second or so.
constexpr uint32_t kWritebackFrames = 30;

// Stored CVinfo size: two bytes per u16 field, one per u8 or bool field. With the 30 listed
// fields, three of them u16, this is 33 bytes.
constexpr size_t kCvBytes = [] {
    size_t n = 0;
    for (const CvField& f : kCvFields) {
        n += f.word ? 2 : 1;
    }
    return n;
}();
// Frame number, time, flags, sensors, CVinfo, event counts.
constexpr size_t kFixedPayloadBytes = 4 + 8 + 8 + 2 + 2 + 1 + 7 * 4 + kCvBytes + 2 + 2;
// Per event: kind u8, code u8, value u32.
constexpr size_t kEventBytes = 6;
// Largest payload a record can carry, and so the size of both the writer's record buffer and the
// reader's payload buffer. The reader rejects any stored length above it.
constexpr size_t kMaxPayloadBytes =
    kFixedPayloadBytes + kMaxEvents * kEventBytes + 4 + ZSTD_COMPRESSBOUND(IMAGE_BYTES);

// Little-endian output into a buffer the caller sized.
class Out {
public:
    // The caller guarantees room for every byte written; nothing here checks the end.
    explicit Out(uint8_t* p) : p_(p) {}
    void u8(uint8_t v) { *p_++ = v; }
    void u16(uint16_t v) { put(v, 2); }
    void u32(uint32_t v) { put(v, 4); }
    void u64(uint64_t v) { put(v, 8); }
    void bytes(const void* src, size_t n) {
        std::memcpy(p_, src, n);
        p_ += n;
    }
    uint8_t* at() const { return p_; }
    void skip(size_t n) { p_ += n; }

private:
    // Low byte first: put(0x1234, 2) stores 0x34 then 0x12.
    void put(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) {
            *p_++ = static_cast<uint8_t>(v >> (8 * i));
        }
    }
    uint8_t* p_;
};

// Little-endian input that never reads past its end; ok() turns false instead.
class In {
public:
    // ok_ is sticky. After one failed read every later value is suspect even if it fits, so
    // callers test ok() once after a group of reads.
    In(const uint8_t* p, size_t n) : p_(p), end_(p + n) {}
    uint8_t u8() { return static_cast<uint8_t>(get(1)); }
    uint16_t u16() { return static_cast<uint16_t>(get(2)); }
    uint32_t u32() { return static_cast<uint32_t>(get(4)); }
    uint64_t u64() { return get(8); }
    // A stored bool must be 0 or 1: anything else is damage.
    bool boolean() {
        const uint8_t v = u8();
        if (v > 1) {
            ok_ = false;
        }
        return v == 1;
    }
    const uint8_t* take(size_t n) {
        // On a short read nothing is consumed, and the caller gets nullptr.
        if (static_cast<size_t>(end_ - p_) < n) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    bool ok() const { return ok_; }
    size_t left() const { return static_cast<size_t>(end_ - p_); }

private:
    // A read past the end yields 0 and leaves ok() false.
    uint64_t get(int n) {
        const uint8_t* at = take(static_cast<size_t>(n));
        uint64_t v = 0;
        for (int i = 0; at && i < n; ++i) {
            v |= static_cast<uint64_t>(at[i]) << (8 * i);
        }
        return v;
    }
    const uint8_t* p_;
    const uint8_t* end_;
    bool ok_ = true;
};

// Camera pictures change little from one pixel to the next: their differences
// compress far better than the pixels themselves (and stay exact, mod 256).
void differenceFromLeft(const Image image, uint8_t* out) {
    // Each row restarts from its own first pixel, so rows can be undone independently.
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        const uint8_t* row = &image[y][0][0];
        uint8_t* to = out + y * IMAGE_WIDTH * IMAGE_CHANNELS;
        for (int i = 0; i < IMAGE_CHANNELS; ++i) {
            to[i] = row[i];
        }
        for (int i = IMAGE_CHANNELS; i < IMAGE_WIDTH * IMAGE_CHANNELS; ++i) {
            // Example: bytes 200 then 10 store 10 - 200 = 66 (mod 256).
            to[i] = static_cast<uint8_t>(row[i] - row[i - IMAGE_CHANNELS]);
        }
    }
}

void undoDifferenceFromLeft(Image image) {
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        uint8_t* row = &image[y][0][0];
        // Left to right is required: row[i - C] must already be restored before it is added, e.g.
        // 200 + 66 = 266, which is 10 mod 256.
        for (int i = IMAGE_CHANNELS; i < IMAGE_WIDTH * IMAGE_CHANNELS; ++i) {
            row[i] = static_cast<uint8_t>(row[i] + row[i - IMAGE_CHANNELS]);
        }
    }
}

// Plain CRC-32 (zlib) of n bytes, started from zlib's initial value.
uint32_t crc(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// Fills exactly kHeaderBytes: 28 bytes of fields, then their CRC at offset 28. p must hold
// kHeaderBytes.
void encodeHeader(uint8_t* p, int64_t stepCreatedUs) {
    Out out(p);
    out.bytes(kSignature, sizeof kSignature);
    out.u16(kVersion);
    out.u16(kHeaderBytes);
    out.u16(IMAGE_WIDTH);
    out.u16(IMAGE_HEIGHT);
    out.u64(static_cast<uint64_t>(stepCreatedUs));
    // Reserved word; the reader skips it.
    out.u32(0);
    out.u32(crc(p, kHeaderBytes - 4));
}

void encodeCv(Out& out, const CVinfo& cv) {
    // Walks kCvFields in order; exactly one member pointer of each entry is set. decodeCv must
    // visit the same order, or every later field shifts.
    for (const CvField& f : kCvFields) {
        if (f.word) {
            out.u16(cv.*f.word);
        } else if (f.byte) {
            out.u8(cv.*f.byte);
        } else {
            out.u8(cv.*f.flag ? 1 : 0);
        }
    }
}

void decodeCv(In& in, CVinfo& cv) {
    for (const CvField& f : kCvFields) {
        if (f.word) {
            cv.*f.word = in.u16();
        } else if (f.byte) {
            cv.*f.byte = in.u8();
        } else {
            // A byte other than 0 or 1 marks the reader's In as failed.
            cv.*f.flag = in.boolean();
        }
    }
}

// Everything but the picture; returns where the image length goes.
uint8_t* encodeFixed(uint8_t* p, const FrameRecord& f, uint32_t index) {
    // Field order must match Reader::decode exactly.
    Out out(p);
    // index comes from the writer's count, not from f.index.
    out.u32(index);
    out.u64(static_cast<uint64_t>(f.timeUs));
    out.u64(static_cast<uint64_t>(f.firstCallUs));
    out.u16(f.flagsBefore);
    out.u16(f.flagsAfter);
    out.u8(f.sensors.line);
    for (int32_t d : f.sensors.distance) {
        out.u32(static_cast<uint32_t>(d));
    }
    encodeCv(out, f.cvInfo);
    // Only up to kMaxEvents events are kept, so the stored count never exceeds what the reader
    // accepts. eventsLost is written as the caller gave it.
    const uint16_t kept = f.eventCount < kMaxEvents ? f.eventCount : kMaxEvents;
    out.u16(kept);
    out.u16(f.eventsLost);
    for (uint16_t i = 0; i < kept; ++i) {
        out.u8(static_cast<uint8_t>(f.events[i].kind));
        out.u8(f.events[i].code);
        out.u32(static_cast<uint32_t>(f.events[i].value));
    }
    // The caller writes the u32 image length here and the compressed picture right after it.
    return out.at();
}

// Whole-buffer write that survives short writes and signals.
bool writeAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t done = ::write(fd, p, n);
        // Interrupted before any byte was written: retry the same write.
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            if (done == 0) {
                // A zero-byte write sets no errno; EIO gives callers that print strerror(errno) a
                // meaningful cause.
                errno = EIO;
            }
            return false;
        }
        p += done;
        n -= static_cast<size_t>(done);
    }
    return true;
}

// Owns one descriptor and closes it on destruction or reset. release() hands ownership out without
// closing.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A new file survives a power loss only once its folder entry is on the
// storage too. Best effort: a folder that cannot be synced is no reason not
// to record.
void syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "logs/a.log" gives "logs", "/a.log" gives "/", and "a.log" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0) {
        ::fsync(dir.get());
    }
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool operator==(const Event& a, const Event& b) {
    return a.kind == b.kind && a.code == b.code && a.value == b.value;
}

std::string describe(const Event& event) {
    char text[48];
    switch (event.kind) {
        case EventKind::Write:
            // snprintf cuts the text to the 48-byte buffer rather than overflowing it.
            std::snprintf(text, sizeof text, "write 0x%02X %d", event.code, event.value);
            break;
        case EventKind::Read:
            std::snprintf(text, sizeof text, "read 0x%02X %d", event.code, event.value);
            break;
        case EventKind::Distance:
            std::snprintf(text, sizeof text, "distance %d %d", event.code, event.value);
            break;
        default:
            // Kinds outside the enum are printed by number.
            std::snprintf(text, sizeof text, "event %d", static_cast<int>(event.kind));
            break;
    }
    return text;
}

// Exactly one member pointer is set per field, checked in the order word, byte, flag.
int cvFieldValue(const CVinfo& info, const CvField& field) {
    if (field.word) {
        return info.*field.word;
    }
    if (field.byte) {
        return info.*field.byte;
    }
    return info.*field.flag ? 1 : 0;
}

uint16_t packFlags(const thr_data& data) {
    uint16_t flags = 0;
    // Bit i is kFlagFields[i]. kFlagCount is asserted to be at most 16, so the shift stays inside
    // the word.
    for (size_t i = 0; i < kFlagFields.size(); ++i) {
        const FlagField& f = kFlagFields[i];
        // An entry with a request pointer reads thr_data directly; otherwise it reads the Mission
        // member of data.mission.
        const bool set = f.request ? data.*f.request : data.mission.*f.mission;
        if (set) {
            flags = static_cast<uint16_t>(flags | (1u << i));
        }
    }
    return flags;
}

// Inverse of packFlags: every flag field is overwritten, including those whose bit is 0.
void unpackFlags(uint16_t flags, thr_data* data) {
    for (size_t i = 0; i < kFlagFields.size(); ++i) {
        const FlagField& f = kFlagFields[i];
        const bool set = (flags >> i) & 1u;
        if (f.request) {
            data->*f.request = set;
        } else {
            data->mission.*f.mission = set;
        }
    }
}

int64_t wallClockUs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    // Example: tv_sec 2, tv_usec 500 gives 2000500.
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

// ---------------------------------------------------------------------------
// Writer

struct Writer::Impl {
    // Closed (-1) until open creates the file.
    Fd fd;
    std::vector<uint8_t> record;     // one whole record, reused for every frame
    std::vector<uint8_t> workspace;  // the compression context lives here
    std::vector<uint8_t> filtered;   // the picture as differences
    ZSTD_CCtx* cctx = nullptr;       // inside `workspace`; nothing to free
    // Set by any failed step. Once set, append refuses every frame and close returns false.
    bool failed = false;
    // Bytes written so far and bytes already handed to writeback; sync_file_range covers the range
    // between them.
    off_t written = 0;
    off_t flushed = 0;
};

Writer::Writer() = default;
Writer::~Writer() { close(); }

// False before open, after close, and when the file could not be created.
bool Writer::isOpen() const { return impl_ && impl_->fd.get() >= 0; }

bool Writer::fail(const char* what, int err) {
    // err is passed in because later calls could overwrite errno before the message is built.
    error_ = path_ + ": " + what + ": " + std::strerror(err);
    if (impl_) {
        impl_->failed = true;
    }
    return false;
}

bool Writer::open(const char* path, int64_t stepCreatedUs) {
    // Reopening finishes any previous log first, so its data is synced and its descriptor closed.
    close();
    path_ = path;
    error_.clear();
    frames_ = 0;
    impl_.reset(new Impl());
    // Record header plus the largest payload, so no frame can outgrow the buffer.
    impl_->record.resize(kRecordHeaderBytes + kMaxPayloadBytes);
    impl_->workspace.resize(ZSTD_estimateCCtxSize(kCompressionLevel));
    impl_->filtered.resize(IMAGE_BYTES);
    // The context is built inside the workspace; if the estimated size is too small this returns
    // null.
    impl_->cctx = ZSTD_initStaticCCtx(impl_->workspace.data(), impl_->workspace.size());
    if (!impl_->cctx) {
        return fail("cannot set up compression", ENOMEM);
    }

    impl_->fd.reset(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (impl_->fd.get() < 0) {
        return fail("cannot create", errno);
    }
    uint8_t header[kHeaderBytes];
    encodeHeader(header, stepCreatedUs);
    // The header is made durable at once: a log without it is not a log.
    if (!writeAll(impl_->fd.get(), header, sizeof header)) {
        return fail("cannot write", errno);
    }
    // EINVAL (a file that does not support syncing) is accepted and not treated as a write
    // failure.
    if (::fdatasync(impl_->fd.get()) != 0 && errno != EINVAL) {
        return fail("cannot write", errno);
    }
    syncFolderOf(path);
    // The next writeback range starts after the header, which is already durable.
    impl_->written = impl_->flushed = static_cast<off_t>(sizeof header);
    return true;
}

bool Writer::append(const FrameRecord& frame, const Image image) {
    if (!isOpen()) {
        // An error from a failed open is kept rather than replaced.
        if (error_.empty()) {
            error_ = "drive log: not open";
        }
        return false;
    }
    if (impl_->failed) {
        return false;
    }
    uint8_t* const record = impl_->record.data();
    uint8_t* const payload = record + kRecordHeaderBytes;
    uint8_t* const lengthAt = encodeFixed(payload, frame, frames_);
    uint8_t* const compressed = lengthAt + 4;
    // Space left for compressed data. Because the buffer includes ZSTD_COMPRESSBOUND of one image,
    // the largest possible output fits.
    const size_t room = static_cast<size_t>(impl_->record.data() + impl_->record.size() - compressed);
    differenceFromLeft(image, impl_->filtered.data());
    const size_t packed = ZSTD_compressCCtx(impl_->cctx, compressed, room, impl_->filtered.data(),
                                            IMAGE_BYTES, kCompressionLevel);
    if (ZSTD_isError(packed)) {
        error_ = path_ + ": frame " + std::to_string(frames_) +
                 ": compression failed: " + ZSTD_getErrorName(packed);
        impl_->failed = true;
        return false;
    }
    // The length is known only after compression, so it is patched into the slot encodeFixed left.
    Out(lengthAt).u32(static_cast<uint32_t>(packed));
    const size_t payloadBytes = static_cast<size_t>(compressed + packed - payload);

    // The header is filled after the payload because it carries the payload's length and CRC. Its
    // own CRC covers bytes 0..11.
    Out head(record);
    head.bytes(kRecordSignature, sizeof kRecordSignature);
    head.u32(static_cast<uint32_t>(payloadBytes));
    head.u32(crc(payload, payloadBytes));
    head.u32(crc(record, kRecordHeaderBytes - 4));

    // One write per frame: a power loss can only tear the last record.
    const size_t total = kRecordHeaderBytes + payloadBytes;
    if (!writeAll(impl_->fd.get(), record, total)) {
        return fail("cannot write", errno);
    }
    impl_->written += static_cast<off_t>(total);
    // frames_ advances only after a complete write, so record indices stay gapless.
    ++frames_;
    if (frames_ % kWritebackFrames == 0) {
        // Start writeback without waiting for it (the frame loop must not stall).
        ::sync_file_range(impl_->fd.get(), impl_->flushed, impl_->written - impl_->flushed,
                          SYNC_FILE_RANGE_WRITE);
        // sync_file_range's result is not checked; the range is counted as handed over either way.
        impl_->flushed = impl_->written;
    }
    return true;
}

bool Writer::close() {
    if (!isOpen()) {
        // Calling close again, or on a writer never opened, reports whether the earlier work
        // failed.
        return !impl_ || !impl_->failed;
    }
    const bool wasFailed = impl_->failed;
    // The descriptor is released first so isOpen() is false whatever happens next. close is still
    // called after a failed sync so the descriptor is not leaked.
    const int fd = impl_->fd.release();
    const bool synced = ::fdatasync(fd) == 0 || errno == EINVAL;
    // errno is captured right after each call because the next call may overwrite it.
    const int syncErr = errno;
    const bool closed = ::close(fd) == 0;
    const int closeErr = errno;
    if (wasFailed) {
        // A failed writer keeps its first error message instead of reporting the sync or close.
        return false;
    }
    if (!synced) {
        return fail("cannot flush", syncErr);
    }
    if (!closed) {
        return fail("cannot close", closeErr);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Reader

struct Reader::Impl {
    std::unique_ptr<std::FILE, FileCloser> file;
    std::vector<uint8_t> payload;
    ZSTD_DCtx* dctx = nullptr;
    // 16 for version 3 logs, 12 for version 2; set by open from the file's version.
    size_t recordHeaderBytes = kRecordHeaderBytes;
    bool headerChecked = true;  // the record header carries its own check
    uint64_t offset = 0;        // in the file, of the next byte read
    ~Impl() { ZSTD_freeDCtx(dctx); }
};

namespace {

// A write torn by a power loss leaves the blocks that never reached the
// storage reading as zeros: `n` bytes at file offset `at` end in zeros that
// begin at a storage block boundary (or at `at` itself, where `fromStart`),
// not just in a few zero bytes of their own.
bool endsUnwritten(const uint8_t* p, size_t n, uint64_t at, bool fromStart) {
    // zeroFrom ends as the index of the first byte of the trailing run of zeros.
    size_t zeroFrom = n;
    while (zeroFrom > 0 && p[zeroFrom - 1] == 0) {
        --zeroFrom;
    }
    if (zeroFrom == n) {
        return false;
    }
    // With fromStart, a wholly zero range counts as unwritten even without a block boundary inside
    // it.
    if (zeroFrom == 0 && fromStart) {
        return true;
    }
    const uint64_t first = at + zeroFrom;
    // First block boundary at or after the first zero. Example: at=4090, n=16, zeros from index 6
    // give first=4096, boundary=4096 < 4106, so true. At at=4096 with zeros from index 4,
    // boundary=8192 is not below 4112, so false.
    const uint64_t boundary = (first + kStorageBlockBytes - 1) / kStorageBlockBytes * kStorageBlockBytes;
    return boundary < at + n;
}

}  // namespace

Reader::Reader() = default;
Reader::~Reader() = default;

ReadResult Reader::fail(ReadResult result, const std::string& what) {
    error_ = path_ + ": " + what;
    return result;
}

// Example: frames_=12 gives "<path>: frame 12: incomplete, the log was cut short; 12 complete
// frames".
ReadResult Reader::torn(const std::string& how) {
    return fail(ReadResult::Truncated, "frame " + std::to_string(frames_) +
                                           ": incomplete, the log was cut short" + how + "; " +
                                           std::to_string(frames_) + " complete frames");
}

bool Reader::open(const char* path) {
    path_ = path;
    error_.clear();
    frames_ = 0;
    // Any previous state is dropped, so a Reader can be reopened on another file.
    impl_.reset(new Impl());
    impl_->file.reset(std::fopen(path, "rb"));
    if (!impl_->file) {
        fail(ReadResult::Corrupt, std::string("cannot open: ") + std::strerror(errno));
        return false;
    }
    uint8_t raw[kHeaderBytes];
    const size_t got = std::fread(raw, 1, sizeof raw, impl_->file.get());
    // The signature is checked first, so a file of another kind gets that message rather than a
    // size or version complaint.
    if (got < sizeof kSignature || std::memcmp(raw, kSignature, sizeof kSignature) != 0) {
        fail(ReadResult::Corrupt, "not a drive log (no TPDRVLOG signature)");
        return false;
    }
    In in(raw + sizeof kSignature, got - sizeof kSignature);
    const uint16_t version = in.u16();
    // The version is judged only if its two bytes were read; otherwise the short header is
    // reported below.
    if (in.ok() && version != kVersion && version != kVersion2) {
        fail(ReadResult::Corrupt, "drive log version " + std::to_string(version) +
                                      ", this build reads versions " + std::to_string(kVersion2) + " and " +
                                      std::to_string(kVersion));
        return false;
    }
    if (got < sizeof raw) {
        fail(ReadResult::Corrupt,
             "header cut short (" + std::to_string(got) + " of " + std::to_string(kHeaderBytes) + " bytes)");
        return false;
    }
    const uint16_t headerBytes = in.u16();
    const uint16_t width = in.u16();
    const uint16_t height = in.u16();
    const int64_t created = static_cast<int64_t>(in.u64());
    // Reserved word, read only to move past it.
    in.u32();
    const uint32_t check = in.u32();
    // The CRC covers bytes 0..27 and is checked before the length and size fields are trusted.
    if (check != crc(raw, kHeaderBytes - 4)) {
        fail(ReadResult::Corrupt, "header damaged (check failed)");
        return false;
    }
    if (headerBytes != kHeaderBytes || width != IMAGE_WIDTH || height != IMAGE_HEIGHT) {
        fail(ReadResult::Corrupt,
             "unsupported picture size " + std::to_string(width) + " x " + std::to_string(height));
        return false;
    }
    header_.version = version;
    header_.stepCreatedUs = created;
    // Version 2 record headers have no CRC of their own.
    impl_->headerChecked = version != kVersion2;
    impl_->recordHeaderBytes = impl_->headerChecked ? kRecordHeaderBytes : kRecordHeaderBytesV2;
    impl_->offset = kHeaderBytes;
    impl_->payload.resize(kMaxPayloadBytes);
    impl_->dctx = ZSTD_createDCtx();
    if (!impl_->dctx) {
        fail(ReadResult::Corrupt, "cannot set up decompression");
        return false;
    }
    return true;
}

bool Reader::restIsZero() {
    uint8_t block[4096];
    size_t n;
    // Consumes the rest of the file; used only on the way to a torn-tail verdict.
    while ((n = std::fread(block, 1, sizeof block, impl_->file.get())) > 0) {
        for (size_t i = 0; i < n; ++i) {
            if (block[i] != 0) {
                return false;
            }
        }
    }
    return true;
}

// Frame, End, or what went wrong; `length` and `check` describe the payload.
ReadResult Reader::readRecordHeader(uint32_t* length, uint32_t* check) {
    const std::string where = "frame " + std::to_string(frames_) + ": ";
    uint8_t head[kRecordHeaderBytes];
    const size_t size = impl_->recordHeaderBytes;
    const uint64_t at = impl_->offset;
    const size_t got = std::fread(head, 1, size, impl_->file.get());
    impl_->offset += got;
    // Nothing at all where a record would begin is a clean end.
    if (got == 0) {
        return ReadResult::End;
    }
    const bool hasSignature =
        std::memcmp(head, kRecordSignature, std::min(got, sizeof kRecordSignature)) == 0;
    if (got < size) {
        // A torn write still begins like a record: with its signature, or with
        // nothing written at all (zeros).
        if (hasSignature || endsUnwritten(head, got, at, true)) {
            return torn("");
        }
        return fail(ReadResult::Corrupt, where + "no record signature");
    }
    In h(head + sizeof kRecordSignature, size - sizeof kRecordSignature);
    *length = h.u32();
    *check = h.u32();
    const uint32_t headCheck = h.u32();
    // Version 2 headers pass this test, since they carry no check.
    const bool checked = !impl_->headerChecked || headCheck == crc(head, kRecordHeaderBytes - 4);
    if (!hasSignature || !checked) {
        // Storage that lost power may leave the file longer than what reached it, padded with zeros.
        if (endsUnwritten(head, size, at, true) && restIsZero()) {
            return torn(" (its end was never written)");
        }
        return fail(ReadResult::Corrupt,
                    where + (hasSignature ? "damaged (record header check failed)" : "no record signature"));
    }
    // The lower bound is the fixed fields plus the u32 image length; the upper bound is the
    // payload buffer's size.
    if (*length > kMaxPayloadBytes || *length < kFixedPayloadBytes + 4) {
        return fail(ReadResult::Corrupt,
                    where + "damaged (impossible record length " + std::to_string(*length) + ")");
    }
    return ReadResult::Frame;
}

ReadResult Reader::readPayload(uint32_t length, uint32_t check) {
    std::FILE* const file = impl_->file.get();
    const uint64_t at = impl_->offset;
    const size_t got = std::fread(impl_->payload.data(), 1, length, file);
    impl_->offset += got;
    if (got < length) {
        // The file ends inside the payload, which the format accepts as a torn tail.
        return torn("");
    }
    if (crc(impl_->payload.data(), length) == check) {
        return ReadResult::Frame;
    }
    // The last record of the file may be a write torn by a power loss.
    if (std::fgetc(file) == EOF && endsUnwritten(impl_->payload.data(), length, at, false)) {
        return torn(" (its end was never written)");
    }
    return fail(ReadResult::Corrupt, "frame " + std::to_string(frames_) + ": damaged (check failed)");
}

ReadResult Reader::next(FrameRecord& frame, Image image) {
    if (!impl_ || !impl_->dctx) {
        return fail(ReadResult::Corrupt, "not open");
    }
    uint32_t length = 0;
    uint32_t check = 0;
    // Each stage runs only if the previous one returned Frame, so the first End, Truncated or
    // Corrupt is returned as is.
    ReadResult result = readRecordHeader(&length, &check);
    if (result == ReadResult::Frame) {
        result = readPayload(length, check);
    }
    if (result == ReadResult::Frame) {
        result = decode(frame, image, length);
    }
    return result;
}

// The payload, checked: every field in range, the picture exactly one image.
ReadResult Reader::decode(FrameRecord& frame, Image image, uint32_t length) {
    const std::string where = "frame " + std::to_string(frames_) + ": ";
    In in(impl_->payload.data(), length);
    const uint32_t index = in.u32();
    // Records carry gapless numbers from 0, so a mismatch means records are missing or repeated.
    if (index != frames_) {
        return fail(ReadResult::Corrupt, where + "out of sequence (numbered " + std::to_string(index) + ")");
    }
    // Decoded into a local first, so the caller's frame changes only when the whole record checks
    // out.
    FrameRecord f{};
    f.index = index;
    f.timeUs = static_cast<int64_t>(in.u64());
    f.firstCallUs = static_cast<int64_t>(in.u64());
    f.flagsBefore = in.u16();
    f.flagsAfter = in.u16();
    f.sensors.line = in.u8();
    for (int32_t& d : f.sensors.distance) {
        d = static_cast<int32_t>(in.u32());
    }
    decodeCv(in, f.cvInfo);
    f.eventCount = in.u16();
    f.eventsLost = in.u16();
    // One check covers the fixed fields: running out of bytes or a CV bool other than 0 or 1.
    if (!in.ok()) {
        return fail(ReadResult::Corrupt, where + "damaged (bad field value)");
    }
    if (f.eventCount > kMaxEvents) {
        return fail(ReadResult::Corrupt, where + "damaged (" + std::to_string(f.eventCount) + " events)");
    }
    for (uint16_t i = 0; i < f.eventCount; ++i) {
        const uint8_t kind = in.u8();
        // Only kinds 1 to 3 are accepted.
        if (kind < static_cast<uint8_t>(EventKind::Write) ||
            kind > static_cast<uint8_t>(EventKind::Distance)) {
            return fail(ReadResult::Corrupt,
                        where + "damaged (unknown event kind " + std::to_string(kind) + ")");
        }
        f.events[i].kind = static_cast<EventKind>(kind);
        f.events[i].code = in.u8();
        f.events[i].value = static_cast<int32_t>(in.u32());
    }
    const uint32_t packed = in.u32();
    // The picture must fill the rest of the payload exactly, with no trailing bytes.
    if (!in.ok() || packed != in.left()) {
        return fail(ReadResult::Corrupt, where + "damaged (picture length does not match the record)");
    }
    const uint8_t* const src = in.take(packed);
    const unsigned long long size = ZSTD_getFrameContentSize(src, packed);
    // The frame must declare exactly one image's size and must be a single zstd frame that uses up
    // all packed bytes.
    if (size != static_cast<unsigned long long>(IMAGE_BYTES) ||
        ZSTD_findFrameCompressedSize(src, packed) != packed) {
        return fail(ReadResult::Corrupt, where + "damaged (picture is not one 320 x 180 BGR24 image)");
    }
    // The image is decompressed in place, so on a later failure it may hold a partial picture even
    // though frame is untouched.
    const size_t out = ZSTD_decompressDCtx(impl_->dctx, &image[0][0][0], IMAGE_BYTES, src, packed);
    if (ZSTD_isError(out) || out != static_cast<size_t>(IMAGE_BYTES)) {
        return fail(ReadResult::Corrupt, where + "damaged (picture does not decompress)");
    }
    undoDifferenceFromLeft(image);
    frame = f;
    // Counted only after a full decode; frames() is the number of good frames delivered.
    ++frames_;
    return ReadResult::Frame;
}

}  // namespace drivelog
