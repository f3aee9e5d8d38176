// One run of trackpilot under the preloaded board emulator (through qemu-user
// in the board build), in a folder of its own: what it printed, how it ended,
// and every command frame the emulated controller received.
#ifndef TRACKPILOT_TESTS_APP_TRACKPILOT_RUN_H
#define TRACKPILOT_TESTS_APP_TRACKPILOT_RUN_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

// A command written to the controller, as short words: "light 0",
// "speed 130", "steer 1500", "alarm 0".
struct CarCommand {
    long long timeUs;
    std::string name;
    int value;
    std::string text() const { return name + " " + std::to_string(value); }
};

class TrackpilotRun {
public:
    // `boardEnv`: BOARD_... settings of the emulator; `args`: trackpilot's own.
    TrackpilotRun(const std::vector<std::string>& boardEnv, const std::vector<std::string>& args);
    ~TrackpilotRun();
    TrackpilotRun(const TrackpilotRun&) = delete;
    TrackpilotRun& operator=(const TrackpilotRun&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits until `ready` holds for the commands so far; false on time-out or
    // when the program ended first.
    bool waitUntil(const std::function<bool(const std::vector<CarCommand>&)>& ready, int timeoutSec);
    void signal(int sig);
    // Waits for the end; the exit status, or -1 when it was killed by a signal
    // or did not end within the time (it is then killed).
    int wait(int timeoutSec);
    // The signal that ended it (after wait), 0 when it exited.
    int endSignal() const { return endSignal_; }
    // True while the program sleeps in a system call (its main thread's state
    // is S): waiting for a device, not computing.
    bool sleeping() const;

    std::string out() const;
    std::string err() const;
    std::vector<CarCommand> commands() const;
    // The emulator's log: every controller frame and converter transfer.
    std::string boardLog() const;
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
    int endSignal_ = 0;
};

// The synthetic drive as PNG files, written once per test program.
const std::string& driveFrames();

// The car made safe, as the last commands of every end: speed 0, steering
// straight, alarm off.
extern const std::vector<std::string> kStopSequence;
// The display options every run uses, before `args`.
std::vector<std::string> withScreen(std::vector<std::string> args);
std::vector<std::string> textsOf(const std::vector<CarCommand>& commands);
// The texts of the last `n` commands.
std::vector<std::string> lastTexts(const std::vector<CarCommand>& commands, size_t n);
// Commands named `name` ("light": one per frame that ran the drive loop).
int countNamed(const std::vector<CarCommand>& commands, const std::string& name);

// Splits `text` into lines.
std::vector<std::string> linesOf(const std::string& text);
int countOf(const std::string& text, const std::string& needle);

#endif
