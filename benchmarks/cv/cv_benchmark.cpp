// Navigator::getInfo on typical frames and on masks built to make the walks
// up the picture scan as much as they can.
//
// Two detectors trace every frame on standard output; that output goes to
// /dev/null here (it is part of the measured cost), the report to the
// original standard output.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "cv.h"
#include "mask_painter.h"

namespace {

using Scene = std::function<void(Frame&)>;

void analyse(benchmark::State& state, const Scene& scene) {
    std::unique_ptr<Frame> frame = Frame::blank();
    scene(*frame);
    Navigator navigator;
    for (auto _ : state) {
        CVinfo info =
            navigator.getInfo(frame->display, frame->yellow, frame->green, frame->red, frame->white);
        benchmark::DoNotOptimize(info);
    }
}

void overlay(benchmark::State& state, const Scene& scene) {
    std::unique_ptr<Frame> frame = Frame::blank();
    scene(*frame);
    auto des = std::make_unique<ImageBuffer>();
    Navigator navigator;
    for (auto _ : state) {
        navigator.drawPath(frame->yellow, des->pixels);
        benchmark::ClobberMemory();
    }
}

const Scene kEmpty = [](Frame&) {};
const Scene kStraight = [](Frame& f) { f.paintYellow().lane(100, 220, 179, 0); };
const Scene kBend = [](Frame& f) { f.paintYellow().lane(100, 220, 179, 0, -1); };
const Scene kHardBend = [](Frame& f) { f.paintYellow().lane(100, 220, 179, 0, -3); };
// A lane with traffic light, white marking and a red sign: every detector busy.
const Scene kBusy = [](Frame& f) {
    f.paintYellow().lane(100, 220, 179, 0, -1);
    f.paintWhite().block(140, 101, 154, 219);
    f.paintGreen().disc(40, 160, 12);
    f.paintRed().disc(30, 60, 20);
};
// Isolated pixels 11 columns apart on every row: no line is ever found, so
// every search runs to the picture edge and reads a full window per pixel.
const Scene kSparse = [](Frame& f) {
    f.paintYellow().lattice(1, 11);
    f.paintWhite().lattice(1, 11);
};
const Scene kNoise5 = [](Frame& f) {
    f.paintYellow().noise(1, 5);
    f.paintWhite().noise(2, 5);
};
const Scene kNoise50 = [](Frame& f) {
    f.paintYellow().noise(1, 50);
    f.paintWhite().noise(2, 50);
};
// A green area over the whole picture but column 0 and 319: the edge scans of
// the traffic light cover every column between its ends.
const Scene kGreenWall = [](Frame& f) {
    f.paintYellow().lattice(1, 11);
    f.paintGreen().block(0, 1, 179, 318).erase(89, 317);
};
const Scene kFull = [](Frame& f) {
    f.paintYellow().block(0, 0, 179, 319);
    f.paintWhite().block(0, 0, 179, 319);
};

BENCHMARK_CAPTURE(analyse, empty, kEmpty);
BENCHMARK_CAPTURE(analyse, straight, kStraight);
BENCHMARK_CAPTURE(analyse, bend, kBend);
BENCHMARK_CAPTURE(analyse, hard_bend, kHardBend);
BENCHMARK_CAPTURE(analyse, busy, kBusy);
BENCHMARK_CAPTURE(analyse, sparse_isolated, kSparse);
BENCHMARK_CAPTURE(analyse, noise_5pct, kNoise5);
BENCHMARK_CAPTURE(analyse, noise_50pct, kNoise50);
BENCHMARK_CAPTURE(analyse, full, kFull);
BENCHMARK_CAPTURE(analyse, green_wall, kGreenWall);
BENCHMARK_CAPTURE(overlay, straight, kStraight);
BENCHMARK_CAPTURE(overlay, sparse_isolated, kSparse);

}  // namespace

int main(int argc, char** argv) {
    std::fflush(stdout);
    const int report = dup(STDOUT_FILENO);
    if (report < 0 || std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    std::ofstream out("/proc/self/fd/" + std::to_string(report));
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_None);
    reporter.SetOutputStream(&out);
    reporter.SetErrorStream(&out);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
