#ifndef TRACKPILOT_TESTS_VIDEO_TEST_UTIL_H
#define TRACKPILOT_TESTS_VIDEO_TEST_UTIL_H

// Shared by the video tests: argument vectors as a program gets them, what a
// call printed on standard error, and a fixture that gives every test a board
// at power-on with frames ready at once.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "board.h"
#include "camera.h"
#include "omapdrm.h"
#include "vpe.h"

namespace video_test {

// argv of "prog" followed by `args`; entries a parser consumed read as null.
class Args {
public:
    Args(std::initializer_list<std::string> args) : words_{"prog"} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    explicit Args(const std::vector<std::string>& args) : words_{"prog"} {
        words_.insert(words_.end(), args.begin(), args.end());
        for (std::string& w : words_) argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }
    const char* at(int i) const { return argv_[i]; }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// Everything `f` printed on standard error.
template <typename F>
std::string stderrOf(F f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override {
        board::reset();
        board::Camera::instance().setFrameIntervalUs(0);
    }
    void TearDown() override { board::reset(); }
};

}  // namespace video_test

#endif
