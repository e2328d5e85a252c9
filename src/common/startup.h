#pragma once
// Start-up decisions of the desktop program, kept free of any window code so that tavview,
// tavctl and the tests share them.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tav {

class Profile;

namespace startup {

inline constexpr std::string_view kProgramTitle = "TAVview 2.0.39 vom 26.07.2010";
// The document template's string: title, (no file name), file type name, filter name,
// extension, registry type id and its readable name.
inline constexpr std::string_view kDocumentString =
    "TAVview 2.0.39 vom 26.07.2010\n\nTAVview\nTAVview setting (*.imz)\n.imz\n"
    "TAVview.Document\nTAVview setting";
inline constexpr std::string_view kDocumentName = "TAVview";
inline constexpr std::string_view kDocumentFilterName = "TAVview setting (*.imz)";
inline constexpr std::string_view kDocumentExtension = ".imz";
inline constexpr std::string_view kDocumentTypeId = "TAVview.Document";
inline constexpr std::string_view kDocumentTypeName = "TAVview setting";

inline constexpr std::string_view kMakerName = "Tessaro GmbH";
inline constexpr std::string_view kMakerTown = "Erlangen";
// The settings key: company, town and product, separated by single blanks.
inline constexpr std::string_view kCompanyKey = "Tessaro Erlangen TAVview";
// First line of every trace log.
inline constexpr std::string_view kTraceHeader = "Tessaro GmbH, Erlangen, TAVview\n";

inline constexpr std::string_view kAlreadyRunning = "TAVview läuft bereits.";
inline constexpr std::string_view kInstanceName = "TAVlin";
inline constexpr std::string_view kTraceMarker = "TessaroDebug.txt";
inline constexpr std::string_view kMessageLogName = "TAVViewTLVLog.hex";

// Settings read at start-up and edited in the settings dialog.
inline constexpr std::string_view kSectionSetting = "Setting";
inline constexpr std::string_view kKeyAutostart = "Autostart";
inline constexpr std::string_view kSectionSonstige = "Sonstige";
inline constexpr std::string_view kKeyShowHwInfo = "ShowHWINFO";
inline constexpr std::string_view kNoRegistryText = "Error: NULL pointer to registry";
inline constexpr std::string_view kNoRegistryCaption = "Error";

// ---- single instance ------------------------------------------------------------------------

// Holds the lock for as long as it lives (the OS drops it when the process ends).
class SingleInstanceGuard {
public:
    SingleInstanceGuard() = default;
    explicit SingleInstanceGuard(int fd) : m_fd(fd) {}
    SingleInstanceGuard(SingleInstanceGuard&& o) noexcept : m_fd(o.m_fd) { o.m_fd = -1; }
    SingleInstanceGuard& operator=(SingleInstanceGuard&& o) noexcept;
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
    ~SingleInstanceGuard();
    bool held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

enum class InstanceStatus {
    Acquired,        // this is the only copy
    AlreadyRunning,  // another copy holds the lock: show kAlreadyRunning and exit with 0
    Unavailable,     // no lock file could be made; the Windows program went on in that case
};

struct SingleInstanceResult {
    InstanceStatus status = InstanceStatus::Unavailable;
    SingleInstanceGuard guard;
    std::string error;  // why the lock file could not be used (Unavailable)
};

// The folder of the lock file: $XDG_RUNTIME_DIR, else the state folder.
std::filesystem::path runtimeFolder();
std::filesystem::path lockFilePath(const std::filesystem::path& folder = {});
// Takes an exclusive lock on "TAVlin.lock" in `folder` (default runtimeFolder()).
SingleInstanceResult acquireSingleInstance(const std::filesystem::path& folder = {});

// ---- trace log and message log --------------------------------------------------------------

// Deletes the trace file, switches tracing on exactly when "TessaroDebug.txt" in
// `programFolder` can be opened for reading (a plain file; its content is never read) and
// then writes kTraceHeader. Call before any worker thread starts. Returns the switch.
bool startTraceLog(const std::filesystem::path& programFolder);

// Empties "TAVViewTLVLog.hex" in the state folder (creating it); false when impossible.
bool emptyMessageLog();

// ---- settings -------------------------------------------------------------------------------

// "Setting"/"Autostart" (default 1) and "Sonstige"/"ShowHWINFO" (default 0); a missing or
// unavailable store gives the defaults. Only the value 1 switches a setting on.
bool readAutostart(const Profile* profile);
bool readShowHwInfo(const Profile* profile);
// False when the store is missing or cannot be written (the dialog then shows
// kNoRegistryText for "Autostart").
bool writeAutostart(Profile* profile, bool on);
bool writeShowHwInfo(Profile* profile, bool on);

// ---- command line ---------------------------------------------------------------------------

enum class ArgumentAction {
    None,
    Bundle,
    Zip,
    Flash,
    ConfigAll,
    Experte,
    FlashLG7,
    FlashCGW,
    Konfig
};

// Exact letter case throughout: first a path whose extension is ".imz" (Bundle), then the
// whole words "Zip", "flash", "ConfigAll", "Experte", "FlashLG7", "FlashCGW", "Konfig".
ArgumentAction classifyArgument(std::string_view argument);
// The extension of the last path component, dot included ("" when there is none); both
// '/' and '\\' separate folders.
std::string_view pathExtension(std::string_view path);

// ---- program folder -------------------------------------------------------------------------

// Names of the firmware and configuration files that lie in the program folder (plain
// files only, sorted by name; the extension matches in any letter case, as Windows does).
struct ProgramFiles {
    std::vector<std::string> hex;  // ".hex"
    std::vector<std::string> imt;  // ".imt"
    std::vector<std::string> idc;  // ".idc"
};
ProgramFiles collectProgramFiles(const std::filesystem::path& programFolder);

// ---- device tree ----------------------------------------------------------------------------

// "HW_INFO1", "HW_INFO", "BSH_INFO" and "SW_INFO" (exact case) only when showHwInfo is on.
bool isSectionShown(std::string_view name, bool showHwInfo);

}  // namespace startup
}  // namespace tav
