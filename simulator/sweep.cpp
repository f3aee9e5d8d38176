// trackpilot_sim sweep: every scenario over seeds at the calibrated point, and
// over the lighting and each calibrated constant of the car moved within
// +-20 % (one at a time, the others calibrated), as separate runs in parallel.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "batch.h"

namespace sim {

namespace {

// One axis of the sweep: the run options for each of its points.
struct Axis {
    // The column heading, and the exact name that --axes selects.
    const char* label;
    const char* option;  // --scale KEY=F or --light-scale F
    // An empty key means the light axis, which pointArgs writes without "KEY=".
    const char* key;     // car setting, or "" for the light
};
const Axis kAxes[] = {
    {"light", "--light-scale", ""},
    {"speed scale", "--scale", "speed_gain"},
    {"lock angle", "--scale", "max_wheel_deg"},
    {"speed lag", "--scale", "speed_lag_s"},
    {"steering lag", "--scale", "steer_lag_s"},
};
constexpr size_t kAxisCount = sizeof kAxes / sizeof kAxes[0];

// The settings of one run. axis equal to kAxisCount marks the calibrated point, whose factor stays
// 1.0.
struct Point {
    size_t axis;  // kAxisCount: the calibrated point
    double factor;
    int seed;
};

// 0.8 gives "-20%", 1.1 gives "+10%".
std::string factorText(double f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%+.0f%%", (f - 1.0) * 100.0);
    return buf;
}

// For speed scale at 0.9, seed 1: {"--seed", "1", "--scale", "speed_gain=0.900"}. The light axis
// gives "--light-scale", "0.900". The calibrated point passes only the seed.
std::vector<std::string> pointArgs(const Point& p) {
    std::vector<std::string> args = {"--seed", std::to_string(p.seed)};
    if (p.axis < kAxisCount) {
        const Axis& a = kAxes[p.axis];
        char value[64];
        std::snprintf(value, sizeof value, "%s%s%.3f", a.key, *a.key ? "=" : "", p.factor);
        args.push_back(a.option);
        args.push_back(value);
    }
    return args;
}

// Empty items are dropped, so "a,,b" gives two. Empty text gives none, which for --axes means
// every axis.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) {
            out.push_back(item);
        }
    }
    return out;
}

struct Tally {
    int ok = 0;
    int runs = 0;
    std::string cell() const { return std::to_string(ok) + "/" + std::to_string(runs); }
};

// Used for both cell text and title attributes in the page.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        out += c == '<'   ? "&lt;"
               : c == '>' ? "&gt;"
               : c == '&' ? "&amp;"
               : c == '"' ? "&quot;"
                          : std::string(1, c);
    }
    return out;
}

// Results are read scenario-major at s * points.size() + p, the order sweepCommand builds its jobs
// in. Returns false when the stream failed at any point, opening included.
bool writeHtml(const std::string& path, const std::vector<std::string>& scenarios,
               const std::vector<Point>& points, const std::vector<JobResult>& results) {
    std::ofstream out(path, std::ios::trunc);
    out << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Simulator sweep</title><style>"
           "body{font-family:sans-serif}td,th{padding:3px 6px;text-align:center;border:1px solid #ccc}"
           "td.ok{background:#bfe8bf}td.no{background:#f2b8b8}table{border-collapse:collapse}"
           "</style></head><body><h1>Success of each mission across the sweep</h1>"
           "<p>Each column is one run: the calibrated car at a seed, or one setting moved by the factor "
           "shown (seed 1, everything else calibrated). Hover a cell for how the run "
           "ended.</p><table><tr><th>scenario</th>";
    for (const Point& p : points) {
        out << "<th>"
            << (p.axis < kAxisCount ? std::string(kAxes[p.axis].label) + "<br>" + factorText(p.factor)
                                    : "seed " + std::to_string(p.seed))
            << "</th>";
    }
    out << "<th>success</th></tr>";
    for (size_t s = 0; s < scenarios.size(); ++s) {
        out << "<tr><th>" << escape(scenarios[s]) << "</th>";
        Tally t;
        for (size_t p = 0; p < points.size(); ++p) {
            const JobResult& r = results[s * points.size() + p];
            ++t.runs;
            t.ok += r.completed;
            char time[32];
            std::snprintf(time, sizeof time, "%.1f s", r.simTime);
            out << "<td class=\"" << (r.completed ? "ok" : "no") << "\" title=\""
                << escape(r.reason + (r.where.empty() ? "" : ": " + r.where)) << "\">"
                << (r.completed ? "yes" : "no") << "<br><small>" << time << "</small></td>";
        }
        out << "<td>" << t.cell() << "</td></tr>";
    }
    out << "</table></body></html>\n";
    out.close();
    return !out.fail();
}

}  // namespace

// takeOption removes each option from args first, so what is left are scenario paths. Returns 2 on
// a usage or output error, 1 when a required scenario failed at the calibrated point or was not
// given, and 0 otherwise.
int sweepCommand(const std::string& self, std::vector<std::string> args) {
    const std::string html = takeOption(&args, "--html", "");
    // A value that is not a number reads as 0 and is clamped up to 1 seed.
    const int seeds = std::clamp(std::atoi(takeOption(&args, "--seeds", "3").c_str()), 1, 100);
    const std::vector<std::string> factorTexts = splitList(takeOption(&args, "--factors", "0.8,0.9,1.1,1.2"));
    const std::vector<std::string> required = splitList(takeOption(&args, "--require", ""));
    const std::vector<std::string> axes = splitList(takeOption(&args, "--axes", ""));
    // 0, the default, means one job per online processor.
    const int parallel = std::clamp(std::atoi(takeOption(&args, "--jobs", "0").c_str()), 0, 64);
    if (args.empty()) {
        std::fprintf(stderr,
                     "usage: trackpilot_sim sweep SCENARIO.json... [--seeds N] [--factors F,F...] "
                     "[--axes light,speed scale,...] [--require NAME,NAME...] [--html FILE] [--jobs N]\n");
        return 2;
    }
    std::vector<double> factors;
    for (const std::string& f : factorTexts) {
        const double v = std::atof(f.c_str());
        // Written as a negation so that NaN is rejected too. Text that is not a number reads as 0
        // and fails the range.
        if (!(v >= 0.5 && v <= 1.5)) {
            std::fprintf(stderr, "trackpilot_sim: --factors lie from 0.5 to 1.5\n");
            return 2;
        }
        factors.push_back(v);
    }
    // Seeds at the calibrated point come first, then each selected axis over its factors at seed
    // 1. The defaults give 3 + 5 x 4 = 23 runs per scenario.
    std::vector<Point> points;
    for (int seed = 1; seed <= seeds; ++seed) {
        points.push_back({kAxisCount, 1.0, seed});
    }
    for (size_t a = 0; a < kAxisCount; ++a) {
        // Names must equal a label exactly, e.g. "speed scale". A name that matches no label
        // selects nothing and gives no error.
        if (!axes.empty() && std::find(axes.begin(), axes.end(), kAxes[a].label) == axes.end()) {
            continue;
        }
        for (double f : factors) {
            points.push_back({a, f, 1});
        }
    }
    std::vector<Job> jobs;
    std::vector<std::string> names;
    // Jobs are ordered scenario-major, which the result indexing below and in writeHtml relies on.
    for (const std::string& path : args) {
        names.push_back(baseName(path));
        for (const Point& p : points) {
            jobs.push_back({path, pointArgs(p)});
        }
    }
    std::printf("sweep: %zu scenarios x %zu runs\n", names.size(), points.size());
    std::fflush(stdout);
    // sysconf returns -1 when it cannot tell, so max keeps at least one job.
    const std::vector<JobResult> results = runJobs(
        self, jobs, parallel > 0 ? parallel : static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN))));

    // Columns: the calibrated point over its seeds, then each axis over its factors.
    std::printf("%-22s %11s", "scenario", "calibrated");
    // Every axis gets a column even when --axes left it out. Its tally then has no runs and prints
    // "-".
    for (size_t a = 0; a < kAxisCount; ++a) {
        std::printf(" %12s", kAxes[a].label);
    }
    std::printf(" %8s\n", "all");
    int status = 0;
    for (size_t s = 0; s < names.size(); ++s) {
        Tally calibrated, all, perAxis[kAxisCount];
        std::string firstFailure;
        for (size_t p = 0; p < points.size(); ++p) {
            const JobResult& r = results[s * points.size() + p];
            Tally& t = points[p].axis < kAxisCount ? perAxis[points[p].axis] : calibrated;
            ++t.runs;
            t.ok += r.completed;
            ++all.runs;
            all.ok += r.completed;
            // Only failures at the calibrated point are quoted, and only the first one, for the
            // required-scenario message.
            if (points[p].axis == kAxisCount && !r.completed && firstFailure.empty()) {
                firstFailure = "seed " + std::to_string(points[p].seed) + ": " + r.reason + ": " + r.where;
            }
        }
        std::printf("%-22s %11s", names[s].c_str(), calibrated.cell().c_str());
        for (const Tally& t : perAxis) {
            std::printf(" %12s", t.runs ? t.cell().c_str() : "-");
        }
        std::printf(" %7.0f%%\n", all.runs ? 100.0 * all.ok / all.runs : 0.0);
        // Required names are compared with the scenario's base name, not its path.
        if (std::find(required.begin(), required.end(), names[s]) != required.end() &&
            calibrated.ok != calibrated.runs) {
            std::printf("  required at the calibrated point, failed: %s\n", firstFailure.c_str());
            status = 1;
        }
    }
    for (const std::string& r : required) {
        if (std::find(names.begin(), names.end(), r) == names.end()) {
            std::printf("  required scenario %s was not in the sweep\n", r.c_str());
            status = 1;
        }
    }
    // The page is written after the table is printed. If it cannot be written, the return is 2
    // whatever the missions' status.
    if (!html.empty()) {
        if (!writeHtml(html, names, points, results)) {
            std::fprintf(stderr, "trackpilot_sim: cannot write %s\n", html.c_str());
            return 2;
        }
        std::printf("sweep page: %s\n", html.c_str());
    }
    return status;
}

}  // namespace sim
