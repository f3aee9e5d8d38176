// Reaches the private state and detectors of a Navigator for the tests.
#ifndef TRACKPILOT_TESTS_CV_NAVIGATOR_PROBE_H
#define TRACKPILOT_TESTS_CV_NAVIGATOR_PROBE_H

#include "cv.h"

using Point = Navigator::Point;

struct NavigatorProbe {
    Navigator& nav;

    Point& lastPoint() { return nav.lastPoint; }
    Point& startingPoint() { return nav.startingPoint; }
    Navigator::DepartedFlag& departedFlag() { return nav.departedFlag; }
    // Both searches of a row start from column x.
    void searchFrom(uint16_t x) {
        nav.lastPoint = nav.startingPoint = Point{x, 180, false, false, false, false};
    }

    Point right(const Image src, uint16_t y) { return nav.getRightPosition(src, y); }
    Point left(const Image src, uint16_t y) { return nav.getLeftPosition(src, y); }
    Point roadCenter(const Image src, uint16_t y) { return nav.getRoadCenter(src, y); }
    Point roadPoint(const Image src, uint16_t y) { return nav.getRoadPoint(src, y); }
    Point startingPointOf(const Image src) { return nav.getStartingPoint(src); }
    bool isRoadEnd(const Image src, uint16_t y) { return nav.isRoadEndDetected(src, y); }
    static float roadDiff(Point current, Point last) { return Navigator::getRoadDiff(current, last); }
    static bool isDifferentType(Point a, Point b) { return Navigator::isDifferentType(a, b); }
    uint16_t direction(const Image src) { return nav.getDirection(src); }
    static uint16_t steeringFromSlope(float slope) { return Navigator::steeringFromSlope(slope); }
    void latchDeparture(CVinfo& info) { nav.latchDeparture(info); }
    static void drawBigdot(Image des, Point p) { Navigator::drawBigdot(des, p); }

    bool isLeftDetected(const Image src) { return nav.isLeftDetected(src); }
    bool isRightDetected(const Image src) { return nav.isRightDetected(src); }
    bool isPathStraight(const Image src) { return nav.isPathStraight(src); }
    static bool isRoadClose(const Image src, uint16_t distance) {
        return Navigator::isRoadClose(src, distance);
    }
    static bool isForwadPathExist(const Image src) { return Navigator::isForwadPathExist(src); }
    bool isDepartedLeft(const Image src) { return nav.isDepartedLeft(src); }
    bool isDepartedRight(const Image src) { return nav.isDepartedRight(src); }
    bool isLeftReinstation(const Image src) { return nav.isLeftReinstation(src); }
    bool isRightReinstation(const Image src) { return nav.isRightReinstation(src); }
    bool isWhiteLine(const Image yellow, const Image white) {
        return nav.isWhiteLineDetected_CV(yellow, white);
    }
    bool isDownHill(const Image src) { return nav.isDownHillDetected(src); }

    static bool isTrafficLightsGreen(const Image src) { return Navigator::isTrafficLightsGreen(src); }
    static bool isTrafficLightsRed(const Image src) { return Navigator::isTrafficLightsRed(src); }
    static uint8_t greenLightReply(const Image src) { return Navigator::greenLightReply(src); }
    static int greenHeight(const Image src) { return Navigator::getGreenHeight(src); }

    static bool isEmergency(const Image src) { return Navigator::isEmergency(src); }
    bool isCarinFront(const Image src) { return nav.isCarinFront_CV(src); }
    static uint16_t exitDirection(const Image src) { return Navigator::getExitDirection(src); }
    static uint16_t widePass(const Image src) { return Navigator::getWidePass(src); }
    static bool isSafezone(const Image yellow, const Image white, uint16_t line) {
        return Navigator::isSafezoneDetected(yellow, white, line);
    }
    static bool isTunnel(const Image frame) { return Navigator::isTunnelDetected(frame); }
};

#endif
