// Minimal PNG encoding of BGR24 pictures into memory, and base64 for embedding
// them in the report.
#ifndef TRACKPILOT_SIM_PNG_ENCODE_H
#define TRACKPILOT_SIM_PNG_ENCODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// rows x cols pixels of 3 bytes in blue, green, red order; returns the PNG
// file bytes (empty on failure).
std::vector<uint8_t> encodePng(const uint8_t* bgr, int cols, int rows);
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace sim

#endif
