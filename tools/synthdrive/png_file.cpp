/*
 * Writes a packed BGR24 pixel buffer to a PNG file through libpng. writePng opens the file, points
 * one row pointer at each row of the caller's buffer and hands them to a PngWriter. PngWriter owns
 * libpng's write and info structs for one image and turns a libpng error, caught by setjmp, into a
 * false result. The unique_ptr closes the file on every return.
 */
#include "png_file.h"

#include <png.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace synthdrive {

namespace {

struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};

// libpng's write state; its errors come back through setjmp.
class PngWriter {
public:
    // info_ stays null when the write struct cannot be made, and write then returns false before
    // touching libpng.
    PngWriter() : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr)) {
        if (png_) {
            info_ = png_create_info_struct(png_);
        }
    }
    ~PngWriter() { png_destroy_write_struct(&png_, &info_); }
    PngWriter(const PngWriter&) = delete;
    PngWriter& operator=(const PngWriter&) = delete;

    bool write(FILE* file, const std::vector<png_bytep>& rows, int width, int height) {
        if (!png_ || !info_) {
            return false;
        }
        // After this point, libpng jumps back here on any error and write returns false.
        if (setjmp(png_jmpbuf(png_))) {
            return false;
        }
        png_init_io(png_, file);
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png_, info_);
        // png_set_bgr makes libpng swap each pixel's first and third bytes as it writes, so the
        // BGR rows are stored as RGB.
        png_set_bgr(png_);
        png_write_image(png_, const_cast<png_bytepp>(rows.data()));
        png_write_end(png_, nullptr);
        return true;
    }

private:
    png_structp png_;
    png_infop info_ = nullptr;
};

}  // namespace

bool writePng(const char* path, const uint8_t* bgr, int width, int height) {
    if (width <= 0 || height <= 0) {
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(fopen(path, "wb"));
    if (!file) {
        return false;
    }
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y) {
        // Row y starts y*width*3 bytes in; for example, row 2 of a 320-wide picture starts at byte
        // 1920.
        rows[static_cast<size_t>(y)] = const_cast<png_bytep>(bgr + static_cast<size_t>(y) * width * 3);
    }
    PngWriter writer;
    // fflush surfaces write errors still held in stdio's buffer before the file is closed.
    return writer.write(file.get(), rows, width, height) && fflush(file.get()) == 0;
}

}  // namespace synthdrive
