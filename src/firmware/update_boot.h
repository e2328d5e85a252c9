#pragma once
// The serial bootloader link as the update manager's step for devices of protocol state 1 or 2
// (converters and older loggers that are flashed through their serial bootloader).
#include <functional>
#include <string>

#include "common/clock.h"
#include "firmware/update_manager.h"

namespace tav {

// Records the update in the device's configuration before anything is flashed (the "HW_INFO"
// stamp, see RecordUpdateInConfiguration). False stops the update before the bootloader is
// woken. Empty: the device is flashed without the record.
using BootUpdateRecorder = std::function<bool(const BootloaderJob& job, const std::string& file)>;

// UpdateViaBootloader in the update manager's mode on the connection's own port, at the
// connection's rate; the item's status and status text tell the result.
BootloaderUpdate MakeBootloaderUpdate(Clock& clock, BootUpdateRecorder record = {});

}  // namespace tav
