// Road scene analysis: turns the colour masks of one camera frame into the
// frame's CVinfo (lane geometry, steering value, lane and scene events).
#ifndef TRACKPILOT_CV_H
#define TRACKPILOT_CV_H

#include <cstdint>

#include "system_management.h"

// A read-only Image parameter: the masks and the camera frame are never written.
typedef const uint8_t (*ConstImageRows)[IMAGE_WIDTH][IMAGE_CHANNELS];

// One bit per pixel of a colour mask (set when byte 0 is non-zero), row
// after row: bit x of row y is bit y * 320 + x of the run. Every row
// search, window and count of a frame reads these bits instead of the
// three-byte pixels. Reads outside the picture give unset pixels.
class MaskBits {
public:
    explicit MaskBits(ConstImageRows mask);
    bool test(int y, int x) const;
    // Set pixels from index `first` to `last` of the run, both included.
    int countAlongRows(int first, int last) const;
    int countInRow(int y) const;
    // First set column at or right of x on row y; 320 if none.
    int nextInRow(int y, int x) const;
    // Last set column at or left of x on row y; -1 if none.
    int prevInRow(int y, int x) const;
    // Columns 64k to 64k + 63 of row y; a row outside the picture is empty.
    uint64_t word(int y, int k) const;

    static constexpr int kWordsPerRow = IMAGE_WIDTH / 64;

private:
    uint64_t words_[kWordsPerRow * IMAGE_HEIGHT];
};

class Navigator {
public:
    struct Point {
        uint16_t x;
        uint16_t y;
        bool detected;
        bool isCenterPoint;  // midway between a left and a right line of one row
        bool isRightPoint;   // a right line found without a left one
        bool isLeftPoint;    // a left line found without a right one
    };

    struct DepartedFlag {
        bool isDepartedLeft;
        bool isDepartedRight;
    };

    Navigator();

    // One call per frame. Not safe for concurrent use: it moves the search
    // start, the starting point and the departure latch.
    CVinfo getInfo(const Image display_buf, const Image yellow, const Image green, const Image red,
                   const Image white);
    // Marks the road centre and both line positions of every row walked in
    // mask `src` as red pixels of `des`.
    void drawPath(const Image src, Image des);

private:
    // Tests reach the detectors through this accessor (tests/cv).
    friend struct NavigatorProbe;

    typedef const MaskBits& Mask;

    // A walk up the picture summing the slope between road points of one type.
    struct SlopeWalk {
        float totalRoadDiff;
        uint8_t hits;  // rows with a road point
        uint8_t rows;  // rows walked, the one that ended the walk aside
        bool isReliable(float threshold) const;
        float slope() const;
    };
    // A walk up the picture following the rows whose road point matches.
    struct LineWalk {
        int matches;
        bool endedAtRoadEnd;
    };

    // Walks up the picture. Each accepted row moves lastPoint to its road
    // centre, so the next row's searches start from there.
    SlopeWalk walkSlope(Mask src, int bottom, int top);
    LineWalk followLine(Mask src, bool (*matches)(const Point&), int top);
    template <typename Visit>
    void walkCentres(Mask src, Visit visit);
    void latchDeparture(CVinfo& info);

    // Road geometry.
    Point getRightPosition(Mask src, uint16_t y);
    Point getLeftPosition(Mask src, uint16_t y);
    Point getRoadCenter(Mask src, uint16_t y);
    Point getRoadPoint(Mask src, uint16_t y);
    Point getStartingPoint(Mask src);
    bool isRoadEndDetected(Mask src, uint16_t y);
    static float getRoadDiff(Point current, Point last);
    static bool isDifferentType(Point first, Point second);
    uint16_t getDirection(Mask src);
    static uint16_t steeringFromSlope(float slope);
    static void drawDot(Image des, Point point);
    static void drawBigdot(Image des, Point point);

    // Lane events.
    bool isLeftDetected(Mask src);
    bool isRightDetected(Mask src);
    bool isPathStraight(Mask src);
    static bool isRoadClose(Mask src, uint16_t distance);
    static bool isForwadPathExist(Mask yellow);
    bool isDepartedLeft(Mask yellow);
    bool isDepartedRight(Mask yellow);
    bool isLeftReinstation(Mask yellow);
    bool isRightReinstation(Mask yellow);
    bool isWhiteLineDetected_CV(Mask yellow, Mask white);
    bool isBothSideDetected(Mask yellow, uint16_t y);
    bool isDownHillDetected(Mask yellow);

    // Traffic lights.
    static bool isTrafficLightsGreen(Mask green);
    static bool isTrafficLightsRed(Mask red);
    static uint8_t greenLightReply(Mask green);
    static int getGreenHeight(Mask green);
    static Point getLeftGreenPoint(Mask green, uint16_t greenHeight);
    static Point getRightGreenPoint(Mask green, uint16_t greenHeight);
    static uint16_t getGreenUp(Mask green, uint16_t greenHeight, Point leftPoint, Point rightPoint);
    static uint16_t getGreenDown(Mask green, uint16_t greenHeight, Point leftPoint, Point rightPoint);
    static bool isGreenLightReliable(uint16_t y_down, uint16_t y_up, uint16_t greenHeight);

    // Obstacle and zone detectors.
    static bool isEmergency(Mask red);
    bool isCarinFront_CV(Mask yellow);
    static uint16_t getExitDirection(Mask yellow);
    static uint16_t getWidePass(Mask yellow);
    static bool isSafezoneDetected(Mask yellow, Mask white, uint16_t line);
    static bool isTunnelDetected(ConstImageRows display_buf);

    Point lastPoint;            // where the line searches of a row start
    Point startingPoint;        // the road centre nearest the bottom, found per frame
    DepartedFlag departedFlag;  // lane-departure latch, kept across frames
};

#endif
