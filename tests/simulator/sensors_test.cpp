#include "sensors.h"

#include <gtest/gtest.h>

#include "world_fixture.h"

namespace {

TEST(DistanceCurve, NearerReadsLargerAndSaturates) {
    struct Case {
        double metres;
        int count;
    } cases[] = {
        {0.05, 4095}, {0.108, 4095}, {0.2, 2211}, {0.5, 884},  {0.737, 600}, {0.8, 552},
        {1.1, 358},   {1.5, 100},    {1.6, 100},  {-1.0, 100},  // the last two: nothing on the ray
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::distanceToCount(c.metres), c.count) << c.metres << " m";
    }
    int last = 5000;
    for (double m = 0.05; m <= sim::kSensorRangeM; m += 0.01) {
        const int count = sim::distanceToCount(m);
        EXPECT_LE(count, last) << m;
        last = count;
    }
}

// A car on the road's centre line at x 1.5, facing +x, and boxes placed around it.
class SensorPlaces : public testing::Test {
protected:
    sim::CarModel car;
    void SetUp() override { car.setPose({{1.5, 0.0}, 0.0}); }
};

TEST_F(SensorPlaces, EachChannelSeesItsOwnSide) {
    // One wall on each side of the car and one ahead and behind, all 0.3 m
    // from the nearest sensor.
    const sim::Course course = loadStraight(R"(, "objects": [
        {"kind": "wall", "name": "ahead", "at": {"x": 2.165, "y": 0}, "length": 0.02, "width": 1},
        {"kind": "wall", "name": "behind", "at": {"x": 1.095, "y": 0}, "length": 0.02, "width": 1},
        {"kind": "wall", "name": "right", "at": {"x": 1.6, "y": -0.405}, "length": 0.6, "width": 0.02},
        {"kind": "wall", "name": "left", "at": {"x": 1.6, "y": 0.505}, "length": 0.6, "width": 0.02}])");
    sim::World world(course);
    world.advance(0.0, 0.0, car.outline(), 0.0);
    const double expected[7] = {0, 0.31, 0.30, 0.30, 0.31, 0.40, 0.40};
    for (int i = 0; i < sim::kSensorCount; ++i) {
        const sim::SensorMount& m = sim::sensorMounts()[i];
        EXPECT_NEAR(sim::castSensor(world, car, m), expected[m.channel], 0.011) << "channel " << m.channel;
    }
    sim::Rng rng(3);
    const std::array<int, 7> counts = sim::readDistances(world, car, &rng);
    EXPECT_EQ(counts[0], 0);
    EXPECT_NEAR(counts[2], sim::distanceToCount(0.30), 6);
    EXPECT_GT(counts[2], counts[6]);  // the right wall is nearer
}

TEST_F(SensorPlaces, TheBeamPassesOverKerbsAndUnderBoards) {
    // Each object 0.3 m ahead of the front sensor; only one that spans the
    // beam's height is seen.
    struct Case {
        const char* object;
        bool seen;
    } cases[] = {
        {R"("height": 0.08)", false},                 // a kerb
        {R"("height": 0.5, "bottom": 0.25)", false},  // a board on a post, a traffic light
        {R"("height": 0.2)", true},                   // a wall
        {R"("height": 0.3, "bottom": 0.05)", true},   // a car's body
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        const sim::Course course =
            loadStraight(std::string(R"(, "objects": [{"kind": "box", "at": {"x": 2.165, "y": 0},
            "length": 0.02, "width": 1, )") +
                         c.object + "}]");
        sim::World world(course);
        world.advance(0.0, 0.0, car.outline(), 0.0);
        const double d = sim::castSensor(world, car, sim::sensorMounts()[0]);
        if (c.seen) {
            EXPECT_NEAR(d, 0.31, 0.011);
        } else {
            EXPECT_LT(d, 0.0);
        }
    }
}

TEST_F(SensorPlaces, NothingInRangeReadsTheFarCount) {
    const sim::Course course = loadStraight();
    sim::World world(course);
    world.advance(0.0, 0.0, car.outline(), 0.0);
    sim::Rng rng(3);
    for (int ch = 1; ch <= 6; ++ch) {
        EXPECT_NEAR(sim::readDistances(world, car, &rng)[ch], sim::kFarCount, 6);
    }
}

TEST_F(SensorPlaces, LineSensorsReadZeroOverWhite) {
    const sim::Course course = loadStraight();
    const sim::World world(course);
    // The white line lies across the road at x 1.0, 5 cm deep; the sensors sit
    // 0.33 m ahead of the rear axle.
    car.setPose({{1.0 - 0.33, 0.0}, 0.0});
    EXPECT_EQ(sim::readLineSensors(world, car), 0x80);
    car.setPose({{0.3, 0.0}, 0.0});
    EXPECT_EQ(sim::readLineSensors(world, car), 0xFF);
    // Turned across the line, only the sensors over it read white.
    car.setPose({{1.2, -0.33}, sim::degToRad(90.0)});
    EXPECT_EQ(sim::readLineSensors(world, car), 0xFF);
    // Sensors 2, 3 and 4 (x 0.98, 1.0, 1.02) over the 5 cm line.
    car.setPose({{1.0, -0.33}, sim::degToRad(90.0)});
    EXPECT_EQ(sim::readLineSensors(world, car), 0xE3);
}

}  // namespace
