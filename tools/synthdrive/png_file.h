// PNG output of BGR24 pictures.
#ifndef TRACKPILOT_SYNTHDRIVE_PNG_FILE_H
#define TRACKPILOT_SYNTHDRIVE_PNG_FILE_H

#include <cstdint>

namespace synthdrive {

// Writes `width` x `height` BGR24 pixels (rows packed) as an 8-bit RGB PNG.
// False when the file cannot be written.
bool writePng(const char* path, const uint8_t* bgr, int width, int height);

}  // namespace synthdrive

#endif
