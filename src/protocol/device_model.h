#pragma once
// The document's list of devices and their controllers. The connection worker writes it
// (search, enumeration, removal); the window and the command-line tool read it. Readers take
// a snapshot so that they never hold the lock while they draw or print.
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/identity.h"

namespace tav {

struct Link;

// Roles of a controller as the enumeration gives them.
enum ControllerRole : uint8_t {
    kRoleController = 0,  // an ordinary controller: identified and configured
    kRoleOwnPlus4 = 6,    // the address own address + 4
    kRoleInterface = 7,   // the own address itself: the interface seen from the PC
};

// Identification status of a controller whose identity could not be read.
inline constexpr uint32_t kIdentReadFailed = 7;

// Protocol states of a connection.
inline constexpr uint32_t kProtocolNone = 0;
inline constexpr uint32_t kProtocolSingleByte = 2;
inline constexpr uint32_t kProtocolFramed = 3;

struct ControllerRecord {
    uint8_t address = 0;
    uint8_t role = kRoleController;
    std::array<uint8_t, 6> processorId{};
    IdentificationRecord ident;
    uint32_t identStatus = 0;  // 0 identified (or not asked), kIdentReadFailed
    bool identRead = false;
    // Configuration length as the controller reports it; absent when it was not read.
    std::optional<uint32_t> configLength;
    std::optional<uint32_t> configVersion;
    // The connection that reaches the controller: its port number, and the link object that
    // the connection manager owns (valid while the manager lives).
    uint32_t port = 0;
    Link* link = nullptr;
};

struct DeviceRecord {
    uint32_t port = 0;     // connection port number (above 255: USB)
    std::string portName;  // OS name of the port, "USB" for the USB connection
    uint32_t baud = 0;     // 0 on USB
    uint32_t protocol = kProtocolNone;
    uint16_t type = 0xFFFF;  // the identification byte the device answered with
    uint16_t release = 0;    // release number (framed protocol)
    std::vector<ControllerRecord> controllers;
};

class DeviceModel {
public:
    // Puts the device of `device.port` in place of any earlier one; returns true when the
    // list changed.
    bool setDevice(DeviceRecord device);
    // Drops every device of the connection; returns the number dropped.
    size_t removeDevicesOf(uint32_t port);
    // Updates the connection's device fields without touching its controllers.
    bool setRelease(uint32_t port, uint16_t release);
    void clear();

    std::vector<DeviceRecord> snapshot() const;
    std::optional<DeviceRecord> deviceOf(uint32_t port) const;
    size_t deviceCount() const;

private:
    mutable std::mutex m_mutex;
    std::vector<DeviceRecord> m_devices;
};

}  // namespace tav
