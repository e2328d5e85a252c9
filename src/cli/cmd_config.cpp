// tavctl config: show, save, write, diff and reset the configuration of one device. Every run
// is stateless: it searches the connection it is given, reads every controller's
// configuration as the desktop program does during the enumeration, and works on that.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "cli/command.h"
#include "cli/config_json.h"
#include "cli/session.h"
#include "common/clock.h"
#include "common/events.h"
#include "common/ini.h"
#include "common/paths.h"
#include "common/profile.h"
#include "common/ui.h"
#include "config/config_diff.h"
#include "config/config_files.h"
#include "config/config_model.h"
#include "config/converter_blocks.h"
#include "config/description.h"
#include "config/items.h"
#include "config/transfer.h"
#include "devices/connection_manager.h"
#include "link/port_enum.h"
#include "link/usb_link.h"
#include "protocol/device_model.h"

namespace tav::cli {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using Common = DeviceOptions;

// Strips only spaces, not tabs. It is used on the text of ItemTypeName, which can carry padding.
std::string trim(std::string_view t) {
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return std::string(t);
}

// Only the low byte is printed, e.g. 0x126 gives "0x26". Eight bytes hold the five characters and
// the terminator.
std::string hex2(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%2.2X", v & 0xFFu);
    return text;
}

// --- show ------------------------------------------------------------------------------------

json parameterJson(const config::ConfigRow& row) {
    // A row without a value becomes JSON null. printDevice relies on that to skip both the " = "
    // part and the read-only mark.
    json p{{"name", row.name},
           {"type", trim(config::ItemTypeName(row.typeCode))},
           {"code", row.typeCode},
           {"value", row.hasValue ? json(row.value) : json(nullptr)},
           {"writable", row.writable}};
    // Only rows with children get "choices"; each child carries its checked state as "selected".
    if (!row.children.empty()) {
        json choices = json::array();
        for (const auto& c : row.children)
            choices.push_back({{"name", c.name}, {"selected", c.checked}});
        p["choices"] = std::move(choices);
    }
    return p;
}

}  // namespace

// Shared with tavctl tv3 show (cli/config_json.h).
json structureJson(const DeviceConfig& d, const DeviceStructure& s) {
    // The table is searched by the structure's name. Without a table or an entry, the structure is
    // shown as hex lines under its raw name, with an empty parameter list.
    const config::ConfigStructure* desc = d.table ? d.table->findByLabel(s.name) : nullptr;
    json j{{"name", s.name},
           {"display", desc ? config::Latin1ToUtf8(desc->displayName()) : s.name},
           {"modified", s.modified},
           {"length", s.data.size()},
           {"parameters", json::array()}};
    if (!desc) {
        j["view"] = "hex";
        j["hex"] = config::HexLines(s.data);
        return j;
    }
    const auto lists = config::CollectNamedValueLists(*d.table);
    // A copy of the description receives the device's bytes, so the view decodes the current data
    // without touching the shared table.
    config::ConfigStructure cs = *desc;
    cs.data = s.data;
    const auto view = config::BuildStructureView(cs, lists, d.deviceName());
    if (view.kind == config::ViewKind::Grid) {
        j["view"] = "grid";
        // Grid cells become parameters named COLUMN[n] with n counted from 1. For example, column
        // "Gain" in the third row is "Gain[3]", the same form that applySetting parses.
        for (size_t r = 0; r < view.grid.rows.size(); ++r)
            for (const auto& cell : view.grid.rows[r]) {
                // Cells without a column are not listed.
                if (!cell.column) continue;
                j["parameters"].push_back(
                    {{"name", config::Latin1ToUtf8(cell.column->name()) + "[" +
                                  std::to_string(r + 1) + "]"},
                     {"type", trim(config::ItemTypeName(cell.column->typeCode()))},
                     {"code", cell.column->typeCode()},
                     {"value", cell.text},
                     {"writable", cell.editable}});
            }
    } else {
        j["view"] = "tree";
        for (const auto& row : view.rows) j["parameters"].push_back(parameterJson(row));
    }
    return j;
}

namespace {

json deviceJson(const DeviceConfig& d) {
    json j{{"device", d.deviceName()}, {"controllers", json::array()}};
    for (const auto& c : d.controllers) {
        json cj{{"address", c.cid},
                {"name", c.name()},
                {"config_version", c.configVersion},
                {"structures", json::array()}};
        // Only structures flagged as shown are included.
        for (const auto& s : c.structures)
            if (s.shown) cj["structures"].push_back(structureJson(d, s));
        j["controllers"].push_back(std::move(cj));
    }
    return j;
}

// Text output is printed from the JSON that deviceJson built, so both outputs show the same data.
// It expects "value" to be a string or null.
void printDevice(std::ostream& out, const json& j) {
    out << "Device " << j["device"].get<std::string>() << "\n";
    for (const auto& c : j["controllers"]) {
        out << "Controller " << hex2(c["address"].get<unsigned>()) << " "
            << c["name"].get<std::string>() << "\n";
        for (const auto& s : c["structures"]) {
            out << "  " << s["display"].get<std::string>() << (s["modified"].get<bool>() ? "*" : "")
                << "\n";
            for (const auto& p : s["parameters"]) {
                out << "    " << p["name"].get<std::string>();
                if (!p["value"].is_null()) out << " = " << p["value"].get<std::string>();
                // The read-only mark appears only on rows that show a value.
                if (!p["writable"].get<bool>() && !p["value"].is_null()) out << "  (read-only)";
                out << "\n";
            }
            if (s.contains("hex"))
                for (const auto& line : s["hex"]) out << "    " << line.get<std::string>() << "\n";
        }
    }
}

// A controller whose configuration could not be read shows fewer structures or none; a
// command working on that must not look like a success.
void failIfReadBadly(const Session& s, const CliUi& ui, const std::string& what) {
    // The checks run in a fixed order: controllers left unread, then unanswered questions, then
    // reported problems. Only the first hit, and only the first entry of its list, goes into the
    // message.
    if (!s.unread.empty()) {
        std::string cids;
        // The ids are joined with commas, e.g. "0x26, 0x27".
        for (uint8_t cid : s.unread) cids += (cids.empty() ? "" : ", ") + hex2(cid);
        throw Failure("the configuration could not be read completely (controller " + cids +
                      " did not hand out its configuration); " + what);
    }
    if (!ui.unanswered().empty())
        throw Failure("the configuration could not be read completely (\"" +
                      ui.unanswered().front() + "\"); " + what);
    if (!ui.problems().empty())
        throw Failure("the configuration could not be read completely (" + ui.problems().front() +
                      "); " + what);
}

// A converter of the single-byte protocol takes configuration blocks but has no command to
// send them back.
[[noreturn]] void refuseConverterRead(const Session& s) {
    throw Failure("the device on " + s.record.portName +
                  " is a converter of the single-byte protocol: its configuration cannot be "
                  "read back, only written (tavctl config write --from FILE.idc --port PORT)");
}

// Without a description table every structure shows as bytes and --set cannot work; say
// so, and where the table would be looked for.
std::string missingTableNote(const DeviceConfig& d) {
    // An empty result means there is nothing to say: either a table was found or the device name
    // is not known.
    if (d.table || d.deviceName().empty()) return {};
    return "no description table for device '" + d.deviceName() + "' (looked for '" +
           d.deviceName() + ".imt' in " + paths::programFolder().string() +
           " and in its newest bundle): structures are shown as bytes and --set cannot be "
           "used. Give the folder that holds it with --home DIR (for the simulator, tavsim "
           "--scenario NAME --tables DIR writes the tables of scenario NAME).";
}

int runShow(Context& ctx, const Common& o) {
    CliUi ui(ctx, o.yes, o.json);
    OpenOptions what;
    // framedOnly is false, so a device of the single-byte protocol still opens and is refused by
    // refuseConverterRead with its own message.
    what.framedOnly = false;
    what.step = "Reading the configuration from";
    auto s = openDevice(o, ui, what);
    if (s->record.protocol != kProtocolFramed) refuseConverterRead(*s);
    json j = deviceJson(s->config);
    const std::string note = missingTableNote(s->config);
    j["description_table"] = s->config.table != nullptr;
    if (!note.empty()) ctx.err << "tavctl: " << note << "\n";
    // These three conditions are exactly the ones failIfReadBadly throws on. Text output is
    // printed first, while in JSON mode nothing is printed and only the failure is reported.
    if (!s->unread.empty() || !ui.unanswered().empty() || !ui.problems().empty()) {
        // What was read is still shown; the status says it is not all.
        if (!o.json) printDevice(ctx.out, j);
        failIfReadBadly(*s, ui, "what could be read is shown");
    }
    if (o.json)
        printJson(ctx.out, j);
    else
        printDevice(ctx.out, j);
    return kExitOk;
}

// --- save ------------------------------------------------------------------------------------

// Controller files hold every structure of a controller but its first, the identity
// structure; a controller whose first structure carries data would lose it without a word.
struct LeftOut {
    // Controller id, structure name and the full warning text. The text goes to stderr, and cid
    // and structure go into the JSON "left_out" list.
    uint8_t cid = 0;
    std::string structure;
    std::string text;
};

// `consequence` says what it means for the command ("left out of the file", "not compared").
std::vector<LeftOut> leftOutStructures(const DeviceConfig& d, const std::string& consequence) {
    std::vector<LeftOut> out;
    // Only logger devices are checked; for any other kind the list is empty.
    if (d.kind != DeviceKind::Logger) return out;
    for (const auto& c : d.controllers) {
        // Controllers with no structures, or whose first structure has kind DEVICE, lose nothing.
        if (c.structures.empty() || c.structures.front().kindText == "DEVICE") continue;
        const auto& first = c.structures.front();
        std::string text = "controller " + hex2(c.cid) + ": its first structure '" + first.name +
                           "' (" + std::to_string(first.data.size()) +
                           " bytes) is the controller's identity structure, which controller "
                           "files do not hold: " +
                           consequence;
        // The controller holds only the identity structure, so its file ends up with no structure
        // at all.
        if (c.structures.size() == 1) text += " (the controller's file holds no structure)";
        out.push_back({c.cid, first.name, std::move(text)});
    }
    return out;
}

int runSave(Context& ctx, const Common& o, const std::string& out) {
    // The path is checked before connecting, so a bad --out fails without touching the device. A
    // bare file name has no parent path and passes.
    if (out.empty()) throw UsageError("--out: a file name is required");
    const fs::path path(out);
    if (path.has_parent_path() && !fs::is_directory(path.parent_path()))
        throw UsageError("--out: folder '" + path.parent_path().string() + "' does not exist");
    CliUi ui(ctx, o.yes, o.json);
    OpenOptions what;
    what.framedOnly = false;
    what.step = "Reading the configuration from";
    auto s = openDevice(o, ui, what);
    if (s->record.protocol != kProtocolFramed) refuseConverterRead(*s);
    // Interruption and an incomplete read are both checked before anything is written to disk.
    throwIfInterrupted("nothing was saved");
    failIfReadBadly(*s, ui, "nothing was saved");
    const auto files = SaveConfiguration(s->config, path, &ui);
    json j{{"files", json::array()}, {"left_out", json::array()}};
    for (const auto& f : files) j["files"].push_back(f.string());
    // When this throws, the files already written stay on disk and the JSON built above is not
    // printed.
    if (files.empty() || !ui.problems().empty())
        throw Failure(files.empty() ? "nothing was saved"
                                    : "not every file was saved (" + std::to_string(files.size()) +
                                          " written)");
    // The left-out warnings come only after a successful save.
    for (const auto& left : leftOutStructures(s->config, "left out of the file")) {
        ctx.err << "tavctl: " << left.text << "\n";
        j["left_out"].push_back({{"cid", left.cid}, {"structure", left.structure}});
    }
    if (o.json)
        printJson(ctx.out, j);
    else
        for (const auto& f : files) ctx.out << f.string() << "\n";
    return kExitOk;
}

// --- edits -----------------------------------------------------------------------------------

DeviceStructure* findStructure(DeviceConfig& d, const std::string& name) {
    // An exact match wins at once. A caseless match counts only if it is unique. For example, with
    // "Setup" and "SETUP" both present, "setup" finds nothing, while "Setup" finds the first.
    DeviceStructure* caseless = nullptr;
    int caselessCount = 0;
    auto upper = [](std::string t) {
        for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        return t;
    };
    for (auto& c : d.controllers)
        for (auto& s : c.structures) {
            // Controllers and structures are searched in order, so an exact name that appears in
            // two controllers resolves to the first.
            if (s.name == name) return &s;
            if (upper(s.name) == upper(name)) {
                caseless = &s;
                ++caselessCount;
            }
        }
    return caselessCount == 1 ? caseless : nullptr;
}

std::string limitsText(const config::ParameterDesc& p) {
    // A parameter without attributes gets no limits text.
    if (p.attributes.empty()) return {};
    const auto f = config::NumberFormat::from(p.attributes.front());
    char text[96];
    // Format 3 prints the limits as floating point and format 2 as signed values; every other
    // format prints them unsigned.
    if (f.format == 3)
        std::snprintf(text, sizeof text, " (limits %g .. %g)", double(f.floatMinimum),
                      double(f.floatMaximum));
    else if (f.format == 2)
        std::snprintf(text, sizeof text, " (limits %d .. %d)", int32_t(f.minimum),
                      int32_t(f.maximum));
    else
        std::snprintf(text, sizeof text, " (limits %u .. %u)", f.minimum, f.maximum);
    return text;
}

// Applies one "STRUCTURE.PARAMETER=VALUE" through the codecs of the views; a grid cell is
// named "COLUMN[n]" with n from 1. Anything the view would have to correct is refused. Names
// and values stay UTF-8: the codecs turn them into the device's single-byte text themselves.
void applySetting(DeviceConfig& d, const std::string& setting) {
    // The string is split at the first '=' and the first '.', so the value may contain both
    // characters. "Net.Addr=1.2" gives Net, Addr and 1.2, while "A=1.5" is refused because its dot
    // comes after '='.
    const size_t eq = setting.find('=');
    const size_t dot = setting.find('.');
    if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 ||
        dot + 1 == eq)
        throw UsageError("--set: expected STRUCTURE.PARAMETER=VALUE, got '" + setting + "'");
    const std::string sname = setting.substr(0, dot);
    // Any further dots stay in the parameter name: "Net.Sub.Addr=1" looks for parameter
    // "Sub.Addr".
    std::string pname = setting.substr(dot + 1, eq - dot - 1);
    const std::string value = setting.substr(eq + 1);
    DeviceStructure* holder = findStructure(d, sname);
    if (!holder) throw UsageError("--set: the device has no structure '" + sname + "'");
    // The structure was found, but without a table entry there are no codecs to encode the value.
    const config::ConfigStructure* desc = d.table ? d.table->findByLabel(holder->name) : nullptr;
    if (!desc)
        throw UsageError("--set: structure '" + sname +
                         "' has no description table entry; its parameters cannot be set");
    const auto lists = config::CollectNamedValueLists(*d.table);
    config::ConfigStructure cs = *desc;
    // The edit happens on a copy. holder->data is replaced only at the end, so every refusal
    // leaves the configuration untouched.
    cs.data = holder->data;
    config::StoreResult r;
    const std::string what = sname + "." + pname;
    std::optional<size_t> cellRecord;
    // The cell form is tried only on table structures, for names longer than three characters that
    // end in ']'; "A[1]" is the shortest. Anywhere else the whole text is looked up as a parameter
    // name.
    if (desc->isTable() && pname.size() > 3 && pname.back() == ']') {
        const size_t open = pname.rfind('[');
        const std::string number =
            open == std::string::npos ? "" : pname.substr(open + 1, pname.size() - open - 2);
        // Up to five digits keeps stoul in range, and zero is refused because n counts from 1.
        // "Gain[12]" gives record 11; "Gain[0]", "Gain[]" and "Gain]" are refused.
        if (number.empty() || number.size() > 5 ||
            !std::all_of(number.begin(), number.end(),
                         [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)); }) ||
            std::stoul(number) == 0)
            throw UsageError("--set: '" + what + "': a cell is named COLUMN[n] with n from 1");
        cellRecord = std::stoul(number) - 1;
        pname = pname.substr(0, open);
    }
    const config::ParameterDesc* p = nullptr;
    if (cellRecord) {
        // A column matches by its name converted to UTF-8. The first match stops the loop, and
        // StoreCell gets the record and the column index.
        for (size_t c = 0; c < cs.columns.size() && !p; ++c)
            if (config::Latin1ToUtf8(cs.columns[c].name()) == pname) {
                p = &cs.columns[c];
                r = config::StoreCell(cs, *cellRecord, c, value, lists);
            }
    } else {
        p = config::FindParameter(cs, pname);
        if (p) r = config::StoreRow(cs, *p, value, lists);
    }
    // A null p covers both a plain parameter and a column that was not found.
    if (!p) throw UsageError("--set: structure '" + sname + "' has no parameter '" + pname + "'");
    switch (r.status) {
        case config::StoreResult::ReadOnly:
            throw UsageError("--set: " + what + " is write-protected");
        case config::StoreResult::NoValue:
            throw UsageError("--set: " + what + " holds no value that can be set");
        case config::StoreResult::Rejected:
            throw UsageError("--set: " + what + ": " +
                             (r.message.empty() ? "'" + value + "' is not accepted" : r.message));
        case config::StoreResult::Stored:
            break;
    }
    // Even a Stored result is refused when the codec had to correct the text or clamp the number,
    // so only values taken exactly as given are written.
    if (r.invalidEntry)
        throw UsageError("--set: " + what + ": '" + value + "' is not a valid number");
    if (r.clamped)
        throw UsageError("--set: " + what + ": " + value + " is out of limits" + limitsText(*p) +
                         "; nothing was written");
    // Only now is the edit committed to the device configuration.
    holder->data = cs.data;
}

// A file's configuration applied to a copy of the device's.
DeviceConfig withFile(const DeviceConfig& device, const std::string& file, Ui& ui) {
    if (!fs::is_regular_file(file)) throw UsageError("'" + file + "' is no readable file");
    // The device's own configuration stays as it is, so callers can still diff against it.
    DeviceConfig copy = device;
    if (!LoadConfigurationFile(copy, file, &ui))
        throw UsageError("'" + file + "' could not be applied to the device's configuration");
    return copy;
}

json changesJson(const std::vector<ConfigChange>& changes) {
    json a = json::array();
    for (const auto& c : changes)
        a.push_back({{"cid", c.cid},
                     {"structure", c.structure},
                     {"parameter", c.parameter},
                     {"before", c.before},
                     {"after", c.after}});
    return a;
}

// --- write -----------------------------------------------------------------------------------

struct WriteArgs {
    std::string from;
    std::vector<std::string> sets;
    bool permanent = false;
    bool all = false;
};

// Passes everything on, but shows a plain message only the first time (the warning of a
// write-all, which is written one controller at a time).
class OnceUi final : public Ui {
public:
    // Holds a reference to the CliUi, which must outlive it.
    explicit OnceUi(CliUi& ui) : m_ui(ui) {}
    Answer message(const std::string& text, const std::string& caption, Icon icon,
                   Buttons buttons) override {
        // Only Ok-only messages are deduplicated, by exact text. Questions and other button sets
        // always reach the wrapped CliUi.
        if (buttons == Buttons::Ok && !m_shown.insert(text).second) return Answer::Ok;
        return m_ui.message(text, caption, icon, buttons);
    }
    void progressBegin(const std::string& title, int64_t total) override {
        m_ui.progressBegin(title, total);
    }
    void progress(int64_t position, const std::string& text) override {
        m_ui.progress(position, text);
    }
    void progressEnd() override { m_ui.progressEnd(); }
    bool cancelled() const override { return m_ui.cancelled(); }

private:
    CliUi& m_ui;
    std::set<std::string> m_shown;
};

// The controllers written so far and those not, for the message of an interrupted write.
std::string writtenSoFar(const std::vector<WriteEntry>& entries, size_t done) {
    std::string yes, no;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string& list = i < done ? yes : no;
        list += (list.empty() ? "" : ", ") + hex2(entries[i].controller->cid);
    }
    return "written to controller " + (yes.empty() ? std::string("none") : yes) +
           "; not written to " + (no.empty() ? std::string("none") : no);
}

// A converter of the single-byte protocol: every item of a single-device file becomes one
// configuration block, numbered from 1 in file order, written at once.
int writeConverter(Context& ctx, const Common& o, const WriteArgs& w, Session& s, CliUi& ui) {
    // Requires --from and forbids --set, because there is no read-back configuration to apply
    // settings to.
    if (w.from.empty() || !w.sets.empty())
        throw UsageError(
            "a converter of the single-byte protocol takes only whole configuration files: give "
            "--from FILE.idc (its configuration cannot be read back, so --set has nothing to "
            "start from)");
    std::string error;
    auto file = BlocksFromSingleDeviceFile(w.from, error);
    if (!file) throw UsageError(error);
    for (const auto& item : file->skipped)
        ctx.err << "tavctl: item " << item << " holds no bytes and is not written\n";
    auto& blocks = file->blocks;
    if (ui.message("Write " + std::to_string(blocks.size()) +
                       " configuration block(s) to the "
                       "converter? Its configuration cannot be read back afterwards.",
                   "Konfiguration", Icon::Question, Buttons::YesNo) != Answer::Yes) {
        // Ctrl+C at the question ends the prompt as No.
        throwIfInterrupted("nothing was written");
        ui.failIfUnanswered();
        throw Failure("not written");
    }
    throwIfInterrupted("nothing was written");
    // The blocks are queued on connection 0 of the manager and written in one call.
    auto& record = s.manager->connection(0);
    record.queueBlocks(std::move(blocks));
    ui.setStep("Writing the configuration blocks");
    const auto result = s.manager->WriteSingleByteConfiguration(record);
    ui.line().finish();
    json j{{"converter", true}, {"blocks", json::array()}};
    size_t acknowledged = 0;
    for (const auto& b : result) {
        j["blocks"].push_back(
            {{"id", b.id}, {"length", b.data.size()}, {"acknowledged", b.acknowledged}});
        if (b.acknowledged) ++acknowledged;
    }
    j["acknowledged"] = acknowledged;
    // The command also fails when no block result came back at all, even though zero acknowledged
    // equals zero results then.
    if (acknowledged != result.size() || result.empty())
        throw Failure("the converter acknowledged " + std::to_string(acknowledged) + " of " +
                      std::to_string(result.size()) +
                      " configuration block(s); the rest was not written");
    if (o.json)
        printJson(ctx.out, j);
    else
        ctx.out << "Written " << acknowledged
                << " configuration block(s) to the converter; each was acknowledged. A "
                   "converter's configuration cannot be read back to check it.\n";
    return kExitOk;
}

int runWrite(Context& ctx, const Common& o, const WriteArgs& w) {
    CliUi ui(ctx, o.yes, o.json);
    OpenOptions what;
    what.framedOnly = false;
    what.step = "Reading the configuration from";
    auto s = openDevice(o, ui, what);
    // Converters branch off before the read check, since their configuration is never read.
    if (s->record.protocol != kProtocolFramed) return writeConverter(ctx, o, w, *s, ui);
    failIfReadBadly(*s, ui, "nothing was written");
    // The unedited configuration is kept for MarkModified and for the diff.
    const DeviceConfig before = s->config;
    DeviceConfig edited = w.from.empty() ? s->config : withFile(s->config, w.from, ui);
    // Settings apply after the file, in command-line order. A --set overrides the file's value,
    // and a later --set on the same parameter wins.
    for (const auto& set : w.sets) applySetting(edited, set);
    if (!w.from.empty())
        for (const auto& left : leftOutStructures(edited, "not taken from the file"))
            ctx.err << "tavctl: " << left.text << "\n";
    // The anyModified test below selects the controllers to write from these marks.
    MarkModified(edited, before);
    const auto changes = DiffConfigurations(before, edited);
    json result{
        {"changes", changesJson(changes)}, {"written", json::array()}, {"restarted", false}};
    // The changes are printed before the question, so the user sees what would be written.
    if (!o.json) ctx.out << FormatChanges(changes);
    const bool any = std::any_of(edited.controllers.begin(), edited.controllers.end(),
                                 [](const ControllerConfig& c) { return c.anyModified(); });
    if (!any) {
        if (o.json)
            printJson(ctx.out, result);
        else
            ctx.out << "Nothing to write: the device holds this configuration already.\n";
        return kExitOk;
    }
    if (ui.message("Write these changes to the device?", "Konfiguration", Icon::Question,
                   Buttons::YesNo) != Answer::Yes) {
        // Ctrl+C at the question ends the prompt as No.
        throwIfInterrupted("nothing was written");
        ui.failIfUnanswered();
        throw Failure("not written");
    }
    // One check for the device, as the window makes it: its secondary controllers run other
    // software than the one the table was made for.
    if (!CheckDataFormat(edited, true, &ui)) {
        ui.failIfUnanswered();
        throw Failure("not written: the data formats differ");
    }
    std::vector<WriteEntry> entries;
    for (auto& c : edited.controllers) {
        // Only modified controllers are written. One that cannot be reached aborts the command
        // before any controller is written.
        if (!c.anyModified()) continue;
        Link* link = s->linkOf(c.cid);
        if (!link) throw Failure("controller " + hex2(c.cid) + " cannot be reached");
        entries.push_back({&c, link});
    }
    // One controller at a time: Ctrl+C stops between controllers, never inside one's chunks.
    WriteOptions options;
    options.ui = &ui;
    options.writeAll = w.all;
    options.showProgress = true;
    // No restart per controller; --permanent restarts once, after all controllers are written.
    options.restart = false;
    // Wrapping the ui means a warning repeated for each controller is shown only once.
    OnceUi once(ui);
    options.ui = &once;
    std::vector<uint8_t> failed;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Checked before each controller, so an interruption leaves no controller half written,
        // and the message names what was done.
        throwIfInterrupted(writtenSoFar(entries, i) + (w.permanent ? "; not restarted" : ""));
        ui.setStep("Writing controller " + hex2(entries[i].controller->cid));
        // One entry per call. A failing controller is recorded and the loop goes on with the rest.
        const auto written = WriteConfiguration({entries[i]}, options);
        if (written.failed.empty())
            result["written"].push_back(entries[i].controller->cid);
        else
            failed.push_back(entries[i].controller->cid);
    }
    if (!failed.empty()) {
        std::string cids;
        for (uint8_t cid : failed) cids += (cids.empty() ? "" : ", ") + hex2(cid);
        throw Failure("writing the configuration failed for controller " + cids +
                      (w.permanent ? "; the device was not restarted" : ""));
    }
    if (w.permanent) {
        throwIfInterrupted(writtenSoFar(entries, entries.size()) + "; not restarted");
        // The restart goes through the link of the first written controller.
        if (!s->restart(*entries.front().link, ui))
            throw Failure("written to " + std::to_string(entries.size()) +
                          " controller(s) and restarted, but the device was not found again");
        result["found_again"] = true;
        result["restarted"] = true;
    }
    if (o.json)
        printJson(ctx.out, result);
    else
        ctx.out << "Written to " << entries.size() << " controller(s)"
                << (w.permanent ? "; the device restarted and was found again" : "") << ".\n";
    return kExitOk;
}

// --- diff ------------------------------------------------------------------------------------

// A configuration file read on its own, without a device: a single-device file gives its
// structures by name (decoded with the table of its device); controller files give their
// structures by number, since only the device knows their names.
DeviceConfig readFileAlone(const std::string& file) {
    if (!fs::is_regular_file(file)) throw UsageError("'" + file + "' is no readable file");
    DeviceConfig d;
    const IniDocument ini = ini::load(file);
    // Returns -1 for a missing, empty, non-digit or longer than nine-digit value. Nine digits stay
    // below 2^31, so stol cannot overflow.
    auto number = [&](const IniDocument& doc, const std::string& section, const std::string& key) {
        const auto v = doc.get(section, key);
        if (!v || v->empty() || v->size() > 9 || !std::all_of(v->begin(), v->end(), [](char ch) {
                return std::isdigit(static_cast<unsigned char>(ch));
            }))
            return -1L;
        return std::stol(*v);
    };
    // A Device key in [Head] marks a single-device file; anything else is read as a controller
    // file or a project.
    if (ini.get("Head", "Device")) {
        ControllerConfig c;
        const long n = number(ini, "Head", "NumberOfEntries");
        // At most 4096 items; sections Item0 to Item{n-1} are read.
        if (n < 0 || n > 4096) throw UsageError("'" + file + "': no valid \"NumberOfEntries\"");
        for (long i = 0; i < n; ++i) {
            const std::string section = "Item" + std::to_string(i);
            DeviceStructure s;
            s.name = ini.get(section, "Name").value_or("");
            const long len = number(ini, section, "NumberOfBytes");
            if (s.name.empty() || len < 0 || size_t(len) > kStructureDataMax)
                throw UsageError("'" + file + "': item " + std::to_string(i) + " is damaged");
            // A length of 0 leaves the data empty without decoding.
            if (len > 0) {
                auto data = ini::decodeStruct(ini.get(section, "Data").value_or(""), size_t(len));
                if (!data)
                    throw UsageError("'" + file + "': the data of " + s.name + " is damaged");
                s.data = std::move(*data);
            }
            c.structures.push_back(std::move(s));
        }
        d.controllers.push_back(std::move(c));
        // The table of the named device is looked up, so its structures can be decoded by name.
        FindTableForDevice(*ini.get("Head", "Device"), d);
        return d;
    }
    std::vector<fs::path> files{file};
    // A project (.idp) lists the controller files to read in its place.
    if (fs::path(file).extension() == ".idp") {
        auto list = ReadProjectFile(file);
        if (!list) throw UsageError("'" + file + "' cannot be read as a project");
        files = *list;
    }
    for (const auto& f : files) {
        const IniDocument c = ini::load(f);
        const long cid = number(c, "DATA", "ControllerID");
        const long count = number(c, "DATA", "NumberOfStructs");
        // Both the controller id and the structure count must lie in 0..255.
        if (cid < 0 || cid > 255 || count < 0 || count > 255)
            throw UsageError("'" + f.string() + "' holds no controller configuration");
        ControllerConfig cc;
        cc.cid = uint8_t(cid);
        for (long k = 0; k < count; ++k) {
            DeviceStructure s;
            // Without a device the structures are numbered Struct0, Struct1 and so on, in file
            // order.
            s.name = "Struct" + std::to_string(k);
            const long len = number(c, "DATA", s.name + "Len");
            auto data = len < 0 || size_t(len) > kStructureDataMax
                            ? std::nullopt
                            : ini::decodeStruct(c.get("DATA", s.name).value_or(""), size_t(len));
            if (!data) throw UsageError("'" + f.string() + "': " + s.name + " is damaged");
            s.data = std::move(*data);
            cc.structures.push_back(std::move(s));
        }
        d.controllers.push_back(std::move(cc));
    }
    return d;
}

int runDiff(Context& ctx, const Common& o, const std::string& a, const std::string& b) {
    CliUi ui(ctx, o.yes, o.json);
    // A device is opened when either side is "device" or device options were given. In that case
    // files are applied on top of the device's configuration.
    const bool needDevice = a == "device" || b == "device" || o.hasDevice();
    DeviceConfig left, right;
    std::unique_ptr<Session> s;
    if (needDevice) {
        s = openDevice(o, ui);
        failIfReadBadly(*s, ui, "nothing was compared");
        left = a == "device" ? s->config : withFile(s->config, a, ui);
        right = b == "device" ? s->config : withFile(s->config, b, ui);
    } else {
        left = readFileAlone(a);
        right = readFileAlone(b);
        // Controller files are recognised by their first structure being named Struct0.
        auto controllerFiles = [](const DeviceConfig& d) {
            return std::any_of(
                d.controllers.begin(), d.controllers.end(), [](const ControllerConfig& c) {
                    return !c.structures.empty() && c.structures[0].name == "Struct0";
                });
        };
        if (controllerFiles(left) || controllerFiles(right))
            ctx.err << "tavctl: controller files hold no first (identity) structure of their "
                       "controller, so it is not compared; without the device the others are "
                       "named Struct0, Struct1, ... from each controller's second structure\n";
    }
    const auto changes = DiffConfigurations(left, right);
    // Controller files hold no first structure: what they leave out is not compared.
    if (a != "device" || b != "device")
        for (const auto& skipped : leftOutStructures(s ? s->config : left, "not compared"))
            ctx.err << "tavctl: " << skipped.text << "\n";
    if (o.json)
        printJson(ctx.out, json{{"changes", changesJson(changes)}, {"differ", !changes.empty()}});
    else if (changes.empty())
        ctx.out << "No differences.\n";
    else
        ctx.out << FormatChanges(changes);
    // As diff(1): 0 the same, 1 different, 2 trouble.
    return changes.empty() ? kExitOk : kExitFailed;
}

// --- default ---------------------------------------------------------------------------------

int runDefault(Context& ctx, const Common& o, const std::string& cidText) {
    // Parses the controller id, e.g. "38" or "0x26", as the help text shows.
    const uint8_t cid = parseByteValue(cidText, "--cid");
    CliUi ui(ctx, o.yes, o.json);
    auto s = openDevice(o, ui);
    const ControllerConfig* c = s->config.controller(cid);
    Link* link = s->linkOf(cid);
    // The controller must both be known in the configuration and have a link.
    if (!c || !link) throw UsageError("--cid: the device has no controller " + hex2(cid));
    // The question of the main window; the restart is ours, so that a device that does not
    // take the restart command is reported and Ctrl+C is heard while it restarts.
    const Answer a = ui.message(
        "Wollen sie die/den Controller " + c->name() + " auf die Werkseinstellung setzen?",
        "Werkseinstellung", Icon::Question, Buttons::YesNoCancel);
    // No and Cancel both end the command without setting anything.
    if (a != Answer::Yes) {
        throwIfInterrupted("nothing was done");
        ui.failIfUnanswered();
        throw Failure("the factory configuration was not set");
    }
    throwIfInterrupted("nothing was done");
    if (!SetDefaultConfiguration(link, cid, &ui))
        throw Failure("the factory configuration was not set");
    // Between setting and restarting, Ctrl+C reports that the reset waits for the next restart.
    throwIfInterrupted(
        "the factory configuration was set; the device was not restarted, so it takes effect "
        "at its next restart");
    if (!s->restart(*link, ui))
        throw Failure("controller " + hex2(cid) +
                      " was set to its factory configuration and the device restarted, but it "
                      "was not found again");
    if (o.json)
        printJson(ctx.out, json{{"cid", cid}, {"reset", true}, {"found_again", true}});
    else
        ctx.out << "Controller " << hex2(cid)
                << " set to its factory configuration; the device was found again.\n";
    return kExitOk;
}

// Every config subcommand takes the same device options and the --json flag.
void addCommon(CLI::App* sub, Common& o, bool withJson) {
    addDeviceOptions(sub, o, withJson);
}

}  // namespace

// Same pattern as the bundle command: each subcommand's options live in shared_ptrs, and parsing
// only stores the run function in ctx.action.
void addConfigCommand(CLI::App& app, Context& ctx) {
    auto* config =
        app.add_subcommand("config", "Show, save, write, compare or reset a configuration");
    config->require_subcommand(1);

    auto show = std::make_shared<Common>();
    auto* sub = config->add_subcommand("show", "Every controller's structures and parameters");
    addCommon(sub, *show, true);
    sub->callback([&ctx, show] { ctx.action = [&ctx, show] { return runShow(ctx, *show); }; });

    auto save = std::make_shared<Common>();
    auto out = std::make_shared<std::string>();
    sub = config->add_subcommand("save", "Save the device's configuration to files");
    addCommon(sub, *save, true);
    sub->add_option("--out", *out, "Configuration file (.idc)")->required();
    sub->callback([&ctx, save, out] {
        ctx.action = [&ctx, save, out] { return runSave(ctx, *save, *out); };
    });

    auto write = std::make_shared<Common>();
    auto wargs = std::make_shared<WriteArgs>();
    sub = config->add_subcommand("write", "Apply a file and settings, show the changes, write");
    addCommon(sub, *write, true);
    sub->add_option("--from", wargs->from, "Configuration file (.idc) or project (.idp)");
    sub->add_option("--set", wargs->sets, "STRUCTURE.PARAMETER=VALUE (repeatable)");
    sub->add_flag("--permanent", wargs->permanent, "Restart the device with the new configuration");
    sub->add_flag("--all", wargs->all, "Overwrite the write-protected areas too");
    sub->callback([&ctx, write, wargs] {
        ctx.action = [&ctx, write, wargs] { return runWrite(ctx, *write, *wargs); };
    });

    auto diff = std::make_shared<Common>();
    auto sides = std::make_shared<std::vector<std::string>>();
    sub = config->add_subcommand("diff", "Compare two configurations (files or 'device')");
    addCommon(sub, *diff, true);
    // Exactly two positional values, stored in order as A and B.
    sub->add_option("A B", *sides, "Two files, or 'device'")->expected(2)->required();
    sub->callback([&ctx, diff, sides] {
        ctx.action = [&ctx, diff, sides] {
            return runDiff(ctx, *diff, sides->at(0), sides->at(1));
        };
    });

    auto def = std::make_shared<Common>();
    auto cid = std::make_shared<std::string>();
    sub = config->add_subcommand("default", "Set a controller to its factory configuration");
    addCommon(sub, *def, true);
    sub->add_option("--cid", *cid, "Controller id (38 or 0x26)")->required();
    sub->callback([&ctx, def, cid] {
        ctx.action = [&ctx, def, cid] { return runDefault(ctx, *def, *cid); };
    });
}

}  // namespace tav::cli
