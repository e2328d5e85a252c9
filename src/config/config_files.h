#pragma once
// Configuration files: one ".idc" for a whole converter, or one ".idc" per controller of a
// logger plus a project file ".idp" that lists them; the standard configuration remembered in
// "TAVview.ini", the configuration embedded in a description table, and the factory reset.
// Every file is written whole or not at all (temporary file, then rename).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/transfer.h"

namespace tav {

class Ui;
class Clock;
struct Link;

namespace fs = std::filesystem;

// The moment a load stamps into "HW_INFO"/"HW_INFO1". A field that cannot be determined is
// written as 0 (date) or 0xFF (time).
struct LocalStamp {
    int year = 0, month = 0, day = 0;
    int hour = 0xFF, minute = 0xFF, second = 0xFF;
    static LocalStamp now();
};

// Single-device format (kinds 1 and 2).
bool SaveSingleDevice(const DeviceConfig& device, const fs::path& path, Ui* ui);
bool LoadSingleDevice(DeviceConfig& device, const fs::path& path, Ui* ui,
                      std::optional<LocalStamp> stamp = std::nullopt);

// Per-controller format (kind 3). The controller files go next to `chosen`; their paths are
// appended to the project file (`chosen` with the extension ".idp"). Returns the files written.
std::vector<fs::path> SaveControllers(const DeviceConfig& device, const fs::path& chosen, Ui* ui);
// The controller file name for a typed name ("%.2d%.2d_%.2d%.2d_%.4d_%s_%s.idc").
std::string ControllerFileName(const ControllerConfig& controller, const std::string& typed);
// Collects the files that match a controller of the device into a combined load file (a new
// temporary file) and applies it. False when nothing could be applied.
bool LoadControllers(DeviceConfig& device, const std::vector<fs::path>& files, Ui* ui);
// Applies the sections "<----...Controller%d...---->" of a combined load file, then removes
// the file. Returns the number of controllers whose structures were taken.
int ApplyControllerSections(DeviceConfig& device, const fs::path& combined, Ui* ui);
// The lines of a project file: the paths of its controller files.
std::optional<std::vector<fs::path>> ReadProjectFile(const fs::path& project);

// Loads a configuration file of either format into the document: ".idp" loads the project's
// controller files, ".idc" the single-device file or (for kind 3) one controller file.
bool LoadConfigurationFile(DeviceConfig& device, const fs::path& path, Ui* ui,
                           std::optional<LocalStamp> stamp = std::nullopt);
// Saves in the device kind's format; returns the files written.
std::vector<fs::path> SaveConfiguration(const DeviceConfig& device, const fs::path& path, Ui* ui);

// The standard configuration: section "Standard", key "Konfiguration" of "TAVview.ini" in the
// program folder.
fs::path ProgramSettingsFile();
std::string StandardConfigurationPath();
// Loads the project; remembers it as the standard when it differs from the stored one.
bool LoadStandardConfiguration(DeviceConfig& device, const fs::path& project, Ui* ui);

// The configuration file embedded in the description table, loaded as a single-device file.
bool LoadTableConfiguration(DeviceConfig& device, Ui* ui,
                            std::optional<LocalStamp> stamp = std::nullopt);

// Asks, sets the controller to its factory configuration and restarts the device.
bool FactoryReset(Link* link, const ControllerConfig& controller, Ui* ui, Clock* clock,
                  const std::function<void()>& closeAllLinks);

inline constexpr const char* kCombinedSectionFormat =
    "<---------------------------------Controller%d--------------------------------->";

}  // namespace tav
