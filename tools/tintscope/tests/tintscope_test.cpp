/*
 * Tests tintscope's click report and its loop without a camera. onMouse is called directly on
 * stillPicture's known pixels while standard output is captured. runTintscope is given a
 * StillCapture. The display test sets DISPLAY for each case and checks for status 1, a single
 * stderr line and a released capture.
 */
#include "tintscope.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <string>

#include "still_capture.h"

namespace {

// Returns exactly what onMouse prints for one event at (x, y) on frame.
std::string clickOutput(int event, int x, int y, cv::Mat& frame) {
    testing::internal::CaptureStdout();
    onMouse(event, x, y, 0, &frame);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(TintscopeClick, LeftButtonPrintsThePixelBlueGreenRed) {
    cv::Mat frame = stillPicture();
    EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, 12, 34, frame), "(12, 34): BGR : 10\t\t200\t\t255\n\n");
    // x is the column and y the row: (300, 5) holds blue 300 mod 256, green 5.
    EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, 300, 5, frame), "(300, 5): BGR : 44\t\t5\t\t100\n\n");
    EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, 0, 0, frame), "(0, 0): BGR : 0\t\t0\t\t100\n\n");
    // The last column and row: blue is 319 mod 256 = 63, green is 179.
    EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, 319, 179, frame), "(319, 179): BGR : 63\t\t179\t\t100\n\n");
}

TEST(TintscopeClick, OtherEventsPrintNothing) {
    cv::Mat frame = stillPicture();
    for (int event :
         {cv::EVENT_MOUSEMOVE, cv::EVENT_RBUTTONDOWN, cv::EVENT_MBUTTONDOWN, cv::EVENT_LBUTTONUP,
          cv::EVENT_RBUTTONUP, cv::EVENT_MBUTTONUP, cv::EVENT_LBUTTONDBLCLK, cv::EVENT_MOUSEWHEEL}) {
        EXPECT_EQ(clickOutput(event, 12, 34, frame), "") << "event " << event;
    }
}

TEST(TintscopeClick, ClickOutsideThePictureOrOnAFailedReadPrintsNothing) {
    cv::Mat frame = stillPicture();
    // 320 and 180 are one past the last column and row.
    const struct { int x, y; } outside[] = {{-1, 0}, {0, -1}, {320, 0}, {0, 180}, {5000, 5000}};
    for (const auto& p : outside) {
        EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, p.x, p.y, frame), "") << p.x << ", " << p.y;
    }
    cv::Mat empty;
    // An empty Mat, as a failed read leaves it, must print nothing.
    EXPECT_EQ(clickOutput(cv::EVENT_LBUTTONDOWN, 0, 0, empty), "");
}

TEST(TintscopeLoop, ClosedCaptureEndsAtOnceWithZero) {
    StillCapture capture;
    capture.release();
    // A closed capture skips the display check and the loop body never runs, so no window is
    // needed.
    EXPECT_EQ(runTintscope(capture), 0);
}

// Without a display to open the window on, an open camera ends the program
// with one line saying why and status 1, never an abort inside the GUI library.
TEST(TintscopeLoop, NoDisplayEndsWithOneLineAndStatusOne) {
    const struct {
        const char* display;  // nullptr: not set
        const char* why;
    } cases[] = {
        {nullptr, "no display (DISPLAY is not set)"},
        {"", "no display (DISPLAY is not set)"},
        {":4711", "cannot connect to display :4711"},
    };
    // Unsetting QT_QPA_PLATFORM makes displayProblem go on to check DISPLAY and the X server.
    unsetenv("QT_QPA_PLATFORM");
    for (const auto& c : cases) {
        if (c.display) {
            // An empty DISPLAY is treated as unset; the third case expects no X server on display
            // :4711.
            setenv("DISPLAY", c.display, 1);
        } else {
            unsetenv("DISPLAY");
        }
        StillCapture capture;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(runTintscope(capture), 1) << c.why;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.why;
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("tintscope: cannot show the camera picture: ") + c.why + "\n");
        // cannotShow releases the capture on this path as well.
        EXPECT_FALSE(capture.isOpened()) << c.why;
    }
}
