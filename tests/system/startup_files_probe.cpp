// Starts and ends; what it leaves in its working directory is under test.
#include "calibration.h"
#include "system_management.h"

int main() { return fileout.is_open() && Calibration_result.is_open() ? 0 : 1; }
