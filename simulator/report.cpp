/*
 * Builds one run's report as a single HTML page whose pictures are PNGs embedded as base64 data,
 * so it needs no other files. reportHtml writes the sections in order: title and summary,
 * missions, judge notes, stages ended by a distance reading, the course map, two set-point charts,
 * the flag and request timeline, and camera frames. The map samples floor colour, light and
 * traffic boxes from a World built afresh from the course, not the world of the run; everything
 * else comes from the RunResult. writeReport puts the finished page into a file.
 */
#include "report.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "png_encode.h"
#include "world.h"

namespace sim {

namespace {

// The map is always this wide; its height follows the floor's shape.
constexpr double kMapWidthPx = 900.0;
// At most this many unlabelled snapshots appear; labelled ones all do.
constexpr int kPeriodicFrames = 6;

// Covers text in element content and in double-quoted attributes; single quotes pass unchanged.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Passes four doubles whatever the format asks for, so the format may use only double conversions,
// at most four; text past 159 characters is cut off.
std::string fmt(const char* format, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, format, a, b, c, d);
    return buf;
}

std::string pngImg(const std::vector<uint8_t>& bgr, int cols, int rows, const std::string& extra) {
    return "<img " + extra + " src=\"data:image/png;base64," + base64(encodePng(bgr.data(), cols, rows)) +
           "\">";
}

// Slow blue through green to fast red.
std::string speedColour(double speed, double top) {
    const double k = std::clamp(top > 0.0 ? std::fabs(speed) / top : 0.0, 0.0, 1.0);
    return fmt("hsl(%.0f,85%%,45%%)", 240.0 * (1.0 - k));
}

// Maps floor metres to map pixels with min at the lower left; py flips y because SVG rows grow
// downward.
struct MapFrame {
    Vec2 min;
    double scale;  // pixels per metre
    int cols;
    int rows;
    double px(double x) const { return (x - min.x) * scale; }
    double py(double y) const { return rows - (y - min.y) * scale; }
};

// Corners 0 to 3 run around the box, front left, rear left, rear right, front right, so the
// polygon is its outline.
std::string polygon(const MapFrame& m, const Box& b, const std::string& fill) {
    std::string pts;
    for (int i = 0; i < 4; ++i) {
        const Vec2 c = b.corner(i);
        pts += fmt("%.1f,%.1f ", m.px(c.x), m.py(c.y));
    }
    return "<polygon points=\"" + pts + "\" fill=\"" + fill + "\" stroke=\"#222\" stroke-width=\"0.5\"/>";
}

// Every other kind of solid is drawn grey.
const char* solidFill(Solid::Kind kind) {
    switch (kind) {
        case Solid::Kind::Sign:
            return "#d01818";
        case Solid::Kind::Car:
            return "#2850c8";
        case Solid::Kind::TrafficLight:
            return "#111";
        default:
            return "#9a9a9a";
    }
}

std::string map(const RunResult& r, const Course& course) {
    const World world(course);
    MapFrame m;
    m.min = course.floorMin;
    const double w = course.floorMax.x - course.floorMin.x;
    const double h = course.floorMax.y - course.floorMin.y;
    // A 20 by 10 metre floor gives 45 pixels per metre and 450 rows.
    m.scale = kMapWidthPx / w;
    m.cols = static_cast<int>(kMapWidthPx);
    m.rows = static_cast<int>(std::ceil(h * m.scale));
    std::vector<uint8_t> floor(static_cast<size_t>(m.cols) * m.rows * 3);
    for (int y = 0; y < m.rows; ++y) {
        for (int x = 0; x < m.cols; ++x) {
            // Each pixel samples the floor at its centre, with rows counted from the top, so row 0
            // is the floor's highest y.
            const Vec2 p{m.min.x + (x + 0.5) / m.scale, m.min.y + (m.rows - y - 0.5) / m.scale};
            const Bgr c = world.floorColour(p);
            const double l = world.light(p);
            for (size_t k = 0; k < 3; ++k) {
                // Light scales the colour between 40% in full dark (light 0) and 100% at light 1.
                floor[(static_cast<size_t>(y) * m.cols + x) * 3 + k] =
                    static_cast<uint8_t>(c[k] * (0.4 + 0.6 * l));
            }
        }
    }
    std::ostringstream out;
    out << "<svg class=\"map\" width=\"" << m.cols << "\" height=\"" << m.rows << "\" viewBox=\"0 0 "
        << m.cols << ' ' << m.rows << "\">";
    out << "<image x=\"0\" y=\"0\" width=\"" << m.cols << "\" height=\"" << m.rows
        << "\" href=\"data:image/png;base64," << base64(encodePng(floor.data(), m.cols, m.rows)) << "\"/>";
    for (const Solid& s : course.solids) {
        out << polygon(m, s.box, solidFill(s.kind));
    }
    // Traffic boxes are drawn in translucent blue over the solids.
    for (const Box& b : world.trafficBoxes()) {
        out << polygon(m, b, "#2850c880");
    }
    double top = 0.0;
    for (const FrameRecord& f : r.frames) {
        top = std::max(top, std::fabs(f.speed));
    }
    // One segment per three frames, coloured by the speed at its later end against the fastest
    // speed of the run; fewer than four frames draw no path.
    for (size_t i = 3; i < r.frames.size(); i += 3) {
        const Vec2 a = r.frames[i - 3].pose.p;
        const Vec2 b = r.frames[i].pose.p;
        out << "<line x1=\"" << fmt("%.1f", m.px(a.x)) << "\" y1=\"" << fmt("%.1f", m.py(a.y)) << "\" x2=\""
            << fmt("%.1f", m.px(b.x)) << "\" y2=\"" << fmt("%.1f", m.py(b.y)) << "\" stroke=\""
            << speedColour(r.frames[i].speed, top) << "\" stroke-width=\"3\"><title>"
            << fmt("t %.1f s, %.2f m/s", r.frames[i].t, r.frames[i].speed) << "</title></line>";
    }
    // Each mission event gets a green start or red end marker and a label beside it.
    for (const MissionEvent& e : r.events) {
        out << "<circle cx=\"" << fmt("%.1f", m.px(e.at.x)) << "\" cy=\"" << fmt("%.1f", m.py(e.at.y))
            << "\" r=\"7\" fill=\"" << (e.start ? "#1a9e1a" : "#c81e1e") << "\" stroke=\"#fff\"><title>"
            << escape(missionName(e.mission)) << (e.start ? " starts" : " ends") << fmt(" at %.1f s", e.t)
            << "</title></circle>";
        out << "<text x=\"" << fmt("%.1f", m.px(e.at.x) + 9) << "\" y=\"" << fmt("%.1f", m.py(e.at.y) + 4)
            << "\" class=\"lbl\">" << escape(missionName(e.mission)) << (e.start ? " &#9654;" : " &#9632;")
            << "</text>";
    }
    // The last recorded pose marks where the run ended.
    if (!r.frames.empty()) {
        const Vec2 end = r.frames.back().pose.p;
        out << "<text x=\"" << fmt("%.1f", m.px(end.x) - 6) << "\" y=\"" << fmt("%.1f", m.py(end.y) + 6)
            << "\" class=\"end\">&#10006;</text>";
    }
    out << "</svg>";
    return out.str();
}

constexpr double kChartW = 900.0;

// A line chart of one command over the run.
std::string chart(const RunResult& r, const char* title, double lo, double hi, int16_t FrameRecord::*field) {
    std::ostringstream out;
    const double h = 140.0;
    // At least one second, so an empty or very short run does not divide by zero.
    const double tEnd = r.frames.empty() ? 1.0 : std::max(1.0, r.frames.back().t);
    auto x = [&](double t) { return 40.0 + (kChartW - 50.0) * t / tEnd; };
    // Values are clamped into lo to hi, hi mapping to y 10 and lo to 120; a steering set-point of
    // 1500 between 1000 and 2000 lands at 65.
    auto y = [&](double v) { return 10.0 + (h - 30.0) * (hi - std::clamp(v, lo, hi)) / (hi - lo); };
    out << "<h3>" << title << "</h3><svg class=\"chart\" width=\"" << kChartW << "\" height=\"" << h << "\">";
    for (double v : {lo, (lo + hi) / 2.0, hi}) {
        out << "<line x1=\"40\" x2=\"" << kChartW - 10 << "\" y1=\"" << fmt("%.1f", y(v)) << "\" y2=\""
            << fmt("%.1f", y(v)) << "\" stroke=\"#ddd\"/><text x=\"2\" y=\"" << fmt("%.1f", y(v) + 4)
            << "\" class=\"ax\">" << fmt("%.0f", v) << "</text>";
    }
    // Eleven time labels at tenths of the run.
    for (int s = 0; s <= 10; ++s) {
        const double t = tEnd * s / 10.0;
        out << "<text x=\"" << fmt("%.1f", x(t) - 8) << "\" y=\"" << h - 4 << "\" class=\"ax\">"
            << fmt("%.0f s", t) << "</text>";
    }
    out << "<polyline fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"1.5\" points=\"";
    for (const FrameRecord& f : r.frames) {
        out << fmt("%.1f,%.1f ", x(f.t), y(f.*field));
    }
    out << "\"/></svg>";
    return out.str();
}

// One row of bars per flag: where it was set.
std::string flagChart(const RunResult& r) {
    struct Flag {
        const char* name;
        bool (*get)(const FrameRecord&);
    };
    static const Flag kFlags[] = {
        {"isLeftDetected", [](const FrameRecord& f) { return f.cv.isLeftDetected; }},
        {"isRightDetected", [](const FrameRecord& f) { return f.cv.isRightDetected; }},
        {"isPathStraight", [](const FrameRecord& f) { return f.cv.isPathStraight; }},
        {"isDepartedLeft", [](const FrameRecord& f) { return f.cv.isDepartedLeft; }},
        {"isDepartedRight", [](const FrameRecord& f) { return f.cv.isDepartedRight; }},
        {"isRoadClose", [](const FrameRecord& f) { return f.cv.isRoadClose; }},
        {"isEmergency", [](const FrameRecord& f) { return f.cv.isEmergency; }},
        {"isWhiteLineDetected_CV", [](const FrameRecord& f) { return f.cv.isWhiteLineDetected_CV; }},
        {"isCarinFront_CV", [](const FrameRecord& f) { return f.cv.isCarinFront_CV; }},
        {"isTunnelDetected", [](const FrameRecord& f) { return f.cv.isTunnelDetected; }},
        {"isTrafficLightsRed", [](const FrameRecord& f) { return f.cv.isTrafficLightsRed; }},
        {"isTrafficLightsGreen", [](const FrameRecord& f) { return f.cv.isTrafficLightsGreen; }},
    };
    // The vision flags, then the manoeuvre requests.
    const size_t cvFlags = sizeof kFlags / sizeof kFlags[0];
    auto nameOf = [&](size_t i) {
        return i < cvFlags ? kFlags[i].name : kRequestRows[i - cvFlags]->requestName;
    };
    auto isSet = [&](size_t i, const FrameRecord& f) {
        return i < cvFlags ? kFlags[i].get(f) : f.requests[i - cvFlags];
    };
    const double rowH = 14.0;
    const double left = 170.0;
    const double tEnd = r.frames.empty() ? 1.0 : std::max(1.0, r.frames.back().t);
    const double perT = (kChartW - left - 10.0) / tEnd;
    std::ostringstream out;
    const size_t n = cvFlags + kRequestCount;
    out << "<h3>Vision flags and requests</h3><svg class=\"chart\" width=\"" << kChartW << "\" height=\""
        << rowH * n + 6 << "\">";
    for (size_t i = 0; i < n; ++i) {
        const double y = 3 + rowH * i;
        out << "<text x=\"2\" y=\"" << y + 10 << "\" class=\"ax\">" << nameOf(i) << "</text>";
        out << "<rect x=\"" << left << "\" y=\"" << y << "\" width=\"" << kChartW - left - 10
            << "\" height=\"" << rowH - 3 << "\" fill=\"#f2f2f2\"/>";
        // Runs of set frames become one bar each.
        size_t k = 0;
        while (k < r.frames.size()) {
            if (!isSet(i, r.frames[k])) {
                ++k;
                continue;
            }
            size_t e = k;
            // Extends the run while the next frame still has the flag.
            while (e + 1 < r.frames.size() && isSet(i, r.frames[e + 1])) {
                ++e;
            }
            const double x0 = left + r.frames[k].t * perT;
            // The bar ends 1/30 s past the last set frame, so a run of one frame still shows;
            // frames set from t 2.0 to 2.5 give a bar from 2.0 to about 2.53 s.
            const double x1 = left + (r.frames[e].t + 1.0 / 30.0) * perT;
            out << "<rect x=\"" << fmt("%.1f", x0) << "\" y=\"" << y << "\" width=\"" << fmt("%.1f", x1 - x0)
                << "\" height=\"" << rowH - 3 << "\" fill=\"#e07b00\"/>";
            k = e + 1;
        }
    }
    out << "</svg>";
    return out.str();
}

std::string frames(const RunResult& r) {
    std::vector<const Snapshot*> chosen;
    std::vector<const Snapshot*> periodic;
    // Labelled snapshots are all shown; unlabelled ones are only candidates for the evenly spaced
    // picks below.
    for (const Snapshot& s : r.snapshots) {
        (s.label.empty() ? periodic : chosen).push_back(&s);
    }
    const size_t want = std::min<size_t>(kPeriodicFrames, periodic.size());
    for (size_t i = 0; i < want; ++i) {
        // Indices i times count over want spread the picks: 20 candidates give 0, 3, 6, 10, 13 and
        // 16; with none, want is 0 and nothing is divided.
        chosen.push_back(periodic[i * periodic.size() / want]);
    }
    // Sorted by time so labelled and periodic frames appear in order.
    std::sort(chosen.begin(), chosen.end(), [](const Snapshot* a, const Snapshot* b) { return a->t < b->t; });
    std::ostringstream out;
    out << "<h2>Camera frames</h2><div class=\"frames\">";
    for (const Snapshot* s : chosen) {
        // Each figure shows the camera picture beside its overlay.
        out << "<figure>" << pngImg(s->camera, IMAGE_WIDTH, IMAGE_HEIGHT, "title=\"camera\"")
            << pngImg(s->overlay, IMAGE_WIDTH, IMAGE_HEIGHT, "title=\"masks and path\"") << "<figcaption>"
            << fmt("%.1f s", s->t) << (s->label.empty() ? "" : " &mdash; " + escape(s->label))
            << "</figcaption></figure>";
    }
    out << "</div>";
    return out.str();
}

}  // namespace

// Scenario names, mission names, notes and stopping places all pass through escape before reaching
// the page.
std::string reportHtml(const RunResult& r, const Course& course) {
    std::ostringstream out;
    out << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>trackpilot run: " << escape(r.scenario)
        << "</title><style>body{font-family:sans-serif;margin:20px;color:#222}"
           ".lbl{font-size:12px;fill:#000;paint-order:stroke;stroke:#fff;stroke-width:3px}"
           ".end{font-size:16px;fill:#c00}.ax{font-size:10px;fill:#555}"
           ".frames{display:flex;flex-wrap:wrap;gap:12px}figure{margin:0}figure img{margin-right:4px}"
           "figcaption{font-size:12px}.ok{color:#1a7a1a}.bad{color:#b01010}"
           "table td{padding:2px 10px 2px 0}</style></head><body>";
    out << "<h1>" << escape(r.scenario) << " <span class=\""
        << (r.completed ? "ok\">completed" : "bad\">not completed") << "</span></h1>";
    out << "<p><code>" << escape(summaryLine(r)) << "</code></p>";
    if (!r.completed) {
        out << "<p>Stopped " << escape(r.where) << "</p>";
    }
    out << "<h2>Missions</h2><table>";
    for (const MissionEvent& e : r.events) {
        out << "<tr><td>" << escape(missionName(e.mission)) << "</td><td>" << (e.start ? "started" : "ended")
            << "</td><td>" << fmt("%.1f s", e.t) << "</td><td>" << fmt("x %.2f, y %.2f", e.at.x, e.at.y)
            << "</td></tr>";
    }
    out << "</table>";
    // Only non-empty judge notes are printed, in red.
    for (const std::string& note : r.judgeNotes) {
        if (!note.empty()) {
            out << "<p class=\"bad\">" << escape(note) << "</p>";
        }
    }
    // The stage section appears only when some stage was ended by a distance reading.
    if (!r.stageEnds.empty()) {
        out << "<h2>Stages ended by a distance reading</h2><p>Which object the sensor's ray met on the frame "
               "that ended the stage, and by how many counts the reading passed the threshold.</p><table>";
        for (const StageEnd& e : r.stageEnds) {
            out << "<tr><td>" << escape(stageEndLine(e)) << "</td></tr>";
        }
        out << "</table>";
    }
    out << "<h2>Course map</h2><p>Path coloured by speed (blue slow, red fast); green markers: a "
           "mission "
           "starts, red: it ends; &#10006;: where the run ended.</p>";
    out << map(r, course);
    out << "<h2>Timelines</h2>";
    // The fixed ranges clamp set-points outside them to the chart's edge.
    out << chart(r, "Speed set-point", -100.0, 150.0, &FrameRecord::speedCmd);
    out << chart(r, "Steering set-point (larger is left)", 1000.0, 2000.0, &FrameRecord::steeringCmd);
    out << flagChart(r);
    out << frames(r);
    out << "</body></html>\n";
    return out.str();
}

bool writeReport(const std::string& path, const RunResult& result, const Course& course) {
    // Binary mode writes the page's newlines unchanged.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    out << reportHtml(result, course);
    // The stream state after writing is false if the open or any write failed.
    return static_cast<bool>(out);
}

}  // namespace sim
