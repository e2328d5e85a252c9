#pragma once
// The list of serial ports from which the connection list is built: every port backed by real
// hardware, the extra ports named in the settings or on the command line (simulator
// pseudo-terminals), and one USB entry at the end.
//
// Port numbers 1..255 stand for the serial ports (the settings key "PortScan"/"COM%d" uses
// them), so a port must keep its number from one start to the next. On Linux the number
// follows from the kernel name alone, not from what else is plugged in:
//   ttyS<n>    -> n + 1     (1..64, the usual COM1 = ttyS0)
//   ttyUSB<n>  -> 65 + n    (65..128)
//   ttyACM<n>  -> 129 + n   (129..192)
// Any other name, an index beyond its range, and the extra ports take the lowest free number
// from 193 upwards, then the lowest free one below; hardware names are handed out in natural
// order (ttyAMA2 before ttyAMA10) and extra ports in the order given. Ports beyond 255 are
// left out. On Windows COM<n> keeps n.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

// Every connection number above 255 is the USB connection; this is the one the list uses.
inline constexpr uint32_t kUsbPortNumber = 256;

struct SerialPortEntry {
    std::string description;  // "USB" for the USB entry
    uint32_t number = 0;      // 1..255, or kUsbPortNumber
    std::string device;       // OS name ("/dev/ttyUSB0", "COM3"); empty for USB
};

struct ExtraPort {
    std::string device;
    std::string description;  // empty: "Extra"
};

// The port-name test: longer than three characters, "COM" (exact case), then only decimal
// digits; the number must name a serial port (1..255).
bool ParseComPortName(std::string_view name, uint32_t* number);

class CSerialEnum {
public:
    // Linux: `sysRoot` holds class/tty and the device tree, `devRoot` the device files.
    // Tests point both into a temporary folder.
    explicit CSerialEnum(std::filesystem::path sysRoot = "/sys",
                         std::filesystem::path devRoot = "/dev");

    // The serial ports backed by hardware, ordered by number.
    std::vector<SerialPortEntry> HardwarePorts() const;

    // The connection list: hardware ports, then the extra ports, then "USB" (256). Writes the
    // ports found to the trace log.
    std::vector<SerialPortEntry> BuildList(const std::vector<ExtraPort>& extras = {}) const;

    // The number a kernel tty name asks for (0 when it has no fixed one).
    static uint32_t FixedNumberFor(std::string_view ttyName);

private:
    std::filesystem::path m_sysRoot;
    std::filesystem::path m_devRoot;
};

}  // namespace tav
