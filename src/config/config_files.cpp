/*
 * Saves and loads device configurations as profile-style text files. A single device goes into one
 * file with a Head section and numbered Item sections. A logger gets one .idc file per controller,
 * plus an .idp project that lists their full paths. Loading those files merges each file's DATA
 * keys into a temporary file of indexed controller sections, which ApplyControllerSections checks
 * and copies into the device. Every file is written through a temporary file and a rename and read
 * with a size limit. Messages go to the optional Ui; without one, failures show only in return
 * values.
 */
#include "config/config_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>

#include "common/ini.h"
#include "common/paths.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "common/ui.h"
#include "config/description.h"

namespace tav {

namespace {

void tell(Ui* ui, const std::string& text, Icon icon = Icon::Stop) {
    // A null Ui silences the message; the caller still sees the failure in its return value.
    if (ui) ui->message(text, {}, icon, Buttons::Ok);
}

std::string upper(std::string s) {
    // Goes through unsigned char so that bytes above 127 never reach toupper as negative values.
    for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

std::string withoutMark(std::string name) {
    // Drops one trailing '*' only, so "RECORD*" becomes "RECORD"; names are compared and saved
    // without this mark.
    if (!name.empty() && name.back() == '*') name.pop_back();
    return name;
}

// Whole file or nothing: a full disk never leaves a half-written file in place of a good one.
bool writeWhole(const fs::path& file, const std::string& bytes) {
    // The temp file sits beside the target so that the rename stays on one file system; a bare
    // file name uses the current folder.
    const fs::path dir = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    auto temp = paths::createTempFile("." + file.filename().string(), ".part", dir);
    if (!temp) return false;
    bool ok;
    {
        std::ofstream out(*temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        out.flush();
        // Checked after the flush so that a short write shows up before the rename.
        ok = bool(out);
    }
    std::error_code ec;
    if (ok) {
        // An error from setting permissions is overwritten by the rename's, so only the rename
        // decides ok.
        fs::permissions(*temp,
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read,
                        ec);
        fs::rename(*temp, file, ec);
        ok = !ec;
    }
    // On any failure the partial temp file is removed and the target keeps its old contents.
    if (!ok) fs::remove(*temp, ec);
    return ok;
}

// The default limit is 16 MiB; directories, missing files and larger files all give nullopt.
std::optional<std::string> readWhole(const fs::path& file, size_t limit = 16 << 20) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const auto size = fs::file_size(file, ec);
    if (ec || size > limit) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// GetPrivateProfileInt on a document in memory.
std::optional<long long> number(const IniDocument& doc, std::string_view section,
                                std::string_view key) {
    const auto v = doc.get(section, key);
    // An empty value counts as absent. Text without leading digits reads as 0, so "abc" gives 0
    // and "12x" gives 12.
    if (!v || v->empty()) return std::nullopt;
    const char* p = v->c_str();
    char* end = nullptr;
    const long long n = std::strtoll(p, &end, 10);
    if (end == p) return 0;
    return n;
}

int numberOr(const IniDocument& doc, std::string_view section, std::string_view key, int def) {
    const auto n = number(doc, section, key);
    if (!n) return def;
    // Clamped before the int cast so that a huge value in the file cannot wrap: 5000000000 becomes
    // INT32_MAX.
    return static_cast<int>(std::clamp<long long>(*n, INT32_MIN, INT32_MAX));
}

std::string textOr(const IniDocument& doc, std::string_view section, std::string_view key,
                   std::string def) {
    auto v = doc.get(section, key);
    if (!v) return def;
    std::string s = *v;
    // One pair of enclosing quotes is dropped, as the profile functions do.
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        s = s.substr(1, s.size() - 2);
    return s;
}

void stampFirst(std::vector<uint8_t>& d, const LocalStamp& t) {
    // Writes the year low byte first, then month, day, hour, minute and second into bytes 0 to 6;
    // shorter data is left alone.
    if (d.size() < 7) return;
    d[0] = static_cast<uint8_t>(t.year);
    d[1] = static_cast<uint8_t>(t.year >> 8);
    d[2] = static_cast<uint8_t>(t.month);
    d[3] = static_cast<uint8_t>(t.day);
    d[4] = static_cast<uint8_t>(t.hour);
    d[5] = static_cast<uint8_t>(t.minute);
    d[6] = static_cast<uint8_t>(t.second);
}

void stampLast(std::vector<uint8_t>& d, const LocalStamp& t) {
    // Needs at least 8 bytes, so a 7-byte structure stays untouched. The last seven bytes get day,
    // month, year high byte, year low byte, hour, minute, second.
    if (d.size() < 8) return;
    const size_t at = d.size() - 7;
    d[at + 0] = static_cast<uint8_t>(t.day);
    d[at + 1] = static_cast<uint8_t>(t.month);
    d[at + 2] = static_cast<uint8_t>(t.year >> 8);
    d[at + 3] = static_cast<uint8_t>(t.year);
    d[at + 4] = static_cast<uint8_t>(t.hour);
    d[at + 5] = static_cast<uint8_t>(t.minute);
    d[at + 6] = static_cast<uint8_t>(t.second);
}

// Copies an item's bytes over the structure's own length; bytes the item lacks become 0.
bool take(std::vector<uint8_t>& d, const std::vector<uint8_t>& item) {
    // A 4-byte structure given item bytes 1 2 becomes 1 2 0 0; given 1 2 3 4 5 6 it becomes 1 2 3
    // 4. Returns false when nothing changed.
    std::vector<uint8_t> next(d.size(), 0);
    std::copy_n(item.begin(), std::min(item.size(), next.size()), next.begin());
    if (next == d) return false;
    d = std::move(next);
    return true;
}

// A name from a device or a file becomes part of a file name: no folder parts.
std::string safeFilePart(std::string s) {
    // Slashes, backslashes, colons and NUL become '_', so "A/B" gives "A_B" and the name cannot
    // lead the file into another folder.
    for (auto& ch : s)
        if (ch == '/' || ch == '\\' || ch == ':' || ch == '\0') ch = '_';
    if (s == "." || s == "..") s = "_";
    return s;
}

struct Item {
    std::string name;
    std::string upperName;  // compared with every structure: made once
    std::vector<uint8_t> data;
};

}  // namespace

LocalStamp LocalStamp::now() {
    LocalStamp s;
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    // If time or localtime_r fails, the default-constructed stamp is returned unchanged.
    if (t != std::time_t(-1) && localtime_r(&t, &tm)) {
        s.year = tm.tm_year + 1900;
        s.month = tm.tm_mon + 1;
        s.day = tm.tm_mday;
        s.hour = tm.tm_hour;
        s.minute = tm.tm_min;
        s.second = tm.tm_sec;
    }
    return s;
}

namespace {

// A device-given name as a profile value that reads back unchanged: the reader drops
// surrounding blanks and one pair of enclosing quotes, so such a name is put in quotes. A line
// break cannot be stored at all: nullopt.
std::optional<std::string> profileText(const std::string& name) {
    if (name.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Quote characters count as blanks here, so a name that begins or ends with one is wrapped in
    // quotes and its own quote survives the reader's stripping; " x" is stored as "" x"".
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '"' || c == '\'';
    };
    if (!name.empty() && (blank(name.front()) || blank(name.back()))) return '"' + name + '"';
    return name;
}

}  // namespace

bool SaveSingleDevice(const DeviceConfig& device, const fs::path& path, Ui* ui) {
    // The device name is used without its trailing mark; an empty name refuses the save before
    // anything is written.
    const std::string name = withoutMark(device.deviceName());
    if (name.empty()) {
        tell(ui, strformat("Can not read device name\n\n[%s]", path.string().c_str()));
        return false;
    }
    // A name that cannot be stored refuses the whole file: a file that loads without some
    // structures would lose their data without a word.
    std::string unstorable;
    // Remembers only the first value that cannot be stored. An empty string takes its place so
    // that the document can still be built; the refusal comes after all items have been seen.
    const auto text = [&](const std::string& value) {
        auto t = profileText(value);
        if (!t && unstorable.empty()) unstorable = value;
        return t.value_or(std::string());
    };
    IniDocument doc;
    bool ok = doc.set("Head", "Version", "10");
    ok = doc.set("Head", "Device", text(name)) && ok;
    // Overwritten below with the actual count n, which also includes the shown controller
    // structures.
    ok = doc.set("Head", "NumberOfEntries", std::to_string(device.described.size())) && ok;
    int n = 0;
    auto item = [&](const std::string& itemName, const std::vector<uint8_t>& data) {
        // Sections are named Item0, Item1, … in the order items are added; n numbers them across
        // both loops.
        const std::string section = strformat("%s%d", "Item", n++);
        ok = doc.set(section, "Name", text(itemName)) && ok;
        ok = doc.set(section, "NumberOfBytes", std::to_string(data.size())) && ok;
        ok = doc.set(section, "Data", ini::encodeStruct(data)) && ok;
    };
    for (const auto& d : device.described) {
        const DeviceStructure* holder = device.holderOf(d);
        // A described structure without a holder is saved with no bytes.
        item(d.name, holder ? holder->data : std::vector<uint8_t>{});
    }
    for (const auto& c : device.controllers)
        for (const auto& s : c.structures)
            if (s.shown && !s.data.empty()) item(withoutMark(s.name), s.data);
    ok = doc.set("Head", "NumberOfEntries", std::to_string(n)) && ok;
    if (!unstorable.empty()) {
        std::string shown = unstorable;
        for (auto& ch : shown)
            if (ch == '\r' || ch == '\n') ch = ' ';
        tell(ui, strformat("Can not save the configuration\n\n[%s]\n\nDer Name \"%s\" enthält "
                           "einen Zeilenumbruch und kann in der Datei nicht gespeichert werden.",
                           path.string().c_str(), shown.c_str()));
        return false;
    }
    // Every doc.set result is folded into ok, so any failed set refuses the write as a whole.
    if (!ok || !writeWhole(path, doc.serialize())) {
        tell(ui, strformat("Can not save the configuration\n\n[%s]", path.string().c_str()));
        return false;
    }
    return true;
}

bool LoadSingleDevice(DeviceConfig& device, const fs::path& path, Ui* ui,
                      std::optional<LocalStamp> stamp) {
    const auto bytes = readWhole(path);
    if (!bytes) {
        tell(ui, strformat("Can not read configuration\n\n[%s]", path.string().c_str()));
        return false;
    }
    const IniDocument doc = IniDocument::parse(*bytes);
    // A file without a Head/Device name is refused with no message.
    if (textOr(doc, "Head", "Device", "").empty()) return false;
    // A count beyond what the file can hold is a damaged file, not a loop bound.
    const int entries = std::clamp(numberOr(doc, "Head", "NumberOfEntries", 0), 0, 100000);
    std::vector<Item> items;
    for (int n = 0; n < entries; ++n) {
        const std::string section = strformat("%s%d", "Item", n);
        Item it;
        it.name = textOr(doc, section, "Name", "");
        const int count = numberOr(doc, section, "NumberOfBytes", 0);
        // Items are skipped when they have no bytes, more than kStructureDataMax bytes, no Data or
        // data that does not decode, so their structures keep their current bytes.
        if (count <= 0 || size_t(count) > kStructureDataMax) continue;
        const auto data = doc.get(section, "Data");
        if (!data) continue;
        auto decoded = ini::decodeStruct(*data, size_t(count));
        if (!decoded) continue;  // wrong length or checksum: the structure keeps its data
        it.data = std::move(*decoded);
        it.upperName = upper(it.name);
        items.push_back(std::move(it));
    }
    // One stamp serves the whole load, so every HW_INFO structure gets the same time.
    const LocalStamp t = stamp.value_or(LocalStamp::now());
    // The time stamps are the load's own: items of these names never overwrite them.
    auto stamped = [](const std::string& u) { return u == "HW_INFO" || u == "HW_INFO1"; };

    for (const auto& d : device.described) {
        DeviceStructure* s = device.holderOf(d);
        if (!s) continue;
        const std::string u = upper(d.name);
        // The stamp is written before the items; stamped() then keeps file items of these names
        // from overwriting it.
        if (u == "HW_INFO") stampFirst(s->data, t);
        if (u == "HW_INFO1") stampLast(s->data, t);
        // When several items share a name, each is taken in turn and the last one wins.
        for (const auto& it : items)
            if (it.upperName == u && !stamped(u)) take(s->data, it.data);
    }
    for (auto& c : device.controllers) {
        for (auto& s : c.structures) {
            const std::string u = upper(withoutMark(s.name));
            if (u == "HW_INFO") stampFirst(s.data, t);
            if (u == "HW_INFO1") stampLast(s.data, t);
            // The flag is cleared even when take changes the bytes, so a loaded file is not shown
            // as an edit.
            s.modified = false;
            for (const auto& it : items)
                if (it.upperName == u && !stamped(u)) take(s.data, it.data);
        }
    }
    return true;
}

std::string ControllerFileName(const ControllerConfig& c, const std::string& typed) {
    // Board 3 rev 1, controller 7 number 2, version 12, name CTRL and typed name proj give
    // 0301_0702_0012_CTRL_proj.idc.
    return strformat("%.2d%.2d_%.2d%.2d_%.4d_%s_%s", c.ident.boardId, c.ident.boardRevision,
                     c.ident.controllerId, c.ident.controllerNumber, int(c.configVersion),
                     safeFilePart(c.name()).c_str(), safeFilePart(typed).c_str()) +
           ".idc";
}

std::vector<fs::path> SaveControllers(const DeviceConfig& device, const fs::path& chosen, Ui* ui) {
    std::vector<fs::path> written;
    // The chosen path supplies the folder, the project file (with the .idp extension) and the
    // typed stem that ends each controller file name.
    const fs::path folder = chosen.parent_path();
    fs::path project = chosen;
    project.replace_extension(".idp");
    const std::string typed = chosen.stem().string();
    for (const auto& c : device.controllers) {
        // Controllers without structures, and those whose first structure is of kind DEVICE, are
        // skipped.
        if (c.structures.empty() || c.structures.front().kindText == "DEVICE") continue;
        const fs::path file = folder / ControllerFileName(c, typed);
        // The project lists its controller files, one full path a line, appended. A file it
        // lists already is not listed again: a project naming a file twice cannot be loaded.
        auto lines = readWhole(project).value_or(std::string());
        const std::string line = fs::absolute(file).string();
        const auto listed = ReadProjectFile(project).value_or(std::vector<fs::path>{});
        const bool known = std::find(listed.begin(), listed.end(), fs::path(line)) != listed.end();
        if (!known) lines += line + "\r\n";
        // When the project cannot be updated, the controller file is not written either.
        if (!known && !writeWhole(project, lines)) {
            tell(ui, strformat("Can not save configuration\n\n[%s]", project.string().c_str()));
            continue;
        }
        IniDocument doc;
        doc.set("DATA", "Name", c.name());
        doc.set("DATA", "BoardID", strformat("%.2d", c.ident.boardId));
        doc.set("DATA", "BoardRev", strformat("%.2d", c.ident.boardRevision));
        doc.set("DATA", "ControllerID", strformat("%.2d", c.ident.controllerId));
        doc.set("DATA", "ControllerRev", strformat("%.2d", c.ident.controllerNumber));
        doc.set("DATA", "ConfigVer", strformat("%d", int(c.configVersion)));
        // The first structure is not saved; structures 1 and on go out as Struct0 and on, hence
        // the size minus one.
        doc.set("DATA", "NumberOfStructs", strformat("%d", int(c.structures.size()) - 1));
        for (size_t n = 1; n < c.structures.size(); ++n) {
            const auto& data = c.structures[n].data;
            doc.set("DATA", strformat("Struct%dLen", int(n - 1)),
                    strformat("%d", int(data.size())));
            doc.set("DATA", strformat("Struct%d", int(n - 1)), ini::encodeStruct(data));
        }
        if (!writeWhole(file, doc.serialize())) {
            tell(ui, strformat("Can not save configuration\n\n[%s]", file.string().c_str()));
            continue;
        }
        written.push_back(file);
    }
    // The success message appears even when some files failed; the returned list tells which files
    // were written.
    tell(ui, "Konfiguration erfolgreich gespeichert.", Icon::Information);
    return written;
}

std::optional<std::vector<fs::path>> ReadProjectFile(const fs::path& project) {
    const auto text = readWhole(project);
    if (!text) return std::nullopt;
    std::vector<fs::path> out;
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty()) out.emplace_back(line);
    }
    return out;
}

bool LoadControllers(DeviceConfig& device, const std::vector<fs::path>& files, Ui* ui) {
    // A file named twice would be applied twice and its keys copied again each time; a project
    // like that is damaged, not a reason to multiply the work.
    {
        std::set<fs::path> seen;
        for (const auto& file : files) {
            std::error_code ec;
            // Paths are compared in canonical form, so the same file named two ways counts as a
            // duplicate; if that fails, the lexical form is used.
            fs::path key = fs::weakly_canonical(fs::absolute(file, ec), ec);
            if (ec) key = file.lexically_normal();
            if (!seen.insert(key).second) {
                tell(ui, strformat("Das Projekt nennt die Datei mehrfach; es wird nicht "
                                   "geladen.\n\n[%s]",
                                   file.string().c_str()));
                return false;
            }
        }
    }
    std::string combined;
    for (const auto& file : files) {
        const auto text = readWhole(file);
        if (!text) {
            tell(ui, strformat("Can not read configuration\n\n[%s]", file.string().c_str()));
            continue;
        }
        const IniDocument doc = IniDocument::parse(*text);
        const auto bid = number(doc, "DATA", "BoardID");
        const auto brev = number(doc, "DATA", "BoardRev");
        const auto cid = number(doc, "DATA", "ControllerID");
        const auto crev = number(doc, "DATA", "ControllerRev");
        // All four identity numbers must be present; a file lacking one is skipped with a message,
        // and the load goes on.
        if (!bid || !brev || !cid || !crev) {
            tell(ui, strformat("Diese Datei enthält keine Board- oder Controller-Informationen."
                               "\n\n[%s]",
                               file.string().c_str()));
            continue;
        }
        int index = -1;
        // The first controller with the same four numbers is the target; its index names the
        // combined section.
        for (size_t i = 0; i < device.controllers.size(); ++i) {
            const auto& id = device.controllers[i].ident;
            if (id.boardId == *bid && id.boardRevision == *brev && id.controllerId == *cid &&
                id.controllerNumber == *crev) {
                index = int(i);
                break;
            }
        }
        if (index < 0) {
            tell(ui, strformat("Der Controller [%s] wurde im LG7 nicht gefunden.\n\n[%s]",
                               textOr(doc, "DATA", "Name", "").c_str(), file.string().c_str()));
            continue;
        }
        // The file's keys go under the controller's header; its own "[DATA]" line does not.
        combined += "[" + strformat(kCombinedSectionFormat, index) + "]\r\n";
        for (const auto& key : doc.keys("DATA"))
            if (const auto value = doc.get("DATA", key)) combined += key + "=" + *value + "\r\n";
    }
    // The result is true only when at least one controller section is applied from this file.
    auto temp = paths::createTempFile("KonfigurationLoadTemp", ".txt");
    if (!temp || !writeWhole(*temp, combined)) {
        if (temp) {
            std::error_code ec;
            fs::remove(*temp, ec);
        }
        tell(ui, "Can not read configuration\n\n[KonfigurationLoadTemp]");
        return false;
    }
    return ApplyControllerSections(device, *temp, ui) > 0;
}

int ApplyControllerSections(DeviceConfig& device, const fs::path& combined, Ui* ui) {
    // The combined file may hold many controllers, so the limit is 64 MiB instead of the default
    // 16.
    const auto bytes = readWhole(combined, 64 << 20);
    if (!bytes) {
        // Never a silent failure: the user learns that nothing was taken.
        tell(ui, strformat("Can not read configuration\n\n[%s]", combined.string().c_str()));
        std::error_code ec;
        fs::remove(combined, ec);
        return 0;
    }
    const IniDocument doc = IniDocument::parse(*bytes);
    const size_t count = device.controllers.size();
    for (size_t i = 0; i < count; ++i) {
        const std::string section = strformat(kCombinedSectionFormat, int(i));
        // The default marks a missing section. This pass only warns about present sections whose
        // name differs and changes nothing.
        const std::string name = textOr(doc, section, "Name", "USB,RS232,Tiny,?");
        if (name == "USB,RS232,Tiny,?") continue;
        const std::string own = device.controllers[i].name();
        if (name != own)
            tell(ui, strformat("Controller not equal!\n\n[%s != %s]", name.c_str(), own.c_str()));
    }
    int applied = 0;
    for (size_t i = 0; i < count; ++i) {
        ControllerConfig& c = device.controllers[i];
        if (c.structures.empty()) continue;
        const std::string section = strformat(kCombinedSectionFormat, int(i));
        const int structs = numberOr(doc, section, "NumberOfStructs", 0);
        const std::string name = textOr(doc, section, "Name", "");
        const int version = numberOr(doc, section, "ConfigVer", 0);
        // A differing name skips the controller without a further message; the pass above has
        // already warned.
        if (name != c.name()) continue;
        if (version != int(c.configVersion)) {
            tell(ui, strformat("Configurationversion is unequal! The configuration will not saved "
                               "into the device!\n\n[DeviceName=%s]!\n\n[FileVersion=%d; "
                               "DeviceVersion=%d]",
                               c.name().c_str(), version, int(c.configVersion)));
            continue;
        }
        // The first structure is not counted, which matches what SaveControllers writes.
        const int deviceCount = int(c.structures.size()) - 1;
        if (structs != deviceCount) {
            tell(ui,
                 strformat("Number of Data Structs is unequal! The configuration will not saved "
                           "into the device!\n\n[DeviceName=%s]!\n\n[FileVersion=%d; "
                           "DeviceVersion=%d]\n\n[FileCnt=%d; DeviceCnt=%d]",
                           c.name().c_str(), version, int(c.configVersion), structs, deviceCount));
            continue;
        }
        for (size_t n = 1; n < c.structures.size(); ++n) {
            DeviceStructure& s = c.structures[n];
            // HW_INFO1, with or without its mark, is never taken from a file.
            if (s.name == "HW_INFO1" || s.name == "HW_INFO1*") continue;
            const int len = numberOr(doc, section, strformat("Struct%dLen", int(n - 1)), -1);
            // The length must equal the structure's current size; a missing key reads as -1 and is
            // skipped.
            if (len < 0 || size_t(len) != s.data.size()) continue;
            const auto text = doc.get(section, strformat("Struct%d", int(n - 1)));
            if (!text) continue;
            const auto data = ini::decodeStruct(*text, s.data.size());
            if (!data) continue;
            // Only changed bytes set modified, so applying an identical file leaves the flags as
            // they were.
            if (*data != s.data) {
                s.data = *data;
                s.modified = true;
            }
        }
        // Counted once name, version and structure count match, even when no structure changed.
        ++applied;
    }
    std::error_code ec;
    // The combined file is removed both here and when it cannot be read.
    fs::remove(combined, ec);
    return applied;
}

bool LoadConfigurationFile(DeviceConfig& device, const fs::path& path, Ui* ui,
                           std::optional<LocalStamp> stamp) {
    // A project loads the files it lists. For a logger, a single file is loaded as a one-file
    // project; any other file is loaded as a single-device file.
    if (path.extension() == ".idp") {
        const auto files = ReadProjectFile(path);
        if (!files) {
            tell(ui, strformat("Can not read configuration\n\n[%s]", path.string().c_str()));
            return false;
        }
        return LoadControllers(device, *files, ui);
    }
    if (device.kind == DeviceKind::Logger) return LoadControllers(device, {path}, ui);
    return LoadSingleDevice(device, path, ui, stamp);
}

std::vector<fs::path> SaveConfiguration(const DeviceConfig& device, const fs::path& path, Ui* ui) {
    if (device.kind == DeviceKind::Logger) return SaveControllers(device, path, ui);
    if (SaveSingleDevice(device, path, ui)) return {path};
    return {};
}

fs::path ProgramSettingsFile() {
    return paths::programFolder() / "TAVview.ini";
}

std::string StandardConfigurationPath() {
    return ini::readString(ProgramSettingsFile(), "Standard", "Konfiguration", "");
}

bool LoadStandardConfiguration(DeviceConfig& device, const fs::path& project, Ui* ui) {
    const auto files = ReadProjectFile(project);
    if (!files) {
        tell(ui, strformat("Can not save configuration\n\n[%s]", project.string().c_str()));
        return false;
    }
    // A project that could be read becomes the remembered standard; the setting is written only
    // when it differs.
    if (project.string() != StandardConfigurationPath())
        ini::writeString(ProgramSettingsFile(), "Standard", "Konfiguration", project.string());
    return LoadControllers(device, *files, ui);
}

bool LoadTableConfiguration(DeviceConfig& device, Ui* ui, std::optional<LocalStamp> stamp) {
    if (!device.table || device.table->configFile.empty()) return false;
    // The table's embedded configuration goes into a temp file so that the same reader as for user
    // files applies it; the temp file is removed afterwards.
    auto temp = paths::createTempFile("TempTessaro", ".idc");
    if (!temp) return false;
    const auto& bytes = device.table->configFile;
    bool ok = writeWhole(*temp, std::string(bytes.begin(), bytes.end()));
    if (ok) ok = LoadSingleDevice(device, *temp, ui, stamp);
    std::error_code ec;
    fs::remove(*temp, ec);
    return ok;
}

bool FactoryReset(Link* link, const ControllerConfig& controller, Ui* ui, Clock* clock,
                  const std::function<void()>& closeAllLinks) {
    // Without a Ui nobody can confirm, so nothing happens; No and Cancel do the same.
    if (!ui) return false;
    const Answer a = ui->message(
        "Wollen sie die/den Controller " + controller.name() + " auf die Werkseinstellung setzen?",
        "Werkseinstellung", Icon::Question, Buttons::YesNoCancel);
    if (a != Answer::Yes || !link) return false;
    const bool ok = SetDefaultConfiguration(link, controller.cid, ui);
    // The device is restarted even when setting the defaults failed; the return value reports only
    // the defaults.
    RestartDevice(*link, ui, clock, closeAllLinks);
    return ok;
}

}  // namespace tav
