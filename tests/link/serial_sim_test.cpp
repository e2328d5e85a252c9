// The serial port against the simulated converter on its pseudo-terminal: the device reads
// the rate from the terminal settings the port made and answers the probe only at its own.
#ifndef _WIN32

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "link/serial.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace tav {
namespace {

std::unique_ptr<tavsim::InProcessSerial> converter(uint32_t baud) {
    std::string error;
    tavsim::SimOptions options;
    options.baud = baud;
    auto device = tavsim::createDevice("sgw", options, error);
    EXPECT_TRUE(device) << error;
    if (!device) return nullptr;
    return std::make_unique<tavsim::InProcessSerial>(std::move(device));
}

// Sends the probe, lets the device read it and answer, then reads the answer.
std::string probe(CSerial& port, tavsim::InProcessSerial& sim) {
    port.Purge();
    EXPECT_EQ(port.SendByte('V'), 1u);
    for (int t = 0; t < 50; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the terminal carries it
        sim.pump(t);
    }
    std::string answer;
    port.Receive(answer);
    return answer;
}

TEST(SerialSim, DeviceSeesTheRateThePortSet) {
    struct Case {
        uint32_t deviceBaud, portBaud;
        const char* answer;
    } cases[] = {
        {115200, 115200, "V"},
        {460800, 460800, "V"},
        {460800, 115200, ""},  // wrong rate: the device stays silent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.deviceBaud) + " / " + std::to_string(c.portBaud));
        auto sim = converter(c.deviceBaud);
        ASSERT_TRUE(sim);
        CSerial port(sim->slavePath(), 4, c.portBaud);
        ASSERT_EQ(port.Open(50), 1);
        EXPECT_EQ(sim->endpoint().lineBaud(), c.portBaud);
        EXPECT_EQ(probe(port, *sim), c.answer);

        // Close, set the device's rate, open again: the same object now reaches it.
        port.Close();
        port.SetBaudRate(c.deviceBaud);
        ASSERT_EQ(port.Open(50), 1);
        EXPECT_EQ(probe(port, *sim), "V");
        port.Close();
    }
}

}  // namespace
}  // namespace tav

#endif  // !_WIN32
