/*
 * Runs the car's vision over every frame of the synthetic drive and checks what it reports, scene
 * by scene. For each frame, seeDrive renders it, converts it to HSV, builds the yellow, red, green
 * and white masks and passes them with the frame to one Navigator, keeping one CVinfo per frame.
 * The fixture does this once per suite, and the tests read the results through at(). segmentOf
 * finds a scene's segment by adding up the frame counts before it.
 */
#include "synthdrive.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "cv.h"
#include "image_processing.h"

namespace {

using synthdrive::Scene;

// The car's vision over the whole drive, frame by frame, with one Navigator
// as in a run (it keeps state between frames).
std::vector<CVinfo> seeDrive() {
    // Several whole Images are held in one heap object through make_unique rather than on the
    // stack.
    struct Pictures {
        Image frame, hsv, yellow, red, green, white;
    };
    auto p = std::make_unique<Pictures>();
    BGR24_to_HSV toHsv;
    colorFilter yellow(YELLOW), red(RED), green(GREEN), white(WHITE);
    Navigator navigator;
    std::vector<CVinfo> seen;
    for (int i = 0; i < synthdrive::frameCount(); ++i) {
        synthdrive::renderFrame(i, p->frame);
        toHsv.bgr24_to_hsv(p->frame, p->hsv);
        yellow.detectColor(p->hsv, p->yellow);
        red.detectColor(p->hsv, p->red);
        green.detectColor(p->hsv, p->green);
        white.detectColor(p->hsv, p->white);
        seen.push_back(navigator.getInfo(p->frame, p->yellow, p->green, p->red, p->white));
    }
    return seen;
}

// First frame and length of the n-th segment of `scene`.
struct Span {
    int first, frames;
};
Span segmentOf(Scene scene, int nth = 0) {
    int count = 0, start = 0;
    const synthdrive::Segment* s = synthdrive::segments(&count);
    // start adds up the lengths of the segments passed; with the drive's segments,
    // segmentOf(Scene::RightBend) returns {90, 40} after 30 + 40 + 20 frames.
    for (int i = 0; i < count; start += s[i].frames, ++i) {
        // nth counts down only on matching segments, and the post-decrement compares first, so nth
        // = 1 skips the first match.
        if (s[i].scene == scene && nth-- == 0) {
            return {start, s[i].frames};
        }
    }
    // A scene with too few segments gives length 0, so the tests' loops over it run no times.
    return {-1, 0};
}

class SyntheticDrive : public testing::Test {
protected:
    // Rendering and vision run once for the whole suite; each test only reads the stored results.
    static void SetUpTestSuite() { seen_ = new std::vector<CVinfo>(seeDrive()); }
    static void TearDownTestSuite() { delete seen_; }
    static const CVinfo& at(int i) { return (*seen_)[i]; }
    static std::vector<CVinfo>* seen_;
};
std::vector<CVinfo>* SyntheticDrive::seen_ = nullptr;

}  // namespace

TEST_F(SyntheticDrive, EveryFrameRendersTheSameTwice) {
    struct Picture {
        Image pixels;
    };
    auto a = std::make_unique<Picture>(), b = std::make_unique<Picture>();
    // Checks every seventh frame: 0, 7, 14 and so on up to 266 of the 270.
    for (int i = 0; i < synthdrive::frameCount(); i += 7) {
        synthdrive::renderFrame(i, a->pixels);
        // b is filled with a pattern first, so any pixel that renderFrame left unwritten would
        // differ from a.
        memset(b->pixels, 0x5A, sizeof(Image));
        synthdrive::renderFrame(i, b->pixels);
        ASSERT_EQ(memcmp(a->pixels, b->pixels, sizeof(Image)), 0) << "frame " << i;
    }
}

TEST_F(SyntheticDrive, StraightRoadIsStraightWithBothLines) {
    const Span s = segmentOf(Scene::Straight);
    for (int i = s.first; i < s.first + s.frames; ++i) {
        SCOPED_TRACE(i);
        // A direction of 1500 is straight ahead; the bend test expects more than 1500 for left and
        // less for right.
        EXPECT_EQ(at(i).direction, 1500);
        EXPECT_TRUE(at(i).isPathStraight);
        EXPECT_TRUE(at(i).isLeftDetected);
        EXPECT_TRUE(at(i).isRightDetected);
    }
}

TEST_F(SyntheticDrive, BendsSteerTheirWayAndAreNotStraight) {
    const struct {
        Scene scene;
        bool left;
    } bends[] = {{Scene::LeftBend, true}, {Scene::RightBend, false}};
    for (const auto& bend : bends) {
        const Span s = segmentOf(bend.scene);
        // The middle half of the bend, where it is strongest.
        for (int i = s.first + s.frames / 4; i < s.first + 3 * s.frames / 4; ++i) {
            SCOPED_TRACE(std::string(synthdrive::sceneName(bend.scene)) + " frame " + std::to_string(i));
            if (bend.left) {
                EXPECT_GT(at(i).direction, 1500);
            } else {
                EXPECT_LT(at(i).direction, 1500);
            }
            EXPECT_FALSE(at(i).isPathStraight);
        }
    }
}

TEST_F(SyntheticDrive, RedSignBecomesAnEmergencyOnlyWhenClose) {
    const Span s = segmentOf(Scene::RedSign);
    EXPECT_FALSE(at(s.first).isEmergency) << "the sign starts small";
    // The last frame of the segment, where the sign is drawn at its largest.
    EXPECT_TRUE(at(s.first + s.frames - 1).isEmergency);
    for (int i = 0; i < synthdrive::frameCount(); ++i) {
        if (synthdrive::sceneAt(i) != Scene::RedSign) {
            EXPECT_FALSE(at(i).isEmergency) << "frame " << i;
        }
    }
}

TEST_F(SyntheticDrive, WhiteLineIsSeenUnderTheRoadCentre) {
    const Span s = segmentOf(Scene::WhiteLine);
    int framesWithWhite = 0;
    for (int i = s.first; i < s.first + s.frames; ++i) {
        framesWithWhite += at(i).isWhiteLineDetected_CV;
    }
    // At least 3 of the 24 frames must show the band.
    EXPECT_GE(framesWithWhite, 3);
    for (int i = 0; i < synthdrive::frameCount(); ++i) {
        if (synthdrive::sceneAt(i) != Scene::WhiteLine) {
            EXPECT_FALSE(at(i).isWhiteLineDetected_CV) << "frame " << i;
        }
    }
}

TEST_F(SyntheticDrive, NoFrameLooksLikeATunnelOrADeparture) {
    for (int i = 0; i < synthdrive::frameCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(at(i).isTunnelDetected);
        EXPECT_FALSE(at(i).isDepartedLeft);
        EXPECT_FALSE(at(i).isDepartedRight);
    }
}
