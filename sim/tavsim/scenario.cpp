// Scenario files: JSON objects that describe one device. Unknown keys are errors, so that a
// misspelt field does not silently fall back to its default.
//
// Logger ("kind": "logger"): name, probe ("W" or "C"), baud, usb ({vendor, product} or false),
// rs232Address, usbAddress, firstAddress, count, countA3, wakeDelayMs, restartMs,
// releaseNumber, clock {date "YYYY-MM-DD", time "hh:mm:ss", dayOfWeek}, voltage [3],
// current [3], recording {number, active, withoutStatusByte}, diskBlocks,
// deviceTimes {"0x57": ms …}, unsolicited [{everyMs, frame "hex of header and data"}],
// controllers [{address, ident "6 hex bytes", processorId "6 hex bytes", powerMode, pageSize,
// appPages, config {leadingFF, version, structures [{name, hex | text | size,
// writeProtected}], image "hex"}, errors [{code, id, count, first, last "5 hex bytes"}],
// logbook {flash {firstWord, blocks, entriesPerBlock, slot, entries}, eeprom {address, slot,
// slots, entries}, fault "endBeforeStart" | "slotTooSmall" | "widest" | "eepromSlotTooSmall" |
// "eepromPastEnd" (model.h LogAreaFault)}, eeprom "hex", flash {pageProgramUs, chipEraseMs,
// pageEraseMs, powerUpMs, crcFaultPage, crcFaultTimes, silentFrom, powerCutAt} (the page-flash
// bootloader, flash_bootloader.h)}]. Logbook entries are {code, d1, d2, battery, mains,
// batteryCurrent, mainsCurrent, time "YYYY-MM-DD hh:mm:ss"}, 18 bytes of hex (any time
// bytes, also ones that form no date) or null for a slot left erased.
// discharge {fullMv, emptyMv, seconds, noiseMv, currentMa, noiseMa, seed, repeat}: the battery
// voltage and current follow a discharge curve over the device's running time.
//
// Converter ("kind": "converter"): name, baud, type, forms ["canal"|"hex"|"ascii" …],
// periodMs, keepAliveTimeoutMs, canal ["hex record" …], hex ["hex" …], ascii ["line" …],
// blocks {"id": "hex" …}, bootloader {the fields of a serial bootloader below}: woken by 'w',
// 'c', 'f' in a row.
//
// Serial bootloader ("kind": "bootloader"): name, generation (1 or 2), baud, ident, eraseMs,
// pageProgramUs, greetingMs, noEcho, echoPrompt, addressFaultPage, addressFaultTimes, crcFaultPage,
// crcFaultTimes, silentFrom, garbageFrom (serial_bootloader.h).
// C16x controller in bootstrap mode ("kind": "c16x", c16x_device.h): name, baud, echo,
// loaderRunning, eraseMsPerSector, programMs, faults {stuckAddress, stuckValue, silent,
// silentAfterStart, wrongCmd, wrongCode, protected}.
//
// Numbers may be JSON numbers or strings in 0x-hex.
#include "tavsim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tavsim/c16x_device.h"
#include "tavsim/converter.h"
#include "tavsim/logger.h"
#include "tavsim/serial_bootloader.h"

namespace tavsim {

namespace {

using nlohmann::json;

// Kept apart from json::exception so createDeviceFromJson can catch both and prefix each message
// with the scenario's origin.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A view of one JSON object that knows its path and which keys were used.
class Obj {
public:
    // Every key starts out unused, and each accessor that reads a key removes it. A key that is
    // only tested with has() and never read still counts as unused. The destructor reports the
    // first leftover key: std::set keeps them sorted, so with "baud" and "bogus" both left over,
    // "baud" is reported.
    Obj(const json& j, std::string path) : m_j(j), m_path(std::move(path)) {
        if (!j.is_object()) fail("expected an object");
        for (auto it = j.begin(); it != j.end(); ++it) m_unused.insert(it.key());
    }
    // Destructors are noexcept by default, and throwing from one would terminate, hence
    // noexcept(false). During unwinding from another error the check is skipped, so that error is
    // the one reported instead of ending the program.
    ~Obj() noexcept(false) {
        if (!m_unused.empty() && std::uncaught_exceptions() == 0)
            throw ScenarioError(at(*m_unused.begin()) + ": unknown field");
    }
    [[noreturn]] void fail(const std::string& what) const {
        throw ScenarioError(m_path.empty() ? what : m_path + ": " + what);
    }
    // With an empty root path "baud" stays "baud"; under "controllers[0]" it becomes
    // "controllers[0].address".
    std::string at(const std::string& key) const {
        return m_path.empty() ? key : m_path + "." + key;
    }
    bool has(const std::string& key) const { return m_j.contains(key); }
    // json::at throws json::out_of_range for a missing key, so a required field surfaces through
    // the json::exception handler in createDeviceFromJson.
    const json& get(const std::string& key) {
        m_unused.erase(key);
        return m_j.at(key);
    }
    // An absent key yields def without the range check, so a default is not held to max.
    uint64_t num(const std::string& key, uint64_t def, uint64_t max) {
        if (!has(key)) return def;
        return number(get(key), at(key), max);
    }
    // Unlike num, only JSON integers are accepted here, not 0x-hex strings.
    int64_t snum(const std::string& key, int64_t def, int64_t min, int64_t max) {
        if (!has(key)) return def;
        const json& v = get(key);
        if (!v.is_number_integer() || v.get<int64_t>() < min || v.get<int64_t>() > max)
            throw ScenarioError(at(key) + ": expected a whole number from " + std::to_string(min) +
                                " to " + std::to_string(max));
        return v.get<int64_t>();
    }
    bool flag(const std::string& key, bool def) {
        if (!has(key)) return def;
        const json& v = get(key);
        if (!v.is_boolean()) throw ScenarioError(at(key) + ": expected true or false");
        return v.get<bool>();
    }
    std::string str(const std::string& key, const std::string& def) {
        if (!has(key)) return def;
        const json& v = get(key);
        if (!v.is_string()) throw ScenarioError(at(key) + ": expected a text");
        return v.get<std::string>();
    }
    // There is no default: the key is required, and exact 0 means any length.
    Bytes hex(const std::string& key, size_t exact = 0) { return hexOf(get(key), at(key), exact); }
    const json& array(const std::string& key) {
        const json& v = get(key);
        if (!v.is_array()) throw ScenarioError(at(key) + ": expected a list");
        return v;
    }

    // Base 0 in stoull lets a string be decimal, 0x-hex or leading-zero octal: "0x1F" gives 31,
    // "017" gives 15. Negative JSON integers and floating-point numbers fall to the final error.
    static uint64_t number(const json& v, const std::string& path, uint64_t max) {
        uint64_t n = 0;
        if (v.is_number_unsigned()) {
            n = v.get<uint64_t>();
        } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
            n = uint64_t(v.get<int64_t>());
        } else if (v.is_string()) {
            const std::string s = v.get<std::string>();
            size_t used = 0;
            try {
                n = std::stoull(s, &used, 0);
            } catch (const std::exception&) {
                used = 0;
            }
            // used != size rejects trailing text such as "12ms", and used == 0 covers the case
            // where stoull threw.
            if (used == 0 || used != s.size())
                throw ScenarioError(path + ": \"" + s + "\" is no number");
        } else {
            throw ScenarioError(path + ": expected a number");
        }
        // For example, a baud of "0x400000" is 4194304, which is above the limit of 4000000 and is
        // rejected.
        if (n > max)
            throw ScenarioError(path + ": " + std::to_string(n) + " is above " +
                                std::to_string(max));
        return n;
    }
    // parseHex reports bad text as std::invalid_argument, which is rethrown with the field's path.
    static Bytes hexOf(const json& v, const std::string& path, size_t exact) {
        if (!v.is_string()) throw ScenarioError(path + ": expected hex bytes as text");
        Bytes b;
        try {
            b = parseHex(v.get<std::string>());
        } catch (const std::invalid_argument& e) {
            throw ScenarioError(path + ": " + e.what());
        }
        if (exact && b.size() != exact)
            throw ScenarioError(path + ": expected " + std::to_string(exact) + " bytes, got " +
                                std::to_string(b.size()));
        return b;
    }

private:
    const json& m_j;
    std::string m_path;
    std::set<std::string> m_unused;
};

// Callers pass the result of hex() with exact set to N, so b holds at least N bytes to copy.
template <size_t N>
std::array<uint8_t, N> toArray(const Bytes& b) {
    std::array<uint8_t, N> a{};
    std::copy_n(b.begin(), N, a.begin());
    return a;
}

// The trailing %c makes sscanf return 4 when text follows the date, so "2024-01-05x" fails. The
// year is capped at 2255 so that y - 2000 fits a byte. The day is checked only against 1 to 31,
// not against the month.
void parseDate(const std::string& text, const std::string& path, int& y, int& m, int& d) {
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3 || y < 2000 || y > 2255 ||
        m < 1 || m > 12 || d < 1 || d > 31)
        throw ScenarioError(path + ": expected a date YYYY-MM-DD from 2000 to 2255, got \"" + text +
                            "\"");
}

// As in parseDate, the %c tail rejects anything after the seconds.
void parseTime(const std::string& text, const std::string& path, int& h, int& mi, int& s) {
    char tail = 0;
    if (std::sscanf(text.c_str(), "%d:%d:%d%c", &h, &mi, &s, &tail) != 3 || h < 0 || h > 23 ||
        mi < 0 || mi > 59 || s < 0 || s > 59)
        throw ScenarioError(path + ": expected a time hh:mm:ss, got \"" + text + "\"");
}

// Builds the 18-byte entry: code at 0 (little-endian), d1 and d2 at 2 and 3, battery and mains at
// 4 and 6, the two currents as 16-bit two's complement at 8 and 10, then seconds, minutes, hour,
// day, month and year minus 2000. For example, batteryCurrent -2 becomes FE FF, and "2024-03-05
// 14:07:09" gives 09 07 0E 05 03 18.
Bytes logEntry(const json& v, const std::string& path) {
    // An empty entry stands for an erased slot.
    if (v.is_null()) return {};  // a slot left erased
    // A hex string is taken as the raw 18 bytes, with no check that the time bytes form a date.
    if (v.is_string()) return Obj::hexOf(v, path, 18);
    Obj o(v, path);
    const auto code = static_cast<uint16_t>(o.num("code", 0, 0xFFFF));
    Bytes e(18, 0);
    auto le16 = [&](size_t at, unsigned x) {
        e[at] = uint8_t(x);
        e[at + 1] = uint8_t(x >> 8);
    };
    le16(0, code);
    e[2] = uint8_t(o.num("d1", 0, 255));
    e[3] = uint8_t(o.num("d2", 0, 255));
    le16(4, unsigned(o.num("battery", 0, 0xFFFF)));
    le16(6, unsigned(o.num("mains", 0, 0xFFFF)));
    le16(8, unsigned(uint16_t(int16_t(o.snum("batteryCurrent", 0, -32768, 32767)))));
    le16(10, unsigned(uint16_t(int16_t(o.snum("mainsCurrent", 0, -32768, 32767)))));
    const std::string t = o.str("time", "2000-01-01 00:00:00");
    // The split is at the first space. Without a space the whole text goes to parseDate and the
    // time part is empty, which parseTime rejects, so a time needs both halves.
    const auto sp = t.find(' ');
    int y, mo, d, h, mi, s;
    parseDate(t.substr(0, sp), o.at("time"), y, mo, d);
    parseTime(sp == std::string::npos ? "" : t.substr(sp + 1), o.at("time"), h, mi, s);
    e[12] = uint8_t(s);
    e[13] = uint8_t(mi);
    e[14] = uint8_t(h);
    e[15] = uint8_t(d);
    e[16] = uint8_t(mo);
    e[17] = uint8_t(y - 2000);
    return e;
}

// The key is optional; each entry's path carries its index, as in "logbook.flash.entries[3]".
std::vector<Bytes> logEntries(Obj& o) {
    std::vector<Bytes> out;
    if (!o.has("entries")) return out;
    const json& list = o.array("entries");
    for (size_t i = 0; i < list.size(); ++i)
        out.push_back(logEntry(list[i], o.at("entries") + "[" + std::to_string(i) + "]"));
    return out;
}

// Fields that are absent keep ControllerModel's defaults, except the num() fields, which fall back
// to the defaults written here.
ControllerModel parseController(const json& v, const std::string& path) {
    Obj o(v, path);
    ControllerModel c;
    c.address = uint8_t(o.num("address", 1, 254));
    if (o.has("ident")) c.ident = toArray<6>(o.hex("ident", 6));
    if (o.has("processorId")) c.processorId = toArray<6>(o.hex("processorId", 6));
    c.powerMode = uint8_t(o.num("powerMode", 1, 255));
    c.pageSize = uint16_t(o.num("pageSize", 256, 0xFFFF));
    c.appPages = uint16_t(o.num("appPages", 0, 0xFFFF));
    if (o.has("flash")) {
        Obj f(o.get("flash"), o.at("flash"));
        c.flash.pageProgramUs = uint32_t(f.num("pageProgramUs", 4500, 10000000));
        c.flash.chipEraseMs = uint32_t(f.num("chipEraseMs", 800, 600000));
        c.flash.pageEraseMs = uint32_t(f.num("pageEraseMs", 10, 600000));
        c.flash.powerUpMs = uint32_t(f.num("powerUpMs", 1000, 3600000));
        // The fault fields are set only when present; crcFaultTimes is read whenever a flash
        // object is given and defaults to 1.
        if (f.has("crcFaultPage"))
            c.flashFault.crcPage = uint32_t(f.num("crcFaultPage", 0, 0xFFFFFF));
        c.flashFault.crcTimes = uint32_t(f.num("crcFaultTimes", 1, 1000000));
        if (f.has("silentFrom"))
            c.flashFault.silentFrom = uint32_t(f.num("silentFrom", 1, 0xFFFFFFFF));
        if (f.has("powerCutAt"))
            c.flashFault.powerCutAt = uint32_t(f.num("powerCutAt", 1, 0xFFFFFFFF));
    }
    if (o.has("config")) {
        Obj cfg(o.get("config"), o.at("config"));
        c.leadingFF = cfg.flag("leadingFF", false);
        c.configVersion = uint16_t(cfg.num("version", 0, 0xFFFF));
        if (cfg.has("image")) c.rawImage = cfg.hex("image");
        if (cfg.has("structures")) {
            const json& list = cfg.array("structures");
            for (size_t i = 0; i < list.size(); ++i) {
                Obj s(list[i], cfg.at("structures") + "[" + std::to_string(i) + "]");
                ConfigStructureModel m;
                m.name = s.str("name", "");
                // An empty name is rejected, which also covers a structure with no "name" field,
                // since the default here is "".
                if (m.name.empty() || m.name.find_first_of("*#") != std::string::npos ||
                    m.name == "START")
                    s.fail("a structure needs a name without '*' or '#' other than START");
                // hex and text may both be given; the text bytes are appended after the hex bytes.
                if (s.has("hex")) m.data = s.hex("hex");
                if (s.has("text")) {
                    const std::string t = s.str("text", "");
                    m.data.insert(m.data.end(), t.begin(), t.end());
                }
                // The size defaults to the bytes given and pads with zeros: hex "0102", text "AB"
                // and size 6 give 01 02 41 42 00 00.
                const size_t size = s.num("size", m.data.size(), 4000);
                if (size < m.data.size()) s.fail("size is below the bytes given");
                m.data.resize(size, 0);
                m.writeProtected = s.flag("writeProtected", false);
                c.structures.push_back(std::move(m));
            }
        }
        // The total is checked only after every structure is parsed, because the 4096-byte limit
        // applies to the whole built image.
        if (buildConfigImage(c).size() > 4096)
            cfg.fail("the configuration image is above 4096 bytes");
    }
    if (o.has("errors")) {
        const json& list = o.array("errors");
        for (size_t i = 0; i < list.size(); ++i) {
            Obj e(list[i], o.at("errors") + "[" + std::to_string(i) + "]");
            ErrorEntry x;
            x.code = uint16_t(e.num("code", 0, 0xFFFF));
            x.id = uint8_t(e.num("id", 0, 255));
            x.count = uint8_t(e.num("count", 1, 255));
            if (e.has("first")) x.first = toArray<5>(e.hex("first", 5));
            if (e.has("last")) x.last = toArray<5>(e.hex("last", 5));
            c.errors.push_back(x);
        }
    }
    if (o.has("logbook")) {
        Obj lb(o.get("logbook"), o.at("logbook"));
        auto& m = c.logbook;
        if (lb.has("fault")) {
            // Maps the scenario's fault names to LogAreaFault values; the lookup compares each
            // name exactly.
            static const std::pair<const char*, LogAreaFault> kFaults[] = {
                {"endBeforeStart", LogAreaFault::FlashEndBeforeStart},
                {"slotTooSmall", LogAreaFault::FlashSlotTooSmall},
                {"widest", LogAreaFault::FlashWidest},
                {"eepromSlotTooSmall", LogAreaFault::EepromSlotTooSmall},
                {"eepromPastEnd", LogAreaFault::EepromPastEnd}};
            const std::string name = lb.str("fault", "");
            const auto* f = std::find_if(std::begin(kFaults), std::end(kFaults),
                                         [&](const auto& k) { return name == k.first; });
            if (f == std::end(kFaults)) lb.fail("unknown logbook fault \"" + name + "\"");
            m.fault = f->second;
        }
        if (lb.has("flash")) {
            Obj f(lb.get("flash"), lb.at("flash"));
            m.flashPresent = true;
            m.flashFirstWord = uint16_t(f.num("firstWord", 0x8000, 0xFFFF));
            m.flashBlocks = uint16_t(f.num("blocks", 2, 64));
            m.entriesPerBlock = uint8_t(f.num("entriesPerBlock", 10, 255));
            m.flashSlot = uint8_t(f.num("slot", 32, 255));
            if (m.flashSlot < 18) f.fail("a slot holds at least the 18 bytes of an entry");
            m.flashEntries = logEntries(f);
            // stride is the word-address step from one block to the next. The block's bytes are
            // divided by 256, increased by one and multiplied by 128. With the defaults, 10
            // entries × 32 bytes = 320, 320 / 256 = 1, plus 1 gives 2, times 128 gives 256 words,
            // so two blocks from 0x8000 end at 0x8200.
            const size_t stride = (size_t(m.entriesPerBlock) * m.flashSlot / 256 + 1) * 128;
            if (m.flashFirstWord + stride * m.flashBlocks > 0xFFFF)
                f.fail("the area ends beyond word address 0xFFFF");
            // The entry count is compared with entriesPerBlock × blocks, for example 10 × 2 = 20
            // slots with the defaults.
            if (m.flashEntries.size() > size_t(m.entriesPerBlock) * m.flashBlocks)
                f.fail("more entries than slots");
        }
        if (lb.has("eeprom")) {
            Obj e(lb.get("eeprom"), lb.at("eeprom"));
            m.eepromPresent = true;
            m.eepromAddress = uint16_t(e.num("address", 0x0400, 0xFFFF));
            m.eepromSlot = uint8_t(e.num("slot", 24, 255));
            if (m.eepromSlot < 18) e.fail("a slot holds at least the 18 bytes of an entry");
            m.eepromEntries = logEntries(e);
            // The number of slots defaults to the number of entries given, so the area is exactly
            // full unless "slots" says otherwise.
            m.eepromSlots = uint8_t(e.num("slots", m.eepromEntries.size(), 255));
            if (m.eepromEntries.size() > m.eepromSlots) e.fail("more entries than slots");
            // For example, the default address 0x0400 with 255 slots of 24 bytes reaches 1024 +
            // 6120 = 7144, well inside 65536.
            if (size_t(m.eepromAddress) + size_t(m.eepromSlots) * m.eepromSlot > 65536)
                e.fail("the area ends beyond 0xFFFF");
        }
    }
    if (o.has("eeprom")) {
        c.eeprom = o.hex("eeprom");
        if (c.eeprom.size() > 65536) o.fail("eeprom is above 64 KiB");
    }
    return c;
}

// Reads the top-level logger fields; "controllers" is the one required key.
LoggerModel parseLogger(Obj& o) {
    LoggerModel m;
    m.name = o.str("name", "logger");
    const std::string probe = o.str("probe", "W");
    if (probe != "W" && probe != "C")
        throw ScenarioError(o.at("probe") + ": expected \"W\" or \"C\"");
    m.probeAnswer = probe[0];
    m.baud = uint32_t(o.num("baud", 115200, 4000000));
    // num() accepts 0 because it has no lower bound, hence this separate check.
    if (m.baud == 0) o.fail("baud must not be 0");
    if (o.has("usb")) {
        // Only the value false turns USB off; any other value, true included, must be an object,
        // or Obj's constructor fails with "expected an object".
        const json& u = o.get("usb");
        if (u.is_boolean() && !u.get<bool>()) {
            m.usb = false;
        } else {
            Obj uo(u, o.at("usb"));
            m.vendor = uint16_t(uo.num("vendor", m.vendor, 0xFFFF));
            m.product = uint16_t(uo.num("product", m.product, 0xFFFF));
        }
    }
    m.rs232Address = uint8_t(o.num("rs232Address", 3, 255));
    m.usbAddress = uint8_t(o.num("usbAddress", 0x26, 255));
    m.firstAddress = uint8_t(o.num("firstAddress", 1, 254));
    // count is set only when given, so an absent key keeps the model's own value rather than 0.
    if (o.has("count")) m.count = uint8_t(o.num("count", 0, 255));
    m.countA3 = uint8_t(o.num("countA3", 0, 255));
    m.wakeDelayMs = uint32_t(o.num("wakeDelayMs", 1000, 600000));
    m.restartMs = uint32_t(o.num("restartMs", 1000, 600000));
    m.releaseNumber = uint16_t(o.num("releaseNumber", 0, 0xFFFF));
    if (o.has("clock")) {
        Obj c(o.get("clock"), o.at("clock"));
        auto& t = m.clock;
        parseDate(c.str("date", "2000-01-01"), c.at("date"), t.year, t.month, t.day);
        parseTime(c.str("time", "00:00:00"), c.at("time"), t.hour, t.minute, t.second);
        // dayOfWeek is limited to 0 to 6 and is not checked against the date.
        t.dayOfWeek = int(c.num("dayOfWeek", 6, 6));
    }
    if (o.has("voltage")) {
        const json& a = o.array("voltage");
        if (a.size() != 3) o.fail("voltage needs three values");
        // Voltage elements go through number(), so they may be 0x-hex strings; current elements
        // below must be JSON integers.
        for (size_t i = 0; i < 3; ++i)
            m.voltage[i] = uint16_t(Obj::number(a[i], o.at("voltage"), 0xFFFF));
    }
    if (o.has("current")) {
        const json& a = o.array("current");
        if (a.size() != 3) o.fail("current needs three values");
        for (size_t i = 0; i < 3; ++i) {
            if (!a[i].is_number_integer() || a[i].get<int64_t>() < -32768 ||
                a[i].get<int64_t>() > 32767)
                o.fail("current values are whole numbers from -32768 to 32767");
            m.current[i] = int16_t(a[i].get<int64_t>());
        }
    }
    if (o.has("discharge")) {
        Obj d(o.get("discharge"), o.at("discharge"));
        DischargeModel x;
        // The defaults come from DischargeModel itself, so only the given fields change. The
        // 0x7FFF cap keeps the millivolts within a signed 16-bit range.
        x.fullMv = uint16_t(d.num("fullMv", x.fullMv, 0x7FFF));
        x.emptyMv = uint16_t(d.num("emptyMv", x.emptyMv, 0x7FFF));
        if (x.emptyMv > x.fullMv) d.fail("emptyMv is above fullMv");
        x.seconds = uint32_t(d.num("seconds", x.seconds, 10000000));
        if (x.seconds == 0) d.fail("seconds must be above 0");
        x.noiseMv = uint16_t(d.num("noiseMv", x.noiseMv, 1000));
        x.currentMa = int16_t(d.snum("currentMa", x.currentMa, -30000, 30000));
        x.noiseMa = uint16_t(d.num("noiseMa", x.noiseMa, 1000));
        x.seed = d.num("seed", 1, 0xFFFFFFFF);
        x.repeat = d.flag("repeat", false);
        m.discharge = x;
    }
    if (o.has("recording")) {
        Obj r(o.get("recording"), o.at("recording"));
        m.recordNumber = uint16_t(r.num("number", 0, 0xFFFF));
        m.recording = r.flag("active", false);
        m.recordStatusWithoutStatusByte = r.flag("withoutStatusByte", false);
    }
    m.diskBlocks = uint32_t(o.num("diskBlocks", 2048, 0xFFFFFFFF));
    // Each key is wrapped in a JSON string and passed through number(), so "0x57" and "87" both
    // name code 0x57. If both appear, the one later in the object's iteration order wins.
    if (o.has("deviceTimes")) {
        const json& t = o.get("deviceTimes");
        if (!t.is_object()) o.fail("deviceTimes maps command codes to milliseconds");
        for (auto it = t.begin(); it != t.end(); ++it) {
            const auto code = Obj::number(json(it.key()), o.at("deviceTimes"), 255);
            m.deviceTimeMs[uint8_t(code)] =
                uint32_t(Obj::number(it.value(), o.at("deviceTimes." + it.key()), 600000));
        }
    }
    if (o.has("unsolicited")) {
        const json& list = o.array("unsolicited");
        for (size_t i = 0; i < list.size(); ++i) {
            Obj u(list[i], o.at("unsolicited") + "[" + std::to_string(i) + "]");
            UnsolicitedModel x;
            x.everyMs = uint32_t(u.num("everyMs", 1000, 86400000));
            const Bytes b = u.hex("frame");
            // The frame must be the 5 header bytes plus 1 to 256 data bytes, so 6 to 261 bytes in
            // all. Bytes 0 to 3 and everything from byte 5 on are stored; byte 4 is not kept. A
            // 7-byte frame gives 2 data bytes.
            if (b.size() < 6 || b.size() > 5 + 256)
                u.fail("frame needs the five header bytes and 1 to 256 data bytes");
            x.frame = {b[0], b[1], b[2], b[3], Bytes(b.begin() + 5, b.end())};
            m.unsolicited.push_back(x);
        }
    }
    // A missing "controllers" key throws json::out_of_range from get().
    const json& list = o.array("controllers");
    std::set<uint8_t> seen;
    for (size_t i = 0; i < list.size(); ++i) {
        m.controllers.push_back(
            parseController(list[i], o.at("controllers") + "[" + std::to_string(i) + "]"));
        // Duplicates are found only after the controller has been parsed, so its own errors are
        // reported first.
        if (!seen.insert(m.controllers.back().address).second)
            o.fail("controller address " + std::to_string(m.controllers.back().address) +
                   " is given twice");
    }
    if (m.controllers.empty()) o.fail("a logger needs at least one controller");
    return m;
}

// Declared ahead because a converter's nested "bootloader" object is parsed with the same function
// as a top-level bootloader.
SerialBootloaderModel parseBootloader(Obj& o);

ConverterModel parseConverter(Obj& o) {
    ConverterModel m;
    m.name = o.str("name", "converter");
    m.baud = uint32_t(o.num("baud", 115200, 4000000));
    if (m.baud == 0) o.fail("baud must not be 0");
    m.typeByte = uint8_t(o.num("type", 0x10, 255));
    // A given list replaces the model's default forms entirely.
    if (o.has("forms")) {
        m.forms.clear();
        for (const auto& f : o.array("forms")) {
            if (!f.is_string() || (f != "canal" && f != "hex" && f != "ascii"))
                o.fail("forms are \"canal\", \"hex\" or \"ascii\"");
            m.forms.push_back(f.get<std::string>());
        }
        if (m.forms.empty()) o.fail("forms must not be empty");
    }
    m.periodMs = uint32_t(o.num("periodMs", 50, 600000));
    m.keepAliveTimeoutMs = uint32_t(o.num("keepAliveTimeoutMs", 1000, 600000));
    // Reads an optional list of hex strings of any length; each element's error path carries its
    // index.
    auto hexList = [&](const std::string& key) {
        std::vector<Bytes> out;
        if (!o.has(key)) return out;
        const json& list = o.array(key);
        for (size_t i = 0; i < list.size(); ++i)
            out.push_back(Obj::hexOf(list[i], o.at(key) + "[" + std::to_string(i) + "]", 0));
        return out;
    };
    m.canal = hexList("canal");
    m.hex = hexList("hex");
    if (o.has("ascii")) {
        for (const auto& l : o.array("ascii")) {
            if (!l.is_string()) o.fail("ascii lines are texts");
            m.ascii.push_back(l.get<std::string>());
        }
    }
    if (o.has("blocks")) {
        const json& b = o.get("blocks");
        if (!b.is_object()) o.fail("blocks map block ids to hex bytes");
        for (auto it = b.begin(); it != b.end(); ++it) {
            // Block ids are keys parsed like numbers, from 0 to 127, so "0x10" and "16" name the
            // same block.
            const auto id = Obj::number(json(it.key()), o.at("blocks"), 127);
            m.blocks[uint8_t(id)] = Obj::hexOf(it.value(), o.at("blocks." + it.key()), 0);
        }
    }
    if (o.has("bootloader")) {
        Obj b(o.get("bootloader"), o.at("bootloader"));
        // The nested object gets its own Obj, so an unknown key inside it fails with a path such
        // as "bootloader.nosuch".
        m.bootloader = parseBootloader(b);
    }
    return m;
}

SerialBootloaderModel parseBootloader(Obj& o) {
    SerialBootloaderModel m;
    m.name = o.str("name", "bootloader");
    // num() lets 0 through, which the next line rejects; the cap of 2 rejects anything above.
    m.generation = int(o.num("generation", 1, 2));
    if (m.generation < 1) o.fail("generation is 1 or 2");
    // The baud default depends on the generation just read: 115200 for generation 2, 57600 for
    // generation 1.
    m.baud = uint32_t(o.num("baud", m.generation == 2 ? 115200 : 57600, 4000000));
    if (m.baud == 0) o.fail("baud must not be 0");
    m.ident = o.str("ident", "");
    m.eraseMs = uint32_t(o.num("eraseMs", m.eraseMs, 600000));
    m.pageProgramUs = uint32_t(o.num("pageProgramUs", m.pageProgramUs, 10000000));
    m.greetingMs = uint32_t(o.num("greetingMs", m.greetingMs, 600000));
    m.noEcho = o.flag("noEcho", false);
    m.echoPrompt = o.str("echoPrompt", "");
    // Fault pages are limited to 0 to 511 and are set only when given; the Times counts default to
    // 1.
    if (o.has("addressFaultPage")) m.addressFaultPage = uint32_t(o.num("addressFaultPage", 0, 511));
    m.addressFaultTimes = uint32_t(o.num("addressFaultTimes", 1, 1000000));
    if (o.has("crcFaultPage")) m.crcFaultPage = uint32_t(o.num("crcFaultPage", 0, 511));
    m.crcFaultTimes = uint32_t(o.num("crcFaultTimes", 1, 1000000));
    if (o.has("silentFrom")) m.silentFrom = uint32_t(o.num("silentFrom", 1, 0xFFFFFFFF));
    if (o.has("garbageFrom")) m.garbageFrom = uint32_t(o.num("garbageFrom", 1, 0xFFFFFFFF));
    return m;
}

C16xModel parseC16x(Obj& o) {
    C16xModel m;
    m.name = o.str("name", "c16x");
    m.baud = uint32_t(o.num("baud", 57600, 4000000));
    m.echo = o.flag("echo", false);
    m.loaderRunning = o.flag("loaderRunning", false);
    m.eraseMsPerSector = uint32_t(o.num("eraseMsPerSector", 20, 60000));
    m.programMs = uint32_t(o.num("programMs", 2, 60000));
    if (o.has("faults")) {
        Obj f(o.get("faults"), o.at("faults"));
        if (f.has("stuckAddress"))
            m.faults.stuckAddress = uint32_t(f.num("stuckAddress", 0, 0x9FFF));
        // stuckValue and wrongCode are read even without stuckAddress or wrongCmd.
        m.faults.stuckValue = uint8_t(f.num("stuckValue", 0, 255));
        m.faults.silent = f.flag("silent", false);
        m.faults.silentAfterStart = f.flag("silentAfterStart", false);
        if (f.has("wrongCmd")) m.faults.wrongCmd = uint8_t(f.num("wrongCmd", 0, 255));
        m.faults.wrongCode = uint8_t(f.num("wrongCode", 0xE7, 255));
        m.faults.protectedFlash = f.flag("protected", false);
    }
    return m;
}

}  // namespace

// The checks run in a fixed order: the fault option, the baud option, JSON syntax, then the
// scenario's fields. Each failure fills error, prefixed with origin for scenario problems, and
// returns null.
std::unique_ptr<SimDevice> createDeviceFromJson(const std::string& text, const std::string& origin,
                                                const SimOptions& options, std::string& error) {
    std::string faultError;
    const auto faults = FaultSpec::parse(options.fault, faultError);
    if (!faults) {
        error = faultError;
        return nullptr;
    }
    if (options.baud && *options.baud == 0) {
        error = "baud rate 0 is not valid";
        return nullptr;
    }
    json j;
    try {
        j = json::parse(text);
    } catch (const json::parse_error& e) {
        error = origin + ": not valid JSON: " + e.what();
        return nullptr;
    }
    try {
        std::unique_ptr<SimDevice> device;
        {
            Obj o(j, "");
            const std::string kind = o.str("kind", "logger");
            if (kind == "logger")
                device = std::make_unique<LoggerDevice>(parseLogger(o), options, *faults);
            else if (kind == "converter")
                device = std::make_unique<ConverterDevice>(parseConverter(o), options, *faults);
            else if (kind == "bootloader")
                device =
                    std::make_unique<SerialBootloaderDevice>(parseBootloader(o), options, *faults);
            else if (kind == "c16x") {
                // Command-line faults are refused for c16x, since this kind takes only the
                // scenario's own "faults" object.
                if (!options.fault.empty())
                    o.fail("a c16x takes its faults from the scenario's \"faults\" object");
                C16xModel m = parseC16x(o);
                // For c16x a baud given in the options replaces the scenario's value before the
                // device is built; the other kinds receive the options in their constructors.
                if (options.baud) m.baud = *options.baud;
                device = makeC16xDevice(m);
            } else
                o.fail("kind must be \"logger\", \"converter\", \"bootloader\" or \"c16x\"");
        }
        return device;
    } catch (const ScenarioError& e) {
        error = origin + ": " + e.what();
    } catch (const json::exception& e) {
        error = origin + ": " + e.what();
    }
    return nullptr;
}

// A built-in name is checked first, so a file with the same name as a built-in scenario is not
// read.
std::unique_ptr<SimDevice> createDevice(const std::string& scenario, const SimOptions& options,
                                        std::string& error) {
    const std::string builtin = builtinScenario(scenario);
    if (!builtin.empty())
        return createDeviceFromJson(builtin, "built-in scenario " + scenario, options, error);
    // The whole file is read into one string and parsed just like a built-in scenario, with the
    // path as origin.
    std::ifstream in(scenario, std::ios::binary);
    if (!in) {
        error = "scenario \"" + scenario +
                "\": neither lg7, lgu, sgw, cgw, boot1, boot2, c16x nor a readable file";
        return nullptr;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    return createDeviceFromJson(ss.str(), scenario, options, error);
}

}  // namespace tavsim
