// tintscope's loop fed from a still picture instead of the camera, so a test
// under an X server can click known pixels.
#include "still_capture.h"
#include "tintscope.h"

int main() {
    // One failed read first: the loop must survive a camera that has no frame yet.
    StillCapture capture(1);
    return runTintscope(capture);
}
