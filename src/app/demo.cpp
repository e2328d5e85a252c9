#include "app/demo.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "tavsim/demo_disk.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/usb_socket_server.h"

namespace tavview {

namespace {
constexpr const char* kSocketName = "lg7.sock";
}

struct DemoDevices::Device {
    std::string description;
    std::unique_ptr<tavsim::SimDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
    std::unique_ptr<tavsim::UsbSocketServer> usb;
};

DemoDevices::DemoDevices() = default;

DemoDevices::~DemoDevices() {
    stop();
}

bool DemoDevices::start(std::string& error) {
    stop();
    m_runner = std::make_unique<tavsim::Runner>();

    // The socket lives in a folder of its own that nobody else can have made.
    std::error_code ec;
    std::string pattern =
        (std::filesystem::temp_directory_path(ec) / "tavview-demo-XXXXXX").string();
    if (ec || !mkdtemp(pattern.data())) {
        error = "no temporary folder for the simulator's USB socket";
        return false;
    }
    m_socketDir = pattern;

    tavsim::SimOptions awake;
    awake.awake = true;
    auto logger = std::make_unique<Device>();
    logger->description = "Simulator LG7";
    // The demo's battery runs down within a minute, again and again, so that the battery plot
    // shows the whole curve soon;
    std::string lg7 = tavsim::builtinScenario("lg7");
    lg7.insert(lg7.find("\"recording\""),
               R"("discharge": {"fullMv": 12600, "emptyMv": 10800, "seconds": 50, "noiseMv": 8,
                  "currentMa": -230, "noiseMa": 12, "seed": 3, "repeat": true}, )");
    // and three temperature measurements in the EEPROM part of its logbook for "Temperatur".
    const std::string lastEntry = R"("time": "2009-11-02 22:00:00"})";
    lg7.insert(lg7.find(lastEntry) + lastEntry.size(),
               R"(, {"code": 4, "d1": 21, "d2": 27, "time": "2009-11-03 06:00:00"},
                  {"code": 31, "d1": 24, "d2": 33, "time": "2009-11-03 09:30:00"},
                  {"code": 4, "d1": 27, "d2": 38, "time": "2009-11-03 13:00:00"})");
    logger->device = tavsim::createDeviceFromJson(lg7, "lg7", awake, error);
    if (!logger->device) return false;
    // A few recordings on its disk for the disk manager, one of them split in two parts; the
    // disk lives in memory and goes with the simulator.
    if (auto* lgDevice = dynamic_cast<tavsim::LoggerDevice*>(logger->device.get()))
        lgDevice->setDisk(tavsim::makeDemoDisk(lgDevice->model().controllers).disk);
    logger->usb = std::make_unique<tavsim::UsbSocketServer>(*logger->device, nullptr);
    if (!logger->usb->open((std::filesystem::path(m_socketDir) / kSocketName).string(), error))
        return false;
    auto* lg = logger->device.get();
    logger->usb->setCutOff([lg] { return lg->disconnected(); });
    m_runner->add(*logger->usb);
    m_devices.push_back(std::move(logger));

    auto converter = std::make_unique<Device>();
    converter->description = "Simulator SGW";
    converter->device = tavsim::createDevice("sgw", {}, error);
    if (!converter->device) return false;
    converter->pty = std::make_unique<tavsim::PtyEndpoint>(*converter->device, nullptr);
    if (!converter->pty->open({}, error)) return false;
    auto* gw = converter->device.get();
    converter->pty->setCutOff([gw] { return gw->disconnected(); });
    m_runner->add(*converter->pty);
    m_devices.push_back(std::move(converter));

    return m_runner->start(error);
}

void DemoDevices::stop() {
    if (m_runner) m_runner->stop();
    for (auto& d : m_devices) {
        if (d->pty) d->pty->close();
        if (d->usb) d->usb->close();
    }
    m_runner.reset();
    m_devices.clear();
    if (!m_socketDir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_socketDir, ec);
        m_socketDir.clear();
    }
}

std::vector<tav::ExtraPort> DemoDevices::ports() const {
    std::vector<tav::ExtraPort> out;
    for (const auto& d : m_devices)
        if (d->pty) out.push_back({d->pty->slavePath(), d->description});
    return out;
}

std::string DemoDevices::usbSocket() const {
    for (const auto& d : m_devices)
        if (d->usb) return d->usb->path();
    return {};
}

}  // namespace tavview
