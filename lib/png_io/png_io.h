// PNG files of BGR24 pictures: the one way the emulator, the simulator and the
// tools read and write them. Pictures are rows of packed 3-byte pixels in
// blue, green, red order; files are 8-bit RGB.
#ifndef TRACKPILOT_PNG_IO_H
#define TRACKPILOT_PNG_IO_H

#include <cstdint>
#include <vector>

namespace pngio {

// The file's bytes; empty when the picture has no pixels or encoding fails.
std::vector<uint8_t> encodePng(const uint8_t* bgr, int width, int height);
// False when the picture has no pixels or the file cannot be written whole.
bool writePng(const char* path, const uint8_t* bgr, int width, int height);
// Any PNG colour type and depth, converted to 8-bit BGR. False (and nothing
// changed) when the file cannot be read or is not a PNG.
bool readPng(const char* path, std::vector<uint8_t>& bgr, uint32_t& width, uint32_t& height);

}  // namespace pngio

#endif
