// trackpilot_sim: runs the car's own per-frame step on a simulated course.
//
//   trackpilot_sim run SCENARIO.json [--report FILE.html] [--trace FILE] [--commands FILE] [--frames
//   FILE.csv]
//                      [--seed N] [--drive-log FILE.tplog] [--camera-noise N]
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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "camera.h"
#include "car_lib.h"
#include "png_encode.h"
#include "report.h"
#include "simulation.h"

extern char** environ;

namespace {

int usage() {
    std::fprintf(
        stderr,
        "usage: trackpilot_sim run SCENARIO.json [--report FILE.html] [--trace FILE] [--commands FILE] "
        "[--seed N] [--frames FILE.csv] [--result FILE] [--drive-log FILE.tplog] [--camera-noise N]\n"
        "       trackpilot_sim all SCENARIO.json... [--reports DIR]\n"
        "       trackpilot_sim camera COURSE.json ROAD S D [HEADING_DEG] FILE.png\n");
    return 2;
}

std::string option(std::vector<std::string>* args, const std::string& name, const std::string& fallback) {
    for (size_t i = 0; i + 1 < args->size(); ++i) {
        if ((*args)[i] == name) {
            std::string v = (*args)[i + 1];
            args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
            return v;
        }
    }
    return fallback;
}

bool checkScenario(const sim::Scenario& s, const sim::Course& c, std::string* error) {
    if (!c.road(s.road)) {
        *error = "start road \"" + s.road + "\" is not in the course";
    }
    if (s.goal.kind == sim::Goal::Kind::Reach && !c.road(s.goal.road)) {
        *error = "goal road \"" + s.goal.road + "\" is not in the course";
    }
    return error->empty();
}

// The driving code traces every frame on standard output: keep the real
// standard output for the summary and send the trace to a file.
FILE* divertTrace(const std::string& tracePath) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int trace = ::open(tracePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || trace < 0) {
        return nullptr;
    }
    dup2(trace, STDOUT_FILENO);
    ::close(trace);
    return fdopen(saved, "w");
}

// One line per frame: the car and the main vision fields, for plotting.
void writeFrames(const std::string& path, const sim::RunResult& result) {
    std::ofstream out(path, std::ios::trunc);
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
        for (int ch = 1; ch <= 6; ++ch) {
            out << ',' << f.sensors.distance[ch];
        }
        // Requests as letters: roundabout, horizontal and vertical parking, pass.
        out << ',' << (f.requests[0] ? "R" : "") << (f.requests[1] ? "H" : "") << (f.requests[2] ? "V" : "")
            << (f.requests[3] ? "P" : "") << '\n';
    }
}

int runOne(std::vector<std::string> args) {
    const std::string reportPath = option(&args, "--report", "");
    const std::string tracePath = option(&args, "--trace", "/dev/null");
    const std::string commandsPath = option(&args, "--commands", "");
    const std::string resultPath = option(&args, "--result", "");
    const std::string framesPath = option(&args, "--frames", "");
    const std::string seed = option(&args, "--seed", "");
    const std::string driveLogPath = option(&args, "--drive-log", "");
    const std::string cameraNoise = option(&args, "--camera-noise", "");
    if (args.size() != 1) {
        return usage();
    }
    sim::Scenario scenario;
    sim::Course course;
    std::string error;
    if (!sim::loadScenario(args[0], &scenario, &error) ||
        !sim::loadCourse(scenario.coursePath, &course, &error) || !checkScenario(scenario, course, &error)) {
        std::fprintf(stderr, "trackpilot_sim: %s\n", error.c_str());
        return 2;
    }
    if (!seed.empty()) {
        scenario.seed = std::strtoull(seed.c_str(), nullptr, 0);
    }
    FILE* out = divertTrace(tracePath);
    if (!out) {
        std::perror("trackpilot_sim: trace file");
        return 2;
    }
    CarControlInit();
    sim::RunOptions options;
    options.keepSnapshots = !reportPath.empty();
    options.driveLogPath = driveLogPath;
    if (!cameraNoise.empty()) {
        options.cameraNoise = std::atoi(cameraNoise.c_str());
    }
    const sim::RunResult result = sim::runScenario(scenario, course, options);
    std::fflush(stdout);
    std::fprintf(out, "%s\n", sim::summaryLine(result).c_str());
    if (!result.completed) {
        std::fprintf(out, "  %s\n", result.where.c_str());
    }
    if (!commandsPath.empty()) {
        std::ofstream log(commandsPath, std::ios::trunc);
        for (const sim::CommandEntry& c : result.commands) {
            log << c.timeUs << " 0x" << std::hex << static_cast<int>(c.command) << std::dec << ' ' << c.value
                << '\n';
        }
    }
    if (!framesPath.empty()) {
        writeFrames(framesPath, result);
    }
    if (!resultPath.empty()) {
        std::ofstream r(resultPath, std::ios::trunc);
        r << (result.completed ? "yes" : "no") << '\t' << result.time << '\t'
          << sim::endReasonName(result.reason) << '\t' << (result.completed ? "" : result.where) << '\n';
    }
    std::fclose(out);
    if (!reportPath.empty() && !sim::writeReport(reportPath, result, course)) {
        std::fprintf(stderr, "trackpilot_sim: cannot write %s\n", reportPath.c_str());
        return 2;
    }
    return result.completed ? 0 : 1;
}

std::string baseName(const std::string& path) {
    std::string b = path.substr(path.find_last_of('/') + 1);
    const size_t dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

int runAll(std::vector<std::string> args) {
    const std::string reports = option(&args, "--reports", "");
    if (args.empty()) {
        return usage();
    }
    if (!reports.empty() && mkdir(reports.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(("trackpilot_sim: " + reports).c_str());
        return 2;
    }
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        return 2;
    }
    self[n] = '\0';
    std::printf("%-22s %-10s %9s  %s\n", "scenario", "result", "sim time", "end / where it stopped");
    int failures = 0;
    for (const std::string& path : args) {
        const std::string name = baseName(path);
        char resultFile[] = "/tmp/trackpilot_sim_XXXXXX";
        const int fd = mkstemp(resultFile);
        if (fd < 0) {
            return 2;
        }
        ::close(fd);
        std::vector<std::string> childArgs = {self, "run", path, "--result", resultFile};
        if (!reports.empty()) {
            childArgs.push_back("--report");
            childArgs.push_back(reports + "/");
            childArgs.back() += name + ".html";
        }
        std::vector<char*> argv;
        argv.reserve(childArgs.size() + 1);
        for (std::string& a : childArgs) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int status = 0;
        const bool spawned = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        if (spawned) {
            waitpid(pid, &status, 0);
        }
        std::ifstream in(resultFile);
        std::string completed, time, reason, where;
        std::getline(in, completed, '\t');
        std::getline(in, time, '\t');
        std::getline(in, reason, '\t');
        std::getline(in, where);
        ::unlink(resultFile);
        if (completed.empty()) {
            completed = "error";
            where = "the run did not finish (status " + std::to_string(status) + ")";
        }
        if (completed != "yes") {
            ++failures;
        }
        std::printf("%-22s %-10s %8.1fs  %s%s%s\n", name.c_str(),
                    completed == "yes" ? "completed" : "NOT done", std::atof(time.c_str()), reason.c_str(),
                    where.empty() ? "" : ": ", where.c_str());
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

int cameraPicture(const std::vector<std::string>& args) {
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
    if (!road) {
        return usage();
    }
    sim::World world(course);
    sim::CarModel car;
    sim::Pose p = road->poseAt(std::atof(args[2].c_str()));
    p.p = p.toWorld({0.0, std::atof(args[3].c_str())});
    if (args.size() == 6) {
        p.heading += sim::degToRad(std::atof(args[4].c_str()));
    }
    car.setPose(p);
    world.advance(0.0, 0.0, car.outline(), 0.0);
    std::unique_ptr<Image[]> frame(new Image[1]());
    sim::Rng rng(1);
    sim::Camera camera;
    camera.render(world, sim::carCameraView(car, 1500, 1650), &rng, frame[0]);
    const std::vector<uint8_t> png = sim::encodePng(&frame[0][0][0][0], IMAGE_WIDTH, IMAGE_HEIGHT);
    std::ofstream out(args.back(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    return out ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage();
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "run") {
        return runOne(args);
    }
    if (command == "all") {
        return runAll(args);
    }
    if (command == "camera") {
        return cameraPicture(args);
    }
    return usage();
}
