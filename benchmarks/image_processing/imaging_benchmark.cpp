// Time of the HSV conversion and the four colour masks per 320 x 180 frame,
// beside OpenCV's equivalent (cvtColor BGR2HSV, inRange per colour, each mask
// painted in its marker colour), single-threaded, on a synthetic road frame and
// on random bytes. Prints our time over OpenCV's at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "image_processing.h"

#ifdef TP_WITH_OPENCV
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#endif

namespace {

// One picture as a flat byte vector of IMAGE_BYTES, zero-filled when built; rows() views the same
// storage as rows of pixels, so a Frame serves as BGR input, HSV output and mask output alike.
struct Frame {
    std::vector<uint8_t> data = std::vector<uint8_t>(IMAGE_BYTES);
    ImageRows rows() { return reinterpret_cast<ImageRows>(data.data()); }
    // Pixel channels are stored in blue, green, red order; coordinates outside the picture are
    // dropped, so callers need not clip.
    void set(int x, int y, int b, int g, int r) {
        if (x < 0 || x >= IMAGE_WIDTH || y < 0 || y >= IMAGE_HEIGHT) return;
        uint8_t* p = rows()[y][x];
        p[0] = static_cast<uint8_t>(b);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(r);
    }
};

// Saturates instead of wrapping: 250 plus a noise draw of 9 gives 255, not 3.
uint8_t clampByte(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Sky, grass verges, grey asphalt with sensor noise, two yellow lane lines seen
// in perspective, a white stop line and a red and a green traffic light.
Frame roadFrame() {
    Frame f;
    // Fixed seed, so every run sees the same frame and timings stay comparable between runs.
    std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 6.0f);
    const int horizon = 50;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        // Zero above the horizon, then growing linearly towards 1 at the bottom: with IMAGE_HEIGHT
        // 180, row 115 gives 65 / 130 = 0.5.
        const float depth = y < horizon ? 0.0f : static_cast<float>(y - horizon) / (IMAGE_HEIGHT - horizon);
        // The road's half width in pixels, from 20 at the horizon to nearly 170 near the bottom;
        // past 160 it reaches both picture edges, so the lowest rows have no verge.
        const float roadHalf = 20.0f + 150.0f * depth;
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            int b, g, r;
            const float fromCentre = static_cast<float>(x) - 160.0f;
            // Sky gets one step darker in each channel per row.
            if (y < horizon) {
                b = 230 - y;
                g = 190 - y;
                r = 150 - y;
            } else if (fromCentre < -roadHalf || fromCentre > roadHalf) {
                b = 40;
                g = 120;
                r = 60;
            } else {
                // Asphalt brightens with depth, from 95 at the horizon towards 115.
                b = g = r = 95 + static_cast<int>(20.0f * depth);
                const float lineWidth = 2.0f + 8.0f * depth;
                // Each yellow line sits at 85% of the half width, on both sides. At depth 0.5 it
                // is centred 80.75 pixels from the centre and is 12 pixels wide.
                const float lineAt = roadHalf * 0.85f;
                if (fromCentre > -lineAt - lineWidth && fromCentre < -lineAt + lineWidth)
                    b = 20, g = 200, r = 230;
                if (fromCentre > lineAt - lineWidth && fromCentre < lineAt + lineWidth)
                    b = 20, g = 200, r = 230;
                // Tested last so the stop line overrides the yellow lines inside its rows, between
                // the two line centres.
                if (y >= 120 && y < 128 && fromCentre > -lineAt && fromCentre < lineAt) b = g = r = 235;
            }
            f.set(x, y, clampByte(b + static_cast<int>(noise(random))),
                  clampByte(g + static_cast<int>(noise(random))),
                  clampByte(r + static_cast<int>(noise(random))));
        }
    }
    // Drawn after the background so the housing and its lamps overwrite the sky.
    for (int y = 10; y < 40; ++y) {
        for (int x = 270; x < 290; ++x) f.set(x, y, 30, 30, 30);  // the light's housing
    }
    for (int dy = -5; dy <= 5; ++dy) {
        for (int dx = -5; dx <= 5; ++dx) {
            // Keeps only offsets within radius 5, giving round lamps 14 rows apart.
            if (dx * dx + dy * dy > 25) continue;
            f.set(280 + dx, 18 + dy, 40, 30, 240);  // red lamp
            f.set(280 + dx, 32 + dy, 60, 230, 40);  // green lamp
        }
    }
    return f;
}

Frame randomFrame() {
    Frame f;
    std::mt19937 random(2);
    // The generator yields 32-bit values; the cast keeps the low byte.
    for (uint8_t& byte : f.data) byte = static_cast<uint8_t>(random());
    return f;
}

struct Scene {
    const char* name;
    Frame bgr;
};

std::vector<Scene>& scenes() {
    // Built once on first call. The registered lambdas hold references into this vector, so it
    // must never grow or be rebuilt.
    static std::vector<Scene> all = {{"road", roadFrame()}, {"random", randomFrame()}};
    return all;
}

// One shared instance holds the converter and the four filters, in the same colour order as
// OPENCV_COLOURS. It also holds the HSV frame and the four mask frames, so buffers are never
// allocated inside timing.
struct Ours {
    BGR24_to_HSV converter;
    colorFilter filters[4] = {colorFilter(YELLOW), colorFilter(RED), colorFilter(GREEN), colorFilter(WHITE)};
    Frame hsv;
    Frame masks[4];

    // filter() reads the hsv frame that convert() wrote, so timing masks alone depends on an
    // earlier conversion of the same scene.
    void convert(Frame& bgr) { converter.bgr24_to_hsv(bgr.rows(), hsv.rows()); }
    void filter() {
        for (int i = 0; i < 4; ++i) filters[i].detectColor(hsv.rows(), masks[i].rows());
    }
};

void runOurs(benchmark::State& state, Scene& scene, bool convert, bool filter) {
    // Static, so all our benchmarks share one set of buffers. The conversion before the loop
    // leaves this scene's HSV in place for the masks-only stage.
    static Ours ours;
    ours.convert(scene.bgr);
    for (auto _ : state) {
        if (convert) ours.convert(scene.bgr);
        if (filter) ours.filter();
        // Forces the written frames to count as used, so the work cannot be optimised away.
        benchmark::ClobberMemory();
    }
}

#ifdef TP_WITH_OPENCV
// The same four ranges in OpenCV's inclusive form, and the marker colours.
struct OpenCvColour {
    // Inclusive inRange bounds on OpenCV's HSV scale; marker is the BGR colour painted where a
    // pixel is in range.
    cv::Scalar lower, upper, marker;
};
const OpenCvColour OPENCV_COLOURS[] = {
    {{6, 31, 51}, {45, 255, 255}, {1, 228, 255}},
    {{141, 151, 51}, {180, 255, 255}, {1, 1, 255}},
    {{46, 61, 11}, {90, 255, 255}, {22, 219, 29}},
    {{91, 1, 191}, {255, 70, 255}, {255, 255, 255}},
};

struct OpenCv {
    cv::Mat hsv, mask, mask3;
    cv::Mat markers[4], masks[4];
    // The markers are constant full-frame colour images, built once, so filter() only has to AND
    // them with each mask.
    OpenCv() {
        for (int i = 0; i < 4; ++i) {
            markers[i] = cv::Mat(IMAGE_HEIGHT, IMAGE_WIDTH, CV_8UC3, OPENCV_COLOURS[i].marker);
            masks[i] = cv::Mat(IMAGE_HEIGHT, IMAGE_WIDTH, CV_8UC3);
        }
    }
    void convert(const cv::Mat& bgr) { cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV); }
    // The cheapest painting found here.
    void filter() {
        for (int i = 0; i < 4; ++i) {
            // inRange gives a one-channel mask of 0 or 255; it is widened to three channels so the
            // AND keeps the marker colour in range and zero elsewhere.
            cv::inRange(hsv, OPENCV_COLOURS[i].lower, OPENCV_COLOURS[i].upper, mask);
            cv::cvtColor(mask, mask3, cv::COLOR_GRAY2BGR);
            cv::bitwise_and(mask3, markers[i], masks[i]);
        }
    }
    // The usual way to write it: clear, then setTo under the mask.
    void filterWithSetTo() {
        for (int i = 0; i < 4; ++i) {
            cv::inRange(hsv, OPENCV_COLOURS[i].lower, OPENCV_COLOURS[i].upper, mask);
            // setTo under a mask writes only the selected pixels, so the frame is cleared first to
            // drop the previous iteration's result.
            masks[i].setTo(cv::Scalar::all(0));
            masks[i].setTo(OPENCV_COLOURS[i].marker, mask);
        }
    }
};

void runOpenCv(benchmark::State& state, Scene& scene, bool convert, bool filter, bool setTo) {
    static OpenCv opencv;
    // Wraps the scene's bytes in place, with no copy, as a three-channel matrix.
    const cv::Mat bgr(IMAGE_HEIGHT, IMAGE_WIDTH, CV_8UC3, scene.bgr.data.data());
    opencv.convert(bgr);
    for (auto _ : state) {
        if (convert) opencv.convert(bgr);
        if (filter) setTo ? opencv.filterWithSetTo() : opencv.filter();
        benchmark::ClobberMemory();
    }
}
#endif

struct Stage {
    const char* name;
    bool convert, filter;
};
// The masks stage times filtering alone, on the HSV produced before the loop; hsv+masks times both
// steps.
const Stage STAGES[] = {{"hsv", true, false}, {"masks", false, true}, {"hsv+masks", true, true}};

// Console output as usual; keeps each run's processor time per frame for the
// ratios (steadier than wall time on a shared machine).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Prints as usual, then stores processor seconds per iteration under each run's name for the
    // final ratios.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            seconds[run.benchmark_name()] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
#ifdef TP_WITH_OPENCV
    // Zero threads makes OpenCV run its functions single-threaded, matching our code.
    cv::setNumThreads(0);
#endif
    for (Scene& scene : scenes()) {
        for (const Stage& stage : STAGES) {
            const std::string suffix = std::string(stage.name) + "/" + scene.name;
            // The scene is captured by reference, which stays valid because scenes() is static;
            // the stage is captured by value.
            benchmark::RegisterBenchmark(("ours/" + suffix).c_str(), [&scene, stage](benchmark::State& s) {
                runOurs(s, scene, stage.convert, stage.filter);
            })->Unit(benchmark::kMicrosecond);
#ifdef TP_WITH_OPENCV
            benchmark::RegisterBenchmark(("opencv/" + suffix).c_str(), [&scene, stage](benchmark::State& s) {
                runOpenCv(s, scene, stage.convert, stage.filter, false);
            })->Unit(benchmark::kMicrosecond);
            // The setTo variant is registered only for the combined stage.
            if (stage.convert && stage.filter) {
                benchmark::RegisterBenchmark(("opencv-setTo/" + suffix).c_str(), [&scene, stage](
                                                                                     benchmark::State& s) {
                    runOpenCv(s, scene, stage.convert, stage.filter, true);
                })->Unit(benchmark::kMicrosecond);
            }
#endif
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

#ifdef TP_WITH_OPENCV
    // Values above 1 mean our code is slower.
    std::printf("\nours / OpenCV, processor time per frame (target for hsv+masks: at most 0.30)\n");
    for (Scene& scene : scenes()) {
        for (const Stage& stage : STAGES) {
            const std::string suffix = std::string(stage.name) + "/" + scene.name;
            const auto ours = reporter.seconds.find("ours/" + suffix);
            // Each of our results is compared with both OpenCV variants. Pairs missing from the
            // map are skipped, such as opencv-setTo outside hsv+masks or benchmarks left out by a
            // filter.
            for (const char* yardstick : {"opencv/", "opencv-setTo/"}) {
                const auto theirs = reporter.seconds.find(yardstick + suffix);
                if (ours == reporter.seconds.end() || theirs == reporter.seconds.end()) continue;
                std::printf("  %-18s vs %-13s %7.1f us / %7.1f us = %.3f\n", suffix.c_str(), yardstick,
                            ours->second * 1e6, theirs->second * 1e6, ours->second / theirs->second);
            }
        }
    }
#else
    std::printf("\n(built without OpenCV: no comparison)\n");
#endif
    return 0;
}
