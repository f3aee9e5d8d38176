// car_lib in an unmodified program under the preloaded board emulator: start-up
// with and without its devices, and a few commands end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProbeRun {
    int status = -1;  // exit status, -1 if it did not exit
    std::string out, err, log;
};

std::string slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs the probe with the emulator preloaded (through qemu-user in the armhf
// build, which needs the library named with -E rather than in its own environment).
ProbeRun runProbe(const std::vector<std::string>& boardEnv) {
    char dirPattern[] = "/tmp/car-lib-startup-XXXXXX";
    const std::string dir = mkdtemp(dirPattern);
    const std::string out = dir + "/out", err = dir + "/err", log = dir + "/board.log";

    std::vector<std::string> args;
    std::istringstream emulator(PROBE_EMULATOR);
    for (std::string word; std::getline(emulator, word, '|');) {
        if (!word.empty()) args.push_back(word);
    }
    const bool underQemu = !args.empty();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        if (entry.rfind("BOARD_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0) env.push_back(entry);
    }
    if (underQemu) {
        args.insert(args.end(), {"-E", std::string("LD_PRELOAD=") + PRELOAD_PATH});
    } else {
        env.push_back(std::string("LD_PRELOAD=") + PRELOAD_PATH);
        // A sanitised program would refuse a library loaded ahead of its runtime.
        env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    }
    args.push_back(PROBE_PATH);
    env.push_back("BOARD_LOG=" + log);
    env.insert(env.end(), boardEnv.begin(), boardEnv.end());

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ProbeRun run;
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = slurp(out);
    run.err = slurp(err);
    run.log = slurp(log);
    for (const std::string& path : {out, err, log}) std::remove(path.c_str());
    rmdir(dir.c_str());
    return run;
}

const char kInitLine[] = "CarControlInit(void) Uart Device : /dev/ttyS2\n";

TEST(CarLibStartup, RunsUnmodifiedUnderThePreloadedBoard) {
    const ProbeRun run = runProbe({"BOARD_LINE_SENSOR=0x5A", "BOARD_DISTANCE=1234,0,0,0,0,4095",
                                   "BOARD_VIRTUAL_CLOCK=1000000000000000"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string(kInitLine) +
                           "Front and Rear Light ON\n"
                           "line sensor 90\n"
                           "speed 300\n"
                           "distance 1234 4095\n");
    EXPECT_EQ(run.err, "");
    EXPECT_NE(
        run.log.find("/dev/ttyS2 write cmd=0x91 value=300 checksum=ok applied=1 bytes=91 04 01 2c 01 c3"),
        std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("/dev/ttyS2 read cmd=0xb1 value=90 checksum=ok applied=1 bytes=b1 02 02 b5"),
              std::string::npos);
    // The program's own sleeps run on the virtual clock: conversions 2 ms apart.
    for (const char* line : {"1000000000000000 /dev/i2c-2 write command=0x8c input=0 result=1",
                             "1000000000002000 /dev/i2c-2 read command=0x00 input=0 result=2",
                             "1000000000004000 /dev/i2c-2 write command=0xec input=5 result=1",
                             "1000000000006000 /dev/i2c-2 read command=0x00 input=5 result=2"}) {
        EXPECT_NE(run.log.find(line), std::string::npos) << line;
    }
}

TEST(CarLibStartup, MissingOrRefusedDevices) {
    struct {
        const char* name;
        const char* env;
        int status;
        std::string out, err;
    } const cases[] = {
        {"no serial line", "BOARD_MISSING=/dev/ttyS2", 1, "Serial /dev/ttyS2  Device Err\n", ""},
        {"no i2c bus", "BOARD_MISSING=/dev/i2c-2", 1, kInitLine,
         "Opening i2c device node\n: No such file or directory\n"},
        // Not fatal; the sensors then fail at every read (nobody acknowledges the
        // address) and never had a good count.
        {"address refused", "BOARD_I2C_REFUSE=1", 0,
         std::string(kInitLine) + "Front and Rear Light ON\nline sensor 0\nspeed 300\ndistance 0 0\n",
         "Selecting i2c device\n: Device or resource busy\n"
         "reading i2c device\n: Remote I/O error\n"
         "reading i2c device\n: Remote I/O error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProbeRun run = runProbe({c.env});
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

}  // namespace
