#pragma once
// The rows of the device tree and of the COM-port settings page, decided from the document's
// device list and the connection records. The window only draws them.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/device_model.h"

namespace tav {

class ConnectionManager;
struct ConnectionRecord;

// ---- device tree ----------------------------------------------------------------------------

// Row data: device index in the high half, structure index in the low half; 0xFFFF in the
// low half marks a row that is no structure.
inline constexpr uint32_t kNoStructure = 0xFFFF;
inline constexpr uint32_t treeRowData(uint32_t device, uint32_t structure) {
    return (device & 0xFFFF) << 16 | (structure & 0xFFFF);
}

struct TreeRow {
    std::string text;
    uint32_t data = treeRowData(0xFFFF, kNoStructure);
    std::vector<TreeRow> children;
};

// A structure of a controller as the tree needs it: its name and the modification mark.
struct TreeStructure {
    std::string name;
    bool modified = false;
};
// The structures read from a controller's configuration (none when nothing was read).
using StructureLookup =
    std::function<std::vector<TreeStructure>(const DeviceRecord&, const ControllerRecord&)>;

struct DeviceTreeInput {
    std::vector<DeviceRecord> devices;  // a snapshot of the document's list
    uint16_t release = 0;               // read by the enumeration
    std::string offlineName;            // configuration shown offline; empty when none
    bool showHwInfo = false;
    StructureLookup structures;  // may be empty
};

// "Tessaro Release %d", or "%s (Offline)" while an offline configuration is shown.
std::string treeRootText(uint16_t release, const std::string& offlineName);
// The label of a controller's subtree.
std::string controllerRowText(const ControllerRecord& c);
// The row of a device of the single-byte protocol (it has no controllers).
std::string singleByteDeviceText(const DeviceRecord& d);

// Root, then per device in list order one subtree per controller (none for a controller whose
// processor id starts with the byte 4) with its shown structures.
TreeRow buildDeviceTree(const DeviceTreeInput& input);

// The tool bar after an enumeration: the last identified ordinary controller with board id
// 0x10 (273) or 0x16 (274) decides, else `current` stays. The window's only decider.
int toolbarForDevices(const std::vector<DeviceRecord>& devices, int current);

// ---- COM-port settings page -----------------------------------------------------------------

inline constexpr const char* kPortBusyText =
    " (Port wird bereits benutzt oder ist nicht verfügbar!) ";

struct PortPageLine {
    size_t index = 0;  // connection index in the manager
    std::string text;  // "Com%d - %s %s"
    bool grey = false;
    int image = 1;  // 2 for a busy port
    bool checked = false;
};

// The status part of a line (also used by the message dialog's connection list).
std::string portStatusText(const ConnectionRecord& r);
// "Com%d - %s %s".
std::string portLineText(const ConnectionRecord& r);
// One line per serial connection, in list order, up to the USB connection.
std::vector<PortPageLine> portPageLines(ConnectionManager& manager);

}  // namespace tav
