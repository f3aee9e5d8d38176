// A short synthetic drive for the emulated camera: a straight lane, a bend
// each way, a red sign and a white line across the road, as 320 x 180 BGR24
// pictures in the colours the car's filters look for.
#ifndef TRACKPILOT_SYNTHDRIVE_H
#define TRACKPILOT_SYNTHDRIVE_H

#include <cstdint>

#include "system_management.h"

namespace synthdrive {

enum class Scene : uint8_t { Straight, LeftBend, RightBend, RedSign, WhiteLine };

struct Segment {
    Scene scene;
    int frames;
};

// The drive, segment by segment.
const Segment* segments(int* count);
int frameCount();
// The scene of frame `index`; frames outside the drive are Straight.
Scene sceneAt(int index);
const char* sceneName(Scene scene);

// Frame `index` of the drive. Deterministic: the same index always gives the
// same picture.
void renderFrame(int index, Image out);

}  // namespace synthdrive

#endif
