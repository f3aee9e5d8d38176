#ifndef BOARD_EMULATOR_PNG_IMAGE_H
#define BOARD_EMULATOR_PNG_IMAGE_H

// PNG files in and out of the emulator: camera frame sources and screen dumps.

#include <string>

#include "pixel_formats.h"

namespace board {

// Any PNG colour type and depth, converted to 8-bit BGR. False on failure.
bool loadPng(const std::string& path, pixels::BgrImage& image);
// 8-bit RGB PNG of a BGR picture. False on failure.
bool savePng(const std::string& path, const pixels::BgrImage& image);

}  // namespace board

#endif
