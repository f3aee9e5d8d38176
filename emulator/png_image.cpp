/*
 * Reads and writes PNG files as packed three-byte BGR pixels through libpng's simplified API.
 * Loading reads the header first, which gives the buffer its size, and decodes into that buffer
 * afterwards. Saving first checks that the buffer holds width × height × 3 bytes.
 */
#include "png_image.h"

#include <png.h>

#include <cstring>

namespace board {

bool loadPng(const std::string& path, pixels::BgrImage& image) {
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        return false;
    }
    // Setting BGR before the finish step makes libpng convert any stored format, so PNG_IMAGE_SIZE
    // counts three bytes per pixel: 640×480 gives 921600.
    png.format = PNG_FORMAT_BGR;
    image.width = png.width;
    image.height = png.height;
    image.pixels.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, image.pixels.data(), 0, nullptr)) {
        png_image_free(&png);
        // A failed decode empties the image, so its size never describes a partly filled buffer.
        image = pixels::BgrImage();
        return false;
    }
    return true;
}

bool savePng(const std::string& path, const pixels::BgrImage& image) {
    if (image.width == 0 || image.height == 0 ||
        image.pixels.size() < size_t{image.width} * image.height * 3) {
        return false;
    }
    png_image png;
    std::memset(&png, 0, sizeof(png));
    png.version = PNG_IMAGE_VERSION;
    png.width = image.width;
    png.height = image.height;
    png.format = PNG_FORMAT_BGR;
    return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

}  // namespace board
