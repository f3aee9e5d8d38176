#include "image_processing.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
// GCC 12 takes the headers' deliberately undefined vectors for uninitialised values.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#pragma GCC diagnostic pop
#define TP_HAVE_AVX512_PATH 1
#endif

// The portable per-pixel work is written as plain loops over one row that the
// compiler vectorises (NEON on the board; SSE2 or AVX2 on x86-64, picked at load
// time; processors with AVX-512 take the hand-written kernels further down).
// Everything is integer arithmetic that gives exactly the bits of the
// single-precision formulas: a float quotient of two small integers never lands
// close enough to a whole number for the truncation to differ from the exact one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define TP_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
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

#ifdef TP_HAVE_AVX512_PATH
// AVX-512 kernels, taken when the processor has AVX-512BW. They work on the
// frame as a flat run of blocks of whole pixels, each block loaded before it is
// stored at the same offset. Walking forwards when des starts at or before src,
// backwards otherwise, a store only ever covers source blocks already read, so
// any overlap of des and src gives the result of a separate image.
#define TP_AVX512 __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl")))

// 16 pixels: one vector of 32-bit lanes.
constexpr int CHUNK_BYTES = 48;
constexpr __mmask64 CHUNK_MASK = (uint64_t{1} << CHUNK_BYTES) - 1;

bool haveAvx512() {
    static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                             __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return have;
}

template <int BYTES, class BlockFn>
TP_AVX512 inline void forEachBlock(const uint8_t* src, uint8_t* des, BlockFn blockFn) {
    static_assert(IMAGE_BYTES % BYTES == 0, "the frame is a whole number of blocks");
    constexpr int BLOCKS = IMAGE_BYTES / BYTES;
    if (reinterpret_cast<uintptr_t>(des) <= reinterpret_cast<uintptr_t>(src)) {
        for (int c = 0; c < BLOCKS; ++c) {
            blockFn(src + c * BYTES, des + c * BYTES);
        }
    } else {
        for (int c = BLOCKS - 1; c >= 0; --c) {
            blockFn(src + c * BYTES, des + c * BYTES);
        }
    }
}

// The conversion in single-precision float, 16 pixels per vector: the same
// operations in the same order as the scalar formula (integer difference to
// float, times 60, divided by the range, plus the offset, truncated), and
// vector division rounds exactly as scalar division does, so every bit agrees.
// Red lanes add an offset of +0.0, which leaves every quotient's truncation as
// it is. Lanes with a zero divisor are masked out of the divisions and give 0.
TP_AVX512 void hsvFrameAvx512(const uint8_t* src, uint8_t* des) {
    // Lane k of the spread chunk holds pixels 4k to 4k+3 (chunk bytes 12k to 12k+11).
    const __m512i spread = _mm512_setr_epi32(0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    // Byte 0 of dword j in a lane is byte 3j + channel; the rest zero.
    const __m512i pickBlue =
        _mm512_set4_epi32(int(0x80808009), int(0x80808006), int(0x80808003), int(0x80808000));
    const __m512i pickGreen = _mm512_add_epi32(pickBlue, _mm512_set1_epi32(1));
    const __m512i pickRed = _mm512_add_epi32(pickBlue, _mm512_set1_epi32(2));
    // Back: the first three bytes of each dword, then the lanes' 12 bytes side by side.
    const __m512i packLane = _mm512_set4_epi32(int(0x80808080), 0x0E0D0C0A, 0x09080605, 0x04020100);
    const __m512i packChunk = _mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 0, 0, 0, 0);
    const __m512 sixty = _mm512_set1_ps(60.0f);
    const __m512 full = _mm512_set1_ps(255.0f);
    const __m512 greenOffset = _mm512_set1_ps(120.0f);
    const __m512 blueOffset = _mm512_set1_ps(240.0f);
    const __m512i turn = _mm512_set1_epi32(360);

    forEachBlock<CHUNK_BYTES>(src, des, [&](const uint8_t* in, uint8_t* out) TP_AVX512 {
        const __m512i pixels = _mm512_permutexvar_epi32(spread, _mm512_maskz_loadu_epi8(CHUNK_MASK, in));
        const __m512i b = _mm512_shuffle_epi8(pixels, pickBlue);
        const __m512i g = _mm512_shuffle_epi8(pixels, pickGreen);
        const __m512i r = _mm512_shuffle_epi8(pixels, pickRed);
        const __m512i max = _mm512_max_epi32(_mm512_max_epi32(b, g), r);
        const __m512i min = _mm512_min_epi32(_mm512_min_epi32(b, g), r);
        const __m512 range = _mm512_cvtepi32_ps(_mm512_sub_epi32(max, min));

        // Ties go to the earlier channel: blue, then green, then red.
        const __mmask16 blueMax = _mm512_cmpeq_epi32_mask(b, max);
        const __mmask16 greenMax = _mm512_mask_cmpeq_epi32_mask(static_cast<__mmask16>(~blueMax), g, max);
        __m512i difference = _mm512_sub_epi32(g, b);
        difference = _mm512_mask_sub_epi32(difference, greenMax, b, r);
        difference = _mm512_mask_sub_epi32(difference, blueMax, r, g);
        __m512 offset = _mm512_maskz_mov_ps(greenMax, greenOffset);
        offset = _mm512_mask_mov_ps(offset, blueMax, blueOffset);

        const __mmask16 colour = _mm512_cmpneq_epi32_mask(max, min);
        const __m512 scaled = _mm512_mul_ps(_mm512_cvtepi32_ps(difference), sixty);
        const __m512 hueFloat =
            _mm512_maskz_add_ps(colour, _mm512_maskz_div_ps(colour, scaled, range), offset);
        __m512i hue = _mm512_cvttps_epi32(hueFloat);
        hue = _mm512_mask_add_epi32(hue, _mm512_movepi32_mask(hue), hue, turn);
        hue = _mm512_srli_epi32(hue, 1);

        const __mmask16 lit = _mm512_test_epi32_mask(max, max);
        const __m512 saturationFloat =
            _mm512_maskz_div_ps(lit, _mm512_mul_ps(range, full), _mm512_cvtepi32_ps(max));
        const __m512i saturation = _mm512_cvttps_epi32(saturationFloat);

        const __m512i hsv = _mm512_or_si512(
            hue, _mm512_or_si512(_mm512_slli_epi32(saturation, 8), _mm512_slli_epi32(max, 16)));
        const __m512i packed = _mm512_permutexvar_epi32(packChunk, _mm512_shuffle_epi8(hsv, packLane));
        _mm512_mask_storeu_epi8(out, CHUNK_MASK, packed);
    });
}

// Byte-wise range test on 64 pixels (three vectors of 64 bytes) at a time; a
// pixel hits when all three of its bytes pass, found by shifting the 192 pass
// bits (three words) against each other.
TP_AVX512 void filterFrameAvx512(const uint8_t* lowest, const uint8_t* count,
                                 const uint8_t (*markerAt)[ROW_BYTES], const uint8_t* src, uint8_t* des) {
    // The first bit of each pixel in words 0, 1, 2: bit 64w + p with (64w + p) % 3 == 0.
    constexpr uint64_t STARTS0 = 0x9249249249249249, STARTS1 = 0x4924924924924924,
                       STARTS2 = 0x2492492492492492;
    struct Pattern {
        __m512i low, width, paint;
    };
    const auto pattern = [&](int offset) TP_AVX512 {
        return Pattern{_mm512_loadu_si512(lowest + offset), _mm512_loadu_si512(count + offset),
                       _mm512_ternarylogic_epi32(_mm512_loadu_si512(markerAt[0] + offset),
                                                 _mm512_loadu_si512(markerAt[1] + offset),
                                                 _mm512_loadu_si512(markerAt[2] + offset), 0xFE)};
    };
    const Pattern word0 = pattern(0), word1 = pattern(64), word2 = pattern(128);
    const auto passBits = [](const uint8_t* in, const Pattern& p) TP_AVX512 {
        const __m512i shifted = _mm512_sub_epi8(_mm512_loadu_si512(in), p.low);
        return _cvtmask64_u64(_mm512_cmplt_epu8_mask(shifted, p.width));
    };
    // Times 7 copies each start bit onto the pixel's other two bits; those of a
    // pixel started in bit 62 or 63 spill into the next word.
    const auto paint = [](uint8_t* out, uint64_t hitBits, const Pattern& p) TP_AVX512 {
        _mm512_storeu_si512(out, _mm512_maskz_mov_epi8(_cvtu64_mask64(hitBits), p.paint));
    };
    const auto spill = [](uint64_t hits) { return (hits >> 62) * 7 >> 2; };

    forEachBlock<192>(src, des, [&](const uint8_t* in, uint8_t* out) TP_AVX512 {
        const uint64_t pass0 = passBits(in, word0), pass1 = passBits(in + 64, word1),
                       pass2 = passBits(in + 128, word2);
        const uint64_t hits0 = pass0 & (pass0 >> 1 | pass1 << 63) & (pass0 >> 2 | pass1 << 62) & STARTS0;
        const uint64_t hits1 = pass1 & (pass1 >> 1 | pass2 << 63) & (pass1 >> 2 | pass2 << 62) & STARTS1;
        const uint64_t hits2 = pass2 & pass2 >> 1 & pass2 >> 2 & STARTS2;
        paint(out, hits0 * 7, word0);
        paint(out + 64, hits1 * 7 | spill(hits0), word1);
        paint(out + 128, hits2 * 7 | spill(hits1), word2);
    });
}
#endif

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
#ifdef TP_HAVE_AVX512_PATH
    if (haveAvx512()) {
        hsvFrameAvx512(&src[0][0][0], &des[0][0][0]);
        return;
    }
#endif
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
#ifdef TP_HAVE_AVX512_PATH
    if (haveAvx512()) {
        filterFrameAvx512(rowPattern.lowest, rowPattern.count, rowPattern.markerAt, &src[0][0][0],
                          &des[0][0][0]);
        return;
    }
#endif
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
