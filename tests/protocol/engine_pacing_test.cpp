// Responsive pacing: the same attempts, budgets and retry pauses as classic pacing, but each
// read wakes with the answer instead of sleeping its step first.
#include <gtest/gtest.h>

#include <memory>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "link/serial.h"
#include "protocol/cmd_config.h"
#include "protocol/engine.h"
#include "protocol/engine_wire.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

// The LGU on a pseudo-terminal paced at the wire speed, answered by the simulator's thread.
struct PacedLgu {
    PacedLgu() {
        std::string error;
        device = tavsim::createDevice("lgu", {}, error);
        EXPECT_TRUE(device) << error;
        pty = std::make_unique<tavsim::PtyEndpoint>(*device, nullptr);
        tavsim::PtyOptions options;
        options.pace = true;
        EXPECT_TRUE(pty->open(options, error)) << error;
        runner.add(*pty);
        EXPECT_TRUE(runner.start(error)) << error;
        port = std::make_unique<CSerial>(pty->slavePath(), 1, 115200);
        EXPECT_EQ(port->Open(50), 1);
        link.m_pSerial = port.get();
        link.m_pClock = &clock;
        link.m_pUi = &ui;
    }
    ~PacedLgu() {
        port->Close();
        runner.stop();
        pty->close();
    }
    std::unique_ptr<tavsim::SerialDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    tavsim::Runner runner;
    std::unique_ptr<CSerial> port;
    VirtualClock clock;
    ScriptedUi ui;
    Link link;
};

TEST(EnginePacing, ResponsiveReadsTakeTheAnswerWithoutTheStepSleeps) {
    struct Case {
        Pacing pacing;
        std::vector<int64_t> sleeps;  // of one configuration-length query (90 ms / 30 ms)
    };
    const Case cases[] = {{Pacing::Classic, {30}}, {Pacing::Responsive, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pacing));
        PacedLgu lgu;
        lgu.link.m_Pacing = c.pacing;
        CLG7_API_GetKonfigLen len(6);
        ASSERT_EQ(len.Execute(lgu.link), 1);
        EXPECT_GT(len.m_nConfigLen, 0u);
        EXPECT_EQ(lgu.clock.sleeps(), c.sleeps);
        EXPECT_TRUE(lgu.ui.texts().empty());
    }
}

// A silent device costs the same attempts, frames and pauses between them in both pacings;
// only the pause after the last attempt, which precedes nothing, is not spent responsively.
TEST(EnginePacing, SilentDeviceGetsTheSameAttemptsInBothPacings) {
    struct Case {
        Pacing pacing;
        std::vector<int64_t> sleeps;
    };
    const Case cases[] = {
        {Pacing::Classic, {10, 200, 20, 200, 30, 200, 40, 200}},
        {Pacing::Responsive, {200, 200, 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.pacing));
        testing::ScriptedLine line;
        ASSERT_TRUE(line.ready());
        line.link.m_Pacing = c.pacing;
        CommandFrame request;
        request.Opt = 0x80;
        request.Dst = 5;
        request.Src = 3;
        request.Cmd = 0x22;
        AnswerFrame answer;
        EXPECT_EQ(ExecuteCommand(line.link, request, answer, 10, "CLG7_API_Probe", 10, 1), 0);
        EXPECT_EQ(line.clock.sleeps(), c.sleeps);
        EXPECT_EQ(line.sentFrames().size(), 4u);
        EXPECT_EQ(line.ui.texts(),
                  std::vector<std::string>{"No response in CLG7_API_Probe [CID=0x05] nRepeat=4"});
    }
}

// The process-wide choice (tavctl --pacing) beats the link's own.
TEST(EnginePacing, OverrideBeatsTheLinksSetting) {
    Link link;
    link.m_Pacing = Pacing::Classic;
    setPacingOverride(Pacing::Responsive);
    EXPECT_EQ(link.pacing(), Pacing::Responsive);
    setPacingOverride(std::nullopt);
    EXPECT_EQ(link.pacing(), Pacing::Classic);
}

}  // namespace
}  // namespace tav
