// The online stream on a scripted line: the three cutters across reads, the record texts, the
// time stamps and the drain of unsolicited frames.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/serial.h"
#include "protocol/engine_wire.h"
#include "protocol/frame.h"
#include "protocol/online.h"

namespace tav {
namespace {

using testing::Bytes;
using testing::ScriptedLine;
using testing::operator+;

Bytes hex(const std::string& text) {
    Bytes out;
    EXPECT_TRUE(parseHex(text, out)) << text;
    return out;
}

Bytes ascii(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// "channel|length|data text" of a record.
std::string row(const CTAVlistMessage& m) {
    return m.ChannelText() + "|" + m.LengthText() + "|" + m.DataText();
}

struct CutCase {
    const char* name;
    std::vector<Bytes> reads;                    // what the device sends before each tick
    std::vector<std::vector<std::string>> rows;  // records made by each tick
    size_t carry;                                // bytes carried after the last tick
};

class OnlineCutters : public ::testing::TestWithParam<CutCase> {};

TEST_P(OnlineCutters, CutsEveryReadAndCarriesTheRest) {
    const CutCase& c = GetParam();
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    line.clock.advance(1000);  // a counter that reads 0 would give "TimeError"
    OnlineState state;
    ASSERT_EQ(SetOnline(line.port(), state, true, 115200, line.clock, &line.ui), 1);
    for (size_t i = 0; i < c.reads.size(); ++i) line.atSleep(int(i) + 1, c.reads[i]);

    COnlineTraceList list;
    for (size_t i = 0; i < c.reads.size(); ++i) {
        SCOPED_TRACE("tick " + std::to_string(i + 1));
        line.clock.sleepMs(50);
        const size_t before = list.RowCount();
        const size_t made = ReadOnline(line.port(), state, list, line.clock);
        ASSERT_EQ(made, list.RowCount() - before);
        std::vector<std::string> got;
        for (size_t r = before; r < list.RowCount(); ++r) got.push_back(row(list.Records()[r]));
        EXPECT_EQ(got, c.rows.at(i));
    }
    EXPECT_EQ(state.m_nCarry, c.carry);
    EXPECT_TRUE(line.ui.messages().empty());
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    while (n-- > 0) out += s;
    return out;
}

const std::string kHexA = "Hex|16|" + repeat("41 ", 16) + " ; " + repeat("A ", 16);
const std::string kHexAB =
    "Hex|16|" + repeat("41 ", 8) + repeat("42 ", 8) + " ; " + repeat("A ", 8) + repeat("B ", 8);
const Bytes kCan = hex("06 0D 80 00 01 23 08 11 22 33 44 55 66 77 88");

INSTANTIATE_TEST_SUITE_P(
    Reads, OnlineCutters,
    ::testing::Values(
        CutCase{"HexBlocksOf16CarryTheRest",
                {Bytes{0xFF} + Bytes(40, 'A'), Bytes(8, 'B')},
                {{kHexA, kHexA}, {kHexAB}},
                0},
        CutCase{"AsciiLineThenCarry",
                {Bytes{0xFE} + ascii("AB\r\nCD"), ascii("\n\rE")},
                {{"Ascii|2|AB"}, {"Ascii|2|CD"}},
                1},
        CutCase{"AsciiWithoutLineEndIsCarriedWhole",
                {Bytes{0xFE} + ascii("ABC\r"), ascii("DE")},
                {{}, {}},
                6},
        CutCase{"AsciiLeadingLineEndStaysInTheLine",
                {Bytes{0xFE} + ascii("\r\nAB\r\n\r\n")},
                {{"Ascii|4|\r\nAB", "Ascii|0|"}},
                0},
        CutCase{"CanalCanRecord", {kCan}, {{"CAN|13|E 00000123 8 [11 22 33 44 55 66 77 88 ]"}}, 0},
        CutCase{"CanalRecordCutAcrossReads",
                {Bytes(kCan.begin(), kCan.begin() + 4), Bytes(kCan.begin() + 4, kCan.end())},
                {{}, {"CAN|13|E 00000123 8 [11 22 33 44 55 66 77 88 ]"}},
                0},
        CutCase{"CanalTwoBytesLeftWaitForTheNextRead",
                {hex("03 01 05 01 00"), hex("02 01 AA 04")},
                {{"Digital|1|05 "}, {"AD1|0|", "AD2|1|AA "}},
                1}),
    [](const auto& p) { return std::string(p.param.name); });

// An Ascii stream that never ends a line must not stop the stream once the buffer is full.
TEST(OnlineAscii, FullBufferWithoutLineEndBecomesOneLine) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    line.clock.advance(1000);
    OnlineState state;
    ASSERT_EQ(SetOnline(line.port(), state, true, 115200, line.clock, nullptr), 1);
    line.atSleep(1, Bytes{0xFE} + Bytes(3000, 'x'));
    COnlineTraceList list;
    for (int tick = 0; tick < 6 && list.RowCount() == 0; ++tick) {
        if (tick > 0) line.atSleep(tick + 1, Bytes(3000, 'y'));
        line.clock.sleepMs(50);
        ReadOnline(line.port(), state, list, line.clock);
    }
    ASSERT_EQ(list.RowCount(), 1u);
    const CTAVlistMessage& m = list.Records()[0];
    EXPECT_EQ(m.m_nLength, kOnlineBufferSize);
    EXPECT_EQ(m.DataText().substr(2998, 4), "xxyy");
    // Whatever did not fit is read at the next tick.
    EXPECT_LE(state.m_nCarry, kOnlineBufferSize);
    line.clock.sleepMs(50);
    ReadOnline(line.port(), state, list, line.clock);
    EXPECT_EQ(state.m_nCarry, 5u * 3000u - kOnlineBufferSize);
}

TEST(OnlineTexts, DataTextByChannel) {
    struct Case {
        uint8_t channel;
        Bytes data;
        const char* text;
    } cases[] = {
        {6, hex("00 00 07 FF 02 AA BB"), "S 000007FF 2 [AA BB ]"},
        {6, hex("9F FF FF FF 00"), "E 1FFFFFFF 0 []"},
        {6, hex("80 00 01"), "]"},  // too short for an identifier
        {254, ascii("U=12V"), "U=12V"},
        {254, hex("41 00 FC"), "A.\xC3\xBC"},  // NUL shown as '.', Latin-1 in UTF-8
        {255, hex("41 3B 22"), "41 3B 22  ; A ; \" "},
        {3, hex("05 FF"), "05 FF "},
        {0, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CTAVlistMessage m(uint16_t(c.data.size()), c.channel, c.data.data());
        EXPECT_EQ(m.DataText(), c.text);
        EXPECT_EQ(m.LengthText(), std::to_string(c.data.size()));
    }
    // Made without data: zero bytes of the given length, no time.
    CTAVlistMessage empty(3, 1);
    EXPECT_EQ(empty.DataText(), "00 00 00 ");
    EXPECT_EQ(empty.TimeText(), "");
}

TEST(OnlineTexts, ChannelNames) {
    const std::pair<uint8_t, const char*> names[] = {
        {0, "0"},   {1, "AD1"}, {2, "AD2"},   {3, "Digital"}, {4, "LIN"},   {5, "BSD"},
        {6, "CAN"}, {7, "7"},   {253, "253"}, {254, "Ascii"}, {255, "Hex"},
    };
    for (const auto& [channel, name] : names) EXPECT_EQ(ChannelName(channel), name);
}

TEST(OnlineTexts, TimeStampOrTimeError) {
    VirtualClock clock;
    COnlineParser p;
    p.m_pClock = &clock;
    p.m_Frequency = kCounterFrequency;
    p.m_StartCount = 1000 * 1000;           // switched on at 1 s
    EXPECT_EQ(p.TimeStamp(), "TimeError");  // the counter reads 0
    clock.advance(2500);
    EXPECT_EQ(p.TimeStamp(), "1.500000");
    p.m_Frequency = 0;
    EXPECT_EQ(p.TimeStamp(), "TimeError");
    p.m_Frequency = kCounterFrequency;
    p.m_StartCount = 0;
    EXPECT_EQ(p.TimeStamp(), "TimeError");
    // A long-running stream still fits the 20-character time text.
    p.m_StartCount = 1;
    clock.advance(1e15);
    EXPECT_LE(p.TimeStamp().size(), 19u);
}

TEST(OnlineSwitch, CounterThatReadsZeroIsReportedAndStampsTimeError) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    OnlineState state;  // the virtual clock stands at 0
    ASSERT_EQ(SetOnline(line.port(), state, true, 115200, line.clock, &line.ui), 1);
    ASSERT_EQ(line.ui.messages().size(), 1u);
    EXPECT_EQ(line.ui.messages()[0].text, "Performance Counter nicht vorhanden");
    line.atSleep(1, hex("01 01 07"));
    line.clock.sleepMs(50);
    COnlineTraceList list;
    ASSERT_EQ(ReadOnline(line.port(), state, list, line.clock), 1u);
    EXPECT_EQ(list.Records()[0].TimeText(), "TimeError");
}

TEST(OnlineSwitch, PortThatCannotBeReopenedLeavesTheStreamOff) {
    VirtualClock clock;
    clock.advance(1000);
    CSerial gone("/dev/tav-no-such-port", 9, 57600);
    OnlineState state;
    EXPECT_EQ(SetOnline(gone, state, true, 115200, clock, nullptr), 0);
    EXPECT_EQ(state.m_Online, 0);
    COnlineTraceList list;
    EXPECT_EQ(ReadOnline(gone, state, list, clock), 0u);
}

Bytes frame(uint8_t cmd, const Bytes& data) {
    return testing::rawFrame(0x00, cmd, data);
}

// Frames that a device sent by itself, read at the polls: whole ones go to the message queue,
// broken ones are dropped, partial ones wait for the next read.
TEST(OnlineFrames, DrainAcrossReads) {
    const Bytes a = frame(0x81, {0x66, 25});
    const Bytes b = frame(0x01, {0x10, 0x01, 0x02, 0x03});
    Bytes broken = frame(0x02, {0x20, 0x01});
    broken.back() ^= 0x55;
    struct Step {
        Bytes read;
        bool usedUp;
        size_t queued;  // messages taken after this read
        size_t carry;
    };
    const std::vector<Step> steps = {
        {Bytes(a.begin(), a.begin() + 3), false, 0, 3},           // header incomplete
        {Bytes(a.begin() + 3, a.end()) + b, true, 2, 0},          // rest of a, whole b
        {broken + Bytes(b.begin(), b.begin() + 6), false, 0, 6},  // broken: rest waits
        {Bytes(b.begin() + 6, b.end()), true, 1, 0},              // the carried b, whole again
        {{}, true, 0, 0},                                         // nothing: still a completed poll
    };
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    for (size_t i = 0; i < steps.size(); ++i) line.atSleep(int(i) + 1, steps[i].read);
    OnlineState state;
    std::vector<uint8_t> cmds;
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i + 1));
        line.clock.sleepMs(10);
        const uint8_t seq = state.m_FrameSequence;
        EXPECT_EQ(DrainFrames(line.port(), state, &line.ui), steps[i].usedUp);
        EXPECT_EQ(state.m_nFrameCarry, steps[i].carry);
        EXPECT_EQ(state.m_FrameSequence, steps[i].usedUp ? uint8_t(seq + 1) : seq);
        const auto taken = state.TakeMessages();
        EXPECT_EQ(taken.size(), steps[i].queued);
        for (const auto& r : taken) cmds.push_back(r.Cmd);
    }
    // a, b and b again (the broken frame never shows).
    EXPECT_EQ(cmds, (std::vector<uint8_t>{0x81, 0x01, 0x01}));
    EXPECT_TRUE(line.ui.messages().empty());
}

// Garbage on the line ends in dropped bytes and a bounded carry, never in an overrun.
TEST(OnlineFrames, GarbageStaysBounded) {
    OnlineState state;
    Bytes junk(5000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = uint8_t(i * 37 + 11);
    for (int round = 0; round < 4; ++round) {
        DrainFrameBytes(std::span<const uint8_t>(junk).first(kFrameCarrySize - state.m_nFrameCarry),
                        state);
        EXPECT_LE(state.m_nFrameCarry, kFrameCarrySize);
    }
    EXPECT_EQ(state.MessageCount(), 0u);
}

TEST(OnlineFrames, UsbPollCounterWraps) {
    OnlineState state;
    EXPECT_EQ(state.m_PollCounter, 100);
    AdvancePollCounter(state);
    EXPECT_EQ(state.m_PollCounter, 0);
    for (int i = 0; i < 100; ++i) AdvancePollCounter(state);
    EXPECT_EQ(state.m_PollCounter, 100);
}

}  // namespace
}  // namespace tav
