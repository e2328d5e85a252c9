// The online stream of the simulated SGW converter on a pseudo-terminal, on virtual time: each
// tick of the 50 ms online timer is a sleep of the virtual clock, in which the device answers.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/scripted_ui.h"
#include "link/serial.h"
#include "protocol/online.h"
#include "tavsim/converter.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

class OnlineSim : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto device = tavsim::createDevice("sgw", {}, error);
        ASSERT_TRUE(device) << error;
        m_converter = dynamic_cast<tavsim::ConverterDevice*>(device.get());
        ASSERT_TRUE(m_converter);
        m_sim = std::make_unique<tavsim::InProcessSerial>(std::move(device));
        clock.advance(1000);
        m_sim->attach(clock);
        // Opened at another rate: switching on must bring the line to the connection's rate.
        port = std::make_unique<CSerial>(m_sim->slavePath(), 1, 57600);
        ASSERT_EQ(port->Open(50), 1);
    }
    void TearDown() override {
        if (port) port->Close();
        if (m_sim) m_sim->detach();
    }

    // Runs `ticks` ticks of the online timer; returns "channel|length|data" of the new rows.
    std::vector<std::string> run(int ticks) {
        std::vector<std::string> rows;
        const size_t before = list.RowCount();
        for (int i = 0; i < ticks; ++i) {
            clock.sleepMs(50);
            ReadOnline(*port, state, list, clock);
        }
        for (size_t r = before; r < list.RowCount(); ++r) {
            const CTAVlistMessage& m = list.Records()[r];
            rows.push_back(m.ChannelText() + "|" + m.LengthText() + "|" + m.DataText());
        }
        return rows;
    }

    void switchOn() {
        list.Reset();
        ASSERT_EQ(SetOnline(*port, state, true, 115200, clock, &ui), 1);
    }
    void switchOff() {
        clock.clearSleeps();
        ASSERT_EQ(SetOnline(*port, state, false, 115200, clock, &ui), 1);
        EXPECT_EQ(clock.sleeps(), std::vector<int64_t>{250});
        clock.sleepMs(50);  // the device reads the 'i'
        EXPECT_FALSE(m_converter->streaming());
    }

    VirtualClock clock;
    ScriptedUi ui;
    std::unique_ptr<CSerial> port;
    OnlineState state;
    COnlineTraceList list;

    tavsim::InProcessSerial& sim() { return *m_sim; }
    tavsim::ConverterDevice& converter() { return *m_converter; }

private:
    std::unique_ptr<tavsim::InProcessSerial> m_sim;
    tavsim::ConverterDevice* m_converter = nullptr;
};

TEST_F(OnlineSim, CanalThenHexThenAsciiWithKeepAlive) {
    // First period: Canal records as the device sends them.
    switchOn();
    EXPECT_EQ(port->GetBaudRate(), 115200u);
    const auto canal = run(20);
    EXPECT_EQ(state.m_Mode, kOnlineCanal);
    const std::vector<std::string> cycle = {
        "CAN|13|E 00000123 8 [11 22 33 44 55 66 77 88 ]",
        "AD1|2|0F A0 ",
        "Digital|1|05 ",
    };
    ASSERT_GE(canal.size(), 6u);
    for (size_t i = 0; i < canal.size(); ++i) EXPECT_EQ(canal[i], cycle[i % 3]) << i;
    // Time stamps count from the switch-on, within the ticks run.
    const double first = std::stod(list.Records().front().TimeText());
    EXPECT_GT(first, 0.0);
    EXPECT_LE(first, 1.0);
    switchOff();

    // What the host said: on, a keep-alive on every fourth tick, off.
    const auto sent = sim().transcript().bytes(tavsim::Direction::HostToDevice);
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "okkkkki");

    // Second period: the 0xFF start byte selects Hex; 16-byte blocks across messages.
    switchOn();
    const auto hexRows = run(10);
    EXPECT_EQ(state.m_Mode, kOnlineHex);
    ASSERT_GE(hexRows.size(), 2u);
    EXPECT_EQ(hexRows[0].substr(0, 7 + 48),
              "Hex|16|00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ");
    EXPECT_EQ(hexRows[1].substr(0, 7 + 48),
              "Hex|16|10 11 12 13 14 15 16 17 00 01 02 03 04 05 06 07 ");
    switchOff();

    // Third period: 0xFE selects Ascii; lines end with CR LF.
    switchOn();
    const auto lines = run(10);
    EXPECT_EQ(state.m_Mode, kOnlineAscii);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Ascii|15|SGW 1.02 bereit");
    EXPECT_EQ(lines[1], "Ascii|9|U=12.345V");
    switchOff();
    EXPECT_TRUE(ui.messages().empty());
}

// Without keep-alive bytes the device gives up; with them it streams on and on.
TEST_F(OnlineSim, KeepAliveHoldsTheStream) {
    switchOn();
    const auto rows = run(60);  // three seconds, three times the device's keep-alive limit
    EXPECT_TRUE(converter().streaming());
    EXPECT_GE(rows.size(), 50u);
    switchOff();
}

}  // namespace
}  // namespace tav

#endif  // !_WIN32
