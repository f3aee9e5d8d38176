#include "tintscope.h"

#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

const char* const kTintscopeWindow = "tintscope";

namespace {

constexpr int kEscape = 27;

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
