#ifndef TRACKPILOT_TESTS_CAR_LIB_FIXTURE_H
#define TRACKPILOT_TESTS_CAR_LIB_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "board.h"

// car_lib keeps its descriptors for the life of the process: CarControlInit runs
// once (see car_lib_environment.cpp), every test starts from a powered-on board.
class CarLib : public ::testing::Test {
protected:
    void SetUp() override { board::reset(); }
    void TearDown() override { board::reset(); }

    static std::vector<board::ControllerCommand> frames() { return board::controller().commands(); }
};

std::string hex(const std::vector<uint8_t>& bytes);

#endif
