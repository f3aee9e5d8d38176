// Drive logs: what the car saw and did, frame by frame, so that a drive can be
// replayed through the same per-frame step on a desktop and compared.
//
// File layout (version 3; every integer little-endian):
//
//   header, 32 bytes
//     0  char[8]  "TPDRVLOG"
//     8  u16      format version (3)
//    10  u16      header length (32)
//    12  u16      image width (320)      14  u16  image height (180)
//    16  i64      wall-clock time, in microseconds since the epoch, at which the
//                 per-frame step (and with it the driving state) was created
//    24  u32      reserved, 0
//    28  u32      CRC-32 of bytes 0..27
//
//   then one record per frame, appended in one write each
//     0  char[4]  "TPFR"
//     4  u32      payload length
//     8  u32      CRC-32 of the payload
//    12  u32      CRC-32 of bytes 0..11: a damaged length is found as damage,
//                 not followed to a wrong end of the record
//    16  payload:
//          u32    frame number (0, 1, 2, ... without gaps)
//          i64    wall-clock time at the start of the step, microseconds since the epoch
//          i64    wall-clock time of the step's first vehicle-interface call (0: none)
//          u16    thr_data flags before the step, u16 after it (bits: kFlagFields order)
//          u8     SensorInfo.line, 7 x i32 SensorInfo.distance[0..6]
//          CVinfo, field by field in kCvFields order: u16 fields as u16, the
//                 u8 field as u8, bools as one byte 0 or 1
//          u16    vehicle-interface events recorded, u16 events that did not fit
//          events, 6 bytes each: u8 kind (1 write, 2 read, 3 distance),
//                 u8 command byte (or distance channel), i32 value
//          u32    compressed image length, then one zstd frame holding the
//                 320 x 180 BGR24 picture (172800 bytes, lossless), each byte
//                 stored as its difference (mod 256) from the same colour of
//                 the pixel to its left; the first pixel of a row as it is
//
// Version 2 is the same without the record header's own check (records start
// with a 12-byte header); it is still read.
//
// Only a drive cut short (power loss) leaves a torn tail, and readers stop
// there keeping every frame before it: a last record that the file ends
// inside of (its header checked, or a beginning of one), or whose unwritten
// end reads as zeros from a storage block boundary (kStorageBlockBytes) on, as
// does everything after it. Anything else that does not check out is damage,
// reported with the file and the frame.
#ifndef TRACKPILOT_DRIVE_LOG_H
#define TRACKPILOT_DRIVE_LOG_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "manoeuvres.h"
#include "system_management.h"

namespace drivelog {

constexpr uint16_t kVersion = 3;
constexpr size_t kHeaderBytes = 32;
constexpr size_t kRecordHeaderBytes = 16;
// Logs of the previous version, still read.
constexpr uint16_t kVersion2 = 2;
constexpr size_t kRecordHeaderBytesV2 = 12;
// Storage that loses power loses whole blocks of this size, which read back as zeros.
constexpr size_t kStorageBlockBytes = 4096;
// Far more than one step sends; the rest are counted, not kept.
constexpr size_t kMaxEvents = 256;

// One call of the vehicle interface during a step, as car_lib reports it.
enum class EventKind : uint8_t { Write = 1, Read = 2, Distance = 3 };

struct Event {
    EventKind kind;
    uint8_t code;   // command byte; the channel (1..6) for Distance
    int32_t value;  // value sent, or value the read returned
};

bool operator==(const Event& a, const Event& b);
inline bool operator!=(const Event& a, const Event& b) { return !(a == b); }
// "write 0xA3 1500", "read 0xA3 1500", "distance 2 812".
std::string describe(const Event& event);

// The CVinfo fields in declaration order (the order they are stored in).
struct CvField {
    const char* name;
    bool CVinfo::*flag;
    uint8_t CVinfo::*byte;
    uint16_t CVinfo::*word;
};
inline constexpr CvField kCvFields[] = {
    {"direction", nullptr, nullptr, &CVinfo::direction},
    {"isLeftTurnDetected", &CVinfo::isLeftTurnDetected, nullptr, nullptr},
    {"isRightTurnDetected", &CVinfo::isRightTurnDetected, nullptr, nullptr},
    {"isLeftDetected", &CVinfo::isLeftDetected, nullptr, nullptr},
    {"isRightDetected", &CVinfo::isRightDetected, nullptr, nullptr},
    {"isPathStraight", &CVinfo::isPathStraight, nullptr, nullptr},
    {"isPathLeft", &CVinfo::isPathLeft, nullptr, nullptr},
    {"isPathRight", &CVinfo::isPathRight, nullptr, nullptr},
    {"isRoadClose", &CVinfo::isRoadClose, nullptr, nullptr},
    {"isDepartedLeft", &CVinfo::isDepartedLeft, nullptr, nullptr},
    {"isDepartedRight", &CVinfo::isDepartedRight, nullptr, nullptr},
    {"isLeftReinstation", &CVinfo::isLeftReinstation, nullptr, nullptr},
    {"isRightReinstation", &CVinfo::isRightReinstation, nullptr, nullptr},
    {"isForwadPathExist", &CVinfo::isForwadPathExist, nullptr, nullptr},
    {"isWhiteLineDetected_CV", &CVinfo::isWhiteLineDetected_CV, nullptr, nullptr},
    {"isEmergency", &CVinfo::isEmergency, nullptr, nullptr},
    {"isCarinFront_CV", &CVinfo::isCarinFront_CV, nullptr, nullptr},
    {"isSideRoadClose", &CVinfo::isSideRoadClose, nullptr, nullptr},
    {"isSideRoadClose2", &CVinfo::isSideRoadClose2, nullptr, nullptr},
    {"exitDirection", nullptr, nullptr, &CVinfo::exitDirection},
    {"passNumber", nullptr, nullptr, &CVinfo::passNumber},
    {"isTrafficLightsGreen", &CVinfo::isTrafficLightsGreen, nullptr, nullptr},
    {"isTrafficLightsRed", &CVinfo::isTrafficLightsRed, nullptr, nullptr},
    {"greenLightReply", nullptr, &CVinfo::greenLightReply, nullptr},
    {"isGreenLightRoadClose", &CVinfo::isGreenLightRoadClose, nullptr, nullptr},
    {"isTunnelDetected", &CVinfo::isTunnelDetected, nullptr, nullptr},
    {"isUpperSafezoneDetected", &CVinfo::isUpperSafezoneDetected, nullptr, nullptr},
    {"isLowerSafezoneDetected", &CVinfo::isLowerSafezoneDetected, nullptr, nullptr},
    {"isWhiteRightDetected", &CVinfo::isWhiteRightDetected, nullptr, nullptr},
    {"isDownHillDetected", &CVinfo::isDownHillDetected, nullptr, nullptr},
};
// A field's value widened, for comparing and printing.
int cvFieldValue(const CVinfo& info, const CvField& field);

// The request and mission flags of thr_data; bit i of a packed word is field
// i, at the bits the manoeuvre table gives them.
struct FlagField {
    const char* name;
    bool thr_data::*request;
    bool Mission::*mission;
};
inline constexpr size_t kFlagCount = [] {
    size_t n = 0;
    for (const ManoeuvreRow& m : kManoeuvres) {
        n += m.request ? 2 : 1;
    }
    return n;
}();
static_assert(kFlagCount <= 16, "the flags fill more than a flag word");
inline constexpr std::array<FlagField, kFlagCount> kFlagFields = [] {
    std::array<FlagField, kFlagCount> fields{};
    for (const ManoeuvreRow& m : kManoeuvres) {
        if (m.request) {
            fields[static_cast<size_t>(m.requestBit)] = {m.requestName, m.request, nullptr};
        }
        fields[static_cast<size_t>(m.missionBit)] = {m.missionName, nullptr, m.mission};
    }
    return fields;
}();
// Every bit given to exactly one flag: none shared, none left out.
static_assert(
    [] {
        for (const FlagField& f : kFlagFields) {
            if (f.name == nullptr) {
                return false;
            }
        }
        return true;
    }(),
    "two flags share a log bit");
uint16_t packFlags(const thr_data& data);
void unpackFlags(uint16_t flags, thr_data* data);

// Everything of one frame except its picture.
struct FrameRecord {
    uint32_t index;
    int64_t timeUs;
    // When the step made its first vehicle-interface call: on the car the
    // vision work lies between the two, and the driving code reads the clock
    // only after that call (replay sets the clock there).
    int64_t firstCallUs;
    uint16_t flagsBefore;
    uint16_t flagsAfter;
    SensorInfo sensors;
    CVinfo cvInfo;
    uint16_t eventCount;
    uint16_t eventsLost;
    Event events[kMaxEvents];
};

struct Header {
    uint16_t version;
    int64_t stepCreatedUs;
};

// Appends frames to a new log. Everything a frame needs is allocated by open:
// append allocates nothing. After a failure the writer stays failed (the car
// drives on without its log) and error() says what went wrong.
class Writer {
public:
    Writer();
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (or truncates) `path` and writes the header.
    bool open(const char* path, int64_t stepCreatedUs);
    // The record's index is taken from the writer's own count.
    bool append(const FrameRecord& frame, const Image image);
    // Flushes to the storage and closes; false when that fails.
    bool close();

    bool isOpen() const;
    uint32_t frames() const { return frames_; }
    const std::string& error() const { return error_; }

private:
    struct Impl;
    bool fail(const char* what, int err);

    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::string error_;
    uint32_t frames_ = 0;
};

enum class ReadResult {
    Frame,      // a frame was read
    End,        // clean end of the log
    Truncated,  // torn tail: the frames before it are good
    Corrupt,    // anything lost but a torn tail, or an unreadable file
};

// Reads a log frame by frame. Errors name the file and, past the header, the
// frame: "<path>: frame 12: ...".
class Reader {
public:
    Reader();
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Opens `path` and checks its header (signature, version, size).
    bool open(const char* path);
    ReadResult next(FrameRecord& frame, Image image);

    const Header& header() const { return header_; }
    uint32_t frames() const { return frames_; }
    const std::string& error() const { return error_; }

private:
    struct Impl;
    ReadResult fail(ReadResult result, const std::string& what);
    ReadResult torn(const std::string& how);
    ReadResult readRecordHeader(uint32_t* length, uint32_t* check);
    ReadResult readPayload(uint32_t length, uint32_t check);
    ReadResult decode(FrameRecord& frame, Image image, uint32_t length);
    bool restIsZero();

    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::string error_;
    Header header_{};
    uint32_t frames_ = 0;
};

// Wall-clock time now, microseconds since the epoch (gettimeofday).
int64_t wallClockUs();

}  // namespace drivelog

#endif
