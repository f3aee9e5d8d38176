// Reading course, scenario and car files: every number has a range, every
// list a length limit, and a value outside them is refused with a message that
// names the field. Nothing downstream (road sampling, the floor raster, the
// board's clock) has to cope with 1e308 metres or a heading of 1e9 degrees.
#ifndef TRACKPILOT_SIM_JSON_FIELDS_H
#define TRACKPILOT_SIM_JSON_FIELDS_H

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace sim {

// A mistake in an input file; `what` names the place and the field.
struct InputError {
    std::string what;
};

[[noreturn]] inline void inputError(std::string what) { throw InputError{std::move(what)}; }

// Closed range of a field's values.
struct Range {
    double lo;
    double hi;
};

// The ranges the files share.
namespace limits {
constexpr Range kCoordinate{-1000.0, 1000.0};  // metres, on the floor
constexpr Range kHeadingDeg{-3600.0, 3600.0};
constexpr Range kArcDeg{-3600.0, 3600.0};
constexpr Range kRadius{0.05, 100.0};
constexpr Range kStraight{0.001, 500.0};
constexpr Range kRoadLength{0.0, 1000.0};  // one road, all its segments
constexpr Range kLateral{-20.0, 20.0};     // left of a road's centre line
constexpr Range kSize{0.001, 100.0};       // an object's length, width, height
constexpr Range kHeight{0.0, 100.0};
constexpr Range kFraction{0.0, 1.0};
constexpr Range kDurationS{0.0, 86400.0};
constexpr Range kSpeed{-10.0, 10.0};  // metres per second
constexpr double kMaxFloorCells = 64e6;
constexpr size_t kMaxListLength = 1000;  // roads, segments, objects, walls, ...
constexpr size_t kMaxSolids = 20000;     // after walls are cut into pieces
}  // namespace limits

inline std::string quoted(const char* key) { return std::string("\"") + key + "\""; }

inline std::string rangeText(Range r) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "from %g to %g", r.lo, r.hi);
    return buf;
}

inline double checkedNumber(const nlohmann::json& v, const char* key, Range r, const std::string& where) {
    if (!v.is_number()) {
        inputError(where + ": " + quoted(key) + " must be a number");
    }
    const double x = v.get<double>();
    // Written so that NaN fails too.
    if (!(x >= r.lo && x <= r.hi)) {
        char got[40];
        std::snprintf(got, sizeof got, "%g", x);
        inputError(where + ": " + quoted(key) + " must lie " + rangeText(r) + " (it is " + got + ")");
    }
    return x;
}

// j[key] when present, else `fallback`.
inline double number(const nlohmann::json& j, const char* key, double fallback, Range r,
                     const std::string& where) {
    if (!j.is_object() || !j.contains(key)) {
        return fallback;
    }
    return checkedNumber(j[key], key, r, where);
}

inline double requiredNumber(const nlohmann::json& j, const char* key, Range r, const std::string& where) {
    if (!j.is_object() || !j.contains(key)) {
        inputError(where + ": " + quoted(key) + " (a number) is missing");
    }
    return checkedNumber(j[key], key, r, where);
}

inline std::string text(const nlohmann::json& j, const char* key, const std::string& fallback,
                        const std::string& where) {
    if (!j.is_object() || !j.contains(key)) {
        return fallback;
    }
    if (!j[key].is_string()) {
        inputError(where + ": " + quoted(key) + " must be a string");
    }
    return j[key].get<std::string>();
}

inline bool flag(const nlohmann::json& j, const char* key, bool fallback, const std::string& where) {
    if (!j.is_object() || !j.contains(key)) {
        return fallback;
    }
    if (!j[key].is_boolean()) {
        inputError(where + ": " + quoted(key) + " must be true or false");
    }
    return j[key].get<bool>();
}

// j[key] as a list of at most `maxLength` entries (empty when absent).
inline const nlohmann::json& list(const nlohmann::json& j, const char* key, const std::string& where,
                                  size_t maxLength = limits::kMaxListLength) {
    static const nlohmann::json kEmpty = nlohmann::json::array();
    if (!j.is_object() || !j.contains(key)) {
        return kEmpty;
    }
    const nlohmann::json& v = j[key];
    if (!v.is_array()) {
        inputError(where + ": " + quoted(key) + " must be a list");
    }
    if (v.size() > maxLength) {
        inputError(where + ": " + quoted(key) + " holds more than " + std::to_string(maxLength) + " entries");
    }
    return v;
}

// j[key] as an object (an empty one when absent).
inline const nlohmann::json& section(const nlohmann::json& j, const char* key, const std::string& where) {
    static const nlohmann::json kEmpty = nlohmann::json::object();
    if (!j.is_object() || !j.contains(key)) {
        return kEmpty;
    }
    if (!j[key].is_object()) {
        inputError(where + ": " + quoted(key) + " must be an object {...}");
    }
    return j[key];
}

}  // namespace sim

#endif
