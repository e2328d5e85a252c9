/*
 * Builds the list of ports the search offers: each present hardware serial port (from sysfs under
 * the given roots on POSIX, from the device manager's "Ports" class on Windows), then the caller's
 * extra ports, then one USB entry. Every serial entry gets a number from 1 to 255. COM names keep
 * their own number, ttyS, ttyUSB and ttyACM 0 to 63 get fixed ranges, and the rest take free
 * numbers through assignNumbers. Hardware numbers are settled before any extra's, so an extra
 * never displaces a hardware port. Descriptions from device firmware or the registry pass through
 * cleanText first.
 */
#include "link/port_enum.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <system_error>
#include <utility>

#include "common/trace.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif
#endif

namespace tav {

namespace fs = std::filesystem;

namespace {

// Just past the fixed ranges of FixedNumberFor (ttyACM63 gets 192), so a free number never
// collides with a fixed one of another ttyS, ttyUSB or ttyACM port.
constexpr uint32_t kFirstFreeNumber = 193;
constexpr size_t kMaxDescription = 255;  // as the system's 256-byte description buffer

// fixed is the number the port asks for, 0 for none; entry.number stays 0 until assignNumbers sets
// it.
struct Candidate {
    std::string name;  // kernel name or COM name; orders the hardware ports
    SerialPortEntry entry;
    uint32_t fixed = 0;
};

// Device strings come from firmware: keep them printable and bounded.
std::string cleanText(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    // Trailing whitespace went first, so " a\n" ends as "a" after this one erase at the front.
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
    s.erase(0, start);
    // Control bytes and DEL become '?', so a description holds no line breaks; the cut to 255
    // comes afterwards and counts the replaced bytes.
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (s.size() > kMaxDescription) s.resize(kMaxDescription);
    return s;
}

// Splits "ttyUSB12" into ("ttyUSB", 12); index -1 when the name has no trailing number.
std::pair<std::string, long> splitName(const std::string& name) {
    size_t digits = name.size();
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(name[digits - 1]))) --digits;
    // No trailing digits, or more than six (so stol only ever sees a small number), keeps the
    // whole name with -1: "ttyS" gives ("ttyS", -1), "ttyACM0" gives ("ttyACM", 0).
    if (digits == name.size() || name.size() - digits > 6) return {name, -1};
    return {name.substr(0, digits), std::stol(name.substr(digits))};
}

// Compares the numbers rather than the text, so ttyUSB2 comes before ttyUSB10. A name without a
// number comes before the numbered ones of its prefix, and equal numbers such as ttyS01 and ttyS1
// fall back to plain text order.
bool naturalLess(const std::string& a, const std::string& b) {
    const auto sa = splitName(a);
    const auto sb = splitName(b);
    if (sa.first != sb.first) return sa.first < sb.first;
    if (sa.second != sb.second) return sa.second < sb.second;
    return a < b;
}

// Fixed numbers first (a clash keeps the first and sends the other to the free numbers),
// then the rest from 193 upwards, then any free number below.
void assignNumbers(std::vector<Candidate>& list, std::set<uint32_t>& used) {
    // A fixed number already taken leaves the later candidate at 0, so the second pass gives it a
    // free number; COM3 listed twice keeps 3 for the first and gives 193, if free, to the second.
    for (Candidate& c : list) {
        if (c.fixed != 0 && !used.count(c.fixed)) {
            c.entry.number = c.fixed;
            used.insert(c.fixed);
        }
    }
    for (Candidate& c : list) {
        if (c.entry.number != 0) continue;
        // Free numbers run from 193 to 255 first, then from 1 up to 192; the first unused one
        // wins.
        uint32_t n = kFirstFreeNumber;
        while (n <= 255 && used.count(n)) ++n;
        if (n > 255) {
            n = 1;
            while (n < kFirstFreeNumber && used.count(n)) ++n;
            if (n >= kFirstFreeNumber) continue;  // all 255 numbers taken
        }
        c.entry.number = n;
        used.insert(n);
    }
    // Candidates still at 0 found no number at all; they are traced and dropped, so every entry
    // returned has a number from 1 to 255.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const Candidate& c) {
                                  if (c.entry.number != 0) return false;
                                  trace::writef("No port number left for %s\n", c.name.c_str());
                                  return true;
                              }),
               list.end());
}

#ifndef _WIN32

std::string readAttribute(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // At most 4096 bytes are read; cleanText removes the trailing newline sysfs ends a value with,
    // so a file holding "0\n" compares equal to "0".
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return cleanText(std::move(text));
}

// The serial core registers every 8250 slot whether or not a UART answers there; such a
// placeholder reports the port type 0 (unknown). sysfs shows the type without opening the
// port; the ioctl covers kernels without that attribute.
bool isPlaceholder(const fs::path& classDir, const std::string& name, const fs::path& devRoot) {
    std::error_code ec;
    const fs::path typeFile = classDir / "type";
    // When the type attribute exists its value alone decides; only ttyS names without it fall back
    // to opening the port.
    if (fs::exists(typeFile, ec)) return readAttribute(typeFile) == "0";
    if (name.rfind("ttyS", 0) != 0) return false;
#if defined(__linux__) && defined(TIOCGSERIAL)
    // O_NONBLOCK keeps the open from waiting on the modem lines and O_NOCTTY keeps the port from
    // becoming the controlling terminal.
    const int fd = ::open((devRoot / name).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // cannot tell: list it, the search reports it as unavailable
    serial_struct info{};
    const bool unknown = ioctl(fd, TIOCGSERIAL, &info) == 0 && info.type == PORT_UNKNOWN;
    ::close(fd);
    return unknown;
#else
    (void)devRoot;
    return false;
#endif
}

// "product (manufacturer)" of the USB device above the tty, else the driver's name.
std::string describe(const fs::path& deviceLink, const fs::path& sysRoot) {
    std::error_code ec;
    const fs::path device = fs::canonical(deviceLink, ec);
    if (ec) return {};
    const fs::path root = fs::weakly_canonical(sysRoot, ec);
    fs::path dir = device;
    // Up to four levels up from the tty's device, stopping at the sysfs root or the filesystem
    // root; the first directory with idVendor is taken as the USB device, and if it has neither
    // product nor manufacturer the walk ends and the driver name is tried instead.
    for (int level = 0; level < 4 && !dir.empty() && dir != root && dir != dir.root_path();
         ++level, dir = dir.parent_path()) {
        if (!fs::exists(dir / "idVendor", ec)) continue;
        const std::string product = readAttribute(dir / "product");
        const std::string maker = readAttribute(dir / "manufacturer");
        if (!product.empty() && !maker.empty()) return cleanText(product + " (" + maker + ")");
        if (!product.empty()) return product;
        if (!maker.empty()) return maker;
        break;
    }
    // Newer kernels put the serial core's own "port" and "ctrl" devices between the tty and
    // the hardware; the driver worth naming sits above them.
    dir = device;
    for (int level = 0; level < 4 && !dir.empty() && dir != root && dir != dir.root_path();
         ++level, dir = dir.parent_path()) {
        std::error_code linkEc;
        const fs::path driver = fs::canonical(dir / "driver", linkEc);
        if (linkEc) continue;
        // A resolved driver lies at <bus>/drivers/<name>, so its grandparent's name is the bus;
        // drivers on serial-base are passed over and the walk goes one level higher.
        if (driver.parent_path().parent_path().filename() == "serial-base") continue;
        return cleanText(driver.filename().string());
    }
    return {};
}

std::vector<Candidate> hardwareCandidates(const fs::path& sysRoot, const fs::path& devRoot) {
    std::vector<Candidate> list;
    std::error_code ec;
    const fs::path classRoot = sysRoot / "class" / "tty";
    // A missing or unreadable class directory sets ec and yields an empty list.
    for (fs::directory_iterator it(classRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const fs::path deviceLink = it->path() / "device";
        std::error_code linkEc;
        // Virtual terminals and pseudo-terminals have no device behind them.
        if (!fs::exists(deviceLink, linkEc)) continue;
        if (isPlaceholder(it->path(), name, devRoot)) continue;
        Candidate c;
        c.name = name;
        c.entry.device = (devRoot / name).string();
        c.entry.description = describe(deviceLink, sysRoot);
        // Without USB strings or a driver name the kernel name stands as the description.
        if (c.entry.description.empty()) c.entry.description = name;
        c.fixed = CSerialEnum::FixedNumberFor(name);
        list.push_back(std::move(c));
    }
    // Order matters: assignNumbers hands out free numbers in list order, so ttyS64 always gets a
    // lower free number than ttyS65.
    std::sort(list.begin(), list.end(),
              [](const Candidate& a, const Candidate& b) { return naturalLess(a.name, b.name); });
    return list;
}

#else  // _WIN32

// The "Ports" class of the device manager, through SETUPAPI.DLL loaded at run time.
std::vector<Candidate> hardwareCandidates(const fs::path&, const fs::path&) {
    std::vector<Candidate> list;
    using ClassGuidsFromName = BOOL(WINAPI*)(const char*, GUID*, DWORD, DWORD*);
    using GetClassDevs = void*(WINAPI*)(const GUID*, const char*, HWND, DWORD);
    using EnumDeviceInfo = BOOL(WINAPI*)(void*, DWORD, void*);
    using OpenDevRegKey = HKEY(WINAPI*)(void*, void*, DWORD, DWORD, DWORD, REGSAM);
    using GetRegistryProperty = BOOL(WINAPI*)(void*, void*, DWORD, DWORD*, BYTE*, DWORD, DWORD*);
    using DestroyList = BOOL(WINAPI*)(void*);
    struct DevInfoData {
        DWORD cbSize;
        GUID ClassGuid;
        DWORD DevInst;
        ULONG_PTR Reserved;
    };

    // Any failure to load or resolve returns an empty list after a trace; BuildList then still
    // adds the extras and USB.
    HMODULE lib = LoadLibraryA("SETUPAPI.DLL");
    if (!lib) {
        trace::writef("CSerialEnum::UsingSetupAPI failed, Error:%lu\n", GetLastError());
        return list;
    }
    auto guids = reinterpret_cast<ClassGuidsFromName>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiClassGuidsFromNameA")));
    auto classDevs = reinterpret_cast<GetClassDevs>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiGetClassDevsA")));
    auto enumInfo = reinterpret_cast<EnumDeviceInfo>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiEnumDeviceInfo")));
    auto openKey = reinterpret_cast<OpenDevRegKey>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiOpenDevRegKey")));
    auto property = reinterpret_cast<GetRegistryProperty>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiGetDeviceRegistryPropertyA")));
    auto destroy = reinterpret_cast<DestroyList>(
        reinterpret_cast<void*>(GetProcAddress(lib, "SetupDiDestroyDeviceInfoList")));
    if (!guids || !classDevs || !enumInfo || !openKey || !property || !destroy) {
        FreeLibrary(lib);
        trace::writef("CSerialEnum::UsingSetupAPI failed, Error:%d\n", 120);
        return list;
    }
    DWORD count = 0;
    // The first call only asks how many class GUIDs there are; the second fills them. Only the
    // first GUID's devices are enumerated.
    guids("Ports", nullptr, 0, &count);
    std::vector<GUID> ids(count);
    if (count == 0 || !guids("Ports", ids.data(), count, &count)) {
        FreeLibrary(lib);
        return list;
    }
    void* set = classDevs(&ids[0], nullptr, nullptr, 2 /* DIGCF_PRESENT */);
    if (set == INVALID_HANDLE_VALUE) {
        FreeLibrary(lib);
        return list;
    }
    // cbSize has to be set before SetupDiEnumDeviceInfo accepts the structure; the loop ends when
    // enumeration reports no further device.
    DevInfoData data{};
    data.cbSize = sizeof(data);
    for (DWORD i = 0; enumInfo(set, i, &data); ++i) {
        HKEY key =
            openKey(set, &data, 1 /* DICS_FLAG_GLOBAL */, 0, 1 /* DIREG_DEV */, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE) continue;
        char name[256] = {};
        // One byte short of the buffer, so the zero left by the initialiser ends the name even
        // when the registry value carries no terminator.
        DWORD size = sizeof(name) - 1;
        DWORD type = 0;
        const bool gotName =
            RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                             &size) == ERROR_SUCCESS &&
            type == REG_SZ;
        RegCloseKey(key);
        uint32_t number = 0;
        // Only names COM1 to COM255 are listed, and that COM number is the one the port asks for.
        if (!gotName || !ParseComPortName(name, &number)) continue;
        char desc[256] = {};
        DWORD descType = 0;
        Candidate c;
        c.name = name;
        c.entry.device = name;
        c.fixed = number;
        // sizeof(desc) - 1 likewise keeps a terminating zero; a failed or non-string property
        // leaves the description empty.
        if (property(set, &data, 0 /* SPDRP_DEVICEDESC */, &descType, reinterpret_cast<BYTE*>(desc),
                     sizeof(desc) - 1, nullptr) &&
            descType == REG_SZ)
            c.entry.description = cleanText(desc);
        list.push_back(std::move(c));
    }
    destroy(set);
    FreeLibrary(lib);
    return list;
}

#endif

}  // namespace

bool ParseComPortName(std::string_view name, uint32_t* number) {
    // Accepts "COM" followed only by decimal digits with a value from 1 to 255. Leading zeros pass
    // ("COM007" gives 7), while "COM", "COM0", "COM256" and "COM1a" fail. number may be null to
    // test a name only.
    if (name.size() <= 3 || name.substr(0, 3) != "COM") return false;
    uint32_t value = 0;
    for (char c : name.substr(3)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 255) return false;  // above 255 is not a serial port (and cannot overflow)
    }
    if (value == 0) return false;
    if (number) *number = value;
    return true;
}

CSerialEnum::CSerialEnum(fs::path sysRoot, fs::path devRoot)
    : m_sysRoot(std::move(sysRoot)), m_devRoot(std::move(devRoot)) {}

uint32_t CSerialEnum::FixedNumberFor(std::string_view ttyName) {
    // COM names keep their number; ttyS, ttyUSB and ttyACM 0 to 63 map to 1-64, 65-128 and 129-192
    // (ttyUSB3 gives 68); anything else gives 0, no fixed number.
    uint32_t com = 0;
    if (ParseComPortName(ttyName, &com)) return com;
    struct Range {
        std::string_view prefix;
        uint32_t first;
    };
    static constexpr Range kRanges[] = {{"ttyS", 1}, {"ttyUSB", 65}, {"ttyACM", 129}};
    const auto [prefix, index] = splitName(std::string(ttyName));
    for (const Range& r : kRanges)
        if (prefix == r.prefix && index >= 0 && index < 64)
            return r.first + static_cast<uint32_t>(index);
    return 0;
}

std::vector<SerialPortEntry> CSerialEnum::HardwarePorts() const {
    // Numbers are assigned in candidate order (name order on POSIX, enumeration order on Windows),
    // and the result is then ordered by number.
    std::vector<Candidate> list = hardwareCandidates(m_sysRoot, m_devRoot);
    std::set<uint32_t> used;
    assignNumbers(list, used);
    std::vector<SerialPortEntry> out;
    for (Candidate& c : list) out.push_back(std::move(c.entry));
    std::sort(out.begin(), out.end(), [](const SerialPortEntry& a, const SerialPortEntry& b) {
        return a.number < b.number;
    });
    return out;
}

std::vector<SerialPortEntry> CSerialEnum::BuildList(const std::vector<ExtraPort>& extras) const {
    trace::write("...................a........................\n");
    std::vector<SerialPortEntry> list = HardwarePorts();
    for (const SerialPortEntry& p : list)
        trace::writef("%s (COM%u)\n", p.description.c_str(), p.number);
    trace::write("...................b........................\n");

    // Hardware numbers go into used first, so extras only take what is left, starting from 193.
    std::set<uint32_t> used;
    std::set<std::string> devices;
    // Devices are compared by resolved path, so a symbolic link to a listed tty counts as the same
    // device; a path that cannot be resolved is compared as written.
    auto key = [](const std::string& device) {
        std::error_code ec;
        const fs::path canon = fs::weakly_canonical(device, ec);
        return ec ? device : canon.string();
    };
    for (const SerialPortEntry& p : list) {
        used.insert(p.number);
        devices.insert(key(p.device));
    }
    std::vector<Candidate> more;
    for (const ExtraPort& x : extras) {
        // An empty path or one with an embedded zero byte is skipped.
        if (x.device.empty() || x.device.find('\0') != std::string::npos) continue;
        // The same port twice would be searched twice and then found busy by itself.
        if (!devices.insert(key(x.device)).second) continue;
        Candidate c;
        c.name = x.device;
        c.entry.device = x.device;
        c.entry.description = x.description.empty() ? "Extra" : cleanText(x.description);
        more.push_back(std::move(c));
    }
    // Extras carry no fixed number, so each takes a free one in the order given; an extra left
    // without a number is dropped.
    assignNumbers(more, used);
    for (Candidate& c : more) {
        trace::writef("%s (COM%u) %s\n", c.entry.description.c_str(), c.entry.number,
                      c.entry.device.c_str());
        list.push_back(std::move(c.entry));
    }
    // The USB entry always comes last, after hardware ports and extras, with its own number.
    list.push_back(SerialPortEntry{"USB", kUsbPortNumber, {}});
    return list;
}

}  // namespace tav
