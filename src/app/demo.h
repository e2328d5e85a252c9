#pragma once
// The built-in simulated devices of "--demo": a logger behind the simulator's USB socket and
// a converter on a pseudo-terminal, answered by the simulator on a thread of its own.
#include <memory>
#include <string>
#include <vector>

#include "link/port_enum.h"

namespace tavsim {
class PtyEndpoint;
class Runner;
class SimDevice;
class UsbSocketServer;
}  // namespace tavsim

namespace tavview {

class DemoDevices {
public:
    DemoDevices();
    ~DemoDevices();
    DemoDevices(const DemoDevices&) = delete;
    DemoDevices& operator=(const DemoDevices&) = delete;

    // Starts "lg7" (awake, on USB, so that it shows up without the wake-up wait and the
    // serial search for its last controller) and "sgw"; false and a message when the
    // simulator cannot run.
    bool start(std::string& error);
    void stop();
    // The converter's pseudo-terminal, to be added to the connection list.
    std::vector<tav::ExtraPort> ports() const;
    // The logger's USB socket, for the USB connection's pipes.
    std::string usbSocket() const;

private:
    struct Device;
    std::vector<std::unique_ptr<Device>> m_devices;
    std::unique_ptr<tavsim::Runner> m_runner;
    std::string m_socketDir;
};

}  // namespace tavview
