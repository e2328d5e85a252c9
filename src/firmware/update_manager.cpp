/*
 * Finds the firmware file for each controller row of a device, stages a private copy of it and
 * flashes the rows one after another on a worker thread, driven by repeated calls to tick(). Fill
 * builds the rows and FindFiles picks their files; Start, StartRow or BeginRun choose the rows to
 * run and set the Opening phase. tick() then broadcasts release 0, hands each row to the worker
 * through handOver, collects it with finishItem, and lets endRun post the release number and
 * standby. Every posted job clears m_JobBusy as its last step, and tick() waits while that flag is
 * set, so only one job runs at a time.
 */
#include "firmware/update_manager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <random>

#include "bundle/bundle.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "protocol/cmd_broadcast.h"
#include "protocol/cmd_power.h"

namespace tav {

namespace fs = std::filesystem;

namespace {

// Messages of several devices' runs (tavctl runs them side by side) reach one Ui.
std::mutex g_uiMutex;

// Upper-cases byte by byte; the cast to unsigned char keeps bytes above 0x7F from reaching
// std::toupper as negative values.
std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool endsWithNoCase(std::string_view name, std::string_view ext) {
    return name.size() >= ext.size() && upper(name.substr(name.size() - ext.size())) == upper(ext);
}

// Reads the whole file into out; on false, why holds a short reason that handOver puts into the
// row's error text.
bool readWholeFile(const fs::path& path, std::vector<uint8_t>& out, std::string& why) {
    std::error_code ec;
    // Anything but a regular file, a folder included, is reported as missing; ec keeps the check
    // from throwing.
    if (!fs::is_regular_file(path, ec)) {
        why = "the file does not exist";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = "cannot open it";
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Only a bad stream counts as a read error.
    if (in.bad()) {
        why = "read error";
        return false;
    }
    return true;
}

bool writeWholeFile(const fs::path& path, const std::vector<uint8_t>& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // Closing before the check makes a failed final flush count as a failed write.
    out.close();
    return bool(out);
}

// A new folder of our own in the temporary folder.
std::optional<fs::path> makePrivateFolder() {
    // Tries up to 100 random names of 16 hex digits; create_directory returns false without an
    // error when the name already exists, so only a real error ends the search early.
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::random_device rd;
    std::mt19937_64 rng(rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            base / strformat("TAVviewUpdate%016llx", static_cast<unsigned long long>(rng()));
        if (fs::create_directory(candidate, ec)) {
            // The folder is limited to its owner; a failure of this call is not checked and the
            // folder is still used.
            fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, ec);
            return candidate;
        }
        if (ec) return std::nullopt;
    }
    return std::nullopt;
}

std::string bundleStatusText(BundleStatus status, const std::string& detail) {
    // A detail text from the bundle reader wins over the generic wording of the status.
    if (!detail.empty()) return detail;
    switch (status) {
        case BundleStatus::NotFound:
            return "not in the bundle";
        case BundleStatus::CannotOpen:
            return "the bundle cannot be read";
        case BundleStatus::OldFormat:
            return "old bundle format";
        case BundleStatus::Damaged:
            return "the bundle is damaged";
        case BundleStatus::BadCrc:
            return "the bundle's CRC does not match";
        case BundleStatus::Ok:
            break;
    }
    return "unknown";
}

}  // namespace

// ---- names and file naming -------------------------------------------------------------------

const char* RowStateWord(int state) {
    // Every word is seven characters wide, so the exported status column stays aligned.
    switch (state) {
        case kRowEmpty:
            return "[Empty]";
        case kRowDoing:
            return "[Doing]";
        case kRowReady:
            return "[Ready]";
        case kRowError:
            return "[Error]";
        case kRowChip:
            return "[Chip ]";
        default:
            return "[?    ]";
    }
}

const char* BoardName(uint8_t boardId) {
    // Several ids share the name USB; any id not listed reads "?".
    switch (boardId) {
        case 1:
            return "Power";
        case 2:
        case 6:
        case 7:
            return "USB";
        case 3:
            return "MOST";
        case 4:
            return "CAN";
        case 5:
            return "FlexRay";
        case 8:
            return "Remote";
        case 9:
            return "Ethernet";
        case 16:
            return "LGU";
        case 17:
            return "Uart2Can";
        case 20:
            return "MOST150";
        case 21:
            return "CANBRIX";
        case 22:
            return "CGW";
        default:
            return "?";
    }
}

const char* ControllerName(uint8_t controllerId, bool scanDialog) {
    switch (controllerId) {
        case 0:
            return "Device";
        case 1:
            return "AT90";
        case 2:
            return "USB Cypress";
        case 3:
            return "FPSLIC";
        case 4:
            return "Tiny";
        case 5:
            return "USB";
        case 6:
            return "BO-Bus";
        case 7:
            return "XC164";
        case 8:
            return "Cyclone";
        case 14:
            // Controller 14 is named only for the scan dialog; elsewhere it reads as unknown.
            return scanDialog ? "XC886" : "?";
        case 15:
            return "ZurIZO";
        default:
            return "?";
    }
}

std::string FirmwarePrefix(const std::array<uint8_t, 6>& ident) {
    // Uses ident bytes 0 to 3 as upper-case hex pairs; for example bytes 04 01 07 02 give
    // "0401_0702", nine characters, the prefix length that FindFirmwareFile compares.
    return strformat("%2.2X%2.2X_%2.2X%2.2X", ident[0], ident[1], ident[2], ident[3]);
}

std::optional<std::string> FirmwareExtension(uint8_t controllerId) {
    switch (controllerId) {
        case 0:
            // A lone "." makes the file search accept any extension for this controller.
            return std::string(".");
        case 1:
        case 4:
        case 7:
            return std::string(".hex");
        case 2:
            return std::string(".bin");
        case 3:
            return std::string(".bst");
        case 8:
        case 15:
            return std::string(".rbf");
        default:
            // No extension means an unknown controller, which FindFirmwareFile reports before
            // giving up.
            return std::nullopt;
    }
}

std::optional<uint16_t> FirmwareFileVersion(std::string_view fileName) {
    // The version is the four hex digits at positions 10 to 13, after the nine-character prefix
    // and one more character; for example "0401_0702_0123.hex" gives 0x0123. Shorter names or a
    // non-hex digit give no version.
    if (fileName.size() < 14) return std::nullopt;
    uint16_t v = 0;
    for (size_t i = 10; i < 14; ++i) {
        const char c = fileName[i];
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        const int d = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        v = uint16_t(v * 16 + d);
    }
    return v;
}

// Returns 1 and fills found with the highest-versioned matching file from the update folder or the
// bundle, or 0 when no match has a version above zero.
int FindFirmwareFile(const std::array<uint8_t, 6>& ident, const FirmwareSearch& where, Ui& ui,
                     FirmwareFile& found) {
    found = {};
    const std::string prefix = FirmwarePrefix(ident);
    const auto ext = FirmwareExtension(ident[2]);
    if (!ext) {
        ui.message(strformat(kUnknownControllerFormat, prefix.c_str()), {}, Icon::Stop);
        return 0;
    }
    const std::string wantedPrefix = upper(prefix);
    // The name of a file of this controller: its prefix, its version, its extension. The
    // extension also counts for bundle members: a bundle holds a bit stream's ".bsh" beside
    // its ".bst" under the same name.
    auto matches = [&](const std::string& name) {
        // Both the prefix and the extension are compared without regard to case.
        if (name.size() < 14 || upper(std::string_view(name).substr(0, 9)) != wantedPrefix)
            return false;
        return *ext == "." || endsWithNoCase(name, *ext);
    };
    std::vector<std::pair<std::string, std::string>> candidates;  // name, what to report
    if (where.useFolder) {
        std::error_code ec;
        // A folder that cannot be read, or an error while iterating, ends the listing quietly with
        // what was found so far.
        for (fs::directory_iterator it(where.folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            if (!it->is_regular_file(typeError)) continue;
            const std::string name = it->path().filename().string();
            if (matches(name)) candidates.emplace_back(name, it->path().string());
        }
        // The Windows file search returns names in order; keep that, so ties are stable.
        std::sort(candidates.begin(), candidates.end());
    } else {
        // Without a bundle there is nothing to search, and nothing is reported.
        if (where.bundle.empty()) return 0;
        BundleDirectory dir;
        std::string error;
        if (ReadBundleDirectory(where.bundle, dir, &error) != BundleStatus::Ok) {
            trace::write("FindFirmwareFile: " + error + "\n");
            return 0;
        }
        for (const auto& m : dir.members)
            if (matches(m.name)) candidates.emplace_back(m.name, m.name);
    }
    for (const auto& [name, report] : candidates) {
        const auto v = FirmwareFileVersion(name);
        // Only a strictly higher version replaces the choice, so among equal versions the first
        // name in sorted order wins; version 0 is never chosen.
        if (!v || *v == 0 || *v <= found.version) continue;
        found.name = report;
        found.version = *v;
        // inBundle tells handOver whether found.name is a bundle member name or a path.
        found.inBundle = !where.useFolder;
    }
    return found.version > 0 ? 1 : 0;
}

std::optional<uint16_t> BundleReleaseNumber(const fs::path& bundle) {
    const std::string name = bundle.filename().string();
    // The name must start with "TAVVIEW_" in any case and go on with four decimal digits; for
    // example "TAVview_0412" gives 412.
    if (name.size() < 12 || upper(std::string_view(name).substr(0, 8)) != "TAVVIEW_")
        return std::nullopt;
    int v = 0;
    for (size_t i = 8; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
        v = v * 10 + (name[i] - '0');
    }
    return uint16_t(v);
}

// ---- worker ----------------------------------------------------------------------------------

ThreadUpdateWorker::ThreadUpdateWorker() : m_thread([this] { run(); }) {}

// The stop flag is set under the lock, so run() cannot miss it between its check and its wait;
// run() drains the queue before returning, so join waits for every posted job.
ThreadUpdateWorker::~ThreadUpdateWorker() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

void ThreadUpdateWorker::post(std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_cv.notify_all();
}

void ThreadUpdateWorker::run() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_cv.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
            if (m_jobs.empty()) return;  // stopped, and everything posted is done
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // The job runs outside the lock, so post() can queue more work meanwhile.
        job();
    }
}

// ---- the Ui of one item ----------------------------------------------------------------------

// What CPageFlash shows while one item runs on the worker: messages go to the manager's Ui
// (one at a time), progress is kept for tick() and tavctl's line, cancel is the run's.
class CUpdateManager::ItemUi final : public Ui {
public:
    // Holds references to the manager's Ui and cancel flag; both must outlive the item.
    ItemUi(Ui& outer, const std::atomic<bool>& cancel) : m_outer(outer), m_cancel(cancel) {}

    Answer message(const std::string& text, const std::string& caption, Icon icon,
                   Buttons buttons) override {
        std::lock_guard lock(g_uiMutex);
        return m_outer.message(text, caption, icon, buttons);
    }
    void progressBegin(const std::string& title, int64_t total) override {
        std::lock_guard lock(m_mutex);
        m_title = title;
        m_total = total;
        m_done = 0;
    }
    void progress(int64_t position, const std::string&) override {
        std::lock_guard lock(m_mutex);
        m_done = position;
    }
    void progressEnd() override {
        std::lock_guard lock(m_mutex);
        // After the pages come the restart waits, some of them without steps.
        m_title = m_title.rfind("Flash", 0) == 0 ? "Neustart" : "";
        m_total = 0;
        m_done = 0;
    }
    // Either this run's cancel flag or the outer Ui's cancel makes the item cancelled.
    bool cancelled() const override { return m_cancel.load() || m_outer.cancelled(); }

    // Copies the step under the lock because progress() reads it while the worker may be writing
    // it.
    void read(UpdateProgress& p) const {
        std::lock_guard lock(m_mutex);
        p.pagesDone = m_done;
        p.pagesTotal = m_total;
        p.stepText = m_title;
    }

private:
    Ui& m_outer;
    const std::atomic<bool>& m_cancel;
    mutable std::mutex m_mutex;
    std::string m_title;
    int64_t m_total = 0;
    int64_t m_done = 0;
};

// ---- the manager -----------------------------------------------------------------------------

CUpdateManager::CUpdateManager(Ui& ui, Clock* clock) : m_Ui(ui), m_pClock(clock) {}

CUpdateManager::~CUpdateManager() {
    // Setting m_Cancel first lets ItemUi::cancelled() report true to a running item.
    m_Cancel = true;
    // The job holds this object: it must end first.
    if (m_OwnWorker) m_OwnWorker.reset();
    while (m_JobBusy.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!m_StageDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_StageDir, ec);
    }
}

Clock& CUpdateManager::clock() const {
    if (m_pClock) return *m_pClock;
    // An injected clock comes first, then the link's, then the default.
    return m_pLink ? m_pLink->clock() : defaultClock();
}

UpdateWorker& CUpdateManager::worker() {
    if (m_pWorker) return *m_pWorker;
    // The own worker is created on first use, and only when none was injected.
    if (!m_OwnWorker) m_OwnWorker = std::make_unique<ThreadUpdateWorker>();
    return *m_OwnWorker;
}

void CUpdateManager::Fill(const DeviceRecord& device, Link& link) {
    // Refused while a run is going, since the worker uses the link and the rows.
    if (running()) return;
    m_pLink = &link;
    m_nPort = device.port;
    m_nBaud = device.baud;
    m_nProtocol = device.protocol;
    m_nDeviceType = device.type;
    m_ReleaseBefore = device.release;
    m_Rows.clear();
    for (const auto& c : device.controllers) {
        UpdateRow row;
        row.address = c.address;
        // Only a controller whose ident was read without failure gets an ident, and so a file
        // search.
        row.hasIdent =
            c.role == kRoleController && c.identRead && c.identStatus != kIdentReadFailed;
        if (row.hasIdent) row.ident = c.ident.toBytes();
        m_Rows.push_back(row);
    }
    // A device of the single-byte protocol has no controller list: one row for the device.
    if (m_Rows.empty() && device.protocol != kProtocolFramed) m_Rows.push_back(UpdateRow{});
    m_Phase = Phase::Idle;
    FindFiles();
}

void CUpdateManager::FindFiles() {
    if (running()) return;
    // Without a configured folder the newest bundle is looked for in the program folder; its
    // release number comes from the bundle's file name.
    m_Bundle = FindNewestBundle(m_Settings.bundleFolder.empty() ? paths::programFolder()
                                                                : m_Settings.bundleFolder);
    m_BundleRelease = m_Bundle.empty() ? std::nullopt : BundleReleaseNumber(m_Bundle);
    for (auto& row : m_Rows) findFile(row, m_Ui);
}

void CUpdateManager::findFile(UpdateRow& row, Ui& ui) {
    row.fileName.clear();
    row.fileInBundle = false;
    row.fileVersion = 0;
    row.hasFileVersion = false;
    row.errorText.clear();
    row.note.clear();
    if (row.hasIdent) {
        FirmwareSearch where;
        where.useFolder = m_Settings.useUpdateFolder;
        where.folder = m_Settings.updateFolder;
        where.bundle = m_Bundle;
        FirmwareFile file;
        if (FindFirmwareFile(row.ident, where, ui, file)) {
            // The running version is ident bytes 4 and 5, high byte first; for example 01 23 gives
            // 0x0123, and with newerOnly a file of version 0x0123 is then not taken.
            const uint16_t current = uint16_t(row.ident[4] << 8 | row.ident[5]);
            if (!m_Settings.newerOnly || file.version > current) {
                row.fileName = file.name;
                row.fileInBundle = file.inBundle;
                row.fileVersion = file.version;
                row.hasFileVersion = true;
            }
        }
    }
    const bool anyByte = row.hasIdent && std::any_of(row.ident.begin(), row.ident.end(),
                                                     [](uint8_t b) { return b; });
    // Any nonzero ident byte gives kRowChip; otherwise the row reads kRowUnknown without a file
    // and kRowError with one.
    row.state = anyByte ? kRowChip : (row.fileName.empty() ? kRowUnknown : kRowError);
}

bool CUpdateManager::SetRowFile(size_t row, const std::string& fileName) {
    if (row >= m_Rows.size() || running()) return false;
    UpdateRow& r = m_Rows[row];
    r.fileName = fileName;
    r.fileInBundle = false;
    // A version is read from the chosen file's name when it follows the naming rule; otherwise the
    // file version column shows "-". The row state is left as it is.
    const auto v = FirmwareFileVersion(fs::path(fileName).filename().string());
    r.hasFileVersion = v.has_value();
    r.fileVersion = v.value_or(0);
    r.errorText.clear();
    return true;
}

std::string CUpdateManager::ManualStartText(size_t row) const {
    if (row >= m_Rows.size()) return {};
    const auto cols = Columns(row);
    return strformat(kManualStartFormat, cols[3].c_str(), cols[4].c_str(),
                     m_Rows[row].fileName.c_str());
}

std::array<std::string, 5> CUpdateManager::Columns(size_t row) const {
    const UpdateRow& r = m_Rows.at(row);
    const auto& id = r.ident;
    // Versions print as high.low byte pairs; for example 0x0123 prints as "01.23".
    return {strformat("  %2.2X", r.address),
            r.hasIdent ? strformat("%2.2X.%2.2X", id[4], id[5]) : std::string("-"),
            r.hasFileVersion ? strformat("%2.2X.%2.2X", r.fileVersion >> 8, r.fileVersion & 0xFF)
                             : std::string("-"),
            strformat("%2.2X.%2.2X (%s)", id[0], id[1], BoardName(id[0])),
            strformat("%2.2X.%2.2X (%s)", id[2], id[3], ControllerName(id[2]))};
}

std::string CUpdateManager::ExportText(const std::string& title) const {
    std::string header =
        strformat(kExportHeaderFormat, "Status", kColumnTitles[0], kColumnTitles[1],
                  kColumnTitles[2], kColumnTitles[3], kColumnTitles[4]);
    std::string text = header;
    // The rule of dashes is one character shorter than the header text.
    text += std::string(header.size() - 1, '-') + "\n";
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        const auto c = Columns(i);
        text += strformat(kExportLineFormat, RowStateWord(m_Rows[i].state), c[0].c_str(),
                          c[1].c_str(), c[2].c_str(), c[3].c_str(), c[4].c_str(),
                          m_Rows[i].fileName.c_str(), m_Rows[i].errorText.c_str());
    }
    text += title + "\n\n" + kExportRule + "\n\n\n";
    return text;
}

std::string CUpdateManager::StartBlocker() const {
    // Only a bundle run is checked: a row whose running version reads "00.00" blocks the start
    // unless its address is 0x21.
    if (m_Settings.useUpdateFolder) return {};
    for (size_t i = 0; i < m_Rows.size(); ++i) {
        if (Columns(i)[1] == "00.00" && m_Rows[i].address != 0x21)
            return strformat(kNoVersionFormat, strformat("%2.2X", m_Rows[i].address).c_str());
    }
    return {};
}

CUpdateManager::StartResult CUpdateManager::Start() {
    if (m_Rows.empty() || running()) return StartResult::Empty;
    const std::string blocker = StartBlocker();
    if (!blocker.empty()) {
        m_Ui.message(blocker, kErrorCaption, Icon::Stop);
        return StartResult::Blocked;
    }
    if (m_Ui.message(kStartQuestion, kStartCaption, Icon::Question, Buttons::YesNoCancel) !=
        Answer::Yes)
        return StartResult::Declined;
    // BeginRun runs the same checks again; its false is reported as Empty.
    return BeginRun() ? StartResult::Started : StartResult::Empty;
}

// Runs one row after the user confirms it, without the StartBlocker check and without clearing the
// release recorded by an earlier run.
CUpdateManager::StartResult CUpdateManager::StartRow(size_t row) {
    if (row >= m_Rows.size() || running() || !m_pLink) return StartResult::Empty;
    if (m_Ui.message(ManualStartText(row), kStartCaption, Icon::Question, Buttons::YesNo) !=
        Answer::Yes)
        return StartResult::Declined;
    m_RunRows = {row};
    m_Phase = Phase::Opening;
    m_nCurrent = 0;
    m_nDone = 0;
    m_bFailed = m_bCancelledRun = false;
    m_bCloseRequested = false;
    m_Cancel = false;
    return StartResult::Started;
}

bool CUpdateManager::BeginRun() {
    // Queues every row in table order and resets the run's counters and flags; tick() then does
    // the work.
    if (m_Rows.empty() || running() || !m_pLink || !StartBlocker().empty()) return false;
    m_RunRows.clear();
    for (size_t i = 0; i < m_Rows.size(); ++i) m_RunRows.push_back(i);
    m_Phase = Phase::Opening;
    m_nCurrent = 0;
    m_nDone = 0;
    m_bFailed = m_bCancelledRun = false;
    m_bCloseRequested = false;
    m_Cancel = false;
    {
        std::lock_guard lock(m_ReleaseMutex);
        m_ReleaseSent.reset();
    }
    return true;
}

void CUpdateManager::postBroadcast(uint16_t release) {
    // Marked busy before posting, so the next tick() waits for the broadcast to finish.
    m_JobBusy = true;
    worker().post([this, release] {
        // For other protocols the job only clears the busy flag.
        if (m_nProtocol == kProtocolFramed) {
            CLG7_API_BC_SetReleaseNumber set(release);
            if (set.Execute(*m_pLink)) {
                std::lock_guard lock(m_ReleaseMutex);
                // The release is recorded only when the command succeeded.
                m_ReleaseSent = release;
            } else {
                trace::write(strformat("BC_SetReleaseNumber(%u) failed\n", release));
            }
        }
        m_JobBusy = false;
    });
}

std::optional<uint16_t> CUpdateManager::releaseSent() const {
    std::lock_guard lock(m_ReleaseMutex);
    return m_ReleaseSent;
}

bool CUpdateManager::tick() {
    if (m_Phase == Phase::Idle || m_Phase == Phase::Finished) return false;
    // While a job runs, tick() only marks the current row as doing and reports that the run goes
    // on.
    if (m_JobBusy.load()) {
        if (m_Phase == Phase::Items && m_pItem && m_nCurrent < m_RunRows.size() &&
            m_LiveStatus.load() == kUpdateDoing)
            m_Rows[m_RunRows[m_nCurrent]].state = kRowDoing;
        return true;
    }
    switch (m_Phase) {
        case Phase::Opening:
            // The device holds release 0 until the whole run has succeeded.
            postBroadcast(0);
            m_Phase = Phase::Items;
            return true;
        case Phase::Items:
            while (m_nCurrent < m_RunRows.size()) {
                const size_t row = m_RunRows[m_nCurrent];
                // An item that still exists here has finished its job, since m_JobBusy is clear,
                // so its result is collected before the next row.
                if (m_pItem) {
                    finishItem(row);
                    if (m_bFailed) break;
                    ++m_nCurrent;
                    ++m_nDone;
                    continue;
                }
                UpdateRow& r = m_Rows[row];
                // A row without a file counts as done and ready without any flashing.
                if (r.fileName.empty() || r.fileName == "-") {
                    r.state = kRowReady;
                    ++m_nCurrent;
                    ++m_nDone;
                    continue;
                }
                // Cancel is checked only between items; a running item sees it through its ItemUi.
                if (m_Cancel.load() || m_Ui.cancelled()) {
                    m_bCancelledRun = m_bFailed = true;
                    break;
                }
                // A failed hand-over has already marked the row and the run as failed, so the loop
                // ends and endRun follows.
                if (!handOver(row)) break;
                return true;
            }
            endRun();
            // True when endRun posted the closing job, false when the run ended at once.
            return m_Phase != Phase::Finished;
        case Phase::Closing:
            // Reached only after the closing job has cleared m_JobBusy.
            m_Phase = Phase::Finished;
            return false;
        default:
            return false;
    }
}

bool CUpdateManager::handOver(size_t row) {
    UpdateRow& r = m_Rows[row];
    // A bundle member keeps its member name; a folder file is staged under its bare file name.
    const std::string name = r.fileInBundle ? r.fileName : fs::path(r.fileName).filename().string();
    // Every failure marks the row as an error with the reason, fails the run and removes any
    // staging folder.
    auto fail = [&](const std::string& why) {
        r.state = kRowError;
        r.errorText = strformat(kFileUnreadableFormat, r.fileName.c_str(), why.c_str());
        m_bFailed = true;
        if (!m_StageDir.empty()) {
            std::error_code ec;
            fs::remove_all(m_StageDir, ec);
            m_StageDir.clear();
        }
        return false;
    };
    if (name.empty() || !CheckMemberName(name).empty()) return fail("not a plain file name");
    // The image and what belongs to it are read now, into a folder of our own.
    std::vector<uint8_t> data, hardware;
    bool haveHardware = false;
    // A ".bsh" file of the same name belongs with the image; it is optional, and failing to read
    // or write it is ignored.
    const std::string hardwareName = fs::path(name).replace_extension(".bsh").string();
    if (r.fileInBundle) {
        BundleEntry entry;
        std::string error;
        BundleStatus st = LookupBundleMember(m_Bundle, name, entry, &error);
        if (st == BundleStatus::Ok) st = ReadBundleMember(m_Bundle, entry, data, &error);
        if (st != BundleStatus::Ok) return fail(bundleStatusText(st, error));
        BundleEntry hw;
        haveHardware = LookupBundleMember(m_Bundle, hardwareName, hw) == BundleStatus::Ok &&
                       ReadBundleMember(m_Bundle, hw, hardware) == BundleStatus::Ok;
    } else {
        std::string why;
        if (!readWholeFile(r.fileName, data, why)) return fail(why);
        const fs::path sibling = fs::path(r.fileName).replace_extension(".bsh");
        std::string ignored;
        haveHardware = readWholeFile(sibling, hardware, ignored);
    }
    // Each item gets a fresh folder, removed again in finishItem or on failure.
    const auto stage = makePrivateFolder();
    if (!stage) return fail("no temporary folder");
    m_StageDir = *stage;
    const fs::path staged = m_StageDir / name;
    if (!writeWholeFile(staged, data)) return fail("cannot write the temporary copy");
    if (haveHardware) writeWholeFile(m_StageDir / hardwareName, hardware);

    m_pItem = std::make_unique<tav::UpdateItem>();
    m_pItem->m_Ident = r.ident;
    m_pItem->m_nAddress = r.address;
    m_pItemUi = std::make_unique<ItemUi>(m_Ui, m_Cancel);
    m_ItemNote.clear();
    // Set before posting, so tick() shows the row as doing until the worker stores the final
    // status.
    m_LiveStatus = kUpdateDoing;
    m_ItemStartMs = clock().nowMs();
    r.state = kRowDoing;
    r.errorText.clear();
    m_JobBusy = true;
    // The job keeps a raw pointer; m_pItem is reset only in finishItem, which tick() calls after
    // the job has cleared m_JobBusy.
    tav::UpdateItem* item = m_pItem.get();
    const std::string file = staged.string();
    worker().post([this, item, file] {
        UpdateItem(*item, file);
        m_LiveStatus = item->m_nStatus;
        m_JobBusy = false;
    });
    return true;
}

// Runs on the worker thread and leaves the result in the item's status and status text, which
// finishItem reads afterwards.
void CUpdateManager::UpdateItem(tav::UpdateItem& item, const std::string& fileName) {
    if (m_nProtocol == kProtocolFramed) {
        CPageFlash flasher(*m_pLink, *m_pItemUi, m_FlashOptions);
        const int ok = flasher.UpdateController(item, fileName);
        if (ok && item.m_nStatus == kUpdateDoing) {
            // Boards with id 0x10 come back by their own restart handling: written and
            // verified page by page, not waited for.
            item.m_nStatus = kUpdateReady;
            m_ItemNote = "written and verified; the restart is not waited for on this board";
        }
        // Any failure ends as kUpdateError, with a default text when the flasher left none.
        if (!ok && item.m_nStatus != kUpdateError) {
            item.m_nStatus = kUpdateError;
            if (item.m_StatusText.empty()) item.m_StatusText = kUpdateErrorText;
        }
        // The image is not needed any more.
        item.m_HexData.m_Image.clear();
        item.m_HexData.m_Image.shrink_to_fit();
        item.m_HexData.m_BootImage.clear();
        item.m_HexData.m_BootImage.shrink_to_fit();
        item.m_HexData.RemoveTemporaryCopy();
        item.m_HexData.RemoveExtractedHex();
    } else if (m_nProtocol == 1 || m_nProtocol == kProtocolSingleByte) {
        item.m_nStatus = kUpdateDoing;
        int ok = 0;
        if (m_BootloaderUpdate) {
            BootloaderJob job{*m_pLink, m_nPort,  m_nBaud,    m_nDeviceType, 0,
                              item,     fileName, *m_pItemUi, &m_ItemNote};
            ok = m_BootloaderUpdate(job);
        } else {
            item.m_StatusText = kNoBootloaderLinkText;
        }
        // A success still counts as an error when the callback has set kUpdateError on the item.
        if (ok && item.m_nStatus != kUpdateError) {
            item.m_nStatus = kUpdateReady;
        } else {
            item.m_nStatus = kUpdateError;
            if (item.m_StatusText.empty()) item.m_StatusText = "UpdateViaBootloader";
        }
    } else {
        item.m_nStatus = kUpdateError;
        item.m_StatusText = kNoProtocolText;
    }
    // Every item, whatever its outcome, ends with a four-second wait while m_JobBusy stays set.
    clock().sleepMs(4000);
}

void CUpdateManager::finishItem(size_t row) {
    UpdateRow& r = m_Rows[row];
    // The job has ended, so the item is read here without locking.
    tav::UpdateItem& item = *m_pItem;
    switch (item.m_nStatus) {
        case kUpdateReady:
            r.state = kRowReady;
            // A device flashed through its serial bootloader tells no identification.
            if (m_nProtocol == kProtocolFramed) {
                // Only the framed protocol copies the ident read back after flashing into the row.
                r.ident = item.m_Ident;
                r.hasIdent = true;
            }
            r.note = m_ItemNote;
            break;
        case kUpdateNoIdent:
            // Written, but whether it runs cannot be told: not shown as ready.
            r.state = kRowError;
            r.errorText = kNoIdentAfterText;
            m_bFailed = true;
            break;
        default:
            r.state = kRowError;
            r.errorText = item.m_StatusText.empty() ? kUpdateErrorText : item.m_StatusText;
            m_bFailed = true;
            // A cancellation reported by the item marks the whole run cancelled, so endRun skips
            // the release and standby.
            if (r.errorText == kCancelledText) m_bCancelledRun = true;
            break;
    }
    m_pItem.reset();
    m_pItemUi.reset();
    if (!m_StageDir.empty()) {
        std::error_code ec;
        fs::remove_all(m_StageDir, ec);
        m_StageDir.clear();
    }
}

void CUpdateManager::endRun() {
    // A cancelled run leaves the device as it is: no release number, no standby.
    if (m_bCancelledRun || m_nProtocol != kProtocolFramed) {
        m_Phase = Phase::Finished;
        return;
    }
    const bool ok = !m_bFailed;
    // The bundle's release number is sent only after a fully successful bundle run without
    // newerOnly; otherwise the device keeps the 0 sent at the start.
    const bool sendRelease =
        ok && !m_Settings.useUpdateFolder && !m_Settings.newerOnly && m_BundleRelease.has_value();
    const uint16_t release = m_BundleRelease.value_or(0);
    m_Phase = Phase::Closing;
    m_JobBusy = true;
    worker().post([this, ok, sendRelease, release] {
        if (sendRelease) {
            CLG7_API_BC_SetReleaseNumber set(release);
            if (set.Execute(*m_pLink)) {
                std::lock_guard lock(m_ReleaseMutex);
                m_ReleaseSent = release;
            }
        }
        // Standby follows whether or not the run succeeded; ok only chooses the message.
        standby(ok);
        m_JobBusy = false;
    });
}

void CUpdateManager::standby(bool ok) {
    // Over USB the user is told first and m_bCloseRequested is set after power mode 4; over other
    // links power mode 1 follows after 2.5 s, then a further 2 s wait.
    const bool usb = m_pLink->isUsb();
    if (usb) {
        std::lock_guard lock(g_uiMutex);
        m_Ui.message(ok ? kStandbyDone : kStandbyIncomplete, {}, Icon::Information);
    }
    clock().sleepMs(400);
    CLG7_API_BC_PowerMode(4).Execute(*m_pLink);
    if (usb) {
        m_bCloseRequested = true;
        clock().sleepMs(300);
    } else {
        clock().sleepMs(2500);
        CLG7_API_BC_PowerMode(1).Execute(*m_pLink);
        clock().sleepMs(2000);
    }
}

UpdateProgress CUpdateManager::progress() const {
    UpdateProgress p;
    p.itemsDone = m_nDone;
    p.itemsTotal = int(m_RunRows.size());
    // currentRow is set only during the items phase.
    if (m_Phase == Phase::Items && m_nCurrent < m_RunRows.size())
        p.currentRow = int(m_RunRows[m_nCurrent]);
    if (m_pItemUi) {
        m_pItemUi->read(p);
        // Item time runs from the start time taken in handOver.
        p.itemSeconds = (clock().nowMs() - m_ItemStartMs) / 1000.0;
    }
    // The opening and closing steps override any step text from an item.
    if (m_Phase == Phase::Opening) p.stepText = "BC_SetReleaseNumber";
    if (m_Phase == Phase::Closing) p.stepText = "Standby";
    return p;
}

}  // namespace tav
