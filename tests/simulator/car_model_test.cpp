/*
 * Tests the car motion model by stepping it at 30 steps a second with fixed actuation and
 * comparing speed, heading and position with closed-form results. The speed set-point must reach
 * speed through a first-order lag, and steering above 1500 must turn left while steering below it
 * turns right. At full lock the car must follow a circle, and the outline and camera must sit in
 * the right place on the pose. The drive helper is the shared stepping loop, and each check builds
 * a fresh CarModel, so no state carries over between cases.
 */
#include "car_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using sim::Actuation;
using sim::CarModel;

// Rounds the duration to whole 1/30 s steps, so 3.0 s gives 90 steps and 1.0 s gives 30; a
// duration is only met to the nearest step.
void drive(CarModel* car, Actuation act, double seconds) {
    for (int i = 0; i < static_cast<int>(std::lround(seconds * 30.0)); ++i) {
        car->step(act, 1.0 / 30.0);
    }
}

TEST(CarModel, SpeedSetPointBecomesSpeedThroughTheLag) {
    for (const int16_t setPoint : {130, 90, -90, 0}) {
        CarModel car;
        // The steady speed is linear in the set-point, so the set-point 0 must settle at exactly 0
        // and the negative one at the mirror of the positive.
        const double speed = setPoint * car.params().speedGain;
        Actuation act;
        act.speed = setPoint;
        // A single step as long as the lag constant: with the 0.005 tolerance this only passes if
        // the step applies the lag in closed form, because one explicit Euler step of a full time
        // constant would land on the target itself.
        car.step(act, car.params().speedLagS);
        // One time constant: about 63 % of the way.
        EXPECT_NEAR(car.speed(), speed * 0.632, 0.005) << setPoint;
        drive(&car, act, 3.0);
        EXPECT_NEAR(car.speed(), speed, 1e-3) << setPoint;
    }
}

TEST(CarModel, SteeringLargerIsLeftAndFullLockGivesTheBicycleRadius) {
    struct Case {
        int16_t steering;
        double headingSign;
    } cases[] = {{2000, 1.0}, {1000, -1.0}, {1500, 0.0}, {2600, 1.0}, {400, -1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steering);
        CarModel car;
        Actuation act;
        act.speed = 100;
        act.steering = c.steering;
        drive(&car, act, 1.0);
        if (c.headingSign == 0.0) {
            EXPECT_NEAR(car.pose().heading, 0.0, 1e-9);
            EXPECT_NEAR(car.pose().p.y, 0.0, 1e-9);
        } else {
            // After 1 s at speed 100 a turn must have built more than 0.1 rad of heading;
            // multiplying by the expected sign lets one check cover both directions.
            EXPECT_GT(car.pose().heading * c.headingSign, 0.1);
            EXPECT_GT(car.pose().p.y * c.headingSign, 0.0);
        }
    }
    // Settled at full left lock, the rear axle runs on a circle of radius
    // wheelbase / tan(max wheel angle).
    CarModel car;
    Actuation act;
    act.speed = 100;
    act.steering = 2000;
    // Two seconds gives the speed and wheel angle time to settle before the circle is measured.
    drive(&car, act, 2.0);
    const double radius = car.params().wheelbase / std::tan(sim::degToRad(car.params().maxWheelDeg));
    const double h0 = car.pose().heading;
    // The turn centre lies one radius along the left normal of the current heading, because a left
    // turn circles to the left.
    const sim::Vec2 centre = car.pose().p + sim::leftNormal(sim::unitFromAngle(h0)) * radius;
    for (int i = 0; i < 30; ++i) {
        car.step(act, 1.0 / 30.0);
        // Each step over the next second must stay within 5 mm of that circle.
        EXPECT_NEAR(sim::length(car.pose().p - centre), radius, 0.005);
    }
}

TEST(CarModel, OutlineAndCameraSitOnTheCar) {
    CarModel car;
    car.setPose({{1.0, 2.0}, sim::degToRad(90.0)});
    const sim::Box b = car.outline();
    // Heading north: the outline reaches from the rear bumper to the front.
    EXPECT_NEAR(b.pose.p.y - b.halfLength, 2.0 - car.params().rearOverhang, 1e-9);
    EXPECT_NEAR(b.pose.p.y + b.halfLength, 2.0 + car.params().length - car.params().rearOverhang, 1e-9);
    EXPECT_NEAR(car.cameraPosition().y, 2.0 + car.params().cameraForward, 1e-9);
    // Camera value 1500 is centred, so the yaw equals the car's heading of 90°.
    EXPECT_NEAR(car.cameraYaw(1500), sim::degToRad(90.0), 1e-9);
    EXPECT_GT(car.cameraYaw(1700), car.cameraYaw(1500));      // larger pans left
    EXPECT_LT(car.cameraPitch(1550), car.cameraPitch(1650));  // smaller looks up
    // At value 1650 the pitch equals the configured cameraPitchDeg.
    EXPECT_NEAR(car.cameraPitch(1650), sim::degToRad(car.params().cameraPitchDeg), 1e-9);
}

}  // namespace
