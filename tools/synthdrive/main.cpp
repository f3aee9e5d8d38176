// Writes the synthetic drive as numbered PNG pictures for the emulated camera.
// Usage: synthdrive <folder> [WxH]
// The default size is 320x180; a larger size enlarges the same pictures
// (nearest pixel), as a camera of that size would see them.
#include <cstdio>
#include <string>
#include <vector>

#include "png_io.h"
#include "synthdrive.h"

namespace {

void enlarge(const Image src, int width, int height, std::vector<uint8_t>& out) {
    out.resize(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const int sy = y * IMAGE_HEIGHT / height;
        for (int x = 0; x < width; ++x) {
            const int sx = x * IMAGE_WIDTH / width;
            for (int c = 0; c < 3; ++c) {
                out[(static_cast<size_t>(y) * width + x) * 3 + c] = src[sy][sx][c];
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: synthdrive <folder> [WxH]\n");
        return 2;
    }
    int width = IMAGE_WIDTH, height = IMAGE_HEIGHT;
    if (argc == 3 && (sscanf(argv[2], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0)) {
        fprintf(stderr, "synthdrive: bad size '%s'\n", argv[2]);
        return 2;
    }
    const std::string folder = argv[1];
    std::vector<uint8_t> picture(IMAGE_BYTES), sized;
    Image& frame = *reinterpret_cast<Image*>(picture.data());
    for (int i = 0; i < synthdrive::frameCount(); ++i) {
        synthdrive::renderFrame(i, frame);
        enlarge(frame, width, height, sized);
        char name[32];
        snprintf(name, sizeof(name), "/frame_%04d.png", i);
        const std::string path = folder + name;
        if (!pngio::writePng(path.c_str(), sized.data(), width, height)) {
            fprintf(stderr, "synthdrive: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    printf("%d frames in %s\n", synthdrive::frameCount(), folder.c_str());
    return 0;
}
