/*
 * Compares two device configurations and queues configuration writes for the connection worker.
 * DiffConfigurations walks the controllers of both sides. Structures found on one side only become
 * whole-structure changes; shared ones go to config::DiffStructure and are decoded through a
 * description table when one is found. FormatChanges and MarkModified build on the same matching
 * by CID and name. PendingConfigWriter keeps at most one pending configuration per port under a
 * mutex: queue replaces it, writePending takes it and writes it on the worker, and drop discards
 * it with a failed result.
 */
#include "config/config_diff.h"

#include <algorithm>
#include <cstdio>

#include "common/trace.h"
#include "common/ui.h"
#include "config/config_model.h"
#include "config/description.h"
#include "config/items.h"
#include "devices/connection.h"

namespace tav {

namespace {

constexpr const char* kStructureParameter = "(structure)";
constexpr const char* kNone = "(none)";

// Returns the first controller with the CID; a duplicate CID later in the list is never matched.
const ControllerConfig* findController(const DeviceConfig& d, uint8_t cid) {
    for (const auto& c : d.controllers)
        if (c.cid == cid) return &c;
    return nullptr;
}

// Accepts a null controller so that callers can chain the two lookups without their own check.
const DeviceStructure* findStructure(const ControllerConfig* c, const std::string& name) {
    if (!c) return nullptr;
    for (const auto& s : c->structures)
        if (s.name == name) return &s;
    return nullptr;
}

void diffStructure(uint8_t cid, const std::string& name, const std::vector<uint8_t>& before,
                   const std::vector<uint8_t>& after, const config::DescriptionTable* table,
                   const config::NamedValueLists& lists, std::vector<ConfigChange>& out) {
    // Identical bytes produce no change lines, so equal structures are never decoded.
    if (before == after) return;
    // The description whose display name is the structure's tree label, as the views find it;
    // without one the bytes are compared as the hex view shows them.
    const config::ConfigStructure* desc = table ? table->findByLabel(name) : nullptr;
    // An empty description stands in when none matches, so that DiffStructure still compares the
    // bytes.
    const config::ConfigStructure bare;
    for (auto& v : config::DiffStructure(desc ? *desc : bare, before, after, lists))
        out.push_back({cid, name, std::move(v.parameter), std::move(v.before), std::move(v.after)});
}

}  // namespace

std::vector<ConfigChange> DiffConfigurations(const DeviceConfig& before,
                                             const DeviceConfig& after) {
    // The table of `after` is preferred. When neither side has one, the lists stay empty and every
    // structure is compared byte by byte.
    const config::DescriptionTable* table = after.table ? after.table.get() : before.table.get();
    const config::NamedValueLists lists =
        table ? config::CollectNamedValueLists(*table) : config::NamedValueLists{};
    std::vector<ConfigChange> changes;
    auto whole = [&](uint8_t cid, const std::string& name, bool inBefore) {
        changes.push_back(
            {cid, name, kStructureParameter, inBefore ? name : kNone, inBefore ? kNone : name});
    };
    // Three passes. First, the structures of `after` are compared with `before` or reported as
    // added. Second, structures that only `before` has inside a shared controller are reported as
    // removed. Third, every structure of a controller that `after` lacks is reported as removed.
    // The changes therefore follow the controller order of `after` first.
    for (const auto& a : after.controllers) {
        const ControllerConfig* b = findController(before, a.cid);
        for (const auto& s : a.structures) {
            const DeviceStructure* old = findStructure(b, s.name);
            if (!old)
                whole(a.cid, s.name, false);
            else
                diffStructure(a.cid, s.name, old->data, s.data, table, lists, changes);
        }
        if (b)
            for (const auto& s : b->structures)
                if (!findStructure(&a, s.name)) whole(a.cid, s.name, true);
    }
    for (const auto& b : before.controllers)
        if (!findController(after, b.cid))
            for (const auto& s : b.structures) whole(b.cid, s.name, true);
    return changes;
}

std::string FormatChanges(const std::vector<ConfigChange>& changes) {
    std::string text;
    char cid[16];
    for (const auto& c : changes) {
        // %2.2X gives at least two upper-case hex digits, so cid 0x7E becomes "CID 0x7E  "; 16
        // bytes hold any uint8_t value.
        std::snprintf(cid, sizeof cid, "CID 0x%2.2X  ", c.cid);
        text += cid + c.structure + "." + c.parameter + ": " + c.before + " -> " + c.after + "\n";
    }
    return text;
}

void MarkModified(DeviceConfig& edited, const DeviceConfig& reference) {
    for (auto& c : edited.controllers) {
        const ControllerConfig* r = findController(reference, c.cid);
        for (auto& s : c.structures) {
            const DeviceStructure* old = findStructure(r, s.name);
            // Sets the flag as well as clearing it; a structure with no counterpart in the
            // reference counts as modified.
            s.modified = !old || old->data != s.data;
        }
    }
}

void PendingConfigWriter::queue(PendingConfiguration pending) {
    std::lock_guard lock(m_mutex);
    // Erasing first keeps at most one entry per port; the new entry goes to the end.
    std::erase_if(m_pending, [&](const PendingConfiguration& p) {
        return p.device.port == pending.device.port;
    });
    m_pending.push_back(std::move(pending));
}

bool PendingConfigWriter::pending(uint32_t port) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_pending.begin(), m_pending.end(),
                       [&](const PendingConfiguration& p) { return p.device.port == port; });
}

void PendingConfigWriter::drop(uint32_t port) {
    // Entries are moved out under the lock and reported after it is released, so Ui messages and
    // done callbacks run without the mutex held, and a callback that queues again cannot deadlock.
    std::vector<PendingConfiguration> dropped;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            if (it->device.port == port) {
                dropped.push_back(std::move(*it));
                it = m_pending.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Whoever waits for the write learns that nothing was written.
    for (auto& p : dropped) {
        trace::writef("Konfiguration für Port %u verworfen: Gerät nicht mehr da\n", port);
        if (p.options.ui)
            p.options.ui->message(
                "Das Gerät ist nicht mehr verbunden: die Konfiguration wurde nicht geschrieben.",
                "Konfiguration", Icon::Exclamation);
        if (!p.done) continue;
        WriteResult result;
        // Every controller of the device is reported failed: a device with CIDs 1 and 2 gives
        // failed = {1, 2}.
        for (const auto& c : p.device.controllers) result.failed.push_back(c.cid);
        p.done(result);
    }
}

std::function<void(ConnectionRecord&)> PendingConfigWriter::dropCallback() {
    // Captures this, so the writer must outlive whoever holds the callback; the same holds for
    // callback().
    return [this](ConnectionRecord& r) { drop(r.m_nPort); };
}

std::optional<PendingConfiguration> PendingConfigWriter::take(uint32_t port) {
    std::lock_guard lock(m_mutex);
    const auto it =
        std::find_if(m_pending.begin(), m_pending.end(),
                     [&](const PendingConfiguration& p) { return p.device.port == port; });
    if (it == m_pending.end()) return std::nullopt;
    // Moved out before the erase so the caller owns the configuration once the lock is released.
    PendingConfiguration p = std::move(*it);
    m_pending.erase(it);
    return p;
}

void PendingConfigWriter::writePending(ConnectionRecord& record) {
    // Taken before the write so that a restart, which drops the device, cannot write it twice.
    auto p = take(record.m_nPort);
    if (!p) return;
    // Only controllers with a modified structure are written. The entries point into p, which
    // lives until this method returns.
    std::vector<WriteEntry> entries;
    for (auto& c : p->device.controllers)
        if (c.anyModified()) entries.push_back({&c, &record});
    WriteResult result;
    // With nothing modified no write happens, and done still gets a default-constructed
    // WriteResult.
    if (!entries.empty()) {
        trace::writef("Konfiguration schreiben an Port %u (%zu Controller)\n", record.m_nPort,
                      entries.size());
        result = WriteConfiguration(entries, p->options);
    }
    if (p->done) p->done(result);
}

}  // namespace tav
