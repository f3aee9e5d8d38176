// Many runs at once: each scenario run is a process of its own (the board
// emulator and the driving code hold process-wide state), started in parallel
// up to a job limit. `all` prints one table row per scenario; `sweep` runs
// every scenario over seeds, lighting and the car's calibration within stated
// ranges and prints (and writes as HTML) the success rate of each.
#ifndef TRACKPILOT_SIM_BATCH_H
#define TRACKPILOT_SIM_BATCH_H

#include <string>
#include <vector>

namespace sim {

struct Job {
    std::string scenarioPath;
    std::vector<std::string> extraArgs;  // options of "run"
};

struct JobResult {
    bool finished = false;  // the child wrote its result line
    bool completed = false;
    double simTime = 0.0;
    std::string reason;
    std::string where;
    double wallS = 0.0;
    double cpuS = 0.0;
    int status = -1;
};

// Runs `self run SCENARIO --result TMP EXTRA...` for each job, at most
// `parallel` at a time; results in the jobs' order.
std::vector<JobResult> runJobs(const std::string& self, const std::vector<Job>& jobs, int parallel);

// Removes "name value" from args and returns the value (or `fallback`).
std::string takeOption(std::vector<std::string>* args, const std::string& name, const std::string& fallback);
// "dir/lane-keeping.json" -> "lane-keeping"
std::string baseName(const std::string& path);

// The subcommands; argv after the subcommand's name.
int runAllCommand(const std::string& self, std::vector<std::string> args);
int sweepCommand(const std::string& self, std::vector<std::string> args);

}  // namespace sim

#endif
