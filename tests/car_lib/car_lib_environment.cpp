/*
 * Runs CarControlInit once for the whole test program, through a global gtest environment that
 * first resets the emulated board, and supplies hex(), which prints bytes as space-separated
 * upper-case two-digit hex.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <sstream>

#include "board.h"
#include "car_lib.h"
#include "car_lib_fixture.h"

namespace {

class CarControlInitOnce : public ::testing::Environment {
public:
    void SetUp() override {
        board::reset();
        CarControlInit();
        // Keeps init's buffered output out of a later test's stdout capture.
        fflush(stdout);
    }
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new CarControlInitOnce);

}  // namespace

std::string hex(const std::vector<uint8_t>& bytes) {
    std::ostringstream text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        text << (i ? " " : "") << std::hex << std::uppercase << std::setw(2) << std::setfill('0')
             << int(bytes[i]);
    }
    return text.str();
}
