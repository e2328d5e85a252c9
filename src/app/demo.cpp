#include "app/demo.h"

#include "tavsim/pty_server.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"

namespace tavview {

struct DemoDevices::Device {
    std::string description;
    std::unique_ptr<tavsim::SimDevice> device;
    std::unique_ptr<tavsim::PtyEndpoint> pty;
};

DemoDevices::DemoDevices() = default;

DemoDevices::~DemoDevices() {
    stop();
}

bool DemoDevices::start(std::string& error) {
    m_runner = std::make_unique<tavsim::Runner>();
    const std::pair<const char*, const char*> scenarios[] = {{"lg7", "Simulator LG7"},
                                                             {"sgw", "Simulator SGW"}};
    for (const auto& [name, description] : scenarios) {
        auto d = std::make_unique<Device>();
        d->description = description;
        d->device = tavsim::createDevice(name, {}, error);
        if (!d->device) return false;
        d->pty = std::make_unique<tavsim::PtyEndpoint>(*d->device, nullptr);
        if (!d->pty->open({}, error)) return false;
        auto* dev = d->device.get();
        d->pty->setCutOff([dev] { return dev->disconnected(); });
        m_runner->add(*d->pty);
        m_devices.push_back(std::move(d));
    }
    return m_runner->start(error);
}

void DemoDevices::stop() {
    if (m_runner) m_runner->stop();
    for (auto& d : m_devices)
        if (d->pty) d->pty->close();
    m_runner.reset();
    m_devices.clear();
}

std::vector<tav::ExtraPort> DemoDevices::ports() const {
    std::vector<tav::ExtraPort> out;
    for (const auto& d : m_devices) out.push_back({d->pty->slavePath(), d->description});
    return out;
}

}  // namespace tavview
