/*
 * Builds, once, an in-memory description table for the simulated device and offers a finder that
 * falls back to it. The helpers number, choice and param fill the attribute and parameter records
 * of the tavsim writer. demoTable lists four structures, serializes them with buildImt and parses
 * the bytes back with ParseDescriptionTable, so the table passes through the same parser as a
 * table file. DemoDescriptionFinder asks FindTableForDevice first and uses the built table only
 * when that call left device.table empty and the name matches a structure label of the built
 * table.
 */
#include "app/config_demo.h"

#include <string>

#include "common/trace.h"
#include "config/description.h"
#include "config/items.h"
#include "tavsim/imt_writer.h"

namespace tavview {

namespace {

// A numeric attribute: format, minimum, maximum and scale. Every call keeps the default scale 5
// except "Spannung", which passes 3.
tavsim::ImtAttribute number(uint8_t format, int32_t minimum, int32_t maximum, uint8_t scale = 5) {
    tavsim::ImtAttribute a;
    a.format = format;
    a.minimum = minimum;
    a.maximum = maximum;
    a.scale = scale;
    return a;
}

tavsim::ImtAttribute choice(uint32_t value, std::string text) {
    tavsim::ImtAttribute a;
    a.value = value;
    a.text = tav::config::Utf8ToLatin1(text);  // device texts are Latin-1
    return a;
}

// Parameters are writable unless told otherwise; only "Reserve" passes false.
tavsim::ImtParameter param(std::string name, uint16_t offset, uint16_t type,
                           std::vector<tavsim::ImtAttribute> attributes = {},
                           bool writable = true) {
    tavsim::ImtParameter p;
    p.name = tav::config::Utf8ToLatin1(name);
    p.offset = offset;
    p.type = type;
    p.writable = writable;
    p.attributes = std::move(attributes);
    return p;
}

std::shared_ptr<const tav::config::DescriptionTable> demoTable() {
    tavsim::ImtDescription d;
    // The format of the logger's main controller (software 2.3, configuration version 0x0102).
    d.versionMajor = 2;
    d.versionMinor = 3;
    d.versionBuild = 0x0102;
    d.structures.push_back(
        {"LG7_IO",
         "LG7_IO",
         8,
         true,
         {},
         {param("Eingang", 0, 7, {number(1, 0, 255)}), param("Modus", 1, 7, {number(0, 0, 255)})}});
    d.structures.push_back(
        {"LG7", "LG7", 16, false, {param("Gerätename", 0, 1, {choice(0, "")})}, {}});
    d.structures.push_back(
        {"RECORD",
         "RECORD",
         8,
         false,
         {param("Aufzeichnung", 0, 21),
          param("Modus", 0, 12, {choice(0, "Aus"), choice(1, "Dauernd"), choice(2, "Ereignis")}),
          param("Intervall", 2, 8, {number(1, 10, 5000)}),
          param("Kanal", 4, 11, {choice(10, "CAN1"), choice(20, "CAN2")}),
          param("Optionen", 5, 10, {choice(1, "Zeitstempel"), choice(2, "Prüfsumme")}),
          param("Aufzeichnung", 0, 22), param("Reserve", 6, 8, {number(0, 0, 0xFFFF)}, false)},
         {}});
    d.structures.push_back(
        {"LG7_CAN",
         "LG7_CAN",
         12,
         false,
         {param("Knoten", 0, 7, {number(1, 0, 127)}), param("Kennung", 1, 7, {number(0, 0, 255)}),
          param("Spannung", 2, 8, {number(2, -500, 500, 3)}), param("Adresse", 4, 19),
          param("Prüfdatum", 8, 17)},
         {}});
    tavsim::Bytes bytes;
    std::string error;
    auto table = std::make_shared<tav::config::DescriptionTable>();
    // A failure in either building or parsing is traced and gives null, so the finder keeps
    // whatever FindTableForDevice returned.
    if (!tavsim::buildImt(d, bytes, error) ||
        !tav::config::ParseDescriptionTable(*table, bytes, error)) {
        tav::trace::writef("Demo-Beschreibung: %s\n", error.c_str());
        return nullptr;
    }
    return table;
}

}  // namespace

tav::DescriptionFinder DemoDescriptionFinder() {
    // Runs FindTableForDevice first. When that leaves device.table set, its result stands
    // unchanged.
    return [](const std::string& deviceName, tav::DeviceConfig& device) {
        const auto found = tav::FindTableForDevice(deviceName, device);
        if (device.table) return found;
        // The static is built by the first call that reaches this line and is shared by all later
        // calls. A null result is kept too, so a failed build is never retried.
        static const auto table = demoTable();
        // deviceName must match a structure label of the built table, for example "RECORD"; any
        // other name keeps the normal result.
        if (!table || !table->findByLabel(deviceName)) return found;
        device.table = table;
        // The described list is rebuilt from scratch, one name and display-name pair per structure
        // of the built table.
        device.described.clear();
        for (const auto& s : table->structures)
            device.described.push_back({s.name(), s.displayName()});
        // The built table's own data-format version replaces the value FindTableForDevice
        // returned.
        return table->GetDataFormatVersion();
    };
}

}  // namespace tavview
