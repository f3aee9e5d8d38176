// Whole frames through getInfo: the record, the steering fallback to the
// white mask, the departure latch over frames, the trace lines, and no
// allocation on the frame path.
#include <cstring>

#include "allocation_count.h"
#include "cv_fixture.h"

namespace {

#define TP_EXPECT_FIELD(f) EXPECT_EQ(+actual.f, +expected.f) << #f

// Every field of the record, in declaration order.
void expectRecord(const CVinfo& actual, const CVinfo& expected) {
    TP_EXPECT_FIELD(direction);
    TP_EXPECT_FIELD(isLeftTurnDetected);
    TP_EXPECT_FIELD(isRightTurnDetected);
    TP_EXPECT_FIELD(isLeftDetected);
    TP_EXPECT_FIELD(isRightDetected);
    TP_EXPECT_FIELD(isPathStraight);
    TP_EXPECT_FIELD(isPathLeft);
    TP_EXPECT_FIELD(isPathRight);
    TP_EXPECT_FIELD(isRoadClose);
    TP_EXPECT_FIELD(isDepartedLeft);
    TP_EXPECT_FIELD(isDepartedRight);
    TP_EXPECT_FIELD(isLeftReinstation);
    TP_EXPECT_FIELD(isRightReinstation);
    TP_EXPECT_FIELD(isForwadPathExist);
    TP_EXPECT_FIELD(isWhiteLineDetected_CV);
    TP_EXPECT_FIELD(isEmergency);
    TP_EXPECT_FIELD(isCarinFront_CV);
    TP_EXPECT_FIELD(isSideRoadClose);
    TP_EXPECT_FIELD(isSideRoadClose2);
    TP_EXPECT_FIELD(exitDirection);
    TP_EXPECT_FIELD(passNumber);
    TP_EXPECT_FIELD(isTrafficLightsGreen);
    TP_EXPECT_FIELD(isTrafficLightsRed);
    TP_EXPECT_FIELD(greenLightReply);
    TP_EXPECT_FIELD(isGreenLightRoadClose);
    TP_EXPECT_FIELD(isTunnelDetected);
    TP_EXPECT_FIELD(isUpperSafezoneDetected);
    TP_EXPECT_FIELD(isLowerSafezoneDetected);
    TP_EXPECT_FIELD(isWhiteRightDetected);
    TP_EXPECT_FIELD(isDownHillDetected);
}

#undef TP_EXPECT_FIELD

// What an empty yellow mask gives: no lane, the path ahead free, nothing in
// front that could be told from a car, every column open (mean column 159),
// and lane lines "0 apart".
CVinfo emptyRecord() {
    CVinfo info{};
    info.direction = 1500;
    info.isForwadPathExist = true;
    info.isCarinFront_CV = true;
    info.exitDirection = 1980 - 3 * 159;
    info.isDownHillDetected = true;
    return info;
}

class FrameTest : public CvTest {
protected:
    CVinfo quietAnalyse() {
        ::testing::internal::CaptureStdout();
        const CVinfo info = analyse();
        trace = ::testing::internal::GetCapturedStdout();
        return info;
    }
    std::string trace;
};

TEST_F(FrameTest, EmptyFrame) {
    expectRecord(quietAnalyse(), emptyRecord());
    EXPECT_EQ(trace, "temp : 0\r\nright : 0 left : 0\r\n");
    EXPECT_EQ(probe.startingPoint().x, 160);
    EXPECT_EQ(probe.startingPoint().y, 180);
    EXPECT_EQ(probe.lastPoint().x, 160);
}

TEST_F(FrameTest, StraightLane) {
    yellow.lane(100, 220, 179, 0);
    CVinfo expected = emptyRecord();
    expected.isLeftDetected = true;
    expected.isRightDetected = true;
    expected.isPathStraight = true;
    expected.isCarinFront_CV = false;
    expected.passNumber = 20;
    expected.isDownHillDetected = false;
    // Open columns: all but the two lines (sum 47840 over 300 columns).
    expected.exitDirection = 1980 - 3 * (47840 / 300);
    expectRecord(quietAnalyse(), expected);
    EXPECT_EQ(trace, "temp : 0\r\nright : 89 left : 89\r\n");
    EXPECT_EQ(probe.startingPoint().x, 160);
    EXPECT_EQ(probe.startingPoint().y, 179);
}

TEST_F(FrameTest, BendsGiveTheHardTurnMarkers) {
    struct Case {
        const char* name;
        int shift;
        uint16_t direction;
        bool left, right;
    };
    for (const Case c : {Case{"left_bend", -3, 1997, true, false}, Case{"right_bend", 3, 1003, false, true},
                         Case{"gentle_left", -1, 1717, false, false}}) {
        yellow.clear().lane(100, 220, 179, 0, c.shift);
        const CVinfo info = quietAnalyse();
        EXPECT_EQ(info.direction, c.direction) << c.name;
        EXPECT_EQ(info.isLeftTurnDetected, c.left) << c.name;
        EXPECT_EQ(info.isRightTurnDetected, c.right) << c.name;
        EXPECT_TRUE(info.isLeftDetected) << c.name;
        EXPECT_TRUE(info.isRightDetected) << c.name;
        EXPECT_FALSE(info.isPathStraight) << c.name;
    }
}

TEST_F(FrameTest, WhiteLineAcrossTheLane) {
    yellow.lane(100, 220, 179, 0);
    white.block(140, 101, 154, 219);
    const CVinfo info = quietAnalyse();
    EXPECT_TRUE(info.isWhiteLineDetected_CV);
    EXPECT_EQ(info.direction, 1500);
    EXPECT_FALSE(info.isUpperSafezoneDetected);
}

// With no yellow line to follow, the white mask steers, but a hard value
// from it is not a turn marker.
TEST_F(FrameTest, WhiteMaskSteersWithoutYellowLines) {
    white.lane(100, 220, 179, 0, -3);
    CVinfo info = quietAnalyse();
    EXPECT_EQ(info.direction, 1997);
    EXPECT_FALSE(info.isLeftTurnDetected);
    EXPECT_TRUE(info.isWhiteRightDetected);

    // A followed yellow line keeps the yellow steering value.
    yellow.slanted(91, 10, 179, 0, 0);
    info = quietAnalyse();
    EXPECT_TRUE(info.isLeftDetected);
    EXPECT_EQ(info.direction, 1500);
}

TEST_F(FrameTest, DepartureLatchedOverFrames) {
    // The car has drifted right over earlier frames: the search start has
    // reached the left picture edge, with the lane line it crossed on it.
    probe.lastPoint() = Point{0, 180, false, false, false, false};
    yellow.slanted(1, 10, 179, 100, 0);
    CVinfo info = quietAnalyse();
    EXPECT_TRUE(info.isDepartedRight);
    EXPECT_FALSE(info.isDepartedLeft);
    EXPECT_EQ(probe.startingPoint().x, 0);
    EXPECT_EQ(probe.startingPoint().y, 180);

    // Lost sight of the lane: still departed.
    yellow.clear();
    info = quietAnalyse();
    EXPECT_TRUE(info.isDepartedRight);
    EXPECT_EQ(probe.startingPoint().x, 0);

    // A right reinstation does not end a right departure.
    yellow.clear().slanted(240, 10, 179, 100, 0);
    info = quietAnalyse();
    EXPECT_TRUE(info.isRightReinstation);
    EXPECT_TRUE(info.isDepartedRight);

    // Back in the lane from the left side: the latch is cleared and this
    // frame reports the detector's own result.
    yellow.clear().slanted(40, 10, 179, 100, 0);
    info = quietAnalyse();
    EXPECT_TRUE(info.isLeftReinstation);
    EXPECT_FALSE(info.isDepartedRight);
    EXPECT_EQ(probe.startingPoint().y, 179);

    yellow.clear();
    info = quietAnalyse();
    EXPECT_FALSE(info.isDepartedRight);
    EXPECT_EQ(probe.startingPoint().x, 160);
}

TEST_F(FrameTest, SceneFieldsOfOneFrame) {
    yellow.lane(100, 220, 179, 0).column(159, 179, 100);
    green.disc(40, 160, 12);
    red.firstPixels(0, 6001);
    std::memset(frame->display, 0, IMAGE_BYTES);
    const CVinfo info = quietAnalyse();
    EXPECT_TRUE(info.isRoadClose);
    EXPECT_TRUE(info.isSideRoadClose);
    EXPECT_TRUE(info.isSideRoadClose2);
    EXPECT_TRUE(info.isGreenLightRoadClose);
    EXPECT_FALSE(info.isForwadPathExist);
    EXPECT_TRUE(info.isEmergency);
    EXPECT_TRUE(info.isTrafficLightsGreen);
    EXPECT_TRUE(info.isTrafficLightsRed);
    EXPECT_EQ(info.greenLightReply, 2);
    EXPECT_TRUE(info.isTunnelDetected);
    EXPECT_EQ(trace.rfind("temp : 6001\r\n", 0), 0u) << trace;
}

TEST_F(FrameTest, NothingAllocatedPerFrame) {
    yellow.lane(100, 220, 179, 0, -1);
    white.noise(7, 30);
    green.disc(40, 160, 12);
    auto des = std::make_unique<ImageBuffer>();
    ::testing::internal::CaptureStdout();
    allocation_count::start();
    analyse();
    nav.drawPath(frame->yellow, des->pixels);
    const int allocations = allocation_count::stop();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(allocations, 0);

    // The count does see allocations.
    allocation_count::start();
    ::operator delete(::operator new(16));
    EXPECT_EQ(allocation_count::stop(), 1);
}

}  // namespace
