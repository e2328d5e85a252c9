/*
 * Parses description tables from raw bytes in file order: a 512-byte header, then the embedded
 * firmware text and configuration file whose lengths the header gives, then each structure record.
 * Each structure record is followed by its parameter records, then its column records, and each of
 * those by its attribute records. A bounds-checked Reader carries the position through
 * ParseDescriptionTable and readGroup, and every count is compared with the bytes left before
 * anything is reserved. LoadDescriptionTable reads a slice of a file into memory for the parser,
 * FindDescriptionTable decides between a bundle member and a plain file, and
 * FindDescriptionTableCached keeps one result per device name until the files' stamps change.
 */
#include "config/description.h"

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "bundle/bundle.h"
#include "common/paths.h"
#include "common/trace.h"

namespace tav::config {

namespace detail {

// Little-endian: bytes 0x34 0x12 give 0x1234; get32 joins two such halves, low half first.
uint16_t get16(const Record& r, size_t at) {
    return static_cast<uint16_t>(r[at] | r[at + 1] << 8);
}
uint32_t get32(const Record& r, size_t at) {
    return uint32_t(get16(r, at)) | uint32_t(get16(r, at + 2)) << 16;
}
// The caller must keep at <= end <= 512; the text stops at the first zero byte or at end,
// whichever comes first, so a field without a terminator is read whole.
std::string text(const Record& r, size_t at, size_t end) {
    const auto* begin = reinterpret_cast<const char*>(r.data() + at);
    const void* zero = std::memchr(begin, 0, end - at);
    const size_t n = zero ? size_t(static_cast<const char*>(zero) - begin) : end - at;
    return std::string(begin, n);
}

}  // namespace detail

namespace {

// Reinterprets four little-endian bytes as the platform's float, copying the bits with memcpy
// rather than casting the pointer.
float getFloat(const Record& r, size_t at) {
    const uint32_t bits = detail::get32(r, at);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// Reads from the table's bytes; every take is checked against what is left.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    size_t position() const { return pos_; }
    size_t remaining() const { return bytes_.size() - pos_; }
    // Fails without moving the position when fewer than n bytes remain, so after a failed take the
    // error message reports the position where the shortage was found.
    bool take(uint8_t* out, size_t n) {
        if (n > remaining()) return false;
        if (n) std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(size_t n) {
        if (n > remaining()) return false;
        pos_ += n;
        return true;
    }
    bool takeVector(std::vector<uint8_t>& out, size_t n) {
        if (n > remaining()) return false;
        out.assign(bytes_.begin() + std::ptrdiff_t(pos_),
                   bytes_.begin() + std::ptrdiff_t(pos_ + n));
        pos_ += n;
        return true;
    }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

// Suffix for error messages giving the reader's position, e.g. " (at byte 1024, 300 bytes left)".
std::string at(const Reader& r) {
    return " (at byte " + std::to_string(r.position()) + ", " + std::to_string(r.remaining()) +
           " bytes left)";
}

// Reads one parameter or column record and then its attribute records; on false, error holds the
// reason and group is incomplete.
bool readGroup(Reader& in, ParameterDesc& group, const std::string& where, std::string& error) {
    group.record.fill(0);
    group.record[0] = 1;
    group.record[1] = uint8_t(kRecordSize & 0xFF);
    group.record[2] = uint8_t(kRecordSize >> 8);
    if (!in.take(group.record.data(), kRecordSize)) {
        error = "description table ends inside the parameter record of " + where + at(in);
        return false;
    }
    // The stored attribute length is the size each attribute record has in the file, which may be
    // shorter or longer than the 512 bytes kept in memory.
    const size_t stored = group.storedAttributeLength();
    const size_t count = group.attributeCount();
    // A lying count must not make us allocate or loop over records that are not there. Records
    // stored with no bytes at all would escape that bound (each costs 512 bytes in memory but
    // none in the file), so a count of them is refused as well.
    if (stored == 0 && count != 0) {
        error = "parameter \"" + group.name() + "\" of " + where + " declares " +
                std::to_string(count) + " attribute records of 0 bytes" + at(in);
        return false;
    }
    // Example: with 1000 bytes left and records of 256 bytes, at most 3 records can follow, so a
    // count of 4 is refused before reserve is called.
    if (stored != 0 && count > in.remaining() / stored) {
        error = "parameter \"" + group.name() + "\" of " + where + " declares " +
                std::to_string(count) + " attribute records of " + std::to_string(stored) +
                " bytes, more than the file holds" + at(in);
        return false;
    }
    group.attributes.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Starting from defaults means a record stored shorter than 512 bytes keeps default values
        // in its untouched tail; a 200-byte record, for instance, keeps scale exponent 5 at byte
        // 250.
        AttributeRecord a = AttributeRecord::withDefaults();
        // Longer records of a newer editor: the first 512 bytes are ours, the rest is skipped.
        const size_t kept = std::min(stored, kRecordSize);
        if (!in.take(a.bytes.data(), kept) || !in.skip(stored - kept)) {
            error = "description table ends inside attribute record " + std::to_string(i) +
                    " of parameter \"" + group.name() + "\"" + at(in);
            return false;
        }
        group.attributes.push_back(a);
    }
    return true;
}

}  // namespace

float AttributeRecord::floatMinimum() const {
    return getFloat(bytes, 251);
}
float AttributeRecord::floatMaximum() const {
    return getFloat(bytes, 255);
}

// Sets kind 1, length 512 and scale exponent 5, which NumberFormat::from turns into factor 1;
// every other byte is zero, so fractionDigits reads as 1.
AttributeRecord AttributeRecord::withDefaults() {
    AttributeRecord a;
    a.bytes[0] = 1;
    a.bytes[1] = uint8_t(kRecordSize & 0xFF);
    a.bytes[2] = uint8_t(kRecordSize >> 8);
    a.bytes[250] = 5;
    return a;
}

// Resets every part, so each parse starts from an empty table.
void DescriptionTable::clear() {
    header.fill(0);
    firmwareText.clear();
    configFile.clear();
    structures.clear();
}

namespace {
// Drops a single trailing '*', the mark ConfigStructure::label adds while modified; "Ports**"
// keeps one star.
std::string_view withoutMark(std::string_view label) {
    if (!label.empty() && label.back() == '*') label.remove_suffix(1);
    return label;
}
}  // namespace

ConfigStructure* DescriptionTable::findByLabel(std::string_view label) {
    label = withoutMark(label);
    for (auto& s : structures)
        if (s.displayName() == label) return &s;
    return nullptr;
}

const ConfigStructure* DescriptionTable::findByLabel(std::string_view label) const {
    // Reuses the search of the non-const overload; findByLabel only reads, so nothing is changed
    // through the cast pointer.
    return const_cast<DescriptionTable*>(this)->findByLabel(label);
}

// Matches the structure name exactly; unlike findByLabel, it strips no '*' mark.
ConfigStructure* DescriptionTable::findByName(std::string_view name) {
    for (auto& s : structures)
        if (s.name() == name) return &s;
    return nullptr;
}

// Stops at the first problem. The table is cleared first, so on failure it holds just the parts
// read up to that point.
bool ParseDescriptionTable(DescriptionTable& table, std::span<const uint8_t> bytes,
                           std::string& error) {
    table.clear();
    Reader in(bytes);
    if (!in.take(table.header.data(), kRecordSize)) {
        error = "description table is shorter than its 512-byte header (" +
                std::to_string(bytes.size()) + " bytes)";
        return false;
    }
    // The firmware text length is 32 bits split over two 16-bit header fields, so it can exceed
    // 65535 bytes; takeVector refuses it when it is longer than the rest of the input.
    const uint32_t hexLength = table.firmwareTextLength();
    if (!in.takeVector(table.firmwareText, hexLength)) {
        error = "description table ends inside the embedded firmware text of " +
                std::to_string(hexLength) + " bytes" + at(in);
        return false;
    }
    const uint16_t configLength = table.configFileLength();
    if (!in.takeVector(table.configFile, configLength)) {
        error = "description table ends inside the embedded configuration file of " +
                std::to_string(configLength) + " bytes" + at(in);
        return false;
    }
    // Every structure record takes 512 bytes, so remaining / 512 bounds the count: 5000 bytes left
    // allow at most 9 structures.
    const size_t count = table.structureCount();
    if (count > in.remaining() / kRecordSize) {
        error = "description table declares " + std::to_string(count) +
                " structures, more than the file holds" + at(in);
        return false;
    }
    table.structures.reserve(count);
    for (size_t s = 0; s < count; ++s) {
        ConfigStructure st;
        if (!in.take(st.record.data(), kRecordSize)) {
            error = "description table ends inside structure record " + std::to_string(s) + at(in);
            return false;
        }
        const std::string where = "structure \"" + st.name() + "\"";
        // Each parameter or column record takes at least 512 bytes before its attributes, so
        // remaining / 512 is an upper bound on the groups that can follow.
        const size_t groups = size_t(st.parameterCount()) + st.columnCount();
        if (groups > in.remaining() / kRecordSize) {
            error = where + " declares " + std::to_string(groups) +
                    " parameter and column groups, more than the file holds" + at(in);
            return false;
        }
        // All parameters of a structure come before its columns, so the two lists are filled in
        // that order from the same reader.
        for (auto* list : {&st.parameters, &st.columns}) {
            const size_t n = list == &st.parameters ? st.parameterCount() : st.columnCount();
            list->reserve(n);
            for (size_t i = 0; i < n; ++i) {
                ParameterDesc group;
                if (!readGroup(in, group, where, error)) return false;
                list->push_back(std::move(group));
            }
        }
        table.structures.push_back(std::move(st));
    }
    return true;
}

bool LoadDescriptionTable(DescriptionTable& table, const std::filesystem::path& path,
                          int64_t offset, std::string& error, std::optional<uint64_t> length) {
    table.clear();
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot open description table " + path.string();
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    const std::streamoff start = offset == -1 ? 0 : offset;
    if (size < 0 || start < 0 || start > size) {
        error = "cannot seek to byte " + std::to_string(offset) + " of " + path.string();
        return false;
    }
    // Example: a 10000-byte file with offset 4000 and length 2000 reads bytes 4000..5999; without
    // a length it reads the remaining 6000.
    uint64_t available = uint64_t(size - start);
    if (length) available = std::min(available, *length);
    // The read takes a streamsize, so a slice that does not fit one is refused rather than read in
    // part.
    if (available > uint64_t(std::numeric_limits<std::streamsize>::max())) {
        error = "description table " + path.string() + " is too large";
        return false;
    }
    std::vector<uint8_t> bytes(available);
    file.seekg(start);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(available))) {
        error = "cannot read description table " + path.string();
        return false;
    }
    // The parser's message gets the file path in front of it and also goes to the trace.
    if (!ParseDescriptionTable(table, bytes, error)) {
        error = path.string() + ": " + error;
        trace::writef("LoadDescriptionTable failed: %s\n", error.c_str());
        return false;
    }
    return true;
}

// Looks only at the newest bundle. No bundle or no member gives nullopt silently; other bundle
// states fill problem with a message for the user when problem is given.
std::optional<TableSource> FindTableInBundle(const std::string& deviceName, std::string* problem) {
    const std::filesystem::path bundle = FindNewestBundle();
    if (bundle.empty()) return std::nullopt;
    BundleEntry entry;
    std::string error;
    const BundleStatus status = LookupBundleMember(bundle, deviceName + ".imt", entry, &error);
    // The member's offset and size inside the bundle become the slice that LoadDescriptionTable
    // reads.
    if (status == BundleStatus::Ok) return TableSource{bundle, int64_t(entry.offset), entry.size};
    // A bundle that cannot be used is no reason to lose the plain table beside it; the user
    // learns why it was passed over.
    if (status == BundleStatus::NotFound || !problem) return std::nullopt;
    if (status == BundleStatus::OldFormat) {
        std::string_view text = kOldBundleText;
        // The program goes on without the bundle, so the note that it ends is left out.
        if (const size_t end = text.rfind(" TAVview wird beendet."); end != std::string::npos)
            text = text.substr(0, end);
        *problem = std::string(text) + "\n\n[" + bundle.string() +
                   "]\n\nDie Beschreibungsdateien werden ohne diese Datei gesucht.";
    } else {
        *problem = "Die 'TAVview setting'-Datei (*.imz) kann nicht benutzt werden: " + error +
                   "\n\n[" + bundle.string() +
                   "]\n\nDie Beschreibungsdateien werden ohne diese Datei gesucht.";
    }
    return std::nullopt;
}

FindResult FindDescriptionTable(DescriptionTable& table, const std::string& deviceName) {
    FindResult result;
    if (deviceName.empty()) {
        // A device without structures has no table; the current one stays.
        result.error = "the device has no structure that names its description table";
        return result;
    }
    // Rejects names that could leave the program folder when used as a file name: path separators,
    // colons, "..", "." and embedded zero bytes. The table is cleared so that no earlier device's
    // table stays in use.
    if (deviceName == "." || deviceName.find("..") != std::string::npos ||
        deviceName.find_first_of("/\\:") != std::string::npos ||
        deviceName.find('\0') != std::string::npos) {
        result.error = "device name \"" + deviceName + "\" is no valid table name";
        table.clear();
        return result;
    }
    // A bundle member wins over a plain file of the same name; bundleProblem is filled even when
    // the plain file then loads.
    if (auto member = FindTableInBundle(deviceName, &result.bundleProblem))
        result.source = *member;
    else
        result.source = {paths::programFolder() / (deviceName + ".imt"), -1, std::nullopt};
    result.loaded = LoadDescriptionTable(table, result.source.file, result.source.offset,
                                         result.error, result.source.length);
    // pcFormat keeps its default when loading fails.
    if (result.loaded) result.pcFormat = table.GetDataFormatVersion();
    return result;
}

}  // namespace tav::config

namespace tav::config {

namespace {

// What the loaded table depends on: the files it may come from, as the file system sees them.
struct FilesStamp {
    // Paths as found when the stamp was taken; a different newest bundle path alone makes an entry
    // stale.
    std::filesystem::path bundle, plain;
    std::uintmax_t bundleSize = 0, plainSize = 0;
    std::filesystem::file_time_type bundleTime{}, plainTime{};
    bool operator==(const FilesStamp&) const = default;
};

// Errors go to ec instead of being thrown, so a missing file still yields a stamp.
FilesStamp stampOf(const std::string& deviceName) {
    FilesStamp s;
    std::error_code ec;
    s.bundle = FindNewestBundle();
    if (!s.bundle.empty()) {
        s.bundleSize = std::filesystem::file_size(s.bundle, ec);
        s.bundleTime = std::filesystem::last_write_time(s.bundle, ec);
    }
    s.plain = paths::programFolder() / (deviceName + ".imt");
    s.plainSize = std::filesystem::file_size(s.plain, ec);
    // file_size reports an error as (uintmax_t)-1; setting 0 keeps the stamps of a missing plain
    // table equal from call to call.
    if (ec) s.plainSize = 0;
    s.plainTime = std::filesystem::last_write_time(s.plain, ec);
    return s;
}

struct Cache {
    std::mutex mutex;
    std::map<std::string, std::pair<FilesStamp, CachedTable>> entries;
};

// Function-local static: built on first use, with initialisation that C++ makes thread-safe.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

// The stamp is taken before the lookup, so a file that changes during a load makes the next call
// load again.
CachedTable FindDescriptionTableCached(const std::string& deviceName) {
    const FilesStamp stamp = stampOf(deviceName);
    Cache& c = cache();
    {
        std::lock_guard lock(c.mutex);
        const auto it = c.entries.find(deviceName);
        // A hit needs the same device name and a stamp equal in every field.
        if (it != c.entries.end() && it->second.first == stamp) return it->second.second;
    }
    // Loading runs without the lock, so a slow table does not block lookups of other devices. Two
    // threads that miss on the same device both load it, and the entry stored last stays.
    auto table = std::make_shared<DescriptionTable>();
    const FindResult found = FindDescriptionTable(*table, deviceName);
    CachedTable entry;
    // A failed load leaves the table null but is cached as well, so the same error is returned
    // until a stamp changes.
    if (found.loaded) entry.table = std::move(table);
    entry.pcFormat = found.pcFormat;
    entry.error = found.error;
    entry.bundleProblem = found.bundleProblem;
    std::lock_guard lock(c.mutex);
    c.entries[deviceName] = {stamp, entry};
    return entry;
}

}  // namespace tav::config
