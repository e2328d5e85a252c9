#pragma once
// Simulated devices built from scenarios: the built-in ones ("lg7", "lgu", "sgw") or a
// JSON scenario file.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tavsim/device.h"

namespace tavsim {

struct SimOptions {
    std::optional<uint32_t> baud;  // overrides the scenario's line rate
    std::string fault;             // faults to inject (syntax in faults.h), empty for none
    uint64_t seed = 1;             // seed of the random faults
    bool awake = false;            // a logger starts with every controller awake (power mode 1)
};

// One simulated device: reachable over a serial line and (for loggers) over USB.
class SimDevice : public SerialDevice, public UsbDevice {
public:
    using SerialDevice::onTick;
    using UsbDevice::onTick;
    virtual std::string scenarioName() const = 0;
    virtual uint32_t baudRate() const = 0;  // it answers only when the line is set to this rate
    virtual bool hasUsb() const = 0;
    // True once a fault has cut the device off: the transport closes its endpoint.
    virtual bool disconnected() const { return false; }
};

// Returns nullptr and sets `error` to a clear message for an unknown name or a bad file.
std::unique_ptr<SimDevice> createDevice(const std::string& scenario, const SimOptions& options,
                                        std::string& error);

// The same from a JSON text; `origin` names it in error messages.
std::unique_ptr<SimDevice> createDeviceFromJson(const std::string& json, const std::string& origin,
                                                const SimOptions& options, std::string& error);

// The built-in scenarios by name ("lg7", "lgu", "sgw", "cgw"); empty for an unknown name.
std::string builtinScenario(const std::string& name);

}  // namespace tavsim
