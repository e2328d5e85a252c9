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
constexpr std::string_view kBom = "\xEF\xBB\xBF";
// Far beyond any file the program writes; protects against reading a wrong, huge file.
constexpr std::uintmax_t kMaxFileSize = 64u << 20;

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool hasLineBreak(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
}

bool validSectionName(std::string_view s) {
    return !s.empty() && !hasLineBreak(s) && s.find(']') == std::string_view::npos;
}

bool validKeyName(std::string_view k) {
    return !k.empty() && !hasLineBreak(k) && k.find('=') == std::string_view::npos &&
           k.front() != '[' && k.front() != ';';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string_view stripQuotes(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        return v.substr(1, v.size() - 2);
    return v;
}

// nullopt: exists but cannot be read (or is too large); "" for a missing file.
std::optional<std::string> readFile(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileSize) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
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
        target = std::filesystem::weakly_canonical(file, ec);
        if (ec) return false;
    }
    const auto dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    const auto tmp = paths::createTempFile("." + target.filename().string() + ".", ".tmp", dir);
    if (!tmp) return false;
    const int fd = ::open(tmp->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    bool ok = fd >= 0;
    if (ok) {
        struct stat st {};
        // Keep the permissions of the file being replaced; new files get the usual 0644.
        const mode_t mode = ::stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        ok = ::fchmod(fd, mode) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
        ok = (::close(fd) == 0) && ok;
    }
    if (ok) ok = ::rename(tmp->c_str(), target.c_str()) == 0;
    if (!ok) std::filesystem::remove(*tmp, ec);
    return ok;
}

std::mutex& writeMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

IniDocument::Line IniDocument::classify(std::string text, std::string eol, bool first) {
    Line line;
    std::string_view body = text;
    if (first && body.starts_with(kBom)) body.remove_prefix(kBom.size());
    body = trim(body);
    if (body.empty()) {
        line.kind = Kind::Blank;
    } else if (body.front() == ';') {
        line.kind = Kind::Comment;
    } else if (body.front() == '[') {
        const size_t close = body.find(']');
        if (close != std::string_view::npos) {
            line.kind = Kind::Section;
            line.name = std::string(trim(body.substr(1, close - 1)));
        }
    } else if (const size_t eq = body.find('='); eq != std::string_view::npos) {
        const auto name = trim(body.substr(0, eq));
        if (!name.empty()) {
            line.kind = Kind::Key;
            line.name = std::string(name);
            line.value = std::string(trim(body.substr(eq + 1)));
        }
    }
    line.text = std::move(text);
    line.eol = std::move(eol);
    return line;
}

IniDocument IniDocument::parse(std::string_view bytes) {
    IniDocument doc;
    size_t pos = 0;
    while (pos < bytes.size()) {
        const size_t nl = bytes.find('\n', pos);
        std::string_view text;
        std::string eol;
        if (nl == std::string_view::npos) {
            text = bytes.substr(pos);
            pos = bytes.size();
        } else {
            text = bytes.substr(pos, nl - pos);
            pos = nl + 1;
            eol = "\n";
            if (text.ends_with('\r')) {
                text.remove_suffix(1);
                eol = "\r\n";
            }
        }
        doc.m_lines.push_back(classify(std::string(text), std::move(eol), doc.m_lines.empty()));
    }
    return doc;
}

std::string IniDocument::serialize() const {
    std::string out;
    for (const auto& l : m_lines) {
        out += l.text;
        out += l.eol;
    }
    return out;
}

size_t IniDocument::findSection(std::string_view section) const {
    section = trim(section);
    for (size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Kind::Section && equalNoCase(m_lines[i].name, section)) return i;
    return std::string::npos;
}

size_t IniDocument::sectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < m_lines.size() && m_lines[i].kind != Kind::Section) ++i;
    return i;
}

size_t IniDocument::findKey(size_t header, std::string_view key) const {
    key = trim(key);
    const size_t end = sectionEnd(header);
    for (size_t i = header + 1; i < end; ++i)
        if (m_lines[i].kind == Kind::Key && equalNoCase(m_lines[i].name, key)) return i;
    return std::string::npos;
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const size_t s = findSection(section);
    if (s == std::string::npos) return std::nullopt;
    const size_t k = findKey(s, key);
    if (k == std::string::npos) return std::nullopt;
    return m_lines[k].value;
}

bool IniDocument::set(std::string_view section, std::string_view key, std::string_view value) {
    section = trim(section);
    key = trim(key);
    if (!validSectionName(section) || !validKeyName(key) || hasLineBreak(value)) return false;

    const auto ensureLineEnd = [this](size_t i) {
        if (m_lines[i].eol.empty()) m_lines[i].eol = kNewLine;
    };
    const auto keyLine = [&](std::string_view name) {
        std::string text(name);
        text += '=';
        text += value;
        return classify(std::move(text), std::string(kNewLine), false);
    };

    const size_t s = findSection(section);
    if (s == std::string::npos) {
        if (!m_lines.empty()) ensureLineEnd(m_lines.size() - 1);
        m_lines.push_back(
            classify("[" + std::string(section) + "]", std::string(kNewLine), m_lines.empty()));
        m_lines.push_back(keyLine(key));
        return true;
    }
    if (const size_t k = findKey(s, key); k != std::string::npos) {
        Line& line = m_lines[k];
        if (line.text == line.name + "=" + std::string(value)) return true;
        const std::string eol = line.eol;
        line = keyLine(line.name);
        line.eol = eol;
        return true;
    }
    // After the last non-blank line of the section, so that blank separators stay in place.
    size_t at = sectionEnd(s);
    while (at > s + 1 && m_lines[at - 1].kind == Kind::Blank) --at;
    ensureLineEnd(at - 1);
    m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(at), keyLine(key));
    return true;
}

bool IniDocument::removeKey(std::string_view section, std::string_view key) {
    const size_t s = findSection(section);
    if (s == std::string::npos) return false;
    const size_t k = findKey(s, key);
    if (k == std::string::npos) return false;
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(k));
    return true;
}

bool IniDocument::removeSection(std::string_view section) {
    const size_t s = findSection(section);
    if (s == std::string::npos) return false;
    m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(s),
                  m_lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd(s)));
    return true;
}

std::vector<std::string> IniDocument::sections() const {
    std::vector<std::string> out;
    for (const auto& l : m_lines) {
        if (l.kind != Kind::Section) continue;
        bool seen = false;
        for (const auto& o : out) seen = seen || equalNoCase(o, l.name);
        if (!seen) out.push_back(l.name);
    }
    return out;
}

std::vector<std::string> IniDocument::keys(std::string_view section) const {
    std::vector<std::string> out;
    const size_t s = findSection(section);
    if (s == std::string::npos) return out;
    const size_t end = sectionEnd(s);
    for (size_t i = s + 1; i < end; ++i)
        if (m_lines[i].kind == Kind::Key) out.push_back(m_lines[i].name);
    return out;
}

// ---------------------------------------------------------------------------------------------

namespace ini {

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
    if (text.size() < 2 || text.size() % 2 != 0) return std::nullopt;
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]);
        const int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    const uint8_t checksum = bytes.back();
    bytes.pop_back();
    uint8_t sum = 0;
    for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
    if (sum != checksum) return std::nullopt;
    return bytes;
}

std::optional<std::vector<uint8_t>> decodeStruct(std::string_view text, size_t size) {
    if (size > (std::string_view::npos - 2) / 2 || text.size() != 2 * size + 2) return std::nullopt;
    return decodeStruct(text);
}

IniDocument load(const std::filesystem::path& file) {
    const auto data = readFile(file);
    return data ? IniDocument::parse(*data) : IniDocument();
}

bool modify(const std::filesystem::path& file, const std::function<bool(IniDocument&)>& edit) {
    std::lock_guard lock(writeMutex());
    const auto data = readFile(file);
    if (!data) return false;
    IniDocument doc = IniDocument::parse(*data);
    if (!edit(doc)) return false;
    const std::string out = doc.serialize();
    if (out == *data) return true;
    return writeFileAtomically(file, out);
}

std::string readString(const std::filesystem::path& file, std::string_view section,
                       std::string_view key, std::string_view defaultValue, size_t bufferSize) {
    const auto v = load(file).get(section, key);
    std::string out;
    if (v) {
        out = std::string(stripQuotes(*v));
    } else {
        while (!defaultValue.empty() && defaultValue.back() == ' ') defaultValue.remove_suffix(1);
        out = std::string(defaultValue);
    }
    if (bufferSize > 0 && out.size() > bufferSize - 1) out.resize(bufferSize - 1);
    return out;
}

int readInt(const std::filesystem::path& file, std::string_view section, std::string_view key,
            int defaultValue) {
    const std::string v = readString(file, section, key, "");
    if (v.empty()) return defaultValue;
    std::string_view s = v;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && hexDigit(s[2]) >= 0) {
        base = 16;
        s.remove_prefix(2);
    }
    uint32_t value = 0;
    for (char c : s) {
        const int d = hexDigit(c);
        if (d < 0 || static_cast<unsigned>(d) >= base) break;
        value = value * base + static_cast<uint32_t>(d);
    }
    if (negative) value = 0u - value;
    return static_cast<int>(value);
}

std::optional<std::vector<uint8_t>> readStruct(const std::filesystem::path& file,
                                               std::string_view section, std::string_view key,
                                               size_t size) {
    const auto v = load(file).get(section, key);
    if (!v) return std::nullopt;
    return decodeStruct(*v, size);
}

bool writeString(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::string_view value) {
    return modify(file, [&](IniDocument& d) { return d.set(section, key, value); });
}

bool writeStruct(const std::filesystem::path& file, std::string_view section, std::string_view key,
                 std::span<const uint8_t> data) {
    return writeString(file, section, key, encodeStruct(data));
}

bool removeKey(const std::filesystem::path& file, std::string_view section, std::string_view key) {
    // Removing what is not there is no failure (as with the Windows function).
    return modify(file, [&](IniDocument& d) {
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
    return load(file).sections();
}

std::vector<std::string> keyNames(const std::filesystem::path& file, std::string_view section) {
    return load(file).keys(section);
}

}  // namespace ini
}  // namespace tav
