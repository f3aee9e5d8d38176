/*
 * Builds a Course from JSON text. Each road's centre line is sampled from its start pose through
 * its straight and arc segments. Marks, walls, objects, the traffic light, dark zones, traffic
 * cars, missions, the finish, bays and the roundabout exit are then placed by road name. Roads
 * must therefore be built before anything that refers to them. Values are range-checked, and any
 * problem goes through inputError with a location prefix. parseCourse turns such an error, or a
 * JSON error, into a false return with a message, and loadCourse adds the file path to it.
 */
#include "course.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "json_fields.h"

namespace sim {

using nlohmann::json;

// An empty road gives a default pose; otherwise the pose is interpolated between the two samples
// around s.
Pose Road::poseAt(double s) const {
    if (samples.empty()) {
        return {};
    }
    const double len = length();
    // On a ring, s wraps: with length 7.54, s = 8.0 becomes 0.46 and s = -0.1 becomes 7.44.
    if (closed && len > 0.0) {
        s = std::fmod(s, len);
        if (s < 0.0) {
            s += len;
        }
    }
    s = std::clamp(s, 0.0, len);
    // The index comes from s / kSampleStep and is capped at the last sample, so s at or past the
    // end returns the final pose.
    const size_t i = std::min(samples.size() - 1, static_cast<size_t>(s / kSampleStep));
    const RoadSample& a = samples[i];
    if (i + 1 >= samples.size()) {
        return a.pose;
    }
    const RoadSample& b = samples[i + 1];
    const double t = (s - a.s) / (b.s - a.s);
    Pose p;
    p.p = a.pose.p + (b.pose.p - a.pose.p) * t;
    // The heading difference is wrapped first, so samples at 3.1 and -3.1 rad blend across pi
    // through a step of about 0.08 rad rather than swinging through zero.
    p.heading = a.pose.heading + wrapAngle(b.pose.heading - a.pose.heading) * t;
    return p;
}

// A line is hidden when any gap on that side covers s, bounds included; s is not wrapped here.
bool Road::lineShown(double s, bool left) const {
    for (const LineGap& g : gaps) {
        if (s >= g.from && s <= g.to && (left ? g.left : g.right)) {
            return false;
        }
    }
    return true;
}

// Returns the first road with that exact name, or nullptr, which parseInto uses to reject
// duplicate names.
const Road* Course::road(const std::string& wanted) const {
    for (const Road& r : roads) {
        if (r.name == wanted) {
            return &r;
        }
    }
    return nullptr;
}

namespace {

using limits::kArcDeg;
using limits::kCoordinate;
using limits::kDurationS;
using limits::kFraction;
using limits::kHeadingDeg;
using limits::kHeight;
using limits::kLateral;
using limits::kRadius;
using limits::kSize;
using limits::kSpeed;
using limits::kStraight;

// Positions along a road may overshoot its sampled length by this much (a ring
// of radius 1.2 m is written as 7.54 m long).
constexpr double kAlongSlack = 0.05;

Bgr colour(const json& j, const char* key, Bgr fallback, const std::string& where) {
    if (!j.is_object() || !j.contains(key)) {
        return fallback;
    }
    const json& c = j[key];
    if (!c.is_array() || c.size() != 3) {
        inputError(where + ": " + quoted(key) + " must be [blue, green, red]");
    }
    Bgr out{};
    for (size_t i = 0; i < 3; ++i) {
        if (!c[i].is_number_integer() || c[i].get<long long>() < 0 || c[i].get<long long>() > 255) {
            inputError(where + ": " + quoted(key) + " values must lie in 0..255");
        }
        out[i] = static_cast<uint8_t>(c[i].get<int>());
    }
    return out;
}

// A distance along `road`: within its length.
double along(const json& j, const char* key, const Road& road, const std::string& where) {
    // Accepts 0 up to the road's sampled length plus kAlongSlack.
    return requiredNumber(j, key, {0.0, road.length() + kAlongSlack}, where);
}

// Samples start with the start pose at s = 0; each segment then appends its own samples, so a road
// with no segments has length 0.
void buildRoad(const json& j, Road* road) {
    road->name = text(j, "name", "", "road");
    if (road->name.empty()) {
        inputError("a road needs a \"name\"");
    }
    const std::string where = "road \"" + road->name + "\"";
    road->laneWidth = number(j, "lane_width", road->laneWidth, {0.1, 5.0}, where);
    road->closed = flag(j, "closed", false, where);
    const json& start = section(j, "start", where);
    Pose pose{{number(start, "x", 0.0, kCoordinate, where + " start"),
               number(start, "y", 0.0, kCoordinate, where + " start")},
              wrapAngle(degToRad(number(start, "heading_deg", 0.0, kHeadingDeg, where + " start")))};
    double s = 0.0;
    road->samples.push_back({pose, 0.0});
    // "segments" must be present as an array, even though it may be empty.
    if (!j.contains("segments") || !j["segments"].is_array()) {
        inputError(where + ": \"segments\" is missing");
    }
    double total = 0.0;
    for (const json& seg : list(j, "segments", where)) {
        double len = 0.0;
        double curvature = 0.0;
        if (seg.is_object() && seg.contains("straight")) {
            len = checkedNumber(seg["straight"], "straight", kStraight, where);
        } else if (seg.is_object() && seg.contains("arc_deg")) {
            const double angle = degToRad(requiredNumber(seg, "arc_deg", kArcDeg, where));
            const double radius = requiredNumber(seg, "radius", kRadius, where);
            len = std::fabs(angle) * radius;
            if (len <= 0.0) {
                inputError(where + ": an arc needs a non-zero \"arc_deg\"");
            }
            // The sign of arc_deg chooses the sign of the curvature, and so whether the heading
            // grows or shrinks along the arc.
            curvature = (angle >= 0.0 ? 1.0 : -1.0) / radius;
        } else {
            inputError(where + ": a segment is {\"straight\": m} or {\"arc_deg\": a, \"radius\": m}");
        }
        total += len;
        // The running total is checked before a segment is sampled, so an overlong road fails
        // without building its extra samples.
        if (total > limits::kRoadLength.hi) {
            inputError(where + ": the segments add up to more than " +
                       std::to_string(static_cast<int>(limits::kRoadLength.hi)) + " m");
        }
        // Each segment gets a whole number of equal steps near kSampleStep: a 90 degree arc of
        // radius 1.2 is 1.885 m, giving 188 steps of about 0.01003 m.
        const int steps = std::max(1, static_cast<int>(std::lround(len / kSampleStep)));
        const double ds = len / steps;
        for (int i = 0; i < steps; ++i) {
            // Exact arc step: chord at the mid heading.
            const double dh = curvature * ds;
            const Vec2 dir = unitFromAngle(pose.heading + dh / 2.0);
            // For a nearly straight step the chord is the step length itself, which also avoids
            // dividing by a zero curvature.
            const double chord = std::fabs(dh) < 1e-12 ? ds : 2.0 * std::sin(dh / 2.0) / curvature;
            pose.p = pose.p + dir * chord;
            pose.heading = wrapAngle(pose.heading + dh);
            s += ds;
            road->samples.push_back({pose, s});
        }
    }
    for (const json& g : list(j, "line_gaps", where)) {
        const std::string side = text(g, "side", "both", where);
        if (side != "both" && side != "left" && side != "right") {
            inputError(where + ": gap side is both, left or right");
        }
        // "left" sets only the left flag, "right" only the right one, "both" sets both; from and
        // to are checked against the coordinate range, not the road's length.
        road->gaps.push_back({requiredNumber(g, "from", kCoordinate, where + " line gap"),
                              requiredNumber(g, "to", kCoordinate, where + " line gap"), side != "right",
                              side != "left"});
    }
}

// Reads the "road" key; an empty or unknown name is an error, and only roads already added to the
// course can be found.
const Road& namedRoad(const Course& course, const json& j, const std::string& where) {
    const std::string name = text(j, "road", "", where);
    const Road* road = course.road(name);
    if (!road) {
        inputError(where + ": unknown road \"" + name + "\"");
    }
    return *road;
}

// A placement: {"road": name, "s": m, "d": m} along a road, or {"x": m, "y": m};
// heading_deg is relative to the road there, or absolute.
Pose placement(const Course& course, const json& j, const std::string& where) {
    // On a road, the pose is taken at s, moved d metres to its left, and heading_deg is added to
    // the road's heading; otherwise x, y and heading_deg are absolute.
    if (!j.is_object() || !j.contains("at") || !j["at"].is_object()) {
        inputError(where + ": \"at\" is missing");
    }
    const json& at = j["at"];
    const double heading = degToRad(number(j, "heading_deg", 0.0, kHeadingDeg, where));
    if (at.contains("road")) {
        const Road& road = namedRoad(course, at, where);
        const double s = along(at, "s", road, where);
        Pose p = road.poseAt(s);
        p.p = p.toWorld({0.0, number(at, "d", 0.0, kLateral, where)});
        p.heading = wrapAngle(p.heading + heading);
        return p;
    }
    return {{requiredNumber(at, "x", kCoordinate, where), requiredNumber(at, "y", kCoordinate, where)},
            wrapAngle(heading)};
}

// TrafficLight is not in this table; such a solid is only made from the "traffic_light" section.
Solid::Kind solidKind(const std::string& name) {
    static const struct {
        const char* name;
        Solid::Kind kind;
    } kKinds[] = {{"wall", Solid::Kind::Wall},
                  {"box", Solid::Kind::Box},
                  {"sign", Solid::Kind::Sign},
                  {"car", Solid::Kind::Car}};
    for (const auto& k : kKinds) {
        if (name == k.name) {
            return k.kind;
        }
    }
    inputError("unknown object kind \"" + name + "\" (wall, box, sign, car)");
}

// Every solid, and so every wall piece, counts toward the limit.
void addSolid(Course* course, Solid solid) {
    if (course->solids.size() >= limits::kMaxSolids) {
        inputError("more than " + std::to_string(limits::kMaxSolids) +
                   " standing objects (walls count one per straight piece)");
    }
    course->solids.push_back(std::move(solid));
}

// Lays the wall as straight boxes between from and to; when from is at or after to, no piece is
// made.
void addRoadWalls(const json& j, Course* course) {
    const std::string where = "wall along a road";
    const Road& road = namedRoad(*course, j, where);
    const double from = along(j, "from", road, where);
    const double to = along(j, "to", road, where);
    const double d = requiredNumber(j, "d", kLateral, where);
    const double thickness = number(j, "thickness", 0.02, kSize, where);
    const double height = number(j, "height", 0.2, kSize, where);
    const Bgr c = colour(j, "colour", {178, 178, 178}, where);
    const std::string name = text(j, "name", "wall", where);
    // Straight pieces: as long as the road runs straight, short where it bends.
    const double step = 0.05;
    double s = from;
    // A piece keeps growing in 0.05 m steps while the heading one step further stays within 1e-4
    // rad of the piece's start. A straight stretch thus becomes one box, while a bend is cut into
    // 0.05 m pieces.
    while (s < to - 1e-9) {
        const double h0 = road.poseAt(s).heading;
        double e = std::min(to, s + step);
        while (e < to - 1e-9 &&
               std::fabs(wrapAngle(road.poseAt(std::min(to, e + step)).heading - h0)) < 1e-4) {
            e = std::min(to, e + step);
        }
        const Vec2 a = road.pointAt(s, d);
        const Vec2 b = road.pointAt(e, d);
        Solid w;
        w.kind = Solid::Kind::Wall;
        w.name = name;
        w.box.pose = {(a + b) * 0.5, std::atan2(b.y - a.y, b.x - a.x)};
        // Each piece is 8 mm longer than its chord, so neighbouring pieces overlap at the joints.
        w.box.halfLength = length(b - a) / 2.0 + 0.004;
        w.box.halfWidth = thickness / 2.0;
        w.box.height = height;
        w.colour = c;
        addSolid(course, std::move(w));
        s = e;
    }
}

void addTrafficLight(const json& j, Course* course) {
    const std::string where = "traffic light";
    Solid t;
    t.kind = Solid::Kind::TrafficLight;
    t.name = "traffic light";
    t.box.pose = placement(*course, j, where);
    t.box.halfLength = number(j, "depth", 0.06, kSize, where) / 2.0;
    t.box.halfWidth = number(j, "width", 0.3, kSize, where) / 2.0;
    t.bottom = number(j, "bottom", 0.25, kHeight, where);
    // The housing runs from bottom to bottom + housing_height; zc is its middle, where both lamps
    // are centred.
    t.box.height = t.bottom + number(j, "housing_height", 0.12, kSize, where);
    t.colour = colour(j, "colour", {40, 40, 40}, where);
    const double r = number(j, "lamp_radius", 0.04, kSize, where);
    const double zc = t.bottom + (t.box.height - t.bottom) / 2.0;
    const std::string shape = text(j, "green_shape", "disc", where);
    if (shape != "disc" && shape != "ring") {
        inputError(where + ": \"green_shape\" is disc or ring");
    }
    // Facing the car: the red lamp on the car's left, the green on its right.
    t.lamps.push_back({Lamp::Kind::Red, t.box.halfWidth / 2.0, zc, r, 0.0});
    // With the 0.3 m default width, the lamps sit 0.075 m to each side of the centre; a ring's
    // hole is 0.55 of the lamp radius.
    t.lamps.push_back({Lamp::Kind::Green, -t.box.halfWidth / 2.0, zc, r, shape == "ring" ? r * 0.55 : 0.0});
    // The timing is held once per course, so it sets a single shared light cycle.
    course->trafficLight.redS = number(j, "red_s", 4.0, {0.1, kDurationS.hi}, where);
    course->trafficLight.greenS = number(j, "green_s", 6.0, {0.1, kDurationS.hi}, where);
    course->trafficLight.offsetS = number(j, "offset_s", 0.0, kDurationS, where);
    course->trafficLight.activeWithinM = number(j, "active_within_m", -1.0, {-1.0, 1000.0}, where);
    addSolid(course, std::move(t));
}

// Columns and rows of the floor raster, as the world will allocate it.
void checkFloor(const Course& c) {
    // With the defaults, a floor from -1 to 10 with 0.01 m cells is 1100 by 1100, about 1.2
    // million cells.
    if (c.floorMax.x <= c.floorMin.x || c.floorMax.y <= c.floorMin.y) {
        inputError("floor: max must exceed min");
    }
    const double cols = std::max(1.0, std::round((c.floorMax.x - c.floorMin.x) / c.cellSize));
    const double rows = std::max(1.0, std::round((c.floorMax.y - c.floorMin.y) / c.cellSize));
    if (cols * rows > limits::kMaxFloorCells) {
        inputError("floor: more than 64 million cells; use a larger cell or a smaller floor");
    }
}

// Without a "floor" section the defaults stay; with one, all four corner values are required.
void parseFloor(const json& root, Course* course) {
    if (!root.contains("floor")) {
        return;
    }
    const std::string where = "floor";
    const json& f = section(root, "floor", where);
    course->floorMin = {requiredNumber(f, "min_x", kCoordinate, where),
                        requiredNumber(f, "min_y", kCoordinate, where)};
    course->floorMax = {requiredNumber(f, "max_x", kCoordinate, where),
                        requiredNumber(f, "max_y", kCoordinate, where)};
    course->cellSize = number(f, "cell", course->cellSize, {0.002, 1.0}, where);
}

void parseObjects(const json& root, Course* course) {
    for (const json& m : list(root, "marks", "course", 250)) {
        const std::string where = "mark";
        Mark mark;
        mark.area.pose = placement(*course, m, where);
        mark.area.halfLength = requiredNumber(m, "length", kSize, where) / 2.0;
        mark.area.halfWidth = requiredNumber(m, "width", kSize, where) / 2.0;
        mark.paved = flag(m, "paved", false, where);
        // A paved mark defaults to the road colour, so "paved" must be read before "colour".
        mark.colour = colour(m, "colour", mark.paved ? course->roadColour : mark.colour, where);
        course->marks.push_back(mark);
    }
    for (const json& w : list(root, "walls", "course")) {
        addRoadWalls(w, course);
    }
    for (const json& o : list(root, "objects", "course")) {
        Solid s;
        s.kind = solidKind(text(o, "kind", "box", "object"));
        // The name falls back to the kind text, e.g. "box".
        s.name = text(o, "name", text(o, "kind", "box", "object"), "object");
        const std::string where = "object \"" + s.name + "\"";
        s.box.pose = placement(*course, o, where);
        s.box.halfLength = requiredNumber(o, "length", kSize, where) / 2.0;
        s.box.halfWidth = requiredNumber(o, "width", kSize, where) / 2.0;
        s.box.height = number(o, "height", 0.2, kSize, where);
        // bottom may not exceed the object's height, so height is read first.
        s.bottom = number(o, "bottom", 0.0, {0.0, s.box.height}, where);
        s.colour = colour(o, "colour", s.colour, where);
        s.removeAfterStandingS = number(o, "remove_after_standing_s", -1.0, {-1.0, kDurationS.hi}, where);
        s.removeWithinM = number(o, "remove_within_m", 1.0, {0.0, 1000.0}, where);
        addSolid(course, std::move(s));
    }
    // Solids are added in this order: walls, objects, then the traffic light.
    if (root.contains("traffic_light")) {
        addTrafficLight(section(root, "traffic_light", "course"), course);
    }
}

// These items keep the road's name rather than a pointer into the roads list.
void parseZonesAndTraffic(const json& root, Course* course) {
    for (const json& z : list(root, "dark_zones", "course")) {
        const std::string where = "dark zone";
        DarkZone d;
        const Road& road = namedRoad(*course, z, where);
        d.road = road.name;
        d.from = along(z, "from", road, where);
        d.to = along(z, "to", road, where);
        d.halfWidth = number(z, "half_width", d.halfWidth, {0.0, 5.0}, where);
        d.light = number(z, "light", d.light, kFraction, where);
        course->darkZones.push_back(d);
    }
    for (const json& c : list(root, "traffic", "course")) {
        TrafficCar t;
        t.name = text(c, "name", "traffic car", "traffic car");
        const std::string where = "traffic car \"" + t.name + "\"";
        const Road& road = namedRoad(*course, c, where);
        t.road = road.name;
        // Unlike `along`, s is optional here and defaults to the road's start.
        t.s = number(c, "s", 0.0, {0.0, road.length() + kAlongSlack}, where);
        t.offset = number(c, "d", 0.0, kLateral, where);
        t.speed = number(c, "speed", t.speed, kSpeed, where);
        t.length = number(c, "length", t.length, kSize, where);
        t.width = number(c, "width", t.width, kSize, where);
        t.height = number(c, "height", t.height, kSize, where);
        t.startAfterS = number(c, "start_after_s", 0.0, kDurationS, where);
        t.colour = colour(c, "colour", t.colour, where);
        course->traffic.push_back(t);
    }
    for (const json& m : list(root, "missions", "course")) {
        MissionSpan span;
        span.name = text(m, "name", "", "mission");
        const std::string where = "mission \"" + span.name + "\"";
        const Road& road = namedRoad(*course, m, where);
        span.road = road.name;
        span.from = along(m, "from", road, where);
        span.to = along(m, "to", road, where);
        course->missions.push_back(span);
    }
    if (root.contains("finish")) {
        const json& f = section(root, "finish", "course");
        const Road& road = namedRoad(*course, f, "finish");
        course->finishRoad = road.name;
        course->finishS = along(f, "s", road, "finish");
        course->finishWithinM = number(f, "within_m", course->finishWithinM, {0.05, 20.0}, "finish");
    }
    for (const json& b : list(root, "bays", "course", 8)) {
        ParkingBay bay;
        bay.mission = text(b, "mission", "", "bay");
        // Only these two missions are accepted; the name also labels later errors.
        if (bay.mission != "horizontal" && bay.mission != "vertical") {
            inputError("bay: \"mission\" is horizontal or vertical");
        }
        const std::string where = "bay \"" + bay.mission + "\"";
        bay.area.pose = placement(*course, b, where);
        bay.area.halfLength = requiredNumber(b, "length", kSize, where) / 2.0;
        bay.area.halfWidth = requiredNumber(b, "width", kSize, where) / 2.0;
        bay.angleLimitDeg = number(b, "angle_limit_deg", bay.angleLimitDeg, {0.0, 90.0}, where);
        course->bays.push_back(bay);
    }
    if (root.contains("roundabout_exit")) {
        const json& e = section(root, "roundabout_exit", "course");
        const Road& road = namedRoad(*course, e, "roundabout exit");
        course->roundaboutExitRoad = road.name;
        course->roundaboutExitS = along(e, "s", road, "roundabout exit");
    }
}

// Order matters: the floor is read before checkFloor, and roads are built before objects and zones
// that look them up by name.
void parseInto(const json& root, Course* course) {
    if (!root.is_object()) {
        inputError("a course is a JSON object {...}");
    }
    course->name = text(root, "name", "course", "course");
    parseFloor(root, course);
    course->lineWidth = number(root, "line_width", course->lineWidth, {0.002, 0.5}, "course");
    course->light = number(root, "light", course->light, kFraction, "course");
    // colour falls back to the current value when this section is not an object.
    const json& colours = section(root, "colours", "course");
    course->floorColour = colour(colours, "floor", course->floorColour, "colours");
    course->roadColour = colour(colours, "road", course->roadColour, "colours");
    course->yellowColour = colour(colours, "yellow", course->yellowColour, "colours");
    course->backgroundColour = colour(colours, "background", course->backgroundColour, "colours");

    const json& roads = list(root, "roads", "course", 64);
    if (roads.empty()) {
        inputError("\"roads\" must list at least one road");
    }
    // The course-wide lane width is the default for each road, which its own "lane_width" can
    // override.
    const double laneWidth = number(root, "lane_width", Road{}.laneWidth, {0.1, 5.0}, "course");
    for (const json& r : roads) {
        Road road;
        road.laneWidth = laneWidth;
        buildRoad(r, &road);
        // Checked before the push, so the new road is compared only with earlier ones.
        if (course->road(road.name)) {
            inputError("road \"" + road.name + "\" is defined twice");
        }
        course->roads.push_back(std::move(road));
    }
    // Runs on the defaults too when there is no "floor" section.
    checkFloor(*course);
    parseObjects(root, course);
    parseZonesAndTraffic(root, course);
}

}  // namespace

// The course is reset first; on failure it may hold a partly built course.
bool parseCourse(const std::string& source, Course* course, std::string* error) {
    *course = Course{};
    try {
        parseInto(json::parse(source), course);
    } catch (const InputError& e) {
        *error = e.what;
        return false;
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

// The whole file is read into memory and parsed by parseCourse; a parse error gets the path
// prefixed.
bool loadCourse(const std::string& path, Course* course, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open course file " + path;
        return false;
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (!parseCourse(buffer.str(), course, error)) {
        *error = path + ": " + *error;
        return false;
    }
    return true;
}

}  // namespace sim
