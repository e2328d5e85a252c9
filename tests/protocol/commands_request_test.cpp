// The command set on the wire: the exact request frames, the paired and chunked commands, and
// results decoded from answers, against a line that answers every request.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_clock.h"
#include "protocol/cmd_config.h"
#include "protocol/cmd_errors.h"
#include "protocol/cmd_flash.h"
#include "protocol/cmd_identity.h"
#include "protocol/cmd_power.h"
#include "protocol/cmd_record.h"
#include "protocol/engine_wire.h"

namespace tav {
namespace {

using testing::answerFrame;
using testing::Bytes;
using testing::rawFrame;
using testing::ScriptedLine;
using testing::operator+;

// "Dst Src Cmd Len | data bytes" of a sent frame.
std::string describe(const Bytes& f) {
    // Drops byte 0 (Opt) and the trailing checksum, so the frame needs at least six bytes; for
    // example, a Ping to 0x10 becomes "10 03 66 00 | 00".
    return hexString(std::span(f).subspan(1, 4)) + " | " +
           hexString(std::span(f).subspan(5, f.size() - 6));
}

// A configuration read is answered in 8-byte data frames; byte i of chunk k holds k + i.
Bytes konfigAnswer(const Bytes& request) {
    // The first data byte of a configuration read is the chunk index: "10 03 55 02 | 00 00 FF"
    // gives k = 0, and "01 00 2D" gives k = 1.
    const uint8_t k = request[5];
    // The header answers with kStatusMulti and announces 32 data frames, so each chunk carries 32
    // × 8 = 256 bytes.
    Bytes out = answerFrame(0x55, kStatusMulti, {32});
    for (uint8_t s = 0; s < 32; ++s) {
        Bytes d(8);
        // Byte j of frame s sits at offset s * 8 + j in the chunk, so it holds k plus that offset,
        // wrapping at 256; offset 9 of chunk 1 holds 10.
        for (uint8_t j = 0; j < 8; ++j) d[j] = static_cast<uint8_t>(k + s * 8 + j);
        // The frame index s goes first, which the engine tests use as the data frame's sequence
        // index.
        out = out + rawFrame(s, 0x55, d);
    }
    return out;
}

Bytes plainAnswer(const Bytes& request) {
    // request[3] is the command byte; configuration reads (0x55) need the multi-frame answer, and
    // every other command gets an echo of its code with status 1, which the engine accepts.
    if (request[3] == 0x55) return konfigAnswer(request);
    return answerFrame(request[3], 1, {0, 0, 0, 0, 0, 0});
}

TEST(Commands, RequestFramesOnTheWire) {
    // These are static because the lambdas below capture nothing and can still use static locals.
    static const Bytes page(256, 0x5A);
    static const Bytes image(300, 0x11);
    static uint8_t buffer[300];
    struct Case {
        const char* what;
        std::function<int(Link&)> run;
        std::vector<std::string> frames;  // each a prefix of the sent frame's description
    };
    const std::vector<Case> cases = {
        {"Ping", [](Link& l) { return CLG7_API_Ping(0x10).Execute(l); }, {"10 03 66 00 | 00"}},
        {"SetRTC 31.12.2010 23:59:58 Friday",
         [](Link& l) {
             // The expected bytes list second, minute and hour first (3A 3B 17), then weekday 05,
             // day 1F, month 0C and the year as 0A for 2010.
             return CLG7_API_SetRTC({2010, 12, 31, 5, 23, 59, 58}).Execute(l);
         },
         {"01 03 40 07 | 3A 3B 17 05 1F 0C 0A 00"}},
        {"PageErase 0x0102",
         [](Link& l) { return CLG7_API_PageErase(0x10, 0x0102).Execute(l); },
         {"10 03 23 02 | FF 01 02"}},
        {"WritePage start, then data",
         [](Link& l) { return CLG7_API_WritePage(0x10, 0x012345, page).Execute(l); },
         {"10 03 1F 03 | 01 23 45 FF", "10 03 20 FF | 5A 5A"}},
        {"ReadKonfigDatas 300 bytes",
         [](Link& l) { return CLG7_API_ReadKonfigDatas(0x10, buffer, 300).Execute(l); },
         {"10 03 55 02 | 00 00 FF", "10 03 55 02 | 01 00 2D"}},
        {"WriteKonfigDatas 300 bytes, mode 2",
         [](Link& l) { return CLG7_API_WriteKonfigDatas(0x10, image, 2).Execute(l); },
         {"10 03 56 03 | 00 00 FF 02", "10 03 57 FF | 11", "10 03 56 03 | 01 00 2B 02",
          "10 03 57 2B | 11"}},
        {"GoBootloader",
         [](Link& l) { return CLG7_API_GoBootloader(0x10).Execute(l); },
         {"10 03 1E 03 | 55 AA CC 33"}},
        {"ChipErase",
         [](Link& l) { return CLG7_API_ChipErase(0x10).Execute(l); },
         {"10 03 24 00 | FF"}},
        {"BlockBroadCasts2RS232 has its own source",
         [](Link& l) { return CLG7_API_BlockBroadCasts2RS232(0x20, 1).Execute(l); },
         {"20 22 49 00 | 01"}},
        {"RS-232 address query is a broadcast",
         [](Link& l) { return CLG7_API_BC_GetRS232Address().Execute(l); },
         {"FF FF AA 00 | 00"}},
        {"release number goes to address 0",
         [](Link& l) { return CLG7_API_BC_GetReleaseNumber().Execute(l); },
         {"00 03 7C 00 | 02"}},
        {"SetReleaseNumber",
         [](Link& l) { return CLG7_API_BC_SetReleaseNumber(39).Execute(l); },
         {"00 03 7C 02 | 01 00 27"}},
        {"TimerEvent 5000 ms",
         [](Link& l) { return CLG7_API_BC_TimerEvent(5000).Execute(l); },
         {"01 03 ED 03 | A6 13 88 01"}},
        {"GetErrorsID 7",
         [](Link& l) { return CLG7_API_GetErrorsID(7).Execute(l); },
         {"01 03 44 00 | 07"}},
        {"DeleteAllError",
         [](Link& l) { return CLG7_API_DeleteAllError().Execute(l); },
         {"01 03 47 00 | AA"}},
        {"ResetController",
         [](Link& l) { return CLG7_API_ResetController(0x10).Execute(l); },
         {"10 03 18 02 | FF 02 00"}},
        {"EnumReset keeps the broadcast source",
         [](Link& l) { return CLG7_API_BC_EnumReset().Execute(l); },
         {"FF FF C1 00 | 00"}},
        {"RecordStart takes the source from the link",
         [](Link& l) { return CLG7_API_RecordStart().Execute(l); },
         {"FF 03 A0 00 | 00"}},
        {"power mode 4",
         [](Link& l) { return CLG7_API_BC_PowerMode(4).Execute(l); },
         {"FF 03 A6 02 | 04 00 00"}},
        {"log status 2",
         [](Link& l) { return CLG7_API_GetLogStatus(2).Execute(l); },
         {"01 03 EC 00 | 02"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own line, so the sent frames and the UI texts do not carry over
        // between cases.
        ScriptedLine line;
        ASSERT_TRUE(line.ready());
        line.respond(plainAnswer);
        // Every command must succeed against the always-answering line, or the frame list could be
        // cut short by a failure.
        EXPECT_EQ(c.run(line.link), 1);
        const auto sent = line.sentFrames();
        ASSERT_EQ(sent.size(), c.frames.size());
        // rfind with position 0 is a starts-with test, so only the listed bytes are checked; the
        // WritePage data frame is checked on its first two 0x5A bytes out of 256.
        for (size_t i = 0; i < sent.size(); ++i)
            EXPECT_EQ(describe(sent[i]).rfind(c.frames[i], 0), 0u) << describe(sent[i]);
    }
}

TEST(Commands, ConfigurationReadStaysInsideTheBuffer) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    line.respond(plainAnswer);
    // A device that reports 65535 bytes is read only as far as the buffer goes.
    std::vector<uint8_t> buffer(300 + 16, 0xEE);
    // The span exposes only 300 of the 316 bytes, and the 16 bytes after it stay 0xEE to show any
    // overrun.
    CLG7_API_ReadKonfigDatas read(0x10, std::span(buffer).first(300), 65535);
    ASSERT_EQ(read.Execute(line.link), 1);
    // Two 256-byte chunks cover 300 bytes, so the reported 65535 must not cause more requests.
    EXPECT_EQ(line.sentFrames().size(), 2u);
    for (size_t i = 0; i < 300; ++i)
        EXPECT_EQ(buffer[i], static_cast<uint8_t>(i / 256 + i % 256)) << i;
    // The first byte past the span must keep its 0xEE fill.
    EXPECT_EQ(buffer[300], 0xEE);
}

TEST(Commands, RecordStatusIsDecodedWithAndWithoutStatusByte) {
    struct Case {
        Bytes answer;
        uint16_t first, second;
        uint8_t flags1, flags2;
    };
    // Len 6: A1..A6 hold the fields; Len 7: A2..A7.
    const std::vector<Case> cases = {
        {rawFrame(0, 1, {0xB7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 0x0102, 0x0304, 5, 6},
        {rawFrame(0, 1, {0xB7, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}), 0x0102, 0x0304, 5, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hexString(c.answer));
        ScriptedLine line;
        ASSERT_TRUE(line.ready());
        // The lambda captures c by reference, which is valid because the line lives only inside
        // this loop pass.
        line.respond([&](const Bytes&) { return c.answer; });
        CLG7_API_BC_GetRecordStatus status;
        // The second case answers with status 0x00; this command accepts any status, so Execute
        // still returns 1.
        ASSERT_EQ(status.Execute(line.link), 1);
        EXPECT_EQ(status.m_nFirst, c.first);
        EXPECT_EQ(status.m_nSecond, c.second);
        EXPECT_EQ(status.m_nFlags1, c.flags1);
        EXPECT_EQ(status.m_nFlags2, c.flags2);
    }
}

TEST(Commands, UnknownPowerModeIsReported) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    // The answer is well formed with status 1, but the value 7 is not a mode the command knows.
    line.respond([](const Bytes&) { return answerFrame(0x63, 1, {7}); });
    CLG7_API_GetPowerMode mode(0x10);
    EXPECT_EQ(mode.Execute(line.link), 0);
    // The failure is reported once, through the UI, as this exact text.
    EXPECT_EQ(line.ui.texts(), std::vector<std::string>{"Unknown PowerMode"});
}

TEST(Commands, FlashPageBudgetFollowsTheFileKind) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    // No respond call is made, so the device stays silent and the command's pauses are recorded.
    CLG7_API_FlashPage flash(0x10, 2);
    EXPECT_EQ(flash.Execute(line.link), 0);
    const auto sleeps = line.clock.sleeps();
    // This guards the eight-element slice below against a shorter sleep list.
    ASSERT_GE(sleeps.size(), 8u);
    EXPECT_EQ(std::vector<int64_t>(sleeps.begin(), sleeps.begin() + 8),
              (std::vector<int64_t>{80, 80, 80, 200, 160, 160, 160, 200}));
}

TEST(Commands, DateAndTimeAreReadAsAPair) {
    ScriptedLine line;
    ASSERT_TRUE(line.ready());
    line.respond([](const Bytes& req) {
        // Command 0x41 answers second, minute, hour and weekday; 0x42 answers weekday, day, month
        // and year.
        if (req[3] == 0x41) return answerFrame(0x41, 1, {58, 59, 23, 5});
        return answerFrame(0x42, 1, {5, 31, 12, 10});
    });
    CLG7_API_GetDateTime clock;
    ASSERT_EQ(clock.Execute(line.link), 1);
    // Both answers must be merged into one value, and the year byte 10 is read as 2010.
    EXPECT_EQ(clock.m_Time.year, 2010);
    EXPECT_EQ(clock.m_Time.month, 12);
    EXPECT_EQ(clock.m_Time.day, 31);
    EXPECT_EQ(clock.m_Time.hour, 23);
    EXPECT_EQ(clock.m_Time.second, 58);
}

}  // namespace
}  // namespace tav
