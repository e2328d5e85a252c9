/*
 * Keeps an INI file as one byte store plus a list of line records, so that edits rewrite or insert
 * single lines while serialize() returns every untouched byte as read. parse splits the bytes into
 * lines, classifies each one (runs of blank lines become one record) and notes where each section
 * header sits. rebuildIndex then fills two open-addressing tables that map case-folded section
 * names, and key names within a section, to their first occurrence. set, removeKey and
 * removeSection edit the line list and then either patch the segment starts and the index or
 * rebuild the index. The ini functions read through load, and write through modify, which reads,
 * edits, serializes and replaces the file through a temporary file and rename under one in-process
 * mutex.
 */
#include "common/ini.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "common/paths.h"

namespace tav {
namespace {

constexpr std::string_view kNewLine = "\r\n";
// body() strips this mark only from the record at offset 0, so it never becomes part of the first
// line's name.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Far beyond any file the program writes; protects against reading a wrong, huge file.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

// Besides space and tab, CR, LF, VT and FF also count as blanks, so trim also removes line-end
// characters.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Returns a narrower view of the same characters; nothing is copied, so the result is valid only
// as long as the viewed text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Folds only ASCII A to Z; every other byte, including UTF-8 multibyte sequences, must match
// exactly.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Example: "Main" and "mAIN" match, but "Main" and "Main " do not, so callers trim first.
bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

// A ']' inside the name would end the header early on the next read, and a line break would split
// the header.
bool validSectionName(std::string_view s) {
    return !s.empty() && !hasLineBreak(s) && s.find(']') == std::string_view::npos;
}

// Refuses names that classifyText would read back differently: an '=' would move the split point,
// and a leading '[' or ';' would turn the line into a header or a comment.
bool validKeyName(std::string_view k) {
    return !k.empty() && !hasLineBreak(k) && k.find('=') == std::string_view::npos &&
           k.front() != '[' && k.front() != ';';
}

// readInt also uses this for decimal digits and rejects any result at or above its base.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Removes one pair only when both ends carry the same quote: "'a'" gives "a", "'a\"" stays whole,
// and a lone quote (size 1) stays.
std::string_view stripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// nullopt: exists but cannot be read (or is too large); "" for a missing file.
std::optional<std::string> readFile(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of any program started through exec.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file reads as empty, so modify can create it; any other open error makes the
        // file unreadable.
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    // S_ISREG refuses directories, pipes and devices, whose reads could block or never end. The
    // size is checked before reading and again during reading, since the file can grow in the
    // meantime.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        // Loops until read returns 0; a short read is normal.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // The call was interrupted by a signal, so it is retried.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > kMaxFileSize) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return data;
}

// Loops because write may accept only part of the buffer; each pass drops the bytes already
// written.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Replaces `file` with `data` so that a reader sees either the old or the new file whole.
bool writeFileAtomically(const std::filesystem::path& file, std::string_view data) {
    std::error_code ec;
    std::filesystem::path target = file;
    // Write through a symbolic link instead of replacing the link by a plain file.
    if (std::filesystem::is_symlink(file, ec)) {
        // weakly_canonical resolves the whole link chain, so the temporary file and the rename
        // land in the final target's directory.
        target = std::filesystem::weakly_canonical(file, ec);
        if (ec) return false;
    }
    // The temporary file must be in the same directory, because rename replaces a file in one step
    // only within one file system; a bare file name uses the current directory.
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // Example: for "dir/view.ini" this creates "dir/.view.ini.<16 hex digits>.tmp", empty and with
    // mode 0600, which is then reopened below.
    const auto tmp = paths::createTempFile("." + target.filename().string() + ".", ".tmp", dir);
    if (!tmp) return false;
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        struct stat st {};
        // Keep the permissions of the file being replaced; new files get the usual 0644.
        const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        // fchmod replaces the 0600 of the temporary file before any byte is written. fsync makes
        // the bytes durable before the rename makes them visible, so a crash cannot leave a
        // renamed but empty file.
        ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
        // close runs even after a failure, so the descriptor is released, and its own error also
        // counts because some file systems report write errors only at close.
        ok = (::close(fd) == 0) && ok;
    }
    // rename swaps the name in one step; descriptors already open on the old file keep reading the
    // old contents.
    if (ok) ok = ::rename(tmp->c_str(), target.c_str()) == 0;
    // On any failure the temporary file is deleted and the target is left as it was.
    if (!ok) std::filesystem::remove(*tmp, ec);
    return ok;
}

// A function-local static is constructed thread-safely on first call. It serializes modify calls
// only within this process.
std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// The kind of a line from its text (line end and BOM removed), and where its name and value lie.
struct Parsed {
    // A plain uint8_t, because Kind is private to IniDocument and cannot be named here.
    uint8_t kind;  // as IniDocument::Kind
    std::string_view name, value;
};

// Must follow the enumerator order of IniDocument::Kind, since parse casts these values to Kind.
constexpr uint8_t kBlank = 0, kComment = 1, kSection = 2, kKey = 3, kOther = 4;

// name and value are views into text. Examples: "  Name = v  " gives Key "Name" with value "v"; "[
// Sec ] junk" gives Section "Sec"; "= v" and "[Sec" give Other; a line starting with ';' is a
// Comment even when it contains '='.
Parsed classifyText(std::string_view text) {
    const std::string_view body = trim(text);
    if (body.empty()) return {kBlank, {}, {}};
    if (body.front() == ';') return {kComment, {}, {}};
    if (body.front() == '[') {
        const size_t close = body.find(']');
        if (close == std::string_view::npos) return {kOther, {}, {}};
        return {kSection, trim(body.substr(1, close - 1)), {}};
    }
    if (const size_t eq = body.find('='); eq != std::string_view::npos) {
        const auto name = trim(body.substr(0, eq));
        // Only the first '=' splits, so "a=b=c" gives name "a" and value "b=c".
        if (!name.empty()) return {kKey, name, trim(body.substr(eq + 1))};
    }
    return {kOther, {}, {}};
}

// Each byte is lowered before mixing, so names that equalNoCase treats as equal always hash alike.
// The seed is 0 for sections and segment + 1 for keys, so one key name starts probing at different
// places in different sections. The final shift folds high bits into the low bits that the table
// mask keeps.
uint64_t hashNoCase(std::string_view s, uint64_t seed) {
    uint64_t h = 1469598103934665603ull ^ (seed * 0x9E3779B97F4A7C15ull);
    for (char c : s) {
        h ^= static_cast<unsigned char>(lower(c));
        h *= 1099511628211ull;
    }
    return h ^ (h >> 29);
}

// Calls `line(start, length, text)` for every line of `bytes` (length with the line end).
template <typename F>
void forEachLine(std::string_view bytes, F&& line) {
    // Example: "a\r\nb" gives (0, 3) and (3, 1); a last line without '\n' runs to the end, and
    // empty input gives no call.
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t nl = bytes.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? bytes.size() : nl + 1;
        line(pos, end - pos);
        pos = end;
    }
}

}  // namespace

std::string_view IniDocument::body(const Line& l) const {
    std::string_view t = raw(l);
    // Strips "\n" or "\r\n"; a lone trailing '\r' stays here, and trim removes it during
    // classification.
    if (t.ends_with('\n')) {
        t.remove_suffix(1);
        if (t.ends_with('\r')) t.remove_suffix(1);
    }
    // Only the record at offset 0 can hold the file's leading mark; lines rewritten by store start
    // after the existing text.
    if (l.start == 0 && t.starts_with(kBom)) t.remove_prefix(kBom.size());
    return t;
}

// The line is classified again on every call instead of storing its name, which keeps each record
// at 12 bytes. The view points into m_text and becomes invalid when store reallocates it.
std::string_view IniDocument::nameOf(const Line& l) const {
    return classifyText(body(l)).name;
}

std::string_view IniDocument::valueOf(const Line& l) const {
    return classifyText(body(l)).value;
}

bool IniDocument::store(std::string_view text, Line& line) {
    // Keeps start + length within what the uint32_t fields can hold.
    if (m_text.size() + text.size() > 0xFFFFFFFFull) return false;
    // The record now points at the appended copy; the bytes it pointed at before stay in m_text,
    // but nothing refers to them and serialize skips them.
    line.start = static_cast<uint32_t>(m_text.size());
    line.length = static_cast<uint32_t>(text.size());
    m_text.append(text);
    return true;
}

bool IniDocument::makeLine(std::string_view text, Kind kind, Line& out) {
    out.kind = kind;
    return store(text, out);
}

IniDocument IniDocument::parse(std::string_view bytes) {
    IniDocument doc;
    // Offsets are 32-bit; the readers never hand over more than a few megabytes.
    if (bytes.size() > 0xFFFFFFFFull) return doc;
    // doc.m_text owns the bytes, and every line record is an offset into it.
    doc.m_text.assign(bytes);
    const std::string_view text = doc.m_text;
    // The temporary record exists only to reach body(); its kind field is not used there.
    const auto kindAt = [&](size_t start, size_t length) {
        Line l{static_cast<uint32_t>(start), static_cast<uint32_t>(length), Kind::Other};
        return static_cast<Kind>(classifyText(doc.body(l)).kind);
    };
    // Counted first, so that the line records take exactly the memory they need.
    size_t records = 0, sections = 0;
    Kind previous = Kind::Other;
    forEachLine(text, [&](size_t start, size_t length) {
        const Kind k = kindAt(start, length);
        // Mirrors the merge rule of the second pass: a blank line right after a blank record is
        // folded into it. Example: "a=1\n\n\n[s]\n" counts 3 records (key, one blank record for
        // two lines, header) and 1 section.
        if (!(k == Kind::Blank && previous == Kind::Blank && records)) ++records;
        if (k == Kind::Section) ++sections;
        previous = k;
    });
    doc.m_lines.reserve(records);
    doc.m_segments.reserve(sections);
    forEachLine(text, [&](size_t start, size_t length) {
        const Kind k = kindAt(start, length);
        // Extending the length keeps the run whole, since consecutive lines are adjacent in
        // m_text.
        if (k == Kind::Blank && !doc.m_lines.empty() && doc.m_lines.back().kind == Kind::Blank) {
            doc.m_lines.back().length += static_cast<uint32_t>(length);
            return;
        }
        // Pushed before the header's own record, so the entry equals the header's index in
        // m_lines.
        if (k == Kind::Section) doc.m_segments.push_back(static_cast<uint32_t>(doc.m_lines.size()));
        doc.m_lines.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(length), k});
    });
    doc.rebuildIndex();
    return doc;
}

// Records are joined in list order, so an inserted line appears at its list position even though
// its bytes sit at the end of m_text.
std::string IniDocument::serialize() const {
    size_t total = 0;
    for (const auto& l : m_lines) total += l.length;
    std::string out;
    out.reserve(total);
    for (const auto& l : m_lines) out += raw(l);
    return out;
}

// Exclusive end of the segment: the next header's index, or the line count for the last segment.
// Lines before the first header belong to no segment and are never searched.
uint32_t IniDocument::segmentEnd(uint32_t segment) const {
    return segment + 1 < m_segments.size() ? m_segments[segment + 1]
                                           : static_cast<uint32_t>(m_lines.size());
}

uint32_t IniDocument::findSection(std::string_view section) const {
    section = trim(section);
    if (m_sectionSlots.empty()) return kNone;
    const size_t mask = m_sectionSlots.size() - 1;
    // Linear probing from the hash; insertSlot keeps at most half of the slots used, so an empty
    // slot always ends the search for a missing name.
    for (size_t i = hashNoCase(section, 0) & mask;; i = (i + 1) & mask) {
        const uint32_t slot = m_sectionSlots[i];
        // Stored values are segment + 1, so that 0 can mean an empty slot.
        if (slot == 0) return kNone;
        const uint32_t segment = slot - 1;
        if (equalNoCase(nameOf(m_lines[m_segments[segment]]), section)) return segment;
    }
}

uint32_t IniDocument::findKey(uint32_t segment, std::string_view key) const {
    key = trim(key);
    if (m_keySlots.empty()) return kNone;
    const size_t mask = m_keySlots.size() - 1;
    for (size_t i = hashNoCase(key, segment + 1) & mask;; i = (i + 1) & mask) {
        const uint64_t slot = m_keySlots[i];
        if (slot == 0) return kNone;
        // Keys of other sections share the table and can lie in the same probe chain; they are
        // skipped by their segment half.
        if ((slot >> 32) - 1 != segment) continue;
        const uint32_t line = m_segments[segment] + static_cast<uint32_t>(slot);
        if (equalNoCase(nameOf(m_lines[line]), key)) return line;
    }
}

namespace {

// Puts `slot` into an open-addressing table that keeps at most half of its slots in use;
// `hashOf` gives the hash of a slot already in the table (for growing) and of the new one.
template <typename Slot, typename HashOf>
void insertSlot(std::vector<Slot>& slots, size_t& count, Slot slot, const HashOf& hashOf) {
    // hashOf is also called on slots already stored, so every hash is recomputed from the line
    // text and none is kept.
    const auto put = [&hashOf](std::vector<Slot>& table, Slot s) {
        const size_t mask = table.size() - 1;
        size_t i = hashOf(s) & mask;
        while (table[i]) i = (i + 1) & mask;
        table[i] = s;
    };
    // Grows before an insert that would pass half full, doubling the size with a minimum of 16.
    // This keeps the size a power of two, as the masks require, and every old slot is placed
    // again.
    if ((count + 1) * 2 > slots.size()) {
        std::vector<Slot> old = std::move(slots);
        slots.assign(std::max<size_t>(16, old.size() * 2), 0);
        for (const Slot s : old)
            if (s) put(slots, s);
    }
    put(slots, slot);
    ++count;
}

}  // namespace

void IniDocument::indexSection(uint32_t segment) {
    // Only the first section of a name is indexed. rebuildIndex walks segments in file order, so
    // the first header wins.
    if (findSection(nameOf(m_lines[m_segments[segment]])) != kNone) return;
    insertSlot(m_sectionSlots, m_sectionCount, segment + 1, [this](uint32_t slot) {
        return hashNoCase(nameOf(m_lines[m_segments[slot - 1]]), 0);
    });
}

void IniDocument::indexKey(uint32_t segment, uint32_t line) {
    // Likewise, a repeated key name within one section is never indexed.
    if (findKey(segment, nameOf(m_lines[line])) != kNone) return;
    const uint64_t slot = (uint64_t(segment) + 1) << 32 | (line - m_segments[segment]);
    insertSlot(m_keySlots, m_keyCount, slot, [this](uint64_t s) {
        const auto seg = static_cast<uint32_t>((s >> 32) - 1);
        return hashNoCase(nameOf(m_lines[m_segments[seg] + static_cast<uint32_t>(s)]), seg + 1);
    });
}

// Used after removals, which can shift key offsets inside a segment; set patches the index in
// place instead.
void IniDocument::rebuildIndex() {
    m_sectionSlots.clear();
    m_keySlots.clear();
    m_sectionCount = m_keyCount = 0;
    size_t keys = 0;
    // Also counts keys before the first header, which are never indexed, so the key table can be
    // larger than needed.
    for (const auto& l : m_lines) keys += l.kind == Kind::Key;
    // Sized once for what is there, so that no table is copied while it grows.
    const auto capacity = [](size_t n) {
        // Smallest power of two, at least 16, that leaves the table at most half full with one
        // entry to spare: n = 10 needs 22 slots and gets 32.
        size_t c = 16;
        while (c < 2 * n + 2) c *= 2;
        return c;
    };
    m_sectionSlots.assign(capacity(m_segments.size()), 0);
    m_keySlots.assign(capacity(keys), 0);
    for (uint32_t seg = 0; seg < m_segments.size(); ++seg) {
        indexSection(seg);
        // Starts after the header line and stops at the next header.
        for (uint32_t i = m_segments[seg] + 1; i < segmentEnd(seg); ++i)
            if (m_lines[i].kind == Kind::Key) indexKey(seg, i);
    }
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const uint32_t s = findSection(section);
    if (s == kNone) return std::nullopt;
    const uint32_t k = findKey(s, key);
    if (k == kNone) return std::nullopt;
    return std::string(valueOf(m_lines[k]));
}

bool IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    section = trim(section);
    key = trim(key);
    // Refused input leaves the document unchanged. The value may be empty and may contain '=' or
    // ';', since only the first '=' splits a line; surrounding blanks are written as given, but
    // get returns them trimmed.
    if (!validSectionName(section) || !validKeyName(key) || hasLineBreak(value)) return false;

    // Gives line `i` a line end when it has none (the last line of a file).
    const auto ensureLineEnd = [this](size_t i) {
        // Without this, a line appended after a last line that lacks '\n' would run into it and
        // become one line on the next parse.
        if (raw(m_lines[i]).ends_with('\n')) return true;
        const std::string text = std::string(raw(m_lines[i])) + std::string(kNewLine);
        // The line is copied with CRLF appended; the record keeps its kind and its place.
        return store(text, m_lines[i]);
    };
    const auto keyText = [&](std::string_view name, std::string_view eol) {
        std::string text(name);
        text += '=';
        text += value;
        text += eol;
        return text;
    };

    const uint32_t s = findSection(section);
    if (s == kNone) {
        if (!m_lines.empty() && !ensureLineEnd(m_lines.size() - 1)) return false;
        Line header, line;
        if (!makeLine("[" + std::string(section) + "]" + std::string(kNewLine), Kind::Section,
                      header) ||
            !makeLine(keyText(key, kNewLine), Kind::Key, line))
            return false;
        // The new segment starts at the current line count, so it follows everything, including
        // trailing blank lines.
        m_segments.push_back(static_cast<uint32_t>(m_lines.size()));
        m_lines.push_back(header);
        m_lines.push_back(line);
        const auto seg = static_cast<uint32_t>(m_segments.size() - 1);
        indexSection(seg);
        indexKey(seg, m_segments[seg] + 1);
        return true;
    }
    if (const uint32_t k = findKey(s, key); k != kNone) {
        // Copied because store may reallocate m_text, which would leave a view into it dangling.
        const std::string name(nameOf(m_lines[k]));
        const std::string_view old = raw(m_lines[k]);
        const std::string_view eol = old.ends_with("\r\n") ? std::string_view("\r\n")
                                     : old.ends_with('\n') ? std::string_view("\n")
                                                           : std::string_view();
        // An unchanged "name=value" body returns without storing, so serialize gives back the file
        // and modify writes nothing. A line written as "name = value" differs, so it is rewritten
        // in the compact form.
        if (body(m_lines[k]) == keyText(name, "")) return true;
        // The key keeps its own spelling and line end, and its place (the index stays valid).
        return store(keyText(name, std::string(eol)), m_lines[k]);
    }
    // After the last non-blank line of the section, so that blank separators stay in place;
    // no key lies behind that point, so the offsets in the index stay valid.
    const uint32_t header = m_segments[s];
    uint32_t at = segmentEnd(s);
    while (at > header + 1 && m_lines[at - 1].kind == Kind::Blank) --at;
    // The line before the insertion point may be the last line of the file, without a line end.
    if (!ensureLineEnd(at - 1)) return false;
    Line line;
    if (!makeLine(keyText(key, kNewLine), Kind::Key, line)) return false;
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    // Later headers move down one line; their keys keep their offsets from the header, so their
    // slots stay right.
    for (size_t j = s + 1; j < m_segments.size(); ++j) ++m_segments[j];
    indexKey(s, at);
    return true;
}

bool IniDocument::removeKey(std::string_view section, std::string_view key) {
    const uint32_t s = findSection(section);
    if (s == kNone) return false;
    const uint32_t k = findKey(s, key);
    if (k == kNone) return false;
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(k));
    for (size_t j = s + 1; j < m_segments.size(); ++j) --m_segments[j];
    // Rebuilt because later keys in this section move one line closer to the header, so their
    // stored offsets would be one too large. Another key of the same name further down then
    // becomes the one that counts.
    rebuildIndex();
    return true;
}

bool IniDocument::removeSection(std::string_view section) {
    const uint32_t s = findSection(section);
    if (s == kNone) return false;
    const uint32_t first = m_segments[s], last = segmentEnd(s);
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(first),
                  m_lines.begin() + static_cast<std::ptrdiff_t>(last));
    m_segments.erase(m_segments.begin() + static_cast<std::ptrdiff_t>(s));
    // Later headers move up by the number of removed lines. Only the first section of the name is
    // removed; a later duplicate is the one found after the rebuild.
    for (size_t j = s; j < m_segments.size(); ++j) m_segments[j] -= last - first;
    rebuildIndex();
    return true;
}

std::vector<std::string> IniDocument::sections() const {
    std::vector<std::string> out;
    for (uint32_t seg = 0; seg < m_segments.size(); ++seg) {
        const std::string_view name = nameOf(m_lines[m_segments[seg]]);
        // Each name is listed once, in the spelling of its first header: for "[A]" followed by
        // "[a]", only "A" is listed.
        if (findSection(name) == seg) out.emplace_back(name);
    }
    return out;
}

std::vector<std::string> IniDocument::keys(std::string_view section) const {
    std::vector<std::string> out;
    const uint32_t s = findSection(section);
    if (s == kNone) return out;
    for (uint32_t i = m_segments[s] + 1; i < segmentEnd(s); ++i)
        if (m_lines[i].kind == Kind::Key) out.emplace_back(nameOf(m_lines[i]));
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace ini {

// Example: {0xFF, 0x02} gives "FF0201", because the sum 0x101 keeps only its low byte 0x01.
std::string encodeStruct(std::span<const uint8_t> data) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(2 * data.size() + 2);
    uint8_t sum = 0;
    const auto put = [&](uint8_t b) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    };
    for (uint8_t b : data) {
        put(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    put(sum);
    return out;
}

std::optional<std::vector<uint8_t>> decodeStruct(std::string_view text) {
    // An odd length, or fewer than two characters, cannot hold whole bytes plus a checksum. "00"
    // is the shortest valid text and decodes to no bytes; lower-case digits are accepted.
    if (text.size() < 2 || text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    // bytes is never empty here, because the text has at least two characters.
    const uint8_t checksum = bytes.back();
    bytes.pop_back();
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != checksum) return std::nullopt;
    return bytes;
}

std::optional<std::vector<uint8_t>> decodeStruct(std::string_view text, size_t size) {
    // The first test keeps 2 * size + 2 from overflowing.
    if (size > (std::string_view::npos - 2) / 2 || text.size() != 2 * size + 2) return std::nullopt;
    return decodeStruct(text);
}

IniDocument load(const std::filesystem::path& file) {
    const auto data = readFile(file);
    // An unreadable file gives an empty document; a missing one gives the parse of "".
    return data ? IniDocument::parse(*data) : IniDocument();
}

bool modify(const std::filesystem::path& file, const std::function<bool(IniDocument&)>& edit) {
    // The lock covers read, edit and write, so two modify calls in this process cannot both read
    // the old text and lose one edit.
    std::lock_guard lock(writeMutex());
    const auto data = readFile(file);
    if (!data) return false;
    IniDocument doc = IniDocument::parse(*data);
    if (!edit(doc)) return false;
    const std::string out = doc.serialize();
    // Skipping an unchanged write leaves the file and its timestamps as they were.
    if (out == *data) return true;
    return writeFileAtomically(file, out);
}

std::string readString(const std::filesystem::path& file, std::string_view section,
                       std::string_view key, std::string_view defaultValue, size_t bufferSize) {
    const auto v = load(file).get(section, key);
    std::string out;
    if (v) {
        // Quotes are removed here and not in get, so readStruct receives them.
        out = std::string(stripQuotes(*v));
    } else {
        while (!defaultValue.empty() && defaultValue.back() == ' ') defaultValue.remove_suffix(1);
        out = std::string(defaultValue);
    }
    // Example: bufferSize 4 turns "hello" into "hel"; bufferSize 1 gives "".
    if (bufferSize > 0 && out.size() > bufferSize - 1) out.resize(bufferSize - 1);
    return out;
}

int readInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
            int defaultValue) {
    // With the empty default, a missing key and an empty value both return defaultValue. Quotes
    // are already stripped, so "\"12\"" reads as 12.
    const std::string v = readString(file, section, key, "");
    if (v.empty()) return defaultValue;
    std::string_view s = v;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // "0x" counts only when a hex digit follows: "0xg" is read as decimal and stops at 'x', giving
    // 0.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hexDigit(s[2]) >= 0) {
        base = 16;
        s.remove_prefix(2);
    }
    uint32_t value = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        // Parsing stops at the first character that is not a digit of the base: "12abc" gives 12
        // and "0x1F!" gives 31.
        if (d < 0 || static_cast<unsigned>(d) >= base) break;
        value = value * base + static_cast<uint32_t>(d);
    }
    // Unsigned arithmetic wraps modulo 2^32 instead of overflowing, and the conversion to int
    // keeps the bits: "4294967295" and "-1" both give -1, and "-0x10" gives -16.
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

std::optional<std::vector<uint8_t>> readStruct(const std::filesystem::path& file,
                                               std::string_view section, std::string_view key,
                                               size_t size) {
    const auto v = load(file).get(section, key);
    if (!v) return std::nullopt;
    // The value reaches decodeStruct with any quotes still in place.
    return decodeStruct(*v, size);
}

bool writeString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value) {
    // Invalid names, or a value with a line break, make set return false, so modify writes nothing
    // and returns false.
    return modify(file, [&](IniDocument& d) { return d.set(section, key, value); });
}

bool writeStruct(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::span<const uint8_t> data) {
    return writeString(file, section, key, encodeStruct(data));
}

bool removeKey(const std::filesystem::path& file, std::string_view section, std::string_view key) {
    // Removing what is not there is no failure (as with the Windows function).
    return modify(file, [&](IniDocument& d) {
        // The edit succeeds whether or not anything was removed; an unchanged text is then not
        // written.
        d.removeKey(section, key);
        return true;
    });
}

bool removeSection(const std::filesystem::path& file, std::string_view section) {
    return modify(file, [&](IniDocument& d) {
        d.removeSection(section);
        return true;
    });
}

std::vector<std::string> sectionNames(const std::filesystem::path& file) {
    // Each call reads and parses the file again.
    return load(file).sections();
}

std::vector<std::string> keyNames(const std::filesystem::path& file, std::string_view section) {
    return load(file).keys(section);
}

}  // namespace ini
}  // namespace tav
