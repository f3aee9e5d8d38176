#include "cv.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kWidth = IMAGE_WIDTH;
constexpr int kHeight = IMAGE_HEIGHT;
constexpr int kPixels = kWidth * kHeight;
constexpr int kLastRow = kHeight - 1;
constexpr int kLastColumn = kWidth - 1;

// The centre column of the picture, on which yellow close ahead is looked for.
constexpr int kCentreColumn = 159;

constexpr Navigator::Point kNoPoint{0, 0, false, false, false, false};
constexpr Navigator::Point kBottomCentre{160, 180, false, false, false, false};

constexpr int kWords = MaskBits::kWordsPerRow;

// The masks and the frame are read eight pixels (24 bytes, three words) at a
// time, a byte per lane.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the byte lanes below assume little-endian words");
constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
// The lanes that hold byte `c` of the eight pixels in each of the three
// words: byte c of pixel i is byte 3i + c of the 24. Byte 0 is bytes 0 3 6 |
// 9 12 15 | 18 21, byte 1 is bytes 1 4 7 | 10 13 | 16 19 22, byte 2 is bytes
// 2 5 | 8 11 14 | 17 20 23.
constexpr uint64_t kChannelLanes[3][3] = {
    {0x0080000080000080ULL, 0x8000008000008000ULL, 0x0000800000800000ULL},
    {0x8000008000008000ULL, 0x0000800000800000ULL, 0x0080000080000080ULL},
    {0x0000800000800000ULL, 0x0080000080000080ULL, 0x8000008000008000ULL},
};

inline uint64_t load64(const uint8_t* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

// High bit of every non-zero byte.
inline uint64_t nonZeroBytes(uint64_t word) { return (((word & kLow7) + kLow7) | word) & kHigh; }

// High bit of every byte below `limit` (at most 128).
inline uint64_t bytesBelow(uint64_t word, uint8_t limit) {
    const uint64_t atLeast = (((word & kLow7) + 0x0101010101010101ULL * (128 - limit)) | word) & kHigh;
    return ~atLeast & kHigh;
}

// The high bits of one lane per pixel, from three words whose lanes are
// picked for byte `channel`: lane j then holds pixel kLanePixel[j].
inline uint64_t pixelLanes(const uint64_t (&flags)[3], int channel) {
    return (flags[0] & kChannelLanes[channel][0]) | (flags[1] & kChannelLanes[channel][1]) |
           (flags[2] & kChannelLanes[channel][2]);
}
constexpr int kLanePixel[8] = {0, 3, 6, 1, 4, 7, 2, 5};

struct LaneOrder {
    uint8_t bits[256];
    constexpr LaneOrder() : bits{} {
        for (int lanes = 0; lanes < 256; ++lanes) {
            for (int j = 0; j < 8; ++j) {
                if ((lanes >> j & 1) != 0) {
                    bits[lanes] = static_cast<uint8_t>(bits[lanes] | 1 << kLanePixel[j]);
                }
            }
        }
    }
};
constexpr LaneOrder kLaneOrder;

// Bit i set when byte 0 of pixel i of the eight pixels at `bytes` is non-zero.
inline uint64_t eightPixels(const uint8_t* bytes) {
    const uint64_t flags[3] = {nonZeroBytes(load64(bytes)), nonZeroBytes(load64(bytes + 8)),
                               nonZeroBytes(load64(bytes + 16))};
    // Gathers the high bit of byte j into bit j.
    const uint64_t lanes = ((pixelLanes(flags, 0) >> 7) * 0x0102040810204080ULL) >> 56;
    return kLaneOrder.bits[lanes];
}

inline int popcount64(uint64_t word) {
    word -= word >> 1 & 0x5555555555555555ULL;
    word = (word & 0x3333333333333333ULL) + (word >> 2 & 0x3333333333333333ULL);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<int>((word * 0x0101010101010101ULL) >> 56);
}

// Bits first to last (0 to 63, both included) of a word.
inline uint64_t bitRange(int first, int last) {
    const uint64_t upTo = last == 63 ? ~uint64_t{0} : (uint64_t{1} << (last + 1)) - 1;
    return upTo & (~uint64_t{0} << first);
}

// Columns x0 to x1 (both included) that fall into word k of a row.
inline uint64_t columnRange(int k, int x0, int x1) {
    const int first = x0 > 64 * k ? x0 - 64 * k : 0;
    const int last = x1 < 64 * k + 63 ? x1 - 64 * k : 63;
    return first > last ? 0 : bitRange(first, last);
}

// Pixels whose own pixel and the two directly above are set: feet of
// vertical stacks of three.
inline uint64_t stackFeet(const MaskBits& mask, int y, int k) {
    return mask.word(y, k) & mask.word(y - 1, k) & mask.word(y - 2, k);
}

// Set pixels among the `count` pixels directly above (step -1) or below (step +1) pixel (y, x).
inline int columnHits(const MaskBits& mask, int y, int x, int step, int count) {
    int hits = 0;
    for (int i = 1; i <= count; ++i) {
        if (mask.test(y + step * i, x)) {
            ++hits;
        }
    }
    return hits;
}

// Yellow on the centre column from row 179 up to row `top`: every set pixel
// adds the set pixels among the ten above it to one counter for the whole scan.
bool centreColumnStack(const MaskBits& src, int top) {
    uint8_t hits = 0;
    for (int y = kLastRow; y >= top && y >= 0; --y) {
        if (!src.test(y, kCentreColumn)) {
            continue;
        }
        hits = static_cast<uint8_t>(hits + columnHits(src, y, kCentreColumn, -1, 10));
        if (hits > 5) {
            return true;
        }
    }
    return false;
}

bool isLeftOrCentre(const Navigator::Point& p) { return p.isLeftPoint || p.isCenterPoint; }
bool isRightOrCentre(const Navigator::Point& p) { return p.isRightPoint || p.isCenterPoint; }

}  // namespace

// ---------------------------------------------------------------------------
// Mask bits

MaskBits::MaskBits(ConstImageRows mask) {
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* bytes = mask[y][0];
        for (int k = 0; k < kWords; ++k) {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i, bytes += 8 * IMAGE_CHANNELS) {
                bits |= eightPixels(bytes) << 8 * i;
            }
            words_[y * kWords + k] = bits;
        }
    }
}

bool MaskBits::test(int y, int x) const {
    if (y < 0 || y >= kHeight || x < 0 || x >= kWidth) {
        return false;
    }
    return (words_[y * kWords + x / 64] >> (x % 64) & 1) != 0;
}

int MaskBits::countAlongRows(int first, int last) const {
    if (first < 0) {
        first = 0;
    }
    if (last > kPixels - 1) {
        last = kPixels - 1;
    }
    int count = 0;
    for (int k = first / 64; first <= last; ++k) {
        const int end = last < 64 * k + 63 ? last : 64 * k + 63;
        count += popcount64(words_[k] & bitRange(first - 64 * k, end - 64 * k));
        first = end + 1;
    }
    return count;
}

int MaskBits::countInRow(int y) const { return countAlongRows(y * kWidth, y * kWidth + kLastColumn); }

int MaskBits::nextInRow(int y, int x) const {
    if (y < 0 || y >= kHeight || x >= kWidth) {
        return kWidth;
    }
    if (x < 0) {
        x = 0;
    }
    for (int k = x / 64; k < kWords; ++k) {
        uint64_t bits = words_[y * kWords + k];
        if (k == x / 64) {
            bits &= ~uint64_t{0} << (x % 64);
        }
        if (bits != 0) {
            return 64 * k + __builtin_ctzll(bits);
        }
    }
    return kWidth;
}

int MaskBits::prevInRow(int y, int x) const {
    if (y < 0 || y >= kHeight || x < 0) {
        return -1;
    }
    if (x > kLastColumn) {
        x = kLastColumn;
    }
    for (int k = x / 64; k >= 0; --k) {
        uint64_t bits = words_[y * kWords + k];
        if (k == x / 64) {
            bits &= bitRange(0, x % 64);
        }
        if (bits != 0) {
            return 64 * k + 63 - __builtin_clzll(bits);
        }
    }
    return -1;
}

uint64_t MaskBits::word(int y, int k) const {
    if (y < 0 || y >= kHeight) {
        return 0;
    }
    return words_[y * kWords + k];
}

// From the bottom row up, every row with a road centre is handed to `visit`,
// until a road end.
template <typename Visit>
void Navigator::walkCentres(Mask src, Visit visit) {
    for (int y = kLastRow; y >= 1; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point centre = getRoadCenter(src, row);
        if (!centre.detected) {
            continue;
        }
        visit(centre);
        lastPoint = centre;
        if (isRoadEndDetected(src, row)) {
            break;
        }
    }
    lastPoint = startingPoint;
}

Navigator::Navigator() : lastPoint(kBottomCentre), startingPoint(kBottomCentre), departedFlag{false, false} {}

// ---------------------------------------------------------------------------
// Road geometry

// The hit counter is shared by all candidates of the row: pixels seen next to
// rejected candidates still count towards a later one. A candidate's window of
// ten pixels runs on into the next row past column 319 (for the left line,
// back into the row above before column 0); past the bottom row or above the
// top row it reads unset pixels.
Navigator::Point Navigator::getRightPosition(Mask src, uint16_t y) {
    int hits = 0;
    for (int x = src.nextInRow(y, lastPoint.x); x <= kLastColumn; x = src.nextInRow(y, x + 1)) {
        const int index = y * kWidth + x;
        hits += src.countAlongRows(index + 1, index + 10);
        if (hits > 7) {
            return Point{static_cast<uint16_t>(x), y, true, false, false, false};
        }
    }
    return kNoPoint;
}

Navigator::Point Navigator::getLeftPosition(Mask src, uint16_t y) {
    int hits = 0;
    for (int x = src.prevInRow(y, lastPoint.x); x >= 1; x = src.prevInRow(y, x - 1)) {
        const int index = y * kWidth + x;
        hits += src.countAlongRows(index - 10, index - 1);
        if (hits > 7) {
            return Point{static_cast<uint16_t>(x), y, true, false, false, false};
        }
    }
    return kNoPoint;
}

Navigator::Point Navigator::getRoadCenter(Mask src, uint16_t y) {
    const Point right = getRightPosition(src, y);
    const Point left = getLeftPosition(src, y);
    Point centre = kNoPoint;
    if (right.detected && left.detected) {
        centre.x = static_cast<uint16_t>((right.x + left.x) / 2);
        centre.y = static_cast<uint16_t>((right.y + left.y) / 2);
    } else if (right.detected) {
        centre.x = static_cast<uint16_t>(right.x / 2);
        centre.y = right.y;
    } else if (left.detected) {
        centre.x = static_cast<uint16_t>(left.x + (kWidth - left.x) / 2);
        centre.y = left.y;
    } else {
        return kNoPoint;
    }
    centre.detected = true;
    return centre;
}

Navigator::Point Navigator::getRoadPoint(Mask src, uint16_t y) {
    const Point right = getRightPosition(src, y);
    const Point left = getLeftPosition(src, y);
    if (right.detected && left.detected) {
        Point centre = kNoPoint;
        centre.x = static_cast<uint16_t>((right.x + left.x) / 2);
        centre.y = static_cast<uint16_t>((right.y + left.y) / 2);
        centre.detected = true;
        centre.isCenterPoint = true;
        return centre;
    }
    if (right.detected) {
        Point point = right;
        point.isRightPoint = true;
        return point;
    }
    if (left.detected) {
        Point point = left;
        point.isLeftPoint = true;
        return point;
    }
    return kNoPoint;
}

Navigator::Point Navigator::getStartingPoint(Mask src) {
    for (int y = kLastRow; y >= 1; --y) {
        const Point centre = getRoadCenter(src, static_cast<uint16_t>(y));
        if (centre.detected) {
            return centre;
        }
    }
    return kBottomCentre;
}

bool Navigator::isRoadEndDetected(Mask src, uint16_t y) {
    const Point right = getRightPosition(src, y);
    const Point left = getLeftPosition(src, y);
    if (right.detected && left.detected && right.x - left.x <= 5) {
        return true;
    }
    if (right.detected) {
        return right.x <= 2;
    }
    if (left.detected) {
        return left.x >= 316;
    }
    return false;
}

float Navigator::getRoadDiff(Point current, Point last) {
    const int x_Variation = current.x - last.x;
    const int y_Variation = current.y - last.y;
    if (x_Variation == 0 || y_Variation == 0) {
        return 0.0f;
    }
    return static_cast<float>(x_Variation) / static_cast<float>(y_Variation);
}

bool Navigator::isDifferentType(Point first, Point second) {
    if (first.isCenterPoint && second.isCenterPoint) {
        return false;
    }
    if (first.isRightPoint && second.isRightPoint) {
        return false;
    }
    if (first.isLeftPoint && second.isLeftPoint) {
        return false;
    }
    return true;
}

Navigator::SlopeWalk Navigator::walkSlope(Mask src, int bottom, int top) {
    SlopeWalk walk{0.0f, 0, 0};
    Point lastRoadPoint = kNoPoint;
    int y = bottom;
    // First phase: up to the first row with a road point of any type.
    for (; y >= top; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point roadCenter = getRoadCenter(src, row);
        const Point roadPoint = getRoadPoint(src, row);
        if (roadPoint.detected) {
            ++walk.hits;
            lastRoadPoint = roadPoint;
            lastPoint = roadCenter;
            break;
        }
        ++walk.rows;
    }
    // Second phase: slopes are summed between road points of one type only.
    for (--y; y >= top; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point roadCenter = getRoadCenter(src, row);
        const Point roadPoint = getRoadPoint(src, row);
        if (roadPoint.detected) {
            if (!isDifferentType(roadPoint, lastRoadPoint)) {
                walk.totalRoadDiff += getRoadDiff(roadPoint, lastRoadPoint);
                lastRoadPoint = roadPoint;
                lastPoint = roadCenter;
            }
            ++walk.hits;
            if (isRoadEndDetected(src, row)) {
                break;
            }
        }
        ++walk.rows;
    }
    lastPoint = startingPoint;
    return walk;
}

// The share of rows with a road point, in percent, must exceed `threshold`.
// With no row counted (only possible with hits) the share is infinite.
bool Navigator::SlopeWalk::isReliable(float threshold) const {
    if (rows == 0) {
        return true;
    }
    return static_cast<float>(hits) / static_cast<float>(rows) * 100.0f > threshold;
}

float Navigator::SlopeWalk::slope() const { return totalRoadDiff / static_cast<float>(hits) / 2.0f; }

uint16_t Navigator::getDirection(Mask src) {
    const SlopeWalk walk = walkSlope(src, kLastRow, 150);
    const float slope = walk.isReliable(27.0f) ? walk.slope() : 0.0f;
    return steeringFromSlope(slope);
}

uint16_t Navigator::steeringFromSlope(float slope) {
    if (slope == 0.0f) {
        return 1500;
    }
    if (static_cast<double>(slope) > 1.11) {
        return 1997;
    }
    if (static_cast<double>(slope) < -1.11) {
        return 1003;
    }
    return static_cast<uint16_t>(slope * 450.0f + 1500.0f);
}

void Navigator::drawDot(Image des, Point point) {
    if (point.y >= kHeight || point.x >= kWidth) {
        return;
    }
    uint8_t* pixel = des[point.y][point.x];
    pixel[0] = 0;
    pixel[1] = 0;
    pixel[2] = 255;
}

void Navigator::drawBigdot(Image des, Point point) {
    for (int y = point.y - 1; y <= point.y + 1; ++y) {
        for (int x = point.x - 1; x <= point.x + 1; ++x) {
            if (y < 0 || y >= kHeight || x < 0 || x >= kWidth) {
                continue;
            }
            des[y][x][0] = 0;
            des[y][x][1] = 255;
            des[y][x][2] = 0;
        }
    }
}

void Navigator::drawPath(const Image src, Image des) {
    const MaskBits mask(src);
    walkCentres(mask, [&](Point centre) {
        drawDot(des, centre);
        drawDot(des, getRightPosition(mask, centre.y));
        drawDot(des, getLeftPosition(mask, centre.y));
    });
}

// ---------------------------------------------------------------------------
// Frame analysis

CVinfo Navigator::getInfo(const Image display_buf, const Image yellow, const Image green, const Image red,
                          const Image white) {
    // The masks as bits, once per frame: the detectors read each many times.
    const MaskBits yellowMask(yellow);
    const MaskBits greenMask(green);
    const MaskBits redMask(red);
    const MaskBits whiteMask(white);

    startingPoint = getStartingPoint(yellowMask);

    CVinfo info{};
    info.direction = 1500;
    info.direction = getDirection(yellowMask);
    if (info.direction == 1997) {
        info.isLeftTurnDetected = true;
    } else if (info.direction == 1003) {
        info.isRightTurnDetected = true;
    }
    info.isLeftDetected = isLeftDetected(yellowMask);
    info.isRightDetected = isRightDetected(yellowMask);
    // With no yellow line to follow, steer by the white marking.
    if (!info.isLeftDetected && !info.isRightDetected) {
        info.direction = getDirection(whiteMask);
    }

    info.isDepartedLeft = isDepartedLeft(yellowMask);
    info.isDepartedRight = isDepartedRight(yellowMask);
    info.isLeftReinstation = isLeftReinstation(yellowMask);
    info.isRightReinstation = isRightReinstation(yellowMask);
    info.isRoadClose = isRoadClose(yellowMask, 40);
    info.isPathStraight = isPathStraight(yellowMask);
    info.isForwadPathExist = isForwadPathExist(yellowMask);
    info.isWhiteLineDetected_CV = isWhiteLineDetected_CV(yellowMask, whiteMask);
    info.isEmergency = isEmergency(redMask);
    info.isCarinFront_CV = isCarinFront_CV(yellowMask);
    info.isSideRoadClose = isRoadClose(yellowMask, 40);
    info.isSideRoadClose2 = isRoadClose(yellowMask, 80);
    info.exitDirection = getExitDirection(yellowMask);
    info.passNumber = getWidePass(yellowMask);
    info.isTrafficLightsGreen = isTrafficLightsGreen(greenMask);
    info.isTrafficLightsRed = isTrafficLightsRed(redMask);
    info.greenLightReply = greenLightReply(greenMask);
    info.isGreenLightRoadClose = isRoadClose(yellowMask, 60);
    info.isUpperSafezoneDetected = isSafezoneDetected(yellowMask, whiteMask, 79);
    info.isLowerSafezoneDetected = isSafezoneDetected(yellowMask, whiteMask, 169);
    info.isWhiteRightDetected = isRightDetected(whiteMask);
    info.isTunnelDetected = isTunnelDetected(display_buf);
    info.isDownHillDetected = isDownHillDetected(yellowMask);

    latchDeparture(info);
    return info;
}

// A departure stays reported from frame to frame until the car comes back
// from the other side: a right reinstation ends a left departure and a left
// reinstation a right one. While latched, the starting point is pinned to the
// edge the car left by.
void Navigator::latchDeparture(CVinfo& info) {
    if (info.isDepartedLeft) {
        departedFlag.isDepartedLeft = true;
    } else if (info.isDepartedRight) {
        departedFlag.isDepartedRight = true;
    }

    if (info.isRightReinstation) {
        departedFlag.isDepartedLeft = false;
    } else if (info.isLeftReinstation) {
        departedFlag.isDepartedRight = false;
    }

    if (departedFlag.isDepartedLeft) {
        info.isDepartedLeft = true;
        startingPoint = Point{319, 180, false, false, false, false};
    } else if (departedFlag.isDepartedRight) {
        info.isDepartedRight = true;
        startingPoint = Point{0, 180, false, false, false, false};
    }
}

// ---------------------------------------------------------------------------
// Lane events

Navigator::LineWalk Navigator::followLine(Mask src, bool (*matches)(const Point&), int top) {
    LineWalk walk{0, false};
    for (int y = kLastRow; y > top; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point roadCenter = getRoadCenter(src, row);
        const Point roadPoint = getRoadPoint(src, row);
        if (!matches(roadPoint)) {
            continue;
        }
        lastPoint = roadCenter;
        ++walk.matches;
        // The first match only starts the walk; a road end stops it from the second on.
        if (walk.matches > 1 && isRoadEndDetected(src, row)) {
            walk.endedAtRoadEnd = true;
            break;
        }
    }
    return walk;
}

// A road end met while following the line answers at once and leaves the
// search start on the last centre reached, for the detectors that follow.
bool Navigator::isLeftDetected(Mask src) {
    const LineWalk walk = followLine(src, isLeftOrCentre, 149);
    if (walk.endedAtRoadEnd) {
        return true;
    }
    lastPoint = startingPoint;
    return walk.matches > 8;
}

bool Navigator::isRightDetected(Mask src) {
    const LineWalk walk = followLine(src, isRightOrCentre, 149);
    if (walk.endedAtRoadEnd) {
        return true;
    }
    lastPoint = startingPoint;
    return walk.matches > 8;
}

bool Navigator::isPathStraight(Mask src) {
    const SlopeWalk walk = walkSlope(src, 148, 80);
    if (!walk.isReliable(62.0f)) {
        return false;
    }
    return std::fabs(static_cast<double>(walk.slope())) < 0.3;
}

bool Navigator::isRoadClose(Mask src, uint16_t distance) {
    return centreColumnStack(src, kHeight - distance);
}

bool Navigator::isForwadPathExist(Mask yellow) { return !centreColumnStack(yellow, 100); }

bool Navigator::isDepartedLeft(Mask yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    return point.y != 0 && point.x >= 318;
}

bool Navigator::isDepartedRight(Mask yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    return point.y != 0 && point.x <= 1;
}

bool Navigator::isLeftReinstation(Mask yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    for (int x = 0; x <= 4; ++x) {
        if (yellow.test(kLastRow, x)) {
            return false;
        }
    }
    return point.y != 0 && point.x <= 79;
}

bool Navigator::isRightReinstation(Mask yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    for (int x = kLastColumn; x >= 315; --x) {
        if (yellow.test(kLastRow, x)) {
            return false;
        }
    }
    return point.y != 0 && point.x >= 240;
}

bool Navigator::isWhiteLineDetected_CV(Mask yellow, Mask white) {
    int32_t count = 0;
    walkCentres(yellow, [&](Point centre) {
        if (white.test(centre.y, centre.x)) {
            ++count;
        }
    });
    return count > 10;
}

bool Navigator::isBothSideDetected(Mask yellow, uint16_t y) {
    return getRightPosition(yellow, y).detected && getLeftPosition(yellow, y).detected;
}

bool Navigator::isDownHillDetected(Mask yellow) {
    int y = kLastRow;
    while (y >= 50 && !isBothSideDetected(yellow, static_cast<uint16_t>(y))) {
        --y;
    }
    const Point right = getRightPosition(yellow, static_cast<uint16_t>(y));
    const Point left = getLeftPosition(yellow, static_cast<uint16_t>(y));
    return right.x - left.x <= 44;
}

// ---------------------------------------------------------------------------
// Traffic lights

bool Navigator::isTrafficLightsGreen(Mask green) {
    const uint16_t count = static_cast<uint16_t>(green.countAlongRows(0, 90 * kWidth - 1));
    return count > 80;
}

bool Navigator::isTrafficLightsRed(Mask red) {
    const uint16_t count = static_cast<uint16_t>(red.countAlongRows(0, 90 * kWidth - 1));
    return count > 80;
}

int Navigator::getGreenHeight(Mask green) {
    uint16_t sum = 0;
    int count = 0;
    for (int y = 0; y < kHeight; ++y) {
        if (green.countInRow(y) <= 10) {
            continue;
        }
        sum = static_cast<uint16_t>(sum + y);
        ++count;
    }
    if (count == 0) {
        return 0;
    }
    return static_cast<int>(static_cast<float>(sum) / static_cast<float>(count));
}

Navigator::Point Navigator::getLeftGreenPoint(Mask green, uint16_t greenHeight) {
    if (greenHeight >= kHeight || green.countInRow(greenHeight) <= 10) {
        return kNoPoint;
    }
    Point point = kNoPoint;
    point.x = static_cast<uint16_t>(green.nextInRow(greenHeight, 0));
    point.y = greenHeight;
    return point;
}

// The first gap after the eleventh set pixel of the row, column 0 aside.
Navigator::Point Navigator::getRightGreenPoint(Mask green, uint16_t greenHeight) {
    int count = 0;
    for (int x = 0; x < kWidth; ++x) {
        if (!green.test(greenHeight, x)) {
            if (count > 10) {
                return Point{static_cast<uint16_t>(x), greenHeight, false, false, false, false};
            }
        } else if (x >= 1) {
            ++count;
        }
    }
    return kNoPoint;
}

// An upper edge is a set pixel whose five pixels directly above are unset;
// the topmost one over columns leftPoint.x to rightPoint.x - 1, rows
// greenHeight up to 6, or greenHeight itself.
uint16_t Navigator::getGreenUp(Mask green, uint16_t greenHeight, Point leftPoint, Point rightPoint) {
    for (int y = 6; y < greenHeight; ++y) {
        for (int k = 0; k < kWords; ++k) {
            const uint64_t columns = columnRange(k, leftPoint.x, rightPoint.x - 1);
            uint64_t edges = green.word(y, k) & columns;
            for (int i = 1; i <= 5 && edges != 0; ++i) {
                edges &= ~green.word(y - i, k);
            }
            if (edges != 0) {
                return static_cast<uint16_t>(y);
            }
        }
    }
    return greenHeight;
}

// The mirror image: the lowest set pixel with five unset pixels directly
// below, rows greenHeight down to 174.
uint16_t Navigator::getGreenDown(Mask green, uint16_t greenHeight, Point leftPoint, Point rightPoint) {
    for (int y = 174; y > greenHeight; --y) {
        for (int k = 0; k < kWords; ++k) {
            const uint64_t columns = columnRange(k, leftPoint.x, rightPoint.x - 1);
            uint64_t edges = green.word(y, k) & columns;
            for (int i = 1; i <= 5 && edges != 0; ++i) {
                edges &= ~green.word(y + i, k);
            }
            if (edges != 0) {
                return static_cast<uint16_t>(y);
            }
        }
    }
    return greenHeight;
}

// The middle of the two edges lies at most two rows below the mean row.
bool Navigator::isGreenLightReliable(uint16_t y_down, uint16_t y_up, uint16_t greenHeight) {
    return y_down + y_up - 2 * greenHeight <= 4;
}

uint8_t Navigator::greenLightReply(Mask green) {
    const uint16_t greenHeight = static_cast<uint16_t>(getGreenHeight(green));
    if (greenHeight == 0) {
        return 0;
    }
    const Point leftPoint = getLeftGreenPoint(green, greenHeight);
    const Point rightPoint = getRightGreenPoint(green, greenHeight);
    if (leftPoint.x == 0 || rightPoint.x == 0) {
        return 0;
    }
    const int greenCenter = (leftPoint.x + rightPoint.x) / 2;
    const uint16_t y_up = getGreenUp(green, greenHeight, leftPoint, rightPoint);
    const uint16_t y_down = getGreenDown(green, greenHeight, leftPoint, rightPoint);
    if (!isGreenLightReliable(y_down, y_up, greenHeight)) {
        return 0;
    }
    int filled = 0;
    for (int y = y_down; y > y_up; --y) {
        if (green.test(y, greenCenter)) {
            ++filled;
        }
    }
    // More than two gaps on the middle column.
    return filled < y_down - y_up - 2 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Obstacle and zone detectors

bool Navigator::isEmergency(Mask red) {
    const int32_t count = red.countAlongRows(0, kPixels - 1);
    std::printf("temp : %d\r\n", count);
    return count > 6000;
}

// Neither kind of lane line can be followed on more than two rows of the
// lower half: something in front hides them.
bool Navigator::isCarinFront_CV(Mask yellow) {
    int number = 0;
    const LineWalk leftLine = followLine(yellow, isLeftOrCentre, 90);
    lastPoint = startingPoint;
    std::printf("right : %d ", leftLine.matches);
    if (leftLine.matches <= 2) {
        ++number;
    }

    const LineWalk rightLine = followLine(yellow, isRightOrCentre, 90);
    lastPoint = startingPoint;
    std::printf("left : %d\r\n", rightLine.matches);
    if (rightLine.matches <= 2) {
        ++number;
    }
    return number == 2;
}

// A column is open when no vertical stack of three set pixels stands on it
// with its foot between rows 179 and 80.
uint16_t Navigator::getExitDirection(Mask yellow) {
    int32_t sum = 0;
    int32_t count = 0;
    for (int k = 0; k < kWords; ++k) {
        uint64_t closed = 0;
        for (int y = kLastRow; y >= 80; --y) {
            closed |= stackFeet(yellow, y, k);
        }
        for (uint64_t open = ~closed; open != 0; open &= open - 1) {
            sum += 64 * k + __builtin_ctzll(open);
            ++count;
        }
    }
    if (count == 0) {
        return 1500;
    }
    return static_cast<uint16_t>(1980 - 3 * (sum / count));
}

// Columns with a stack foot on rows 179 to 1. The stack test on row 1 reaches
// above the picture; that sample is unset.
uint16_t Navigator::getWidePass(Mask yellow) {
    uint16_t columns = 0;
    for (int k = 0; k < kWords; ++k) {
        uint64_t marked = 0;
        for (int y = kLastRow; y >= 1; --y) {
            marked |= stackFeet(yellow, y, k);
        }
        columns = static_cast<uint16_t>(columns + popcount64(marked));
    }
    return columns;
}

// Counts the changes from yellow to white and back along each row, starting
// with the first yellow; the expected colour carries over from row to row.
bool Navigator::isSafezoneDetected(Mask yellow, Mask white, uint16_t line) {
    // Columns 0 to 318 are looked at: column 319 never changes the colour.
    constexpr int kEnd = kLastColumn;
    bool awaitingYellow = true;  // the first change is to yellow
    const int threshold = 10;
    for (int y = line; y <= 178; ++y) {
        int temp = 0;
        int x = 0;
        while (true) {
            if (awaitingYellow) {
                x = yellow.nextInRow(y, x);
                if (x >= kEnd) {
                    break;
                }
                // The same pixel is then tested for white.
            } else {
                x = white.nextInRow(y, x);
                if (x >= kEnd) {
                    break;
                }
                ++x;  // yellow is tested first on a pixel: the next one comes next
            }
            ++temp;
            awaitingYellow = !awaitingYellow;
        }
        if (temp > threshold) {
            return true;
        }
    }
    return false;
}

bool Navigator::isTunnelDetected(ConstImageRows display_buf) {
    int count = 0;
    for (int y = 0; y < kHeight; ++y) {
        const uint8_t* bytes = display_buf[y][0];
        // Per-lane counts stay below 256 over 20 groups of eight pixels.
        for (int half = 0; half < 2; ++half) {
            uint64_t lanes = 0;
            for (int i = 0; i < 20; ++i, bytes += 8 * IMAGE_CHANNELS) {
                const uint64_t dark[3] = {bytesBelow(load64(bytes), 50), bytesBelow(load64(bytes + 8), 50),
                                          bytesBelow(load64(bytes + 16), 50)};
                lanes += pixelLanes(dark, 2) >> 7;
            }
            count += static_cast<int>((lanes * 0x0101010101010101ULL) >> 56);
        }
    }
    return count > 3500;
}
