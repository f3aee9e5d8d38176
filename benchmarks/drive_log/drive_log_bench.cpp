// What recording costs the frame loop per frame: the picture is filtered and
// compressed and the record written with one write call. The frame loop's
// budget is about 33 ms.
//
//   drive_log_bench [--benchmark_filter=...]   (log written under $TMPDIR or /tmp)
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "drive_log.h"

namespace {

struct Picture {
    Image pixels;
};

enum Scene { kFlat, kCamera };

// Flat: the simulator's kind of picture, large areas of one colour. Camera: a
// lit scene with soft gradients and sensor noise of a few counts per byte.
void paint(Scene scene, Image out) {
    std::mt19937 noise(7);
    std::uniform_int_distribution<int> grain(-3, 3);
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            const bool lane = (x + y / 2) % 160 < 8;
            for (int c = 0; c < IMAGE_CHANNELS; ++c) {
                int v = lane ? (c == 0 ? 0 : 210) : 100;
                if (scene == kCamera) v = v - 30 + (x + 2 * y) / 8 + c * 5 + grain(noise);
                out[y][x][c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        }
    }
}

std::string logPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/drive_log_bench." + std::to_string(getpid()) +
           ".tplog";
}

void BM_RecordFrame(benchmark::State& state) {
    auto picture = std::make_unique<Picture>();
    paint(static_cast<Scene>(state.range(0)), picture->pixels);
    auto record = std::make_unique<drivelog::FrameRecord>();
    record->eventCount = 4;
    const std::string path = logPath();
    drivelog::Writer writer;
    if (!writer.open(path.c_str(), 0)) {
        state.SkipWithError(writer.error().c_str());
        return;
    }
    for (auto _ : state) {
        record->timeUs += 33333;
        if (!writer.append(*record, picture->pixels)) {
            state.SkipWithError(writer.error().c_str());
            break;
        }
    }
    writer.close();
    struct stat file {};
    stat(path.c_str(), &file);
    const off_t bytes = file.st_size;
    unlink(path.c_str());
    if (writer.frames() > 0) {
        state.counters["bytes_per_frame"] =
            static_cast<double>(bytes - drivelog::kHeaderBytes) / writer.frames();
        state.counters["ratio"] = IMAGE_BYTES / state.counters["bytes_per_frame"];
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * IMAGE_BYTES);
}
BENCHMARK(BM_RecordFrame)->ArgName("camera")->Arg(kFlat)->Arg(kCamera)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
