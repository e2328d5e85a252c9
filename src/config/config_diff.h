#pragma once
// What a write would change: two versions of a device's controller structures compared
// parameter by parameter, with the values as the configuration views show them. Used before
// a write (the user confirms) and to compare the device with a file or two files.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/transfer.h"

namespace tav {

struct ConnectionRecord;

struct ConfigChange {
    uint8_t cid = 0;
    std::string structure;  // the structure's name as the device tree shows it
    std::string parameter;  // parameter name, "Name[n]" for a grid cell, "Bytes a-b" otherwise
    std::string before, after;
};

// Controllers are matched by CID, structures by name. A structure that only one side has is
// one change with the parameter "(structure)" and the value "(none)" on the missing side.
// The description table of `after` (else of `before`) decodes the values; structures it does
// not describe are compared byte by byte.
std::vector<ConfigChange> DiffConfigurations(const DeviceConfig& before, const DeviceConfig& after);

// One line per change: "CID 0x7E  RECORD.Intervall: 1000 -> 2500".
std::string FormatChanges(const std::vector<ConfigChange>& changes);

// Marks the structures of `edited` whose bytes differ from `reference` as modified (and only
// those), so that the write and the device tree agree with what the comparison shows.
void MarkModified(DeviceConfig& edited, const DeviceConfig& reference);

// A configuration the desktop program leaves for the connection worker: the worker writes it
// at its next poll of the connection (the device is never written from two threads at once).
struct PendingConfiguration {
    DeviceConfig device;
    WriteOptions options;                          // the Ui, clock and restart of the write
    std::function<void(const WriteResult&)> done;  // called on the worker when written
};

// Holds at most one pending configuration per port and writes it when the manager polls the
// connection. Install `callback()` as the manager's framedConfigWrite.
class PendingConfigWriter {
public:
    // Replaces what was pending for the same port.
    void queue(PendingConfiguration pending);
    bool pending(uint32_t port) const;
    // The manager's framed write: takes the connection's pending configuration (if any) and
    // writes every controller with a modified structure over that connection.
    void writePending(ConnectionRecord& record);
    std::function<void(ConnectionRecord&)> callback() {
        return [this](ConnectionRecord& r) { writePending(r); };
    }
    // Forgets what is pending for the port (its device vanished): says so through the
    // write's Ui and calls its `done` with every controller failed. Install
    // `dropCallback()` as the manager's dropPendingWrites.
    void drop(uint32_t port);
    std::function<void(ConnectionRecord&)> dropCallback();

private:
    std::optional<PendingConfiguration> take(uint32_t port);
    mutable std::mutex m_mutex;
    std::vector<PendingConfiguration> m_pending;
};

}  // namespace tav
