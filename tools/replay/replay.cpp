#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "board.h"
#include "car_lib.h"
#include "drive_log.h"
#include "frame_step.h"
#include "png_io.h"
#include "recorder.h"

namespace replay {

namespace {

using drivelog::Event;
using drivelog::EventKind;
using drivelog::FrameRecord;

struct Picture {
    Image pixels;
};

// Moves the board clock forward to `timeUs` (never back).
void catchUpTo(int64_t timeUs) {
    const int64_t now = board::clock::realtimeUs();
    if (timeUs > now) {
        board::clock::advanceUs(timeUs - now);
    }
}

// The vision work took time on the car before the step's first vehicle call;
// the driving code reads the clock after it.
void catchUpToFirstCall(void* recorded) { catchUpTo(static_cast<const FrameRecord*>(recorded)->firstCallUs); }

// The board clock shows the recorded time when the step starts; the step's
// own sleeps move it on from there, as they did on the car.
void setClock(int64_t timeUs) {
    if (board::clock::enabled() && timeUs >= board::clock::realtimeUs()) {
        board::clock::advanceUs(timeUs - board::clock::realtimeUs());
    } else {
        board::clock::enableAt(timeUs);
    }
}

// What the step read from the car during the frame must read the same now: the
// distance converter answers the recorded counts, and a register read that no
// write of the same frame came before answers the recorded value. (After a
// write the controller answers the written value, on the car as here.)
void primeBoard(const FrameRecord& frame) {
    bool distanceSet[8] = {};
    bool written[256] = {};
    for (uint16_t i = 0; i < frame.eventCount; ++i) {
        const Event& e = frame.events[i];
        if (e.kind == EventKind::Write) {
            written[e.code] = true;
        } else if (e.kind == EventKind::Read && !written[e.code]) {
            board::controller().setRegister(e.code, e.value);
            written[e.code] = true;
        } else if (e.kind == EventKind::Distance && e.code < 8 && !distanceSet[e.code]) {
            board::converter().setChannel(e.code, e.value);
            distanceSet[e.code] = true;
        }
    }
}

// The flags the program around the step changed between two frames (it may
// clear passRequest or set the last mission flags) are changed here too.
void applyCallerChanges(uint16_t previousAfter, uint16_t before, thr_data* data) {
    const uint16_t set = static_cast<uint16_t>(before & ~previousAfter);
    const uint16_t cleared = static_cast<uint16_t>(previousAfter & ~before);
    drivelog::unpackFlags(static_cast<uint16_t>((drivelog::packFlags(*data) | set) & ~cleared), data);
}

class Comparison {
public:
    Comparison(uint32_t frame, std::FILE* out) : frame_(frame), out_(out) {}

    void cvInfo(const CVinfo& recorded, const CVinfo& replayed) {
        for (const drivelog::CvField& f : drivelog::kCvFields) {
            const int a = drivelog::cvFieldValue(recorded, f);
            const int b = drivelog::cvFieldValue(replayed, f);
            if (a != b) {
                line("CVinfo.%s: recorded %d, replayed %d", f.name, a, b);
            }
        }
    }

    void flags(uint16_t recorded, uint16_t replayed) {
        for (size_t i = 0; i < drivelog::kFlagFields.size(); ++i) {
            const int a = (recorded >> i) & 1;
            const int b = (replayed >> i) & 1;
            if (a != b) {
                line("%s: recorded %d, replayed %d", drivelog::kFlagFields[i].name, a, b);
            }
        }
    }

    void calls(const FrameRecord& recorded, const FrameRecord& replayed) {
        const uint16_t n = std::max(recorded.eventCount, replayed.eventCount);
        for (uint16_t i = 0; i < n; ++i) {
            const bool inRecord = i < recorded.eventCount;
            const bool inReplay = i < replayed.eventCount;
            if (inRecord && inReplay && recorded.events[i] == replayed.events[i]) {
                continue;
            }
            const std::string a = inRecord ? drivelog::describe(recorded.events[i]) : "nothing";
            const std::string b = inReplay ? drivelog::describe(replayed.events[i]) : "nothing";
            line("vehicle call %u: recorded %s, replayed %s", i, a.c_str(), b.c_str());
        }
        if (recorded.eventsLost != replayed.eventsLost) {
            line("vehicle calls beyond the first %zu: recorded %u, replayed %u", drivelog::kMaxEvents,
                 recorded.eventsLost, replayed.eventsLost);
        }
    }

    int differences() const { return differences_; }

private:
    template <typename... Args>
    void line(const char* format, Args... args) {
        ++differences_;
        std::fprintf(out_, "frame %u: ", frame_);
        std::fprintf(out_, format, args...);
        std::fputc('\n', out_);
    }

    uint32_t frame_;
    std::FILE* out_;
    int differences_ = 0;
};

// frame<N>-camera.png, -yellow, -red, -green, -white (the masks) and -overlay
// (the masks with the lane path, as the car shows them).
bool dumpFrame(const std::string& dir, uint32_t index, const Image& camera, FrameStep& step, Picture& scratch,
               std::FILE* errors) {
    std::memcpy(scratch.pixels, camera, IMAGE_BYTES);
    step.drawOverlay(scratch.pixels);
    const struct {
        const char* name;
        const Image& image;
    } pictures[] = {
        {"camera", camera},      {"yellow", step.yellow()}, {"red", step.red()},
        {"green", step.green()}, {"white", step.white()},   {"overlay", scratch.pixels},
    };
    for (const auto& p : pictures) {
        const std::string path = dir + "/frame" + std::to_string(index) + "-" + p.name + ".png";
        if (!pngio::writePng(path.c_str(), &p.image[0][0][0], IMAGE_WIDTH, IMAGE_HEIGHT)) {
            std::fprintf(errors, "replay: %s: cannot write: %s\n", path.c_str(), std::strerror(errno));
            return false;
        }
    }
    return true;
}

bool wanted(const Options& options, uint32_t index) {
    return std::find(options.dumps.begin(), options.dumps.end(), index) != options.dumps.end();
}

// A replay that was asked for frames the log does not have did not do its
// job: an empty comparison or a missing picture must not pass for a clean run.
bool requestsMet(const char* path, const Options& options, const Summary& s, std::FILE* errors) {
    bool met = true;
    if (s.compared == 0) {
        if (s.replayed == 0) {
            std::fprintf(errors, "replay: %s: no frame to compare: the log holds no complete frame\n", path);
        } else {
            std::fprintf(errors,
                         "replay: %s: no frame compared: --start %u is past the last of its %u frames\n",
                         path, options.start, s.replayed);
        }
        met = false;
    }
    for (uint32_t dump : options.dumps) {
        if (dump >= s.replayed) {
            std::fprintf(errors, "replay: %s: frame %u not dumped: %u frames replayed\n", path, dump,
                         s.replayed);
            met = false;
        }
    }
    return met;
}

}  // namespace

Status run(const char* path, const Options& options, std::FILE* report, std::FILE* errors, Summary* summary) {
    Summary local;
    Summary& s = summary ? *summary : local;
    s = Summary();

    drivelog::Reader reader;
    if (!reader.open(path)) {
        std::fprintf(errors, "replay: %s\n", reader.error().c_str());
        return kUnreadable;
    }

    // The car as it was when the step was made: the driving state reads the
    // clock when it is constructed.
    board::reset();
    board::clock::enableAt(reader.header().stepCreatedUs);
    static bool carReady = false;
    if (!carReady) {
        CarControlInit();
    }
    carReady = true;
    board::clock::enableAt(reader.header().stepCreatedUs);
    auto step = std::make_unique<FrameStep>();

    auto frame = std::make_unique<FrameRecord>();
    auto picture = std::make_unique<Picture>();
    auto scratch = std::make_unique<Picture>();
    auto calls = std::make_unique<FrameRecord>();
    drivelog::CallCapture capture(&catchUpToFirstCall, frame.get());
    thr_data data{};
    uint16_t previousAfter = 0;
    Status status = kSame;

    while (true) {
        const drivelog::ReadResult result = reader.next(*frame, picture->pixels);
        if (result == drivelog::ReadResult::End) {
            break;
        }
        if (result == drivelog::ReadResult::Truncated) {
            std::fprintf(errors, "replay: %s\n", reader.error().c_str());
            s.truncated = true;
            break;
        }
        if (result == drivelog::ReadResult::Corrupt) {
            std::fprintf(errors, "replay: %s\n", reader.error().c_str());
            status = kUnreadable;
            break;
        }
        if (frame->index > options.stop) {
            break;
        }

        if (frame->index == 0) {
            drivelog::unpackFlags(frame->flagsBefore, &data);
        } else {
            applyCallerChanges(previousAfter, frame->flagsBefore, &data);
        }
        previousAfter = frame->flagsAfter;

        setClock(frame->timeUs);
        primeBoard(*frame);
        capture.start(*calls);
        step->run(&data, picture->pixels, frame->sensors);
        capture.stop();
        ++s.replayed;

        if (wanted(options, frame->index) &&
            !dumpFrame(options.dumpDir, frame->index, picture->pixels, *step, *scratch, errors)) {
            status = kUnreadable;
        }
        if (frame->index < options.start) {
            continue;
        }

        Comparison compare(frame->index, report);
        compare.cvInfo(frame->cvInfo, step->cvInfo());
        compare.flags(frame->flagsAfter, drivelog::packFlags(data));
        compare.calls(*frame, *calls);
        ++s.compared;
        if (compare.differences() > 0) {
            ++s.differing;
            if (s.firstDiffering < 0) {
                s.firstDiffering = frame->index;
            }
            if (status == kSame) {
                status = kDifferent;
            }
        }
    }

    if (status != kUnreadable && !requestsMet(path, options, s, errors)) {
        status = kUnreadable;
    }
    std::fprintf(report, "replay: %s: %u frames replayed, %u compared, %u differing", path, s.replayed,
                 s.compared, s.differing);
    if (s.firstDiffering >= 0) {
        std::fprintf(report, " (first: frame %lld)", static_cast<long long>(s.firstDiffering));
    }
    std::fputc('\n', report);
    std::fflush(report);
    return status;
}

}  // namespace replay
