// The line CarControlInit leaves behind, read back from the controller's end.
#include <fcntl.h>
#include <termios.h>

#include "car_lib_fixture.h"

namespace {

TEST_F(CarLib, SerialLineIsRaw19200EightNoneOne) {
    struct termios line;
    ASSERT_TRUE(board::controller().lineSettings(&line));
    // The whole c_cflag word is compared, so any extra bit, such as parity or a second stop bit,
    // fails the test.
    EXPECT_EQ(line.c_cflag, 0x8BEu) << "B19200 | CS8 | CLOCAL | CREAD, nothing else";
    EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
    EXPECT_EQ(line.c_iflag, static_cast<tcflag_t>(IGNPAR)) << "no CR/NL translation, no XON/XOFF";
    EXPECT_EQ(line.c_oflag, 0u);
    EXPECT_EQ(line.c_lflag, 0u) << "non-canonical, no echo, no signals";
    for (int i = 0; i < NCCS; ++i) {
        // VMIN 1 with VTIME 0 makes a read wait until at least one byte arrives, with no timeout.
        EXPECT_EQ(line.c_cc[i], i == VMIN ? 1 : 0) << "control character " << i;
    }
}

TEST_F(CarLib, SerialLineOpenedBlockingWithoutControllingTerminal) {
    const int flags = board::controller().openFlags();
    EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    EXPECT_NE(flags & O_NOCTTY, 0);
    // O_NONBLOCK must be clear, so reads block as VMIN 1 expects instead of returning at once with
    // nothing.
    EXPECT_EQ(flags & O_NONBLOCK, 0);
}

}  // namespace
