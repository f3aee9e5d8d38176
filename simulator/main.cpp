// trackpilot_sim: runs the car's own per-frame step on a simulated course.
//
//   trackpilot_sim run SCENARIO.json [--report FILE.html] [--trace FILE] [--commands FILE]
//                      [--frames FILE.csv] [--result FILE] [--seed N] [--drive-log FILE.tplog]
//                      [--camera-noise N] [--car CAR.json]
//   trackpilot_sim all SCENARIO.json... [--reports DIR]
//   trackpilot_sim camera COURSE.json ROAD S D [HEADING_DEG] FILE.png
//
// "run" prints one summary line; the driving code's own trace lines go to the
// trace file (default: discarded). "all" runs every scenario in a process of
// its own and prints a table.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "camera.h"
#include "car_lib.h"
#include "json_fields.h"
#include "png_encode.h"
#include "report.h"
#include "simulation.h"

extern char** environ;

namespace {

// Prints every command form to standard error and returns 2, the status the callers pass on for a
// malformed command line.
int usage() {
    std::fprintf(
        stderr,
        "usage: trackpilot_sim run SCENARIO.json [--report FILE.html] [--trace FILE] [--commands FILE] "
        "[--seed N] [--frames FILE.csv] [--result FILE] [--drive-log FILE.tplog] [--camera-noise N] "
        "[--car CAR.json] [--scale SETTING=FACTOR,...] [--light-scale F]\n"
        "       trackpilot_sim all SCENARIO.json... [--reports DIR] [--jobs N]\n"
        "       trackpilot_sim sweep SCENARIO.json... [--seeds N] [--factors F,...] [--axes A,...] "
        "[--require NAME,...] "
        "[--html FILE] [--jobs N]\n"
        "       trackpilot_sim camera COURSE.json ROAD S D [HEADING_DEG] FILE.png\n");
    return 2;
}

// A whole number from the command line, within [lo, hi].
bool parseCount(const std::string& text, long long lo, long long hi, long long* out) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    *out = v;
    return true;
}

// The negated range test also refuses NaN, and an overflowing value turns infinite and falls
// outside any finite range; empty text needs its own test because strtod reads it as 0 with
// nothing left over.
bool parseReal(const std::string& text, sim::Range r, double* out) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= r.lo && v <= r.hi)) {
        return false;
    }
    *out = v;
    return true;
}

// An output file, opened (and so checked) before the run; close() says
// whether everything written reached it.
class Output {
public:
    // An empty path means the output is not wanted: nothing is opened, opened() and close() report
    // success, and text streamed to it is dropped.
    explicit Output(std::string path) : path_(std::move(path)) {
        if (!path_.empty()) {
            out_.open(path_, std::ios::trunc);
        }
    }
    bool wanted() const { return !path_.empty(); }
    bool opened() const { return !wanted() || out_.is_open(); }
    std::ofstream& stream() { return out_; }
    // The fail state collects every failed write since opening, so this check covers the whole
    // output, not only the final flush.
    bool close() {
        if (!wanted()) {
            return true;
        }
        out_.close();
        return !out_.fail();
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::ofstream out_;
};

// Prints errno's text as the last failing call left it, or a plain message when errno is zero, and
// returns false so it can end a chain such as close() || cannotWrite(...).
bool cannotWrite(const std::string& path) {
    std::fprintf(stderr, "trackpilot_sim: cannot write %s: %s\n", path.c_str(),
                 errno ? std::strerror(errno) : "write failed");
    return false;
}

// The driving code traces every frame on standard output: keep the real
// standard output for the summary and send the trace to a file.
FILE* divertTrace(const std::string& tracePath) {
    // Flushed first so text buffered for the real standard output reaches it before descriptor 1
    // is swapped.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int trace = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || trace < 0) {
        return nullptr;
    }
    // Descriptor 1 now refers to the trace file, so the driving code's printing lands there, while
    // the returned stream writes to the saved real standard output.
    dup2(trace, STDOUT_FILENO);
    ::close(trace);
    return fdopen(saved, "w");
}

// One line per frame: the car and the main vision fields, for plotting.
void writeFrames(std::ostream& out, const sim::RunResult& result) {
    // Adjacent string literals join, so the header reads forward_path and white_right; each row
    // below must keep these 31 columns in this order.
    out << "t,x,y,heading_deg,speed,speed_cmd,steering_cmd,direction,left,right,straight,road_close,forward_"
           "path,"
           "left_turn,right_turn,departed_left,departed_right,emergency,tunnel,white_cv,car_in_front,white_"
           "right,"
           "pass_number,line,d1,d2,d3,d4,d5,d6,requests\n";
    for (const sim::FrameRecord& f : result.frames) {
        const CVinfo& c = f.cv;
        out << f.t << ',' << f.pose.p.x << ',' << f.pose.p.y << ',' << sim::radToDeg(f.pose.heading) << ','
            << f.speed << ',' << f.speedCmd << ',' << f.steeringCmd << ',' << c.direction << ','
            << c.isLeftDetected << ',' << c.isRightDetected << ',' << c.isPathStraight << ',' << c.isRoadClose
            << ',' << c.isForwadPathExist << ',' << c.isLeftTurnDetected << ',' << c.isRightTurnDetected
            << ',' << c.isDepartedLeft << ',' << c.isDepartedRight << ',' << c.isEmergency << ','
            << c.isTunnelDetected << ',' << c.isWhiteLineDetected_CV << ',' << c.isCarinFront_CV << ','
            << c.isWhiteRightDetected << ',' << c.passNumber << ',' << static_cast<int>(f.sensors.line);
        // Distance channels 1 to 6 are written; index 0 is not.
        for (int ch = 1; ch <= 6; ++ch) {
            out << ',' << f.sensors.distance[ch];
        }
        // Requests as the initials of their manoeuvres (roundabout, horizontal and
        // vertical parking, pass: R, H, V, P).
        out << ',';
        // Set requests write their initials in kRequestRows order; a frame with none leaves the
        // last field empty.
        for (size_t i = 0; i < kRequestCount; ++i) {
            if (f.requests[i]) {
                out << static_cast<char>(std::toupper(static_cast<unsigned char>(kRequestRows[i]->name[0])));
            }
        }
        out << '\n';
    }
}

void writeCommands(std::ostream& log, const sim::RunResult& result) {
    // One line per command: timeUs, the command as a hexadecimal number after 0x, then its value;
    // std::dec switches back so the value and every later line stay decimal.
    for (const sim::CommandEntry& c : result.commands) {
        log << c.timeUs << " 0x" << std::hex << static_cast<int>(c.command) << std::dec << ' ' << c.value
            << '\n';
    }
}

void writeResult(std::ostream& r, const sim::RunResult& result) {
    // One tab-separated line: yes or no, the run time, the end reason's name, and the stopping
    // place, left empty for a completed run.
    r << (result.completed ? "yes" : "no") << '\t' << result.time << '\t' << sim::endReasonName(result.reason)
      << '\t' << (result.completed ? "" : result.where) << '\n';
}

struct RunArgs {
    // Option text as given, empty when absent, except trace, which defaults to /dev/null so the
    // trace is discarded.
    std::string report, trace, commands, result, frames, seed, driveLog, cameraNoise, car, scale, lightScale;
};

RunArgs takeRunOptions(std::vector<std::string>* args) {
    RunArgs a;
    a.report = sim::takeOption(args, "--report", "");
    a.trace = sim::takeOption(args, "--trace", "/dev/null");
    a.commands = sim::takeOption(args, "--commands", "");
    a.result = sim::takeOption(args, "--result", "");
    a.frames = sim::takeOption(args, "--frames", "");
    a.seed = sim::takeOption(args, "--seed", "");
    a.driveLog = sim::takeOption(args, "--drive-log", "");
    a.cameraNoise = sim::takeOption(args, "--camera-noise", "");
    a.car = sim::takeOption(args, "--car", "");
    a.scale = sim::takeOption(args, "--scale", "");
    a.lightScale = sim::takeOption(args, "--light-scale", "");
    return a;
}

// "--scale speed_gain=0.8,max_wheel_deg=1.2": car settings times factors.
bool applyScales(const std::string& list, sim::CarParams* car, std::string* error) {
    // For "speed_gain=0.8,max_wheel_deg=1.2" the first item ends at the comma at index 14 and the
    // second at the string's end, after which at passes the end; a trailing comma is thus
    // accepted, while an empty item between two commas fails for lack of '='.
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = std::min(list.find(',', at), list.size());
        const std::string item = list.substr(at, end - at);
        const size_t eq = item.find('=');
        double factor = 0.0;
        // A bad item refuses the whole list, but settings scaled by earlier items stay scaled.
        if (eq == std::string::npos || !parseReal(item.substr(eq + 1), {0.1, 10.0}, &factor)) {
            *error = "--scale takes SETTING=FACTOR[,...] with factors from 0.1 to 10";
            return false;
        }
        try {
            sim::scaleCarSetting(item.substr(0, eq), factor, car, "--scale");
        } catch (const sim::InputError& e) {
            *error = e.what;
            return false;
        }
        at = end + 1;
    }
    return true;
}

// Loads the scenario, its course and car as the options say; false with a
// message on standard error.
bool prepare(const std::string& path, const RunArgs& a, sim::Scenario* scenario, sim::Course* course,
             sim::RunOptions* options) {
    std::string error;
    // The chain stops at the first failure, leaving its message in error; a --car file replaces
    // the scenario's car before the course the scenario names is loaded and both are checked
    // together.
    bool ok = sim::loadScenario(path, scenario, &error) &&
              (a.car.empty() || sim::loadCar(a.car, &scenario->car, &error)) &&
              sim::loadCourse(scenario->coursePath, course, &error) &&
              sim::checkScenario(*scenario, *course, &error);
    long long v = 0;
    // Each option below writes its own message to error before ok is tested, so the message
    // printed is that of the first step that failed.
    if (ok && !a.seed.empty()) {
        ok = parseCount(a.seed, 0, std::numeric_limits<long long>::max(), &v);
        error = "--seed takes a whole number 0 or above";
        scenario->seed = static_cast<uint64_t>(v);
    }
    if (ok && !a.cameraNoise.empty()) {
        ok = parseCount(a.cameraNoise, 0, 50, &v);
        error = "--camera-noise takes a whole number from 0 to 50";
        options->cameraNoise = static_cast<int>(v);
    }
    if (ok && !a.scale.empty()) {
        ok = applyScales(a.scale, &scenario->car, &error);
    }
    if (ok && !a.lightScale.empty()) {
        // Course light and each dark zone's light take the same factor, capped at 1: 0.8 scaled by
        // 1.5 gives 1.0, not 1.2.
        double k = 1.0;
        ok = parseReal(a.lightScale, {0.2, 2.0}, &k);
        error = "--light-scale takes a factor from 0.2 to 2";
        course->light = std::min(1.0, course->light * k);
        for (sim::DarkZone& z : course->darkZones) {
            z.light = std::min(1.0, z.light * k);
        }
    }
    if (!ok) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", error.c_str());
    }
    // Snapshots are kept only when a report is wanted, as its camera frames are drawn from them.
    options->keepSnapshots = !a.report.empty();
    options->driveLogPath = a.driveLog;
    return ok;
}

// Exit status 2 means bad arguments, input or output, 1 a run that did not complete, and 0 a
// completed run with every output written.
int runOne(std::vector<std::string> args) {
    const RunArgs a = takeRunOptions(&args);
    if (args.size() != 1) {
        return usage();
    }
    sim::Scenario scenario;
    sim::Course course;
    sim::RunOptions options;
    if (!prepare(args[0], a, &scenario, &course, &options)) {
        return 2;
    }
    // Every output is opened before the run, so that a wrong path costs no run.
    Output outputs[] = {Output(a.commands), Output(a.frames), Output(a.result), Output(a.report)};
    for (Output& o : outputs) {
        if (!o.opened()) {
            cannotWrite(o.path());
            return 2;
        }
    }
    // The report was opened only as a test, which leaves it empty; writeReport opens the path
    // afresh after the run.
    outputs[3].close();
    FILE* out = divertTrace(a.trace);
    if (!out) {
        std::perror(("trackpilot_sim: trace file " + a.trace).c_str());
        return 2;
    }
    CarControlInit();
    const sim::RunResult result = sim::runScenario(scenario, course, options);
    // An output error with no frames ends the command before any summary; with frames, the summary
    // and files are still written and the status becomes 2.
    if (!result.outputError.empty() && result.frames.empty()) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", result.outputError.c_str());
        return 2;
    }
    bool written = std::fflush(stdout) == 0 && !std::ferror(stdout);
    if (!written) {
        cannotWrite(a.trace);
    }
    std::fprintf(out, "%s\n", sim::summaryLine(result).c_str());
    if (!result.completed) {
        std::fprintf(out, "  %s\n", result.where.c_str());
    }
    for (const sim::StageEnd& e : result.stageEnds) {
        std::fprintf(out, "  %s\n", sim::stageEndLine(e).c_str());
    }
    std::fclose(out);
    if (!result.outputError.empty()) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", result.outputError.c_str());
        written = false;
    }
    writeCommands(outputs[0].stream(), result);
    writeFrames(outputs[1].stream(), result);
    writeResult(outputs[2].stream(), result);
    // close() comes first in each test, so every file is closed and checked even after an earlier
    // failure.
    for (int i = 0; i < 3; ++i) {
        written = (outputs[i].close() || cannotWrite(outputs[i].path())) && written;
    }
    if (!a.report.empty() && !sim::writeReport(a.report, result, course)) {
        written = cannotWrite(a.report);
    }
    if (!written) {
        return 2;
    }
    return result.completed ? 0 : 1;
}

int cameraPicture(const std::vector<std::string>& args) {
    // Course, road, S, D, an optional heading in degrees, and the picture file, which is always
    // the last argument.
    if (args.size() != 5 && args.size() != 6) {
        return usage();
    }
    sim::Course course;
    std::string error;
    if (!sim::loadCourse(args[0], &course, &error)) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", error.c_str());
        return 2;
    }
    const sim::Road* road = course.road(args[1]);
    double s = 0.0, d = 0.0, heading = 0.0;
    if (!road || !parseReal(args[2], {0.0, road->length()}, &s) ||
        !parseReal(args[3], sim::limits::kLateral, &d) ||
        (args.size() == 6 && !parseReal(args[4], sim::limits::kHeadingDeg, &heading))) {
        std::fprintf(stderr,
                     "trackpilot_sim: camera: ROAD must be on the course, S on it (metres), D and "
                     "HEADING_DEG numbers\n");
        return 2;
    }
    sim::World world(course);
    sim::CarModel car;
    // The road pose at S is moved D to its left (positive y in the pose's frame) and turned by the
    // extra heading, wrapped into (-pi, pi].
    sim::Pose p = road->poseAt(s);
    p.p = p.toWorld({0.0, d});
    p.heading = sim::wrapAngle(p.heading + sim::degToRad(heading));
    car.setPose(p);
    world.advance(0.0, 0.0, car.outline(), 0.0);
    // Allocated on the heap and value-initialised, so untouched pixels start at zero.
    std::unique_ptr<Image[]> frame(new Image[1]());
    sim::Rng rng(1);
    sim::Camera camera;
    camera.render(world, sim::carCameraView(car, 1500, 1650), &rng, frame[0]);
    const std::vector<uint8_t> png = sim::encodePng(&frame[0][0][0][0], IMAGE_WIDTH, IMAGE_HEIGHT);
    std::ofstream out(args.back(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();
    // A failed write or close shows in the fail state and gives status 2 after the message.
    return out.fail() ? (cannotWrite(args.back()), 2) : 0;
}

}  // namespace

namespace {

int dispatch(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "run") {
        return runOne(args);
    }
    if (command == "all" || command == "sweep") {
        char self[4096];
        // The batch commands need the executable's own path; readlink does not end its text with a
        // zero byte, so one byte is kept free for the terminator set below.
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::perror("trackpilot_sim: /proc/self/exe");
            return 2;
        }
        self[n] = '\0';
        return command == "all" ? sim::runAllCommand(self, args) : sim::sweepCommand(self, args);
    }
    if (command == "camera") {
        return cameraPicture(args);
    }
    return usage();
}

}  // namespace

int main(int argc, char** argv) {
    // Bad input is reported where it is read; what is left here is running
    // out of memory or a broken standard stream.
    try {
        return dispatch(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", e.what());
        return 2;
    }
}
