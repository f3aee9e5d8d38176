// Road geometry: line positions on a row, road centre and road point, road
// end, slopes, the steering value and the path overlay.
#include <cmath>

#include "cv_fixture.h"

namespace {

// A line position searched on one row from a given search start; -1: not found.
struct PositionCase {
    const char* name;
    uint16_t start;
    std::vector<RowRun> runs;
    uint16_t row;
    int expected;
};

// Lets gtest print a failing parameter by its case name instead of dumping its raw bytes.
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

class RightPositionTest : public CvTest, public ::testing::WithParamInterface<PositionCase> {};
class LeftPositionTest : public CvTest, public ::testing::WithParamInterface<PositionCase> {};

// A miss must come back as an all-zero point; a hit carries the searched row and none of the type
// flags, which only roadPoint sets.
void expectPosition(const Point& found, const PositionCase& c) {
    if (c.expected < 0) {
        EXPECT_FALSE(found.detected);
        EXPECT_EQ(found.x, 0);
        EXPECT_EQ(found.y, 0);
        return;
    }
    EXPECT_TRUE(found.detected);
    EXPECT_EQ(found.x, c.expected);
    EXPECT_EQ(found.y, c.row);
    EXPECT_FALSE(found.isCenterPoint || found.isLeftPoint || found.isRightPoint);
}

TEST_P(RightPositionTest, FindsTheFirstQualifyingCandidate) {
    const PositionCase& c = GetParam();
    paint(yellow, c.runs);
    // The right search looks only at columns from the start onwards, as line_left_of_start_ignored
    // shows.
    probe.searchFrom(c.start);
    expectPosition(probe.right(frame->yellow, c.row), c);
}

// The pixel window runs on as one flat stretch: from column 316 of row 100 it carries into row
// 101, but on the bottom row it stops instead of wrapping to row 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, RightPositionTest,
    ::testing::Values(
        PositionCase{"line_ten_wide", 160, {{100, 200, 209}}, 100, 200},
        PositionCase{"line_left_of_start_ignored", 160, {{100, 100, 109}}, 100, -1},
        PositionCase{"start_inside_line", 205, {{100, 200, 219}}, 100, 205},
        PositionCase{"other_rows_ignored", 160, {{99, 200, 209}, {101, 200, 209}}, 100, -1},
        // 4 hits beside pixel 100, 3 beside 107, 2 beside 108: 9 over the row.
        PositionCase{"hits_shared_between_candidates", 100, {{100, 100, 100}, {100, 107, 110}}, 100, 108},
        PositionCase{"seven_hits_over_row", 100, {{100, 100, 100}, {100, 108, 110}}, 100, -1},
        PositionCase{"window_runs_on_into_next_row", 300, {{100, 316, 319}, {101, 0, 9}}, 100, 316},
        // Row 0 must not stand in for a row below the picture.
        PositionCase{"nothing_below_bottom_row", 300, {{179, 316, 319}, {0, 0, 9}}, 179, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(LeftPositionTest, FindsTheFirstQualifyingCandidate) {
    const PositionCase& c = GetParam();
    paint(yellow, c.runs);
    // This mirrors the right search: only columns left of the start count, column 0 is never
    // reported, and a window reaching back past column 0 continues on the row above, except on the
    // top row.
    probe.searchFrom(c.start);
    expectPosition(probe.left(frame->yellow, c.row), c);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LeftPositionTest,
    ::testing::Values(
        PositionCase{"line_ten_wide", 160, {{100, 91, 100}}, 100, 100},
        PositionCase{"line_right_of_start_ignored", 160, {{100, 200, 209}}, 100, -1},
        PositionCase{"hits_shared_between_candidates", 200, {{100, 200, 200}, {100, 190, 193}}, 100, 192},
        PositionCase{"column_zero_never_a_candidate", 0, {{100, 0, 0}, {99, 300, 319}}, 100, -1},
        PositionCase{"window_runs_back_into_row_above", 3, {{100, 0, 3}, {99, 310, 319}}, 100, 3},
        // The last row must not stand in for a row above the picture.
        PositionCase{"nothing_above_top_row", 3, {{0, 0, 3}, {179, 310, 319}}, 0, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Road centre and road point of one row searched from column 160.
struct CentreCase {
    const char* name;
    std::vector<RowRun> runs;
    bool detected;
    // With one line, the centre is its midpoint with the far picture edge: a right line at 200
    // gives 200 / 2 = 100, and a left line at 100 gives (100 + 320) / 2 = 210.
    uint16_t centreX;
    // The road point is the centre when both lines are seen; otherwise it is the column of the one
    // line seen, flagged right or left to match.
    uint16_t pointX;
    bool isCenter, isRight, isLeft;
};

void PrintTo(const CentreCase& c, std::ostream* os) { *os << c.name; }

class RoadCentreTest : public CvTest, public ::testing::WithParamInterface<CentreCase> {};

TEST_P(RoadCentreTest, CentreAndTypedPointOfARow) {
    const CentreCase& c = GetParam();
    paint(yellow, c.runs);
    probe.searchFrom(160);
    const Point centre = probe.roadCenter(frame->yellow, 120);
    const Point point = probe.roadPoint(frame->yellow, 120);

    EXPECT_EQ(centre.detected, c.detected);
    EXPECT_EQ(centre.x, c.centreX);
    // A row with neither line gives y 0, not the searched row.
    EXPECT_EQ(centre.y, c.detected ? 120 : 0);
    EXPECT_FALSE(centre.isCenterPoint || centre.isLeftPoint || centre.isRightPoint);

    EXPECT_EQ(point.detected, c.detected);
    EXPECT_EQ(point.x, c.pointX);
    EXPECT_EQ(point.y, c.detected ? 120 : 0);
    EXPECT_EQ(point.isCenterPoint, c.isCenter);
    EXPECT_EQ(point.isRightPoint, c.isRight);
    EXPECT_EQ(point.isLeftPoint, c.isLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RoadCentreTest,
    ::testing::Values(
        CentreCase{"both_lines", {{120, 91, 100}, {120, 200, 209}}, true, 150, 150, true, false, false},
        CentreCase{"right_line_only", {{120, 200, 209}}, true, 100, 200, false, true, false},
        CentreCase{"left_line_only", {{120, 91, 100}}, true, 210, 100, false, false, true},
        // Odd sums are halved downwards.
        CentreCase{
            "both_lines_odd_sum", {{120, 91, 100}, {120, 201, 210}}, true, 150, 150, true, false, false},
        CentreCase{"neither", {{119, 91, 100}}, false, 0, 0, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RoadEndCase {
    const char* name;
    uint16_t start;
    std::vector<RowRun> runs;
    bool roadEnd;
};

void PrintTo(const RoadEndCase& c, std::ostream* os) { *os << c.name; }

class RoadEndTest : public CvTest, public ::testing::WithParamInterface<RoadEndCase> {};

TEST_P(RoadEndTest, ClosedLaneOrLineAtThePictureEdge) {
    const RoadEndCase& c = GetParam();
    paint(yellow, c.runs);
    probe.searchFrom(c.start);
    // The cases show that a row is a road end when the two lines are at most 5 apart (157 and 162
    // give true, 157 and 163 false), when one block covers the start, when a right line is found
    // at column 2 or less, or when a left line is found at column 316 or more.
    EXPECT_EQ(probe.isRoadEnd(frame->yellow, 120), c.roadEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RoadEndTest,
    ::testing::Values(RoadEndCase{"lines_5_apart", 160, {{120, 148, 157}, {120, 162, 171}}, true},
                      RoadEndCase{"lines_6_apart", 160, {{120, 148, 157}, {120, 163, 172}}, false},
                      RoadEndCase{"one_block_under_start", 160, {{120, 140, 180}}, true},
                      RoadEndCase{"right_line_at_column_2", 0, {{120, 2, 11}}, true},
                      RoadEndCase{"right_line_at_column_3", 0, {{120, 3, 12}}, false},
                      RoadEndCase{"left_line_at_column_316", 319, {{120, 307, 316}}, true},
                      RoadEndCase{"left_line_at_column_315", 319, {{120, 306, 315}}, false},
                      RoadEndCase{"empty_row", 160, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With no lane, the starting point falls back to column 160, row 180 (one row below the picture),
// undetected. Lines at 100 and 200 from row 130 upwards give their midpoint, 150, on row 130.
TEST_F(CvTest, StartingPointIsTheLowestRoadCentre) {
    probe.searchFrom(160);
    const Point none = probe.startingPointOf(frame->yellow);
    EXPECT_EQ(none.x, 160);
    EXPECT_EQ(none.y, 180);
    EXPECT_FALSE(none.detected);

    yellow.lane(100, 200, 130, 0);
    const Point found = probe.startingPointOf(frame->yellow);
    EXPECT_TRUE(found.detected);
    EXPECT_EQ(found.x, 150);
    EXPECT_EQ(found.y, 130);
}

// A lane painted only on row 0 is not found, so the search for a starting point never reaches the
// top row.
TEST_F(CvTest, StartingPointNeverLooksAtTheTopRow) {
    yellow.lane(100, 200, 0, 0);
    probe.searchFrom(160);
    const Point none = probe.startingPointOf(frame->yellow);
    EXPECT_EQ(none.x, 160);
    EXPECT_EQ(none.y, 180);
}

// The cases match (last.x - current.x) / (last.y - current.y): (160 - 150) / (179 - 170) = 10/9. A
// pair on the same row gives 0 instead of dividing by zero.
TEST(RoadDiffTest, HorizontalChangePerRow) {
    struct Case {
        Point current, last;
        float expected;
    };
    const Case cases[] = {
        {at(150, 170), at(160, 179), 10.0f / 9.0f},  // drifts left going up: positive
        {at(170, 170), at(160, 179), -10.0f / 9.0f},
        {at(160, 170), at(160, 179), 0.0f},  // same column
        {at(150, 179), at(160, 179), 0.0f},  // same row
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NavigatorProbe::roadDiff(c.current, c.last), c.expected)
            << c.current.x << "," << c.current.y << " from " << c.last.x << "," << c.last.y;
    }
}

// False only when both points are detected and share one type flag; two undetected points count as
// different.
TEST(DifferentTypeTest, OnlyTwoPointsOfOneTypeAreAlike) {
    const Point none{0, 0, false, false, false, false};
    const Point centre{1, 1, true, true, false, false};
    const Point right{1, 1, true, false, true, false};
    const Point left{1, 1, true, false, false, true};
    EXPECT_FALSE(NavigatorProbe::isDifferentType(centre, centre));
    EXPECT_FALSE(NavigatorProbe::isDifferentType(right, right));
    EXPECT_FALSE(NavigatorProbe::isDifferentType(left, left));
    EXPECT_TRUE(NavigatorProbe::isDifferentType(centre, right));
    EXPECT_TRUE(NavigatorProbe::isDifferentType(left, right));
    EXPECT_TRUE(NavigatorProbe::isDifferentType(left, centre));
    EXPECT_TRUE(NavigatorProbe::isDifferentType(none, none));
    EXPECT_TRUE(NavigatorProbe::isDifferentType(none, centre));
}

// Within the limit the value is 1500 + 450 * slope, truncated toward zero: 0.5 gives 1725, and
// -1.109 gives 1000.95, so 1000. From 1.11f outward, infinities included, the value is pinned at
// 1997 or 1003, even though 1.109 reaches 1999.
TEST(SteeringFromSlopeTest, SlopeToSteeringValue) {
    struct Case {
        float slope;
        uint16_t expected;
    };
    const Case cases[] = {
        {0.0f, 1500},
        {-0.0f, 1500},
        {0.5f, 1725},
        {-0.5f, 1275},
        {1.2f, 1997},
        {-1.2f, 1003},
        {1.1f, 1995},
        {-1.1f, 1005},
        {0.001f, 1500},
        {-0.001f, 1499},
        // 1.11 in single precision lies just above 1.11 in double precision.
        {1.11f, 1997},
        {-1.11f, 1003},
        {1.109f, 1999},
        {-1.109f, 1000},
        {INFINITY, 1997},
        {-INFINITY, 1003},
    };
    for (const Case& c : cases) EXPECT_EQ(NavigatorProbe::steeringFromSlope(c.slope), c.expected) << c.slope;
}

// Steering value of the bottom 30 rows: a lane leaning `shift` columns per
// row going up, drawn from row 179 up to row `top`.
struct DirectionCase {
    const char* name;
    int shift;
    int top;
    uint16_t expected;
};

void PrintTo(const DirectionCase& c, std::ostream* os) { *os << c.name; }

class DirectionTest : public CvTest, public ::testing::WithParamInterface<DirectionCase> {};

TEST_P(DirectionTest, SteeringFromTheLaneAhead) {
    const DirectionCase& c = GetParam();
    yellow.lane(100, 220, 179, c.top, c.shift);
    probe.searchFrom(160);
    EXPECT_EQ(probe.direction(frame->yellow), c.expected);
    // The walk hands the search start back.
    EXPECT_EQ(probe.lastPoint().x, 160);
    EXPECT_EQ(probe.lastPoint().y, 180);
}

// gentle_right is 1500 - 217.5, truncated toward zero to 1282, which is why it is not the exact
// mirror of 1717. hard_left's slope of 3 * 29 / 30 / 2 = 1.45 is past the limit, so it gives 1997.
INSTANTIATE_TEST_SUITE_P(
    Lanes, DirectionTest,
    ::testing::Values(DirectionCase{"empty", 0, 180, 1500}, DirectionCase{"straight", 0, 0, 1500},
                      // 29 slopes of 1 over 30 hits: 29 / 30 / 2 = 0.4833 -> 1717.
                      DirectionCase{"gentle_left", -1, 0, 1717}, DirectionCase{"gentle_right", 1, 0, 1282},
                      DirectionCase{"hard_left", -3, 0, 1997}, DirectionCase{"hard_right", 3, 0, 1003},
                      // 8 hits over 29 counted rows is 27.6 %: 7 / 8 / 2 = 0.4375 -> 1696.
                      DirectionCase{"eight_rows_enough", -1, 172, 1696},
                      // 7 hits over 29 rows is 24.1 %: not enough.
                      DirectionCase{"seven_rows_too_few", -1, 173, 1500}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CvTest, PointsOfAnotherTypeDoNotBendTheSteering) {
    // Both lines straight over the bottom rows, then only a left line far
    // off to the left: those left points are counted, but their offset from
    // the centre points is no slope.
    yellow.lane(100, 220, 179, 165);
    yellow.slanted(11, 10, 164, 150, 0);
    probe.searchFrom(160);
    EXPECT_EQ(probe.direction(frame->yellow), 1500);
}

TEST_F(CvTest, RoadEndAfterTheFirstRowEndsTheSteeringWalk) {
    // The lines close in one row up, one column to the left: a slope of 1
    // over two hits (0.25) and no row counted. The hard bend above the road
    // end is never seen.
    yellow.lane(150, 170, 179, 179);
    yellow.lane(157, 161, 178, 178);
    yellow.lane(100, 220, 177, 0, -3);
    probe.searchFrom(160);
    // 1500 + 450 * 0.25 = 1612.5, truncated to 1612.
    EXPECT_EQ(probe.direction(frame->yellow), 1612);
}

// Latch of the departure flags over a run of frames: each step gives the
// detectors' results of one frame and what the frame then reports.
TEST_F(CvTest, DepartureLatchSetAndClearedCrosswise) {
    struct Step {
        const char* what;
        bool departedLeft, departedRight, leftReinstation, rightReinstation;
        bool reportLeft, reportRight;
        int startingX;  // -1: not pinned
    };
    const Step steps[] = {
        {"left departure", true, false, false, false, true, false, 319},
        {"latched", false, false, false, false, true, false, 319},
        {"left reinstation does not clear it", false, false, true, false, true, false, 319},
        {"right reinstation clears it", true, false, false, true, true, false, -1},
        {"cleared", false, false, false, false, false, false, -1},
        {"right departure", false, true, false, false, false, true, 0},
        {"right reinstation does not clear it", false, false, false, true, false, true, 0},
        {"left reinstation clears it", false, false, true, false, false, false, -1},
        // Only the left departure latches; the record keeps both detectors' results.
        {"left wins over right", true, true, false, false, true, true, 319},
        {"right reinstation wins over left", false, false, true, true, false, false, -1},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        // Reset before each step, so a step that leaves the start alone still shows 150, 179 and a
        // pinned one shows the edge.
        probe.startingPoint() = at(150, 179);
        CVinfo info{};
        info.isDepartedLeft = s.departedLeft;
        info.isDepartedRight = s.departedRight;
        info.isLeftReinstation = s.leftReinstation;
        info.isRightReinstation = s.rightReinstation;
        // The latch lives in the navigator between calls and is applied to the record in place, so
        // each step's result depends on the steps before it.
        probe.latchDeparture(info);
        EXPECT_EQ(info.isDepartedLeft, s.reportLeft);
        EXPECT_EQ(info.isDepartedRight, s.reportRight);
        if (s.startingX < 0) {
            EXPECT_EQ(probe.startingPoint().x, 150);
            EXPECT_EQ(probe.startingPoint().y, 179);
        } else {
            // A latched departure pins the start one row below the picture, undetected, at the
            // edge on its side: column 319 for left and 0 for right.
            EXPECT_EQ(probe.startingPoint().x, s.startingX);
            EXPECT_EQ(probe.startingPoint().y, 180);
            EXPECT_FALSE(probe.startingPoint().detected);
        }
    }
}

bool isRedDot(const Image des, int y, int x) {
    // The path overlay's dot is 0, 0, 255 in channels 0, 1 and 2.
    return des[y][x][0] == 0 && des[y][x][1] == 0 && des[y][x][2] == 255;
}

// Counts pixels with any channel set, so a test can show that nothing beyond its expected dots was
// drawn.
int countNonZero(const Image des) {
    int count = 0;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x)
            count += des[y][x][0] != 0 || des[y][x][1] != 0 || des[y][x][2] != 0;
    }
    return count;
}

TEST_F(CvTest, PathOverlayMarksCentreAndBothLines) {
    yellow.lane(100, 220, 179, 0);
    probe.searchFrom(160);
    auto des = std::make_unique<ImageBuffer>();
    nav.drawPath(frame->yellow, des->pixels);
    for (int y = 1; y <= 179; ++y) {
        EXPECT_TRUE(isRedDot(des->pixels, y, 160)) << y;
        EXPECT_TRUE(isRedDot(des->pixels, y, 100)) << y;
        EXPECT_TRUE(isRedDot(des->pixels, y, 220)) << y;
    }
    // Exactly three dots on each of rows 1 to 179 and nothing else, so row 0 is never walked.
    EXPECT_EQ(countNonZero(des->pixels), 3 * 179);
    EXPECT_EQ(probe.lastPoint().x, 160);
    EXPECT_EQ(probe.lastPoint().y, 180);
}

TEST_F(CvTest, PathOverlayMarksAMissingLineAtTheOrigin) {
    yellow.slanted(220, 10, 179, 170, 0);
    probe.searchFrom(160);
    auto des = std::make_unique<ImageBuffer>();
    nav.drawPath(frame->yellow, des->pixels);
    EXPECT_TRUE(isRedDot(des->pixels, 0, 0));
    EXPECT_TRUE(isRedDot(des->pixels, 179, 220));
    EXPECT_TRUE(isRedDot(des->pixels, 179, 110));
    // Ten rows each draw the right line at 220 and the centre at 220 / 2 = 110, while every
    // missing left line lands on the same pixel at the origin: 1 + 2 * 10.
    EXPECT_EQ(countNonZero(des->pixels), 1 + 2 * 10);
}

TEST_F(CvTest, PathOverlayStopsAtTheRoadEnd) {
    yellow.lane(100, 220, 179, 151);
    yellow.lane(157, 162, 150, 0);
    probe.searchFrom(160);
    auto des = std::make_unique<ImageBuffer>();
    nav.drawPath(frame->yellow, des->pixels);
    // The lines close to 157 and 162 on row 150, a road end, whose centre (157 + 162) / 2 = 159 is
    // the last dot drawn.
    EXPECT_TRUE(isRedDot(des->pixels, 150, 159));
    for (int y = 0; y < 150; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) ASSERT_FALSE(isRedDot(des->pixels, y, x)) << y << "," << x;
    }
}

TEST(BigDotTest, GreenBlockClippedToThePicture) {
    auto des = std::make_unique<ImageBuffer>();
    NavigatorProbe::drawBigdot(des->pixels, at(0, 0));
    NavigatorProbe::drawBigdot(des->pixels, at(319, 179));
    NavigatorProbe::drawBigdot(des->pixels, at(100, 50));
    // A 3 x 3 green block centred on the point and cut at the picture edges: 4 pixels at each
    // corner and 9 in the middle, 17 in all.
    EXPECT_EQ(countNonZero(des->pixels), 4 + 4 + 9);
    for (int y = 49; y <= 51; ++y) {
        for (int x = 99; x <= 101; ++x) {
            EXPECT_EQ(des->pixels[y][x][0], 0);
            EXPECT_EQ(des->pixels[y][x][1], 255);
            EXPECT_EQ(des->pixels[y][x][2], 0);
        }
    }
}

}  // namespace
