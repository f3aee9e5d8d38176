// colorFilter against the literal range test, over every HSV triple.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <vector>

#include "image_processing.h"

namespace {

// One filter's limits and mask colour: a triple hits when each of hue, saturation and value lies
// above its min and at or below its max, and a hit pixel's mask holds the three bytes of hit.
struct Setting {
    const char* name;
    uint8_t colorName;
    uint8_t hueMin, hueMax, satMin, satMax, valMin, valMax;  // lower limits exclusive
    std::array<uint8_t, 3> hit;                              // as stored: blue, green, red
};

// Indexed both by position (SETTINGS[f] pairs with filters[f]) and by colorName
// (SETTINGS[p.colorName]), so the order must follow the values of YELLOW, RED, GREEN and WHITE. No
// two ranges overlap: yellow and green meet at hue 45 and green and white at 90, and white shares
// red's hues but its saturation (at most 70) lies below red's (above 150).
const Setting SETTINGS[] = {
    {"yellow", YELLOW, 5, 45, 30, 255, 50, 255, {1, 228, 255}},
    {"red", RED, 140, 180, 150, 255, 50, 255, {1, 1, 255}},
    {"green", GREEN, 45, 90, 60, 255, 10, 255, {22, 219, 29}},
    {"white", WHITE, 90, 255, 0, 70, 190, 255, {255, 255, 255}},
};

// Worked through for red with (179, 151, 51): 140 < 179 <= 180, 150 < 151 <= 255 and 50 < 51 <=
// 255, so it hits; with saturation 150 itself it misses.
bool referenceInRange(const Setting& s, uint8_t h, uint8_t sat, uint8_t v) {
    return s.hueMin < h && h <= s.hueMax && s.satMin < sat && sat <= s.satMax && s.valMin < v &&
           v <= s.valMax;
}

// Pixels per frame; each pixel is three packed bytes, as Frame assumes.
constexpr int PIXELS = IMAGE_WIDTH * IMAGE_HEIGHT;

// A zero-filled buffer of one image, viewed as the rows the filter takes; pixel(i) reads the three
// bytes of pixel i, counted row by row.
struct Frame {
    uint8_t* bytes() { return data.data(); }
    ImageRows rows() { return reinterpret_cast<ImageRows>(data.data()); }
    std::array<uint8_t, 3> pixel(int i) { return {bytes()[3 * i], bytes()[3 * i + 1], bytes()[3 * i + 2]}; }
    std::vector<uint8_t> data = std::vector<uint8_t>(IMAGE_BYTES);
};

// Frames that together hold every HSV triple once (the last one padded with (0, 0, 0)).
template <class Check>
void forEveryHsvTriple(Frame& hsv, Check check) {
    // Steps through all 2^24 triples a frame at a time. For a 320 by 180 image PIXELS is 57600, so
    // there are 291 full frames and a last one holding 16777216 - 16761600 = 15616 triples.
    for (uint32_t start = 0; start < (1u << 24); start += PIXELS) {
        const int count = static_cast<int>(std::min<uint32_t>(PIXELS, (1u << 24) - start));
        for (int i = 0; i < PIXELS; ++i) {
            // Hue is the low byte, so it changes fastest; pixels past count get (0, 0, 0), which
            // check must skip.
            const uint32_t value = i < count ? start + static_cast<uint32_t>(i) : 0;
            hsv.bytes()[3 * i] = static_cast<uint8_t>(value);
            hsv.bytes()[3 * i + 1] = static_cast<uint8_t>(value >> 8);
            hsv.bytes()[3 * i + 2] = static_cast<uint8_t>(value >> 16);
        }
        // check sees the frame just filled and how many of its pixels are real triples.
        check(count);
    }
}

// Unary plus prints the bytes as numbers, not as characters.
std::string describe(const uint8_t* hsv) {
    std::ostringstream out;
    out << "HSV (" << +hsv[0] << ", " << +hsv[1] << ", " << +hsv[2] << ")";
    return out.str();
}

// The four masks of every triple: each is its filter's marker colour exactly
// where the range test passes and black elsewhere, at most one mask hits, and
// their composition shows the one hit colour.
TEST(ColorFilter, MasksMatchTheRangeTestForEveryHsvTriple) {
    // In the same order as SETTINGS, so filters[f] is checked against SETTINGS[f].
    colorFilter filters[] = {colorFilter(YELLOW), colorFilter(RED), colorFilter(GREEN), colorFilter(WHITE)};
    Frame hsv, composed;
    Frame masks[4];
    Draw draw;
    // Counted per filter rather than asserted per pixel, so all 2^24 triples run and each filter
    // reports its count and its first failing triple.
    long mismatches[4] = {};
    std::string first[4];
    long overlaps = 0, badComposition = 0;
    forEveryHsvTriple(hsv, [&](int count) {
        for (int f = 0; f < 4; ++f) filters[f].detectColor(hsv.rows(), masks[f].rows());
        // Masks go in as yellow, green, red, white; the composition is a byte-wise sum (see the
        // draw tests), so this order does not change the expected image.
        draw.mixColor(masks[0].rows(), masks[2].rows(), masks[1].rows(), masks[3].rows(), composed.rows());
        // Only the real triples are compared; the padding pixels of the last frame are left out.
        for (int i = 0; i < count; ++i) {
            const uint8_t* in = hsv.bytes() + 3 * i;
            std::array<uint8_t, 3> shown = {0, 0, 0};
            int hits = 0;
            for (int f = 0; f < 4; ++f) {
                const bool hit = referenceInRange(SETTINGS[f], in[0], in[1], in[2]);
                const std::array<uint8_t, 3> want = hit ? SETTINGS[f].hit : std::array<uint8_t, 3>{0, 0, 0};
                // shown keeps the last hit; with no overlaps that is the only one, and with no hit
                // it stays black.
                if (hit) shown = want;
                hits += hit;
                // The post-increment compares the old count, so only the first mismatch of each
                // filter is described.
                if (masks[f].pixel(i) != want && mismatches[f]++ == 0) first[f] = describe(in);
            }
            // A triple hitting two filters would show their sum in the composition, so overlaps
            // are counted on their own.
            overlaps += hits > 1;
            badComposition += composed.pixel(i) != shown;
        }
    });
    for (int f = 0; f < 4; ++f) EXPECT_EQ(mismatches[f], 0) << SETTINGS[f].name << ", first at " << first[f];
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(badComposition, 0);
}

// One triple for one filter and whether it should hit; the probes sit on and next to each limit,
// e.g. yellow hue 5 misses and 6 hits.
struct Probe {
    uint8_t colorName;
    uint8_t h, s, v;
    bool hit;
};

// The limits themselves, and the pure colours of the conversion.
const Probe PROBES[] = {
    {YELLOW, 5, 200, 200, false},  {YELLOW, 6, 200, 200, true},  {YELLOW, 45, 200, 200, true},
    {YELLOW, 46, 200, 200, false}, {GREEN, 46, 200, 200, true},  {YELLOW, 30, 31, 51, true},
    {YELLOW, 30, 30, 200, false},  {YELLOW, 30, 200, 50, false}, {RED, 179, 151, 51, true},
    {RED, 179, 150, 255, false},   {RED, 0, 255, 255, false},    {RED, 140, 200, 200, false},
    {RED, 141, 200, 200, true},    {WHITE, 0, 0, 255, false},    {WHITE, 100, 10, 200, true},
    {WHITE, 100, 10, 190, false},  {WHITE, 100, 0, 255, false},  {WHITE, 91, 70, 191, true},
    {WHITE, 90, 70, 191, false},   {WHITE, 255, 1, 255, true},   {WHITE, 100, 71, 255, false},
    {GREEN, 60, 61, 11, true},     {GREEN, 60, 60, 11, false},   {GREEN, 60, 61, 10, false},
    {GREEN, 90, 255, 255, true},   {GREEN, 91, 255, 255, false},
};

// Each probe fills the whole frame with its triple; six pixels are then checked: the first two,
// both sides of the first row's end, one near the middle and the last.
TEST(ColorFilter, LimitsAreExclusiveBelowAndInclusiveAbove) {
    Frame hsv, mask;
    for (const Probe& p : PROBES) {
        colorFilter filter(p.colorName);
        for (int i = 0; i < PIXELS; ++i) {
            hsv.bytes()[3 * i] = p.h;
            hsv.bytes()[3 * i + 1] = p.s;
            hsv.bytes()[3 * i + 2] = p.v;
        }
        filter.detectColor(hsv.rows(), mask.rows());
        // Looks the marker colour up by colorName, relying on SETTINGS being ordered by it.
        const std::array<uint8_t, 3> want =
            p.hit ? SETTINGS[p.colorName].hit : std::array<uint8_t, 3>{0, 0, 0};
        for (int i : {0, 1, IMAGE_WIDTH - 1, IMAGE_WIDTH, PIXELS / 2 + 5, PIXELS - 1}) {
            EXPECT_EQ(mask.pixel(i), want)
                << SETTINGS[p.colorName].name << " " << describe(hsv.bytes()) << " pixel " << i;
        }
    }
}

// A hit next to misses must not leak into its neighbours, in any column
// (the mask is worked out a row of bytes at a time).
TEST(ColorFilter, AHitPaintsOnlyItsOwnPixel) {
    // (60, 200, 200) is a green hit, and the zero background is a miss because value 0 is not
    // above green's valMin of 10.
    colorFilter filter(GREEN);
    Frame hsv, mask;
    for (int column : {0, 1, 2, 5, 16, 31, 32, 33, IMAGE_WIDTH - 2, IMAGE_WIDTH - 1}) {
        std::memset(hsv.bytes(), 0, IMAGE_BYTES);
        // Moves the hit down one row per column as well; for a 180-row image, column 319 lands in
        // row 319 % 180 = 139.
        const int row = column % IMAGE_HEIGHT;
        const int hitPixel = row * IMAGE_WIDTH + column;
        hsv.bytes()[3 * hitPixel] = 60;
        hsv.bytes()[3 * hitPixel + 1] = 200;
        hsv.bytes()[3 * hitPixel + 2] = 200;
        filter.detectColor(hsv.rows(), mask.rows());
        for (int i = 0; i < PIXELS; ++i) {
            const std::array<uint8_t, 3> want =
                i == hitPixel ? SETTINGS[2].hit : std::array<uint8_t, 3>{0, 0, 0};
            // ASSERT ends the test at the first wrong pixel, so a leak is reported once instead of
            // once per pixel.
            ASSERT_EQ(mask.pixel(i), want) << "hit at column " << column << ", pixel " << i;
        }
    }
}

TEST(ColorFilter, InPlaceGivesTheSameMaskAsSeparateImages) {
    std::mt19937 random(3);
    Frame hsv, separate;
    for (const Setting& s : SETTINGS) {
        colorFilter filter(s.colorName);
        // Values around the filter's ranges, so that there are hits and misses.
        for (int i = 0; i < IMAGE_BYTES; i += 3) {
            // Each channel starts at its lower limit, which itself misses, and goes up to 39 or 59
            // above it, so some pixels hit and some miss.
            hsv.bytes()[i] = static_cast<uint8_t>(s.hueMin + random() % 40);
            hsv.bytes()[i + 1] = static_cast<uint8_t>(s.satMin + random() % 60);
            hsv.bytes()[i + 2] = static_cast<uint8_t>(s.valMin + random() % 60);
        }
        // The separate mask must be made first, since the in-place call overwrites hsv.
        filter.detectColor(hsv.rows(), separate.rows());
        filter.detectColor(hsv.rows(), hsv.rows());
        EXPECT_EQ(0, std::memcmp(hsv.bytes(), separate.bytes(), IMAGE_BYTES)) << s.name;
    }
}

// A destination that starts inside the source, or ends inside it, still gets
// the mask of the untouched source.
TEST(ColorFilter, OverlappingImagesFilterTheOriginalSource) {
    std::mt19937 random(5);
    Frame original, expected;
    for (const Setting& s : SETTINGS) {
        colorFilter filter(s.colorName);
        for (int i = 0; i < IMAGE_BYTES; i += 3) {
            original.bytes()[i] = static_cast<uint8_t>(s.hueMin + random() % 40);
            original.bytes()[i + 1] = static_cast<uint8_t>(s.satMin + random() % 60);
            original.bytes()[i + 2] = static_cast<uint8_t>(s.valMin + random() % 60);
        }
        filter.detectColor(original.rows(), expected.rows());
        // Negative shifts put the destination before the source so that it ends inside it;
        // positive shifts start it inside the source; shifts that are not multiples of 3 split
        // pixels across the two.
        for (const long shift : {-IMAGE_BYTES / 2L, -961L, -48L, -3L, -1L, 1L, 2L, 47L, 960L, 50000L}) {
            std::vector<uint8_t> buffer(2 * IMAGE_BYTES);
            // src sits half an image into a two-image buffer, so des stays inside the buffer for
            // any shift from -IMAGE_BYTES / 2 to IMAGE_BYTES / 2.
            uint8_t* src = buffer.data() + IMAGE_BYTES / 2;
            uint8_t* des = src + shift;
            // Refilled for each shift, because the previous call wrote over part of the source.
            std::memcpy(src, original.bytes(), IMAGE_BYTES);
            filter.detectColor(reinterpret_cast<ImageRows>(src), reinterpret_cast<ImageRows>(des));
            EXPECT_EQ(0, std::memcmp(des, expected.bytes(), IMAGE_BYTES))
                << s.name << ", destination shifted by " << shift;
        }
    }
}

// Flushes fileout before the file named log is opened, so anything buffered there is written out
// first; returns everything from offset from to the end.
std::string logTail(std::streamoff from) {
    fileout.flush();
    std::ifstream log("log", std::ios::binary);
    log.seekg(from);
    return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
}

// Opening at the end makes tellg the file's size, which is the offset logTail then starts from.
std::streamoff logSize() {
    fileout.flush();
    std::ifstream log("log", std::ios::binary | std::ios::ate);
    return log.tellg();
}

// An unknown colour name is logged once, and gives a filter that accepts
// nothing, not whatever its unset fields would have held.
TEST(ColorFilter, UnknownColourNameIsLoggedAndAcceptsNothing) {
    // Values past the four known names.
    for (const uint8_t colorName : {uint8_t{4}, uint8_t{5}, uint8_t{255}}) {
        const std::streamoff before = logSize();
        // Output is captured around the constructor alone, and it must print nothing to either
        // stream.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        colorFilter filter(colorName);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        // Compared whole, so the message must appear exactly once.
        EXPECT_EQ(logTail(before), "colorName was not defined(image_processing)\n") << "name " << +colorName;

        Frame hsv, mask;
        long hits = 0;
        forEveryHsvTriple(hsv, [&](int) {
            // Prefilled with a nonzero byte so that any byte detectColor leaves unwritten counts
            // as a hit.
            std::memset(mask.bytes(), 0x5A, IMAGE_BYTES);
            filter.detectColor(hsv.rows(), mask.rows());
            // Counts every byte, including the padding pixels of the last frame.
            for (int i = 0; i < IMAGE_BYTES; ++i) hits += mask.bytes()[i] != 0;
        });
        EXPECT_EQ(hits, 0) << "name " << +colorName;
    }
}

// Constructing each known filter must append nothing to the log.
TEST(ColorFilter, KnownNamesLogNothing) {
    const std::streamoff before = logSize();
    for (const Setting& s : SETTINGS) colorFilter filter(s.colorName);
    EXPECT_EQ(logTail(before), "");
}

}  // namespace
