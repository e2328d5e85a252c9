/*
 * Turns a snapshot of the document's device list and the manager's connection records into the
 * text and flags of the device tree's rows, the tool bar choice and the lines of the COM-port
 * page. buildDeviceTree puts each controller's shown structures under its row and packs the device
 * and structure index into each row's data with treeRowData. portPageLines reads each record's
 * atomic fields, so it can run while the worker is changing them. Nothing here draws or talks to a
 * device.
 */
#include "devices/device_tree.h"

#include <cstdio>

#include "common/startup.h"
#include "common/strformat.h"
#include "common/window_logic.h"
#include "devices/connection_manager.h"

namespace tav {

std::string treeRootText(uint16_t release, const std::string& offlineName) {
    if (!offlineName.empty()) return strformat("%s (Offline)", offlineName.c_str());
    return strformat("Tessaro Release %d", static_cast<int>(release));
}

std::string controllerRowText(const ControllerRecord& c) {
    if (!c.identRead) return strformat("Controller 0x%2.2X", c.address);
    return strformat("Controller 0x%2.2X  (BID 0x%2.2X, SW %s)", c.address, c.ident.boardId,
                     c.ident.softwareVersionText().c_str());
}

std::string singleByteDeviceText(const DeviceRecord& d) {
    // Only the low byte of the device type is shown, so for example a type of 0x0123 is shown as
    // 0x23.
    return strformat("Gerät 0x%2.2X an %s (%u Baud)", d.type & 0xFFu, d.portName.c_str(), d.baud);
}

TreeRow buildDeviceTree(const DeviceTreeInput& input) {
    TreeRow root;
    root.text = treeRootText(input.release, input.offlineName);
    for (size_t di = 0; di < input.devices.size(); ++di) {
        const auto& d = input.devices[di];
        const auto device = static_cast<uint32_t>(di);
        // A device without controllers is shown only when it uses the single-byte protocol; any
        // other such device gets no row.
        if (d.controllers.empty()) {
            // A single-byte device has no controllers; it still needs a row to be selected.
            if (d.protocol == kProtocolSingleByte)
                root.children.push_back(
                    {singleByteDeviceText(d), treeRowData(device, kNoStructure), {}});
            continue;
        }
        for (const auto& c : d.controllers) {
            if (c.processorId[0] == 4) continue;
            TreeRow row{controllerRowText(c), treeRowData(device, kNoStructure), {}};
            if (input.structures) {
                const auto structures = input.structures(d, c);
                // The index stays below kNoStructure because treeRowData keeps only 16 bits, and
                // 0xFFFF in the low half marks a row that is no structure.
                for (size_t si = 0; si < structures.size() && si < kNoStructure; ++si) {
                    const auto& s = structures[si];
                    // A hidden section is skipped, but the index of each later structure is not
                    // shifted, so a row's data still matches its place in the lookup's list.
                    if (!startup::isSectionShown(s.name, input.showHwInfo)) continue;
                    row.children.push_back({s.modified ? s.name + "*" : s.name,
                                            treeRowData(device, static_cast<uint32_t>(si)),
                                            {}});
                }
            }
            root.children.push_back(std::move(row));
        }
    }
    return root;
}

int toolbarForDevices(const std::vector<DeviceRecord>& devices, int current) {
    for (const auto& d : devices)
        for (const auto& c : d.controllers)
            if (c.role == kRoleController && c.identRead)
                current = c.ident.boardId == 0x10   ? window::kToolbarBoard10
                          : c.ident.boardId == 0x16 ? window::kToolbarBoard16
                                                    : current;
    return current;
}

std::string portStatusText(const ConnectionRecord& r) {
    // A busy port shows the busy text even when a device was found on it earlier.
    if (r.m_LastResult.load() == kDetectPortBusy) return kPortBusyText;
    if (r.m_Found.load() == 1 && r.workingBaudRate() != 0)
        return strformat("(Tessaro Gerät mit %uBaud)", r.workingBaudRate());
    return {};
}

std::string portLineText(const ConnectionRecord& r) {
    return strformat("Com%u - %s %s", r.m_nPort, r.m_Description.c_str(),
                     portStatusText(r).c_str());
}

std::vector<PortPageLine> portPageLines(ConnectionManager& manager) {
    std::vector<PortPageLine> lines;
    for (size_t i = 0; i < manager.connectionCount(); ++i) {
        auto& r = manager.connection(i);
        // Ports plugged in later come after the USB record; ports that went away are hidden.
        if (r.isUsbConnection() || r.m_Present.load() != 1) continue;
        PortPageLine line;
        line.index = i;
        line.text = portLineText(r);
        // The same busy test greys the line and picks image 2 instead of 1.
        line.grey = r.m_LastResult.load() == kDetectPortBusy;
        line.image = line.grey ? 2 : 1;
        line.checked = r.m_SearchEnabled.load() == 1;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tav
