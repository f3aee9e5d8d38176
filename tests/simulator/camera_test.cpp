#include "camera.h"

#include <gtest/gtest.h>

#include <memory>

#include "cv.h"
#include "image_processing.h"
#include "world_fixture.h"

namespace {

// Renders what the car's camera sees and cuts it with the project's own colour
// filters, so the simulated pictures are tested against the thresholds the
// vision code uses.
class CameraPicture : public testing::Test {
protected:
    std::unique_ptr<Image[]> frame{new Image[1]()};
    std::unique_ptr<Image[]> hsv{new Image[1]()};
    std::unique_ptr<Image[]> mask{new Image[1]()};
    sim::CarModel car;

    void render(const sim::Course& course, sim::Pose pose, int16_t tilt = 1650) {
        sim::World world(course);
        car.setPose(pose);
        world.advance(0.0, 0.0, car.outline(), 0.0);
        sim::Rng rng(7);
        sim::Camera camera;
        camera.render(world, sim::carCameraView(car, 1500, tilt), &rng, frame[0]);
        BGR24_to_HSV().bgr24_to_hsv(frame[0], hsv[0]);
    }
    int countHits(uint8_t colour, int rowFrom = 0, int rowTo = IMAGE_HEIGHT - 1) {
        colorFilter(colour).detectColor(hsv[0], mask[0]);
        int n = 0;
        for (int y = rowFrom; y <= rowTo; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                n += mask[0][y][x][0] != 0;
            }
        }
        return n;
    }
    bool hit(int y, int x) const { return mask[0][y][x][0] != 0; }
};

TEST_F(CameraPicture, LaneLinesAreYellowOnBothSidesAndNothingElseIs) {
    render(loadStraight(), {{0.1, 0.0}, 0.0});  // the white line is out of view
    countHits(YELLOW);
    // Bottom row: one line in each half, lane centre clear.
    int left = -1, right = -1;
    for (int x = 0; x < IMAGE_WIDTH; ++x) {
        if (!hit(179, x)) {
            continue;
        }
        if (x < 160 && left < 0) {
            left = x;
        }
        if (x >= 160) {
            right = x;
        }
    }
    EXPECT_GT(left, 0);
    EXPECT_LT(right, IMAGE_WIDTH - 1);
    EXPECT_GT(right - left, 150);
    EXPECT_FALSE(hit(179, 160));
    EXPECT_EQ(countHits(RED), 0);
    EXPECT_EQ(countHits(GREEN), 0);
}

TEST_F(CameraPicture, WhiteLineIsWhiteAndTheVisionFollowsTheLane) {
    const sim::Course course = loadStraight();
    // The white line at 1.0 m lies some 0.4 m ahead of the camera.
    render(course, {{0.3, 0.0}, 0.0});
    EXPECT_GT(countHits(WHITE, 100, 179), 500);
    Navigator nav;
    std::unique_ptr<Image[]> y{new Image[1]()}, g{new Image[1]()}, r{new Image[1]()}, w{new Image[1]()};
    colorFilter(YELLOW).detectColor(hsv[0], y[0]);
    colorFilter(GREEN).detectColor(hsv[0], g[0]);
    colorFilter(RED).detectColor(hsv[0], r[0]);
    colorFilter(WHITE).detectColor(hsv[0], w[0]);
    const CVinfo cv = nav.getInfo(frame[0], y[0], g[0], r[0], w[0]);
    EXPECT_TRUE(cv.isLeftDetected);
    EXPECT_TRUE(cv.isRightDetected);
    EXPECT_TRUE(cv.isWhiteLineDetected_CV);
    EXPECT_FALSE(cv.isTunnelDetected);
    EXPECT_NEAR(cv.direction, 1500, 30);
}

TEST_F(CameraPicture, SignIsRedEnoughForTheEmergencyStopWhenClose) {
    const std::string sign = R"(, "objects": [{"kind": "sign", "at": {"road": "r", "s": 2.0}, "length": 0.02,
        "width": 0.3, "height": 0.3, "colour": [70, 20, 220]}])";
    const sim::Course course = loadStraight(sign);
    render(course, {{2.0 - 0.3 - 0.6, 0.0}, 0.0});  // camera 0.6 m before it
    EXPECT_GT(countHits(RED), 6000);
    render(course, {{2.0 - 0.3 - 1.5, 0.0}, 0.0});
    EXPECT_LT(countHits(RED), 6000);
}

TEST_F(CameraPicture, DarkZoneReadsAsTunnel) {
    const sim::Course course = loadStraight();
    render(course, {{2.3, 0.0}, 0.0});
    int dark = 0;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            dark += frame[0][y][x][2] <= 49;
        }
    }
    EXPECT_GT(dark, 3500);
    render(course, {{1.2, 0.0}, sim::degToRad(180.0)});  // looking back, away from it
    dark = 0;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            dark += frame[0][y][x][2] <= 49;
        }
    }
    EXPECT_LT(dark, 3500);
}

TEST_F(CameraPicture, LitLampsShowInTheUpperHalfWithTheirShape) {
    for (const char* shape : {"disc", "ring"}) {
        SCOPED_TRACE(shape);
        const sim::Course course = loadStraight(std::string(
                                                    R"(, "traffic_light": {"at": {"road": "r", "s": 3.9},
            "heading_deg": 180, "width": 0.4, "bottom": 0.25, "housing_height": 0.18, "lamp_radius": 0.07,
            "green_shape": ")") + shape + R"(", "red_s": 1.0, "green_s": 1.0})");
        sim::World world(course);
        car.setPose({{2.0, 0.0}, 0.0});
        sim::Rng rng(7);
        sim::Camera camera;
        world.advance(0.5, 0.5, car.outline(), 0.0);  // red
        camera.render(world, sim::carCameraView(car, 1500, 1550), &rng, frame[0]);
        BGR24_to_HSV().bgr24_to_hsv(frame[0], hsv[0]);
        EXPECT_GT(countHits(RED, 0, 89), 80);
        EXPECT_EQ(countHits(GREEN), 0);
        world.advance(1.5, 1.0, car.outline(), 0.0);  // green
        camera.render(world, sim::carCameraView(car, 1500, 1550), &rng, frame[0]);
        BGR24_to_HSV().bgr24_to_hsv(frame[0], hsv[0]);
        EXPECT_GT(countHits(GREEN, 0, 89), 80);
        EXPECT_EQ(countHits(RED), 0);
        countHits(GREEN);
        // The middle column of the lit lamp: solid for a disc, with a hole for a ring.
        int top = IMAGE_HEIGHT, bottom = -1, left = IMAGE_WIDTH, right = -1;
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                if (hit(y, x)) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        }
        ASSERT_GE(bottom, 0);
        int filled = 0;
        for (int y = top; y <= bottom; ++y) {
            filled += hit(y, (left + right) / 2);
        }
        if (std::string(shape) == "disc") {
            EXPECT_GE(filled, bottom - top - 1);
        } else {
            EXPECT_LT(filled, bottom - top - 4);
        }
    }
}

}  // namespace
