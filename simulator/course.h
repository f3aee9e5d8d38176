// The simulated course: roads (centre lines built from straight and curved
// segments, with their yellow lane lines), painted floor marks, standing
// objects (walls, boxes, the red sign, the obstacle car, the traffic light),
// cars that drive along a road, dark zones, and the stretches of road where
// each mission lies.  Loaded from a JSON course file (simulator/README.md).
#ifndef TRACKPILOT_SIM_COURSE_H
#define TRACKPILOT_SIM_COURSE_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geometry.h"

namespace sim {

// Colours are stored like camera pixels: blue, green, red.
using Bgr = std::array<uint8_t, 3>;

struct RoadSample {
    Pose pose;
    double s = 0.0;
};

// Lane lines may be left out over a stretch (a road that opens into a
// junction, a side entry).
struct LineGap {
    double from = 0.0;
    double to = 0.0;
    bool left = true;
    bool right = true;
};

struct Road {
    std::string name;
    double laneWidth = 0.38;          // between the centres of the two yellow lines
    bool closed = false;              // a ring: positions wrap around its length
    std::vector<RoadSample> samples;  // every kSampleStep metres along the centre line
    std::vector<LineGap> gaps;

    double length() const { return samples.empty() ? 0.0 : samples.back().s; }
    // Centre-line pose at distance s (wrapped on a ring, clamped otherwise).
    Pose poseAt(double s) const;
    // A point d metres to the left of the centre line at s.
    Vec2 pointAt(double s, double d) const { return poseAt(s).toWorld({0.0, d}); }
    bool lineShown(double s, bool left) const;
};

// A lamp painted on the front face (local +x) of a box: lit it shows its own
// colour, dark a dim one.  A ring has a hole of innerRadius.
struct Lamp {
    enum class Kind : uint8_t { Red, Green };
    Kind kind = Kind::Red;
    double lateral = 0.0;  // local y of the centre on the face
    double height = 0.0;   // z of the centre
    double radius = 0.03;
    double innerRadius = 0.0;
};

struct Solid {
    enum class Kind : uint8_t { Wall, Box, Sign, Car, TrafficLight };
    Kind kind = Kind::Box;
    std::string name;
    Box box;
    double bottom = 0.0;  // a sign board floats on its post
    Bgr colour{170, 170, 170};
    std::vector<Lamp> lamps;
    // A sign that an operator takes away once the car has stood in front of it.
    double removeAfterStandingS = -1.0;
    double removeWithinM = 0.0;
};

// A floor mark: a painted rectangle (a white line), or a paved area beside
// the roads (parking bays) that counts as road and has the road's colour.
struct Mark {
    Box area;
    Bgr colour{250, 232, 228};  // slightly blue, as white paint under lamps
    bool paved = false;
};

struct DarkZone {
    std::string road;
    double from = 0.0;
    double to = 0.0;
    double halfWidth = 0.6;
    double light = 0.25;
};

struct TrafficCar {
    std::string name;
    std::string road;
    double s = 0.0;
    double offset = 0.0;  // left of the centre line
    double speed = 0.3;   // metres per second along the road
    double length = 0.43;
    double width = 0.19;
    double height = 0.15;
    double startAfterS = 0.0;  // waits this long after the run starts
    Bgr colour{60, 60, 200};
};

struct TrafficLightTiming {
    double redS = 4.0;
    double greenS = 6.0;
    double offsetS = 0.0;         // phase at time 0
    double activeWithinM = -1.0;  // dark until the car is this near (negative: always on)
};

struct MissionSpan {
    std::string name;
    std::string road;
    double from = 0.0;
    double to = 0.0;
};

// Where a mission counts as done, judged from the car's place rather than
// from the driving code's flags.
struct ParkingBay {
    std::string mission;          // horizontal or vertical
    Box area;                     // the car's outline must lie inside it
    double angleLimitDeg = 20.0;  // between the car's axis and the bay's (either way round)
};

struct Course {
    std::string name;
    Vec2 floorMin{-1.0, -1.0};
    Vec2 floorMax{10.0, 10.0};
    double cellSize = 0.01;
    double lineWidth = 0.03;
    Bgr floorColour{100, 104, 108};
    Bgr roadColour{82, 82, 82};
    Bgr yellowColour{30, 200, 230};
    Bgr backgroundColour{120, 116, 112};
    double light = 0.95;

    std::vector<Road> roads;
    std::vector<Mark> marks;
    std::vector<Solid> solids;
    std::vector<DarkZone> darkZones;
    std::vector<TrafficCar> traffic;
    TrafficLightTiming trafficLight;
    std::vector<MissionSpan> missions;
    std::string finishRoad;
    double finishS = -1.0;       // the run is finished when the car passes it
    double finishWithinM = 1.5;  // the pass ends with the car standing this near the finish point
    std::vector<ParkingBay> bays;
    // The roundabout is left by this road, past this point of it.
    std::string roundaboutExitRoad;
    double roundaboutExitS = -1.0;

    const Road* road(const std::string& name) const;
};

constexpr double kSampleStep = 0.01;

// Reads a course file; on failure returns false with a message in *error.
bool loadCourse(const std::string& path, Course* course, std::string* error);
// The same from JSON text (for tests and embedded courses).
bool parseCourse(const std::string& text, Course* course, std::string* error);

}  // namespace sim

#endif
