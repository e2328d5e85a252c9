#pragma once
// The update manager without its window: the table of a device's controllers with the firmware
// file found for each, the checks before a run, the run itself (driven by tick() from the
// dialog's timer or tavctl's loop, the device work done on the connection's worker), the
// release-number and standby broadcasts at its end, and the text export of the table.
//
// Threads: every call of CUpdateManager comes from one thread (the window's, or tavctl's loop
// for this device). Everything that talks to the device runs as a job on the UpdateWorker, one
// job at a time, so that only one thread ever uses the link. tick() reads what a job wrote only
// after the job has finished, through atomics.
//
// Rules kept throughout:
//  - a row is shown ready only when its controller was written and verified (or when it had
//    nothing to do: no file, or the file "-");
//  - the image is read (from the update folder or the bundle) into a private copy before the
//    job is handed over, so that a file or bundle that vanishes during a run ends that row with
//    an error, never with a half-read image;
//  - a failed row ends the run: no further controller is touched and no release number is
//    written;
//  - cancel is honoured between items and, through CPageFlash, between pages.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/ui.h"
#include "firmware/page_flash.h"
#include "protocol/device_model.h"
#include "protocol/link.h"

namespace tav {

// ---- names and file naming -------------------------------------------------------------------

// Row states: the icon of a row and its word in the text export.
enum UpdateRowState : int {
    kRowEmpty = 0,
    kRowDoing = 1,
    kRowReady = 2,
    kRowError = 3,
    kRowChip = 4,
    kRowUnknown = 5,
};

// "[Empty]", "[Doing]", "[Ready]", "[Error]", "[Chip ]", "[?    ]"; "[?    ]" for other values.
const char* RowStateWord(int state);

// Board names by board id (identification byte 0); "?" for others.
const char* BoardName(uint8_t boardId);
// Controller names by controller id (identification byte 2); "?" for others. "XC886" only for
// the scan dialog.
const char* ControllerName(uint8_t controllerId, bool scanDialog = false);

// "%2.2X%2.2X_%2.2X%2.2X" of board id, board revision, controller id, controller number.
std::string FirmwarePrefix(const std::array<uint8_t, 6>& ident);
// The extension a firmware file of this controller id has: "." for 0 (any), ".hex", ".bin",
// ".bst", ".rbf"; nullopt when there is no rule.
std::optional<std::string> FirmwareExtension(uint8_t controllerId);
// The version in characters 10 to 13 of a file name (four hexadecimal digits); nullopt when
// the name is shorter than 14 characters or any of the four is no hexadecimal digit.
std::optional<uint16_t> FirmwareFileVersion(std::string_view fileName);

// Where FindFirmwareFile looks.
struct FirmwareSearch {
    bool useFolder = false;        // the update folder instead of the newest bundle
    std::filesystem::path folder;  // the update folder
    std::filesystem::path bundle;  // the newest bundle; empty: none
};

struct FirmwareFile {
    // Folder: the full path. Bundle: the member's name.
    std::string name;
    uint16_t version = 0;
    bool inBundle = false;
};

// Message for a controller id without an extension rule (stop icon), with the prefix.
inline constexpr const char* kUnknownControllerFormat = "Unknown controller ID and extension\n\n%s";

// 1 with the file of the highest version (above 0) whose name starts with the controller's
// prefix (letter case ignored) and ends with its extension; ties keep the first in name
// order. 0 when none (a controller id without an extension rule shows
// kUnknownControllerFormat through `ui` first).
int FindFirmwareFile(const std::array<uint8_t, 6>& ident, const FirmwareSearch& where, Ui& ui,
                     FirmwareFile& found);

// The release number in a bundle's name ("TAVview_0012.imz" → 12); nullopt when the four
// characters after "TAVview_" are not digits.
std::optional<uint16_t> BundleReleaseNumber(const std::filesystem::path& bundle);

// ---- texts -----------------------------------------------------------------------------------

inline constexpr const char* kColumnTitles[5] = {"Nr", "Version.Aktuell", "Version.Neu", "BID+BR#",
                                                 "CID+C#"};
inline constexpr int kColumnWidths[5] = {48, 110, 110, 100, 120};
inline constexpr const char* kNoVersionFormat =
    "Update nicht möglich!\nDer Controller 0x%s enthält keine Versions-Information.\nBitte "
    "Datenlogger neu starten!";
inline constexpr const char* kErrorCaption = "Fehler";
inline constexpr const char* kStartQuestion =
    "Wollen sie den Firmware-Update-Vorgang wirklich starten?";
inline constexpr const char* kStartCaption = "Update starten";
inline constexpr const char* kManualStartFormat =
    "Wollen sie den Firmware-Update-Vorgang wirklich starten?\n\n[%s,%s]\n[%s]";
inline constexpr const char* kManualFileFilter =
    "Firmware (*.hex)|*.hex|Tessaro Spezifikationstabelle (*.imt)|*.imt|FPSLIC device "
    "(*.bst)|*.bst|Binärdatei (*.bin)|*.bin|Cyclone (*.rbf)|*.rbf|Alle (*.*)|*.*|";
inline constexpr const char* kStandbyDone =
    "Datenlogger erfolgreich upgedatet!\n\nGerät wird in den Standby geschaltet!";
inline constexpr const char* kStandbyIncomplete =
    "Datenlogger unvollständig upgedatet!\n\nGerät wird in den Standby geschaltet!";
inline constexpr const char* kExportHeaderFormat =
    "%7s %4s %17s %13s %18s %21s    [Path](Fehler)\n";
inline constexpr const char* kExportLineFormat = "%7s %4s %17s %13s %18s %21s    [%s](%s)\n";
inline constexpr const char* kExportRule =
    "---------------------------------------------------------";

// Status texts of rows that failed outside CPageFlash.
inline constexpr const char* kNoBootloaderLinkText =
    "UpdateViaBootloader: the serial bootloader link is not available in this program";
inline constexpr const char* kFileUnreadableFormat = "Firmware file cannot be read: %s (%s)";
inline constexpr const char* kNoIdentAfterText =
    "CLG7_API_GetCIDBIDSW: the controller did not identify itself after the update";
inline constexpr const char* kNoProtocolText = "The connection has no device protocol";

// ---- the worker and the bootloader seam ------------------------------------------------------

// Runs the device work of a run on the thread that owns the connection, one job after the
// other, in the order posted. Nothing else may use the connection while a run goes on: in the
// program, the connection manager's worker is paused for the run (its pause flag, then wait for
// its paused flag) and the run's jobs go to a ThreadUpdateWorker, or the jobs are served by the
// connection's own worker.
class UpdateWorker {
public:
    virtual ~UpdateWorker() = default;
    // Returns at once; `job` runs later on the worker's thread.
    virtual void post(std::function<void()> job) = 0;
};

// A thread of its own (tavctl: one per connection; tests). The destructor waits for the jobs
// posted so far.
class ThreadUpdateWorker final : public UpdateWorker {
public:
    ThreadUpdateWorker();
    ~ThreadUpdateWorker() override;
    void post(std::function<void()> job) override;

private:
    void run();
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};

// Runs each job at once on the caller's thread (single-threaded tools and tests).
class InlineUpdateWorker final : public UpdateWorker {
public:
    void post(std::function<void()> job) override { job(); }
};

// What the serial bootloader link gets for one device of protocol state 1 or 2.
struct BootloaderJob {
    Link& link;
    uint32_t port = 0;        // connection port number
    uint32_t baud = 0;        // the connection's rate
    uint32_t deviceType = 0;  // the connection's device type byte
    int mode = 0;             // 0 from the update manager
    UpdateItem& item;         // status and status text are set by the link
    std::string fileName;     // the private copy of the firmware file
    Ui& ui;
    std::string* note = nullptr;  // a remark for the row (shown beside its state)
};
// 1 when the device was flashed; on 0 the item's status text says why. The default fails the
// row with kNoBootloaderLinkText; the program sets UpdateViaBootloader here.
using BootloaderUpdate = std::function<int(const BootloaderJob&)>;

// ---- the table and the run -------------------------------------------------------------------

struct UpdateSettings {
    // Files from `updateFolder` instead of the newest bundle; also skips the version check at
    // the start and the release number at the end.
    bool useUpdateFolder = false;
    std::filesystem::path updateFolder;
    // Show (and apply) a new version only when it is higher than the current one; also skips
    // the release number at the end.
    bool newerOnly = false;
    // Where the newest bundle is looked for; empty: the program folder.
    std::filesystem::path bundleFolder;
};

struct UpdateRow {
    uint8_t address = 0;
    bool hasIdent = false;  // false: no identification record ("-")
    std::array<uint8_t, 6> ident{};
    std::string fileName;  // empty: no file; "-": skipped; else path or bundle member
    bool fileInBundle = false;
    uint16_t fileVersion = 0;
    bool hasFileVersion = false;  // false: the new version column shows "-"
    int state = kRowUnknown;
    std::string errorText;  // the failed step, or why the row ended as it did
    std::string note;       // remarks that are no error (e.g. no restart wait)
};

// Where a run stands, for the progress bar and tavctl's line.
struct UpdateProgress {
    int itemsDone = 0;
    int itemsTotal = 0;
    int currentRow = -1;  // the row being worked on, -1 when none
    int64_t pagesDone = 0;
    int64_t pagesTotal = 0;
    double itemSeconds = 0;  // time spent on the current item
    std::string stepText;    // what the current item is doing
};

class CUpdateManager {
public:
    // `ui` shows the messages of the run (from the worker's thread too: it must be safe there);
    // `clock` paces the waits (null: the link's clock).
    explicit CUpdateManager(Ui& ui, Clock* clock = nullptr);
    // A job still running is cancelled and waited for (it must be able to finish: a worker set
    // with setWorker must outlive the manager and keep serving).
    ~CUpdateManager();
    CUpdateManager(const CUpdateManager&) = delete;
    CUpdateManager& operator=(const CUpdateManager&) = delete;

    void setSettings(const UpdateSettings& settings) { m_Settings = settings; }
    const UpdateSettings& settings() const { return m_Settings; }
    // The worker of the connection; none: a ThreadUpdateWorker of the manager's own.
    void setWorker(UpdateWorker* worker) { m_pWorker = worker; }
    // The serial bootloader link for devices of protocol state 1 or 2.
    void setBootloaderUpdate(BootloaderUpdate update) { m_BootloaderUpdate = std::move(update); }
    // Bootloader key and C16x loader of the page flashing.
    void setPageFlashOptions(const UpdateOptions& options) { m_FlashOptions = options; }

    // Fills the table from a device and the link that reaches it; finds the file of every row.
    // Ignored while a run goes on (as FindFiles and SetRowFile).
    void Fill(const DeviceRecord& device, Link& link);
    // Finds the files again (after the settings changed).
    void FindFiles();
    // A file chosen by hand for one row ("Firmware..."); its version is taken from its name
    // when it has one. False for a row index out of range.
    bool SetRowFile(size_t row, const std::string& fileName);
    // The confirmation for a run of that row alone.
    std::string ManualStartText(size_t row) const;

    const std::vector<UpdateRow>& rows() const { return m_Rows; }
    // The five column texts of a row.
    std::array<std::string, 5> Columns(size_t row) const;
    // The table as text, ending with `title`, a blank line, the rule and two blank lines.
    std::string ExportText(const std::string& title) const;
    // The newest bundle found by Fill (empty: none) and its release number.
    const std::filesystem::path& bundle() const { return m_Bundle; }
    std::optional<uint16_t> bundleRelease() const { return m_BundleRelease; }
    uint16_t releaseBefore() const { return m_ReleaseBefore; }

    // The start checks: "" when a run may start, else the message that stops it.
    std::string StartBlocker() const;
    enum class StartResult { Empty, Blocked, Declined, Started };
    // The "Update" button: the checks (the blocking message is shown), the question, the run.
    StartResult Start();
    // The same for one row (the manual file): only that row is run, after kManualStartFormat.
    StartResult StartRow(size_t row);
    // Starts the run without the question (the caller asked already). False when empty or
    // blocked (nothing is shown).
    bool BeginRun();

    // One timer tick; true while the run goes on.
    bool tick();
    bool running() const { return m_Phase != Phase::Idle && m_Phase != Phase::Finished; }
    bool finished() const { return m_Phase == Phase::Finished; }
    // The run ended with an error row (or was cancelled).
    bool failed() const { return m_bFailed; }
    bool cancelledRun() const { return m_bCancelledRun; }
    // Stops after the current page (the row ends with an error) or before the next item.
    void cancel() { m_Cancel = true; }
    UpdateProgress progress() const;
    // The release number sent last during the run (0 at the start, the bundle's at the end);
    // nullopt when none was sent.
    std::optional<uint16_t> releaseSent() const;
    // True once the end of a USB run asks the dialog to close.
    bool closeRequested() const { return m_bCloseRequested; }

    // The per-item step that runs on the worker: the page flashing (protocol state 3) or the
    // serial bootloader link (1, 2), then the 4-second pause.
    void UpdateItem(tav::UpdateItem& item, const std::string& fileName);

private:
    enum class Phase { Idle, Opening, Items, Closing, Finished };
    class ItemUi;

    Clock& clock() const;
    UpdateWorker& worker();
    void findFile(UpdateRow& row, Ui& ui);
    bool handOver(size_t row);
    void finishItem(size_t row);
    void endRun();
    void postBroadcast(uint16_t release);
    void standby(bool ok);

    Ui& m_Ui;
    Clock* m_pClock;
    UpdateSettings m_Settings;
    UpdateWorker* m_pWorker = nullptr;
    std::unique_ptr<ThreadUpdateWorker> m_OwnWorker;
    BootloaderUpdate m_BootloaderUpdate;
    UpdateOptions m_FlashOptions;

    Link* m_pLink = nullptr;
    uint32_t m_nPort = 0;
    uint32_t m_nBaud = 0;
    uint32_t m_nProtocol = kProtocolNone;
    uint32_t m_nDeviceType = 0;
    uint16_t m_ReleaseBefore = 0;
    std::filesystem::path m_Bundle;
    std::optional<uint16_t> m_BundleRelease;
    std::vector<UpdateRow> m_Rows;

    // The run.
    Phase m_Phase = Phase::Idle;
    std::vector<size_t> m_RunRows;  // rows of this run, in order
    size_t m_nCurrent = 0;          // index into m_RunRows
    int m_nDone = 0;
    bool m_bFailed = false;
    bool m_bCancelledRun = false;
    std::atomic<bool> m_bCloseRequested{false};
    std::atomic<bool> m_Cancel{false};
    std::atomic<bool> m_JobBusy{false};
    std::atomic<int> m_LiveStatus{kUpdateNone};
    std::unique_ptr<tav::UpdateItem> m_pItem;
    std::filesystem::path m_StageDir;  // the private copy of the current item's file
    std::unique_ptr<ItemUi> m_pItemUi;
    std::string m_ItemNote;  // written by the job, read after it
    double m_ItemStartMs = 0;
    mutable std::mutex m_ReleaseMutex;
    std::optional<uint16_t> m_ReleaseSent;
};

}  // namespace tav
