#pragma once
// The download worker: copies one recording (a contiguous run of sectors) from the logger's
// disk into a file on the PC, in blocks of 127 sectors with a shorter tail read. It writes
// to "<target>.part" and renames that to the target only when every byte arrived, so a file
// under the target's name is always whole; a stopped download leaves the ".part" file, which
// a resumed download continues.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tav {

class CancelFlag;
class Clock;
class SectorSource;
class Ui;
struct DiskFileItem;

inline constexpr uint32_t kDownloadBlockSectors = 127;
inline constexpr uint64_t kDownloadBlockBytes = 0xFE00;  // 127 * 512
// Blocks whose reads go to the disk in one transfer (each still a read of its own).
inline constexpr size_t kDownloadBlocksPerTransfer = 4;
inline constexpr int kDownloadReadTries = 4;
inline constexpr int kDownloadRetryPauseMs = 100;
inline constexpr uint64_t kDownloadReportBytes = 0x500000;

inline constexpr const char* kStatusCaption = "Statusmeldung";
inline constexpr const char* kCopyErrorCaption = "Fehler beim Kopieren";
inline constexpr const char* kNoFreeSpaceText = "Nicht genügend Speicherplatz auf dem Datenträger.";
inline constexpr const char* kAccessDeniedText =
    "%s kann nicht kopiert werden: Der Zugriff wurde verweigert. Die Quelldatei ist möglicherweise "
    "geöffnet";
inline constexpr const char* kReadRetriesText =
    "Download unvollständig. Verbindung wurde unterbrochen... Retries to read: 4";
inline constexpr const char* kDiskFullText = "No space left on device!";
inline constexpr const char* kPartSuffix = ".part";

struct DownloadRequest {
    uint64_t firstSector = 0;
    uint64_t size = 0;  // bytes
    std::filesystem::path target;
    std::string name;  // shown in the progress text
};

// Where a download stands, for a progress line; rate in MB/s as the progress text shows it.
struct DownloadProgress {
    uint64_t done = 0;
    uint64_t total = 0;
    double megabytesPerSecond = 0;
    std::string text;
};

struct DownloadOptions {
    Ui* ui = nullptr;          // messages and the progress window; may be null
    bool progressToUi = true;  // false: progress only through onProgress
    Clock* clock = nullptr;
    const CancelFlag* cancel = nullptr;  // besides the Ui's cancel button
    // Continue "<target>.part" when its last whole block equals the disk's.
    bool resume = false;
    int fileNumber = 1;  // for "[n/m]" in the progress text when fileCount > 1
    int fileCount = 1;
    // Free bytes for the user in a folder; nullopt when unknown. Default: the file system's.
    std::function<std::optional<uint64_t>(const std::filesystem::path& folder)> freeSpace;
    std::function<void(const DownloadProgress&)> onProgress;
};

enum class DownloadStatus {
    Complete,
    Cancelled,
    ReadFailed,      // four reads in a row failed
    NoSpace,         // too little room before the start, or the disk filled while writing
    OpenFailed,      // the ".part" file cannot be made
    WriteFailed,     // another write or rename error
    OutsideDisk,     // the run of sectors does not lie on the disk
    ResumeMismatch,  // the ".part" file is not the start of this recording
};

struct DownloadResult {
    DownloadStatus status = DownloadStatus::WriteFailed;
    uint64_t written = 0;  // bytes now in the ".part" file or the target
    std::string message;   // empty when Complete
};

DownloadResult DownloadToFile(SectorSource& disk, const DownloadRequest& request,
                              const DownloadOptions& options);

// The request for a file of the list; OutsideDisk-checked by DownloadToFile.
DownloadRequest RequestFor(const DiskFileItem& item, const std::filesystem::path& target);

// Single-file save: ".TV3" appended unless the chosen name already contains it.
std::filesystem::path SingleFileTarget(const std::filesystem::path& chosen);
// Folder copy: "[BASE_]NAME.TV3" in `folder`, NAME the file's name without extension, made
// safe so that it stays inside the folder.
std::filesystem::path FolderTarget(const std::filesystem::path& folder, const std::string& base,
                                   const DiskFileItem& item);
std::filesystem::path PartPath(const std::filesystem::path& target);
// Two files of one copy that would end under the same name (RC000001.TAV and RC000001.LOG
// both give RC000001.TV3): a message naming them, or empty when every target is distinct.
std::string SharedTargets(const std::vector<DownloadRequest>& requests);

// Free bytes available to the user in `folder` (statvfs, GetDiskFreeSpaceExA on Windows).
std::optional<uint64_t> FreeSpaceFor(const std::filesystem::path& folder);

}  // namespace tav
