/*
 * Checks that the probe program, started in a fresh temporary directory, leaves the files log and
 * calibration_result there empty, truncating a log left from before. runProbeIn spawns it with
 * that directory as its working directory, behind the emulator command if one is configured, and
 * returns its exit code.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string makeTempDir() {
    char pattern[] = "/tmp/startup-files-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs the probe program in `dir` (through qemu-user in the armhf build).
int runProbeIn(const std::string& dir) {
    std::vector<std::string> words;
    std::istringstream emulator(PROBE_EMULATOR);
    // PROBE_EMULATOR holds words split by '|'; empty words are skipped, so an empty value makes
    // the probe path argv[0].
    for (std::string w; std::getline(emulator, w, '|');) {
        if (!w.empty()) words.push_back(w);
    }
    words.push_back(PROBE_PATH);
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child changes into dir before exec, so the probe's relative file names land there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // -1 for a failed spawn or an abnormal end, kept apart from the probe's own 0 or 1.
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

off_t sizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST(StartupFiles, LogAndCalibrationResultStartEmpty) {
    const std::string dir = makeTempDir();
    ASSERT_FALSE(dir.empty());
    // Seeded with text, so a size of 0 afterwards proves truncation.
    writeFile(dir + "/log", "left from the last run\n");

    ASSERT_EQ(runProbeIn(dir), 0);
    EXPECT_EQ(sizeOf(dir + "/log"), 0) << "an old log must be truncated";
    EXPECT_EQ(sizeOf(dir + "/calibration_result"), 0) << "created empty";

    std::remove((dir + "/log").c_str());
    std::remove((dir + "/calibration_result").c_str());
    rmdir(dir.c_str());
}
