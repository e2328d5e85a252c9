#pragma once
// What a scenario file describes: the devices' fixed properties and their starting state.
// Parsed from JSON (scenario.cpp); the built-in scenarios are JSON texts as well.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tavsim/device.h"
#include "tavsim/flash_bootloader.h"
#include "tavsim/serial_bootloader.h"
#include "tavsim/sim_frame.h"

namespace tavsim {

// A calendar time as the device clock keeps it.
struct DeviceTime {
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int dayOfWeek = 6;  // as the host set it; 0 … 6
};

struct ErrorEntry {
    uint16_t code = 0;
    uint8_t id = 0;
    uint8_t count = 0;
    std::array<uint8_t, 5> first{};  // hour, minute, day, month, year - 2000
    std::array<uint8_t, 5> last{};
};

// Area answers that describe no readable area, for the reader's checks.
enum class LogAreaFault {
    None,
    FlashEndBeforeStart,  // the flash area's end word lies before its first word
    FlashSlotTooSmall,    // a flash slot of 17 bytes, below the 18 of an entry
    FlashWidest,          // the widest area the answer can describe: words 0 … 0xFFFF,
                          // one 18-byte entry per block, so 511 blocks
    EepromSlotTooSmall,   // an EEPROM slot of 17 bytes
    EepromPastEnd,        // 255 slots of 255 bytes from 0xFF00, past the 64 KiB
};

// The logbook in the device's flash and EEPROM; entries are the 18-byte records.
struct LogbookModel {
    LogAreaFault fault = LogAreaFault::None;
    bool flashPresent = false;
    uint16_t flashFirstWord = 0x8000;
    uint16_t flashBlocks = 0;
    uint8_t entriesPerBlock = 10;
    uint8_t flashSlot = 32;
    std::vector<Bytes>
        flashEntries;  // 18 bytes each, filled block after block; empty: slot left erased
    bool eepromPresent = false;
    uint16_t eepromAddress = 0x0400;
    uint8_t eepromSlot = 24;
    uint8_t eepromSlots = 0;
    std::vector<Bytes> eepromEntries;
};

struct ConfigStructureModel {
    std::string name;
    Bytes data;
    bool writeProtected = false;  // overwritten only with write mode 3
};

struct ControllerModel {
    uint8_t address = 1;
    std::array<uint8_t, 6> ident{};  // BID, revision, CID, number, SW major, SW minor
    std::array<uint8_t, 6> processorId{};
    uint8_t powerMode = 1;  // 1 awake, 2 asleep …
    uint16_t pageSize = 256, appPages = 0;
    bool leadingFF = false;
    uint16_t configVersion = 0;
    std::vector<ConfigStructureModel> structures;
    std::optional<Bytes> rawImage;  // a stored image as it is (for broken directories)
    std::vector<ErrorEntry> errors;
    LogbookModel logbook;
    Bytes eeprom;          // other EEPROM contents from address 0
    FlashRoleModel flash;  // the page-flash bootloader's timing
    FlashFault flashFault;
};

struct UnsolicitedModel {
    uint32_t everyMs = 1000;
    SimFrame frame;
};

// The battery running down over time: the battery voltage falls from full to empty along a
// curve with a flat middle and a knee at the end, the battery current is a drain; both carry
// noise that depends only on the seed and the time, so runs repeat.
struct DischargeModel {
    uint16_t fullMv = 12600, emptyMv = 10500;
    uint32_t seconds = 36000;  // from full to empty
    uint16_t noiseMv = 10;
    int16_t currentMa = -250;
    uint16_t noiseMa = 8;
    uint64_t seed = 1;
    bool repeat = false;  // a fresh battery again after each run down (demonstrations)
};

struct LoggerModel {
    std::string name;
    char probeAnswer = 'W';
    uint32_t baud = 115200;
    bool usb = true;
    uint16_t vendor = 0x0547, product = 0x1002;
    uint8_t rs232Address = 3, usbAddress = 0x26;
    uint8_t firstAddress = 1, countA3 = 0;
    std::optional<uint8_t> count;  // reported count; default: controllers from the first on
    uint32_t wakeDelayMs = 1000;
    uint32_t restartMs = 1000;
    uint16_t releaseNumber = 0;
    DeviceTime clock;
    std::array<uint16_t, 3> voltage{};
    std::array<int16_t, 3> current{};
    std::optional<DischargeModel> discharge;
    uint16_t recordNumber = 0;
    bool recording = false;
    bool recordStatusWithoutStatusByte = false;
    uint32_t diskBlocks = 2048;
    std::map<uint8_t, uint32_t> deviceTimeMs;  // per command code
    std::vector<UnsolicitedModel> unsolicited;
    std::vector<ControllerModel> controllers;
};

struct ConverterModel {
    std::string name;
    uint32_t baud = 115200;
    uint8_t typeByte = 0x10;
    std::vector<std::string> forms{"canal"};  // one per switch-on, in turn
    uint32_t periodMs = 50;
    uint32_t keepAliveTimeoutMs = 1000;  // 0: the stream never times out
    std::vector<Bytes> canal, hex;       // records / raw blocks sent in turn
    std::vector<std::string> ascii;      // lines, sent with CR LF
    std::map<uint8_t, Bytes> blocks;     // configuration blocks by id
    // The serial bootloader that 'w', 'c', 'f' in a row wake; none: the letters are ignored.
    std::optional<SerialBootloaderModel> bootloader;
};

}  // namespace tavsim
