// Traffic lights, the red emergency area, the object in front, the exit
// direction, the wide pass, the striped safe zone and the dark picture.
#include <cstring>
#include <functional>

#include "cv_fixture.h"

namespace {

using Drawing = std::function<void(MaskPainter&)>;

// A mask reads as lit only when more than 80 of its pixels fall in rows 0 to 89, the upper half of
// the 180-row picture. 81 pixels on row 89 are lit and 81 on row 90 are not, and the full lower
// half, 28800 pixels, still reads as unlit. The same drawing goes into both masks, so the green
// and red detectors are held to one threshold.
TEST_F(CvTest, LightLitWithMoreThan80PixelsInTheUpperHalf) {
    struct Case {
        const char* name;
        Drawing draw;
        bool lit;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, false},
        {"80_pixels", [](MaskPainter& m) { m.firstPixels(0, 80); }, false},
        {"81_pixels", [](MaskPainter& m) { m.firstPixels(0, 81); }, true},
        {"81_pixels_on_row_89", [](MaskPainter& m) { m.firstPixels(89, 81); }, true},
        {"81_pixels_from_row_90", [](MaskPainter& m) { m.firstPixels(90, 81); }, false},
        {"lower_half_full", [](MaskPainter& m) { m.block(90, 0, 179, 319); }, false},
        {"upper_half_full", [](MaskPainter& m) { m.block(0, 0, 89, 319); }, true},
    };
    for (const Case& c : cases) {
        // Both masks are cleared before each case so the previous drawing does not add to the
        // count.
        green.clear();
        red.clear();
        c.draw(green);
        c.draw(red);
        EXPECT_EQ(NavigatorProbe::isTrafficLightsGreen(frame->green), c.lit) << c.name;
        EXPECT_EQ(NavigatorProbe::isTrafficLightsRed(frame->red), c.lit) << c.name;
    }
}

// A disc of radius 12 around row 40, column 160: rows 30 to 50 are wider
// than 10 pixels, its edges are rows 28 and 52.
MaskPainter& greenDisc(MaskPainter& m) { return m.disc(40, 160, 12); }

// The reply is 0, 1 or 2, depending on the shape of the lit area rather than its size. A bar ten
// pixels wide gives 0 because no row is wider than 10 pixels. A disc clipped at column 0 also
// gives 0. Three erased rows on the middle column turn 2 into 1, while two erased rows still give
// 2.
TEST_F(CvTest, GreenLightReplyByTheShapeOfTheLitArea) {
    struct Case {
        const char* name;
        Drawing draw;
        uint8_t reply;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, 0},
        {"disc", [](MaskPainter& m) { greenDisc(m); }, 2},
        // A hole of more than two rows on the middle column.
        {"disc_with_two_row_hole", [](MaskPainter& m) { greenDisc(m).erase(44, 160).erase(45, 160); }, 2},
        {"disc_with_three_row_hole",
         [](MaskPainter& m) { greenDisc(m).erase(44, 160).erase(45, 160).erase(46, 160); }, 1},
        {"disc_touching_column_0", [](MaskPainter& m) { m.disc(40, 5, 12); }, 0},
        {"bar_ten_wide", [](MaskPainter& m) { m.block(30, 100, 50, 109); }, 0},
        // Mean row 0 reads as no light.
        {"area_on_row_0_only", [](MaskPainter& m) { m.run(0, 100, 130); }, 0},
        // A thin tail does not move the mean row but moves an edge: below it
        // the edges' middle falls 5 rows under the mean row.
        {"thin_tail_below", [](MaskPainter& m) { m.block(30, 150, 50, 170).column(160, 51, 60); }, 0},
        {"thin_tail_above", [](MaskPainter& m) { m.block(30, 150, 50, 170).column(160, 20, 29); }, 2},
    };
    for (const Case& c : cases) {
        green.clear();
        c.draw(green);
        EXPECT_EQ(NavigatorProbe::greenLightReply(frame->green), c.reply) << c.name;
    }
}

// The height is the mean row of the rows wider than 10 pixels, and 0 for an empty mask. The disc's
// wide rows 30 to 50 lie evenly around 40.
TEST_F(CvTest, GreenHeightIsTheMeanOfTheWideRows) {
    EXPECT_EQ(NavigatorProbe::greenHeight(frame->green), 0);
    greenDisc(green);
    EXPECT_EQ(NavigatorProbe::greenHeight(frame->green), 40);
    green.block(100, 0, 100, 10);  // 11 pixels: one more wide row
    // There are 22 wide rows: (840 + 100) / 22 = 940 / 22, which is 42 after integer division.
    EXPECT_EQ(NavigatorProbe::greenHeight(frame->green), (21 * 40 + 100) / 22);
}

// The threshold is strict: 6000 pixels are no emergency and 6001 are. 57600 is every pixel of the
// 320 by 180 picture.
TEST_F(CvTest, EmergencyWithMoreThan6000RedPixels) {
    struct Case {
        int pixels;
        bool emergency;
    };
    for (const Case c : {Case{0, false}, Case{6000, false}, Case{6001, true}, Case{57600, true}}) {
        red.clear().firstPixels(0, c.pixels);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(NavigatorProbe::isEmergency(frame->red), c.emergency) << c.pixels;
        // Each call prints the red count it found, so the captured text shows the detector counted
        // exactly the pixels drawn.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "temp : " + std::to_string(c.pixels) + "\r\n");
    }
}

// Counts come from rows 91 to 179: a full lane gives 89 on each side, and a lane ending at row 90
// gives none. Going by the cases, three rows on one side are enough to rule out a car. Two or
// fewer on both sides read as a car in front, as does an empty mask.
TEST_F(CvTest, CarInFrontHidesBothLines) {
    struct Case {
        const char* name;
        uint16_t start;
        Drawing draw;
        bool carInFront;
        const char* printed;  // the left count follows the word right
    };
    const Case cases[] = {
        {"empty", 160, [](MaskPainter&) {}, true, "right : 0 left : 0\r\n"},
        {"lane", 160, [](MaskPainter& m) { m.lane(100, 220, 179, 0); }, false, "right : 89 left : 89\r\n"},
        {"lane_above_row_91", 160, [](MaskPainter& m) { m.lane(100, 220, 90, 0); }, true,
         "right : 0 left : 0\r\n"},
        {"left_line_ten_rows", 160, [](MaskPainter& m) { m.slanted(91, 10, 179, 170, 0); }, false,
         "right : 10 left : 0\r\n"},
        {"right_line_three_rows", 160, [](MaskPainter& m) { m.slanted(220, 10, 179, 177, 0); }, false,
         "right : 0 left : 3\r\n"},
        {"right_line_two_rows", 160, [](MaskPainter& m) { m.slanted(220, 10, 179, 178, 0); }, true,
         "right : 0 left : 2\r\n"},
        // The road end on the second row ends the first walk.
        {"left_line_at_right_edge", 319, [](MaskPainter& m) { m.slanted(307, 10, 179, 100, 0); }, true,
         "right : 2 left : 0\r\n"},
    };
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        // The search starts from the given column, which must be set before each call.
        probe.searchFrom(c.start);
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(probe.isCarinFront(frame->yellow), c.carInFront) << c.name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed) << c.name;
        // Whatever rows are found, the x of the last point stays the start column.
        EXPECT_EQ(probe.lastPoint().x, c.start) << c.name;
    }
}

// The reply is 1980 - 3 * x, where x is the middle of the open columns, rounded down. An empty
// mask gives (0 + 319) / 2 = 159, so the reply is 1503. A wall on columns 0 to 159 leaves 160 to
// 319, whose middle is 239. When no column is open, the reply is 1500.
TEST_F(CvTest, ExitDirectionTowardsTheOpenColumns) {
    struct Case {
        const char* name;
        Drawing draw;
        uint16_t exit;
    };
    // Rows 150 to 179 are set on every column except 300. Whether column 300 closes then depends
    // only on the stack drawn higher up.
    const auto closedButColumn300 = [](MaskPainter& m) {
        m.block(150, 0, 179, 319);
        for (int y = 150; y <= 179; ++y) m.erase(y, 300);
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, 1980 - 3 * 159},
        {"wall_on_left_half", [](MaskPainter& m) { m.block(100, 0, 179, 159); }, 1980 - 3 * 239},
        {"wall_on_right_half", [](MaskPainter& m) { m.block(100, 160, 179, 319); }, 1980 - 3 * 79},
        {"stack_foot_on_row_79_leaves_open",
         [&](MaskPainter& m) { closedButColumn300(m.column(300, 77, 79)); }, 1980 - 3 * 300},
        {"stack_foot_on_row_80_closes", [&](MaskPainter& m) { closedButColumn300(m.column(300, 78, 80)); },
         1500},
        {"two_rows_do_not_close", [](MaskPainter& m) { m.block(150, 0, 151, 319); }, 1980 - 3 * 159},
        {"wall_above_row_79", [](MaskPainter& m) { m.block(0, 0, 78, 319); }, 1980 - 3 * 159},
    };
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        EXPECT_EQ(NavigatorProbe::exitDirection(frame->yellow), c.exit) << c.name;
    }
}

// The count is of columns holding three set pixels stacked vertically. Two stacks on one column
// still count once. A full mask gives all 320 columns, and the top rows 0 to 2 and bottom rows 177
// to 179 both count.
TEST_F(CvTest, WidePassCountsColumnsWithAStackOfThree) {
    struct Case {
        const char* name;
        Drawing draw;
        uint16_t columns;
    };
    const Case cases[] = {
        {"empty", [](MaskPainter&) {}, 0},
        {"three_rows_on_column_10", [](MaskPainter& m) { m.column(10, 100, 102); }, 1},
        {"two_rows_on_column_10", [](MaskPainter& m) { m.column(10, 100, 101); }, 0},
        {"two_stacks_on_one_column", [](MaskPainter& m) { m.column(10, 100, 102).column(10, 150, 152); }, 1},
        {"three_top_rows", [](MaskPainter& m) { m.column(10, 0, 2); }, 1},
        // The stack on row 1 would need the row above the picture.
        {"two_top_rows", [](MaskPainter& m) { m.column(10, 0, 1); }, 0},
        {"bottom_rows", [](MaskPainter& m) { m.column(319, 177, 179); }, 1},
        {"lane", [](MaskPainter& m) { m.lane(100, 220, 179, 0); }, 20},
        {"full", [](MaskPainter& m) { m.block(0, 0, 179, 319); }, 320},
    };
    for (const Case& c : cases) {
        yellow.clear();
        c.draw(yellow);
        EXPECT_EQ(NavigatorProbe::widePass(frame->yellow), c.columns) << c.name;
    }
}

// A safe zone is a row with more than ten changes between yellow and white. Eleven runs on one row
// pass and ten do not. Going by the cases, rows from the start row through 178 are scanned, while
// row 179 and column 319 are skipped.
TEST_F(CvTest, SafezoneNeedsMoreThanTenColourChangesOnARow) {
    struct Case {
        const char* name;
        std::function<void(MaskPainter& yellow, MaskPainter& white)> draw;
        bool upper, lower;  // from row 79, from row 169
    };
    const Case cases[] = {
        {"none", [](MaskPainter&, MaskPainter&) {}, false, false},
        {"eleven_runs_on_row_100", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 100, 0, 5, 11); },
         true, false},
        {"ten_runs_on_row_100", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 100, 0, 5, 10); },
         false, false},
        {"eleven_runs_on_row_79", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 79, 0, 5, 11); },
         true, false},
        {"eleven_runs_on_row_78", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 78, 0, 5, 11); },
         false, false},
        {"eleven_runs_on_row_178", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 178, 0, 5, 11); },
         true, true},
        {"eleven_runs_on_row_179", [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 179, 0, 5, 11); },
         false, false},
        // Column 319 is not looked at.
        {"eleventh_run_on_column_319",
         [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 170, 309, 1, 11); }, false, false},
        {"eleventh_run_on_column_318",
         [](MaskPainter& y, MaskPainter& w) { alternateRuns(y, w, 170, 308, 1, 11); }, true, true},
        // Counting starts at the first yellow.
        {"eleven_runs_white_first",
         [](MaskPainter& y, MaskPainter& w) { alternateRuns(w, y, 100, 0, 5, 11); }, false, false},
        {"twelve_runs_white_first",
         [](MaskPainter& y, MaskPainter& w) { alternateRuns(w, y, 100, 0, 5, 12); }, true, false},
        // A pixel in both masks is two changes.
        {"six_pixels_in_both",
         [](MaskPainter& y, MaskPainter& w) {
             // Six pixels in both masks give twelve changes and pass, while five give ten and
             // fail.
             for (int x = 10; x < 70; x += 10) {
                 y.dot(100, x);
                 w.dot(100, x);
             }
         },
         true, false},
        {"five_pixels_in_both",
         [](MaskPainter& y, MaskPainter& w) {
             for (int x = 10; x < 60; x += 10) {
                 y.dot(100, x);
                 w.dot(100, x);
             }
         },
         false, false},
        // The colour awaited carries over to the next row: white here.
        {"awaited_white_carries_over",
         [](MaskPainter& y, MaskPainter& w) {
             // Nine yellow-first runs end on yellow, so white is awaited on row 101. All eleven
             // white-first runs then count; had the first white been skipped, only ten would.
             alternateRuns(y, w, 100, 0, 5, 9);
             alternateRuns(w, y, 101, 0, 5, 11);
         },
         true, false},
        // The count does not.
        {"count_restarts_each_row",
         [](MaskPainter& y, MaskPainter& w) {
             // Ten changes and then two on the next row make no row with more than ten, so the
             // result is false.
             alternateRuns(y, w, 100, 0, 5, 10);
             alternateRuns(y, w, 101, 0, 5, 2);
         },
         false, false},
    };
    for (const Case& c : cases) {
        yellow.clear();
        white.clear();
        c.draw(yellow, white);
        // The same drawing is tested from rows 79 and 169. A row between them, such as 100, is
        // found only by the first call.
        EXPECT_EQ(NavigatorProbe::isSafezone(frame->yellow, frame->white, 79), c.upper) << c.name;
        EXPECT_EQ(NavigatorProbe::isSafezone(frame->yellow, frame->white, 169), c.lower) << c.name;
    }
}

// A pixel is dark when channel 2 is below 50, so 49 counts and 50 does not. The tunnel needs more
// than 3500 dark pixels. Dark values in channels 0 or 1 are not counted.
TEST_F(CvTest, TunnelWhenMoreThan3500PixelsHaveLittleRed) {
    struct Case {
        const char* name;
        int darkPixels;
        int channel;
        uint8_t value;
        bool tunnel;
    };
    const Case cases[] = {
        {"no_red_anywhere", 57600, 2, 0, true},   {"3500_dark", 3500, 2, 49, false},
        {"3501_dark", 3501, 2, 49, true},         {"3501_at_50", 3501, 2, 50, false},
        {"3501_dark_in_blue", 3501, 0, 0, false}, {"3501_dark_in_green", 3501, 1, 0, false},
    };
    for (const Case& c : cases) {
        // Every byte starts at 128, so no pixel is dark in any channel until a case writes one.
        std::memset(frame->display, 128, IMAGE_BYTES);
        // Pixel i lies on row i / IMAGE_WIDTH, so the dark pixels fill rows from the top left.
        for (int i = 0; i < c.darkPixels; ++i)
            frame->display[i / IMAGE_WIDTH][i % IMAGE_WIDTH][c.channel] = c.value;
        EXPECT_EQ(NavigatorProbe::isTunnel(frame->display), c.tunnel) << c.name;
    }
}

}  // namespace
