// The run report: one self-contained HTML page (course map with the car's path
// coloured by speed and the mission markers, command and vision timelines, a few
// camera frames with the path overlay, all embedded).
#ifndef TRACKPILOT_SIM_REPORT_H
#define TRACKPILOT_SIM_REPORT_H

#include <string>

#include "course.h"
#include "simulation.h"

namespace sim {

std::string reportHtml(const RunResult& result, const Course& course);
bool writeReport(const std::string& path, const RunResult& result, const Course& course);

}  // namespace sim

#endif
