#include "image_processing.h"

#include <cstring>

// The per-pixel work is written as plain loops over one row that the compiler
// vectorises (NEON on the board; SSE2, AVX2 or AVX-512 on x86-64, picked at load
// time). Everything is integer arithmetic that gives exactly the bits of the
// single-precision formulas: a float quotient of two small integers never lands
// close enough to a whole number for the truncation to differ from the exact one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TP_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define TP_VECTOR_CLONES
#endif

namespace {

constexpr int ROW_BYTES = IMAGE_WIDTH * IMAGE_CHANNELS;

// Calls rowFn(srcRow, desRow) for every row, each source row read before its
// destination row is written, in the order that never overwrites a source row
// still to be read: the result is that of a whole-frame working copy, also when
// des is src or overlaps it.
template <class RowFn>
void forEachRow(const uint8_t* src, uint8_t* des, RowFn rowFn) {
    if (reinterpret_cast<uintptr_t>(des) <= reinterpret_cast<uintptr_t>(src)) {
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            rowFn(src + y * ROW_BYTES, des + y * ROW_BYTES);
        }
    } else {
        for (int y = IMAGE_HEIGHT - 1; y >= 0; --y) {
            rowFn(src + y * ROW_BYTES, des + y * ROW_BYTES);
        }
    }
}

// One step of restoring division: takes divisor << K off the remainder if it
// fits and appends the quotient bit.
template <int K>
inline void divisionStep(uint16_t& remainder, uint16_t& quotient, uint16_t divisor) {
    const uint16_t shifted = static_cast<uint16_t>(divisor << K);
    const bool fits = remainder >= shifted;
    remainder = fits ? static_cast<uint16_t>(remainder - shifted) : remainder;
    quotient = static_cast<uint16_t>(quotient + quotient + fits);
}

// floor(numerator / divisor) for a quotient below 2^Bits; the remainder is left in numerator.
template <int Bits>
inline uint16_t divide(uint16_t& numerator, uint16_t divisor) {
    uint16_t quotient = 0;
    if constexpr (Bits > 7) {
        divisionStep<7>(numerator, quotient, divisor);
    }
    if constexpr (Bits > 6) {
        divisionStep<6>(numerator, quotient, divisor);
    }
    divisionStep<5>(numerator, quotient, divisor);
    divisionStep<4>(numerator, quotient, divisor);
    divisionStep<3>(numerator, quotient, divisor);
    divisionStep<2>(numerator, quotient, divisor);
    divisionStep<1>(numerator, quotient, divisor);
    divisionStep<0>(numerator, quotient, divisor);
    return quotient;
}

// One row of BGR pixels to HSV.
//   S = trunc(float(Max - Min) * 255 / Max) = floor(255 * range / Max)
//   hue before halving, with q = floor(60 * |n| / range) and n the signed channel difference:
//     blue or green largest: offset + floor(60 * n / range)  (positive, so truncation floors)
//     red largest: trunc(60 * n / range), + 360 when negative, so -0.x stays 0
TP_VECTOR_CLONES void hsvRow(const uint8_t* __restrict bgr, uint8_t* __restrict hsv) {
    for (int x = 0; x < IMAGE_WIDTH; ++x) {
        const uint16_t b = bgr[3 * x], g = bgr[3 * x + 1], r = bgr[3 * x + 2];
        uint16_t max = b > g ? b : g;
        max = max > r ? max : r;
        uint16_t min = b < g ? b : g;
        min = min < r ? min : r;
        const uint16_t range = static_cast<uint16_t>(max - min);
        // Ties go to the earlier channel: blue, then green, then red.
        const bool blueMax = b == max;
        const bool greenMax = !blueMax & (g == max);
        const uint16_t plus = blueMax ? r : greenMax ? b : g;
        const uint16_t minus = blueMax ? g : greenMax ? r : b;
        const bool negative = plus < minus;
        uint16_t remainder = static_cast<uint16_t>((negative ? minus - plus : plus - minus) * 60);
        const uint16_t q = divide<6>(remainder, range);
        uint16_t saturationRest = static_cast<uint16_t>(range * 255);
        const uint16_t saturation = divide<8>(saturationRest, max);

        const uint16_t offset = blueMax ? 240 : greenMax ? 120 : 0;
        const uint16_t qCeil = static_cast<uint16_t>(q + (remainder != 0));
        const uint16_t wrapped = q != 0 ? static_cast<uint16_t>(360 - q) : 0;
        const uint16_t below = (blueMax | greenMax) ? static_cast<uint16_t>(offset - qCeil) : wrapped;
        const uint16_t hue = negative ? below : static_cast<uint16_t>(offset + q);
        // range 0: grey, black or white; the divisions above were by zero and are discarded.
        hsv[3 * x] = static_cast<uint8_t>(range != 0 ? hue >> 1 : 0);
        hsv[3 * x + 1] = static_cast<uint8_t>(range != 0 ? saturation : 0);
        hsv[3 * x + 2] = static_cast<uint8_t>(max);
    }
}

// A pixel hits when its three bytes pass. The row is handled as a flat byte
// stream so that no de-interleaving is needed: byte j looks at the pass flags of
// the bytes up to two before and after it, and keeps the combination that spans
// exactly its own pixel.
TP_VECTOR_CLONES void filterRow(const uint8_t* __restrict lowest, const uint8_t* __restrict count,
                                const uint8_t (*__restrict markerAt)[ROW_BYTES], const uint8_t* src,
                                uint8_t* __restrict des) {
    // pass[j + 2] is the flag of byte j; two zero flags at each end.
    uint8_t pass[ROW_BYTES + 4];
    pass[0] = pass[1] = pass[ROW_BYTES + 2] = pass[ROW_BYTES + 3] = 0;
    for (int j = 0; j < ROW_BYTES; ++j) {
        const uint8_t shifted = static_cast<uint8_t>(src[j] - lowest[j]);
        pass[j + 2] = shifted < count[j] ? 0xFF : 0;
    }
    for (int j = 0; j < ROW_BYTES; ++j) {
        const uint8_t* p = pass + j + 2;  // p[0] is byte j
        const uint8_t withPrevious = p[-1] & p[0];
        const uint8_t pixelFromHere = p[0] & p[1] & p[2];
        const uint8_t pixelFromPrevious = withPrevious & p[1];
        const uint8_t pixelFromTwoBack = p[-2] & withPrevious;
        des[j] = (pixelFromHere & markerAt[0][j]) | (pixelFromPrevious & markerAt[1][j]) |
                 (pixelFromTwoBack & markerAt[2][j]);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// BGR24_to_HSV

uint8_t BGR24_to_HSV::getMaxBGR_VBGR(uint8_t b, uint8_t g, uint8_t r, uint8_t* V_BGR) {
    uint8_t max = b;
    *V_BGR = 0;
    if (g > max) {
        max = g;
        *V_BGR = 1;
    }
    if (r > max) {
        max = r;
        *V_BGR = 2;
    }
    return max;
}

uint8_t BGR24_to_HSV::getMinBGR(uint8_t b, uint8_t g, uint8_t r) {
    uint8_t min = b;
    if (g < min) {
        min = g;
    }
    if (r < min) {
        min = r;
    }
    return min;
}

void BGR24_to_HSV::bgr24_to_hsv(Image src, Image des) {
    forEachRow(&src[0][0][0], &des[0][0][0], [](const uint8_t* srcRow, uint8_t* desRow) {
        if (srcRow + ROW_BYTES <= desRow || desRow + ROW_BYTES <= srcRow) {
            hsvRow(srcRow, desRow);
            return;
        }
        // The row's working copy: des may be src.
        alignas(64) uint8_t row[ROW_BYTES];
        std::memcpy(row, srcRow, ROW_BYTES);
        hsvRow(row, desRow);
    });
}

// ---------------------------------------------------------------------------
// colorFilter

namespace {

struct FilterSetting {
    uint8_t r, g, b;
    uint8_t hueMin, hueMax, satMin, satMax, valMin, valMax;
};

// Indexed by colour name; lower limits exclusive, upper limits inclusive.
constexpr FilterSetting FILTER_SETTINGS[] = {
    // r    g    b   HUE_MIN HUE_MAX SAT_MIN SAT_MAX VAL_MIN VAL_MAX
    {255, 228, 1, 5, 45, 30, 255, 50, 255},     // YELLOW
    {255, 1, 1, 140, 180, 150, 255, 50, 255},   // RED
    {29, 219, 22, 45, 90, 60, 255, 10, 255},    // GREEN
    {255, 255, 255, 90, 255, 0, 70, 190, 255},  // WHITE
};

// An unknown colour name: every range empty, so the filter accepts nothing.
constexpr FilterSetting ACCEPT_NOTHING = {0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

colorFilter::colorFilter(uint8_t colorName) {
    FilterSetting setting = ACCEPT_NOTHING;
    if (colorName < sizeof FILTER_SETTINGS / sizeof FILTER_SETTINGS[0]) {
        setting = FILTER_SETTINGS[colorName];
    } else {
        fileout << "colorName was not defined(image_processing)\n";
    }
    r = setting.r;
    g = setting.g;
    b = setting.b;
    HUE_MAX = setting.hueMax;
    HUE_MIN = setting.hueMin;
    SAT_MAX = setting.satMax;
    SAT_MIN = setting.satMin;
    VAL_MAX = setting.valMax;
    VAL_MIN = setting.valMin;
    buildRowPattern();
}

bool colorFilter::inRange(uint8_t h, uint8_t s, uint8_t v) {
    return HUE_MIN < h && h <= HUE_MAX && SAT_MIN < s && s <= SAT_MAX && VAL_MIN < v && v <= VAL_MAX;
}

void colorFilter::buildRowPattern() {
    // lowMin < x <= high  <=>  (uint8_t)(x - (lowMin + 1)) < high - lowMin, for high >= lowMin.
    const uint8_t minimum[IMAGE_CHANNELS] = {HUE_MIN, SAT_MIN, VAL_MIN};
    const uint8_t maximum[IMAGE_CHANNELS] = {HUE_MAX, SAT_MAX, VAL_MAX};
    const uint8_t marker[IMAGE_CHANNELS] = {b, g, r};
    for (int j = 0; j < ROW_BYTES; ++j) {
        const int channel = j % IMAGE_CHANNELS;
        rowPattern.lowest[j] = static_cast<uint8_t>(minimum[channel] + 1);
        rowPattern.count[j] = maximum[channel] > minimum[channel]
                                  ? static_cast<uint8_t>(maximum[channel] - minimum[channel])
                                  : 0;
        for (int k = 0; k < IMAGE_CHANNELS; ++k) {
            rowPattern.markerAt[k][j] = channel == k ? marker[channel] : 0;
        }
    }
}

void colorFilter::detectColor(Image src, Image des) {
    // filterRow reads the whole source row before it writes the destination row.
    forEachRow(&src[0][0][0], &des[0][0][0], [this](const uint8_t* srcRow, uint8_t* desRow) {
        filterRow(rowPattern.lowest, rowPattern.count, rowPattern.markerAt, srcRow, desRow);
    });
}

// ---------------------------------------------------------------------------
// Draw

namespace {

void paint(Image des, uint16_t x, uint16_t y, uint8_t blue, uint8_t green, uint8_t red) {
    des[y][x][0] = blue;
    des[y][x][1] = green;
    des[y][x][2] = red;
}

}  // namespace

void Draw::mixColor(Image yellow, Image green, Image red, Image white, Image des) {
    // Each byte depends only on the same byte of the masks, so des may be one of them.
    const uint8_t* y = &yellow[0][0][0];
    const uint8_t* gr = &green[0][0][0];
    const uint8_t* rd = &red[0][0][0];
    const uint8_t* w = &white[0][0][0];
    uint8_t* d = &des[0][0][0];
    for (int i = 0; i < IMAGE_BYTES; ++i) {
        d[i] = static_cast<uint8_t>(y[i] + gr[i] + rd[i] + w[i]);
    }
}

void Draw::horizontal_line(Image des, uint16_t y, uint16_t x_start, uint16_t x_end) {
    if (y >= IMAGE_HEIGHT) {
        return;
    }
    const uint16_t end = x_end < IMAGE_WIDTH ? x_end : IMAGE_WIDTH;
    for (uint16_t x = x_start; x < end; ++x) {
        paint(des, x, y, 255, 0, 0);
    }
}

void Draw::vertical_line(Image des, uint16_t x, uint16_t y_start, uint16_t y_end) {
    if (x >= IMAGE_WIDTH) {
        return;
    }
    const uint16_t end = y_end < IMAGE_HEIGHT ? y_end : IMAGE_HEIGHT;
    for (uint16_t y = y_start; y < end; ++y) {
        paint(des, x, y, 255, 0, 0);
    }
}

void Draw::dot(Image des, uint16_t x, uint16_t y) {
    if (x >= IMAGE_WIDTH || y >= IMAGE_HEIGHT) {
        return;
    }
    paint(des, x, y, 0, 255, 0);
}
