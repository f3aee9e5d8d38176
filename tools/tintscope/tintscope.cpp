#include "tintscope.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <string>

const char* const kTintscopeWindow = "tintscope";

namespace {

constexpr int kEscape = 27;

// OpenCV's window library here (Qt, on its X11 platform) aborts the process
// when it cannot reach its display. Asking the X server first lets tintscope
// say so and end like any program that cannot start. Empty: the display is
// there, or another platform was chosen, which then answers for itself.
std::string displayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) {
        return "";
    }
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) {
        return "no display (DISPLAY is not set)";
    }
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reached = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reached ? "" : std::string("cannot connect to display ") + display;
}

int cannotShow(cv::VideoCapture& capture, const std::string& why) {
    std::cerr << "tintscope: cannot show the camera picture: " << why << std::endl;
    capture.release();
    return 1;
}

int showFrames(cv::VideoCapture& capture) {
    cv::Mat frame;
    while (capture.isOpened()) {
        capture >> frame;
        // OpenCV throws on showing an empty matrix, which a failed read leaves
        // behind; the window then keeps the last good picture.
        if (!frame.empty()) {
            // Without the toolbar the picture starts at the window's corner, so
            // window and picture coordinates agree.
            cv::namedWindow(kTintscopeWindow, cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL);
            cv::imshow(kTintscopeWindow, frame);
            cv::setMouseCallback(kTintscopeWindow, onMouse, &frame);
        }
        if (cv::waitKey(1) == kEscape) {
            break;
        }
    }
    frame.release();
    capture.release();
    return 0;
}

}  // namespace

void onMouse(int event, int x, int y, int /*flags*/, void* userdata) {
    if (event != cv::EVENT_LBUTTONDOWN) {
        return;
    }
    const cv::Mat& frame = *static_cast<const cv::Mat*>(userdata);
    // The matrix is empty after a failed read, and a click may land outside the
    // picture when the window is larger than the frame: nothing to report then.
    if (frame.type() != CV_8UC3 || x < 0 || y < 0 || x >= frame.cols || y >= frame.rows) {
        return;
    }
    const float blue = frame.at<cv::Vec3b>(cv::Point(x, y))[0];
    const float green = frame.at<cv::Vec3b>(cv::Point(x, y))[1];
    const float red = frame.at<cv::Vec3b>(cv::Point(x, y))[2];
    std::cout << "(" << x << ", " << y << "): "
              << "BGR : " << blue << "\t\t" << green << "\t\t" << red << std::endl
              << std::endl;
}

int runTintscope(cv::VideoCapture& capture) {
    if (capture.isOpened()) {
        const std::string problem = displayProblem();
        if (!problem.empty()) {
            return cannotShow(capture, problem);
        }
    }
    try {
        return showFrames(capture);
    } catch (const cv::Exception& e) {
        return cannotShow(capture, e.err);
    }
}
