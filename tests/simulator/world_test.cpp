/*
 * Tests sim::World over the straight course from world_fixture.h: what lies on the floor at a
 * point, the light there, and what advance() does to signs, traffic and the traffic light, plus
 * the geometry helpers rayBoxDistance and boxesOverlap. advance is given the absolute time, the
 * step, the car's box and a speed, which these tests set to 0 while the car stands.
 */
#include "world.h"

#include <gtest/gtest.h>

#include "world_fixture.h"

namespace {

using sim::Box;
using sim::Vec2;
using sim::World;

// The car as an unturned box centred at (x, y), 0.43 m long and 0.19 m wide.
Box carAt(double x, double y) {
    Box b;
    b.pose = {{x, y}, 0.0};
    b.halfLength = 0.215;
    b.halfWidth = 0.095;
    return b;
}

TEST(WorldFloor, PaintAndRoadUnderPoints) {
    const sim::Course course = loadStraight();
    const World world(course);
    // With the 0.38 m lane the lines sit at y = ±0.19; 0.25 is paved margin, 0.6 is off the road,
    // and x = -5 lies outside the floor yet still reads as floor colour. The white line crosses
    // the lane at s = 1.0, so (1.0, 0.1) is on it.
    struct Case {
        Vec2 p;
        sim::Bgr colour;
        bool road;
        bool white;
    } cases[] = {
        {{0.5, 0.0}, course.roadColour, true, false},       // lane centre
        {{0.5, 0.19}, course.yellowColour, true, false},    // left line
        {{0.5, -0.19}, course.yellowColour, true, false},   // right line
        {{0.5, 0.25}, course.roadColour, true, false},      // paved margin beyond the line
        {{0.5, 0.6}, course.floorColour, false, false},     // off the road
        {{1.0, 0.1}, sim::Bgr{250, 232, 228}, true, true},  // white line
        {{-5.0, 0.0}, course.floorColour, false, false},    // outside the floor altogether
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.p.x << ", " << c.p.y);
        EXPECT_EQ(world.floorColour(c.p), c.colour);
        EXPECT_EQ(world.onRoad(c.p), c.road);
        EXPECT_EQ(world.white(c.p), c.white);
    }
}

// The dark zone runs from s = 2.5 to 4.0 with light 0.2, so x = 3.3 is inside; x = 1.5 and a point
// off the floor get the course's own light.
TEST(WorldFloor, DarkZoneDimsTheLight) {
    const sim::Course course = loadStraight();
    const World world(course);
    EXPECT_NEAR(world.light({3.3, 0.0}), 0.2, 0.01);
    EXPECT_NEAR(world.light({1.5, 0.0}), course.light, 0.01);
    EXPECT_NEAR(world.light({-5.0, 0.0}), course.light, 0.01);
}

// The sign at s = 1.5 goes after 1.0 s of standing within 0.8 m. Standing at x = 0 is 1.5 m off,
// and passing at x = 1.0 has speed 0.3, so neither counts; standing at x = 1.0 then keeps it
// through 9 steps (0.9 s) and removes it once two more make 1.1 s.
TEST(WorldMotion, SignIsTakenAwayOnlyAfterTheCarStoodBeforeIt) {
    const sim::Course course = loadStraight(R"(, "objects": [{"kind": "sign", "at": {"road": "r", "s": 1.5},
        "length": 0.02, "width": 0.3, "remove_after_standing_s": 1.0, "remove_within_m": 0.8}])");
    World world(course);
    const double dt = 0.1;
    double t = 0.0;
    // Moving past it, or standing far away, does not count.
    for (int i = 0; i < 20; ++i) {
        world.advance(t += dt, dt, carAt(1.0, 0.0), 0.3);
    }
    for (int i = 0; i < 20; ++i) {
        world.advance(t += dt, dt, carAt(0.0, 0.0), 0.0);
    }
    EXPECT_EQ(world.solids().size(), 1u);
    for (int i = 0; i < 9; ++i) {
        world.advance(t += dt, dt, carAt(1.0, 0.0), 0.0);
    }
    EXPECT_EQ(world.solids().size(), 1u);
    for (int i = 0; i < 2; ++i) {
        world.advance(t += dt, dt, carAt(1.0, 0.0), 0.0);
    }
    EXPECT_TRUE(world.solids().empty());
}

// Traffic starts at s = 0.3 after 1.0 s and drives at 0.5 m/s toward the car parked at x = 2.5;
// over 10 s it would pass the car, so it has to stop short, and no single step may overlap.
TEST(WorldMotion, TrafficDrivesOnButNeverIntoTheCar) {
    const sim::Course course = loadStraight(
        R"(, "traffic": [{"name": "t", "road": "r", "s": 0.3, "speed": 0.5, "start_after_s": 1.0}])");
    World world(course);
    const Box parked = carAt(2.5, 0.0);
    double t = 0.0;
    world.advance(t += 0.5, 0.5, parked, 0.0);
    EXPECT_NEAR(world.trafficBoxes()[0].pose.p.x, 0.3, 1e-9);  // not started yet
    for (int i = 0; i < 200; ++i) {
        world.advance(t += 0.05, 0.05, parked, 0.0);
        ASSERT_FALSE(sim::boxesOverlap(world.trafficBoxes()[0], parked)) << "t " << t;
    }
    const double waiting = world.trafficBoxes()[0].pose.p.x;
    EXPECT_GT(waiting, 1.7);  // came up behind and waits
    // Once the car is gone it drives on.
    for (int i = 0; i < 10; ++i) {
        world.advance(t += 0.05, 0.05, carAt(-0.9, 1.2), 0.0);
    }
    // The car has left the road; 10 steps of 0.05 s at 0.5 m/s add exactly 0.25 m, so the traffic
    // resumes full speed at once.
    EXPECT_NEAR(world.trafficBoxes()[0].pose.p.x, waiting + 0.25, 1e-6);
}

// The light at s = 3.9 is active within 1.0 m. At t = 1 the car is 3.9 m off and both lamps are
// dark; from t = 10 the car is 0.7 m off, and the table follows red until 12, green until 15, then
// red again.
TEST(WorldMotion, TrafficLightCyclesFromWhenTheCarComesNear) {
    const sim::Course course = loadStraight(R"(, "traffic_light": {"at": {"road": "r", "s": 3.9},
        "heading_deg": 180, "red_s": 2.0, "green_s": 3.0, "active_within_m": 1.0})");
    World world(course);
    const double dt = 0.5;
    world.advance(1.0, dt, carAt(0.0, 0.0), 0.0);
    EXPECT_FALSE(world.lampLit(sim::Lamp::Kind::Red));
    EXPECT_FALSE(world.lampLit(sim::Lamp::Kind::Green));
    struct Step {
        double t;
        bool red;
    } steps[] = {{10.0, true}, {11.5, true}, {12.0, false}, {14.5, false}, {15.0, true}};
    for (const Step& s : steps) {
        world.advance(s.t, dt, carAt(3.2, 0.0), 0.0);
        EXPECT_EQ(world.lampLit(sim::Lamp::Kind::Red), s.red) << "t " << s.t;
        EXPECT_EQ(world.lampLit(sim::Lamp::Kind::Green), !s.red) << "t " << s.t;
    }
}

// Box b spans x 1.5 to 2.5 and y -0.25 to 0.25, so a ray along +x from the origin meets it at 1.5;
// a negative distance means no hit, and a ray starting inside gives 0. Turned 90°, its x
// half-extent becomes 0.25, hence 1.75.
TEST(Geometry, RayAndOverlapTests) {
    Box b;
    b.pose = {{2.0, 0.0}, 0.0};
    b.halfLength = 0.5;
    b.halfWidth = 0.25;
    EXPECT_NEAR(sim::rayBoxDistance({0.0, 0.0}, {1.0, 0.0}, b), 1.5, 1e-9);
    EXPECT_LT(sim::rayBoxDistance({0.0, 0.0}, {-1.0, 0.0}, b), 0.0);         // behind
    EXPECT_LT(sim::rayBoxDistance({0.0, 1.0}, {1.0, 0.0}, b), 0.0);          // beside
    EXPECT_NEAR(sim::rayBoxDistance({2.0, 0.0}, {1.0, 0.0}, b), 0.0, 1e-9);  // inside
    Box turned = b;
    turned.pose = {{2.0, 0.0}, sim::degToRad(90.0)};
    EXPECT_NEAR(sim::rayBoxDistance({0.0, 0.0}, {1.0, 0.0}, turned), 1.75, 1e-9);

    // Two equal boxes overlap along x while their centres are under 1.0 apart: 0.9 does, 1.1 does
    // not.
    Box a = b;
    a.pose.p = {2.9, 0.0};
    EXPECT_TRUE(sim::boxesOverlap(a, b));
    a.pose.p = {3.1, 0.0};
    EXPECT_FALSE(sim::boxesOverlap(a, b));
    // Diagonal boxes whose outlines miss although their bounding squares meet.
    a.pose = {{2.7, 0.45}, sim::degToRad(45.0)};
    // Turned 45°, this square's corner points at b's corner (2.5, 0.25); its bounding square (half
    // side 0.28) reaches past that corner, but |dx| + |dy| to it is 0.4, more than the 0.28 the
    // outline reaches, so only a test of the outlines themselves reports no overlap.
    a.halfLength = a.halfWidth = 0.2;
    EXPECT_FALSE(sim::boxesOverlap(a, b));
}

}  // namespace
