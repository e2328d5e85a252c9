#pragma once
// The built-in simulated devices of "--demo": a logger and a converter on pseudo-terminals,
// answered by the simulator on a thread of its own.
#include <memory>
#include <string>
#include <vector>

#include "transport/port_enum.h"

namespace tavsim {
class PtyEndpoint;
class Runner;
class SimDevice;
}  // namespace tavsim

namespace tavview {

class DemoDevices {
public:
    DemoDevices();
    ~DemoDevices();
    DemoDevices(const DemoDevices&) = delete;
    DemoDevices& operator=(const DemoDevices&) = delete;

    // Starts "lg7" and "sgw"; false and a message when the simulator cannot run.
    bool start(std::string& error);
    void stop();
    // Their pseudo-terminals, to be added to the connection list.
    std::vector<tav::ExtraPort> ports() const;

private:
    struct Device;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::unique_ptr<tavsim::Runner> m_runner;
};

}  // namespace tavview
