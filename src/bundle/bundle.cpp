/*
 * Reads, checks, builds and unpacks settings bundles. A bundle is one file: a header with format
 * and release, a member count, a fixed-size directory entry per member, the members' bytes, and a
 * tail of zero bytes whose last four bytes are a CRC-32 over everything before them.
 * ReadBundleDirectory is the gate for every reader: the lookup, unpack and dialog helpers call it
 * first, and it checks sizes, names, member ranges and the CRC before any member is used.
 * CreateBundle reads every source file into memory, BuildBundle lays out the image, and writeWhole
 * puts it in place through a renamed temporary file. The MakeImt functions keep the create/unpack
 * dialog's state between user actions.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "common/crc.h"
#include "common/paths.h"
#include "common/trace.h"

namespace tav {

namespace fs = std::filesystem;

namespace {

// Read size of each CRC pass, so a bundle of any size is checked without loading it whole.
constexpr size_t kCrcBlock = 4096;
// Byte positions inside a directory entry: the name field comes first, then the 32-bit offset, the
// 32-bit size and the 16-byte time.
constexpr size_t kEntryOffsetField = 256;
constexpr size_t kEntrySizeField = 260;
constexpr size_t kEntryTimeField = 264;

// Header fields are big-endian; directory fields and the CRC are little-endian.
uint16_t getBe16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
uint16_t getLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t getLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void putBe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void putLe16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Replaces only the first %s; a format without %s is returned unchanged. Example: "x %s y" with
// "a" gives "x a y".
std::string format1(std::string_view fmt, const std::string& arg) {
    std::string out;
    const size_t at = fmt.find("%s");
    if (at == std::string_view::npos) return std::string(fmt);
    out.append(fmt.substr(0, at));
    out.append(arg);
    out.append(fmt.substr(at + 2));
    return out;
}

std::string formatRelease(int release) {
    char text[64];
    // Zero-padded to four digits; for example, 12 gives 0012.
    std::snprintf(text, sizeof text, "Ungültige Release Nummer: %04d", release);
    return text;
}

// Names from a bundle may hold anything; show control characters as \xNN.
std::string printable(std::string_view name) {
    std::string out;
    for (unsigned char c : name) {
        // Example: a tab byte becomes the four characters \x09; bytes from 0x80 up pass unchanged.
        if (c < 0x20 || c == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

BundleStatus fail(std::string* error, BundleStatus status, const std::string& text) {
    // The error text is optional, but every failure is traced.
    if (error) *error = text;
    trace::writef("Bundle: %s\n", text.c_str());
    return status;
}

// Eight little-endian 16-bit fields in this fixed order; encodeTime writes them back in the same
// order.
BundleTime decodeTime(const uint8_t* p) {
    BundleTime t;
    t.year = getLe16(p);
    t.month = getLe16(p + 2);
    t.dayOfWeek = getLe16(p + 4);
    t.day = getLe16(p + 6);
    t.hour = getLe16(p + 8);
    t.minute = getLe16(p + 10);
    t.second = getLe16(p + 12);
    t.zero = getLe16(p + 14);
    return t;
}

void encodeTime(uint8_t* p, const BundleTime& t) {
    const uint16_t fields[8] = {t.year, t.month,  t.dayOfWeek, t.day,
                                t.hour, t.minute, t.second,    t.zero};
    for (int i = 0; i < 8; ++i) putLe16(p + 2 * i, fields[i]);
}

bool readAt(std::ifstream& in, uint64_t offset, uint8_t* buffer, size_t size) {
    // clear resets an earlier EOF or failure so the seek can succeed; a short read counts as a
    // failure.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    if (!in) return false;
    in.read(reinterpret_cast<char*>(buffer), static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount()) == size;
}

// On success the stream is left positioned at the start.
bool fileSizeOf(std::ifstream& in, uint64_t& size) {
    in.seekg(0, std::ios::end);
    const auto end = in.tellg();
    if (!in || end < 0) return false;
    size = static_cast<uint64_t>(end);
    in.seekg(0);
    return true;
}

// Where member data may lie: after the directory, before the zero bytes and the CRC.
bool memberFits(uint64_t offset, uint64_t size, uint64_t dataStart, uint64_t fileSize) {
    // fileSize is checked first, so the subtraction cannot wrap. A member fits only if it starts
    // at or after dataStart and its last byte lies before the tail.
    return fileSize >= kBundleTailSize && offset >= dataStart &&
           offset + size <= fileSize - kBundleTailSize;
}

// Writes `data` to a temporary file beside `target` and renames it into place, so that the
// target is either the old file or the complete new one.
constexpr const char* kTempPrefix = ".imz-";
constexpr const char* kTempSuffix = ".tmp";
// 5 + 16 + 4 = 25 characters: the prefix, a random tag and the suffix.
constexpr size_t kTempNameLength = 5 + 16 + 4;  // prefix, random tag, suffix

// Why `name` cannot be written into `folder` on this system (too long a name or path for it,
// the temporary name included); empty when it can.
std::string checkRoom(const fs::path& folder, const std::string& name) {
    // pathconf returns -1 when the limit is unknown or cannot be read; 255 and 4096 are then
    // assumed.
    long nameMax = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    long pathMax = ::pathconf(folder.c_str(), _PC_PATH_MAX);
    if (nameMax <= 0) nameMax = 255;
    if (pathMax <= 0) pathMax = 4096;
    if (name.size() > size_t(nameMax))
        return "the name is longer than the " + std::to_string(nameMax) +
               " characters the folder allows";
    // The temporary file must fit as well, so the longer of the name and the 25-character
    // temporary name is tested. Example: folder /data and a 10-character name test 6 + 25
    // characters plus the terminator, 32, against the limit.
    const size_t longest = std::max(name.size(), kTempNameLength);
    // The terminating zero counts against the limit.
    if ((folder / std::string(longest, 'x')).string().size() + 1 > size_t(pathMax))
        return "the path in the folder would be longer than the " + std::to_string(pathMax) +
               " characters the system allows";
    return {};
}

bool writeWhole(const fs::path& target, const uint8_t* data, size_t size, std::string& why) {
    // A bare file name is written into the current folder.
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // The temporary name does not grow with the target's: a member name of 255 characters
    // must not fail for want of room in its temporary name.
    const auto temp = paths::createTempFile(kTempPrefix, kTempSuffix, dir);
    if (!temp) {
        why = "cannot create a file in " + dir.string();
        return false;
    }
    // Opened by path without O_CREAT, because createTempFile has already created the file.
    const int fd = ::open(temp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        size_t done = 0;
        while (ok && done < size) {
            const ssize_t n = ::write(fd, data + done, size - done);
            // An interrupted write is retried; a zero-length write counts as a failure, so the
            // loop cannot spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                ok = false;
            else
                done += static_cast<size_t>(n);
        }
        // The temporary file is private; the result is an ordinary document.
        ok = ok && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
        // close runs even after a failed write, because it is evaluated before ok.
        ok = (::close(fd) == 0) && ok;
    }
    if (!ok) why = "cannot write " + temp->string();
    // rename replaces the target in one step within one file system, which is why the temporary
    // file lies in the target's folder.
    if (ok && ::rename(temp->c_str(), target.c_str()) != 0) {
        ok = false;
        why = "cannot replace " + target.string();
    }
    // Any failure removes the temporary file, ignoring errors, so no temporary file is left
    // behind.
    if (!ok) {
        std::error_code ec;
        fs::remove(*temp, ec);
    }
    return ok;
}

// Only plain files are opened: a FIFO or device in their place would block or never end.
bool isPlainFile(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec);
}

bool readWholeFile(const fs::path& file, std::vector<uint8_t>& data) {
    if (!isPlainFile(file)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    uint64_t size = 0;
    // Files over 4 GiB are refused, because member sizes are stored in 32 bits.
    if (!fileSizeOf(in, size) || size > UINT32_MAX) return false;
    data.resize(static_cast<size_t>(size));
    // An empty file is a valid empty member, and the read is skipped.
    if (size == 0) return true;
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(size));
    // A file that grew meanwhile is taken as it was when its size was read.
    return static_cast<uint64_t>(in.gcount()) == size;
}

// atoi-like: leading blanks, a sign and digits; anything after them is ignored.
int parseReleaseText(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // Only one sign is taken; a second sign ends the number.
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    long long value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        // The value is clamped at INT_MAX after each digit, so long digit runs cannot overflow.
        // Example: " 7x" gives 7, "-12" gives -12, and twenty nines give INT_MAX.
        value = std::min<long long>(value * 10 + (text[i++] - '0'), INT_MAX);
    }
    return static_cast<int>(negative ? -value : value);
}

}  // namespace

std::string BundleFileName(int release) {
    char name[32];
    // Example: 7 gives TAVview_0007.imz; releases above 9999 just get more digits.
    std::snprintf(name, sizeof name, "TAVview_%04d.imz", release);
    return name;
}

fs::path FindNewestBundle() {
    return FindNewestBundle(paths::programFolder());
}

fs::path FindNewestBundle(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    fs::path best;
    std::string bestName;
    int bestNumber = -1;
    for (const auto& item : it) {
        const std::string name = item.path().filename().string();
        const std::string low = lower(name);
        // The prefix and suffix are compared without case; more than 11 characters ensures that
        // positions 8 to 11 exist.
        if (name.size() <= 11 || !low.starts_with("tavview_") || !low.ends_with(".imz")) continue;
        std::error_code fec;
        if (!item.is_regular_file(fec)) continue;
        int number = 0;
        size_t digits = 0;
        // Up to four digits right after the prefix form the number; a name such as tavview_x.imz
        // has none and is skipped. Example: TAVview_0042.imz gives 42, and tavview_12.imz gives
        // 12.
        for (size_t i = 8; i < 12 && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
            number = number * 10 + (name[i] - '0');
            ++digits;
        }
        if (digits == 0) continue;
        // The highest number wins; on equal numbers the byte-wise smaller name wins, so the choice
        // does not depend on directory order.
        if (number > bestNumber || (number == bestNumber && name < bestName)) {
            bestNumber = number;
            bestName = name;
            best = item.path();
        }
    }
    return best;
}

BundleStatus ReadBundleDirectory(const fs::path& bundle, BundleDirectory& out, std::string* error) {
    // out is reset first, so after a failure it holds the path plus whatever fields were set
    // before the failing check.
    out = BundleDirectory{};
    out.path = bundle;
    const std::string name = bundle.string();
    if (!isPlainFile(bundle)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot open the bundle");
    }
    std::ifstream in(bundle, std::ios::binary);
    uint64_t size = 0;
    if (!in || !fileSizeOf(in, size)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot open the bundle");
    }
    out.fileSize = size;

    std::array<uint8_t, kBundleHeaderSize> header{};
    // A file shorter than the header is read only as far as it goes, so the old-format test can
    // still see its first four bytes.
    const size_t headerRead = static_cast<size_t>(std::min<uint64_t>(size, kBundleHeaderSize));
    if (!readAt(in, 0, header.data(), headerRead)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot read the bundle");
    }
    // Four leading zero bytes mark the old format, which is reported as such rather than as
    // damage.
    if (headerRead >= 4 && header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 0) {
        return fail(error, BundleStatus::OldFormat, std::string(kOldBundleText));
    }
    // Tested only after the old-format check; even a bundle with no members needs the directory
    // start plus the tail.
    const uint64_t minimum = kBundleDirectoryStart + kBundleTailSize;
    if (size < minimum) {
        return fail(error, BundleStatus::Damaged,
                    name + ": the bundle is truncated (" + std::to_string(size) +
                        " bytes, at least " + std::to_string(minimum) + " expected)");
    }
    out.format = getBe16(header.data());
    out.release = getBe16(header.data() + 2);
    if (out.format != kBundleFormat) {
        return fail(error, BundleStatus::Damaged,
                    name + ": not a settings bundle of a known format (format number " +
                        std::to_string(out.format) + ")");
    }

    uint8_t count[4];
    if (!readAt(in, kBundleHeaderSize, count, sizeof count)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot read the bundle");
    }
    const uint64_t n = getLe32(count);
    // The directory must end at or before the start of the tail; this also bounds the reserve
    // below by the file size.
    const uint64_t dataStart = kBundleDirectoryStart + n * kBundleEntrySize;
    if (dataStart > size - kBundleTailSize) {
        return fail(error, BundleStatus::Damaged,
                    name + ": the bundle is damaged or truncated (" + std::to_string(n) +
                        " members do not fit into " + std::to_string(size) + " bytes)");
    }
    out.members.reserve(static_cast<size_t>(n));
    for (uint64_t i = 0; i < n; ++i) {
        BundleEntry e;
        if (!readAt(in, kBundleDirectoryStart + i * kBundleEntrySize, e.raw.data(), e.raw.size())) {
            return fail(error, BundleStatus::CannotOpen, name + ": cannot read the bundle");
        }
        // The name must end with a zero byte inside the name field; a field filled to its end
        // counts as damage.
        const auto end = std::find(e.raw.begin(), e.raw.begin() + kBundleNameCapacity, 0);
        if (end == e.raw.begin() + kBundleNameCapacity) {
            return fail(error, BundleStatus::Damaged,
                        name + ": the bundle is damaged (member " + std::to_string(i + 1) +
                            " has no terminated name)");
        }
        e.name.assign(e.raw.begin(), end);
        e.offset = getLe32(e.raw.data() + kEntryOffsetField);
        e.size = getLe32(e.raw.data() + kEntrySizeField);
        e.time = decodeTime(e.raw.data() + kEntryTimeField);
        // Every member must lie wholly between the end of the directory and the tail.
        if (!memberFits(e.offset, e.size, dataStart, size)) {
            return fail(error, BundleStatus::Damaged,
                        name + ": the bundle is damaged or truncated (member \"" +
                            printable(e.name) + "\" with " + std::to_string(e.size) +
                            " bytes at offset " + std::to_string(e.offset) +
                            " lies outside the data)");
        }
        out.members.push_back(std::move(e));
    }

    uint32_t crc = 0;
    std::vector<uint8_t> block(kCrcBlock);
    in.clear();
    in.seekg(0);
    // The CRC covers every byte but the last four, read in 4096-byte pieces and chained through
    // the running value.
    for (uint64_t left = size - 4; left > 0;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, kCrcBlock));
        in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(piece));
        if (static_cast<size_t>(in.gcount()) != piece) {
            return fail(error, BundleStatus::CannotOpen, name + ": cannot read the bundle");
        }
        crc = crc32(block.data(), piece, crc);
        left -= piece;
    }
    uint8_t stored[4];
    if (!readAt(in, size - 4, stored, sizeof stored)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot read the bundle");
    }
    // The mismatch text shows both values in hexadecimal.
    if (getLe32(stored) != crc) {
        char text[96];
        std::snprintf(text, sizeof text, " (stored %08X, computed %08X)", getLe32(stored), crc);
        return fail(error, BundleStatus::BadCrc,
                    name + ": the CRC-32 of the bundle does not match its contents" + text +
                        "; the bundle is damaged");
    }
    out.crc = crc;
    return BundleStatus::Ok;
}

BundleStatus LookupBundleMember(const fs::path& bundle, std::string_view member, BundleEntry& entry,
                                std::string* error) {
    BundleDirectory dir;
    // Each lookup reads and checks the whole directory again, CRC included.
    const BundleStatus status = ReadBundleDirectory(bundle, dir, error);
    if (status != BundleStatus::Ok) return status;
    // Names match without case (ASCII); with duplicate names, the first entry in the directory
    // wins.
    const std::string wanted = lower(member);
    for (const auto& e : dir.members) {
        if (lower(e.name) == wanted) {
            entry = e;
            return BundleStatus::Ok;
        }
    }
    if (error) *error = bundle.string() + ": no member \"" + printable(member) + "\"";
    return BundleStatus::NotFound;
}

int FindBundleMember(const fs::path& bundle, std::string_view member, BundleEntry& entry, Ui& ui) {
    std::string error;
    // Returns 1 only on success. Old-format, damage and CRC errors are shown to the user; a
    // missing member or an unreadable file returns 0 without a message.
    switch (LookupBundleMember(bundle, member, entry, &error)) {
        case BundleStatus::Ok:
            return 1;
        case BundleStatus::OldFormat:
            ui.message(std::string(kOldBundleText), {}, Icon::Stop);
            return 0;
        case BundleStatus::Damaged:
        case BundleStatus::BadCrc:
            ui.message(error, {}, Icon::Stop);
            return 0;
        case BundleStatus::NotFound:
        case BundleStatus::CannotOpen:
            return 0;
    }
    return 0;
}

BundleStatus ReadBundleMember(const fs::path& bundle, const BundleEntry& entry,
                              std::vector<uint8_t>& data, std::string* error) {
    data.clear();
    const std::string name = bundle.string();
    std::ifstream in;
    uint64_t size = 0;
    if (isPlainFile(bundle)) in.open(bundle, std::ios::binary);
    if (!in.is_open() || !fileSizeOf(in, size)) {
        return fail(error, BundleStatus::CannotOpen, name + ": cannot open the bundle");
    }
    // Tested against the directory start rather than the end of the directory, since the member
    // count is not read here; the tail bound still applies.
    if (!memberFits(entry.offset, entry.size, kBundleDirectoryStart, size)) {
        return fail(error, BundleStatus::Damaged,
                    name + ": member \"" + printable(entry.name) + "\" lies outside the bundle");
    }
    // The buffer is sized first; an empty member reads nothing and succeeds.
    data.resize(entry.size);
    if (entry.size > 0 && !readAt(in, entry.offset, data.data(), data.size())) {
        // After a failed read the caller gets no partial data.
        data.clear();
        return fail(error, BundleStatus::CannotOpen,
                    name + ": cannot read member \"" + printable(entry.name) + "\"");
    }
    return BundleStatus::Ok;
}

std::string CheckMemberName(std::string_view name) {
    if (name.empty()) return "the name is empty";
    // The order of the checks decides which reason is reported. Example: "C:x" is reported as
    // beginning with a drive, not as holding a colon.
    if (name.front() == '/' || name.front() == '\\') return "the name is an absolute path";
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        return "the name begins with a drive";
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F) return "the name holds a control character";
    }
    // Both separators count, whatever the host system uses.
    if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
        return "the name has a folder part";
    }
    if (name.find(':') != std::string_view::npos) return "the name holds a colon";
    if (name == "." || name == "..") return "the name is a folder";
    // The name plus its terminating zero must fit the directory's name field.
    if (name.size() >= kBundleNameCapacity) return "the name is longer than 255 characters";
    return {};
}

std::vector<fs::path> CollectBundleFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return files;
    for (const auto& item : it) {
        // Only entries whose lower-cased extension is in the member list are taken, and of those
        // only regular files.
        const std::string ext = lower(item.path().extension().string());
        if (std::find(kBundleMemberExtensions.begin(), kBundleMemberExtensions.end(), ext) ==
            kBundleMemberExtensions.end()) {
            continue;
        }
        std::error_code fec;
        if (item.is_regular_file(fec)) files.push_back(item.path());
    }
    // Sorted by file name, so the member order does not depend on directory order.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return files;
}

std::vector<uint8_t> BuildBundle(uint16_t release, const std::vector<BundleMemberData>& members) {
    const uint64_t n = members.size();
    uint64_t total = kBundleDirectoryStart + n * kBundleEntrySize;
    for (const auto& m : members) {
        // Names are checked before anything is allocated, so a bad name throws before the image is
        // built.
        if (m.name.size() >= kBundleNameCapacity) {
            throw std::invalid_argument("member name longer than 255 characters: " + m.name);
        }
        total += m.data.size();
    }
    const uint64_t dataEnd = total;
    total += kBundleTailSize;
    // Offsets and sizes are stored in 32 bits, so the data must end within 4 GiB; the total must
    // also fit a size_t.
    if (dataEnd > UINT32_MAX || total > SIZE_MAX) {
        throw std::length_error("a bundle cannot pass 4 GiB");
    }
    // Zero-filled, so name terminators, unused entry bytes and the tail's zero bytes need no
    // explicit writes.
    std::vector<uint8_t> out(static_cast<size_t>(total), 0);
    putBe16(out.data(), kBundleFormat);
    putBe16(out.data() + 2, release);
    putLe32(out.data() + kBundleHeaderSize, static_cast<uint32_t>(n));
    // Member data starts right after the directory and follows in list order. Example: with the
    // directory ending at D, members of 10 and 20 bytes lie at D and D + 10.
    uint64_t offset = kBundleDirectoryStart + n * kBundleEntrySize;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        uint8_t* e = out.data() + kBundleDirectoryStart + i * kBundleEntrySize;
        std::copy(m.name.begin(), m.name.end(), e);
        putLe32(e + kEntryOffsetField, static_cast<uint32_t>(offset));
        putLe32(e + kEntrySizeField, static_cast<uint32_t>(m.data.size()));
        encodeTime(e + kEntryTimeField, m.time);
        std::copy(m.data.begin(), m.data.end(), out.begin() + static_cast<ptrdiff_t>(offset));
        offset += m.data.size();
    }
    // The CRC is computed last, over everything before it, matching the check in
    // ReadBundleDirectory.
    putLe32(out.data() + out.size() - 4, crc32(out.data(), out.size() - 4));
    return out;
}

BundleTime BundleTimeOf(const fs::path& file) {
    BundleTime t;  // the "cannot convert" form
    struct stat st {};
    // A file that stat cannot read keeps the default time.
    if (::stat(file.c_str(), &st) != 0) return t;
    std::tm tm{};
    const time_t when = st.st_mtime;
    // Before 1970 or after 3000 the Windows program could not convert the time either.
    if (when < 0 || !::localtime_r(&when, &tm) || tm.tm_year + 1900 > 3000) return t;
    t.year = static_cast<uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<uint16_t>(tm.tm_mon + 1);
    // tm_wday counts Sunday as 0, so Sunday is stored as 1; months are likewise shifted to 1..12.
    t.dayOfWeek = static_cast<uint16_t>(tm.tm_wday + 1);
    t.day = static_cast<uint16_t>(tm.tm_mday);
    t.hour = static_cast<uint16_t>(tm.tm_hour);
    t.minute = static_cast<uint16_t>(tm.tm_min);
    t.second = static_cast<uint16_t>(tm.tm_sec);
    t.zero = 0;
    return t;
}

BundleCreateResult CreateBundle(Ui& ui, const fs::path& folder, int release,
                                const std::vector<fs::path>* files) {
    BundleCreateResult result;
    if (release < 1 || release > kBundleMaxRelease) {
        ui.message(formatRelease(release), {}, Icon::Exclamation);
        result.status = BundleCreateResult::Status::InvalidRelease;
        return result;
    }
    result.path = folder / BundleFileName(release);
    // Traces the reason, shows the cannot-create message with the bundle path, and returns the
    // result with its status set; every write-side failure below goes through it.
    const auto cannotCreate = [&](const std::string& why) {
        trace::writef("Bundle: %s: %s\n", result.path.string().c_str(), why.c_str());
        ui.message(format1(kCannotCreateBundleFormat, result.path.string()), {}, Icon::Stop);
        result.status = BundleCreateResult::Status::CannotCreate;
        return result;
    };
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) return cannotCreate("no such folder");

    // A list from the caller is used as given (MakeImtCreate passes the list collected when the
    // folder was chosen); otherwise the folder is scanned now.
    const std::vector<fs::path> listed = files ? *files : CollectBundleFiles(folder);
    // Every file is read before the directory is laid out, so the offsets always match the
    // data actually written, even when a file vanishes or changes while the bundle is made.
    std::vector<BundleMemberData> members;
    for (const auto& file : listed) {
        const std::string name = file.filename().string();
        // Unsafe names are skipped and reported; they do not stop the bundle.
        if (const std::string why = CheckMemberName(name); !why.empty()) {
            result.skipped.push_back(printable(name) + ": " + why);
            continue;
        }
        BundleMemberData m;
        m.name = name;
        if (!readWholeFile(file, m.data)) {
            result.skipped.push_back(name + ": cannot be read");
            continue;
        }
        m.time = BundleTimeOf(file);
        members.push_back(std::move(m));
    }

    std::vector<uint8_t> bytes;
    try {
        bytes = BuildBundle(static_cast<uint16_t>(release), members);
    } catch (const std::exception& e) {
        // Exceptions from BuildBundle, such as an over-long name or too much data, become a
        // cannot-create message.
        return cannotCreate(e.what());
    }
    std::string why;
    if (!writeWhole(result.path, bytes.data(), bytes.size(), why)) return cannotCreate(why);

    // Skipped files make the result Incomplete, even though the bundle was written.
    if (!result.skipped.empty()) {
        std::string text = "Not every file was added to the bundle:";
        for (const auto& s : result.skipped) text += "\n" + s;
        trace::writef("Bundle: %s\n", text.c_str());
        ui.message(text, {}, Icon::Exclamation);
        result.status = BundleCreateResult::Status::Incomplete;
        return result;
    }
    ui.message(std::string(kBundleCreatedText), {}, Icon::Information);
    result.status = BundleCreateResult::Status::Created;
    return result;
}

BundleUnpackResult UnpackBundle(Ui& ui, const fs::path& bundle, const fs::path& target,
                                bool onlyTxt) {
    BundleUnpackResult result;
    BundleDirectory dir;
    result.status = ReadBundleDirectory(bundle, dir, &result.error);
    // A bundle that fails any directory check is refused with its error text before the target is
    // looked at.
    if (result.status != BundleStatus::Ok) {
        ui.message(result.error, {}, Icon::Stop);
        return result;
    }
    std::error_code ec;
    // For a missing target folder, result.status stays Ok from the directory read; result.ok stays
    // false, and that is what MakeImtUnpack reports.
    if (!fs::is_directory(target, ec)) {
        result.error = "The folder \"" + target.string() + "\" does not exist.";
        ui.message(result.error, {}, Icon::Stop);
        return result;
    }
    const auto refuse = [&](BundleStatus status, const std::string& error) {
        result.status = status;
        result.error = error;
        trace::writef("Bundle: %s\n", result.error.c_str());
        ui.message(result.error, {}, Icon::Stop);
        return result;
    };
    // A single unsafe name makes the whole bundle suspect: refuse it before writing anything.
    std::string refused;
    // The name check covers every member, even those the .txt filter would skip.
    for (const auto& m : dir.members) {
        if (const std::string why = CheckMemberName(m.name); !why.empty()) {
            refused += "\n\"" + printable(m.name) + "\": " + why;
        }
    }
    if (!refused.empty())
        return refuse(BundleStatus::Damaged,
                      bundle.string() +
                          ": the bundle holds member names that are not plain file names; "
                          "nothing was unpacked." +
                          refused);
    // Every member to be written must fit the folder before the first one is written.
    std::string tooLong;
    for (const auto& m : dir.members) {
        // With onlyTxt, only members whose extension is .txt, in any case, are checked and
        // written.
        if (onlyTxt && lower(fs::path(m.name).extension().string()) != ".txt") continue;
        if (const std::string why = checkRoom(target, m.name); !why.empty())
            tooLong += "\n\"" + printable(m.name) + "\": " + why;
    }
    if (!tooLong.empty())
        return refuse(BundleStatus::CannotOpen,
                      target.string() +
                          ": not every member of the bundle can be written into this folder; "
                          "nothing was unpacked." +
                          tooLong);

    // Members are written in directory order. A failure stops the loop, and the members already
    // written stay in place and are listed in result.written.
    for (const auto& m : dir.members) {
        if (onlyTxt && lower(fs::path(m.name).extension().string()) != ".txt") continue;
        std::vector<uint8_t> data;
        result.status = ReadBundleMember(bundle, m, data, &result.error);
        std::string why;
        if (result.status == BundleStatus::Ok &&
            !writeWhole(target / m.name, data.data(), data.size(), why)) {
            result.status = BundleStatus::CannotOpen;
            result.error = (target / m.name).string() + ": " + why;
        }
        if (result.status != BundleStatus::Ok) {
            trace::writef("Bundle: %s\n", result.error.c_str());
            ui.message(result.error, {}, Icon::Stop);
            return result;
        }
        result.written.push_back(m.name);
    }
    result.ok = true;
    ui.message(std::string(kUnzipSuccessText), {}, Icon::Information);
    return result;
}

BundleRow MakeBundleRow(const BundleEntry& entry) {
    BundleRow row;
    row.fileName = entry.name;
    char text[96];
    // Whole kilobytes, rounded down: 1500 bytes show as 1 KB, and 900 bytes as 0 KB.
    std::snprintf(text, sizeof text, "%d KB", static_cast<int>(entry.size / 1024));
    row.size = text;
    // Two-digit day and month, a four-digit year, then hour and minute, all zero-padded.
    std::snprintf(text, sizeof text, "%2.2d.%2.2d.%4.4d %2.2d:%2.2d", entry.time.day,
                  entry.time.month, entry.time.year, entry.time.hour, entry.time.minute);
    row.date = text;
    return row;
}

MakeImtState OpenMakeImt(Ui& ui, const fs::path& bundle) {
    MakeImtState state;
    // An empty path opens the dialog in create mode; any other path opens it in unpack mode.
    if (bundle.empty()) {
        state.mode = MakeImtState::Mode::Create;
        state.title = std::string(kCreateBundleTitle);
        return state;
    }
    state.mode = MakeImtState::Mode::Unpack;
    state.bundle = bundle;
    state.title = format1(kUnpackTitleFormat, bundle.string());
    BundleDirectory dir;
    const BundleStatus status = ReadBundleDirectory(bundle, dir, &state.error);
    // A bundle that cannot be read keeps unpack mode and its title, with no rows and the error in
    // state.error.
    if (status != BundleStatus::Ok) {
        ui.message(state.error, {}, Icon::Stop);
        return state;
    }
    for (const auto& m : dir.members) state.rows.push_back(MakeBundleRow(m));
    return state;
}

void SetMakeImtRelease(MakeImtState& state, const std::string& text) {
    state.releaseText = text;
    // The bundle name follows the text as typed; for example, "7" gives TAVview_0007.imz.
    // CreateBundle checks the range later.
    state.bundleName = BundleFileName(parseReleaseText(text));
}

void SetMakeImtFolder(MakeImtState& state, const fs::path& folder) {
    state.sourceFolder = folder;
    // The file list is taken now, and a later create uses this list, not a fresh scan.
    state.files = CollectBundleFiles(folder);
}

bool MakeImtCreate(Ui& ui, MakeImtState& state) {
    const auto r =
        CreateBundle(ui, state.sourceFolder, parseReleaseText(state.releaseText), &state.files);
    // Incomplete counts as failure here, even though a bundle was written.
    return r.status == BundleCreateResult::Status::Created;
}

bool MakeImtUnpack(Ui& ui, MakeImtState& state, const fs::path& target) {
    return UnpackBundle(ui, state.bundle, target, state.onlyTxt).ok;
}

}  // namespace tav
