/*
 * Builds the fixed test picture that the still capture returns.
 */
#include "still_capture.h"

cv::Mat stillPicture() {
    cv::Mat picture(180, 320, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y) {
        for (int x = 0; x < picture.cols; ++x) {
            picture.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x % 256), static_cast<uchar>(y), 100);
        }
    }
    // at takes the row first, so this is column 12, row 34.
    picture.at<cv::Vec3b>(34, 12) = cv::Vec3b(10, 200, 255);
    return picture;
}
