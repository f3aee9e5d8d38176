// tintscope: shows the camera picture and prints the BGR value of every
// left-clicked pixel, to tune the colour thresholds of the vehicle's filters.
#ifndef TRACKPILOT_TINTSCOPE_H
#define TRACKPILOT_TINTSCOPE_H

#include <opencv2/videoio.hpp>

// Name of the window that shows the frames and receives the clicks.
extern const char* const kTintscopeWindow;

// Mouse callback of the window; `userdata` is the cv::Mat currently shown.
void onMouse(int event, int x, int y, int flags, void* userdata);

// Shows frames from `capture` until it closes or Escape is pressed; releases
// the capture and returns the program's exit status: 0, or 1 after a one-line
// message on standard error when an open camera's picture cannot be shown (no
// display to open the window on).
int runTintscope(cv::VideoCapture& capture);

#endif
