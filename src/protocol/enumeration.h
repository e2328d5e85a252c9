#pragma once
// Finding the controllers behind a device link: asks the interface controller for its own
// address and the controller range, wakes a sleeping logger, and rebuilds the device's
// controller list in the document.
#include <atomic>
#include <cstdint>
#include <string>

#include "protocol/device_model.h"

namespace tav {

struct Link;
class Clock;
class EventSink;
class Ui;

// Reads a controller's configuration after its identity. The configuration transfer plugs in
// here; without one the enumeration reads the configuration length only.
class ControllerConfigReader {
public:
    virtual ~ControllerConfigReader() = default;
    // True when the controller's configuration was read; fills configLength/configVersion.
    virtual bool readConfiguration(Link& link, ControllerRecord& controller) = 0;
};

// What the enumeration works on besides the link: the document, the window, the user, the
// worker's stop flag and the connection it runs for.
struct EnumerationContext {
    DeviceModel* model = nullptr;  // the document; required
    EventSink* events = nullptr;   // the main window; required
    Ui* ui = nullptr;              // messages and the progress window; may be null
    Clock* clock = nullptr;        // null: the default clock
    const std::atomic<int>* stop = nullptr;
    ControllerConfigReader* configReader = nullptr;

    // The connection: written into the device record.
    uint32_t port = 0;
    std::string portName;
    uint32_t baud = 0;

    uint16_t release = 0;  // out: the device's release number (0 when it could not be read)
    // out: the tool bar the main window loads for the boards found (kToolBarBoard10 or
    // kToolBarBoard16; the last such board of the enumeration wins), 0 when none.
    uint32_t toolBar = 0;
};

// Tool-bar resources of the main window for the two board ids that have their own.
inline constexpr uint32_t kToolBarBoard10 = 273;  // board id 0x10
inline constexpr uint32_t kToolBarBoard16 = 274;  // board id 0x16

// Plain enumeration after a device answered 'C'. 1 on success, 0 on failure (the controller
// list then stays as it was).
int EnumerateControllers(Link& link, uint8_t deviceType, EnumerationContext& ctx);
// Wake-up and enumeration after a 'W' answer or a USB connect.
int WakeUpAndEnumerate(Link& link, uint8_t deviceType, EnumerationContext& ctx);

inline constexpr const char* kWakeUpFailedText = "Error LG7 - PowerMode - WakeUp";

}  // namespace tav
