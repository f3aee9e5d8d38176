#include <gtest/gtest.h>

#include "display-kms.h"
#include "video_test_util.h"

using video_test::Args;

namespace {

class DisplayTest : public video_test::BoardTest {};

TEST_F(DisplayTest, Smoke) {
    Args args{"-s", "4:1280x720"};
    testing::internal::CaptureStderr();
    display* disp = disp_open(args.argc(), args.argv());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(disp, nullptr) << err;
    EXPECT_EQ(err, "display : using 1 connectors, 1280x720\n");
    buffer* fb = disp_get_fb(disp);
    ASSERT_NE(fb, nullptr);
    disp->close(disp);
}

}  // namespace
