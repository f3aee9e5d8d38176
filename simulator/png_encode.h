// PNG pictures for the report, embedded as base64.
#ifndef TRACKPILOT_SIM_PNG_ENCODE_H
#define TRACKPILOT_SIM_PNG_ENCODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "png_io.h"

namespace sim {

using pngio::encodePng;
std::string base64(const std::vector<uint8_t>& bytes);

}  // namespace sim

#endif
