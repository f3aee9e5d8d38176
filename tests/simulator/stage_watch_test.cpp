/*
 * Checks sim::StageWatch, which steps through a manoeuvre's stage rows as frames of steering,
 * speed and camera-pan commands arrive. play runs a fresh watch over a table of frames and checks
 * the row after each one, printing describe() on a mismatch. The tests cover rows advancing on
 * their commands, a frame that fits no row, a lane-following row that holds until the next row's
 * commands come, pan alone telling rows apart, restart, and watches looked up by request flag, one
 * of them without stages.
 */
#include "stage_watch.h"

#include <gtest/gtest.h>

namespace {

using sim::FrameCommands;
using sim::Manoeuvre;
using sim::StageWatch;

// Shorthand for a channel the frame did not send; a step may leave any of its three channels
// unsent.
constexpr int kNo = FrameCommands::kNotSent;

struct Step {
    int steering, speed, pan;
    int row;  // expected after the frame
};

// Each call builds its own watch, so tables never share state; i only numbers the frames in the
// failure text.
void play(Manoeuvre m, std::initializer_list<Step> steps) {
    StageWatch w(m);
    int i = 0;
    for (const Step& s : steps) {
        FrameCommands f;
        f.steering = s.steering;
        f.speed = s.speed;
        f.pan = s.pan;
        w.frame(f);
        // EXPECT rather than ASSERT, so one wrong row is reported and the later frames still show
        // whether the watch got back in step.
        EXPECT_EQ(w.row(), s.row) << "frame " << i << ": " << w.describe();
        ++i;
    }
}

TEST(StageWatch, FollowsTheRowsByTheirCommands) {
    // Repeated frames of a row keep it, the {1500, 130} frame matches no row and leaves the watch
    // on row 1, and each later frame moves it exactly one row on, up to 5.
    play(Manoeuvre::HorizontalParking, {
                                           {1500, -90, kNo, 0},
                                           {1500, -90, kNo, 0},
                                           {2000, 90, kNo, 1},
                                           {2000, 90, kNo, 1},
                                           {1500, 130, kNo, 1},  // fits no row: stays
                                           {1300, -90, kNo, 2},
                                           {2000, 90, kNo, 3},
                                           {1300, -90, kNo, 4},
                                           {2000, -90, kNo, 5},
                                       });
    // Here frames with no command sent still carry the watch on, from 4 to 5 and from 6 to 7.
    play(Manoeuvre::VerticalParking, {
                                         {1500, 90, kNo, 0},
                                         {1000, -90, kNo, 1},
                                         {1500, -90, kNo, 2},
                                         {kNo, 0, kNo, 3},
                                         {1500, 90, kNo, 4},
                                         {kNo, kNo, kNo, 5},
                                         {1000, 90, kNo, 6},
                                         {kNo, kNo, kNo, 7},
                                     });
}

TEST(StageWatch, LaneFollowingRowEndsOnlyOnTheNextRowsCommands) {
    // Row 3 holds through {1000, 105} although its steering equals that of the frame that later
    // moves the watch to 4; only {1000, -} does that.
    play(Manoeuvre::Roundabout, {
                                    {2000, 80, kNo, 0},
                                    {kNo, 0, kNo, 1},
                                    {kNo, kNo, kNo, 2},
                                    {kNo, kNo, kNo, 2},
                                    {1540, 130, kNo, 3},
                                    {1000, 105, kNo, 3},  // a hard turn of the lane following
                                    {1000, kNo, kNo, 4},
                                    {2000, 0, kNo, 5},
                                    {1700, 140, kNo, 6},
                                    {1650, 120, kNo, 7},
                                });
}

TEST(StageWatch, CameraPanTellsTheLookingRowsApart) {
    // With steering and speed unsent, pan 1300 and 1700 alone separate rows 3 and 4, and an empty
    // frame keeps row 4.
    play(Manoeuvre::Pass, {
                              {2000, kNo, kNo, 0},
                              {1500, 0, kNo, 1},
                              {1500, 80, kNo, 2},
                              {kNo, 0, 1300, 3},
                              {kNo, kNo, 1700, 4},
                              {kNo, kNo, kNo, 4},
                              {kNo, kNo, 1500, 5},
                          });
    StageWatch w(Manoeuvre::Pass);
    FrameCommands f;
    f.steering = 2000;
    w.frame(f);
    // The text gives the manoeuvre, the row, its channels with - for the unsent speed, and the
    // condition that ends the row.
    EXPECT_EQ(w.describe(), "passing stage 0 (steering 2000, speed -) until msDelay(300)");
    f.steering = 1500;
    f.speed = 0;
    w.frame(f);
    // The watch has moved to row 1 here; restart puts it back on row 0.
    w.restart();
    EXPECT_EQ(w.row(), 0);
}

// The simulator builds its watches from the request flags: the known
// manoeuvres get their stages, and a new one runs followed as a whole.
TEST(StageWatch, FoundByTheRequestFlag) {
    // Looked up by the flag's address, the watch gets the horizontal parking rows and shows row 0
    // before any frame.
    StageWatch parking(&thr_data::horizonParkingRequest, "horizontal parking");
    EXPECT_EQ(parking.describe(),
              "horizontal parking stage 0 (steering 1500, speed -90) until msDelay(1400)");

    // A null flag gives a watch with no rows: frame reports false, the row stays 0 and
    // condition(0) has channel 0.
    StageWatch fresh(nullptr, "new manoeuvre");
    FrameCommands f;
    f.steering = 2000;
    f.speed = 90;
    EXPECT_FALSE(fresh.frame(f));
    EXPECT_EQ(fresh.row(), 0);
    EXPECT_STREQ(fresh.name(), "new manoeuvre");
    EXPECT_EQ(fresh.describe(), "new manoeuvre (its stages are not followed)");
    EXPECT_EQ(fresh.condition(0).channel, 0);
}

}  // namespace
