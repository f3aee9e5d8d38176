// The drive-log format: what goes in comes out bit for bit, and every kind of
// damage (torn tail, damaged record, foreign file, other version) is told
// apart and named with the file and the frame, never read as data.
#include "drive_log.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>

#include "log_files.h"

namespace {

using drivelog::Event;
using drivelog::EventKind;
using drivelog::FrameRecord;
using drivelog::ReadResult;
using logfiles::readBytes;
using logfiles::recheck;
using logfiles::recordOffsets;
using logfiles::writeBytes;

// Creation time in microseconds; it goes into the header and is the base of every frame's timeUs.
constexpr int64_t kCreatedUs = 1700000000123456;
// Frames 0 and 2 get noise pictures and frame 1 a smooth one.
constexpr int kFrames = 3;

using logfiles::kEventCountAt;
using logfiles::kFirstBoolAt;
using logfiles::kFirstEventAt;
using logfiles::kIndexAt;

// Every field depends on i, so two frames swapped or one read twice shows. Frames are 33333
// microseconds apart; frame 1's distance channel 2 is 4095 - 200 + 1 = 3896. The events cover
// every kind, a negative value and INT32_MIN + i at the edge of int32_t.
FrameRecord sampleRecord(int i) {
    FrameRecord r{};
    r.timeUs = kCreatedUs + 33333 * (i + 1);
    r.firstCallUs = r.timeUs + 15000 + i;
    r.flagsBefore = static_cast<uint16_t>(0x0155 + i);
    r.flagsAfter = static_cast<uint16_t>(0x02AA - i);
    r.sensors.line = static_cast<uint8_t>(0x7F - i);
    for (int c = 0; c < 7; ++c) r.sensors.distance[c] = c == 0 ? 0 : 4095 - 100 * c + i;
    // Every field its own value, so a field stored in the wrong place shows.
    int n = 0;
    // Each kCvFields entry names its field by member pointer; it sets whichever of word, byte or
    // flag it carries, and words get distinct values 1000 + 7n + i.
    for (const drivelog::CvField& f : drivelog::kCvFields) {
        ++n;
        if (f.word) r.cvInfo.*f.word = static_cast<uint16_t>(1000 + 7 * n + i);
        if (f.byte) r.cvInfo.*f.byte = static_cast<uint8_t>(2 + i);
        if (f.flag) r.cvInfo.*f.flag = (n + i) % 3 == 0;
    }
    r.eventCount = 4;
    r.eventsLost = static_cast<uint16_t>(i);
    r.events[0] = Event{EventKind::Write, 0xA0, 3};
    r.events[1] = Event{EventKind::Read, 0xA3, -2};
    r.events[2] = Event{EventKind::Distance, 6, 4095};
    r.events[3] = Event{EventKind::Write, 0x97, INT32_MIN + i};
    return r;
}

// Even frames are noise (they do not compress, and span storage blocks), odd
// frames are smooth.
void samplePicture(int i, Image out) {
    // Seeded with the frame number, so samplePicture(i) redraws the same picture for comparison.
    std::mt19937 noise(static_cast<unsigned>(i));
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            for (int c = 0; c < IMAGE_CHANNELS; ++c) {
                // The smooth pattern wraps at 256 through the cast.
                out[y][x][c] =
                    i % 2 == 0 ? static_cast<uint8_t>(noise()) : static_cast<uint8_t>(x + y * c + i);
            }
        }
    }
}

// Compares field by field, reading cv fields through cvFieldValue; index is not compared here.
void expectSameRecord(const FrameRecord& a, const FrameRecord& b) {
    EXPECT_EQ(a.timeUs, b.timeUs);
    EXPECT_EQ(a.firstCallUs, b.firstCallUs);
    EXPECT_EQ(a.flagsBefore, b.flagsBefore);
    EXPECT_EQ(a.flagsAfter, b.flagsAfter);
    EXPECT_EQ(a.sensors.line, b.sensors.line);
    for (int c = 0; c < 7; ++c) EXPECT_EQ(a.sensors.distance[c], b.sensors.distance[c]) << "channel " << c;
    for (const drivelog::CvField& f : drivelog::kCvFields) {
        EXPECT_EQ(drivelog::cvFieldValue(a.cvInfo, f), drivelog::cvFieldValue(b.cvInfo, f)) << f.name;
    }
    EXPECT_EQ(a.eventsLost, b.eventsLost);
    // ASSERT, so a count mismatch stops before events are indexed by a count only one side has.
    ASSERT_EQ(a.eventCount, b.eventCount);
    for (int e = 0; e < a.eventCount; ++e) {
        EXPECT_EQ(a.events[e], b.events[e])
            << drivelog::describe(a.events[e]) << " vs " << drivelog::describe(b.events[e]);
    }
}

// SetUp writes a clean three-frame log and keeps its bytes and the offset where each record
// starts; each test changes a copy of the bytes, writes it over path and reads it back.
class DriveLog : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("drive.tplog");
        drivelog::Writer writer;
        ASSERT_TRUE(writer.open(path.c_str(), kCreatedUs)) << writer.error();
        for (int i = 0; i < kFrames; ++i) {
            samplePicture(i, picture->pixels);
            ASSERT_TRUE(writer.append(sampleRecord(i), picture->pixels)) << writer.error();
        }
        ASSERT_TRUE(writer.close()) << writer.error();
        bytes = readBytes(path);
        records = recordOffsets(bytes);
        // The tests index records by frame, so there must be exactly one offset per frame.
        ASSERT_EQ(records.size(), static_cast<size_t>(kFrames));
    }

    // Reads `file` to its end: the frames read and how it ended.
    ReadResult readAll(const std::string& file, uint32_t* frames, std::string* error) {
        drivelog::Reader reader;
        // A log refused at open counts as Corrupt with no frames, the same result a refusal from
        // next gives.
        if (!reader.open(file.c_str())) {
            *frames = 0;
            *error = reader.error();
            return ReadResult::Corrupt;
        }
        FrameRecord r;
        ReadResult result;
        // Runs until next gives anything but Frame: End, Truncated or Corrupt.
        while ((result = reader.next(r, picture->pixels)) == ReadResult::Frame) {
        }
        *frames = reader.frames();
        *error = reader.error();
        return result;
    }

    logfiles::TempDir dir;
    std::string path;
    std::vector<uint8_t> bytes;
    std::vector<size_t> records;
    // One picture buffer, reused for every read.
    std::unique_ptr<logfiles::Picture> picture{new logfiles::Picture()};
};

}  // namespace

TEST_F(DriveLog, EveryFieldAndPixelComesBackExactly) {
    drivelog::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    EXPECT_EQ(reader.header().version, drivelog::kVersion);
    EXPECT_EQ(reader.header().stepCreatedUs, kCreatedUs);
    auto expected = std::make_unique<logfiles::Picture>();
    for (int i = 0; i < kFrames; ++i) {
        FrameRecord r;
        ASSERT_EQ(reader.next(r, picture->pixels), ReadResult::Frame) << reader.error();
        // Frames are numbered from 0 in write order.
        EXPECT_EQ(r.index, static_cast<uint32_t>(i));
        expectSameRecord(r, sampleRecord(i));
        samplePicture(i, expected->pixels);
        EXPECT_EQ(std::memcmp(picture->pixels, expected->pixels, IMAGE_BYTES), 0) << "picture of frame " << i;
    }
    FrameRecord r;
    // After the last frame comes End, with no error text.
    EXPECT_EQ(reader.next(r, picture->pixels), ReadResult::End);
    EXPECT_EQ(reader.error(), "");
    // Smooth pictures are stored in a fraction of their size.
    EXPECT_LT(records[2] - records[1], static_cast<size_t>(IMAGE_BYTES) / 2);
}

TEST_F(DriveLog, FlagsPackOneBitPerFlag) {
    // Each kFlagFields entry sets one member of thr_data or of its mission; entry i must map to
    // bit i alone, and unpacking that bit and packing again must give it back.
    for (size_t i = 0; i < drivelog::kFlagFields.size(); ++i) {
        thr_data data{};
        const drivelog::FlagField& f = drivelog::kFlagFields[i];
        if (f.request) data.*f.request = true;
        if (f.mission) data.mission.*f.mission = true;
        EXPECT_EQ(drivelog::packFlags(data), 1u << i) << f.name;
        thr_data back{};
        drivelog::unpackFlags(static_cast<uint16_t>(1u << i), &back);
        EXPECT_EQ(drivelog::packFlags(back), 1u << i) << f.name;
    }
}

// A drive cut short keeps every complete frame; the torn tail is named.
TEST_F(DriveLog, TornTailKeepsTheCompleteFrames) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        uint32_t frames;
    };
    const size_t last = records[kFrames - 1];
    // The last storage block the last record reaches into.
    const size_t lastBlock = (bytes.size() - 1) / drivelog::kStorageBlockBytes * drivelog::kStorageBlockBytes;
    // The last block must begin after the last record's header, so blanking it from there keeps
    // that header whole. With 512-byte blocks and a 1300-byte file, lastBlock is 1299 / 512 * 512
    // = 1024.
    ASSERT_GT(lastBlock, last + drivelog::kRecordHeaderBytes);
    // Each cut or blanked tail must keep the first two frames; zeros appended after the whole log
    // keep all three and are read as a torn frame 3.
    const Case cases[] = {
        {"cut inside the last record's header", [&](auto& b) { b.resize(last + 5); }, kFrames - 1},
        {"cut inside the last record's fields",
         [&](auto& b) { b.resize(last + drivelog::kRecordHeaderBytes + 30); }, kFrames - 1},
        {"cut inside the last picture", [&](auto& b) { b.resize(b.size() - 100); }, kFrames - 1},
        {"one byte short", [&](auto& b) { b.pop_back(); }, kFrames - 1},
        {"last record's last block never written (zeros)",
         [&](auto& b) { std::fill(b.begin() + static_cast<long>(lastBlock), b.end(), 0); }, kFrames - 1},
        {"last record's last two blocks never written (zeros)",
         [&](auto& b) {
             std::fill(b.begin() + static_cast<long>(lastBlock - drivelog::kStorageBlockBytes), b.end(), 0);
         },
         kFrames - 1},
        {"file longer than what was written (zeros)", [&](auto& b) { b.resize(b.size() + 5000, 0); },
         kFrames},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        c.damage(b);
        writeBytes(path, b);
        uint32_t frames;
        std::string error;
        EXPECT_EQ(readAll(path, &frames, &error), ReadResult::Truncated) << c.what << ": " << error;
        EXPECT_EQ(frames, c.frames) << c.what;
        // The frame named is the first incomplete one, whose number equals the count of frames
        // kept.
        EXPECT_NE(error.find(path + ": frame " + std::to_string(c.frames) + ": incomplete"),
                  std::string::npos)
            << c.what << ": " << error;
    }
}

TEST_F(DriveLog, CutAtARecordBoundaryIsACleanEnd) {
    // Cutting exactly where record 2 starts leaves two whole records and nothing more, which is
    // End, not Truncated.
    bytes.resize(records[2]);
    writeBytes(path, bytes);
    uint32_t frames;
    std::string error;
    EXPECT_EQ(readAll(path, &frames, &error), ReadResult::End) << error;
    EXPECT_EQ(frames, 2u);
}

// Damage anywhere but the tail stops the reader at the damaged frame.
TEST_F(DriveLog, DamagedRecordIsNamedWithItsFrame) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&, size_t payload)> damage;
        const char* message;
        bool checkMatches = true;  // the damage is behind a matching check
    };
    // Record 1 is the smooth frame; its middle lies in the picture.
    const size_t middleOfRecord1 = records[1] + (records[2] - records[1]) / 2;
    const Case cases[] = {
        {"a byte of the picture changed", [&](auto& b, size_t) { b[middleOfRecord1] ^= 0x10; },
         "damaged (check failed)", false},
        {"record signature overwritten", [](auto& b, size_t p) { b[p - drivelog::kRecordHeaderBytes] = 'X'; },
         "no record signature", false},
        {"record length impossible, behind a matching header check",
         [](auto& b, size_t p) {
             // The length word is at record + 4 and the header check at record + 12 covers the 12
             // bytes before it; recomputing that check lets the header pass, so only the length
             // limit can refuse it.
             const size_t record = p - drivelog::kRecordHeaderBytes;
             logfiles::putLe32(b, record + 4, 0x7FFFFFFF);
             logfiles::putLe32(b, record + 12, logfiles::crcOf(b.data() + record, 12));
         },
         "impossible record length", false},
        {"a flag stored as 2", [](auto& b, size_t p) { b[p + kFirstBoolAt] = 2; }, "bad field value"},
        {"frame number skips", [](auto& b, size_t p) { logfiles::putLe32(b, p + kIndexAt, 7); },
         "out of sequence (numbered 7)"},
        {"too many events", [](auto& b, size_t p) { b[p + kEventCountAt + 1] = 0x40; }, "events)"},
        {"unknown event kind", [](auto& b, size_t p) { b[p + kFirstEventAt] = 9; }, "unknown event kind 9"},
        {"picture length off by one",
         [](auto& b, size_t p) {
             // The word 24 bytes after kFirstEventAt holds the picture length in these records;
             // one less must be refused as not matching.
             const size_t at = p + kFirstEventAt + 4 * 6;
             logfiles::putLe32(b, at, logfiles::le32(b, at) - 1);
         },
         "picture length does not match"},
        {"picture bytes are not zstd", [](auto& b, size_t p) { b[p + kFirstEventAt + 4 * 6 + 4] ^= 0xFF; },
         "picture is not one 320 x 180"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        // Record 1's payload, so frame 0 still reads before the damage is met.
        const size_t payload = records[1] + drivelog::kRecordHeaderBytes;
        c.damage(b, payload);
        // Field damage behind a matching check can only be found by the reader's own checks.
        if (c.checkMatches) recheck(b, records[1]);
        writeBytes(path, b);
        uint32_t frames;
        std::string error;
        EXPECT_EQ(readAll(path, &frames, &error), ReadResult::Corrupt) << c.what << ": " << error;
        EXPECT_EQ(frames, 1u) << c.what;
        // The error names both the file and the frame.
        EXPECT_NE(error.find(path + ": frame 1: "), std::string::npos) << c.what << ": " << error;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
}

// A damaged record anywhere, the last one included, is damage: its frame is
// named and it never passes for the torn tail of a drive cut short. Above all
// a damaged length must not be followed to a wrong end of the record.
TEST_F(DriveLog, FlippedBitsAnywhereInARecordAreDamage) {
    struct Place {
        const char* what;
        size_t at;  // from the record's start
    };
    for (size_t r = 0; r < records.size(); ++r) {
        // A record runs to the start of the next one; the last runs to the end of the file.
        const size_t size = (r + 1 < records.size() ? records[r + 1] : bytes.size()) - records[r];
        const size_t payload = drivelog::kRecordHeaderBytes;
        std::vector<Place> places;
        for (size_t at = 0; at < drivelog::kRecordHeaderBytes; ++at) {
            static const char* const fields[] = {"signature", "length", "payload check", "header check"};
            // Header bytes are named by their 4-byte word: signature, length, payload check,
            // header check.
            places.push_back({fields[at / 4], at});
        }
        places.push_back({"first payload byte", payload});
        places.push_back({"flags", payload + logfiles::kFlagsAfterAt});
        places.push_back({"middle of the picture", payload + (size - payload) / 2});
        // size - 1 is the record's last byte, which is also the picture's last byte.
        places.push_back({"last byte of the picture", size - 1});
        for (const Place& place : places) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> b = bytes;
                // A fresh copy per run, so each run has exactly one flipped bit.
                b[records[r] + place.at] ^= static_cast<uint8_t>(1u << bit);
                writeBytes(path, b);
                uint32_t frames;
                std::string error;
                const std::string what = "record " + std::to_string(r) + ", " + place.what + " (byte " +
                                         std::to_string(place.at) + "), bit " + std::to_string(bit);
                EXPECT_EQ(readAll(path, &frames, &error), ReadResult::Corrupt) << what << ": " << error;
                // Records before r must still read; for the last record this means a flipped bit
                // must not pass for a torn tail.
                EXPECT_EQ(frames, r) << what;
                EXPECT_NE(error.find(path + ": frame " + std::to_string(r) + ": "), std::string::npos)
                    << what << ": " << error;
            }
        }
    }
}

// Zeros that do not start at a storage block are no unwritten block: the last
// record is damaged, not torn.
TEST_F(DriveLog, ZerosEndingTheLastRecordAreDamageUnlessWholeBlocks) {
    // From the end back to just after the last block boundary: no whole block.
    const size_t inLastBlock = bytes.size() % drivelog::kStorageBlockBytes;
    // At least two bytes past the boundary, so 1 and inLastBlock - 1 are both positive and stop
    // short of it; a 10000-byte file with 4096-byte blocks gives 1808, and zero runs of 1 and 1807
    // bytes.
    ASSERT_GT(inLastBlock, 1u);
    for (size_t zeros : {size_t{1}, inLastBlock - 1}) {
        std::vector<uint8_t> b = bytes;
        std::fill(b.end() - static_cast<long>(zeros), b.end(), 0);
        writeBytes(path, b);
        uint32_t frames;
        std::string error;
        EXPECT_EQ(readAll(path, &frames, &error), ReadResult::Corrupt) << zeros << " zeros: " << error;
        EXPECT_EQ(frames, static_cast<uint32_t>(kFrames - 1)) << zeros << " zeros";
        // The record is whole, but its payload check fails.
        EXPECT_NE(error.find(": frame 2: damaged (check failed)"), std::string::npos) << error;
    }
}

// A log cut at any point keeps the frames before the cut: a cut between records
// is a clean end, a cut inside one is a torn tail.
TEST_F(DriveLog, CutAtEveryBoundaryKeepsTheFramesBeforeIt) {
    struct Cut {
        const char* what;
        size_t from;  // from the record's start
        bool clean;
    };
    const size_t header = drivelog::kRecordHeaderBytes;
    const Cut cuts[] = {
        {"before the record", 0, true},
        {"after its signature", 4, false},
        {"after its length", 8, false},
        {"after its payload check", 12, false},
        {"one byte before its header's end", header - 1, false},
        {"after its header", header, false},
        {"inside its fields", header + logfiles::kFirstEventAt, false},
        {"one byte before its end", SIZE_MAX, false},
    };
    for (size_t r = 0; r < records.size(); ++r) {
        const size_t end = r + 1 < records.size() ? records[r + 1] : bytes.size();
        for (const Cut& cut : cuts) {
            std::vector<uint8_t> b = bytes;
            // A from of SIZE_MAX cuts at end - 1; any other cuts at records[r] + from.
            b.resize(cut.from == SIZE_MAX ? end - 1 : records[r] + cut.from);
            writeBytes(path, b);
            uint32_t frames;
            std::string error;
            const std::string what = "record " + std::to_string(r) + ", cut " + cut.what;
            // Only a cut at the record's start is clean; a cut anywhere inside it is Truncated,
            // and r frames are kept either way.
            EXPECT_EQ(readAll(path, &frames, &error), cut.clean ? ReadResult::End : ReadResult::Truncated)
                << what << ": " << error;
            EXPECT_EQ(frames, r) << what;
            if (!cut.clean) {
                EXPECT_NE(error.find(": frame " + std::to_string(r) + ": incomplete"), std::string::npos)
                    << what << ": " << error;
            }
        }
    }
}

// What follows the last record is either the start of a record cut short or
// damage: foreign bytes are not taken for a torn tail.
TEST_F(DriveLog, ShortTailIsTornOnlyWhenItBeginsARecord) {
    // Tails appended after the whole log: the start of a record, part of its signature or zeros
    // count as torn, and other bytes as damage; all of them keep three frames and name frame 3.
    const struct {
        const char* what;
        std::vector<uint8_t> tail;
        ReadResult result;
    } cases[] = {
        {"the first bytes of a record", {'T', 'P', 'F', 'R', 0x10}, ReadResult::Truncated},
        {"part of a signature", {'T', 'P'}, ReadResult::Truncated},
        {"zeros", {0, 0, 0, 0, 0, 0}, ReadResult::Truncated},
        {"text", {'n', 'o', 't', 'e'}, ReadResult::Corrupt},
        {"a signature gone wrong", {'T', 'P', 'X'}, ReadResult::Corrupt},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = bytes;
        b.insert(b.end(), c.tail.begin(), c.tail.end());
        writeBytes(path, b);
        uint32_t frames;
        std::string error;
        EXPECT_EQ(readAll(path, &frames, &error), c.result) << c.what << ": " << error;
        EXPECT_EQ(frames, static_cast<uint32_t>(kFrames)) << c.what;
        EXPECT_NE(error.find(": frame 3: "), std::string::npos) << c.what << ": " << error;
    }
}

// Logs recorded before the record header had its own check still read, frame
// for frame, with their torn tails and damage told apart as far as they can be.
TEST_F(DriveLog, PreviousVersionStillReads) {
    // asVersion2 rewrites the log in the version 2 layout, whose record headers have no header
    // check.
    const std::vector<uint8_t> old = logfiles::asVersion2(bytes);
    // Each record header shrinks to 12 bytes, so the file is kFrames * (kRecordHeaderBytes - 12)
    // bytes shorter.
    ASSERT_EQ(old.size(), bytes.size() - kFrames * (drivelog::kRecordHeaderBytes - 12));
    writeBytes(path, old);
    drivelog::Reader reader;
    ASSERT_TRUE(reader.open(path.c_str())) << reader.error();
    EXPECT_EQ(reader.header().version, drivelog::kVersion2);
    EXPECT_EQ(reader.header().stepCreatedUs, kCreatedUs);
    auto expected = std::make_unique<logfiles::Picture>();
    for (int i = 0; i < kFrames; ++i) {
        FrameRecord r;
        ASSERT_EQ(reader.next(r, picture->pixels), ReadResult::Frame) << reader.error();
        expectSameRecord(r, sampleRecord(i));
        samplePicture(i, expected->pixels);
        EXPECT_EQ(std::memcmp(picture->pixels, expected->pixels, IMAGE_BYTES), 0) << "picture of frame " << i;
    }
    FrameRecord r;
    EXPECT_EQ(reader.next(r, picture->pixels), ReadResult::End) << reader.error();

    // records[1] - records[0] is the first record's size in version 3; take away the 4 bytes it
    // loses in version 2 and add the kHeaderBytes file header, and this is where the second record
    // starts.
    const size_t second = drivelog::kHeaderBytes + (records[1] - records[0]) - 4;
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> damage;
        ReadResult result;
        uint32_t frames;
    };
    const Case cases[] = {
        {"cut inside the last record", [](auto& b) { b.resize(b.size() - 10); }, ReadResult::Truncated,
         kFrames - 1},
        {"a byte of the second record changed", [&](auto& b) { b[second + 100] ^= 4; }, ReadResult::Corrupt,
         1},
        {"second record's signature overwritten", [&](auto& b) { b[second] = 'x'; }, ReadResult::Corrupt, 1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = old;
        c.damage(b);
        writeBytes(path, b);
        uint32_t frames;
        std::string error;
        EXPECT_EQ(readAll(path, &frames, &error), c.result) << c.what << ": " << error;
        EXPECT_EQ(frames, c.frames) << c.what;
    }
}

// A picture that decompresses to another size must not be taken for a frame.
TEST_F(DriveLog, PictureOfAnotherSizeIsRefused) {
    // Half an image of a single value, compressed with zstd at level 1.
    std::vector<uint8_t> small(IMAGE_BYTES / 2, 7);
    std::vector<uint8_t> packed(ZSTD_compressBound(small.size()));
    packed.resize(ZSTD_compress(packed.data(), packed.size(), small.data(), small.size(), 1));
    const size_t payload = records[0] + drivelog::kRecordHeaderBytes;
    const size_t lengthAt = payload + kFirstEventAt + 4 * 6;
    // Keeps record 0 up to and including its picture length word, which then gets the new size.
    std::vector<uint8_t> b(bytes.begin(), bytes.begin() + static_cast<long>(lengthAt + 4));
    logfiles::putLe32(b, lengthAt, static_cast<uint32_t>(packed.size()));
    b.insert(b.end(), packed.begin(), packed.end());
    // The record length word at record + 4 counts only the payload, which starts after the record
    // header.
    logfiles::putLe32(b, records[0] + 4, static_cast<uint32_t>(b.size() - payload));
    // Recomputes both checks, so only the picture's decompressed size is wrong.
    recheck(b, records[0]);
    // Records 1 and 2 follow unchanged.
    b.insert(b.end(), bytes.begin() + static_cast<long>(records[1]), bytes.end());
    writeBytes(path, b);
    uint32_t frames;
    std::string error;
    EXPECT_EQ(readAll(path, &frames, &error), ReadResult::Corrupt) << error;
    // Frame 0 itself is refused, so no frame is read.
    EXPECT_EQ(frames, 0u);
    EXPECT_NE(error.find("frame 0: damaged (picture is not one 320 x 180"), std::string::npos) << error;
}

TEST_F(DriveLog, ForeignOrOtherVersionFileIsRefusedAtOpen) {
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> make;
        const char* message;
    };
    // Byte 8 holds the version and the header is 32 bytes long; flipping byte 17 leaves the
    // version alone and must be reported as header damaged.
    const Case cases[] = {
        {"empty file", [](auto& b) { b.clear(); }, "not a drive log"},
        {"a PNG picture",
         [](auto& b) {
             // The PNG file signature and four more bytes.
             b.assign({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13});
         },
         "not a drive log"},
        {"text", [](auto& b) { b.assign(40, 'x'); }, "not a drive log"},
        {"newer version", [](auto& b) { b[8] = 4; },
         "drive log version 4, this build reads versions 2 and 3"},
        {"older version", [](auto& b) { b[8] = 1; },
         "drive log version 1, this build reads versions 2 and 3"},
        {"header cut short", [](auto& b) { b.resize(20); }, "header cut short (20 of 32 bytes)"},
        {"header damaged", [](auto& b) { b[17] ^= 1; }, "header damaged"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> b = bytes;
        c.make(b);
        writeBytes(path, b);
        drivelog::Reader reader;
        EXPECT_FALSE(reader.open(path.c_str())) << c.what;
        // rfind from position 0 checks that the error starts with the path.
        EXPECT_EQ(reader.error().rfind(path + ": ", 0), 0u) << c.what << ": " << reader.error();
        EXPECT_NE(reader.error().find(c.message), std::string::npos) << c.what << ": " << reader.error();
        FrameRecord r;
        // A reader whose open failed gives Corrupt from next and reads nothing.
        EXPECT_EQ(reader.next(r, picture->pixels), ReadResult::Corrupt) << c.what;
    }
    drivelog::Reader reader;
    const std::string missing = dir.file("missing.tplog");
    EXPECT_FALSE(reader.open(missing.c_str()));
    // Open errors end with the system's text for the failure.
    EXPECT_EQ(reader.error(), missing + ": cannot open: No such file or directory");
}

// Storage that refuses the log is reported, not taken for a recording.
TEST(DriveLogWriter, FailingStorageIsReported) {
    auto picture = std::make_unique<logfiles::Picture>();
    drivelog::Writer noFolder;
    // A missing folder fails at create, and append on that writer fails as well.
    EXPECT_FALSE(noFolder.open("/nonexistent-folder/drive.tplog", kCreatedUs));
    EXPECT_EQ(noFolder.error(), "/nonexistent-folder/drive.tplog: cannot create: No such file or directory");
    EXPECT_FALSE(noFolder.append(sampleRecord(0), picture->pixels));

    drivelog::Writer full;
    // /dev/full opens but refuses every write for lack of space, and the error comes from open
    // itself, so open already writes the header; append and close then fail as well.
    EXPECT_FALSE(full.open("/dev/full", kCreatedUs));
    EXPECT_EQ(full.error(), "/dev/full: cannot write: No space left on device");
    EXPECT_FALSE(full.append(sampleRecord(0), picture->pixels));
    EXPECT_FALSE(full.close());
}
