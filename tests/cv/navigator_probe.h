// Reaches the private state and detectors of a Navigator for the tests.
#ifndef TRACKPILOT_TESTS_CV_NAVIGATOR_PROBE_H
#define TRACKPILOT_TESTS_CV_NAVIGATOR_PROBE_H

#include "cv.h"

using Point = Navigator::Point;

// Holds a Navigator by reference and forwards each call to one of its members, wrapping every
// Image argument in a Mask built for that call. The static forwards reach members that need no
// Navigator state.
struct NavigatorProbe {
    typedef MaskBits Mask;

    // Not owned: the Navigator must outlive the probe.
    Navigator& nav;

    // These return references, so tests can both read and overwrite the search state between
    // calls.
    Point& lastPoint() { return nav.lastPoint; }
    Point& startingPoint() { return nav.startingPoint; }
    Navigator::DepartedFlag& departedFlag() { return nav.departedFlag; }
    // Both searches of a row start from column x.
    void searchFrom(uint16_t x) {
        // Row 180 lies one below row 179, the lowest row the tests draw on; the four flags start
        // false.
        nav.lastPoint = nav.startingPoint = Point{x, 180, false, false, false, false};
    }

    Point right(const Image src, uint16_t y) { return nav.getRightPosition(Mask(src), y); }
    Point left(const Image src, uint16_t y) { return nav.getLeftPosition(Mask(src), y); }
    Point roadCenter(const Image src, uint16_t y) { return nav.getRoadCenter(Mask(src), y); }
    Point roadPoint(const Image src, uint16_t y) { return nav.getRoadPoint(Mask(src), y); }
    Point startingPointOf(const Image src) { return nav.getStartingPoint(Mask(src)); }
    bool isRoadEnd(const Image src, uint16_t y) { return nav.isRoadEndDetected(Mask(src), y); }
    // Static, so it compares two points without any Navigator.
    static float roadDiff(Point current, Point last) { return Navigator::getRoadDiff(current, last); }
    static bool isDifferentType(Point a, Point b) { return Navigator::isDifferentType(a, b); }
    uint16_t direction(const Image src) { return nav.getDirection(Mask(src)); }
    static uint16_t steeringFromSlope(float slope) { return Navigator::steeringFromSlope(slope); }
    // The result is written through the CVinfo reference the caller passes.
    void latchDeparture(CVinfo& info) { nav.latchDeparture(info); }
    static void drawBigdot(Image des, Point p) { Navigator::drawBigdot(des, p); }

    // The lane tests expect these detectors to leave lastPoint on the search start, unless a road
    // end is met.
    bool isLeftDetected(const Image src) { return nav.isLeftDetected(Mask(src)); }
    bool isRightDetected(const Image src) { return nav.isRightDetected(Mask(src)); }
    bool isPathStraight(const Image src) { return nav.isPathStraight(Mask(src)); }
    // The distance sets how far up the centre column is scanned; the lane tests place its reach at
    // row 180 minus it.
    static bool isRoadClose(const Image src, uint16_t distance) {
        return Navigator::isRoadClose(Mask(src), distance);
    }
    static bool isForwadPathExist(const Image src) { return Navigator::isForwadPathExist(Mask(src)); }
    bool isDepartedLeft(const Image src) { return nav.isDepartedLeft(Mask(src)); }
    bool isDepartedRight(const Image src) { return nav.isDepartedRight(Mask(src)); }
    bool isLeftReinstation(const Image src) { return nav.isLeftReinstation(Mask(src)); }
    bool isRightReinstation(const Image src) { return nav.isRightReinstation(Mask(src)); }
    // The yellow mask drives the road search, and the white one is read under the road centre.
    bool isWhiteLine(const Image yellow, const Image white) {
        return nav.isWhiteLineDetected_CV(Mask(yellow), Mask(white));
    }
    bool isDownHill(const Image src) { return nav.isDownHillDetected(Mask(src)); }

    static bool isTrafficLightsGreen(const Image src) { return Navigator::isTrafficLightsGreen(Mask(src)); }
    static bool isTrafficLightsRed(const Image src) { return Navigator::isTrafficLightsRed(Mask(src)); }
    static uint8_t greenLightReply(const Image src) { return Navigator::greenLightReply(Mask(src)); }
    static int greenHeight(const Image src) { return Navigator::getGreenHeight(Mask(src)); }

    static bool isEmergency(const Image src) { return Navigator::isEmergency(Mask(src)); }
    bool isCarinFront(const Image src) { return nav.isCarinFront_CV(Mask(src)); }
    static uint16_t exitDirection(const Image src) { return Navigator::getExitDirection(Mask(src)); }
    static uint16_t widePass(const Image src) { return Navigator::getWidePass(Mask(src)); }
    static bool isSafezone(const Image yellow, const Image white, uint16_t line) {
        return Navigator::isSafezoneDetected(Mask(yellow), Mask(white), line);
    }
    // The only forward that passes the camera frame itself rather than a Mask built from it.
    static bool isTunnel(const Image frame) { return Navigator::isTunnelDetected(frame); }
};

#endif
