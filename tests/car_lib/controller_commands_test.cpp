// Every controller command: the bytes on the wire, the trace line, and what the
// controller makes of it.
#include <climits>
#include <functional>

#include "car_lib.h"
#include "car_lib_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One write command: the call, the exact frame it must send, the trace it must print (empty for
// silent commands) and the register value it leaves.
struct WriteCase {
    const char* name;
    std::function<void()> call;
    Bytes frame;
    const char* printed;
    int32_t stored;  // register value the controller holds afterwards
};

// clang-format off
const WriteCase kWrites[] = {
    {"SpeedControlOn", [] { SpeedControlOnOff_Write(1); }, {0x90, 0x03, 0x01, 0x01, 0x95}, "", 1},
    {"Speed300", [] { DesireSpeed_Write(300); }, {0x91, 0x04, 0x01, 0x2C, 0x01, 0xC3}, "", 300},
    {"SpeedMinus1", [] { DesireSpeed_Write(-1); }, {0x91, 0x04, 0x01, 0xFF, 0xFF, 0x94}, "", -1},
    {"ProportionalGain200WrapsChecksum", [] { SpeedPIDProportional_Write(200); },
     {0x92, 0x03, 0x01, 0xC8, 0x5E}, "SpeedPIDProportional_WriteH = 200\n", 200},
    {"IntegralGain", [] { SpeedPIDIntegral_Write(10); }, {0x93, 0x03, 0x01, 0x0A, 0xA1},
     "SpeedPIDIntegral_Write(void) = 10\n", 10},
    {"DifferentialGain255", [] { SpeedPIDDifferential_Write(255); }, {0x94, 0x03, 0x01, 0xFF, 0x97},
     "SpeedPIDDifferential_Write(void) = 255\n", 255},
    {"PositionControlOn", [] { PositionControlOnOff_Write(1); }, {0x96, 0x03, 0x01, 0x01, 0x9B},
     "PositionControlOnOff_Write(void) = 1\n", 1},
    {"EncoderTargetMinus2", [] { DesireEncoderCount_Write(-2); },
     {0x97, 0x06, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, 0x99}, "", -2},
    {"PositionGain", [] { PositionProportionPoint_Write(20); }, {0x98, 0x03, 0x01, 0x14, 0xB0},
     "PositionProportionPoint_Write(void) = 20\n", 20},
    {"Steering1500", [] { Steering_Write(1500); }, {0xA3, 0x04, 0x01, 0xDC, 0x05, 0x89}, "", 1500},
    {"CameraPan1700", [] { CameraXServoControl_Write(1700); }, {0xA5, 0x04, 0x01, 0xA4, 0x06, 0x54}, "", 1700},
    {"CameraTilt1550", [] { CameraYServoControl_Write(1550); }, {0xA7, 0x04, 0x01, 0x0E, 0x06, 0xC0}, "", 1550},
    {"Encoder12345678", [] { EncoderCounter_Write(305419896); },
     {0xB0, 0x06, 0x01, 0x78, 0x56, 0x34, 0x12, 0xCB}, "", 305419896},
    {"EncoderMinimum", [] { EncoderCounter_Write(INT_MIN); },
     {0xB0, 0x06, 0x01, 0x00, 0x00, 0x00, 0x80, 0x37}, "", INT_MIN},

    {"FrontLight", [] { CarLight_Write(1); }, {0xA0, 0x03, 0x01, 0x01, 0xA5}, "Front Light ON\n", 1},
    {"RearLight", [] { CarLight_Write(2); }, {0xA0, 0x03, 0x01, 0x02, 0xA6}, "Rear Light ON\n", 2},
    {"BothLights", [] { CarLight_Write(3); }, {0xA0, 0x03, 0x01, 0x03, 0xA7}, "Front and Rear Light ON\n", 3},
    {"LightsOff0", [] { CarLight_Write(0); }, {0xA0, 0x03, 0x01, 0x00, 0xA4}, "Front and Rear Light OFF\n", 0},
    {"LightsOff4", [] { CarLight_Write(4); }, {0xA0, 0x03, 0x01, 0x00, 0xA4}, "Front and Rear Light OFF\n", 0},
    {"LightsOff255", [] { CarLight_Write(255); }, {0xA0, 0x03, 0x01, 0x00, 0xA4}, "Front and Rear Light OFF\n", 0},
    {"RightWinker", [] { Winker_Write(1); }, {0xA1, 0x03, 0x01, 0x01, 0xA6}, "Right Winker ON\n", 1},
    {"LeftWinker", [] { Winker_Write(2); }, {0xA1, 0x03, 0x01, 0x02, 0xA7}, "Left Winker ON\n", 2},
    {"BothWinkers", [] { Winker_Write(3); }, {0xA1, 0x03, 0x01, 0x03, 0xA8}, "Left and Right Winker ON\n", 3},
    {"WinkersOff0", [] { Winker_Write(0); }, {0xA1, 0x03, 0x01, 0x00, 0xA5}, "Left and Right Winker OFF\n", 0},
    {"WinkersOff4", [] { Winker_Write(4); }, {0xA1, 0x03, 0x01, 0x00, 0xA5}, "Left and Right Winker OFF\n", 0},
    {"AlarmOnIs0xFFSending100", [] { Alarm_Write(0xFF); }, {0xA2, 0x03, 0x01, 0x64, 0x0A}, "Alarm ON\n", 100},
    {"AlarmOneMeansOff", [] { Alarm_Write(1); }, {0xA2, 0x03, 0x01, 0x00, 0xA6}, "Alarm OFF\n", 0},
    {"AlarmOff", [] { Alarm_Write(0); }, {0xA2, 0x03, 0x01, 0x00, 0xA6}, "Alarm OFF\n", 0},

    // Bytes a cooked terminal would translate, swallow or act on (newline, carriage
    // return, XON/XOFF, erase, interrupt, suspend, end of file) cross the line as is.
    {"LineFeedCarriageReturn", [] { DesireSpeed_Write(0x0D0A); }, {0x91, 0x04, 0x01, 0x0A, 0x0D, 0xAD}, "", 0x0D0A},
    {"XonXoff", [] { Steering_Write(0x1311); }, {0xA3, 0x04, 0x01, 0x11, 0x13, 0xCC}, "", 0x1311},
    {"InterruptErase", [] { CameraXServoControl_Write(0x7F03); }, {0xA5, 0x04, 0x01, 0x03, 0x7F, 0x2C}, "",
     0x7F03},
    {"CarriageReturnSuspendEof", [] { EncoderCounter_Write(0x1A04150D); },
     {0xB0, 0x06, 0x01, 0x0D, 0x15, 0x04, 0x1A, 0xF7}, "", 0x1A04150D},
    {"Xon", [] { SpeedPIDIntegral_Write(0x11); }, {0x93, 0x03, 0x01, 0x11, 0xA8},
     "SpeedPIDIntegral_Write(void) = 17\n", 0x11},
    {"Xoff", [] { PositionProportionPoint_Write(0x13); }, {0x98, 0x03, 0x01, 0x13, 0xAF},
     "PositionProportionPoint_Write(void) = 19\n", 0x13},
    {"Erase", [] { SpeedPIDProportional_Write(0x7F); }, {0x92, 0x03, 0x01, 0x7F, 0x15},
     "SpeedPIDProportional_WriteH = 127\n", 0x7F},
};
// clang-format on

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Each kWrites case runs as its own test on a board that CarLib resets before and after.
class ControllerWrite : public CarLib, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ControllerWrite, SendsOneFrameAndPrintsItsLine) {
    const WriteCase& c = GetParam();
    ::testing::internal::CaptureStdout();
    c.call();
    // The trace must match exactly, so an extra or missing newline fails the case.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);

    const auto sent = frames();
    // A call that sent its frame in two or sent a second one fails here, before the bytes are
    // compared.
    ASSERT_EQ(sent.size(), 1u) << "exactly one frame per command";
    // Compared as hex text so that a mismatch prints both frames readably.
    EXPECT_EQ(hex(sent[0].bytes), hex(c.frame));
    EXPECT_TRUE(sent[0].checksumOk);
    EXPECT_EQ(sent[0].access, board::Access::Write);
    EXPECT_TRUE(sent[0].applied);
    // The register is looked up by the frame's first byte. CarLight_Write(4) and
    // CarLight_Write(255) leave 0, Alarm_Write(0xFF) leaves 100, and Alarm_Write(1) leaves 0.
    EXPECT_EQ(board::controller().registerValue(c.frame[0]), c.stored);
}

// Tests take their case's name, so a failure points at the case.
INSTANTIATE_TEST_SUITE_P(Commands, ControllerWrite, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// The controller is preset to `held` and the call must return `expected`. int64_t holds both
// signed results such as -32768 and unsigned ones such as 200.
struct ReadCase {
    const char* name;
    std::function<int64_t()> call;
    uint8_t command;
    int32_t held;  // what the controller answers
    int64_t expected;
};

// clang-format off
const ReadCase kReads[] = {
    {"SpeedControlStatus", [] { return SpeedControlOnOff_Read(); }, 0x90, 1, 1},
    {"Speed", [] { return DesireSpeed_Read(); }, 0x91, 300, 300},
    {"SpeedMinus1", [] { return DesireSpeed_Read(); }, 0x91, -1, -1},
    {"SpeedMinimum", [] { return DesireSpeed_Read(); }, 0x91, -32768, -32768},
    {"ProportionalGainUnsigned", [] { return SpeedPIDProportional_Read(); }, 0x92, 200, 200},
    {"IntegralGain", [] { return SpeedPIDIntegral_Read(); }, 0x93, 0x7F, 0x7F},
    {"DifferentialGain", [] { return SpeedPIDDifferential_Read(); }, 0x94, 255, 255},
    {"PositionControlStatus", [] { return PositionControlOnOff_Read(); }, 0x96, 0x0A, 0x0A},
    {"EncoderTargetNegative", [] { return DesireEncoderCount_Read(); }, 0x97, -305419896, -305419896},
    {"PositionGain", [] { return PositionProportionPoint_Read(); }, 0x98, 0x13, 0x13},
    {"Steering", [] { return SteeringServoControl_Read(); }, 0xA3, 1500, 1500},
    {"CameraPanControlBytes", [] { return CameraXServoControl_Read(); }, 0xA5, 0x7F0A, 0x7F0A},
    {"CameraTiltControlBytes", [] { return CameraYServoControl_Read(); }, 0xA7, 0x0D11, 0x0D11},
    {"Encoder", [] { return EncoderCounter_Read(); }, 0xB0, 305419896, 305419896},
    {"EncoderMinimum", [] { return EncoderCounter_Read(); }, 0xB0, INT_MIN, INT_MIN},
    {"EncoderControlBytes", [] { return EncoderCounter_Read(); }, 0xB0, 0x130A0D11, 0x130A0D11},
    {"LineSensor", [] { return LineSensor_Read(); }, 0xB1, 0xA5, 0xA5},
    {"LineSensorCarriageReturn", [] { return LineSensor_Read(); }, 0xB1, 0x0D, 0x0D},
};
// clang-format on

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ControllerRead : public CarLib, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ControllerRead, RequestsAndAssemblesTheReply) {
    const ReadCase& c = GetParam();
    // If the emulator does not take the register value, the read could not see `held`, so the case
    // stops.
    ASSERT_TRUE(board::controller().setRegister(c.command, c.held));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.call(), c.expected);
    // Reads print no trace.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    const auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    // The request is four bytes: the command, 0x02, 0x02 and the command plus 4, cast back to one
    // byte.
    EXPECT_EQ(hex(sent[0].bytes), hex({c.command, 0x02, 0x02, static_cast<uint8_t>(c.command + 4)}));
    EXPECT_EQ(sent[0].access, board::Access::Read);
    EXPECT_TRUE(sent[0].applied);
}

INSTANTIATE_TEST_SUITE_P(Commands, ControllerRead, ::testing::ValuesIn(kReads),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply that arrives in pieces (or late) is gathered whole, for every reply length.
struct SplitCase {
    const char* name;
    std::function<int64_t()> call;
    uint8_t command;
    int32_t held;
};

// One case for each reply width named, two of them with negative values.
const SplitCase kSplits[] = {
    {"OneByteValue", [] { return LineSensor_Read(); }, 0xB1, 0x5A},
    {"TwoByteValue", [] { return DesireSpeed_Read(); }, 0x91, -300},
    {"FourByteValue", [] { return EncoderCounter_Read(); }, 0xB0, -305419896},
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitReply : public CarLib, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitReply, IsGatheredWhateverThePieces) {
    const SplitCase& c = GetParam();
    board::controller().setRegister(c.command, c.held);
    // Each split from 2 to 7 pieces must give the held value.
    for (int pieces = 2; pieces <= 7; ++pieces) {
        SCOPED_TRACE(pieces);
        board::controller().setReplyPieces(pieces);
        EXPECT_EQ(c.call(), c.held);
    }
    // Back to one piece, so the late case differs only in its 20 ms delay.
    board::controller().setReplyPieces(1);
    board::controller().setReplyDelayUs(20000);
    EXPECT_EQ(c.call(), c.held) << "late reply";
    board::controller().setReplyDelayUs(0);
    // A prompt read afterwards shows the late reply left no bytes behind to shift the next reply.
    EXPECT_EQ(c.call(), c.held) << "the line is still in step";
}

INSTANTIATE_TEST_SUITE_P(Replies, SplitReply, ::testing::ValuesIn(kSplits),
                         [](const auto& info) { return std::string(info.param.name); });

// A reply cut short by a failure or the end of the line: reported, 0 returned,
// never the bytes of an earlier reply or uninitialised ones, and the next command
// works again.
struct FailureCase {
    const char* name;
    // Reply bytes that arrive before `how` cuts the line.
    size_t delivered;
    board::ReadFailure how;
};

const FailureCase kFailures[] = {
    {"ErrorAtOnce", 0, board::ReadFailure::Error},
    {"ErrorAfterTwoBytes", 2, board::ReadFailure::Error},
    {"EndAtOnce", 0, board::ReadFailure::EndOfFile},
    {"EndAfterSixBytes", 6, board::ReadFailure::EndOfFile},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class FailedReply : public CarLib, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailedReply, ReportsAndReturnsZero) {
    const FailureCase& c = GetParam();
    board::controller().setRegister(0xB0, 0x11223344);
    // A good read first makes 0x11223344 the last reply, so the 0 expected next cannot be built
    // from old bytes.
    EXPECT_EQ(EncoderCounter_Read(), 0x11223344);

    board::controller().failNextReply(c.delivered, c.how);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(EncoderCounter_Read(), 0);
    // The same report appears for each failure kind and each cut-off point.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "reading uart device\n: Input/output error\n");

    // A read of another register then succeeds, so the next command works again.
    board::controller().setRegister(0x91, 1234);
    EXPECT_EQ(DesireSpeed_Read(), 1234);
}

INSTANTIATE_TEST_SUITE_P(Replies, FailedReply, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The stop a crash handler writes: exactly the frames of DesireSpeed_Write(0),
// Steering_Write(1500) and Alarm_Write(0), in that order, but silent: no
// trace line and no observer call (neither is safe in a signal handler).
TEST_F(CarLib, SafeStopSendsTheStopFramesAndNothingElse) {
    int observed = 0;
    // The observer bumps the counter it is given as its context.
    CarLib_SetObserver([](void* count, int, int, int) { ++*static_cast<int*>(count); }, &observed);
    // Sets a nonzero speed, so a zero speed register at the end shows that the stop wrote it.
    DesireSpeed_Write(130);
    // Discards the speed write's frame and any observer count it caused, so only the stop's
    // traffic is checked.
    board::controller().clearCommands();
    observed = 0;
    ::testing::internal::CaptureStdout();
    CarLib_SafeStop();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Removed before the check, so nothing later in this test can bump the count.
    CarLib_SetObserver(nullptr, nullptr);
    EXPECT_EQ(observed, 0);
    const auto sent = frames();
    ASSERT_EQ(sent.size(), 3u);
    const Bytes expected[] = {{0x91, 0x04, 0x01, 0x00, 0x00, 0x96},
                              {0xA3, 0x04, 0x01, 0xDC, 0x05, 0x89},
                              {0xA2, 0x03, 0x01, 0x00, 0xA6}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(hex(sent[i].bytes), hex(expected[i])) << i;
        EXPECT_TRUE(sent[i].applied) << i;
    }
    // The stop frames take effect: speed 0 and steering 1500 end up in the registers.
    EXPECT_EQ(board::controller().registerValue(board::kDesireSpeed), 0);
    EXPECT_EQ(board::controller().registerValue(board::kSteering), 1500);
}

}  // namespace
