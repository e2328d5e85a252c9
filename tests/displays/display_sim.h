#pragma once
// A simulated logger behind its USB socket on the virtual clock, with a link to it as the
// device dialog's pages use it. A helper thread pumps the socket at the clock's time; the
// code under test moves time on by sleeping on the clock.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../common/test_dir.h"
#include "common/clock.h"
#include "common/scripted_ui.h"
#include "link/usb_link.h"
#include "protocol/link.h"
#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace tavtest {

class DisplaySim {
public:
    // `scenario`: a built-in name, or a JSON text when it starts with '{'.
    explicit DisplaySim(const std::string& scenario = "lg7service") {
        std::string error;
        tavsim::SimOptions options;
        options.awake = true;
        auto device = scenario.starts_with("{")
                          ? tavsim::createDeviceFromJson(scenario, "test", options, error)
                          : tavsim::createDevice(scenario, options, error);
        if (!device) throw std::runtime_error(error);
        logger = dynamic_cast<tavsim::LoggerDevice*>(device.get());
        sim =
            std::make_unique<tavsim::InProcessUsb>(std::move(device), (dir / "usb.sock").string());
        pump = std::thread([this] {
            while (!stop) {
                sim->pump(clock.nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        usb = std::make_unique<tav::UsbLink>(tav::makeSocketPipes(sim->socketPath(), 2000));
        connected = usb->Connect() == 1;
        usb->m_DefaultDestination = 0x7E;
        link.m_pUsb = usb.get();
        link.m_pClock = &clock;
        link.m_pUi = &ui;
    }
    ~DisplaySim() {
        usb.reset();
        stop = true;
        if (pump.joinable()) pump.join();
    }

    TempDir dir;
    tav::VirtualClock clock;
    tav::ScriptedUi ui{tav::Answer::Yes};
    std::unique_ptr<tavsim::InProcessUsb> sim;
    tavsim::LoggerDevice* logger = nullptr;
    std::unique_ptr<tav::UsbLink> usb;
    tav::Link link;
    bool connected = false;

private:
    std::atomic<bool> stop{false};
    std::thread pump;
};

}  // namespace tavtest
