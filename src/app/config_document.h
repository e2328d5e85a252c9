#pragma once
// The configuration side of tavview's document: per device a copy of the configuration as it
// was read (the reference) and the copy the views edit. Views, menu commands and files act on
// the edited copy; a write compares it with the reference, lets the user confirm the changes,
// and hands it to the connection worker, which alone talks to the device.
#include <QObject>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config_diff.h"
#include "config/config_model.h"
#include "config/transfer.h"
#include "devices/device_tree.h"

namespace tav {
class ConnectionManager;
class DeviceModel;
class Ui;
class Profile;
struct ConnectionRecord;
}  // namespace tav

namespace tavview {

// A controller structure of a device: the device's port, the controller and the structure's
// name from its image.
struct StructureKey {
    uint32_t port = 0;
    uint8_t cid = 0;
    std::string name;
    bool operator==(const StructureKey&) const = default;
};

// The port under which the document keeps a configuration shown offline (from a recording):
// no device has it, and its views are read-only.
inline constexpr uint32_t kOfflinePort = 0xFFFFFFFF;

// Asked before a write with what would change; true writes.
using ConfirmChanges = std::function<bool(const std::vector<tav::ConfigChange>&, bool permanent)>;

class CConfigDocument final : public QObject {
    Q_OBJECT
public:
    CConfigDocument(tav::ConfigStore& store, tav::DeviceModel& model,
                    tav::ConnectionManager& manager, tav::Ui& ui, tav::Profile& profile,
                    QObject* parent = nullptr);
    ~CConfigDocument() override;

    // Takes over the manager's framed-write service (pending writes and factory resets run on
    // the worker at its next poll of the device).
    void attachToManager();

    // The structure behind a device-tree row: `rowData` as the tree stores it and the position
    // of the selected row's controller among the device's shown controllers.
    std::optional<StructureKey> resolve(uint32_t rowData, int controllerOrdinal) const;
    // The same for the tree of an offline configuration (its only device); the document
    // keeps a copy of `config` under kOfflinePort.
    std::optional<StructureKey> resolveOffline(std::shared_ptr<const tav::DeviceConfig> config,
                                               uint32_t rowData, int controllerOrdinal);
    // Structures of a recording are shown, never edited.
    static bool readOnly(uint32_t port) { return port == kOfflinePort; }
    // The port of the device of a tree row (any row of a device), nullopt for the root.
    std::optional<uint32_t> portOfRow(uint32_t rowData) const;

    // The edited configuration of the device on `port` (made from the read one on first use);
    // null when no configuration was read.
    tav::DeviceConfig* edited(uint32_t port);
    const tav::DeviceConfig* reference(uint32_t port);
    tav::DeviceStructure* structure(const StructureKey& key);
    // The view a structure gets, and its description with the edited data (false: none).
    tav::config::ViewKind viewKind(const StructureKey& key);
    bool describe(const StructureKey& key, tav::config::ConfigStructure& out);
    std::vector<uint8_t> referenceData(const StructureKey& key);
    tav::config::NamedValueLists namedValueLists(uint32_t port);
    std::string deviceName(uint32_t port);
    // The device-tree label: the name with "*" while it differs from the device.
    std::string label(const StructureKey& key);
    // Puts edited bytes into the structure and marks it modified when they differ from what
    // was read.
    void commit(const StructureKey& key, const std::vector<uint8_t>& data);

    // Structures for the device tree, with the edited marks.
    std::vector<tav::TreeStructure> treeStructures(const tav::DeviceRecord& d,
                                                   const tav::ControllerRecord& c);

    // What a write of the device would change.
    std::vector<tav::ConfigChange> changes(uint32_t port);
    // Shows the changes, and on confirmation leaves the write to the worker; `permanent`
    // restarts the device afterwards so that it runs with the new configuration. False when
    // nothing was queued.
    bool write(uint32_t port, bool permanent, bool writeAll, const ConfirmChanges& confirm);
    bool writePending(uint32_t port) const;
    // Asks for the factory configuration of a controller; the worker sends it and restarts.
    bool factoryReset(uint32_t port, uint8_t cid);

    // Files, on the edited copy.
    bool save(uint32_t port, const std::string& path);
    bool load(uint32_t port, const std::string& path);
    bool loadStandard(uint32_t port, const std::string& project);
    bool loadTableConfiguration(uint32_t port);
    // Recent configuration files, newest first (at most 4).
    std::vector<std::string> recentFiles() const;
    void addRecentFile(const std::string& path);

    // Forgets the edits of devices that are gone (their configuration is read anew).
    void dropVanished();

signals:
    // The bytes or marks of a structure changed (a view edit or a file load).
    void structureChanged(uint32_t port);
    // A whole configuration was replaced (file load, written): views and tree are rebuilt.
    void configurationReplaced(uint32_t port);
    void writeFinished(uint32_t port, bool ok);

private:
    struct Entry {
        tav::DeviceConfig reference;
        tav::DeviceConfig edited;
    };
    Entry* entry(uint32_t port);
    void serviceWorker(tav::ConnectionRecord& record);
    void closeAllLinks();

    std::shared_ptr<const tav::DeviceConfig> m_offline;  // what kOfflinePort holds
    tav::ConfigStore& m_store;
    tav::DeviceModel& m_model;
    tav::ConnectionManager& m_manager;
    tav::Ui& m_ui;
    tav::Profile& m_profile;
    std::map<uint32_t, Entry> m_entries;
    tav::PendingConfigWriter m_writer;
    mutable std::mutex m_jobsMutex;
    std::multimap<uint32_t, std::function<void(tav::ConnectionRecord&)>> m_jobs;
};

}  // namespace tavview
