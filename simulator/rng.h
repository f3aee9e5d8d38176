// A small deterministic generator (xorshift64*): the same seed gives the same
// sequence on every build, unlike the standard distributions.
#ifndef TRACKPILOT_SIM_RNG_H
#define TRACKPILOT_SIM_RNG_H

#include <cstdint>

namespace sim {

class Rng {
public:
    explicit Rng(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL) {
        if (state_ == 0) state_ = 1;
    }
    uint64_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return state_ * 0x2545F4914F6CDD1DULL;
    }
    // Integer in [-span, span].
    int spread(int span) { return static_cast<int>(next() % static_cast<uint64_t>(2 * span + 1)) - span; }

private:
    uint64_t state_;
};

}  // namespace sim

#endif
