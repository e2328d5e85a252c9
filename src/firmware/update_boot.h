#pragma once
// The serial bootloader link as the update manager's step for devices of protocol state 1 or 2
// (converters and older loggers that are flashed through their serial bootloader).
#include <functional>
#include <string>

#include "common/clock.h"
#include "devices/connection_manager.h"
#include "firmware/update_manager.h"

namespace tav {

// Records the update in the device's configuration before anything is flashed (the "HW_INFO"
// stamp, see RecordUpdateInConfiguration). False stops the update before the bootloader is
// woken. Empty: the device is flashed without the record.
using BootUpdateRecorder = std::function<bool(const BootloaderJob& job, const std::string& file)>;

// The record for a converter of the single-byte protocol on one of `manager`'s connections.
// Such a converter cannot send its configuration back, so the program knows its "HW_INFO"
// block only when it wrote that block to the converter itself: that copy is stamped and
// written alone, leaving every other setting of the converter as it is. Without such a copy
// nothing is written, and the row's note says that the update went unrecorded. False (the
// update stops) when the converter does not acknowledge the block.
BootUpdateRecorder RecordUpdateInConverter(ConnectionManager& manager);
inline constexpr const char* kUpdateRecordedFormat = "update recorded in %s";
inline constexpr const char* kUpdateNotRecordedNote =
    "update not recorded: the converter's HW_INFO is only known once the program has written "
    "its configuration";

// UpdateViaBootloader in the update manager's mode on the connection's own port, at the
// connection's rate; the item's status and status text tell the result.
BootloaderUpdate MakeBootloaderUpdate(Clock& clock, BootUpdateRecorder record = {});

}  // namespace tav
