#include "cv.h"

#include <cmath>
#include <cstdio>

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

// Mask pixels are set when their first byte is non-zero; everything outside
// the picture counts as unset.
inline bool isSet(ConstImageRows img, int y, int x) {
    if (y < 0 || y >= kHeight || x < 0 || x >= kWidth) return false;
    return img[y][x][0] != 0;
}

// The line windows read the mask as one run of pixels, row after row: a sample
// past the right edge is taken from the start of the next row and one before
// the left edge from the end of the row above. Samples past the last pixel of
// the picture or before its first are unset.
inline bool isSetAlongRows(ConstImageRows img, int index) {
    if (index < 0 || index >= kPixels) return false;
    return img[index / kWidth][index % kWidth][0] != 0;
}

// Set pixels among the ten that follow pixel `index` in direction `step` (+1 or -1).
inline int windowHits(ConstImageRows img, int index, int step) {
    int hits = 0;
    for (int i = 1; i <= 10; ++i) {
        if (isSetAlongRows(img, index + step * i)) ++hits;
    }
    return hits;
}

// Set pixels among the `count` pixels directly above (step -1) or below (step +1) pixel (y, x).
inline int columnHits(ConstImageRows img, int y, int x, int step, int count) {
    int hits = 0;
    for (int i = 1; i <= count; ++i) {
        if (isSet(img, y + step * i, x)) ++hits;
    }
    return hits;
}

// A pixel with the two pixels above it also set: the foot of a vertical stack.
inline bool isStackFoot(ConstImageRows img, int y, int x) {
    return isSet(img, y, x) && isSet(img, y - 1, x) && isSet(img, y - 2, x);
}

// Yellow on the centre column from row 179 up to row `top`: every set pixel
// adds the set pixels among the ten above it to one counter for the whole scan.
bool centreColumnStack(ConstImageRows src, int top) {
    uint8_t hits = 0;
    for (int y = kLastRow; y >= top && y >= 0; --y) {
        if (!isSet(src, y, kCentreColumn)) continue;
        hits = static_cast<uint8_t>(hits + columnHits(src, y, kCentreColumn, -1, 10));
        if (hits > 5) return true;
    }
    return false;
}

int setPixelsInRows(ConstImageRows img, int firstRow, int lastRow) {
    int count = 0;
    for (int y = firstRow; y <= lastRow; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (img[y][x][0] != 0) ++count;
        }
    }
    return count;
}

int setPixelsInRow(ConstImageRows img, int y) { return setPixelsInRows(img, y, y); }

bool isLeftOrCentre(const Navigator::Point& p) { return p.isLeftPoint || p.isCenterPoint; }
bool isRightOrCentre(const Navigator::Point& p) { return p.isRightPoint || p.isCenterPoint; }

}  // namespace

// From the bottom row up, every row with a road centre is handed to `visit`,
// until a road end.
template <typename Visit>
void Navigator::walkCentres(ConstImageRows src, Visit visit) {
    for (int y = kLastRow; y >= 1; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point centre = getRoadCenter(src, row);
        if (!centre.detected) continue;
        visit(centre);
        lastPoint = centre;
        if (isRoadEndDetected(src, row)) break;
    }
    lastPoint = startingPoint;
}

Navigator::Navigator() : lastPoint(kBottomCentre), startingPoint(kBottomCentre), departedFlag{false, false} {}

// ---------------------------------------------------------------------------
// Road geometry

// The hit counter is shared by all candidates of the row: pixels seen next to
// rejected candidates still count towards a later one.
Navigator::Point Navigator::getRightPosition(ConstImageRows src, uint16_t y) {
    int hits = 0;
    for (int x = lastPoint.x; x <= kLastColumn; ++x) {
        if (!isSet(src, y, x)) continue;
        hits += windowHits(src, y * kWidth + x, +1);
        if (hits > 7) return Point{static_cast<uint16_t>(x), y, true, false, false, false};
    }
    return kNoPoint;
}

Navigator::Point Navigator::getLeftPosition(ConstImageRows src, uint16_t y) {
    int hits = 0;
    const int start = lastPoint.x < kLastColumn ? lastPoint.x : kLastColumn;
    for (int x = start; x >= 1; --x) {
        if (!isSet(src, y, x)) continue;
        hits += windowHits(src, y * kWidth + x, -1);
        if (hits > 7) return Point{static_cast<uint16_t>(x), y, true, false, false, false};
    }
    return kNoPoint;
}

Navigator::Point Navigator::getRoadCenter(ConstImageRows src, uint16_t y) {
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

Navigator::Point Navigator::getRoadPoint(ConstImageRows src, uint16_t y) {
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

Navigator::Point Navigator::getStartingPoint(ConstImageRows src) {
    for (int y = kLastRow; y >= 1; --y) {
        const Point centre = getRoadCenter(src, static_cast<uint16_t>(y));
        if (centre.detected) return centre;
    }
    return kBottomCentre;
}

bool Navigator::isRoadEndDetected(ConstImageRows src, uint16_t y) {
    const Point right = getRightPosition(src, y);
    const Point left = getLeftPosition(src, y);
    if (right.detected && left.detected && right.x - left.x <= 5) return true;
    if (right.detected) return right.x <= 2;
    if (left.detected) return left.x >= 316;
    return false;
}

float Navigator::getRoadDiff(Point current, Point last) {
    const int x_Variation = current.x - last.x;
    const int y_Variation = current.y - last.y;
    if (x_Variation == 0 || y_Variation == 0) return 0.0f;
    return static_cast<float>(x_Variation) / static_cast<float>(y_Variation);
}

bool Navigator::isDifferentType(Point first, Point second) {
    if (first.isCenterPoint && second.isCenterPoint) return false;
    if (first.isRightPoint && second.isRightPoint) return false;
    if (first.isLeftPoint && second.isLeftPoint) return false;
    return true;
}

Navigator::SlopeWalk Navigator::walkSlope(ConstImageRows src, int bottom, int top) {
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
            if (isRoadEndDetected(src, row)) break;
        }
        ++walk.rows;
    }
    lastPoint = startingPoint;
    return walk;
}

// The share of rows with a road point, in percent, must exceed `threshold`.
// With no row counted (only possible with hits) the share is infinite.
bool Navigator::SlopeWalk::isReliable(float threshold) const {
    if (rows == 0) return true;
    return static_cast<float>(hits) / static_cast<float>(rows) * 100.0f > threshold;
}

float Navigator::SlopeWalk::slope() const { return totalRoadDiff / static_cast<float>(hits) / 2.0f; }

uint16_t Navigator::getDirection(ConstImageRows src) {
    const SlopeWalk walk = walkSlope(src, kLastRow, 150);
    const float slope = walk.isReliable(27.0f) ? walk.slope() : 0.0f;
    return steeringFromSlope(slope);
}

uint16_t Navigator::steeringFromSlope(float slope) {
    if (slope == 0.0f) return 1500;
    if (static_cast<double>(slope) > 1.11) return 1997;
    if (static_cast<double>(slope) < -1.11) return 1003;
    return static_cast<uint16_t>(slope * 450.0f + 1500.0f);
}

void Navigator::drawDot(Image des, Point point) {
    if (point.y >= kHeight || point.x >= kWidth) return;
    uint8_t* pixel = des[point.y][point.x];
    pixel[0] = 0;
    pixel[1] = 0;
    pixel[2] = 255;
}

void Navigator::drawBigdot(Image des, Point point) {
    for (int y = point.y - 1; y <= point.y + 1; ++y) {
        for (int x = point.x - 1; x <= point.x + 1; ++x) {
            if (y < 0 || y >= kHeight || x < 0 || x >= kWidth) continue;
            des[y][x][0] = 0;
            des[y][x][1] = 255;
            des[y][x][2] = 0;
        }
    }
}

void Navigator::drawPath(const Image src, Image des) {
    walkCentres(src, [&](Point centre) {
        drawDot(des, centre);
        drawDot(des, getRightPosition(src, centre.y));
        drawDot(des, getLeftPosition(src, centre.y));
    });
}

// ---------------------------------------------------------------------------
// Frame analysis

CVinfo Navigator::getInfo(const Image display_buf, const Image yellow, const Image green, const Image red,
                          const Image white) {
    startingPoint = getStartingPoint(yellow);

    CVinfo info{};
    info.direction = 1500;
    info.direction = getDirection(yellow);
    if (info.direction == 1997) {
        info.isLeftTurnDetected = true;
    } else if (info.direction == 1003) {
        info.isRightTurnDetected = true;
    }
    info.isLeftDetected = isLeftDetected(yellow);
    info.isRightDetected = isRightDetected(yellow);
    // With no yellow line to follow, steer by the white marking.
    if (!info.isLeftDetected && !info.isRightDetected) info.direction = getDirection(white);

    info.isDepartedLeft = isDepartedLeft(yellow);
    info.isDepartedRight = isDepartedRight(yellow);
    info.isLeftReinstation = isLeftReinstation(yellow);
    info.isRightReinstation = isRightReinstation(yellow);
    info.isRoadClose = isRoadClose(yellow, 40);
    info.isPathStraight = isPathStraight(yellow);
    info.isForwadPathExist = isForwadPathExist(yellow);
    info.isWhiteLineDetected_CV = isWhiteLineDetected_CV(yellow, white);
    info.isEmergency = isEmergency(red);
    info.isCarinFront_CV = isCarinFront_CV(yellow);
    info.isSideRoadClose = isRoadClose(yellow, 40);
    info.isSideRoadClose2 = isRoadClose(yellow, 80);
    info.exitDirection = getExitDirection(yellow);
    info.passNumber = getWidePass(yellow);
    info.isTrafficLightsGreen = isTrafficLightsGreen(green);
    info.isTrafficLightsRed = isTrafficLightsRed(red);
    info.greenLightReply = greenLightReply(green);
    info.isGreenLightRoadClose = isRoadClose(yellow, 60);
    info.isUpperSafezoneDetected = isSafezoneDetected(yellow, white, 79);
    info.isLowerSafezoneDetected = isSafezoneDetected(yellow, white, 169);
    info.isWhiteRightDetected = isRightDetected(white);
    info.isTunnelDetected = isTunnelDetected(display_buf);
    info.isDownHillDetected = isDownHillDetected(yellow);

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

Navigator::LineWalk Navigator::followLine(ConstImageRows src, bool (*matches)(const Point&), int top) {
    LineWalk walk{0, false};
    for (int y = kLastRow; y > top; --y) {
        const uint16_t row = static_cast<uint16_t>(y);
        const Point roadCenter = getRoadCenter(src, row);
        const Point roadPoint = getRoadPoint(src, row);
        if (!matches(roadPoint)) continue;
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
bool Navigator::isLeftDetected(ConstImageRows src) {
    const LineWalk walk = followLine(src, isLeftOrCentre, 149);
    if (walk.endedAtRoadEnd) return true;
    lastPoint = startingPoint;
    return walk.matches > 8;
}

bool Navigator::isRightDetected(ConstImageRows src) {
    const LineWalk walk = followLine(src, isRightOrCentre, 149);
    if (walk.endedAtRoadEnd) return true;
    lastPoint = startingPoint;
    return walk.matches > 8;
}

bool Navigator::isPathStraight(ConstImageRows src) {
    const SlopeWalk walk = walkSlope(src, 148, 80);
    if (!walk.isReliable(62.0f)) return false;
    return std::fabs(static_cast<double>(walk.slope())) < 0.3;
}

bool Navigator::isRoadClose(ConstImageRows src, uint16_t distance) {
    return centreColumnStack(src, kHeight - distance);
}

bool Navigator::isForwadPathExist(ConstImageRows yellow) { return !centreColumnStack(yellow, 100); }

bool Navigator::isDepartedLeft(ConstImageRows yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    return point.y != 0 && point.x >= 318;
}

bool Navigator::isDepartedRight(ConstImageRows yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    return point.y != 0 && point.x <= 1;
}

bool Navigator::isLeftReinstation(ConstImageRows yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    for (int x = 0; x <= 4; ++x) {
        if (isSet(yellow, kLastRow, x)) return false;
    }
    return point.y != 0 && point.x <= 79;
}

bool Navigator::isRightReinstation(ConstImageRows yellow) {
    const Point point = getRoadPoint(yellow, kLastRow);
    for (int x = kLastColumn; x >= 315; --x) {
        if (isSet(yellow, kLastRow, x)) return false;
    }
    return point.y != 0 && point.x >= 240;
}

bool Navigator::isWhiteLineDetected_CV(ConstImageRows yellow, ConstImageRows white) {
    int32_t count = 0;
    walkCentres(yellow, [&](Point centre) {
        if (isSet(white, centre.y, centre.x)) ++count;
    });
    return count > 10;
}

bool Navigator::isBothSideDetected(ConstImageRows yellow, uint16_t y) {
    return getRightPosition(yellow, y).detected && getLeftPosition(yellow, y).detected;
}

bool Navigator::isDownHillDetected(ConstImageRows yellow) {
    int y = kLastRow;
    while (y >= 50 && !isBothSideDetected(yellow, static_cast<uint16_t>(y))) --y;
    const Point right = getRightPosition(yellow, static_cast<uint16_t>(y));
    const Point left = getLeftPosition(yellow, static_cast<uint16_t>(y));
    return right.x - left.x <= 44;
}

// ---------------------------------------------------------------------------
// Traffic lights

bool Navigator::isTrafficLightsGreen(ConstImageRows green) {
    const uint16_t count = static_cast<uint16_t>(setPixelsInRows(green, 0, 89));
    return count > 80;
}

bool Navigator::isTrafficLightsRed(ConstImageRows red) {
    const uint16_t count = static_cast<uint16_t>(setPixelsInRows(red, 0, 89));
    return count > 80;
}

int Navigator::getGreenHeight(ConstImageRows green) {
    uint16_t sum = 0;
    int count = 0;
    for (int y = 0; y < kHeight; ++y) {
        if (setPixelsInRow(green, y) <= 10) continue;
        sum = static_cast<uint16_t>(sum + y);
        ++count;
    }
    if (count == 0) return 0;
    return static_cast<int>(static_cast<float>(sum) / static_cast<float>(count));
}

Navigator::Point Navigator::getLeftGreenPoint(ConstImageRows green, uint16_t greenHeight) {
    if (greenHeight >= kHeight || setPixelsInRow(green, greenHeight) <= 10) return kNoPoint;
    Point point = kNoPoint;
    point.y = greenHeight;
    for (int x = 0; x < kWidth; ++x) {
        if (green[greenHeight][x][0] != 0) {
            point.x = static_cast<uint16_t>(x);
            break;
        }
    }
    return point;
}

// The first gap after the eleventh set pixel of the row, column 0 aside.
Navigator::Point Navigator::getRightGreenPoint(ConstImageRows green, uint16_t greenHeight) {
    int count = 0;
    for (int x = 0; x < kWidth; ++x) {
        if (!isSet(green, greenHeight, x)) {
            if (count > 10) return Point{static_cast<uint16_t>(x), greenHeight, false, false, false, false};
        } else if (x >= 1) {
            ++count;
        }
    }
    return kNoPoint;
}

uint16_t Navigator::getGreenUp(ConstImageRows green, uint16_t greenHeight, Point leftPoint,
                               Point rightPoint) {
    uint16_t y_up = greenHeight;
    for (int x = leftPoint.x; x < rightPoint.x; ++x) {
        for (int y = greenHeight; y >= 6; --y) {
            if (isSet(green, y, x) && columnHits(green, y, x, -1, 5) == 0 && y < y_up) {
                y_up = static_cast<uint16_t>(y);
            }
        }
    }
    return y_up;
}

uint16_t Navigator::getGreenDown(ConstImageRows green, uint16_t greenHeight, Point leftPoint,
                                 Point rightPoint) {
    uint16_t y_down = greenHeight;
    for (int x = leftPoint.x; x < rightPoint.x; ++x) {
        for (int y = greenHeight; y <= 174; ++y) {
            if (isSet(green, y, x) && columnHits(green, y, x, +1, 5) == 0 && y > y_down) {
                y_down = static_cast<uint16_t>(y);
            }
        }
    }
    return y_down;
}

// The middle of the two edges lies at most two rows below the mean row.
bool Navigator::isGreenLightReliable(uint16_t y_down, uint16_t y_up, uint16_t greenHeight) {
    return y_down + y_up - 2 * greenHeight <= 4;
}

uint8_t Navigator::greenLightReply(ConstImageRows green) {
    const uint16_t greenHeight = static_cast<uint16_t>(getGreenHeight(green));
    if (greenHeight == 0) return 0;
    const Point leftPoint = getLeftGreenPoint(green, greenHeight);
    const Point rightPoint = getRightGreenPoint(green, greenHeight);
    if (leftPoint.x == 0 || rightPoint.x == 0) return 0;
    const int greenCenter = (leftPoint.x + rightPoint.x) / 2;
    const uint16_t y_up = getGreenUp(green, greenHeight, leftPoint, rightPoint);
    const uint16_t y_down = getGreenDown(green, greenHeight, leftPoint, rightPoint);
    if (!isGreenLightReliable(y_down, y_up, greenHeight)) return 0;
    int filled = 0;
    for (int y = y_down; y > y_up; --y) {
        if (isSet(green, y, greenCenter)) ++filled;
    }
    // More than two gaps on the middle column.
    return filled < y_down - y_up - 2 ? 1 : 2;
}

// ---------------------------------------------------------------------------
// Obstacle and zone detectors

bool Navigator::isEmergency(ConstImageRows red) {
    const int32_t count = setPixelsInRows(red, 0, kLastRow);
    std::printf("temp : %d\r\n", count);
    return count > 6000;
}

// Neither kind of lane line can be followed on more than two rows of the
// lower half: something in front hides them.
bool Navigator::isCarinFront_CV(ConstImageRows yellow) {
    int number = 0;
    const LineWalk leftLine = followLine(yellow, isLeftOrCentre, 90);
    lastPoint = startingPoint;
    std::printf("right : %d ", leftLine.matches);
    if (leftLine.matches <= 2) ++number;

    const LineWalk rightLine = followLine(yellow, isRightOrCentre, 90);
    lastPoint = startingPoint;
    std::printf("left : %d\r\n", rightLine.matches);
    if (rightLine.matches <= 2) ++number;
    return number == 2;
}

// A column is open when no vertical stack of three set pixels stands on it
// with its foot between rows 179 and 80.
uint16_t Navigator::getExitDirection(ConstImageRows yellow) {
    int32_t sum = 0;
    int32_t count = 0;
    for (int x = 0; x < kWidth; ++x) {
        int y = kLastRow;
        while (y >= 80 && !isStackFoot(yellow, y, x)) --y;
        if (y >= 80) continue;
        sum += x;
        ++count;
    }
    if (count == 0) return 1500;
    return static_cast<uint16_t>(1980 - 3 * (sum / count));
}

// The stack test on row 1 reaches above the picture; that sample is unset.
uint16_t Navigator::getWidePass(ConstImageRows yellow) {
    uint16_t columns = 0;
    for (int x = 0; x < kWidth; ++x) {
        for (int y = kLastRow; y >= 1; --y) {
            if (isStackFoot(yellow, y, x)) {
                ++columns;
                break;
            }
        }
    }
    return columns;
}

// Counts the changes from yellow to white and back along each row, starting
// with the first yellow; the expected colour carries over from row to row.
bool Navigator::isSafezoneDetected(ConstImageRows yellow, ConstImageRows white, uint16_t line) {
    bool yellowDetected = false;
    bool whiteDetected = true;
    const int threshold = 10;
    int temp = 0;
    for (int y = line; y <= 178; ++y) {
        for (int x = 0; x <= 318; ++x) {
            if (whiteDetected && yellow[y][x][0] != 0) {
                ++temp;
                yellowDetected = true;
                whiteDetected = false;
            }
            if (yellowDetected && white[y][x][0] != 0) {
                ++temp;
                yellowDetected = false;
                whiteDetected = true;
            }
        }
        if (temp > threshold) return true;
        temp = 0;
    }
    return false;
}

bool Navigator::isTunnelDetected(ConstImageRows display_buf) {
    int count = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            if (display_buf[y][x][2] <= 49) ++count;
        }
    }
    return count > 3500;
}
