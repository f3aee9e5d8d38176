/*
 * Starts trackpilot as a child process, optionally behind an emulator command, in a temporary
 * folder of its own, then lets tests watch and end it. The constructor filters the environment,
 * adds the board emulator's log and dump settings and the preload, and redirects the standard
 * streams to files in that folder. Later calls poll the child with non-blocking waitpid every 100
 * ms, and they read the log file again on every call, parsing its controller write lines into
 * CarCommand values. The free helpers turn command lists and output text into the small values the
 * tests compare.
 */
#include "trackpilot_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "png_io.h"
#include "synthdrive.h"

namespace {

// A file that cannot be opened reads as an empty string, so a log or output file the child has not
// written yet counts as empty.
std::string slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// mkdtemp replaces the six X's with a unique suffix and creates the folder; on failure the result
// is an empty string.
std::string makeTempDir(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    const char* dir = mkdtemp(pattern.data());
    return dir ? dir : "";
}

// APP_EMULATOR lists the emulator's command words separated by '|'; empty pieces are dropped, and
// an empty list means the program runs directly.
std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    std::istringstream emulator(APP_EMULATOR);
    for (std::string word; std::getline(emulator, word, '|');) {
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

const std::map<std::string, std::string>& commandNames() {
    static const std::map<std::string, std::string> names = {
        {"0xa0", "light"}, {"0xa1", "winker"}, {"0xa2", "alarm"}, {"0xa3", "steer"},
        {"0x91", "speed"}, {"0xa5", "camX"},   {"0xa7", "camY"},  {"0x90", "speedControl"}};
    return names;
}

// "<us> /dev/ttyS2 write cmd=0x91 value=130 checksum=ok applied=1 bytes=..."
bool parseCommand(const std::string& line, CarCommand* command) {
    std::istringstream words(line);
    std::string device, access, cmd, value;
    if (!(words >> command->timeUs >> device >> access >> cmd >> value)) return false;
    if (device != "/dev/ttyS2" || access != "write" || cmd.rfind("cmd=", 0) != 0 ||
        value.rfind("value=", 0) != 0)
        return false;
    const auto name = commandNames().find(cmd.substr(4));
    command->name = name != commandNames().end() ? name->second : cmd.substr(4);
    command->value = std::atoi(value.c_str() + 6);
    return true;
}

}  // namespace

TrackpilotRun::TrackpilotRun(const std::vector<std::string>& boardEnv, const std::vector<std::string>& args)
    : dir_(makeTempDir("trackpilot-run")) {
    std::vector<std::string> words = emulatorWords();
    const bool underQemu = !words.empty();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        // Inherited BOARD_ settings and any preload are dropped, so only the settings given to
        // this run reach the emulator.
        if (entry.rfind("BOARD_", 0) != 0 && entry.rfind("LD_PRELOAD=", 0) != 0) env.push_back(entry);
    }
    // The emulator's settings in the environment, which qemu hands on to the
    // program (its -E would split a value at commas); the preload must be
    // named with -E, or qemu itself would load it.
    env.push_back("BOARD_LOG=" + dir_ + "/board.log");
    env.push_back("BOARD_SCREEN_DUMP_DIR=" + dir_);
    env.insert(env.end(), boardEnv.begin(), boardEnv.end());
    const std::string preload = std::string("LD_PRELOAD=") + PRELOAD_PATH;
    if (underQemu) {
        words.insert(words.end(), {"-E", preload});
    } else {
        env.push_back(preload);
    }
    words.push_back(TRACKPILOT_PATH);
    words.insert(words.end(), args.begin(), args.end());

    std::vector<char*> argv, envp;
    // argv and envp point into words and env, which stay alive until posix_spawnp has returned.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the working folder and the three standard streams are set before the program
    // starts: no input, and output and errors go to files that out() and err() read.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // posix_spawnp searches PATH for argv[0], which is the emulator or the program itself; on
    // failure pid_ stays -1 and started() is false.
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

TrackpilotRun::~TrackpilotRun() {
    // Kills and reaps a child that is still running, so no process outlives its TrackpilotRun.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool TrackpilotRun::waitUntil(const std::function<bool(const std::vector<CarCommand>&)>& ready,
                              int timeoutSec) {
    // The test runs before the exit check in each round, so commands logged just before the child
    // ends are still seen once.
    for (int i = 0; i < timeoutSec * 10; ++i) {
        if (ready(commands())) return true;
        // Once the child has ended, its status is kept and pid_ cleared, so a later wait() skips
        // polling and reports that status.
        if (pid_ <= 0 || waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        usleep(100000);
    }
    return false;
}

void TrackpilotRun::signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
}

int TrackpilotRun::wait(int timeoutSec) {
    for (int i = 0; pid_ > 0 && i < timeoutSec * 10; ++i) {
        if (waitpid(pid_, &status_, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        usleep(100000);
    }
    // A time-out kills and reaps the child and returns -1, leaving endSignal_ as it was.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
    }
    endSignal_ = WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

bool TrackpilotRun::sleeping() const {
    if (pid_ <= 0) return false;
    // "pid (name) S ...": the state follows the closing parenthesis.
    const std::string stat = slurp("/proc/" + std::to_string(pid_) + "/stat");
    // The name in parentheses may itself contain ')', so the last one is searched: in "1234
    // (trackpilot) S 1", the character two past it is 'S'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

std::string TrackpilotRun::out() const { return slurp(dir_ + "/out"); }
std::string TrackpilotRun::err() const { return slurp(dir_ + "/err"); }

std::string TrackpilotRun::boardLog() const { return slurp(dir_ + "/board.log"); }

std::vector<CarCommand> TrackpilotRun::commands() const {
    std::vector<CarCommand> commands;
    // The whole log is parsed again on each call, so the list always holds every command written
    // so far.
    for (const std::string& line : linesOf(boardLog())) {
        CarCommand c;
        if (parseCommand(line, &c)) commands.push_back(c);
    }
    return commands;
}

const std::string& driveFrames() {
    // The lambda runs once per test program, at the first call; later calls return the same
    // folder.
    static const std::string dir = [] {
        std::string d = makeTempDir("trackpilot-drive");
        struct Picture {
            Image pixels;
        };
        auto picture = std::make_unique<Picture>();
        for (int i = 0; i < synthdrive::frameCount(); ++i) {
            synthdrive::renderFrame(i, picture->pixels);
            char name[32];
            snprintf(name, sizeof(name), "/frame_%04d.png", i);
            // Passes the address of the image's first byte, read as IMAGE_WIDTH by IMAGE_HEIGHT
            // pixels; if any frame cannot be written, the result is an empty string.
            if (!pngio::writePng((d + name).c_str(), &picture->pixels[0][0][0], IMAGE_WIDTH, IMAGE_HEIGHT))
                return std::string();
        }
        return d;
    }();
    return dir;
}

const std::vector<std::string> kStopSequence = {"speed 0", "steer 1500", "alarm 0"};

std::vector<std::string> withScreen(std::vector<std::string> args) {
    // The screen options go first, so options a test passes come after them.
    args.insert(args.begin(), {"-s", "4:800x600"});
    return args;
}

std::vector<std::string> textsOf(const std::vector<CarCommand>& commands) {
    std::vector<std::string> texts;
    for (const CarCommand& c : commands) texts.push_back(c.text());
    return texts;
}

std::vector<std::string> lastTexts(const std::vector<CarCommand>& commands, size_t n) {
    // With fewer than n commands, all of them are returned.
    const size_t from = commands.size() > n ? commands.size() - n : 0;
    return textsOf(
        std::vector<CarCommand>(commands.begin() + static_cast<std::ptrdiff_t>(from), commands.end()));
}

int countNamed(const std::vector<CarCommand>& commands, const std::string& name) {
    int n = 0;
    for (const CarCommand& c : commands) n += c.name == name;
    return n;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    // Counts matches that do not overlap: "aa" occurs once in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++n;
    return n;
}
