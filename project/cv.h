// Road scene analysis: turns the colour masks of one camera frame into the
// frame's CVinfo (lane geometry, steering value, lane and scene events).
#ifndef TRACKPILOT_CV_H
#define TRACKPILOT_CV_H

#include <cstdint>

#include "system_management.h"

// A read-only Image parameter: the masks and the camera frame are never written.
typedef const uint8_t (*ConstImageRows)[IMAGE_WIDTH][IMAGE_CHANNELS];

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
    SlopeWalk walkSlope(ConstImageRows src, int bottom, int top);
    LineWalk followLine(ConstImageRows src, bool (*matches)(const Point&), int top);
    template <typename Visit>
    void walkCentres(ConstImageRows src, Visit visit);
    void latchDeparture(CVinfo& info);

    // Road geometry.
    Point getRightPosition(ConstImageRows src, uint16_t y);
    Point getLeftPosition(ConstImageRows src, uint16_t y);
    Point getRoadCenter(ConstImageRows src, uint16_t y);
    Point getRoadPoint(ConstImageRows src, uint16_t y);
    Point getStartingPoint(ConstImageRows src);
    bool isRoadEndDetected(ConstImageRows src, uint16_t y);
    static float getRoadDiff(Point current, Point last);
    static bool isDifferentType(Point first, Point second);
    uint16_t getDirection(ConstImageRows src);
    static uint16_t steeringFromSlope(float slope);
    static void drawDot(Image des, Point point);
    static void drawBigdot(Image des, Point point);

    // Lane events.
    bool isLeftDetected(ConstImageRows src);
    bool isRightDetected(ConstImageRows src);
    bool isPathStraight(ConstImageRows src);
    static bool isRoadClose(ConstImageRows src, uint16_t distance);
    static bool isForwadPathExist(ConstImageRows yellow);
    bool isDepartedLeft(ConstImageRows yellow);
    bool isDepartedRight(ConstImageRows yellow);
    bool isLeftReinstation(ConstImageRows yellow);
    bool isRightReinstation(ConstImageRows yellow);
    bool isWhiteLineDetected_CV(ConstImageRows yellow, ConstImageRows white);
    bool isBothSideDetected(ConstImageRows yellow, uint16_t y);
    bool isDownHillDetected(ConstImageRows yellow);

    // Traffic lights.
    static bool isTrafficLightsGreen(ConstImageRows green);
    static bool isTrafficLightsRed(ConstImageRows red);
    static uint8_t greenLightReply(ConstImageRows green);
    static int getGreenHeight(ConstImageRows green);
    static Point getLeftGreenPoint(ConstImageRows green, uint16_t greenHeight);
    static Point getRightGreenPoint(ConstImageRows green, uint16_t greenHeight);
    static uint16_t getGreenUp(ConstImageRows green, uint16_t greenHeight, Point leftPoint, Point rightPoint);
    static uint16_t getGreenDown(ConstImageRows green, uint16_t greenHeight, Point leftPoint,
                                 Point rightPoint);
    static bool isGreenLightReliable(uint16_t y_down, uint16_t y_up, uint16_t greenHeight);

    // Obstacle and zone detectors.
    static bool isEmergency(ConstImageRows red);
    bool isCarinFront_CV(ConstImageRows yellow);
    static uint16_t getExitDirection(ConstImageRows yellow);
    static uint16_t getWidePass(ConstImageRows yellow);
    static bool isSafezoneDetected(ConstImageRows yellow, ConstImageRows white, uint16_t line);
    static bool isTunnelDetected(ConstImageRows display_buf);

    Point lastPoint;            // where the line searches of a row start
    Point startingPoint;        // the road centre nearest the bottom, found per frame
    DepartedFlag departedFlag;  // lane-departure latch, kept across frames
};

#endif
