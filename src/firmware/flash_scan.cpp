/*
 * Builds the texts of the flash scan list and runs the scan over a Link. ScanForFlash walks the
 * address range in ascending order, skips the link's own address, and pings each one. For each
 * address that answers, it reads the processor id and the identification, formats the entry with
 * FlashScanLine, traces it and passes it to the found callback. A stop flag is read before each
 * address. After a complete walk, a default entry for the enumeration start address can be
 * appended. FillFlashItem copies a chosen entry into an update item.
 */
#include "firmware/flash_scan.h"

#include "common/strformat.h"
#include "common/trace.h"
#include "firmware/update_manager.h"
#include "protocol/cmd_identity.h"

namespace tav {

std::string ScanStopText(uint8_t address) {
    return strformat("Stop Scan [0x%2.2X]", address);
}

std::string RunningModeText(uint8_t mode) {
    if (mode == 1) return "Application";
    if (mode == 2) return "Bootloader";
    return strformat("0x%X", mode);
}

std::string FlashScanLine(const FlashScanEntry& e) {
    // The default entry takes precedence over every other field, and an unidentified entry shows
    // only its address and the read error.
    if (e.isDefault) return strformat("DefaultID:0x%2.2X  No Controller found", e.address);
    if (!e.identified) return strformat("ID:0x%2.2X  %s", e.address, kScanReadError);
    const auto& id = e.ident;
    const std::string version =
        strformat("(Version: %2.2X.%2.2X)", id.softwareMajor, id.softwareMinor);
    const std::string board =
        strformat("(BID: %2.2X.%2.2X %s)", id.boardId, id.boardRevision, BoardName(id.boardId));
    const std::string uc = strformat("(uC: %2.2X.%2.2X %s)", id.controllerId, id.controllerNumber,
                                     ControllerName(id.controllerId, true));
    // The running mode is the second byte of the processor id, so 0x02 there reads "Bootloader".
    return strformat("ID:0x%2.2X  %s  %s   %s (%s)", e.address, version.c_str(), board.c_str(),
                     uc.c_str(), RunningModeText(e.processorId[1]).c_str());
}

bool ScanForFlash(Link& link, const FlashScanOptions& options, const std::atomic<bool>& stop,
                  const FlashScanCallbacks& callbacks) {
    const uint8_t own = link.sourceAddress();
    bool defaultAnswered = false;
    // The counter is an int, so a range ending at 0xFF still ends; a uint8_t counter would wrap to
    // 0 and never stop.
    for (int a = options.first; a <= options.last; ++a) {
        const auto address = static_cast<uint8_t>(a);
        if (address == own) continue;
        // A stop returns before the default entry is added; entries already reported stay with the
        // caller.
        if (stop.load()) return false;
        if (callbacks.scanning) callbacks.scanning(address);
        // An address that does not answer the ping produces no entry at all.
        if (!CLG7_API_Ping(address).Execute(link)) continue;
        if (address == kEnumStartAddress) defaultAnswered = true;
        FlashScanEntry e;
        e.address = address;
        CLG7_API_GetProzessorID processor(address);
        CLG7_API_GetCIDBIDSW ident(address);
        // Both reads must succeed, and the identification is not asked for when the processor read
        // fails; the entry is still reported, unidentified.
        if (processor.Execute(link) && ident.Execute(link)) {
            e.identified = true;
            e.processorId = processor.m_ProzessorID;
            e.ident = ident.m_Ident;
        }
        e.line = FlashScanLine(e);
        trace::writef("%s\n", e.line.c_str());
        if (callbacks.found) callbacks.found(e);
    }
    // The default entry is added only when asked for, when 0x20 lies inside the range and when
    // nothing answered there.
    if (options.defaultEntry && !defaultAnswered && options.first <= kEnumStartAddress &&
        kEnumStartAddress <= options.last) {
        FlashScanEntry e;
        e.address = kEnumStartAddress;
        e.isDefault = true;
        e.line = FlashScanLine(e);
        if (callbacks.found) callbacks.found(e);
    }
    return true;
}

void FillFlashItem(const FlashScanEntry& entry, UpdateItem& item) {
    item.m_nAddress = entry.address;
    // An entry whose identification was not read gives six zero bytes.
    item.m_Ident = entry.identified ? entry.ident.toBytes() : std::array<uint8_t, 6>{};
}

}  // namespace tav
