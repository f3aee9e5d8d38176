// replay: runs a drive log through the car's per-frame step on the emulated
// board and reports every frame whose vision record, flags or vehicle calls
// differ from the recording. Exit status 0: no difference; 1: differences;
// 2: the log (or a dump) could not be read or written, the log is damaged
// (a torn tail is not damage), a frame asked for by --start or --dump is not
// in it, or a bad command line.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "replay.h"

namespace {

void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: replay [options] LOG\n"
                 "  --start N      compare from frame N on (earlier frames still run, unreported)\n"
                 "  --stop N       stop after frame N\n"
                 "  --dump N       write frame N's picture, masks and path overlay as PNG (repeatable)\n"
                 "  --dump-dir D   folder for the PNG files (default: the current folder)\n"
                 "  --trace        let the step's own trace through to standard output\n");
}

bool parseFrame(const char* text, uint32_t* value) {
    if (!text || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno != 0 || v > UINT32_MAX) {
        return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    replay::Options options;
    const char* log = nullptr;
    bool trace = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg == nullptr) {
            break;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        uint32_t* frame = nullptr;
        uint32_t dump = 0;
        if (!std::strcmp(arg, "--start")) {
            frame = &options.start;
        }
        if (!std::strcmp(arg, "--stop")) {
            frame = &options.stop;
        }
        if (!std::strcmp(arg, "--dump")) {
            frame = &dump;
        }
        if (frame) {
            if (!parseFrame(value, frame)) {
                std::fprintf(stderr, "replay: %s needs a frame number, not '%s'\n", arg, value ? value : "");
                return replay::kUnreadable;
            }
            if (frame == &dump) {
                options.dumps.push_back(dump);
            }
            ++i;
        } else if (!std::strcmp(arg, "--dump-dir") && value) {
            options.dumpDir = value;
            ++i;
        } else if (!std::strcmp(arg, "--trace")) {
            trace = true;
        } else if (!std::strcmp(arg, "-h") || !std::strcmp(arg, "--help")) {
            usage(stdout);
            return 0;
        } else if (arg[0] != '-' && !log) {
            log = arg;
        } else {
            std::fprintf(stderr, "replay: unexpected argument '%s'\n", arg);
            usage(stderr);
            return replay::kUnreadable;
        }
    }
    if (!log) {
        usage(stderr);
        return replay::kUnreadable;
    }
    if (options.start > options.stop) {
        std::fprintf(stderr, "replay: --start %u is after --stop %u\n", options.start, options.stop);
        return replay::kUnreadable;
    }

    // The step traces every frame on standard output; unless asked for, that
    // goes nowhere and the report keeps standard output to itself.
    std::FILE* report = stdout;
    if (!trace) {
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved >= 0 && null >= 0 && dup2(null, STDOUT_FILENO) >= 0) {
            report = fdopen(saved, "w");
        }
        if (null >= 0) {
            close(null);
        }
        if (!report) {
            report = stderr;
        }
    }
    const replay::Status status = replay::run(log, options, report, stderr);
    std::fflush(report);
    return status;
}
