// Helpers for tests that write, damage and read drive logs.
#ifndef TRACKPILOT_TESTS_REPLAY_LOG_FILES_H
#define TRACKPILOT_TESTS_REPLAY_LOG_FILES_H

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "drive_log.h"

namespace logfiles {

// An Image on the heap (an array type cannot be made on its own).
struct Picture {
    Image pixels;
};

// Where some fields sit in a record's payload (see the layout in drive_log.h).
constexpr size_t kIndexAt = 0;
constexpr size_t kTimeAt = 4;
constexpr size_t kFirstCallAt = 12;
constexpr size_t kFlagsAfterAt = 22;
constexpr size_t kDirectionAt = 53;
constexpr size_t kFirstBoolAt = 55;  // CVinfo.isLeftTurnDetected
constexpr size_t kEventCountAt = 86;
constexpr size_t kFirstEventAt = 90;

// A fresh folder per test run, removed at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/drivelog-XXXXXX";
        const char* made = mkdtemp(pattern);
        path_ = made ? made : "/tmp";
    }
    ~TempDir() {
        if (path_ != "/tmp") std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

inline void putLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

inline int64_t le64(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int64_t>(le32(b, at) | static_cast<uint64_t>(le32(b, at + 4)) << 32);
}

inline void putLe64(std::vector<uint8_t>& b, size_t at, int64_t v) {
    putLe32(b, at, static_cast<uint32_t>(v));
    putLe32(b, at + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// Where each record starts in a log's bytes.
inline std::vector<size_t> recordOffsets(const std::vector<uint8_t>& b) {
    std::vector<size_t> at;
    size_t p = drivelog::kHeaderBytes;
    while (p + drivelog::kRecordHeaderBytes <= b.size()) {
        at.push_back(p);
        p += drivelog::kRecordHeaderBytes + le32(b, p + 4);
    }
    return at;
}

inline uint32_t crcOf(const uint8_t* p, size_t n) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n)));
}

// After editing a record's header or payload: make its checks match again, so
// that only the reader's own field checks can find the damage.
inline void recheck(std::vector<uint8_t>& b, size_t record) {
    const size_t length = le32(b, record + 4);
    putLe32(b, record + 8, crcOf(b.data() + record + drivelog::kRecordHeaderBytes, length));
    putLe32(b, record + 12, crcOf(b.data() + record, 12));
}

// The same log in the previous format (records without their header's own
// check), as logs recorded before it still are.
inline std::vector<uint8_t> asVersion2(const std::vector<uint8_t>& b) {
    std::vector<uint8_t> old(b.begin(), b.begin() + drivelog::kHeaderBytes);
    old[8] = drivelog::kVersion2;
    old[9] = 0;
    putLe32(old, drivelog::kHeaderBytes - 4, crcOf(old.data(), drivelog::kHeaderBytes - 4));
    for (size_t p : recordOffsets(b)) {
        const size_t end = std::min(b.size(), p + drivelog::kRecordHeaderBytes + le32(b, p + 4));
        old.insert(old.end(), b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + 12));
        old.insert(old.end(), b.begin() + static_cast<long>(p + drivelog::kRecordHeaderBytes),
                   b.begin() + static_cast<long>(end));
    }
    return old;
}

}  // namespace logfiles

#endif
