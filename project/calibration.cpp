/*
 * Opened during static initialisation, so the file is truncated before main runs.
 */
#include "calibration.h"

std::ofstream Calibration_result("calibration_result", std::ios::out | std::ios::trunc);
