// Draw: mask composition, lines and dots, and that nothing lands outside the image.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image_processing.h"

namespace {

// An image with guard bytes on both sides, over a random background.
class Canvas {
public:
    // Guard bytes and image are one buffer filled from a fixed seed, and before keeps a copy of
    // it, so a write inside or outside the image shows as a difference.
    Canvas() : storage(IMAGE_BYTES + 2 * GUARD) {
        std::mt19937 random(5);
        for (uint8_t& byte : storage) byte = static_cast<uint8_t>(random());
        before = storage;
    }
    // The image begins just after the leading guard bytes.
    ImageRows image() { return reinterpret_cast<ImageRows>(storage.data() + GUARD); }
    // Pixels changed since construction; fails on any changed guard byte.
    std::vector<std::pair<int, int>> changedPixels() const {
        std::vector<std::pair<int, int>> changed;
        for (int i = 0; i < GUARD; ++i) {
            EXPECT_EQ(storage[i], before[i]) << "guard byte before the image";
            EXPECT_EQ(storage[GUARD + IMAGE_BYTES + i], before[GUARD + IMAGE_BYTES + i])
                << "guard byte after";
        }
        // Lists (x, y) row by row, the same order the tests build their expected lists in.
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                const size_t at = GUARD + (static_cast<size_t>(y) * IMAGE_WIDTH + x) * 3;
                if (std::memcmp(&storage[at], &before[at], 3) != 0) changed.emplace_back(x, y);
            }
        }
        return changed;
    }
    bool pixelIs(int x, int y, uint8_t b, uint8_t g, uint8_t r) {
        const uint8_t* p = image()[y][x];
        return p[0] == b && p[1] == g && p[2] == r;
    }

private:
    // Four rows' worth of bytes on each side.
    static constexpr int GUARD = 4 * IMAGE_WIDTH * 3;
    std::vector<uint8_t> storage;
    std::vector<uint8_t> before;
};

// A call's arguments and the pixels it should paint. Row 179 from 310 to 400 paints columns 310 to
// 319, clipped at the width; from 20 to 10 paints nothing; 65535 tests the top of the uint16_t
// range.
struct Line {
    uint16_t at, from, to;       // row (or column), first and end coordinate as called
    int paintedFrom, paintedTo;  // expected painted range [from, to)
};

// Empty, single-pixel, whole and clipped lines, and lines wholly outside.
const Line HORIZONTAL_LINES[] = {
    {10, 5, 5, 0, 0},        {10, 5, 6, 5, 6},        {0, 0, 320, 0, 320},  {179, 310, 400, 310, 320},
    {179, 0, 65535, 0, 320}, {180, 0, 320, 0, 0},     {65535, 0, 10, 0, 0}, {5, 400, 500, 0, 0},
    {5, 20, 10, 0, 0},       {5, 319, 320, 319, 320},
};

const Line VERTICAL_LINES[] = {
    {0, 0, 180, 0, 180}, {10, 5, 5, 0, 0},        {319, 170, 1000, 170, 180}, {320, 0, 180, 0, 0},
    {7, 100, 99, 0, 0},  {7, 179, 180, 179, 180}, {65535, 0, 180, 0, 0},      {3, 200, 300, 0, 0},
};

TEST(Draw, HorizontalLinePaintsItsColumnsBlueAndClipsAtTheEdge) {
    for (const Line& line : HORIZONTAL_LINES) {
        Canvas canvas;
        // Arguments are the row, the first column and the end column.
        Draw().horizontal_line(canvas.image(), line.at, line.from, line.to);
        std::vector<std::pair<int, int>> expected;
        for (int x = line.paintedFrom; x < line.paintedTo; ++x) expected.emplace_back(x, line.at);
        EXPECT_EQ(canvas.changedPixels(), expected)
            << "row " << line.at << " from " << line.from << " to " << line.to;
        // Every painted pixel must be blue in stored blue, green, red order, that is (255, 0, 0).
        for (const auto& [x, y] : expected) EXPECT_TRUE(canvas.pixelIs(x, y, 255, 0, 0));
    }
}

TEST(Draw, VerticalLinePaintsItsRowsBlueAndClipsAtTheEdge) {
    for (const Line& line : VERTICAL_LINES) {
        Canvas canvas;
        // Arguments are the column, the first row and the end row.
        Draw().vertical_line(canvas.image(), line.at, line.from, line.to);
        std::vector<std::pair<int, int>> expected;
        for (int y = line.paintedFrom; y < line.paintedTo; ++y) expected.emplace_back(line.at, y);
        // changedPixels lists row by row; a column has one pixel per row, so the order matches.
        EXPECT_EQ(canvas.changedPixels(), expected)
            << "column " << line.at << " from " << line.from << " to " << line.to;
        for (const auto& [x, y] : expected) EXPECT_TRUE(canvas.pixelIs(x, y, 255, 0, 0));
    }
}

TEST(Draw, DotPaintsOnePixelGreenInsideTheImageOnly) {
    struct Dot {
        uint16_t x, y;
        bool inside;
    };
    // Both corners of the image, one past each edge, and the uint16_t maximum.
    for (const Dot& dot : {Dot{5, 10, true}, Dot{0, 0, true}, Dot{319, 179, true}, Dot{320, 0, false},
                           Dot{0, 180, false}, Dot{65535, 65535, false}}) {
        Canvas canvas;
        Draw().dot(canvas.image(), dot.x, dot.y);
        std::vector<std::pair<int, int>> expected;
        if (dot.inside) expected.emplace_back(dot.x, dot.y);
        EXPECT_EQ(canvas.changedPixels(), expected) << "dot at " << dot.x << ", " << dot.y;
        if (dot.inside) {
            // Green in stored order is (0, 255, 0).
            EXPECT_TRUE(canvas.pixelIs(dot.x, dot.y, 0, 255, 0));
        }
    }
}

// The dot drawn after the line replaces the blue at its own pixel and leaves its neighbours blue.
TEST(Draw, DotOverALineLeavesItGreen) {
    Canvas canvas;
    Draw draw;
    draw.horizontal_line(canvas.image(), 20, 0, 320);
    draw.dot(canvas.image(), 100, 20);
    EXPECT_TRUE(canvas.pixelIs(100, 20, 0, 255, 0));
    EXPECT_TRUE(canvas.pixelIs(99, 20, 255, 0, 0));
    EXPECT_TRUE(canvas.pixelIs(101, 20, 255, 0, 0));
}

// The composition is a byte-wise sum modulo 256, also when it is written over
// one of the masks.
TEST(Draw, MixColorSumsTheMasksModulo256IntoAnyOfThem) {
    std::mt19937 random(9);
    std::vector<std::vector<uint8_t>> masks(5, std::vector<uint8_t>(IMAGE_BYTES));
    // Destinations 0 to 3 write over one of the inputs; destination 4 is a separate image.
    for (int destination = 0; destination < 5; ++destination) {  // 4: a separate image
        for (auto& mask : masks) {
            // Fresh random masks for each round, because the previous round overwrote one of them.
            for (uint8_t& byte : mask) byte = static_cast<uint8_t>(random());
        }
        std::vector<uint8_t> expected(IMAGE_BYTES);
        for (int i = 0; i < IMAGE_BYTES; ++i) {
            // The sum is worked out before the call, which may overwrite an input; the cast wraps,
            // e.g. 200 + 100 + 0 + 0 = 300 becomes 44.
            expected[i] = static_cast<uint8_t>(masks[0][i] + masks[1][i] + masks[2][i] + masks[3][i]);
        }
        auto rows = [&](int k) { return reinterpret_cast<ImageRows>(masks[k].data()); };
        Draw().mixColor(rows(0), rows(1), rows(2), rows(3), rows(destination));
        EXPECT_EQ(masks[destination], expected) << "destination " << destination;
    }
}

TEST(Draw, MixColorOfBlackMasksIsBlackAndShowsASingleHit) {
    std::vector<std::vector<uint8_t>> masks(5, std::vector<uint8_t>(IMAGE_BYTES, 0));
    auto rows = [&](int k) { return reinterpret_cast<ImageRows>(masks[k].data()); };
    // The destination starts as 0x77 so that any byte mixColor leaves unwritten shows up.
    std::fill(masks[4].begin(), masks[4].end(), 0x77);
    Draw().mixColor(rows(0), rows(1), rows(2), rows(3), rows(4));
    // All-zero inputs must give an all-zero destination, the same as masks[0].
    EXPECT_EQ(masks[4], masks[0]);

    const uint8_t yellowHit[3] = {1, 228, 255};
    // A yellow hit at row 100, column 200 of the first mask; the other masks are zero there, so
    // the sum is the hit itself.
    std::memcpy(rows(0)[100][200], yellowHit, 3);
    Draw().mixColor(rows(0), rows(1), rows(2), rows(3), rows(4));
    EXPECT_EQ(masks[4], masks[0]);
    EXPECT_EQ(0, std::memcmp(rows(4)[100][200], yellowHit, 3));
}

}  // namespace
