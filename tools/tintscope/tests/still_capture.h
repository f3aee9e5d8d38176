// A capture the tests control: it stays open and hands out one known picture.
#ifndef TRACKPILOT_TINTSCOPE_STILL_CAPTURE_H
#define TRACKPILOT_TINTSCOPE_STILL_CAPTURE_H

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// The picture: blue is the column (mod 256), green the row, red 100, except
// the pixel at (12, 34), which holds blue 10, green 200, red 255.
cv::Mat stillPicture();

class StillCapture : public cv::VideoCapture {
public:
    // The first `emptyReads` reads fail the way a camera without a frame does.
    explicit StillCapture(int emptyReads = 0) : emptyReads_(emptyReads), picture_(stillPicture()) {}

    bool isOpened() const override { return open_; }
    void release() override { open_ = false; }
    cv::VideoCapture& operator>>(cv::Mat& image) override {
        if (emptyReads_ > 0) {
            --emptyReads_;
            image.release();
        } else {
            picture_.copyTo(image);
        }
        return *this;
    }

private:
    int emptyReads_;
    cv::Mat picture_;
    bool open_ = true;
};

#endif
