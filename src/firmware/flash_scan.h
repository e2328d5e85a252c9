#pragma once
// The bus scan of command-line flashing: every bus address is asked with Ping; an address
// that answers is identified (processor id and running mode, board, controller, version) and
// becomes one entry of the list the user picks the controller to flash from.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "firmware/page_flash.h"
#include "protocol/device_model.h"
#include "protocol/link.h"

namespace tav {

inline constexpr uint8_t kFlashScanFirst = 0x00;
inline constexpr uint8_t kFlashScanLast = 0x3F;
// The enumeration start address: the default controller, and the limit of the short list.
inline constexpr uint8_t kEnumStartAddress = 0x20;

inline constexpr const char* kScanStopText = "Stop Scan";
inline constexpr const char* kScanRestartText = "ReStart Scan";
inline constexpr const char* kScanReadError = "Error in read ProzessorID or read CID,BID,SW";
inline constexpr const char* kShowAllFormat =
    "Show all controllers above 0x%X (ENUM_START_ADRESSE)";

struct FlashScanEntry {
    uint8_t address = 0;
    bool identified = false;  // processor id and identification were read
    bool isDefault = false;   // the default entry of an address that did not answer
    std::array<uint8_t, 6> processorId{};
    IdentificationRecord ident;
    std::string line;  // the list text
};

// "Stop Scan [0x%2.2X]".
std::string ScanStopText(uint8_t address);
// "Application" (mode 1), "Bootloader" (mode 2), else "0x%X".
std::string RunningModeText(uint8_t mode);
// The list text of an entry from its fields.
std::string FlashScanLine(const FlashScanEntry& entry);

struct FlashScanOptions {
    uint8_t first = kFlashScanFirst;
    uint8_t last = kFlashScanLast;
    // Adds "DefaultID:0x20  No Controller found" when 0x20 does not answer.
    bool defaultEntry = false;
};

struct FlashScanCallbacks {
    std::function<void(uint8_t address)> scanning;  // before each address is asked
    std::function<void(const FlashScanEntry&)> found;
};

// Asks every address of the range except the link's own, reading `stop` before each one.
// Returns false when it was stopped.
bool ScanForFlash(Link& link, const FlashScanOptions& options, const std::atomic<bool>& stop,
                  const FlashScanCallbacks& callbacks);

// The update item of a chosen entry: the address, and the identification when it was read
// (command-line flashing takes what the controller reports anyway).
void FillFlashItem(const FlashScanEntry& entry, UpdateItem& item);

}  // namespace tav
