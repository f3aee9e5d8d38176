// Replays a drive log through the car's own per-frame step on the emulated
// board and reports, frame by frame, where the recomputed vision record, the
// thr_data flags or the vehicle-interface calls differ from the recorded ones.
//
// The program that links this must also link the board emulator: the step
// talks to the car through car_lib, whose devices the emulator answers, and the
// emulator's virtual clock carries the recorded times.
#ifndef TRACKPILOT_TOOLS_REPLAY_H
#define TRACKPILOT_TOOLS_REPLAY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace replay {

struct Options {
    // Frames before `start` still run (the driving state depends on them) but
    // are not compared; frames after `stop` are not read.
    uint32_t start = 0;
    uint32_t stop = UINT32_MAX;
    // Frames whose picture, masks and overlay are written as PNG into dumpDir.
    std::vector<uint32_t> dumps;
    std::string dumpDir = ".";
};

enum Status {
    kSame = 0,       // every compared frame matches
    kDifferent = 1,  // at least one frame differs
    // The log (or a dump) could not be read or written, the log lost more
    // than a torn tail, or frames asked for (compared or dumped) are not in it.
    kUnreadable = 2
};

struct Summary {
    uint32_t replayed = 0;  // frames run through the step
    uint32_t compared = 0;
    uint32_t differing = 0;
    int64_t firstDiffering = -1;
    bool truncated = false;
};

// Replays `path`. Differences and the closing summary go to `report`, errors
// (naming the file and the frame) to `errors`.
Status run(const char* path, const Options& options, std::FILE* report, std::FILE* errors,
           Summary* summary = nullptr);

}  // namespace replay

#endif
