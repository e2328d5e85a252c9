#pragma once
// Message log: the raw bytes of exchanges that went wrong, one line per frame, with the name
// of the device's error code for refused answers. Written whether or not tracing is on;
// emptied at program start, growing afterwards.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace tav {

// "TAVViewTLVLog.hex" in the state folder.
std::filesystem::path messageLogPath();

// Name of a device error code as carried in byte 6 of a refused answer; "?" for unknown codes.
const char* deviceErrorName(uint8_t code);

// The line LogFrame writes, "\n" included: "[caption] 80 01 ... (name)".
std::string messageLogLine(std::span<const uint8_t> bytes, const std::string& caption);

// Appends one line for the frame. Silent when the file cannot be opened. Lines written from
// several threads at once stay whole.
void LogFrame(const uint8_t* bytes, size_t length, const std::string& caption);
void LogFrame(std::span<const uint8_t> bytes, const std::string& caption);

// Empties the log (at program start). Silent on failure.
void clearMessageLog();

}  // namespace tav
