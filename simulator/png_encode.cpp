/*
 * Encodes bytes as standard base64 with '=' padding, four digits for each three bytes, for
 * embedding the report's PNG pictures in HTML.
 */
#include "png_encode.h"

namespace sim {

std::string base64(const std::vector<uint8_t>& bytes) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        for (int k = 3; k >= 0; --k) {
            out += kDigits[(v >> (6 * k)) & 63];
        }
    }
    // Leftover bytes still give four characters: one leftover byte ends in "==", two in a single
    // "=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        const uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace sim
