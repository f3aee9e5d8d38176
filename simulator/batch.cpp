/*
 * Runs scenario runs as child processes of this same executable and reports on them. spawnJob
 * starts each child with a fresh temporary result file and its stdout sent to /dev/null. runJobs
 * keeps up to the job limit of children in a map keyed by pid and reaps them with wait4, which
 * also yields each child's processor time. collect then reads and deletes the child's result file.
 * runAllCommand builds one job per scenario path, prints one row per scenario plus a totals line,
 * and returns 1 if any scenario did not complete.
 */
#include "batch.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

// posix_spawn below hands the parent's environment on to every child.
extern char** environ;

namespace sim {

namespace {

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6; }

// The host's own clock: the parent never enables the emulator's virtual one.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Running {
    size_t job;
    std::string resultFile;
    double startedAt;
};

bool spawnJob(const std::string& self, const Job& job, size_t index, std::map<pid_t, Running>* running) {
    // mkstemp fills in the XXXXXX part of this array in place; only the name reaches the child, so
    // the descriptor is closed at once.
    char resultFile[] = "/tmp/trackpilot_sim_XXXXXX";
    const int fd = mkstemp(resultFile);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    std::vector<std::string> args = {self, "run", job.scenarioPath, "--result", resultFile};
    args.insert(args.end(), job.extraArgs.begin(), job.extraArgs.end());
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args) {
        // data() gives the non-const char* that argv needs; the pointers stay valid because args
        // outlives the posix_spawn call.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout is discarded so only the parent's table reaches the terminal; stderr is
    // left as it is.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) {
        ::unlink(resultFile);
        return false;
    }
    (*running)[pid] = {index, resultFile, wallNow()};
    return true;
}

// The file holds completed, sim time and reason, separated by tabs, then where up to the end of
// the line. For example "yes\t12.5\tend\tgoal" gives completed true and simTime 12.5. An empty
// first field means the child never wrote, so the exit status or signal becomes the reason.
JobResult collect(const Running& r, int status, const rusage& usage) {
    JobResult out;
    out.status = status;
    out.wallS = wallNow() - r.startedAt;
    // User plus system time of this one child, from the rusage filled in by wait4.
    out.cpuS = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    std::ifstream in(r.resultFile);
    std::string completed, time;
    std::getline(in, completed, '\t');
    std::getline(in, time, '\t');
    std::getline(in, out.reason, '\t');
    std::getline(in, out.where);
    ::unlink(r.resultFile.c_str());
    out.finished = !completed.empty();
    out.completed = completed == "yes";
    out.simTime = std::atof(time.c_str());
    if (!out.finished) {
        out.reason = "error";
        out.where = WIFEXITED(status) ? "the run ended with status " + std::to_string(WEXITSTATUS(status))
                                      : "the run was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return out;
}

int defaultJobs() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int jobsOption(std::vector<std::string>* args) {
    const int jobs = std::atoi(takeOption(args, "--jobs", std::to_string(defaultJobs())).c_str());
    // A value that is not a number parses as 0 and becomes 1; anything above 64 becomes 64.
    return std::clamp(jobs, 1, 64);
}

}  // namespace

std::string takeOption(std::vector<std::string>* args, const std::string& name, const std::string& fallback) {
    // Stopping at i + 1 leaves a trailing name with no value in place and returns the fallback;
    // only the first occurrence is removed.
    for (size_t i = 0; i + 1 < args->size(); ++i) {
        if ((*args)[i] == name) {
            std::string v = (*args)[i + 1];
            args->erase(args->begin() + static_cast<long>(i), args->begin() + static_cast<long>(i) + 2);
            return v;
        }
    }
    return fallback;
}

std::string baseName(const std::string& path) {
    // With no slash, npos + 1 wraps to 0 and the whole path is kept; only the last extension is
    // dropped, so "x/a.b.json" gives "a.b".
    std::string b = path.substr(path.find_last_of('/') + 1);
    const size_t dot = b.rfind('.');
    return dot == std::string::npos ? b : b.substr(0, dot);
}

std::vector<JobResult> runJobs(const std::string& self, const std::vector<Job>& jobs, int parallel) {
    std::vector<JobResult> results(jobs.size());
    std::map<pid_t, Running> running;
    size_t next = 0;
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && static_cast<int>(running.size()) < parallel) {
            // A job that cannot be spawned keeps finished false and status -1, with its error as
            // the reason, and the loop moves on.
            if (!spawnJob(self, jobs[next], next, &running)) {
                results[next].reason = "error";
                results[next].where = std::string("cannot start the run: ") + std::strerror(errno);
            }
            ++next;
        }
        if (running.empty()) {
            // Every spawn in this round failed and nothing is running, so go back and try the
            // remaining jobs.
            continue;
        }
        int status = 0;
        rusage usage{};
        const pid_t pid = wait4(-1, &status, 0, &usage);
        if (pid < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other error, such as having no children left, ends the loop; jobs still marked
            // as running keep their default results.
            break;
        }
        const auto it = running.find(pid);
        if (it == running.end()) {
            // A child this map does not know is ignored.
            continue;
        }
        results[it->second.job] = collect(it->second, status, usage);
        running.erase(it);
    }
    return results;
}

int runAllCommand(const std::string& self, std::vector<std::string> args) {
    const std::string reports = takeOption(&args, "--reports", "");
    const int parallel = jobsOption(&args);
    if (args.empty()) {
        std::fprintf(stderr, "usage: trackpilot_sim all SCENARIO.json... [--reports DIR] [--jobs N]\n");
        return 2;
    }
    // A reports directory that already exists is accepted.
    if (!reports.empty() && mkdir(reports.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(("trackpilot_sim: " + reports).c_str());
        return 2;
    }
    std::vector<Job> jobs;
    for (const std::string& path : args) {
        Job job{path, {}};
        if (!reports.empty()) {
            job.extraArgs = {"--report", reports + "/" + baseName(path) + ".html"};
        }
        jobs.push_back(job);
    }
    const double started = wallNow();
    const std::vector<JobResult> results = runJobs(self, jobs, parallel);
    std::printf("%-22s %-10s %9s %7s %8s  %s\n", "scenario", "result", "sim time", "wall", "x real",
                "end / where it stopped");
    int failures = 0;
    double simTotal = 0.0, cpuTotal = 0.0;
    for (size_t i = 0; i < jobs.size(); ++i) {
        const JobResult& r = results[i];
        failures += r.completed ? 0 : 1;
        simTotal += r.simTime;
        cpuTotal += r.cpuS;
        // Real-time factor on one core: simulated seconds per second of the run's processor time.
        std::printf("%-22s %-10s %8.1fs %6.1fs %7.0fx  %s%s%s\n", baseName(jobs[i].scenarioPath).c_str(),
                    r.completed ? "completed" : "NOT done", r.simTime, r.wallS,
                    r.cpuS > 0 ? r.simTime / r.cpuS : 0.0, r.reason.c_str(), r.where.empty() ? "" : ": ",
                    r.where.c_str());
    }
    // The per-core factor divides total simulated time by total child processor time: 60 s
    // simulated in 2 s of CPU prints 30x.
    std::printf(
        "%zu scenarios, %d not completed; %.1f s simulated in %.1f s wall (%d jobs), %.0fx real time per "
        "core\n",
        jobs.size(), failures, simTotal, wallNow() - started, parallel,
        cpuTotal > 0 ? simTotal / cpuTotal : 0.0);
    // Usage and directory errors return 2 above; 1 means at least one scenario did not complete.
    return failures == 0 ? 0 : 1;
}

}  // namespace sim
