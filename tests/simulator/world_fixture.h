// A small straight course shared by the world, sensor and camera tests.
#ifndef TRACKPILOT_TESTS_SIM_WORLD_FIXTURE_H
#define TRACKPILOT_TESTS_SIM_WORLD_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "course.h"

// Road "r": 4 m east from the origin, lane 0.38 m. A white line across it at
// 1.0 m, a dark stretch from 2.5 to 4.0 m.
inline std::string straightCourse(const std::string& extra = "") {
    return R"({"name": "straight", "floor": {"min_x": -1, "min_y": -1.5, "max_x": 5, "max_y": 1.5, "cell": 0.01},
      "lane_width": 0.38, "line_width": 0.03,
      "roads": [{"name": "r", "start": {"x": 0, "y": 0, "heading_deg": 0}, "segments": [{"straight": 4.0}]}],
      "marks": [{"at": {"road": "r", "s": 1.0}, "length": 0.05, "width": 0.38}],
      "dark_zones": [{"road": "r", "from": 2.5, "to": 4.0, "half_width": 0.6, "light": 0.2}])" +
           extra + "}";
}

inline sim::Course loadStraight(const std::string& extra = "") {
    sim::Course course;
    std::string error;
    EXPECT_TRUE(sim::parseCourse(straightCourse(extra), &course, &error)) << error;
    return course;
}

#endif
