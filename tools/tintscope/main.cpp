/*
 * Opens camera index 0 and runs tintscope's display loop on it.
 */
#include <opencv2/videoio.hpp>

#include "tintscope.h"

int main() {
    cv::VideoCapture capture(0);
    return runTintscope(capture);
}
