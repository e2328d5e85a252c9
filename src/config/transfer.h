#pragma once
// A controller's configuration image: reading it, splitting it into named structures, joining
// the structures again and writing them back, the check of the description format before a
// write, the handling of an image that cannot be parsed, and the device restart afterwards.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/identity.h"
#include "protocol/device_model.h"
#include "protocol/enumeration.h"

namespace tav::config {
struct DescriptionTable;
}

namespace tav {

struct Link;
class Ui;
class Clock;
class EventSink;

inline constexpr size_t kConfigImageMax = 4096;
inline constexpr size_t kStructureDataMax = 5120;
inline constexpr uint32_t kStructureFromImage = 6;
inline constexpr uint8_t kWriteModeNormal = 2;
inline constexpr uint8_t kWriteModeAll = 3;  // also overwrites write-protected areas

// What a device is, decided once from what the search learned about it:
//  1 a converter of the single-byte protocol (no structure directory),
//  2 a converter of the framed protocol (one controller with a directory),
//  3 a logger with several controllers (one configuration file per controller).
enum class DeviceKind { Unknown = 0, SingleByteConverter = 1, FramedConverter = 2, Logger = 3 };
DeviceKind DecideDeviceKind(const DeviceRecord& device);

// One named structure of a controller's image.
struct DeviceStructure {
    std::string name;           // from the directory; matches description tables and files
    std::string kindText;       // "DEVICE" marks a controller's identity structure
    std::vector<uint8_t> data;  // the valid data bytes (at most kStructureDataMax)
    uint32_t start = 0;         // position of the data within the image
    uint32_t kind = kStructureFromImage;
    bool modified = false;  // changed in the program and not written yet
    bool shown = true;      // has a row in the device tree

    // The row text of the device tree: the name and "*" while modified.
    std::string label() const { return modified ? name + "*" : name; }
};

// The configuration of one controller as the document keeps it.
struct ControllerConfig {
    uint8_t cid = 0;
    IdentificationRecord ident;
    bool identRead = false;
    uint32_t configLength = 0;  // as reported, at most kConfigImageMax
    uint16_t configVersion = 0;
    std::vector<uint8_t> image;        // kConfigImageMax bytes once read
    std::vector<uint8_t> imageAsRead;  // the copy kept before parsing
    std::vector<DeviceStructure> structures;
    bool configRead = false;

    // The controller's name in configuration files: the kind text of its first structure.
    std::string name() const { return structures.empty() ? std::string() : structures[0].kindText; }
    // The device's data-format version, as its identity carries it: software version major
    // and minor, and the configuration version as the build.
    DataFormatVersion dataFormat() const {
        return DataFormatVersion::make(ident.softwareMajor, ident.softwareMinor, configVersion);
    }
    bool anyModified() const;
};

// A structure of the description table as the configuration files and views see it: its key
// name (structure record offset 3) and its display name (offset 99), which names the
// controller structure that holds its bytes.
struct DescribedStructure {
    std::string name;
    std::string display;
};

// The configuration side of the document for one device.
struct DeviceConfig {
    uint32_t port = 0;
    DeviceKind kind = DeviceKind::Unknown;
    std::vector<ControllerConfig> controllers;  // in the order of the device tree
    std::vector<DescribedStructure> described;  // from the description table, may be empty
    DataFormatVersion pcFormat;                 // of the loaded description table; 0 = none
    std::shared_ptr<const config::DescriptionTable> table;  // null when none was found
    std::string tableProblem;  // why the newest bundle could not be used, for the user
    std::string offlineName;

    // The device name: the name of its first controller structure (without "*").
    std::string deviceName() const;
    ControllerConfig* controller(uint8_t cid);
    // The controller structure that holds a described structure's bytes (display name first,
    // then the key name), or null.
    DeviceStructure* holderOf(const DescribedStructure& d);
    const DeviceStructure* holderOf(const DescribedStructure& d) const;
};

// Finds and loads the description table after a read; returns the table's data-format version
// (0 when none was found) and fills the table and the described structures.
using DescriptionFinder =
    std::function<DataFormatVersion(const std::string& deviceName, DeviceConfig& device)>;
// The program's finder: the newest bundle first, then "<device>.imt" in the program folder.
DataFormatVersion FindTableForDevice(const std::string& deviceName, DeviceConfig& device);

struct TransferContext {
    Ui* ui = nullptr;        // messages and questions; null answers No and shows nothing
    Clock* clock = nullptr;  // null: the link's clock
    DeviceKind kind = DeviceKind::Logger;
};

// Splits `image` into structures (appended to `out`). Only the first `bytesRead` bytes (what
// the controller sent) are looked at, and every structure must lie between the length field
// and the directory. False when the image cannot be parsed; the unreadable-image handling is
// then up to the caller (ReadConfiguration does it).
bool ParseConfigImage(const std::vector<uint8_t>& image, std::vector<DeviceStructure>& out,
                      DeviceKind kind = DeviceKind::Logger, size_t bytesRead = SIZE_MAX);

// Offers the diagnostic image "LG7_ConfigurationCID0x%2.2X.info" in the state folder and
// a reset to the factory configuration. `link` may be null (no connection).
void HandleUnreadableImage(Link* link, const ControllerConfig& controller, Ui* ui);

// Reads length, image and structures of one controller. True when the image was read and
// parsed (or the controller reports length 0).
bool ReadConfiguration(Link* link, ControllerConfig& controller, const TransferContext& ctx);

// Check before a write (`writing`) or on its own: true when the write may go on.
bool CheckDataFormat(bool haveStructures, DataFormatVersion pc, DataFormatVersion device,
                     bool writing, Ui* ui);
// The check for a whole device, once before its write. One description table describes every
// controller of a device, while each controller reports its own software version, so the
// device counts as consistent when one of its controllers has the table's format (the one the
// table was made for); the other controllers' versions say nothing about the table. Otherwise
// the warning shows the format of the device's first controller with structures.
bool CheckDataFormat(const DeviceConfig& device, bool writing, Ui* ui);

// The write image: 16-bit total length (counting itself) and the structures' data in order,
// or the raw image when there are no structures. nullopt when it would exceed 4096 bytes.
std::optional<std::vector<uint8_t>> GetConfigData(const ControllerConfig& controller);

// One controller to write and the link that reaches it.
struct WriteEntry {
    ControllerConfig* controller = nullptr;
    Link* link = nullptr;
};

struct WriteOptions {
    Ui* ui = nullptr;
    Clock* clock = nullptr;
    bool writeAll = false;  // write mode 3 after the warning
    bool showProgress = true;
    bool restart = true;  // restart the device afterwards when a link is live
    // Closes every link so that the connection manager finds the device again (step 3 of the
    // restart bar).
    std::function<void()> closeAllLinks;
};

struct WriteResult {
    std::vector<uint8_t> failed;  // CIDs whose write failed
    bool restarted = false;
};

WriteResult WriteConfiguration(const std::vector<WriteEntry>& entries, const WriteOptions& options);

// The restart of a device after a write or a factory reset: the 5-step bar, the timer event
// and the closing of all links at step 3.
void RestartDevice(Link& link, Ui* ui, Clock* clock, const std::function<void()>& closeAllLinks);

// Sends the factory configuration to one controller (the question is the caller's).
bool SetDefaultConfiguration(Link* link, uint8_t cid, Ui* ui);

inline constexpr const char* kRestartText =
    "...in 5 Sekunden. Alle Verbindungen werden getrennt\r\nund automatisch wiederhergestellt.";

// The configurations of every device found, filled during the enumeration. The connection
// manager's enumeration runs on its worker; readers take copies.
class ConfigStore final : public ControllerConfigReader {
public:
    explicit ConfigStore(TransferContext ctx = {}) : m_ctx(ctx), m_finder(FindTableForDevice) {}
    void setDescriptionFinder(DescriptionFinder finder) { m_finder = std::move(finder); }
    void setContext(TransferContext ctx) { m_ctx = ctx; }

    // ControllerConfigReader: reads the controller's configuration into the store.
    bool readConfiguration(Link& link, ControllerRecord& controller) override;

    // The configuration of the device on `port` with the kind decided from `device`; the
    // description table is looked up once the device's first structure is known.
    std::optional<DeviceConfig> device(const DeviceRecord& record) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    TransferContext m_ctx;
    DescriptionFinder m_finder;
    std::map<std::pair<uint32_t, uint8_t>, ControllerConfig> m_controllers;
    mutable std::set<std::string> m_reported;  // table problems the user has been told
};

}  // namespace tav
