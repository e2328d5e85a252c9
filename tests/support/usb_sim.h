#pragma once
// A simulated logger behind its USB socket, in-process, on a virtual clock: a helper thread
// pumps the socket at the clock's time, so that the link's blocking pipe requests are served
// while the test (or the engine) moves time on by sleeping on the clock.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/clock.h"
#include "link/usb_link.h"
#include "tavsim/logger.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace tavtest {

class UsbSim {
public:
    // `scenario` is a built-in name or a JSON text (starting with '{').
    explicit UsbSim(const std::string& scenario, tavsim::SimOptions options = {}) {
        char dir[] = "/tmp/tavusbXXXXXX";
        if (!::mkdtemp(dir)) {
            ADD_FAILURE() << "no temporary folder";
            return;
        }
        m_dir = dir;
        std::string error;
        auto device = scenario.starts_with("{")
                          ? tavsim::createDeviceFromJson(scenario, "test", options, error)
                          : tavsim::createDevice(scenario, options, error);
        if (!device) {
            ADD_FAILURE() << error;
            return;
        }
        m_logger = dynamic_cast<tavsim::LoggerDevice*>(device.get());
        m_sim = std::make_unique<tavsim::InProcessUsb>(std::move(device), m_dir + "/usb.sock");
        m_pump = std::thread([this] {
            while (!m_stop) {
                m_sim->pump(clock.nowMs());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~UsbSim() {
        m_stop = true;
        if (m_pump.joinable()) m_pump.join();
        m_sim.reset();
        if (!m_dir.empty()) ::rmdir(m_dir.c_str());
    }
    UsbSim(const UsbSim&) = delete;
    UsbSim& operator=(const UsbSim&) = delete;

    bool ready() const { return m_sim != nullptr; }
    std::unique_ptr<tav::UsbPipes> pipes() const { return tav::makeSocketPipes(socketPath()); }
    std::string socketPath() const { return m_sim ? m_sim->socketPath() : std::string(); }
    tavsim::LoggerDevice* logger() const { return m_logger; }

    tav::VirtualClock clock;

private:
    std::string m_dir;
    std::unique_ptr<tavsim::InProcessUsb> m_sim;
    tavsim::LoggerDevice* m_logger = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_pump;
};

}  // namespace tavtest
