// The engine over USB against the simulated LG7: answers come as records of the device's
// pending-frame buffer, and a refusal (Cmd 0x81) must be judged as one, as on RS-232.
#include <gtest/gtest.h>

#include <vector>

#include "common/scripted_ui.h"
#include "protocol/cmd_config.h"
#include "protocol/engine.h"
#include "protocol/link.h"
#include "support/usb_sim.h"

namespace tav {
namespace {

struct UsbLine {
    explicit UsbLine(const std::string& fault) : sim("lg7", options(fault)), usb(sim.pipes()) {
        link.m_pUsb = &usb;
        link.m_pClock = &sim.clock;
        link.m_pUi = &ui;
    }
    static tavsim::SimOptions options(const std::string& fault) {
        tavsim::SimOptions o;
        o.awake = true;
        o.fault = fault;
        return o;
    }
    tavtest::UsbSim sim;
    UsbLink usb;
    ScriptedUi ui;
    Link link;
};

TEST(EngineUsb, RefusedAnswerIsAFailureWithoutMessage) {
    struct Case {
        const char* fault;
        int result;
    };
    const std::vector<Case> cases = {
        {"", 1},
        {"refuse=0x19,cmd=0x54", 0},
        // Any error code in the status place: a refusal all the same.
        {"refuse=0x01,cmd=0x54", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        UsbLine line(c.fault);
        ASSERT_TRUE(line.sim.ready());
        ASSERT_EQ(line.usb.Connect(), 1);
        CommandFrame request;
        request.Opt = 0x80;
        request.Dst = 0x7E;
        request.Src = kUsbSource;
        request.Cmd = 0x54;
        AnswerFrame answer;
        EXPECT_EQ(ExecuteCommand(line.link, request, answer, 90, "CLG7_API_GetKonfigLen", 30, 1),
                  c.result);
        EXPECT_TRUE(line.ui.texts().empty());
        if (c.result == 0) {
            EXPECT_EQ(answer.Cmd, kCmdRefused);
            EXPECT_EQ(answer.codeCopy, 0x54) << "the code of the request it answers";
        }
    }
}

TEST(EngineUsb, RefusedConfigurationChunkFailsTheWrite) {
    // Controller 0x7F holds LG7_CAN (12 bytes) and HW_INFO (32): the image is their 44 bytes
    // behind the 16-bit total length.
    std::vector<uint8_t> image(46, 0x11);
    image[0] = 46;
    image[1] = 0;
    struct Case {
        const char* fault;
        int result;
        size_t writes;
    };
    const std::vector<Case> cases = {
        {"", 1, 1},
        {"refuse=0x1A,cmd=0x57", 0, 0},  // every data chunk refused
        {"refuse=0x1A,cmd=0x56", 0, 0},  // every head refused
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        UsbLine line(c.fault);
        ASSERT_TRUE(line.sim.ready());
        ASSERT_EQ(line.usb.Connect(), 1);
        CLG7_API_WriteKonfigDatas write(0x7F, image, 2);
        const int written = write.Execute(line.link);
        const int closed = written ? CLG7_API_WriteKonfigEnd(0x7F).Execute(line.link) : 0;
        EXPECT_EQ(written, c.result);
        EXPECT_EQ(line.sim.logger()->configWrites(0x7F).size(), c.writes);
        EXPECT_EQ(closed, c.result);
    }
}

}  // namespace
}  // namespace tav
