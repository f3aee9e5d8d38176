/*
 * Tests the simulated camera against the project's own colour filters and vision code. The fixture
 * places the car, renders one frame with a fixed-seed Rng, converts it to HSV, and counts the
 * pixels a colour filter keeps. The tests cover lane lines, the white line, a red sign, a dark
 * zone, traffic lamps and pixel noise. plainRender is a brute-force ray caster, and one test
 * checks that sim::Camera matches it pixel for pixel. hit() reads whatever mask the last countHits
 * call left, so each test filters first and then inspects.
 */
#include "camera.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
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
    // frame holds the BGR picture and hsv its conversion. mask holds the output of the most recent
    // colour filter, which hit() reads.
    std::unique_ptr<Image[]> frame{new Image[1]()};
    std::unique_ptr<Image[]> hsv{new Image[1]()};
    std::unique_ptr<Image[]> mask{new Image[1]()};
    // All renders share this car, and render() sets its pose before each picture.
    sim::CarModel car;

    // Each call builds a fresh World and advances it by zero time with the car's outline in place.
    // It renders with an Rng seeded at 7, so the same pose always gives the same picture. The pan
    // is fixed at 1500, and only the tilt can be chosen.
    void render(const sim::Course& course, sim::Pose pose, int16_t tilt = 1650) {
        sim::World world(course);
        car.setPose(pose);
        world.advance(0.0, 0.0, car.outline(), 0.0);
        sim::Rng rng(7);
        sim::Camera camera;
        camera.render(world, sim::carCameraView(car, 1500, tilt), &rng, frame[0]);
        BGR24_to_HSV().bgr24_to_hsv(frame[0], hsv[0]);
    }
    // rowFrom and rowTo are both inclusive. The filter overwrites mask, so later hit() calls see
    // this colour.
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
    // This reads the mask of the last countHits call and means nothing before one.
    bool hit(int y, int x) const { return mask[0][y][x][0] != 0; }
};

TEST_F(CameraPicture, LaneLinesAreYellowOnBothSidesAndNothingElseIs) {
    render(loadStraight(), {{0.1, 0.0}, 0.0});  // the white line is out of view
    // The count is discarded. The call only fills mask with yellow for the scan below.
    countHits(YELLOW);
    // Bottom row: one line in each half, lane centre clear.
    int left = -1, right = -1;
    // In the bottom row, left takes the first hit in the left half and right the last hit in the
    // right half.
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
    // Both lines must lie inside the picture, not clipped at its edges, and at least 151 columns
    // apart.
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
    // getInfo takes the BGR frame plus the four masks built just above.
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
    // According to the comment, the pose point is 0.3 m behind the camera, hence 2.0 - 0.3 - 0.6.
    // Moving back to 1.5 m must push the red count under the same 6000.
    render(course, {{2.0 - 0.3 - 0.6, 0.0}, 0.0});  // camera 0.6 m before it
    EXPECT_GT(countHits(RED), 6000);
    render(course, {{2.0 - 0.3 - 1.5, 0.0}, 0.0});
    EXPECT_LT(countHits(RED), 6000);
}

// A pixel counts as dark when its third channel is at most 49. Facing away from the zone must give
// fewer than 3500 such pixels.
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
        // Rows 0 to 89 only, so a lamp must show in the upper part of the picture.
        EXPECT_GT(countHits(RED, 0, 89), 80);
        EXPECT_EQ(countHits(GREEN), 0);
        world.advance(1.5, 1.0, car.outline(), 0.0);  // green
        camera.render(world, sim::carCameraView(car, 1500, 1550), &rng, frame[0]);
        BGR24_to_HSV().bgr24_to_hsv(frame[0], hsv[0]);
        EXPECT_GT(countHits(GREEN, 0, 89), 80);
        EXPECT_EQ(countHits(RED), 0);
        // Filters again for green, because countHits(RED) just replaced the mask.
        countHits(GREEN);
        // The middle column of the lit lamp: solid for a disc, with a hole for a ring.
        int top = IMAGE_HEIGHT, bottom = -1, left = IMAGE_WIDTH, right = -1;
        // This builds the bounding box of every green pixel.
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
            // Counts the filled rows in the box's middle column.
            filled += hit(y, (left + right) / 2);
        }
        // The box spans bottom - top + 1 rows. A disc may miss at most two of them, and a ring
        // must miss at least six.
        if (std::string(shape) == "disc") {
            EXPECT_GE(filled, bottom - top - 1);
        } else {
            EXPECT_LT(filled, bottom - top - 4);
        }
    }
}

// The plain renderer: every pixel's ray against the floor and every solid, no
// screen rectangles, no distance culling, no noise. The camera's shortcuts must
// not change a single pixel of it (the scenes hold no lamps).
void plainRender(const sim::World& world, const sim::CameraView& view, Image out) {
    // Builds the camera's basis from yaw and pitch with world z pointing up. A positive pitch tips
    // the forward vector downward, since its z is -sin(pitch).
    const double cy = std::cos(view.yaw), sy = std::sin(view.yaw);
    const double cp = std::cos(view.pitch), sp = std::sin(view.pitch);
    const double fwd[3] = {cy * cp, sy * cp, -sp}, right[3] = {sy, -cy, 0.0}, up[3] = {cy * sp, sy * sp, cp};
    const double o[3] = {view.x, view.y, view.height};
    for (int v = 0; v < IMAGE_HEIGHT; ++v) {
        for (int u = 0; u < IMAGE_WIDTH; ++u) {
            // Gives the pixel's offset from the picture centre in focal-length units. Rows grow
            // downward, which is why b enters the sum negated.
            const double a = (u - 159.5) / view.focalPx, b = (v - 89.5) / view.focalPx;
            double d[3];
            for (int k = 0; k < 3; ++k) {
                d[k] = fwd[k] + right[k] * a + up[k] * (-b);
            }
            double best = 1e30, shade = world.course().light;
            sim::Bgr colour = world.course().backgroundColour;
            // Only rays pointing downward reach the floor. All others keep the background colour
            // and the course's light.
            if (d[2] < -1e-9) {
                best = -o[2] / d[2];
                const sim::Vec2 hit{o[0] + d[0] * best, o[1] + d[1] * best};
                colour = world.floorColour(hit);
                shade = world.light(hit);
            }
            for (const sim::Solid* s : world.solids()) {
                const sim::Vec2 f = sim::unitFromAngle(s->box.pose.heading);
                // Each solid gets a slab test in its own frame. The box's vertical centre is
                // (bottom + height) / 2 and its half height (height - bottom) / 2, so box.height
                // is the top's height above the floor.
                const sim::Vec2 lo = s->box.pose.toLocal({o[0], o[1]});
                const double ol[3] = {lo.x, lo.y, o[2] - (s->bottom + s->box.height) / 2.0};
                // The ray direction is rotated into the box's axes using the heading unit vector
                // f.
                const double dl[3] = {d[0] * f.x + d[1] * f.y, d[0] * -f.y + d[1] * f.x, d[2]};
                const double half[3] = {s->box.halfLength, s->box.halfWidth,
                                        (s->box.height - s->bottom) / 2.0};
                double tMin = 0.0, tMax = 1e30;
                int face = -1;
                bool miss = false;
                for (int k = 0; k < 3 && !miss; ++k) {
                    // A ray parallel to a slab hits it only if its origin already lies between the
                    // slab's faces.
                    if (std::fabs(dl[k]) < 1e-12) {
                        miss = std::fabs(ol[k]) > half[k];
                        continue;
                    }
                    const double t1 = std::min((-half[k] - ol[k]) / dl[k], (half[k] - ol[k]) / dl[k]);
                    const double t2 = std::max((-half[k] - ol[k]) / dl[k], (half[k] - ol[k]) / dl[k]);
                    // face records the axis of the latest entry. That axis sets the shading below:
                    // 0.9 for ends, 1.0 for sides, 1.05 for top or bottom.
                    if (t1 > tMin) {
                        tMin = t1;
                        face = k;
                    }
                    tMax = std::min(tMax, t2);
                    miss = tMin > tMax;
                }
                // face < 0 means no entry lay ahead of the origin. tMin >= best means the floor or
                // a nearer solid already covers this pixel.
                if (miss || face < 0 || tMin >= best) {
                    continue;
                }
                best = tMin;
                colour = s->colour;
                // Light is taken at the ground point below the hit.
                shade = world.light({o[0] + d[0] * tMin, o[1] + d[1] * tMin}) * (face == 0   ? 0.9
                                                                                 : face == 1 ? 1.0
                                                                                             : 1.05);
            }
            for (int c = 0; c < 3; ++c) {
                // Each channel is clamped to 0..255 before narrowing to a byte.
                out[v][u][c] =
                    static_cast<uint8_t>(std::clamp(colour[static_cast<size_t>(c)] * shade, 0.0, 255.0));
            }
        }
    }
}

TEST_F(CameraPicture, ShortcutsChangeNoPixel) {
    sim::Course course;
    std::string error;
    ASSERT_TRUE(sim::loadCourse(std::string(SIM_COURSES) + "/default.json", &course, &error)) << error;
    sim::World world(course);
    std::unique_ptr<Image[]> plain(new Image[1]());
    struct View {
        double s, d, headingDeg;
        int16_t pan;
    } views[] = {
        {1.5, 0.0, 0.0, 1500},     // the emergency sign ahead
        {5.2, 0.0, 20.0, 1500},    // the roundabout island and the ring car
        {6.0, 0.1, 60.0, 1700},    // over the island's kerb, camera panned
        {19.0, 0.0, 0.0, 1300},    // beside the parking walls
        {28.5, 0.0, 0.0, 1500},    // inside the tunnel
        {33.5, 0.0, -10.0, 1500},  // the obstacle car
    };
    for (const View& v : views) {
        SCOPED_TRACE(v.s);
        // Builds the car's pose from the main road at distance s, shifted d sideways and turned by
        // headingDeg.
        sim::Pose p = course.road("main")->poseAt(v.s);
        p.p = p.toWorld({0.0, v.d});
        p.heading += sim::degToRad(v.headingDeg);
        car.setPose(p);
        world.advance(0.0, 0.0, car.outline(), 0.0);
        const sim::CameraView view = sim::carCameraView(car, v.pan, 1650);
        sim::Rng rng(1);
        // Camera(0) serves as the noiseless render here, as in the noise test below, where
        // Camera(2) must stay within 2 of it.
        sim::Camera(0).render(world, view, &rng, frame[0]);
        plainRender(world, view, plain[0]);
        int differing = 0;
        for (int y = 0; y < IMAGE_HEIGHT; ++y) {
            for (int x = 0; x < IMAGE_WIDTH; ++x) {
                // Compares all three bytes of each pixel.
                differing += std::memcmp(frame[0][y][x], plain[0][y][x], 3) != 0;
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(CameraPicture, NoiseStaysWithinItsSpanAndChangesEveryFrame) {
    const sim::Course course = loadStraight();
    sim::World world(course);
    car.setPose({{0.5, 0.0}, 0.0});
    world.advance(0.0, 0.0, car.outline(), 0.0);
    const sim::CameraView view = sim::carCameraView(car, 1500, 1650);
    sim::Rng rng(3);
    std::unique_ptr<Image[]> clean(new Image[1]()), second(new Image[1]());
    // The noiseless frame is rendered first. Both noisy frames then draw on the same advancing
    // Rng, so the second cannot repeat the first.
    sim::Camera(0).render(world, view, &rng, clean[0]);
    sim::Camera noisy(2);
    noisy.render(world, view, &rng, frame[0]);
    noisy.render(world, view, &rng, second[0]);
    int moved = 0, changed = 0, outside = 0;
    for (int y = 0; y < IMAGE_HEIGHT; ++y) {
        for (int x = 0; x < IMAGE_WIDTH; ++x) {
            for (int c = 0; c < 3; ++c) {
                const int diff = frame[0][y][x][c] - clean[0][y][x][c];
                // A channel counts as outside when it differs from the clean value by more than 2.
                outside += std::abs(diff) > 2;
                moved += diff != 0;
                changed += frame[0][y][x][c] != second[0][y][x][c];
            }
        }
    }
    EXPECT_EQ(outside, 0);
    // More than half of all bytes must differ from the clean frame, and more than half from the
    // frame before.
    EXPECT_GT(moved, IMAGE_BYTES / 2);
    EXPECT_GT(changed, IMAGE_BYTES / 2);
}

}  // namespace
