#include "course.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {

using nlohmann::json;

Pose Road::poseAt(double s) const {
    if (samples.empty()) {
        return {};
    }
    const double len = length();
    if (closed && len > 0.0) {
        s = std::fmod(s, len);
        if (s < 0.0) {
            s += len;
        }
    }
    s = std::clamp(s, 0.0, len);
    const size_t i = std::min(samples.size() - 1, static_cast<size_t>(s / kSampleStep));
    const RoadSample& a = samples[i];
    if (i + 1 >= samples.size()) {
        return a.pose;
    }
    const RoadSample& b = samples[i + 1];
    const double t = (s - a.s) / (b.s - a.s);
    Pose p;
    p.p = a.pose.p + (b.pose.p - a.pose.p) * t;
    p.heading = a.pose.heading + wrapAngle(b.pose.heading - a.pose.heading) * t;
    return p;
}

bool Road::lineShown(double s, bool left) const {
    for (const LineGap& g : gaps) {
        if (s >= g.from && s <= g.to && (left ? g.left : g.right)) {
            return false;
        }
    }
    return true;
}

const Road* Course::road(const std::string& wanted) const {
    for (const Road& r : roads) {
        if (r.name == wanted) {
            return &r;
        }
    }
    return nullptr;
}

namespace {

// Parse failures carry their own text up to parseCourse.
struct CourseError {
    std::string what;
};

[[noreturn]] void fail(const std::string& what) { throw CourseError{what}; }

double number(const json& j, const char* key, double fallback) {
    if (!j.contains(key)) {
        return fallback;
    }
    if (!j[key].is_number()) {
        fail(std::string("\"") + key + "\" must be a number");
    }
    return j[key].get<double>();
}

double requiredNumber(const json& j, const char* key, const std::string& where) {
    if (!j.contains(key) || !j[key].is_number()) {
        fail(where + ": \"" + key + "\" (a number) is missing");
    }
    return j[key].get<double>();
}

Bgr colour(const json& j, const char* key, Bgr fallback) {
    if (!j.contains(key)) {
        return fallback;
    }
    const json& c = j[key];
    if (!c.is_array() || c.size() != 3) {
        fail(std::string("\"") + key + "\" must be [blue, green, red]");
    }
    Bgr out{};
    for (size_t i = 0; i < 3; ++i) {
        const int v = c[i].get<int>();
        if (v < 0 || v > 255) {
            fail(std::string("\"") + key + "\" values must lie in 0..255");
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return out;
}

std::string text(const json& j, const char* key, const std::string& fallback) {
    if (!j.contains(key)) {
        return fallback;
    }
    if (!j[key].is_string()) {
        fail(std::string("\"") + key + "\" must be a string");
    }
    return j[key].get<std::string>();
}

void buildRoad(const json& j, Road* road) {
    road->name = text(j, "name", "");
    if (road->name.empty()) {
        fail("a road needs a \"name\"");
    }
    const std::string where = "road \"" + road->name + "\"";
    road->laneWidth = number(j, "lane_width", road->laneWidth);
    road->closed = j.value("closed", false);
    const json start = j.value("start", json::object());
    Pose pose{{number(start, "x", 0.0), number(start, "y", 0.0)},
              degToRad(number(start, "heading_deg", 0.0))};
    double s = 0.0;
    road->samples.push_back({pose, 0.0});
    if (!j.contains("segments") || !j["segments"].is_array()) {
        fail(where + ": \"segments\" is missing");
    }
    for (const json& seg : j["segments"]) {
        double len = 0.0;
        double curvature = 0.0;
        if (seg.contains("straight")) {
            len = requiredNumber(seg, "straight", where);
        } else if (seg.contains("arc_deg")) {
            const double angle = degToRad(requiredNumber(seg, "arc_deg", where));
            const double radius = requiredNumber(seg, "radius", where);
            if (radius <= 0.0) {
                fail(where + ": an arc needs a positive \"radius\"");
            }
            len = std::fabs(angle) * radius;
            curvature = (angle >= 0.0 ? 1.0 : -1.0) / radius;
        } else {
            fail(where + ": a segment is {\"straight\": m} or {\"arc_deg\": a, \"radius\": m}");
        }
        if (len <= 0.0) {
            fail(where + ": segment lengths must be positive");
        }
        const int steps = std::max(1, static_cast<int>(std::lround(len / kSampleStep)));
        const double ds = len / steps;
        for (int i = 0; i < steps; ++i) {
            // Exact arc step: chord at the mid heading.
            const double dh = curvature * ds;
            const Vec2 dir = unitFromAngle(pose.heading + dh / 2.0);
            const double chord = std::fabs(dh) < 1e-12 ? ds : 2.0 * std::sin(dh / 2.0) / curvature;
            pose.p = pose.p + dir * chord;
            pose.heading = wrapAngle(pose.heading + dh);
            s += ds;
            road->samples.push_back({pose, s});
        }
    }
    if (j.contains("line_gaps")) {
        for (const json& g : j["line_gaps"]) {
            const std::string side = text(g, "side", "both");
            if (side != "both" && side != "left" && side != "right") {
                fail(where + ": gap side is both, left or right");
            }
            road->gaps.push_back({requiredNumber(g, "from", where), requiredNumber(g, "to", where),
                                  side != "right", side != "left"});
        }
    }
}

// A placement: {"road": name, "s": m, "d": m} along a road, or {"x": m, "y": m};
// heading_deg is relative to the road there, or absolute.
Pose placement(const Course& course, const json& j, const std::string& where) {
    if (!j.contains("at") || !j["at"].is_object()) {
        fail(where + ": \"at\" is missing");
    }
    const json& at = j["at"];
    const double heading = degToRad(number(j, "heading_deg", 0.0));
    if (at.contains("road")) {
        const Road* road = course.road(text(at, "road", ""));
        if (!road) {
            fail(where + ": unknown road \"" + text(at, "road", "") + "\"");
        }
        const double s = requiredNumber(at, "s", where);
        Pose p = road->poseAt(s);
        p.p = p.toWorld({0.0, number(at, "d", 0.0)});
        p.heading = wrapAngle(p.heading + heading);
        return p;
    }
    return {{requiredNumber(at, "x", where), requiredNumber(at, "y", where)}, heading};
}

const Road& namedRoad(const Course& course, const json& j, const std::string& where) {
    const Road* road = course.road(text(j, "road", ""));
    if (!road) {
        fail(where + ": unknown road \"" + text(j, "road", "") + "\"");
    }
    return *road;
}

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
    fail("unknown object kind \"" + name + "\" (wall, box, sign, car)");
}

void addRoadWalls(const json& j, Course* course) {
    const std::string where = "wall along a road";
    const Road& road = namedRoad(*course, j, where);
    const double from = requiredNumber(j, "from", where);
    const double to = requiredNumber(j, "to", where);
    const double d = requiredNumber(j, "d", where);
    const double thickness = number(j, "thickness", 0.02);
    const double height = number(j, "height", 0.2);
    const Bgr c = colour(j, "colour", {178, 178, 178});
    // Straight pieces: as long as the road runs straight, short where it bends.
    const double step = 0.05;
    double s = from;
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
        w.name = text(j, "name", "wall");
        w.box.pose = {(a + b) * 0.5, std::atan2(b.y - a.y, b.x - a.x)};
        w.box.halfLength = length(b - a) / 2.0 + 0.004;
        w.box.halfWidth = thickness / 2.0;
        w.box.height = height;
        w.colour = c;
        course->solids.push_back(w);
        s = e;
    }
}

void addTrafficLight(const json& j, Course* course) {
    const std::string where = "traffic light";
    Solid t;
    t.kind = Solid::Kind::TrafficLight;
    t.name = "traffic light";
    t.box.pose = placement(*course, j, where);
    t.box.halfLength = number(j, "depth", 0.06) / 2.0;
    t.box.halfWidth = number(j, "width", 0.3) / 2.0;
    t.bottom = number(j, "bottom", 0.25);
    t.box.height = t.bottom + number(j, "housing_height", 0.12);
    t.colour = colour(j, "colour", {40, 40, 40});
    const double r = number(j, "lamp_radius", 0.04);
    const double zc = t.bottom + (t.box.height - t.bottom) / 2.0;
    const std::string shape = text(j, "green_shape", "disc");
    if (shape != "disc" && shape != "ring") {
        fail(where + ": \"green_shape\" is disc or ring");
    }
    // Facing the car: the red lamp on the car's left, the green on its right.
    t.lamps.push_back({Lamp::Kind::Red, t.box.halfWidth / 2.0, zc, r, 0.0});
    t.lamps.push_back({Lamp::Kind::Green, -t.box.halfWidth / 2.0, zc, r, shape == "ring" ? r * 0.55 : 0.0});
    course->trafficLight.redS = number(j, "red_s", 4.0);
    course->trafficLight.greenS = number(j, "green_s", 6.0);
    course->trafficLight.offsetS = number(j, "offset_s", 0.0);
    course->trafficLight.activeWithinM = number(j, "active_within_m", -1.0);
    course->solids.push_back(t);
}

void parseInto(const json& root, Course* course) {
    course->name = text(root, "name", "course");
    if (root.contains("floor")) {
        const json& f = root["floor"];
        course->floorMin = {requiredNumber(f, "min_x", "floor"), requiredNumber(f, "min_y", "floor")};
        course->floorMax = {requiredNumber(f, "max_x", "floor"), requiredNumber(f, "max_y", "floor")};
        course->cellSize = number(f, "cell", course->cellSize);
        if (course->floorMax.x <= course->floorMin.x || course->floorMax.y <= course->floorMin.y ||
            course->cellSize < 0.002) {
            fail("floor: max must exceed min and cell must be at least 0.002 m");
        }
        const double cells = (course->floorMax.x - course->floorMin.x) *
                             (course->floorMax.y - course->floorMin.y) /
                             (course->cellSize * course->cellSize);
        if (cells > 64e6) {
            fail("floor: more than 64 million cells; use a larger cell");
        }
    }
    course->lineWidth = number(root, "line_width", course->lineWidth);
    course->light = number(root, "light", course->light);
    const json colours = root.value("colours", json::object());
    course->floorColour = colour(colours, "floor", course->floorColour);
    course->roadColour = colour(colours, "road", course->roadColour);
    course->yellowColour = colour(colours, "yellow", course->yellowColour);
    course->backgroundColour = colour(colours, "background", course->backgroundColour);

    if (!root.contains("roads") || !root["roads"].is_array() || root["roads"].empty()) {
        fail("\"roads\" must list at least one road");
    }
    for (const json& r : root["roads"]) {
        Road road;
        road.laneWidth = number(root, "lane_width", road.laneWidth);
        buildRoad(r, &road);
        if (course->road(road.name)) {
            fail("road \"" + road.name + "\" is defined twice");
        }
        course->roads.push_back(std::move(road));
    }
    for (const json& m : root.value("marks", json::array())) {
        Mark mark;
        mark.area.pose = placement(*course, m, "mark");
        mark.area.halfLength = requiredNumber(m, "length", "mark") / 2.0;
        mark.area.halfWidth = requiredNumber(m, "width", "mark") / 2.0;
        mark.paved = m.value("paved", false);
        mark.colour = colour(m, "colour", mark.paved ? course->roadColour : mark.colour);
        course->marks.push_back(mark);
    }
    for (const json& w : root.value("walls", json::array())) {
        addRoadWalls(w, course);
    }
    for (const json& o : root.value("objects", json::array())) {
        Solid s;
        s.kind = solidKind(text(o, "kind", "box"));
        s.name = text(o, "name", text(o, "kind", "box"));
        s.box.pose = placement(*course, o, "object \"" + s.name + "\"");
        s.box.halfLength = requiredNumber(o, "length", s.name) / 2.0;
        s.box.halfWidth = requiredNumber(o, "width", s.name) / 2.0;
        s.box.height = number(o, "height", 0.2);
        s.bottom = number(o, "bottom", 0.0);
        s.colour = colour(o, "colour", s.colour);
        s.removeAfterStandingS = number(o, "remove_after_standing_s", -1.0);
        s.removeWithinM = number(o, "remove_within_m", 1.0);
        course->solids.push_back(s);
    }
    if (root.contains("traffic_light")) {
        addTrafficLight(root["traffic_light"], course);
    }
    for (const json& z : root.value("dark_zones", json::array())) {
        DarkZone d;
        d.road = namedRoad(*course, z, "dark zone").name;
        d.from = requiredNumber(z, "from", "dark zone");
        d.to = requiredNumber(z, "to", "dark zone");
        d.halfWidth = number(z, "half_width", d.halfWidth);
        d.light = number(z, "light", d.light);
        course->darkZones.push_back(d);
    }
    for (const json& c : root.value("traffic", json::array())) {
        TrafficCar t;
        t.name = text(c, "name", "traffic car");
        t.road = namedRoad(*course, c, "traffic car").name;
        t.s = number(c, "s", 0.0);
        t.offset = number(c, "d", 0.0);
        t.speed = number(c, "speed", t.speed);
        t.length = number(c, "length", t.length);
        t.width = number(c, "width", t.width);
        t.height = number(c, "height", t.height);
        t.startAfterS = number(c, "start_after_s", 0.0);
        t.colour = colour(c, "colour", t.colour);
        course->traffic.push_back(t);
    }
    for (const json& m : root.value("missions", json::array())) {
        MissionSpan span;
        span.name = text(m, "name", "");
        span.road = namedRoad(*course, m, "mission").name;
        span.from = requiredNumber(m, "from", "mission");
        span.to = requiredNumber(m, "to", "mission");
        course->missions.push_back(span);
    }
    if (root.contains("finish")) {
        course->finishRoad = namedRoad(*course, root["finish"], "finish").name;
        course->finishS = requiredNumber(root["finish"], "s", "finish");
    }
}

}  // namespace

bool parseCourse(const std::string& source, Course* course, std::string* error) {
    *course = Course{};
    try {
        parseInto(json::parse(source), course);
    } catch (const CourseError& e) {
        *error = e.what;
        return false;
    } catch (const json::exception& e) {
        *error = e.what();
        return false;
    }
    return true;
}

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
