/*
 * Writes sample description files for a simulated device. For a logger, describe turns each
 * distinct structure of its controllers into named parameters. buildImt turns the whole set into
 * one .imt image, and the same bytes are written once for each name taken from a controller's
 * first structure. For a converter, its numbered blocks become a text file of items, with hex data
 * and a byte-sum checksum. Every file goes through writeWhole, which writes a ".part" file and
 * renames it over the target.
 */
#include "tables.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "tavsim/converter.h"
#include "tavsim/imt_writer.h"
#include "tavsim/logger.h"

namespace tavsim {

namespace {

namespace fs = std::filesystem;

// Parameter type codes as the code below uses them: kText4 and kText16 for names that span 4 or 16
// bytes, kNumber1 and kNumber2 for 1- and 2-byte numbers, and kCombo1 for a one-byte choice list.
constexpr uint16_t kText4 = 0, kText16 = 1, kNumber1 = 7, kNumber2 = 8, kCombo1 = 11;

// A numeric range attribute. Format defaults to 1, and only the per-byte fallback in describe
// passes 0.
ImtAttribute limits(int32_t minimum, int32_t maximum, uint8_t format = 1) {
    ImtAttribute a;
    a.format = format;
    a.minimum = minimum;
    a.maximum = maximum;
    return a;
}

// One entry of a choice list: the value stored in the structure and the text shown for it.
ImtAttribute choice(uint32_t value, std::string text) {
    ImtAttribute a;
    a.value = value;
    a.text = std::move(text);
    return a;
}

ImtParameter parameter(std::string name, uint16_t offset, uint16_t type, bool writable,
                       std::vector<ImtAttribute> attributes) {
    ImtParameter p;
    p.name = std::move(name);
    p.offset = offset;
    p.type = type;
    p.writable = writable;
    p.attributes = std::move(attributes);
    return p;
}

// Printable ASCII only, 0x20 to 0x7E. Bytes at 0x7F and above count as not printable.
bool printable(uint8_t b) {
    return b >= 0x20 && b < 0x7F;
}

// What the scenarios mean by their structures: the recording settings by name, a leading
// text as the device's name, every other byte as a hexadecimal number.
ImtStructure describe(const ConfigStructureModel& s) {
    // Example: a 20-byte structure whose first byte is 'A' gets a kText16 "Name" at offset 0, then
    // "Byte 16" to "Byte 19". A 3-byte structure is too short even for kText4, so all three bytes
    // are listed singly.
    ImtStructure d;
    d.name = s.name;
    d.displayName = s.name;
    d.dataLength = static_cast<uint16_t>(s.data.size());
    const bool writable = !s.writeProtected;
    size_t from = 0;
    // RECORD needs at least 5 bytes: a 2-byte mode at 0, a 2-byte interval at 2 and a one-byte
    // channel choice at 4. Any later bytes fall to the per-byte loop. A shorter RECORD skips this
    // branch and is handled by the printable-name test.
    if (s.name == "RECORD" && s.data.size() >= 5) {
        d.parameters.push_back(parameter("Modus", 0, kNumber2, true, {limits(0, 3)}));
        d.parameters.push_back(parameter("Intervall", 2, kNumber2, true, {limits(10, 5000)}));
        d.parameters.push_back(
            parameter("Kanal", 4, kCombo1, true, {choice(10, "CAN1"), choice(20, "CAN2")}));
        from = 5;
    } else if (s.name == "HW_INFO" && s.data.size() >= 7) {
        // The moment stamped by a configuration load: year (16 bits), month, day, time.
        const char* const fields[] = {"Monat", "Tag", "Stunde", "Minute", "Sekunde"};
        // HW_INFO fields stay read-only whatever writeProtected says. Setting from to the full
        // size means no byte past offset 6 is listed, even when the structure is longer.
        d.parameters.push_back(parameter("Jahr", 0, kNumber2, false, {limits(0, 65535)}));
        for (uint16_t i = 0; i < 5; ++i)
            d.parameters.push_back(parameter(fields[i], static_cast<uint16_t>(2 + i), kNumber1,
                                             false, {limits(0, 255)}));
        from = s.data.size();
    } else if (!s.data.empty() && printable(s.data[0])) {
        const uint16_t type = s.data.size() >= 16 ? kText16 : kText4;
        if (s.data.size() >= 4) {
            d.parameters.push_back(parameter("Name", 0, type, writable, {ImtAttribute{}}));
            // Starting the byte loop after the name keeps the name's bytes from being listed a
            // second time.
            from = type == kText16 ? 16 : 4;
        }
    }
    // Each remaining byte becomes its own one-byte parameter, named after its offset. Offsets are
    // cast to 16 bits, as dataLength is.
    for (size_t i = from; i < s.data.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Byte %zu", i);
        d.parameters.push_back(
            parameter(name, static_cast<uint16_t>(i), kNumber1, writable, {limits(0, 255, 0)}));
    }
    return d;
}

// Writing to "<path>.part" and then renaming means a failed write never leaves a half file under
// the final name. The partial file is removed on both failure paths. The flush check also catches
// a stream that never opened, since writing to it sets its failbit.
bool writeWhole(const fs::path& path, const Bytes& bytes, std::string& error) {
    fs::path temp = path;
    temp += ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
        if (!out.flush()) {
            error = "cannot write " + temp.string();
            std::error_code ec;
            fs::remove(temp, ec);
            return false;
        }
    }
    std::error_code ec;
    fs::rename(temp, path, ec);
    if (ec) {
        error = "cannot write " + path.string() + ": " + ec.message();
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

// Data as a private-profile structure: hex digits, then the byte sum as a checksum.
std::string profileStruct(const Bytes& data) {
    // Example: bytes 01 FF give "01FF", then the sum 0x01 + 0xFF wraps to 0x00, so the result is
    // "01FF00". Empty data gives just the checksum "00".
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    uint8_t sum = 0;
    for (uint8_t b : data) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
        sum = static_cast<uint8_t>(sum + b);
    }
    out += kHex[sum >> 4];
    out += kHex[sum & 0x0F];
    return out;
}

// A converter keeps blocks, not described structures: its sample is a single-device file
// whose item n holds block n + 1, ready for a configuration write.
bool writeConverterFile(const ConverterDevice& converter, const std::string& folder,
                        std::vector<std::string>& written, std::string& error) {
    const auto blocks = converter.blocks();
    // Only the first id is checked, so any set of blocks that starts at 0 is rejected, even if
    // blocks 1 and up exist.
    if (blocks.empty() || blocks.begin()->first == 0) {
        error = "scenario " + converter.scenarioName() + " has no configuration blocks 1..127";
        return false;
    }
    std::string device = converter.scenarioName();
    for (auto& ch : device) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The item count is the highest id, not the number of blocks. Example: blocks 1 and 3 give
    // Item0 to Item2, and Item1 has NumberOfBytes=0 and no Data line, so item n always holds block
    // n + 1.
    const unsigned last = blocks.rbegin()->first;
    std::string text = "[Head]\r\nVersion=10\r\nDevice=" + device +
                       "\r\nNumberOfEntries=" + std::to_string(last) + "\r\n";
    for (unsigned id = 1; id <= last; ++id) {
        const auto it = blocks.find(static_cast<uint8_t>(id));
        const Bytes data = it == blocks.end() ? Bytes{} : it->second;
        text += "[Item" + std::to_string(id - 1) + "]\r\nName=BLOCK" + std::to_string(id) +
                "\r\nNumberOfBytes=" + std::to_string(data.size()) + "\r\n";
        if (!data.empty()) text += "Data=" + profileStruct(data) + "\r\n";
    }
    const fs::path path = fs::path(folder) / (device + ".idc");
    if (!writeWhole(path, Bytes(text.begin(), text.end()), error)) return false;
    written.push_back(path.string());
    return true;
}

}  // namespace

bool writeScenarioTables(const SimDevice& device, const std::string& folder,
                         std::vector<std::string>& written, std::string& error) {
    // Checked before the device kind is known, so converters and loggers report a missing folder
    // in the same way.
    if (!fs::is_directory(folder)) {
        error = "--tables: folder '" + folder + "' does not exist";
        return false;
    }
    if (const auto* converter = dynamic_cast<const ConverterDevice*>(&device))
        return writeConverterFile(*converter, folder, written, error);
    const auto* logger = dynamic_cast<const LoggerDevice*>(&device);
    if (!logger) {
        error = "scenario " + device.scenarioName() + " has nothing to describe";
        return false;
    }
    ImtDescription description;
    std::set<std::string> described, names;
    // names keeps one entry per controller's first structure; described drops structures shared
    // between controllers, so each is described once, in first-seen order. Controllers without
    // structures add nothing.
    for (const auto& c : logger->model().controllers) {
        if (c.structures.empty()) continue;
        names.insert(c.structures.front().name);
        for (const auto& s : c.structures)
            if (described.insert(s.name).second) description.structures.push_back(describe(s));
    }
    if (description.structures.empty()) {
        error = "scenario " + device.scenarioName() + " has no configuration structures";
        return false;
    }
    Bytes bytes;
    // The image is built once and written under every name. If a later write fails, the files
    // already written stay in place and in `written`, but false is returned.
    if (!buildImt(description, bytes, error)) return false;
    for (const auto& name : names) {
        const fs::path path = fs::path(folder) / (name + ".imt");
        if (!writeWhole(path, bytes, error)) return false;
        written.push_back(path.string());
    }
    return true;
}

}  // namespace tavsim
