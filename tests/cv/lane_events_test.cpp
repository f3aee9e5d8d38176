// Lane events on the yellow mask: lines followed up the picture, straight
// lane, yellow close ahead, departure and return, white marking under the
// road centre, downhill.
#include <functional>

#include "cv_fixture.h"

namespace {

using Drawing = std::function<void(MaskPainter&)>;

// One parametrised case: how the yellow mask is drawn, and whether the left and right line
// detectors are expected to fire from a search start of 160.
struct FollowCase {
    const char* name;
    Drawing draw;
    bool left, right;
};

// Found by argument-dependent lookup, so gtest prints only the case name for a failing parameter
// instead of a dump of its bytes.
void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.name; }

class LineFollowTest : public CvTest, public ::testing::WithParamInterface<FollowCase> {};

// The cases place this band between rows 179 and 150. Nine rows of the ten-column line at 91 to
// 100 detect it and eight do not. Nine rows from 158 up to 150 still do, and rows 149 to 100 never
// do. Both detectors must also leave lastPoint on column 160.
TEST_P(LineFollowTest, NineMatchingRowsInTheBottomBand) {
    const FollowCase& c = GetParam();
    c.draw(yellow);
    probe.searchFrom(160);
    EXPECT_EQ(probe.isLeftDetected(frame->yellow), c.left);
    EXPECT_EQ(probe.lastPoint().x, 160);
    EXPECT_EQ(probe.isRightDetected(frame->yellow), c.right);
    EXPECT_EQ(probe.lastPoint().x, 160);
}

// The last argument names each instance after its case, so the names must stay unique and use only
// the letters, digits and underscores gtest accepts.
INSTANTIATE_TEST_SUITE_P(
    Masks, LineFollowTest,
    ::testing::Values(FollowCase{"empty", [](MaskPainter&) {}, false, false},
                      FollowCase{"lane", [](MaskPainter& m) { m.lane(100, 220, 179, 0); }, true, true},
                      FollowCase{"left_line_nine_rows",
                                 [](MaskPainter& m) { m.slanted(91, 10, 179, 171, 0); }, true, false},
                      FollowCase{"left_line_eight_rows",
                                 [](MaskPainter& m) { m.slanted(91, 10, 179, 172, 0); }, false, false},
                      FollowCase{"right_line_nine_rows",
                                 [](MaskPainter& m) { m.slanted(220, 10, 179, 171, 0); }, false, true},
                      FollowCase{"right_line_eight_rows",
                                 [](MaskPainter& m) { m.slanted(220, 10, 179, 172, 0); }, false, false},
                      FollowCase{"left_line_nine_rows_at_band_top",
                                 [](MaskPainter& m) { m.slanted(91, 10, 158, 150, 0); }, true, false},
                      FollowCase{"left_line_above_band",
                                 [](MaskPainter& m) { m.slanted(91, 10, 149, 100, 0); }, false, false},
                      FollowCase{"left_line_every_other_row",
                                 [](MaskPainter& m) {
                                     // Rows 179, 177 and so on up to 163: nine rows with a gap
                                     // between each, so the matching rows need not be adjacent.
                                     for (int y = 179; y >= 163; y -= 2) m.run(y, 91, 100);
                                 },
                                 true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A road end met after the first match answers at once and leaves the search
// start on the centre reached, for the detectors that follow.
TEST_F(CvTest, LineFollowReturnsEarlyAtARoadEnd) {
    // Eight rows fail the band rule in LineFollowTest, so the true expected here comes from the
    // road end. The search then stops on row 178, one column in from its start of 319, while
    // startingPoint keeps 319.
    yellow.slanted(307, 10, 179, 172, 0);  // a left line on the right picture edge, 8 rows
    probe.searchFrom(319);
    EXPECT_TRUE(probe.isLeftDetected(frame->yellow));
    EXPECT_EQ(probe.lastPoint().x, 318);
    EXPECT_EQ(probe.lastPoint().y, 178);
    EXPECT_EQ(probe.startingPoint().x, 319);

    // Mirror case: clear() returns the painter so the new line chains on, and the right detector
    // started on column 0 is expected to stop at column 1 of row 178.
    yellow.clear().slanted(2, 10, 179, 172, 0);  // a right line on the left picture edge
    probe.searchFrom(0);
    EXPECT_TRUE(probe.isRightDetected(frame->yellow));
    EXPECT_EQ(probe.lastPoint().x, 1);
    EXPECT_EQ(probe.lastPoint().y, 178);
}

// Rows 149 to 179 play no part here, since a full lane there alone is not straight. The
// 43-versus-42 cases put the lowest counted row at 148, and a lane leaning either way fails.
TEST_F(CvTest, PathStraightNeedsAnUprightLaneOverMostOfTheBand) {
    struct Case {
        const char* name;
        Drawing draw;
        bool straight;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, false},
        {"upright_lane", [](MaskPainter& m) { m.lane(100, 220, 179, 0); }, true},
        // A column every two rows: slope about 0.25.
        {"slight_lean", [](MaskPainter& m) { m.lane(100, 220, 148, 0, -1, 2); }, true},
        // A column every row: slope about 0.5.
        {"leaning_lane", [](MaskPainter& m) { m.lane(100, 220, 148, 0, -1); }, false},
        {"leaning_right", [](MaskPainter& m) { m.lane(100, 220, 148, 0, 1); }, false},
        // Rows with a road point over rows counted must exceed 62 %: 43 of 68
        // rows do (63.2 %), 42 do not (61.8 %).
        {"lane_on_43_rows", [](MaskPainter& m) { m.lane(100, 220, 148, 106); }, true},
        {"lane_on_42_rows", [](MaskPainter& m) { m.lane(100, 220, 148, 107); }, false},
        // 29 of 68 rows is too few.
        {"lane_on_lower_band_only", [](MaskPainter& m) { m.lane(100, 220, 148, 120); }, false},
        {"lane_below_band_only", [](MaskPainter& m) { m.lane(100, 220, 179, 149); }, false},
    };
    // Each case clears the shared fixture mask first, since every case draws onto the same image.
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        probe.searchFrom(160);
        // The streamed name tells which case failed.
        EXPECT_EQ(probe.isPathStraight(frame->yellow), c.straight) << c.name;
        // Like the line detectors, the straightness check is expected to leave lastPoint on its
        // start.
        EXPECT_EQ(probe.lastPoint().x, 160) << c.name;
    }
}

// Yellow on the centre column (159) close ahead, for the distances getInfo
// uses, and the free path ahead (rows 179 to 100).
TEST_F(CvTest, YellowCloseAheadOnTheCentreColumn) {
    // Expected answers for the three distances getInfo uses and for the free path ahead, all read
    // on column 159.
    struct Case {
        const char* name;
        Drawing draw;
        bool within40, within60, within80, forwardFree;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, false, false, false, true},
        {"stripe_179_to_100", [](MaskPainter& m) { m.column(159, 179, 100); }, true, true, true, false},
        {"single_pixel_on_179", [](MaskPainter& m) { m.dot(179, 159); }, false, false, false, true},
        {"stripe_139_to_100", [](MaskPainter& m) { m.column(159, 139, 100); }, false, true, true, false},
        {"stripe_119_to_100", [](MaskPainter& m) { m.column(159, 119, 100); }, false, false, true, false},
        // Only row 100 is looked at, and the ten rows above it count.
        {"stripe_100_to_90", [](MaskPainter& m) { m.column(159, 100, 90); }, false, false, true, false},
        {"stripe_99_to_50", [](MaskPainter& m) { m.column(159, 99, 50); }, false, false, false, true},
        {"stripe_off_centre", [](MaskPainter& m) { m.column(160, 179, 100); }, false, false, false, true},
        // Five hits above each pixel: never more than 5 for one pixel, but the
        // counter is not reset between them.
        {"every_other_row",
         [](MaskPainter& m) {
             for (int y = 179; y >= 161; y -= 2) m.dot(y, 159);
         },
         true, true, true, false},
    };
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        // The cases place the reach of a distance d at row 180 - d. With 40 it stops at row 140,
        // so stripe_139_to_100 misses it, while 60 reaches row 120 and 80 reaches row 100. A lone
        // pixel on row 179 never counts; yellow above it is needed.
        EXPECT_EQ(NavigatorProbe::isRoadClose(frame->yellow, 40), c.within40) << c.name;
        EXPECT_EQ(NavigatorProbe::isRoadClose(frame->yellow, 60), c.within60) << c.name;
        EXPECT_EQ(NavigatorProbe::isRoadClose(frame->yellow, 80), c.within80) << c.name;
        // In every case here the free path is the opposite of the answer for distance 80, whose
        // reach is the same row 100.
        EXPECT_EQ(NavigatorProbe::isForwadPathExist(frame->yellow), c.forwardFree) << c.name;
    }
}

// 65535 is the largest uint16_t, so 180 - 65535 lies far above the picture, and the scan is
// expected to stay within it. The ten-row stripe at the top is then found, yet a single pixel on
// row 0, with no rows above it, is not.
TEST_F(CvTest, RoadCloseWithADistanceBeyondThePictureStaysInside) {
    yellow.column(159, 9, 0);
    EXPECT_TRUE(NavigatorProbe::isRoadClose(frame->yellow, 180));
    EXPECT_TRUE(NavigatorProbe::isRoadClose(frame->yellow, 65535));
    yellow.clear().dot(0, 159);
    EXPECT_FALSE(NavigatorProbe::isRoadClose(frame->yellow, 65535));
}

// Road point of row 179 at the picture edges, and the return into the lane.
struct EdgeCase {
    // Search start column, the yellow runs (row, first column, last column) and the four expected
    // answers.
    const char* name;
    uint16_t start;
    std::vector<RowRun> runs;
    bool departedLeft, departedRight, leftReinstation, rightReinstation;
};

void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }

class DepartureTest : public CvTest, public ::testing::WithParamInterface<EdgeCase> {};

// Only row 179 decides, as a run on row 178 changes nothing. Departure needs the road point on 318
// from a start of 319, or on 1 from a start of 0; one column further in answers false.
TEST_P(DepartureTest, RoadPointOfTheBottomRow) {
    const EdgeCase& c = GetParam();
    paint(yellow, c.runs);
    // The start picks where the row search begins; from 319 or 0 it begins on the picture edge.
    probe.searchFrom(c.start);
    EXPECT_EQ(probe.isDepartedLeft(frame->yellow), c.departedLeft);
    EXPECT_EQ(probe.isDepartedRight(frame->yellow), c.departedRight);
    EXPECT_EQ(probe.isLeftReinstation(frame->yellow), c.leftReinstation);
    EXPECT_EQ(probe.isRightReinstation(frame->yellow), c.rightReinstation);
}

// Return into the lane needs the left point at 79 or less, or the right point at 240 or more,
// which lie equally far from the edges 0 and 319. The outer end of the row must also be dark: a
// pixel at column 4 or 315 blocks it, while one at 5 or 314 does not.
INSTANTIATE_TEST_SUITE_P(
    Rows, DepartureTest,
    ::testing::Values(
        EdgeCase{"empty", 160, {}, false, false, false, false},
        EdgeCase{"left_point_at_318", 319, {{179, 309, 318}}, true, false, false, false},
        EdgeCase{"left_point_at_317", 319, {{179, 308, 317}}, false, false, false, false},
        EdgeCase{"right_point_at_1", 0, {{179, 1, 10}}, false, true, false, false},
        EdgeCase{"right_point_at_2", 0, {{179, 2, 11}}, false, false, false, false},
        EdgeCase{"other_rows_ignored", 0, {{178, 1, 10}}, false, false, false, false},
        EdgeCase{"left_point_at_79", 160, {{179, 70, 79}}, false, false, true, false},
        EdgeCase{"left_point_at_80", 160, {{179, 71, 80}}, false, false, false, false},
        EdgeCase{"left_point_at_79_edge_lit", 160, {{179, 70, 79}, {179, 4, 4}}, false, false, false, false},
        EdgeCase{"left_point_at_79_edge_clear_from_5",
                 160,
                 {{179, 70, 79}, {179, 5, 5}},
                 false,
                 false,
                 true,
                 false},
        EdgeCase{"right_point_at_240", 160, {{179, 240, 249}}, false, false, false, true},
        EdgeCase{"right_point_at_239", 160, {{179, 239, 248}}, false, false, false, false},
        EdgeCase{"right_point_at_240_edge_lit",
                 160,
                 {{179, 240, 249}, {179, 315, 315}},
                 false,
                 false,
                 false,
                 false},
        EdgeCase{"right_point_at_240_edge_clear_from_314",
                 160,
                 {{179, 240, 249}, {179, 314, 314}},
                 false,
                 false,
                 false,
                 true},
        // A centre point counts as well as a line point.
        EdgeCase{"centre_point_at_60", 60, {{179, 31, 40}, {179, 80, 89}}, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Only column 160, the centre of the lane drawn from 100 to 220, is read. Eleven white rows there
// are found and ten are not, and eleven scattered dots 16 rows apart count as much as a solid
// block.
TEST_F(CvTest, WhiteMarkingUnderTheRoadCentreOnMoreThanTenRows) {
    struct Case {
        const char* name;
        Drawing drawWhite;
        bool detected;
    };
    const Case cases[] = {
        {"none", [](MaskPainter&) {}, false},
        {"eleven_rows_across", [](MaskPainter& m) { m.block(140, 0, 150, 319); }, true},
        {"ten_rows_across", [](MaskPainter& m) { m.block(140, 0, 149, 319); }, false},
        {"eleven_rows_on_centre_only", [](MaskPainter& m) { m.block(140, 160, 150, 160); }, true},
        {"eleven_rows_beside_centre", [](MaskPainter& m) { m.block(140, 161, 150, 170); }, false},
        {"eleven_rows_scattered",
         [](MaskPainter& m) {
             // Rows 170, 154 and so on up to 10: eleven single pixels on the centre column.
             for (int y = 170; y >= 10; y -= 16) m.dot(y, 160);
         },
         true},
    };
    // The yellow lane is drawn once, from row 179 up to row 1, since each case only redraws the
    // white mask.
    yellow.lane(100, 220, 179, 1);
    for (const Case& c : cases) {
        white.clear();
        c.drawWhite(white);
        probe.searchFrom(160);
        EXPECT_EQ(probe.isWhiteLine(frame->yellow, frame->white), c.detected) << c.name;
        EXPECT_EQ(probe.lastPoint().x, 160) << c.name;
    }
}

TEST_F(CvTest, WhiteMarkingBeyondARoadEndIsNotSeen) {
    // From row 150 up the lines close in to 157 and 162, leaving the gap 158 to 161. The white
    // rows 100 to 140 above are expected not to count, though they span 41 full rows.
    yellow.lane(100, 220, 179, 151).lane(157, 162, 150, 0);
    white.block(100, 0, 140, 319);
    probe.searchFrom(160);
    EXPECT_FALSE(probe.isWhiteLine(frame->yellow, frame->white));
}

// The gap between the inner line columns of the lowest row holding both lines decides: 44 columns
// (138 to 182) is downhill, 45 is not. An empty mask and a lone left line read as downhill, and a
// lone right line does not.
TEST_F(CvTest, DownhillWhenTheLowestLaneIsNarrow) {
    struct Case {
        const char* name;
        Drawing draw;
        bool downhill;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, true},
        {"lines_44_apart", [](MaskPainter& m) { m.lane(138, 182, 179, 0); }, true},
        {"lines_45_apart", [](MaskPainter& m) { m.lane(138, 183, 179, 0); }, false},
        // Only the lowest row with both lines counts.
        {"narrow_below_wide_above", [](MaskPainter& m) { m.lane(138, 182, 179, 170).lane(100, 220, 169, 0); },
         true},
        {"wide_below_narrow_above", [](MaskPainter& m) { m.lane(100, 220, 179, 170).lane(138, 182, 169, 0); },
         false},
        // No row from 179 to 50 holds both lines: row 49 decides.
        {"lines_45_apart_from_row_49_up", [](MaskPainter& m) { m.lane(138, 183, 49, 0); }, false},
        {"lines_44_apart_from_row_49_up", [](MaskPainter& m) { m.lane(138, 182, 49, 0); }, true},
        {"right_line_only", [](MaskPainter& m) { m.slanted(220, 10, 179, 0, 0); }, false},
        {"left_line_only", [](MaskPainter& m) { m.slanted(91, 10, 179, 0, 0); }, true},
    };
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        probe.searchFrom(160);
        EXPECT_EQ(probe.isDownHill(frame->yellow), c.downhill) << c.name;
    }
}

}  // namespace
