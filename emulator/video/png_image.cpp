/*
 * Reads and writes PNG files as BgrImage pictures through pngio. A failed load empties the image
 * instead of leaving it half filled.
 */
#include "png_image.h"

#include "png_io.h"

namespace board {

bool loadPng(const std::string& path, pixels::BgrImage& image) {
    pixels::BgrImage loaded;
    if (!pngio::readPng(path.c_str(), loaded.pixels, loaded.width, loaded.height)) {
        image = pixels::BgrImage();
        return false;
    }
    image = std::move(loaded);
    return true;
}

bool savePng(const std::string& path, const pixels::BgrImage& image) {
    // A pixel buffer shorter than width × height × 3 is refused before pngio reads it.
    if (image.pixels.size() < size_t{image.width} * image.height * 3) {
        return false;
    }
    return pngio::writePng(path.c_str(), image.pixels.data(), static_cast<int>(image.width),
                           static_cast<int>(image.height));
}

}  // namespace board
