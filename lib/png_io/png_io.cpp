/*
 * Writes packed BGR pixel buffers as PNG, to memory or to a file, and reads any PNG back as 8-bit
 * BGR through libpng's simplified png_image interface. One helper builds the zeroed descriptor
 * that all three functions start from.
 */
#include "png_io.h"

#include <png.h>

#include <cstring>

namespace pngio {

namespace {

// libpng's simplified interface: no setjmp, and it owns its own clean-up.
png_image describe(int width, int height) {
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = static_cast<png_uint_32>(width);
    png.height = static_cast<png_uint_32>(height);
    png.format = PNG_FORMAT_BGR;
    return png;
}

}  // namespace

std::vector<uint8_t> encodePng(const uint8_t* bgr, int width, int height) {
    if (width <= 0 || height <= 0) {
        return {};
    }
    png_image png = describe(width, height);
    png_alloc_size_t size = 0;
    // With a null buffer, libpng only stores the needed byte count in size. A row stride of 0
    // means rows of width × 3 packed bytes.
    if (!png_image_write_to_memory(&png, nullptr, &size, 0, bgr, 0, nullptr)) {
        return {};
    }
    std::vector<uint8_t> out(size);
    if (!png_image_write_to_memory(&png, out.data(), &size, 0, bgr, 0, nullptr)) {
        return {};
    }
    // The second call sets size to the bytes actually written, which can be fewer than the
    // estimate.
    out.resize(size);
    return out;
}

bool writePng(const char* path, const uint8_t* bgr, int width, int height) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    png_image png = describe(width, height);
    return png_image_write_to_file(&png, path, 0, bgr, 0, nullptr) != 0;
}

bool readPng(const char* path, std::vector<uint8_t>& bgr, uint32_t& width, uint32_t& height) {
    png_image png = describe(0, 0);
    if (!png_image_begin_read_from_file(&png, path)) {
        return false;
    }
    // Setting the format after the header is read makes finish_read convert to BGR.
    png.format = PNG_FORMAT_BGR;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        return false;
    }
    width = png.width;
    height = png.height;
    bgr = std::move(pixels);
    return true;
}

}  // namespace pngio
