// The checked-in drive logs replay through today's vision and driving code with
// no difference: a change that alters a decision fails here, and the tool's
// report names the first frame it shows in. Also the tool's command line.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log_files.h"

// The tool runs with the test's own environment, passed to posix_spawn through environ.
extern char** environ;

namespace {

// status holds the tool's exit code, or 128 plus the signal number if a signal ended it. It stays
// -1 when posix_spawn itself fails. out and err hold what the tool wrote.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string slurp(const std::string& path) {
    const std::vector<uint8_t> b = logfiles::readBytes(path);
    return std::string(b.begin(), b.end());
}

// The replay tool as a process of its own (it owns the board emulator and
// car_lib's descriptors for its whole life).
ToolRun runTool(const std::vector<std::string>& args) {
    // One temporary directory serves every run. O_TRUNC empties out.txt and err.txt each time, so
    // a run never reads the text of the run before it.
    static logfiles::TempDir dir;
    const std::string out = dir.file("out.txt"), err = dir.file("err.txt");
    std::vector<std::string> all = {TP_REPLAY_TOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The argv entries point into the strings of `all`, so `all` must outlive the spawn. The null
    // pointer that follows ends the list, as execve requires.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The child's stdout and stderr go to files, not pipes, so a talkative tool cannot block on a
    // full pipe while waitpid waits for it.
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ToolRun run;
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        // For example, a tool killed by SIGSEGV (11) reports 139, which matches neither 0 nor 2.
        run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
    posix_spawn_file_actions_destroy(&files);
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

std::vector<std::string> checkedInLogs() {
    std::vector<std::string> logs;
    if (DIR* d = opendir(TP_REPLAY_LOGS)) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            // A name must be longer than the suffix, so "." and ".." are skipped, and so is a file
            // named exactly ".tplog".
            if (name.size() > 6 && name.compare(name.size() - 6, 6, ".tplog") == 0) {
                logs.push_back(std::string(TP_REPLAY_LOGS) + "/" + name);
            }
        }
        closedir(d);
    }
    // readdir gives no fixed order, so the list is sorted. The logs then replay, and fail, in the
    // same order on every run.
    std::sort(logs.begin(), logs.end());
    return logs;
}

}  // namespace

TEST(RegressionLogs, EveryCheckedInLogReplaysWithoutDifference) {
    const std::vector<std::string> logs = checkedInLogs();
    // Without this check, a missing or empty log directory would pass with nothing replayed.
    ASSERT_FALSE(logs.empty()) << "no drive logs in " << TP_REPLAY_LOGS;
    for (const std::string& log : logs) {
        const ToolRun run = runTool({log});
        EXPECT_EQ(run.status, 0) << log << "\n" << run.out << run.err;
        // Every frame was there and compared: a torn log must not pass for a short one.
        unsigned replayed = 0, compared = 0, differing = 1;
        // rfind picks the last line naming this log. Its counts start after "path: ", which is why
        // the parse begins log.size() + 2 characters in.
        const size_t at = run.out.rfind(log + ": ");
        ASSERT_NE(at, std::string::npos) << run.out;
        ASSERT_EQ(
            std::sscanf(run.out.c_str() + at + log.size() + 2,
                        "%u frames replayed, %u compared, %u differing", &replayed, &compared, &differing),
            3)
            << run.out;
        EXPECT_GT(replayed, 100u) << log;
        EXPECT_EQ(compared, replayed) << log;
        EXPECT_EQ(differing, 0u) << log;
        EXPECT_EQ(run.err, "") << log;
    }
}

// Each case spawns the tool anew. The expected text is searched for rather than matched whole, so
// any text around the message does not matter.
TEST(ReplayTool, BadCommandLineOrFileEndsWithStatusTwo) {
    logfiles::TempDir dir;
    const std::string foreign = dir.file("notes.txt");
    // 64 bytes of 'n' make a file that opens but is not a drive log.
    logfiles::writeBytes(foreign, std::vector<uint8_t>(64, 'n'));
    // This file is never created, so opening it fails with ENOENT.
    const std::string missing = dir.file("missing.tplog");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{}, "usage: replay"},
        {{"--start", "x", foreign}, "--start needs a frame number, not 'x'"},
        {{"--dump", "-1", foreign}, "--dump needs a frame number"},
        {{"--start", "9", "--stop", "3", foreign}, "--start 9 is after --stop 3"},
        {{"--bogus", foreign}, "unexpected argument '--bogus'"},
        {{foreign}, "replay: " + foreign + ": not a drive log"},
        {{missing}, "replay: " + missing + ": cannot open: No such file or directory"},
    };
    for (const Case& c : cases) {
        const ToolRun run = runTool(c.args);
        EXPECT_EQ(run.status, 2) << c.message << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
}
