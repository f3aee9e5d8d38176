// Feeds arbitrary bytes to the drive-log reader as a file. Before reading, the
// header's and every record's checks are made to match, so that mutations get
// past them and reach the field parsing and the picture decompression; bit 0
// of the header's reserved word set leaves the records' checks as they are,
// so that the reader's own telling of damage from a torn tail is reached too.
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drive_log.h"

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void putCrc(std::vector<uint8_t>& b, size_t at, size_t from, size_t length) {
    const uint32_t c =
        static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data() + from, static_cast<uInt>(length)));
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(c >> (8 * i));
}

void fixChecks(std::vector<uint8_t>& b) {
    if (b.size() < drivelog::kHeaderBytes) return;
    putCrc(b, drivelog::kHeaderBytes - 4, 0, drivelog::kHeaderBytes - 4);
    if ((b[24] & 1) != 0) return;
    const bool version2 = b[8] == drivelog::kVersion2 && b[9] == 0;
    const size_t head = version2 ? drivelog::kRecordHeaderBytesV2 : drivelog::kRecordHeaderBytes;
    size_t p = drivelog::kHeaderBytes;
    while (p + head <= b.size()) {
        const size_t length = le32(b, p + 4);
        const bool whole = length <= b.size() - p - head;
        if (whole) putCrc(b, p + 8, p + head, length);
        if (!version2) putCrc(b, p + 12, p, 12);
        if (!whole) break;
        p += head + length;
    }
}

struct Picture {
    Image pixels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int fd = memfd_create("drive-log-fuzz", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    static const auto picture = std::make_unique<Picture>();
    static const auto frame = std::make_unique<drivelog::FrameRecord>();
    if (fd < 0) return 0;

    std::vector<uint8_t> bytes(data, data + size);
    fixChecks(bytes);
    if (ftruncate(fd, 0) != 0 ||
        pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        return 0;
    }
    drivelog::Reader reader;
    if (!reader.open(path.c_str())) return 0;
    while (reader.next(*frame, picture->pixels) == drivelog::ReadResult::Frame) {
    }
    return 0;
}
