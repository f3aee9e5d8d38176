// Cost of the simulator: rendering one camera picture at places of the default
// course that show the most solids, and the default course driven in closed
// loop, with its real-time factor (simulated seconds per second of processor
// time on this core).
#include <benchmark/benchmark.h>

#include <ctime>
#include <memory>
#include <string>

#include "camera.h"
#include "car_lib.h"
#include "simulation.h"

namespace {

const std::string kCourses = SIM_COURSES;

double cpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Place {
    const char* label;
    double s, d, headingDeg;
};
// Before the roundabout island (its kerb is cut into many short pieces), in
// the tunnel, beside the parking walls, open road.
const Place kPlaces[] = {{"island", 5.3, 0.0, 15.0},
                         {"tunnel", 28.4, 0.0, 0.0},
                         {"parking", 18.6, 0.0, 0.0},
                         {"road", 13.0, 0.0, 0.0}};

void renderFrame(benchmark::State& state) {
    const Place& place = kPlaces[state.range(0)];
    state.SetLabel(place.label);
    sim::Course course;
    std::string error;
    if (!sim::loadCourse(kCourses + "/default.json", &course, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    sim::World world(course);
    sim::CarModel car;
    sim::Pose p = course.road("main")->poseAt(place.s);
    p.p = p.toWorld({0.0, place.d});
    p.heading += sim::degToRad(place.headingDeg);
    car.setPose(p);
    world.advance(0.0, 0.0, car.outline(), 0.0);
    std::unique_ptr<Image[]> frame(new Image[1]());
    sim::Rng rng(1);
    sim::Camera camera;
    for (auto _ : state) {
        camera.render(world, sim::carCameraView(car, 1500, 1650), &rng, frame[0]);
        benchmark::DoNotOptimize(frame[0][0][0][0]);
    }
}
BENCHMARK(renderFrame)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The full-course scenario for its first simulated seconds (emergency stop,
// roundabout entry): the whole loop, camera, sensors, vision and driving.
void defaultCourse(benchmark::State& state) {
    static const bool initialised = (CarControlInit(), true);
    (void)initialised;
    sim::Scenario scenario;
    sim::Course course;
    std::string error;
    if (!sim::loadScenario(kCourses + "/scenarios/full-course.json", &scenario, &error) ||
        !sim::loadCourse(scenario.coursePath, &course, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    scenario.timeLimitS = static_cast<double>(state.range(0));
    sim::RunOptions options;
    options.keepSnapshots = false;
    double simulated = 0.0;
    double cpu = 0.0;
    for (auto _ : state) {
        const double before = cpuSeconds();
        const sim::RunResult r = sim::runScenario(scenario, course, options);
        cpu += cpuSeconds() - before;
        simulated += r.time;
    }
    state.counters["realtime_factor"] = cpu > 0.0 ? simulated / cpu : 0.0;
    state.counters["simulated_s"] = benchmark::Counter(simulated, benchmark::Counter::kAvgIterations);
}
BENCHMARK(defaultCourse)->Arg(30)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
