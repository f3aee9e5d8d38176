#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

#include "board.h"
#include "car_lib.h"
#include "real.h"

namespace {

int64_t systemNs() {
    struct timespec ts;
    board::real::clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * int64_t{1000000000} + ts.tv_nsec;
}

void initOnce() {
    static const bool done = [] {
        CarControlInit();
        fflush(stdout);
        return true;
    }();
    (void)done;
}

// A descriptor the emulator does not own: the interposer's lookup, then the system call.
void BM_PipeByte_Interposed(benchmark::State& state) {
    int ends[2];
    if (pipe(ends) != 0) return;
    char byte = 'x';
    for (auto _ : state) {
        benchmark::DoNotOptimize(write(ends[1], &byte, 1));
        benchmark::DoNotOptimize(read(ends[0], &byte, 1));
    }
    close(ends[0]);
    close(ends[1]);
}
BENCHMARK(BM_PipeByte_Interposed);

// The same without the interposer.
void BM_PipeByte_Direct(benchmark::State& state) {
    int ends[2];
    if (pipe(ends) != 0) return;
    char byte = 'x';
    for (auto _ : state) {
        benchmark::DoNotOptimize(board::real::write(ends[1], &byte, 1));
        benchmark::DoNotOptimize(board::real::read(ends[0], &byte, 1));
    }
    close(ends[0]);
    close(ends[1]);
}
BENCHMARK(BM_PipeByte_Direct);

// One command frame through the pseudo-terminal into the controller model.
void BM_SteeringWrite(benchmark::State& state) {
    initOnce();
    board::reset();
    short angle = 1000;
    for (auto _ : state) {
        Steering_Write(angle);
        angle = static_cast<short>(angle == 2000 ? 1000 : angle + 1);
        board::controller().clearCommands();
    }
}
BENCHMARK(BM_SteeringWrite);

// Request and reply: the line sensor read of every frame.
void BM_LineSensorRead(benchmark::State& state) {
    initOnce();
    board::reset();
    board::controller().setLineSensor(0x5A);
    for (auto _ : state) {
        benchmark::DoNotOptimize(LineSensor_Read());
        board::controller().clearCommands();
    }
}
BENCHMARK(BM_LineSensorRead);

// The sensor sample of one frame (line sensor and six distances) on the virtual
// clock, as the simulator runs it: the 24 ms of conversion waits take no real time.
// Timed by hand with the system's clock, since the benchmark's own clock is virtual.
void BM_SensorSample_VirtualClock(benchmark::State& state) {
    initOnce();
    board::reset();
    board::clock::enable();
    for (int channel = 1; channel <= 6; ++channel) board::converter().setChannel(channel, 300 * channel);
    for (auto _ : state) {
        const int64_t start = systemNs();
        benchmark::DoNotOptimize(LineSensor_Read());
        for (int channel = 1; channel <= 6; ++channel) benchmark::DoNotOptimize(DistanceSensor(channel));
        state.SetIterationTime(static_cast<double>(systemNs() - start) * 1e-9);
        board::controller().clearCommands();
        board::converter().clearTransfers();
    }
    board::reset();
}
BENCHMARK(BM_SensorSample_VirtualClock)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
