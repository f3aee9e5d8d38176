// A Navigator, its probe and one blank frame for each test.
#ifndef TRACKPILOT_TESTS_CV_CV_FIXTURE_H
#define TRACKPILOT_TESTS_CV_CV_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cv.h"
#include "mask_painter.h"
#include "navigator_probe.h"

// Columns x0 to x1 of row y, for the tables of row patterns.
struct RowRun {
    int y, x0, x1;
};

class CvTest : public ::testing::Test {
protected:
    std::unique_ptr<Frame> frame = Frame::blank();
    Navigator nav;
    NavigatorProbe probe{nav};
    MaskPainter yellow = frame->paintYellow();
    MaskPainter white = frame->paintWhite();
    MaskPainter green = frame->paintGreen();
    MaskPainter red = frame->paintRed();

    void paint(MaskPainter& painter, const std::vector<RowRun>& runs) {
        for (const RowRun& r : runs) painter.run(r.y, r.x0, r.x1);
    }
    CVinfo analyse() {
        return nav.getInfo(frame->display, frame->yellow, frame->green, frame->red, frame->white);
    }
};

inline Point at(uint16_t x, uint16_t y) { return Point{x, y, true, false, false, false}; }

#endif
