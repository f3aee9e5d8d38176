/*
 * Tests course parsing from JSON text: roads built from straight and arc segments, pose lookup
 * along a road, objects placed by road coordinates or by absolute position, error messages for bad
 * input and size limits, angle wrapping, and loading of the shipped course files. Each test builds
 * its JSON as a string and calls parseCourse or loadCourse. Both fill a Course and report failure
 * through a bool and an error string. The checks then read roads, solids and poses back out of
 * that Course.
 */
#include "course.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using sim::Course;

// Wraps the fields in an object that already carries the required name, so each case supplies only
// roads and whatever else it tests.
std::string courseWith(const std::string& roadsAndMore) { return "{\"name\": \"t\", " + roadsAndMore + "}"; }

TEST(CourseFile, RoadShapesEndWhereTheirSegmentsLead) {
    struct Case {
        const char* segments;
        // Expected end pose and length for each segment list; the straight case shows that a road
        // without a start begins at the origin heading +x. A 90° left arc of radius 1 ends at (1,
        // 1) heading 90° with length π/2 ≈ 1.571. The right arc mirrors this to (1, -1). The last
        // case goes 1 m to (1, 0) and then takes a left half circle of radius 0.5 around (1, 0.5),
        // ending at (1, 1) heading 180°.
        double x, y, headingDeg, length;
    } cases[] = {
        {"{\"straight\": 2.0}", 2.0, 0.0, 0.0, 2.0},
        {"{\"arc_deg\": 90, \"radius\": 1.0}", 1.0, 1.0, 90.0, M_PI / 2.0},
        {"{\"arc_deg\": -90, \"radius\": 1.0}", 1.0, -1.0, -90.0, M_PI / 2.0},
        {"{\"straight\": 1.0}, {\"arc_deg\": 180, \"radius\": 0.5}", 1.0, 1.0, 180.0, 1.0 + M_PI / 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segments);
        Course course;
        std::string error;
        ASSERT_TRUE(sim::parseCourse(
            courseWith(std::string("\"roads\": [{\"name\": \"r\", \"segments\": [") + c.segments + "]}]"),
            &course, &error))
            << error;
        const sim::Road& r = course.roads[0];
        EXPECT_NEAR(r.length(), c.length, 0.01);
        // Asking for the pose at s equal to the road's length gives the end of the last segment.
        const sim::Pose end = r.poseAt(r.length());
        EXPECT_NEAR(end.p.x, c.x, 0.005);
        EXPECT_NEAR(end.p.y, c.y, 0.005);
        // Headings are compared through wrapAngle, so 180° and -180° count as equal.
        EXPECT_NEAR(sim::wrapAngle(end.heading - sim::degToRad(c.headingDeg)), 0.0, 0.01);
    }
}

TEST(CourseFile, ClosedRoadWrapsAndOpenRoadClamps) {
    Course course;
    std::string error;
    ASSERT_TRUE(sim::parseCourse(courseWith("\"roads\": ["
                                            "{\"name\": \"ring\", \"closed\": true, "
                                            "\"segments\": [{\"arc_deg\": 360, \"radius\": 1.0}]},"
                                            "{\"name\": \"line\", \"segments\": [{\"straight\": 1.0}]}]"),
                                 &course, &error))
        << error;
    // road() looks a road up by name; both names were defined just above.
    const sim::Road& ring = *course.road("ring");
    const sim::Pose a = ring.poseAt(0.5);
    // The ring is one 360° arc of radius 1, so its length is 2π. Because it is closed, s wraps: a
    // full length forward or back lands on the same point as s 0.5.
    const sim::Pose b = ring.poseAt(0.5 + ring.length());
    const sim::Pose c = ring.poseAt(0.5 - ring.length());
    EXPECT_NEAR(a.p.x, b.p.x, 1e-6);
    EXPECT_NEAR(a.p.y, c.p.y, 1e-6);
    const sim::Road& line = *course.road("line");
    // An open road clamps s to [0, length]: s 5 on a 1 m straight gives its end at x 1, and s -5
    // gives its start at x 0.
    EXPECT_NEAR(line.poseAt(5.0).p.x, 1.0, 1e-6);
    EXPECT_NEAR(line.poseAt(-5.0).p.x, 0.0, 1e-6);
}

TEST(CourseFile, PlacementsFollowTheirRoad) {
    Course course;
    std::string error;
    ASSERT_TRUE(sim::parseCourse(
        courseWith("\"roads\": [{\"name\": \"r\", \"start\": {\"x\": 1, \"y\": 2, \"heading_deg\": 90}, "
                   "\"segments\": [{\"straight\": 3.0}]}],"
                   "\"objects\": [{\"kind\": \"sign\", \"at\": {\"road\": \"r\", \"s\": 1.5, \"d\": 0.2}, "
                   "\"length\": 0.02, \"width\": 0.3}, "
                   "{\"kind\": \"box\", \"at\": {\"x\": 4, \"y\": 5}, \"heading_deg\": 30, \"length\": 1, "
                   "\"width\": 1}]"),
        &course, &error))
        << error;
    // Both objects, placed by road and by coordinates, end up in solids in file order.
    ASSERT_EQ(course.solids.size(), 2u);
    // 0.2 m to the left of a road heading north is towards -x.
    EXPECT_NEAR(course.solids[0].box.pose.p.x, 0.8, 1e-6);
    // The road starts at (1, 2) heading north, so s 1.5 lies at y 3.5.
    EXPECT_NEAR(course.solids[0].box.pose.p.y, 3.5, 1e-6);
    EXPECT_EQ(course.solids[0].kind, sim::Solid::Kind::Sign);
    // An object given by x and y keeps that position and its own heading_deg unchanged.
    EXPECT_NEAR(course.solids[1].box.pose.p.x, 4.0, 1e-9);
    EXPECT_NEAR(sim::radToDeg(course.solids[1].box.pose.heading), 30.0, 1e-9);
}

TEST(CourseFile, MistakesAreReportedNotGuessed) {
    // Each case pairs a bad body with a fragment that the error must contain. The floor cases are
    // refused by cell count: 1000 × 1000 m at 0.01 m gives 100000 × 100000 = 1e10 cells, and 2000
    // × 1000 m at 0.002 m gives 1e6 × 5e5 = 5e11, both far over 64 million. Three 400 m straights
    // give 1200 m, which is over the 1000 m road limit. A colour needs exactly three whole numbers
    // from 0 to 255, so [1, 2], 300 and 3.5 all fail.
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {"\"roads\": []", "at least one road"},
        {"\"roads\": [{\"segments\": [{\"straight\": 1}]}]", "needs a \"name\""},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"bend\": 1}]}]", "a segment is"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"arc_deg\": 90, \"radius\": 0}]}]",
         "\"radius\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": -1}]}]", "\"straight\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}, "
         "{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}]",
         "defined twice"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"objects\": [{\"kind\": \"box\", \"at\": {\"road\": \"q\", \"s\": 0}, \"length\": 1, \"width\": "
         "1}]",
         "unknown road \"q\""},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"objects\": [{\"kind\": \"tree\", \"at\": {\"x\": 0, \"y\": 0}, \"length\": 1, \"width\": 1}]",
         "unknown object kind"},
        {"\"colours\": {\"road\": [1, 2]}, \"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}]",
         "[blue, green, red]"},
        {"\"colours\": {\"road\": [1, 2, 300]}, \"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": "
         "1}]}]",
         "0..255"},
        {"\"floor\": {\"min_x\": 0, \"min_y\": 0, \"max_x\": 1000, \"max_y\": 1000, \"cell\": 0.01}, "
         "\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}]",
         "64 million"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"traffic_light\": {\"at\": {\"x\": 0, \"y\": 0}, \"green_shape\": \"arrow\"}",
         "disc or ring"},  // Sizes that would hang the road sampling or the wall cutting, or
        // allocate gigabytes, are refused before anything is built.
        {"\"roads\": [{\"name\": \"r\", \"start\": {\"heading_deg\": 1e308}, \"segments\": [{\"straight\": "
         "1}]}]",
         "\"heading_deg\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"arc_deg\": 1e9, \"radius\": 1}]}]",
         "\"arc_deg\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"arc_deg\": 90, \"radius\": 1e308}]}]",
         "\"radius\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1e7}]}]", "\"straight\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 400}, {\"straight\": 400}, "
         "{\"straight\": 400}]}]",
         "more than 1000 m"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], \"lane_width\": \"wide\"",
         "\"lane_width\" must be a number"},
        {"\"floor\": {\"min_x\": -1000, \"min_y\": 0, \"max_x\": 1000, \"max_y\": 1000, \"cell\": 0.002}, "
         "\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}]",
         "64 million"},
        {"\"floor\": {\"min_x\": 0, \"min_y\": 0, \"max_x\": 1e7, \"max_y\": 1e-6}, "
         "\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}]",
         "\"max_x\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"walls\": [{\"road\": \"r\", \"from\": 0, \"to\": 1e9, \"d\": 0.3}]",
         "\"to\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"objects\": [{\"kind\": \"box\", \"at\": {\"x\": 0, \"y\": 0}, \"length\": 1e308, \"width\": 1}]",
         "\"length\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"objects\": [{\"kind\": \"box\", \"at\": {\"road\": \"r\", \"s\": 7}, \"length\": 1, \"width\": "
         "1}]",
         "\"s\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"traffic\": [{\"road\": \"r\", \"speed\": 1e9}]",
         "\"speed\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"dark_zones\": [{\"road\": \"r\", \"from\": 0, \"to\": 1, \"light\": 2}]",
         "\"light\" must lie"},
        {"\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], "
         "\"traffic_light\": {\"at\": {\"x\": 0, \"y\": 0}, \"red_s\": 0}",
         "\"red_s\" must lie"},
        {"\"colours\": {\"road\": [1, 2, 3.5]}, \"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": "
         "1}]}]",
         "0..255"},
        {"\"roads\": {\"name\": \"r\"}", "\"roads\" must be a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Course course;
        std::string error;
        // Every case must both fail and name its problem; only the fragment has to appear in the
        // error, not the whole message.
        EXPECT_FALSE(sim::parseCourse(courseWith(c.body), &course, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    Course course;
    std::string error;
    // Text that is not JSON must fail with some message, whatever its wording.
    EXPECT_FALSE(sim::parseCourse("{ not json", &course, &error));
    EXPECT_FALSE(error.empty());
    // A path that cannot be opened fails in loadCourse with a "cannot open" message.
    EXPECT_FALSE(sim::loadCourse("/nonexistent/course.json", &course, &error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(CourseFile, ListsLongerThanTheirLimitAreRefused) {
    std::string marks;
    // 251 entries, one more than the 250 allowed in the marks list.
    for (int i = 0; i < 251; ++i) {
        marks += std::string(i ? "," : "") + "{\"at\": {\"x\": 0, \"y\": 0}, \"length\": 1, \"width\": 1}";
    }
    Course course;
    std::string error;
    EXPECT_FALSE(sim::parseCourse(
        courseWith("\"roads\": [{\"name\": \"r\", \"segments\": [{\"straight\": 1}]}], \"marks\": [" + marks +
                   "]"),
        &course, &error));
    EXPECT_NE(error.find("more than 250"), std::string::npos) << error;
}

TEST(Geometry, WrapAngleEndsForAnyInput) {
    // The huge magnitudes check that wrapping does not take one loop per turn.
    for (double a : {0.0, 3.0, -3.0, 7.0, -100.0, 1e9, -1e15, 1e308, -1e308}) {
        SCOPED_TRACE(a);
        const double w = sim::wrapAngle(a);
        EXPECT_GT(w, -M_PI - 1e-9);
        EXPECT_LE(w, M_PI + 1e-9);
        // Sines are compared rather than the angles themselves, so a result at +π and a reference
        // at -π still count as equal.
        EXPECT_NEAR(std::sin(w), std::sin(std::remainder(a, 2.0 * M_PI)), 1e-6);
    }
    // Infinity and NaN have no angle, so both must come back as NaN instead of looping.
    EXPECT_TRUE(std::isnan(sim::wrapAngle(INFINITY)));
    EXPECT_TRUE(std::isnan(sim::wrapAngle(NAN)));
}

TEST(CourseFile, ShippedCoursesLoad) {
    for (const char* name : {"default.json", "lane-keeping.json"}) {
        SCOPED_TRACE(name);
        Course course;
        std::string error;
        // SIM_COURSES names the directory holding the course files.
        EXPECT_TRUE(sim::loadCourse(std::string(SIM_COURSES) + "/" + name, &course, &error)) << error;
    }
}

}  // namespace
