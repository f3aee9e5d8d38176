// The calibration result file "calibration_result", created empty at every start.
#ifndef TRACKPILOT_CALIBRATION_H
#define TRACKPILOT_CALIBRATION_H

#include <fstream>

extern std::ofstream Calibration_result;

#endif
