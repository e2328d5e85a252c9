/*
 * Keeps a reference copy and an edited copy of each device's configuration, keyed by port and
 * created lazily from the store by entry(). Views change the edited copy through commit. write
 * diffs the two copies, asks for confirmation and queues the edited copy to m_writer. The worker
 * reaches this object through the manager hook set by attachToManager: serviceWorker first runs
 * pending writes, then the factory-reset jobs queued for that port. Results return to this
 * object's thread through invokeMethod, where the entry is updated or dropped and signals tell
 * views and tree to refresh. The four most recent configuration files are kept in the profile.
 */
#include "app/config_document.h"

#include <QMetaObject>
#include <algorithm>

#include "common/profile.h"
#include "common/trace.h"
#include "common/ui.h"
#include "config/config_files.h"
#include "config/description.h"
#include "devices/connection_manager.h"

namespace tavview {

namespace cfg = tav::config;

namespace {

// Profile section whose keys File1 to File4 hold the recent-file list.
constexpr const char* kRecentSection = "Recent File List";
constexpr int kRecentCount = 4;

}  // namespace

CConfigDocument::CConfigDocument(tav::ConfigStore& store, tav::DeviceModel& model,
                                 tav::ConnectionManager& manager, tav::Ui& ui,
                                 tav::Profile& profile, QObject* parent)
    : QObject(parent),
      m_store(store),
      m_model(model),
      m_manager(manager),
      m_ui(ui),
      m_profile(profile) {}

// Both hooks reach into this object: the framed-write lambda captures this, and the drop callback
// comes from m_writer.
CConfigDocument::~CConfigDocument() {
    // The worker must not call into a document that is gone.
    if (m_manager.framedConfigWrite) m_manager.framedConfigWrite = nullptr;
    if (m_manager.dropPendingWrites) m_manager.dropPendingWrites = nullptr;
}

void CConfigDocument::attachToManager() {
    m_manager.framedConfigWrite = [this](tav::ConnectionRecord& r) { serviceWorker(r); };
    m_manager.dropPendingWrites = m_writer.dropCallback();
}

// Runs on the worker for one record. Jobs are moved out under the lock and run after it is
// released, so a long job such as a factory reset never blocks factoryReset on the GUI thread. A
// job queued meanwhile waits for the next poll. equal_range collects every job of the port in
// insertion order.
void CConfigDocument::serviceWorker(tav::ConnectionRecord& record) {
    m_writer.writePending(record);
    std::vector<std::function<void(tav::ConnectionRecord&)>> jobs;
    {
        std::lock_guard lock(m_jobsMutex);
        auto [first, last] = m_jobs.equal_range(record.m_nPort);
        for (auto it = first; it != last; ++it) jobs.push_back(std::move(it->second));
        m_jobs.erase(first, last);
    }
    for (auto& job : jobs) job(record);
}

void CConfigDocument::closeAllLinks() {
    // Runs on the worker: every device is dropped and searched again, USB included.
    for (size_t i = 0; i < m_manager.connectionCount(); ++i) {
        auto& r = m_manager.connection(i);
        r.m_Found = 0;
        m_manager.RemoveDevicesOf(r);
    }
    m_manager.m_UsbReconnect = 1;
}

// The upper 16 bits of rowData index the model snapshot, so 0x00030005 names device 3. The lower
// half is ignored, which lets any row of a device give its port.
std::optional<uint32_t> CConfigDocument::portOfRow(uint32_t rowData) const {
    const uint32_t device = rowData >> 16;
    const auto devices = m_model.snapshot();
    if (device >= devices.size()) return std::nullopt;
    return devices[device].port;
}

std::optional<StructureKey> CConfigDocument::resolve(uint32_t rowData,
                                                     int controllerOrdinal) const {
    // The lower 16 bits are the structure index; kNoStructure marks a row that names no structure.
    if ((rowData & 0xFFFF) == tav::kNoStructure) return std::nullopt;
    const uint32_t device = rowData >> 16;
    const uint32_t index = rowData & 0xFFFF;
    const auto devices = m_model.snapshot();
    if (device >= devices.size() || controllerOrdinal < 0) return std::nullopt;
    const auto& d = devices[device];
    // The tree leaves out controllers whose processor id starts with 4.
    int ordinal = 0;
    for (const auto& c : d.controllers) {
        if (c.processorId[0] == 4) continue;
        if (ordinal++ != controllerOrdinal) continue;
        // The name comes from the stored configuration rather than the edited copy, with the index
        // taken into that controller's structure list.
        auto config = m_store.device(d);
        if (!config) return std::nullopt;
        const auto* cc = config->controller(c.address);
        if (!cc || index >= cc->structures.size()) return std::nullopt;
        return StructureKey{d.port, c.address, cc->structures[index].name};
    }
    return std::nullopt;
}

std::optional<StructureKey> CConfigDocument::resolveOffline(
    std::shared_ptr<const tav::DeviceConfig> config, uint32_t rowData, int controllerOrdinal) {
    if (!config || (rowData & 0xFFFF) == tav::kNoStructure || controllerOrdinal < 0)
        return std::nullopt;
    // A new entry is made only when a different pointer arrives. The same pointer keeps the
    // existing entry, which is never edited because readOnly blocks commit.
    if (config != m_offline) {
        m_offline = config;
        m_entries.erase(kOfflinePort);
        m_entries.emplace(kOfflinePort, Entry{*config, *config});
    }
    const uint32_t index = rowData & 0xFFFF;
    // Offline controllers are indexed directly with no processor-id filter, and the key carries
    // the controller's cid.
    if (size_t(controllerOrdinal) >= config->controllers.size()) return std::nullopt;
    const auto& c = config->controllers[size_t(controllerOrdinal)];
    if (index >= c.structures.size()) return std::nullopt;
    return StructureKey{kOfflinePort, c.cid, c.structures[index].name};
}

// std::map nodes stay put, so the returned pointer stays valid until the entry is erased. Erasure
// happens after a permanent write, a factory reset, dropVanished or a new offline config. A new
// entry starts with both copies equal to the stored configuration.
CConfigDocument::Entry* CConfigDocument::entry(uint32_t port) {
    if (auto it = m_entries.find(port); it != m_entries.end()) return &it->second;
    const auto record = m_model.deviceOf(port);
    if (!record) return nullptr;
    auto config = m_store.device(*record);
    if (!config) return nullptr;
    Entry e{*config, *config};
    return &m_entries.emplace(port, std::move(e)).first->second;
}

tav::DeviceConfig* CConfigDocument::edited(uint32_t port) {
    auto* e = entry(port);
    return e ? &e->edited : nullptr;
}

const tav::DeviceConfig* CConfigDocument::reference(uint32_t port) {
    auto* e = entry(port);
    return e ? &e->reference : nullptr;
}

tav::DeviceStructure* CConfigDocument::structure(const StructureKey& key) {
    auto* d = edited(key.port);
    auto* c = d ? d->controller(key.cid) : nullptr;
    if (!c) return nullptr;
    for (auto& s : c->structures)
        if (s.name == key.name) return &s;
    return nullptr;
}

// Empty when the device or structure is missing. Otherwise ChooseView decides, even with a null
// table.
cfg::ViewKind CConfigDocument::viewKind(const StructureKey& key) {
    auto* d = edited(key.port);
    if (!d || !structure(key)) return cfg::ViewKind::Empty;
    return cfg::ChooseView(d->table.get(), key.name);
}

// Copies the table's description, then overlays the edited bytes and the modified mark.
bool CConfigDocument::describe(const StructureKey& key, cfg::ConfigStructure& out) {
    auto* d = edited(key.port);
    auto* s = structure(key);
    if (!d || !s || !d->table) return false;
    const auto* desc = d->table->findByLabel(key.name);
    if (!desc) return false;
    out = *desc;
    out.data = s->data;
    out.modified = s->modified;
    return true;
}

// Gives an empty vector when the structure is unknown.
std::vector<uint8_t> CConfigDocument::referenceData(const StructureKey& key) {
    auto* e = entry(key.port);
    auto* c = e ? e->reference.controller(key.cid) : nullptr;
    if (c)
        for (const auto& s : c->structures)
            if (s.name == key.name) return s.data;
    return {};
}

// No table yields empty lists.
cfg::NamedValueLists CConfigDocument::namedValueLists(uint32_t port) {
    auto* d = edited(port);
    return d && d->table ? cfg::CollectNamedValueLists(*d->table) : cfg::NamedValueLists{};
}

std::string CConfigDocument::deviceName(uint32_t port) {
    auto* d = edited(port);
    return d ? d->deviceName() : std::string();
}

// Falls back to the key's name when the structure is gone.
std::string CConfigDocument::label(const StructureKey& key) {
    auto* s = structure(key);
    return s ? s->label() : key.name;
}

void CConfigDocument::commit(const StructureKey& key, const std::vector<uint8_t>& data) {
    if (readOnly(key.port)) return;
    auto* s = structure(key);
    // Unchanged bytes emit nothing. The mark is recomputed against the reference, so editing back
    // to the read bytes clears it.
    if (!s || s->data == data) return;
    s->data = data;
    s->modified = s->data != referenceData(key);
    emit structureChanged(key.port);
}

// Prefers an existing entry so edit marks show, but creates none. Without an entry the store's
// configuration and its own marks are used.
std::vector<tav::TreeStructure> CConfigDocument::treeStructures(const tav::DeviceRecord& d,
                                                                const tav::ControllerRecord& c) {
    std::vector<tav::TreeStructure> out;
    if (auto it = m_entries.find(d.port); it != m_entries.end()) {
        if (auto* cc = it->second.edited.controller(c.address))
            for (const auto& s : cc->structures) out.push_back({s.name, s.modified});
        return out;
    }
    if (auto config = m_store.device(d))
        if (auto* cc = config->controller(c.address))
            for (const auto& s : cc->structures) out.push_back({s.name, s.modified});
    return out;
}

std::vector<tav::ConfigChange> CConfigDocument::changes(uint32_t port) {
    auto* e = entry(port);
    if (!e) return {};
    // The marks are refreshed before diffing, which is why this is not const.
    tav::MarkModified(e->edited, e->reference);
    return tav::DiffConfigurations(e->reference, e->edited);
}

bool CConfigDocument::write(uint32_t port, bool permanent, bool writeAll,
                            const ConfirmChanges& confirm) {
    auto* e = entry(port);
    if (!e) return false;
    // changes() refreshes the marks, and the anyModified test just below relies on them, so this
    // call must come first.
    const auto list = changes(port);
    const bool any = std::any_of(e->edited.controllers.begin(), e->edited.controllers.end(),
                                 [](const tav::ControllerConfig& c) { return c.anyModified(); });
    if (!any) {
        m_ui.message("Keine Änderungen: das Gerät hat diese Konfiguration bereits.",
                     "Konfiguration", tav::Icon::Information);
        return false;
    }
    if (m_writer.pending(port)) {
        m_ui.message("Die Konfiguration wird gerade geschrieben.", "Konfiguration",
                     tav::Icon::Exclamation);
        return false;
    }
    if (!confirm || !confirm(list, permanent)) return false;
    // Once for the device: its secondary controllers run other software than the table's.
    if (!tav::CheckDataFormat(e->edited, true, &m_ui)) return false;

    tav::PendingConfiguration pending;
    pending.device = e->edited;
    pending.options.ui = &m_ui;
    pending.options.writeAll = writeAll;
    pending.options.showProgress = true;
    pending.options.restart = permanent;
    pending.options.closeAllLinks = [this] { closeAllLinks(); };
    // A snapshot taken at queue time, so edits made while the write runs do not become the
    // reference.
    const tav::DeviceConfig written = e->edited;
    // The result's failed list is copied out, and the update is queued to this object's thread
    // through invokeMethod with this as context.
    pending.done = [this, port, permanent, written](const tav::WriteResult& r) {
        const bool ok = r.failed.empty();
        const std::vector<uint8_t> failed = r.failed;
        QMetaObject::invokeMethod(this, [this, port, permanent, ok, written, failed] {
            if (permanent) {
                // The device restarts and is read again: its new reading is the reference.
                m_entries.erase(port);
            } else if (auto it = m_entries.find(port); it != m_entries.end()) {
                // The device holds the written bytes until it restarts, but only where the
                // write succeeded: a failed controller keeps its marks and can be written again.
                auto& reference = it->second.reference;
                // Example: controllers 1 and 2 written, 2 failed. Controller 1 replaces its
                // reference copy with marks cleared; controller 2's reference stays, so
                // MarkModified keeps it marked. Controllers absent from the reference are skipped.
                for (const auto& c : written.controllers) {
                    if (std::find(failed.begin(), failed.end(), c.cid) != failed.end()) continue;
                    auto* target = reference.controller(c.cid);
                    if (!target) continue;
                    *target = c;
                    for (auto& s : target->structures) s.modified = false;
                }
                tav::MarkModified(it->second.edited, reference);
            }
            // Both signals fire for temporary and permanent writes alike.
            emit writeFinished(port, ok);
            emit configurationReplaced(port);
        });
    };
    tav::trace::writef("Konfiguration für Port %u zum Schreiben übergeben (%zu Änderungen)\n", port,
                       list.size());
    m_writer.queue(std::move(pending));
    return true;
}

bool CConfigDocument::writePending(uint32_t port) const {
    return m_writer.pending(port);
}

// The controller is copied now and sent at the port's next serviceWorker call. True means queued,
// not done. On success the entry is erased, so the next access rebuilds it from the store.
bool CConfigDocument::factoryReset(uint32_t port, uint8_t cid) {
    auto* d = edited(port);
    auto* c = d ? d->controller(cid) : nullptr;
    if (!c) return false;
    const tav::ControllerConfig controller = *c;
    std::lock_guard lock(m_jobsMutex);
    m_jobs.emplace(port, [this, controller, port](tav::ConnectionRecord& r) {
        const bool done =
            tav::FactoryReset(&r, controller, &m_ui, nullptr, [this] { closeAllLinks(); });
        if (done)
            QMetaObject::invokeMethod(this, [this, port] {
                m_entries.erase(port);
                emit configurationReplaced(port);
            });
    });
    return true;
}

bool CConfigDocument::save(uint32_t port, const std::string& path) {
    auto* d = edited(port);
    if (!d) return false;
    // An empty list of written files counts as failure, and only a successful save enters the
    // recent list.
    const auto files = tav::SaveConfiguration(*d, path, &m_ui);
    if (files.empty()) return false;
    addRecentFile(path);
    return true;
}

bool CConfigDocument::load(uint32_t port, const std::string& path) {
    auto* e = entry(port);
    if (!e) return false;
    // Marks are refreshed and configurationReplaced is emitted even when loading fails, so views
    // redraw whatever the edited copy now holds. Only this loader adds to the recent list.
    const bool ok = tav::LoadConfigurationFile(e->edited, path, &m_ui);
    tav::MarkModified(e->edited, e->reference);
    if (ok) addRecentFile(path);
    emit configurationReplaced(port);
    return ok;
}

bool CConfigDocument::loadStandard(uint32_t port, const std::string& project) {
    auto* e = entry(port);
    if (!e) return false;
    const bool ok = tav::LoadStandardConfiguration(e->edited, project, &m_ui);
    tav::MarkModified(e->edited, e->reference);
    emit configurationReplaced(port);
    return ok;
}

bool CConfigDocument::loadTableConfiguration(uint32_t port) {
    auto* e = entry(port);
    if (!e) return false;
    const bool ok = tav::LoadTableConfiguration(e->edited, &m_ui);
    tav::MarkModified(e->edited, e->reference);
    emit configurationReplaced(port);
    return ok;
}

// Empty values are skipped, so gaps in File1 to File4 close up.
std::vector<std::string> CConfigDocument::recentFiles() const {
    std::vector<std::string> out;
    for (int i = 1; i <= kRecentCount; ++i) {
        const auto v = m_profile.getString(kRecentSection, "File" + std::to_string(i), "");
        if (!v.empty()) out.push_back(v);
    }
    return out;
}

// Example: [a,b,c,d] plus c gives [c,a,b,d]; plus e gives [e,a,b,c,d], cut to [e,a,b,c]. Unused
// slots are written empty.
void CConfigDocument::addRecentFile(const std::string& path) {
    auto list = recentFiles();
    std::erase(list, path);
    list.insert(list.begin(), path);
    if (list.size() > size_t(kRecentCount)) list.resize(kRecentCount);
    for (int i = 1; i <= kRecentCount; ++i)
        m_profile.setString(kRecentSection, "File" + std::to_string(i),
                            size_t(i) <= list.size() ? list[size_t(i) - 1] : std::string());
}

// Keeps the offline entry. Any other port the model no longer knows loses its edits, and its next
// entry() call reads the store again.
void CConfigDocument::dropVanished() {
    std::erase_if(m_entries, [this](const auto& e) {
        return e.first != kOfflinePort && !m_model.deviceOf(e.first);
    });
}

}  // namespace tavview
