// The engine's rules on an RS-232 line: attempts and their pacing, carried bytes, checksum,
// judging of the answer, multi-frame assembly and the computed pause.
#include <gtest/gtest.h>

#include "protocol/cmd_identity.h"
#include "protocol/engine.h"
#include "protocol/engine_wire.h"

namespace tav {
namespace {

using testing::answerFrame;
using testing::operator+;
using testing::Bytes;
using testing::rawFrame;
using testing::ScriptedLine;

CommandFrame request(uint8_t cmd, uint8_t dst = 0x05) {
    CommandFrame f;
    f.Opt = 0x80;
    f.Dst = dst;
    f.Src = 3;
    f.Cmd = cmd;
    f.name = "Probe";
    return f;
}

TEST(EngineSerial, PingIsTriedOnceAndStaysSilent) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    CLG7_API_Ping ping(0x05);
    EXPECT_EQ(ping.Execute(line.link), 0);
    EXPECT_EQ(line.clock.sleeps(), (std::vector<int64_t>{10, 200}));
    EXPECT_TRUE(line.ui.texts().empty());
    const auto sent = line.sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexString(sent[0]), "80 05 03 66 00 00 ED");
}

TEST(EngineSerial, SilentDeviceGetsOneReadPerAttemptWithGrowingSleeps) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    CommandFrame req = request(0x22);
    AnswerFrame ans;
    EXPECT_EQ(ExecuteCommand(line.link, req, ans, 10, "CLG7_API_Probe", 10, 1), 0);
    EXPECT_EQ(line.clock.sleeps(), (std::vector<int64_t>{10, 200, 20, 200, 30, 200, 40, 200}));
    EXPECT_EQ(line.sentFrames().size(), 4u);
    EXPECT_EQ(line.ui.texts(),
              std::vector<std::string>{"No response in CLG7_API_Probe [CID=0x05] nRepeat=4"});
    EXPECT_EQ(line.ui.messages()[0].icon, Icon::Stop);
}

// How the bytes of one answer reach the host; every case must end in the same answer.
struct Arrival {
    const char* what;
    std::vector<std::pair<int, Bytes>> chunks;  // (sleep number, bytes)
    std::vector<int64_t> sleeps;
};

TEST(EngineSerial, AnswerIsFoundWhateverWayItArrives) {
    const Bytes good = answerFrame(0x22, 1, {0x12, 0x34});
    const Bytes foreign = answerFrame(0x41, 1, {0x99, 0x99});
    Bytes corrupt = good;
    corrupt[7] ^= 0xFF;
    const std::vector<Arrival> cases = {
        {"whole frame", {{1, good}}, {10}},
        {"two frames in one read: the foreign one judged, the answer carried",
         {{1, foreign + good}},
         {10, 10}},
        {"three bytes, then the rest",
         {{1, Bytes(good.begin(), good.begin() + 3)}, {2, Bytes(good.begin() + 3, good.end())}},
         {10, 10}},
        {"a corrupted frame is passed over", {{1, corrupt}, {2, good}}, {10, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedLine line;
        ASSERT_TRUE(line.ready());
        for (const auto& [n, bytes] : c.chunks) line.atSleep(n, bytes);
        CommandFrame req = request(0x22);
        AnswerFrame ans;
        EXPECT_EQ(ExecuteCommand(line.link, req, ans, 40, "CLG7_API_Probe", 10, 1), 1);
        EXPECT_EQ(ans.data[2], 0x12);
        EXPECT_EQ(ans.data[3], 0x34);
        EXPECT_EQ(line.clock.sleeps(), c.sleeps);
        EXPECT_TRUE(line.ui.texts().empty());
    }
}

// A read may begin while a frame is half in: the frame that started inside the read's time
// is completed within it, so even a one-read budget (Ping, 10 ms / 10 ms) takes it.
TEST(EngineSerial, FrameHalfInWhenTheReadStartsIsCompletedWithinTheRead) {
    const Bytes answer = answerFrame(0x66, 1, {});
    struct Case {
        size_t firstPart;  // bytes there when the read starts
        int restAfterMs;   // the rest follows this much later (real time)
        int result;
    };
    const std::vector<Case> cases = {
        {1, 2, 1},
        {3, 2, 1},  // not even the header
        {5, 2, 1},  // header, no data
        {7, 2, 1},  // all but the checksum
        // The rest comes long after the read's time: no answer.
        {5, 250, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.firstPart) + " bytes, rest after " +
                     std::to_string(c.restAfterMs) + " ms");
        ScriptedLine line;
        ASSERT_TRUE(line.ready());
        line.link.m_nLongRead = 1;  // as in the enumeration: 50 ms to read
        line.atSleep(1, Bytes(answer.begin(), answer.begin() + long(c.firstPart)));
        line.atSleepLate(1, c.restAfterMs, Bytes(answer.begin() + long(c.firstPart), answer.end()));
        CLG7_API_Ping ping(0x05);
        EXPECT_EQ(ping.Execute(line.link), c.result);
        EXPECT_EQ(line.clock.sleeps().front(), 10);
    }
}

TEST(EngineSerial, AnswerIsJudgedByStatusAndRefusal) {
    struct Case {
        uint8_t cmd;
        Bytes answer;
        int result;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {0x22, answerFrame(0x22, 1, {7}), 1, {}},
        {0x22, answerFrame(0x22, 0, {7}), 0, {"Error in 2ya CLG7_API_Probe [CID=0x05]"}},
        {0x22, answerFrame(0x22, 0xFF, {7}), 0, {"Unkown Command in CLG7_API_Probe [CID=0x05]"}},
        {0x22, answerFrame(0x22, 1, {7}, kCmdRefused), 0, {}},
        // Silent for the identification and length queries.
        {0x1B, answerFrame(0x1B, 0, {7}), 0, {}},
        {0x54, answerFrame(0x54, 0, {7}), 0, {}},
        {0x1B, answerFrame(0x1B, 0xFF, {7}), 0, {}},
        // Record status takes any status.
        {0xB7, answerFrame(0xB7, 0, {7}), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexString(c.answer));
        ScriptedLine line;
        ASSERT_TRUE(line.ready());
        line.atSleep(1, c.answer);
        CommandFrame req = request(c.cmd);
        AnswerFrame ans;
        EXPECT_EQ(ExecuteCommand(line.link, req, ans, 10, "CLG7_API_Probe", 10, 1), c.result);
        EXPECT_EQ(line.ui.texts(), c.messages);
        EXPECT_EQ(line.sentFrames().size(), 1u) << "a judged answer ends the attempts";
    }
}

TEST(EngineSerial, MultiFrameAnswerIsAssembledWhateverItsDataFramesHold) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    // Data frame 1 starts with the request's code and a plain status: it must still be taken
    // as data, not as the answer.
    const Bytes header = answerFrame(0x55, kStatusMulti, {3});
    const Bytes d0 = rawFrame(0x00, 0x55, {0x55, 0x01, 2, 3, 4, 5, 6, 7});
    const Bytes d1 = rawFrame(0x01, 0x55, {8, 9, 10, 11, 12, 13, 14, 15});
    const Bytes d2 = rawFrame(0x02, 0x55, {16, 17, 18, 19, 20, 21, 22, 23});
    line.atSleep(1, header + d1 + d0 + d2);
    CommandFrame req = request(0x55);
    AnswerFrame ans;
    int multi = 0;
    ASSERT_EQ(MsgReceive2(ans, line.link, req, 20, 0, multi, 10), 1);
    EXPECT_EQ(multi, 1);
    EXPECT_EQ(ans.dataLength(), 24u);
    for (size_t i = 2; i < 24; ++i) EXPECT_EQ(ans.data[i], i) << i;
    EXPECT_EQ(ans.data[0], 0x55);
    EXPECT_EQ(ans.framesToCome, 3u);
}

TEST(EngineSerial, AbsurdSequenceIndexStaysInsideTheAnswer) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    Bytes big(256, 0xAB);
    line.atSleep(1, answerFrame(0x21, kStatusMulti, {1}) + rawFrame(0xFF, 0x21, big));
    CommandFrame req = request(0x21);
    AnswerFrame ans;
    EXPECT_EQ(ExecuteCommand(line.link, req, ans, 10, "CLG7_API_Probe", 10, 1), 1);
    EXPECT_EQ(ans.dataLength(), 256u);
    EXPECT_EQ(ans.data[31 * 8], 0xAB);
    EXPECT_EQ(ans.data[31 * 8 + 255], 0xAB);
    EXPECT_EQ(ans.data[0], 0);
}

TEST(EngineSerial, ComputedPauseIsTheTransferTimeOfTwiceTheLength) {
    struct Case {
        uint32_t baud;
        int length, multiplier, pause;
    };
    for (const Case c : {Case{115200, 200, 1, 34}, Case{115200, 200, 3, 102}, Case{9600, 10, 1, 20},
                         Case{0, 10, 1, 0}}) {
        VirtualClock clock;
        EXPECT_EQ(ComputedPause(clock, c.baud, c.length, c.multiplier), c.pause);
        EXPECT_EQ(clock.nowMs(), double(c.pause));
    }
}

TEST(EngineSerial, ClosedPortIsAFailureNotASuccess) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    line.port().Close();
    CommandFrame req = request(0x22);
    AnswerFrame ans;
    ans.statusCopy = 1;  // an earlier answer must not be taken for this one
    EXPECT_EQ(ExecuteCommand(line.link, req, ans, 10, "CLG7_API_Probe", 10, 0), 0);
}

}  // namespace
}  // namespace tav
