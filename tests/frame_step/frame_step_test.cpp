// The per-frame step runs vision and then exactly one of the driving entry
// points, chosen by the request flags. Each case compares what the car receives
// from the step with what a fresh Driver sends when called directly with the
// step's own vision record, so the dispatch is checked without restating the
// driving code.
#include "frame_step.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "car_fixture.h"
#include "manoeuvres.h"

namespace {

// Wrapping the Image lets a frame be made with new and held by unique_ptr.
struct Picture {
    Image px;
};

// Every pixel gets the same three bytes, with b at index 0, g at 1 and r at 2.
std::unique_ptr<Picture> filledFrame(uint8_t b, uint8_t g, uint8_t r) {
    std::unique_ptr<Picture> frame(new Picture);
    for (auto& row : frame->px) {
        for (auto& px : row) {
            px[0] = b;
            px[1] = g;
            px[2] = r;
        }
    }
    return frame;
}

using DirectCall = std::function<void(Driver&, thr_data*, const CVinfo&, const SensorInfo&)>;

struct Case {
    const char* name;
    bool thr_data::*request;  // null: no manoeuvre asked for
    bool darkFrame;           // a black frame reads as a tunnel
    // The call a fresh Driver gets with the step's own vision record. The parking rows pass no
    // vision at all.
    DirectCall direct;
};

const Case kCases[] = {
    {"drive loop", nullptr, false,
     [](Driver& d, thr_data* t, const CVinfo& cv, const SensorInfo& s) { d.drive(t, cv, s); }},
    {"drive loop, then tunnel steering", nullptr, true,
     [](Driver& d, thr_data* t, const CVinfo& cv, const SensorInfo& s) {
         d.drive(t, cv, s);
         d.goTunnel();
     }},
    {"roundabout", &thr_data::roundaboutRequest, false,
     [](Driver& d, thr_data* t, const CVinfo& cv, const SensorInfo& s) { d.roundabout(t, cv, s); }},
    {"roundabout in the tunnel: no tunnel steering", &thr_data::roundaboutRequest, true,
     [](Driver& d, thr_data* t, const CVinfo& cv, const SensorInfo& s) { d.roundabout(t, cv, s); }},
    {"horizontal parking", &thr_data::horizonParkingRequest, false,
     [](Driver& d, thr_data* t, const CVinfo&, const SensorInfo& s) { d.horizonPark(t, s); }},
    {"vertical parking", &thr_data::verticalParkingRequest, false,
     [](Driver& d, thr_data* t, const CVinfo&, const SensorInfo& s) { d.verticalPark(t, s); }},
    {"passing", &thr_data::passRequest, false,
     [](Driver& d, thr_data* t, const CVinfo& cv, const SensorInfo& s) { d.pass(t, cv, s); }},
};

class FrameStepTest : public CarControlTest {};

TEST_F(FrameStepTest, RunsTheRequestedManoeuvreElseTheDriveLoop) {
    const SensorInfo s = sensors({{1, 900}, {2, 1300}, {6, 1250}});
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<Picture> frame =
            c.darkFrame ? filledFrame(0, 0, 0) : filledFrame(200, 200, 200);
        // The readings and the steering register are set again for every case, so each case starts
        // from the same board state.
        board::converter().setChannel(2, 1300);
        board::converter().setChannel(6, 1250);
        board::controller().setRegister(board::kSteering, 1600);

        thr_data stepped{};
        // The member pointer raises the one request flag this case asks for.
        if (c.request) stepped.*c.request = true;
        FrameStep step;
        step.run(&stepped, frame->px, s);
        // Taking the commands empties the record, so what the direct call sends next can be
        // compared on its own.
        const Commands fromStep = takeCommands();
        EXPECT_EQ(step.cvInfo().isTunnelDetected, c.darkFrame);

        thr_data direct{};
        if (c.request) direct.*c.request = true;
        Driver driver;
        // Both runs use the same vision result, so any difference in commands comes from the
        // dispatch alone.
        c.direct(driver, &direct, step.cvInfo(), s);
        EXPECT_EQ(fromStep, takeCommands());
        EXPECT_FALSE(fromStep.empty());

        // The step must leave its vision and sensor records in thr_data.
        EXPECT_EQ(std::memcmp(&stepped.cvResult, &step.cvInfo(), sizeof(CVinfo)), 0);
        EXPECT_EQ(std::memcmp(&stepped.sensorInfo, &s, sizeof(SensorInfo)), 0);
    }
}

// With several requests set, the step runs one manoeuvre: the roundabout
// before the parkings, the parkings before the passing.
TEST_F(FrameStepTest, OfSeveralRequestsTheFirstInPriorityRuns) {
    const SensorInfo s = sensors({{1, 900}, {2, 1300}, {6, 1250}});
    const std::unique_ptr<Picture> frame = filledFrame(200, 200, 200);
    struct Priority {
        std::vector<bool thr_data::*> requests;
        const char* runs;  // the kCases row whose call the step must make
    };
    // Each row drops the highest-priority request of the row before it, so the next request in
    // priority has to win.
    const Priority cases[] = {
        {{&thr_data::passRequest, &thr_data::verticalParkingRequest, &thr_data::horizonParkingRequest,
          &thr_data::roundaboutRequest},
         "roundabout"},
        {{&thr_data::passRequest, &thr_data::verticalParkingRequest, &thr_data::horizonParkingRequest},
         "horizontal parking"},
        {{&thr_data::passRequest, &thr_data::verticalParkingRequest}, "vertical parking"},
    };
    for (const Priority& c : cases) {
        SCOPED_TRACE(c.runs);
        const Case* expected = nullptr;
        for (const Case& k : kCases) {
            // The row to compare against is found by its name in kCases.
            if (std::strcmp(k.name, c.runs) == 0) expected = &k;
        }
        ASSERT_NE(expected, nullptr);
        board::controller().setRegister(board::kSteering, 1600);
        thr_data stepped{};
        for (bool thr_data::*r : c.requests) stepped.*r = true;
        FrameStep step;
        step.run(&stepped, frame->px, s);
        const Commands fromStep = takeCommands();

        thr_data direct = {};
        for (bool thr_data::*r : c.requests) direct.*r = true;
        Driver driver;
        expected->direct(driver, &direct, step.cvInfo(), s);
        EXPECT_EQ(fromStep, takeCommands());
        // The manoeuvre's mission state must end the same as after the direct call.
        EXPECT_EQ(std::memcmp(&stepped.mission, &direct.mission, sizeof(Mission)), 0);
    }
}

// Every manoeuvre that can be requested has a call to run it.
TEST(ManoeuvreTable, EveryRequestHasItsCall) {
    // For each row, a request and a run call are either both present or both null.
    for (const ManoeuvreRow& m : kManoeuvres) {
        EXPECT_EQ(m.request != nullptr, m.run != nullptr) << m.name;
    }
}

TEST_F(FrameStepTest, VisionSeesTheFrameItIsGiven) {
    // Yellow paint everywhere: every pixel is a yellow hit and no other colour's.
    const std::unique_ptr<Picture> frame = filledFrame(0, 200, 230);
    thr_data data{};
    FrameStep step;
    step.run(&data, frame->px, sensors());
    // Strides of 37 and 41 sample points spread over the whole frame instead of checking every
    // pixel.
    for (int y = 0; y < IMAGE_HEIGHT; y += 37) {
        for (int x = 0; x < IMAGE_WIDTH; x += 41) {
            EXPECT_NE(step.yellow()[y][x][0], 0) << x << "," << y;
            EXPECT_EQ(step.red()[y][x][0] | step.green()[y][x][0] | step.white()[y][x][0], 0)
                << x << "," << y;
        }
    }
    std::unique_ptr<Picture> overlay(new Picture);
    step.drawOverlay(overlay->px);
    EXPECT_EQ(overlay->px[90][3][1], 228) << "the yellow marker colour shows through the overlay";
}

}  // namespace

namespace {

TEST_F(FrameStepTest, SamplesTheCarsSensorsBetweenVisionAndDriving) {
    const std::unique_ptr<Picture> frame = filledFrame(200, 200, 200);
    // Index 0 is unused, so readings[c] belongs to channel c for channels 1 to 6.
    const int32_t readings[7] = {0, 900, 1300, 700, 400, 300, 1250};
    for (int channel = 1; channel <= 6; ++channel) board::converter().setChannel(channel, readings[channel]);
    board::controller().setLineSensor(0x7F);

    thr_data sampled{};
    FrameStep step;
    Sensor sensor;
    step.run(&sampled, frame->px, sensor);
    Commands fromStep = takeCommands();
    ASSERT_FALSE(fromStep.empty());
    // The step's first command is the line-sensor read, which comes before anything it sends to
    // drive.
    EXPECT_EQ(fromStep.front(), "read line") << "the sample comes before any driving command";
    fromStep.erase(fromStep.begin());

    EXPECT_EQ(sampled.sensorInfo.line, 0x7F);
    for (int channel = 1; channel <= 6; ++channel)
        EXPECT_EQ(sampled.sensorInfo.distance[channel], readings[channel]);

    thr_data given{};
    FrameStep reference;
    // A second step given the sampled record sends the same commands. This shows the step drove
    // with the values it sampled.
    reference.run(&given, frame->px, sampled.sensorInfo);
    EXPECT_EQ(fromStep, takeCommands());
}

}  // namespace
