/*
 * Loads firmware files into CHexData: a flash image filled with 0xFF and a boot image filled with
 * 0 that also carries a CRC. _ParseHexFile_ is the main path. It takes a missing plain file name
 * from the newest bundle as a temporary copy and chooses the handling by extension. For an .imt
 * file it first extracts the HEX text into a temporary file. It then parses Intel HEX text, or
 * reads a binary or bit stream file. HEX text is decoded into a scratch image and moved into place
 * only when every record passed; page flags, and for the boot image the CRC, are then computed.
 * Temporary files are removed on failure, before each new parse and in the destructor.
 */
#include "firmware/hex_data.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>

#include "bundle/bundle.h"
#include "common/crc.h"
#include "common/paths.h"
#include "common/strformat.h"

namespace tav {

namespace fs = std::filesystem;

namespace {

// Larger files are no firmware: a full HEX image is a few MB of text.
constexpr uintmax_t kMaxFirmwareFile = 64u << 20;

// Missing is kept apart from CannotOpen so a caller can stay silent about an absent file.
enum class ReadResult { Ok, Missing, CannotOpen, TooLarge };

// The size is read before opening, so an oversized file is refused without reading it; a
// zero-length file gives Ok with an empty buffer.
ReadResult readWholeFile(const fs::path& path, std::vector<uint8_t>& out, uintmax_t limit) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return ReadResult::Missing;
    const uintmax_t size = fs::file_size(path, ec);
    if (ec) return ReadResult::CannotOpen;
    if (size > limit) return ReadResult::TooLarge;
    std::ifstream in(path, std::ios::binary);
    if (!in) return ReadResult::CannotOpen;
    out.resize(static_cast<size_t>(size));
    // A short read is reported as CannotOpen.
    if (size > 0 && !in.read(reinterpret_cast<char*>(out.data()), std::streamsize(size)))
        return ReadResult::CannotOpen;
    return ReadResult::Ok;
}

// Returns -1 for anything but a hex digit; callers test for a negative result.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The lines of a text, without their line ends; `number` counts from 1.
template <typename F>
void forEachLine(const std::vector<uint8_t>& bytes, F&& f) {
    // Splits on '\n' only, so a '\r' stays in the line for trimRight to remove. A last line
    // without a line end is still passed, and a final '\n' adds no empty line. The callback
    // returns false to stop the walk.
    size_t start = 0;
    int number = 0;
    while (start < bytes.size()) {
        size_t end = start;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        ++number;
        std::string_view line(reinterpret_cast<const char*>(bytes.data()) + start, end - start);
        if (!f(line, number)) return;
        start = end + 1;
    }
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Only the first count bytes of data are valid.
struct Record {
    uint8_t count = 0;
    uint16_t address = 0;
    uint8_t type = 0;
    std::array<uint8_t, kMaxRecordData> data{};
};

// Checks and decodes one record line; empty result on success, else why not.
std::string decodeRecord(std::string_view line, Record& r) {
    // Eleven characters is the shortest record: ':' plus two each for count, type and checksum and
    // four for the address.
    if (line.empty() || line[0] != ':') return "Zeile beginnt nicht mit ':'";
    if (line.size() < 11) return "Datensatz zu kurz";
    auto byteAt = [&](size_t pos) {
        const int h = hexDigit(line[pos]);
        const int l = hexDigit(line[pos + 1]);
        return (h < 0 || l < 0) ? -1 : h * 16 + l;
    };
    const int count = byteAt(1);
    if (count < 0) return "keine Hex-Ziffer";
    if (size_t(count) > kMaxRecordData) return "mehr als 32 Datenbytes";
    // A record with count 0x10 must be exactly 11 + 32 = 43 characters long.
    if (line.size() != 11 + 2 * size_t(count)) return "Länge passt nicht zur Byteanzahl";
    unsigned sum = 0;
    std::array<uint8_t, 4 + kMaxRecordData + 1> raw{};
    // The summed bytes are count, two address bytes, type, the data and the checksum; a count of 2
    // gives 7 bytes.
    const size_t n = 4 + size_t(count) + 1;
    for (size_t i = 0; i < n; ++i) {
        const int b = byteAt(1 + 2 * i);
        if (b < 0) return "keine Hex-Ziffer";
        raw[i] = uint8_t(b);
        sum += unsigned(b);
    }
    // A valid record's bytes, checksum included, add up to a multiple of 256.
    if ((sum & 0xFF) != 0) return "Prüfsumme falsch";
    r.count = raw[0];
    r.address = uint16_t(raw[1] << 8 | raw[2]);
    r.type = raw[3];
    std::copy_n(raw.begin() + 4, r.count, r.data.begin());
    if (r.type > 5) return "unbekannter Datensatztyp";
    // parseHexText reads two data bytes of a type 4 record, so a shorter one is refused here.
    if (r.type == 4 && r.count < 2) return "Adressdatensatz zu kurz";
    return {};
}

}  // namespace

// The extension is compared without its dot and in lowercase, so "FW.HEX" is kKindHex; a name
// without an extension is kKindUnknown.
int GetFileKind(const std::string& fileName) {
    std::string ext = fs::path(fileName).extension().string();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (ext == "imt") return kKindImt;
    if (ext == "bin" || ext == "rbf") return kKindBinary;
    if (ext == "hex") return kKindHex;
    if (ext == "bst") return kKindBitstream;
    return kKindUnknown;
}

// The boot image is sized here, while the flash image stays empty until a parse assigns it.
CHexData::CHexData() : m_BootImage(kBootImageSize, 0) {}

// Deletes any bundle copy or extracted HEX text this object still owns.
CHexData::~CHexData() {
    RemoveTemporaryCopy();
    RemoveExtractedHex();
}

void CHexData::RemoveTemporaryCopy() {
    if (m_TempCopy.empty()) return;
    std::error_code ec;
    fs::remove(m_TempCopy, ec);
    m_TempCopy.clear();
}

void CHexData::RemoveExtractedHex() {
    if (m_ExtractedHex.empty()) return;
    std::error_code ec;
    fs::remove(m_ExtractedHex, ec);
    m_ExtractedHex.clear();
}

// Refills each image with the value its parse starts from: 0xFF for flash, if allocated, and 0 for
// boot.
void CHexData::clearLoad() {
    m_PageFlags.fill(0);
    m_BootPageFlags.fill(0);
    m_nLoadedLength = 0;
    if (!m_Image.empty()) std::fill(m_Image.begin(), m_Image.end(), 0xFF);
    std::fill(m_BootImage.begin(), m_BootImage.end(), 0);
}

// On success, fileName names a temporary copy with the member's extension, so GetFileKind still
// picks the right handling. The copy is recorded for later removal, and a failed write deletes it
// at once.
bool CHexData::takeFromBundle(std::string& fileName, Ui& ui) {
    // Only a plain name can be a bundle member.
    if (fileName.empty() || fileName.find_first_of("/\\") != std::string::npos ||
        (fileName.size() > 1 && fileName[1] == ':'))
        return false;
    const fs::path bundle = FindNewestBundle();
    if (bundle.empty()) return false;
    BundleEntry entry;
    if (!FindBundleMember(bundle, fileName, entry, ui)) return false;
    std::vector<uint8_t> data;
    if (ReadBundleMember(bundle, entry, data) != BundleStatus::Ok) return false;
    const auto temp = paths::createTempFile(kBundleCopyPrefix, fs::path(fileName).extension());
    if (!temp) return false;
    std::ofstream out(*temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    out.close();
    if (!out) {
        std::error_code ec;
        fs::remove(*temp, ec);
        return false;
    }
    m_TempCopy = *temp;
    fileName = temp->string();
    return true;
}

int CHexData::_ParseHexFile_(std::string& fileName, int& kind, int& replaced, int boardId, Ui& ui) {
    replaced = 0;
    kind = kKindUnknown;
    RemoveTemporaryCopy();
    RemoveExtractedHex();
    const std::string original = fileName;
    // The fail path hands back the caller's own file name, so a temporary bundle path never
    // outlives a failed load.
    auto fail = [&] {
        clearLoad();
        RemoveTemporaryCopy();
        RemoveExtractedHex();
        fileName = original;
        replaced = 0;
        return 0;
    };

    std::error_code ec;
    if (!fs::exists(fileName, ec)) {
        if (!takeFromBundle(fileName, ui)) {
            ui.message(strformat(kFileMissingFormat, fileName.c_str()), {}, Icon::Stop);
            return fail();
        }
        replaced = 1;
    }

    // The flash image is reset before the kind is known, so binary and bit stream loads also start
    // from 0xFF.
    m_Image.assign(kHexImageSize, 0xFF);
    m_nCapacity = uint32_t(kHexImageSize);
    m_PageFlags.fill(0);
    m_nLoadedLength = 0;

    const int fileKind = GetFileKind(fileName);
    switch (fileKind) {
        case kKindImt:
        case kKindHex: {
            std::string hexFile = fileName;
            if (fileKind == kKindImt) {
                const auto temp = paths::createTempFile(kImtHexPrefix, ".hex");
                if (!temp) {
                    ui.message(strformat(kImtOpenFormat, fileName.c_str(), kImtHexPrefix), {},
                               Icon::Exclamation);
                    return fail();
                }
                // The path is recorded before extraction, so the fail path deletes a partly
                // written file too.
                m_ExtractedHex = *temp;
                if (!ExtractImtFlash(fileName, temp->string(), ui)) return fail();
                hexFile = temp->string();
            }
            std::vector<uint8_t> bytes;
            if (readWholeFile(hexFile, bytes, kMaxFirmwareFile) != ReadResult::Ok) {
                ui.message(kHexOpenFailed, {}, Icon::Exclamation);
                return fail();
            }
            // Messages name the file the user gave, also for the text inside a description file.
            const bool boot = boardId == kBoardBootImage;
            // Messages name the user's file even when the text comes from an extracted temporary
            // file.
            if (!parseHexText(bytes, original, boot, ui)) return fail();
            if (boot) {
                kind = kKindBootHex;
            } else {
                // A boot board gives kKindBootHex and an XC164 board gives kKindXc164; any other
                // board keeps the extension's kind, kKindImt or kKindHex.
                kind = boardId == kBoardXc164 ? kKindXc164 : fileKind;
            }
            // The C16x loader still needs the extracted text; everyone else is done with it.
            if (kind != kKindXc164) RemoveExtractedHex();
            return 1;
        }
        case kKindBinary:
        case kKindBitstream:
            if (!ParseHexFile_Bst_Bin_File_(fileName, fileKind, ui)) return fail();
            kind = fileKind;
            return 1;
        default:
            ui.message(strformat(kUnknownExtensionFormat, 3), {}, Icon::Stop);
            return fail();
    }
}

int CHexData::ParseIntelHex(const std::string& fileName, Ui& ui) {
    std::vector<uint8_t> bytes;
    if (readWholeFile(fileName, bytes, kMaxFirmwareFile) != ReadResult::Ok) {
        ui.message(kHexOpenFailed, {}, Icon::Exclamation);
        return 0;
    }
    // Allocates the image only when needed; a successful parse replaces it anyway.
    if (m_Image.size() != kHexImageSize) {
        m_Image.assign(kHexImageSize, 0xFF);
        m_nCapacity = uint32_t(kHexImageSize);
    }
    return parseHexText(bytes, fileName, false, ui);
}

int CHexData::ParseBootImage(const std::string& fileName, Ui& ui) {
    std::vector<uint8_t> bytes;
    if (readWholeFile(fileName, bytes, kMaxFirmwareFile) != ReadResult::Ok) {
        ui.message(kHexOpenFailed, {}, Icon::Exclamation);
        return 0;
    }
    return parseHexText(bytes, fileName, true, ui);
}

int CHexData::parseHexText(const std::vector<uint8_t>& bytes, const std::string& name, bool boot,
                           Ui& ui) {
    // Decoded into a scratch image first: a refused file leaves nothing that could be flashed.
    std::vector<uint8_t> image(boot ? kBootImageSize : kHexImageSize, boot ? 0x00 : 0xFF);
    // In boot mode the first nonzero type 4 value becomes the base, and later type 4 records set
    // the offset relative to it.
    uint32_t baseUpper = 0;
    int64_t offset = 0;
    bool firstRecord = true;
    std::string error;
    int errorLine = 0;
    if (m_pProgress) {
        m_pProgress->progressBegin("Parse...", int64_t(bytes.size()));
        m_pProgress->progress(0, name);
    }
    size_t consumed = 0;
    forEachLine(bytes, [&](std::string_view raw, int number) {
        // Each line counts one extra byte for its '\n'. The progress value is capped because the
        // last line may have none.
        consumed += raw.size() + 1;
        if (m_pProgress && number % 256 == 0)
            m_pProgress->progress(int64_t(std::min(consumed, bytes.size())), "Parse");
        const std::string_view line = trimRight(raw);
        // Blank lines are skipped and do not clear firstRecord.
        if (line.empty()) return true;
        Record r;
        error = decodeRecord(line, r);
        if (error.empty()) {
            if (r.type == 2) {
                // Only the record's position matters, not its segment value. A type 2 record as
                // the very first record of a flash file keeps offset 0; anywhere else, or in boot
                // mode, it moves the data after it up by 0x10000.
                offset = (boot || !firstRecord) ? 0x10000 : 0;
            } else if (r.type == 4 && boot) {
                // The value is data[1] * 256 + data[0]. With base 0x0100, a later record with
                // 0x0101 gives offset (0x101 - 0x100) * 256 = 256. A value of 0 leaves the base
                // unset, so the next type 4 record becomes the base instead.
                const uint32_t v = uint32_t(r.data[1]) * 256 + r.data[0];
                if (baseUpper == 0)
                    baseUpper = v;
                else
                    offset = (int64_t(v) - int64_t(baseUpper)) * 256;
            } else if (r.type == 0 && r.count > 0) {
                const int64_t at = offset + r.address;
                // The whole record must fit: offset 0x10000 plus address 0xFFF0 and 16 bytes ends
                // at 0x20000, which the image must reach.
                if (at < 0 || at + r.count > int64_t(image.size()))
                    error = "Adresse außerhalb des Speicherabbilds";
                else
                    std::copy_n(r.data.begin(), r.count, image.begin() + at);
            }
        }
        firstRecord = false;
        if (!error.empty()) {
            errorLine = number;
            return false;
        }
        return true;
    });
    if (m_pProgress) m_pProgress->progressEnd();
    if (!error.empty()) {
        ui.message(strformat(kBadRecordFormat, name.c_str(), errorLine, error.c_str()), {},
                   Icon::Exclamation);
        return 0;
    }
    // Only a fully accepted file replaces an image, so a refused file leaves the previous load
    // untouched.
    if (boot) {
        m_BootImage = std::move(image);
        m_nBaseUpperAddress = baseUpper;
        computeBootFlagsAndCrc();
    } else {
        m_Image = std::move(image);
        m_nCapacity = uint32_t(kHexImageSize);
        // The loaded length is used only by binary and bit stream loads, so a HEX load sets it to
        // 0.
        m_nLoadedLength = 0;
        computePageFlags();
    }
    return 1;
}

// A page counts as used when any of its bytes differs from the 0xFF fill.
void CHexData::computePageFlags() {
    for (int n = 0; n < kFlashPageCount; ++n) {
        const uint8_t* p = page(n);
        m_PageFlags[size_t(n)] =
            std::any_of(p, p + kFlashPageBytes, [](uint8_t b) { return b != 0xFF; }) ? 1 : 0;
    }
}

// Boot pages are tested against the 0 fill instead. The XMODEM CRC covers kBootCrcStart up to the
// last two bytes and is stored big-endian in them. The last page is therefore always flagged.
void CHexData::computeBootFlagsAndCrc() {
    for (int n = 0; n < kFlashPageCount; ++n) {
        const uint8_t* p = m_BootImage.data() + size_t(n) * kFlashPageBytes;
        m_BootPageFlags[size_t(n)] =
            std::any_of(p, p + kFlashPageBytes, [](uint8_t b) { return b != 0; }) ? 1 : 0;
    }
    const uint16_t crc =
        crc16Xmodem(m_BootImage.data() + kBootCrcStart, kBootImageSize - kBootCrcStart - 2);
    m_BootImage[kBootImageSize - 2] = uint8_t(crc >> 8);
    m_BootImage[kBootImageSize - 1] = uint8_t(crc);
    m_BootPageFlags[kFlashPageCount - 1] = 1;
}

int CHexData::ParseHexFile_Bst_Bin_File_(const std::string& fileName, int kind, Ui& ui) {
    if (kind != kKindBinary && kind != kKindBitstream) {
        ui.message(kUnknownFileType, {}, Icon::Exclamation);
        return 0;
    }
    if (m_Image.size() != kHexImageSize) {
        m_Image.assign(kHexImageSize, 0xFF);
        m_nCapacity = uint32_t(kHexImageSize);
    }
    m_nLoadedLength = 0;
    std::vector<uint8_t> bytes;
    // The bit stream is text of about nine characters per byte.
    const uintmax_t limit = kind == kKindBinary ? kHexImageSize : kMaxFirmwareFile;
    switch (readWholeFile(fileName, bytes, limit)) {
        // An absent file fails without a message.
        case ReadResult::Missing:
            return 0;
        case ReadResult::CannotOpen:
            ui.message(strformat(kCannotOpenFormat, fileName.c_str()), {}, Icon::Exclamation);
            return 0;
        case ReadResult::TooLarge:
            ui.message(kind == kKindBinary ? kBinMemory : kBstMemory, {}, Icon::Exclamation);
            return 0;
        case ReadResult::Ok:
            break;
    }
    if (kind == kKindBinary) {
        // The file is copied to the image start and the rest stays 0xFF; a 1000-byte file sets the
        // loaded length to 1000.
        std::copy(bytes.begin(), bytes.end(), m_Image.begin());
        m_nLoadedLength = uint32_t(bytes.size());
        return 1;
    }
    bool full = false;
    uint32_t length = 0;
    // Each line gives one byte from the 0 and 1 digits after its leading blanks: "  10100101"
    // gives 0xA5. With more than eight digits only the last eight remain. A line without digits
    // stores 0.
    forEachLine(bytes, [&](std::string_view line, int) {
        // The capacity is tested before a byte is stored, so a file with exactly m_nCapacity lines
        // loads; one more line marks the image as full.
        if (length >= m_nCapacity) {
            full = true;
            return false;
        }
        size_t i = 0;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        uint8_t value = 0;
        for (; i < line.size() && (line[i] == '0' || line[i] == '1'); ++i)
            value = uint8_t(value << 1 | (line[i] - '0'));
        m_Image[length++] = value;
        return true;
    });
    if (full) {
        ui.message(kBstMemory, {}, Icon::Exclamation);
        m_nLoadedLength = 0;
        return 0;
    }
    m_nLoadedLength = length;
    return 1;
}

int CHexData::ExtractImtFlash(const std::string& imtFile, const std::string& hexFile, Ui& ui) {
    std::ifstream in(imtFile, std::ios::binary);
    std::ofstream out(hexFile, std::ios::binary | std::ios::trunc);
    if (!in || !out) {
        ui.message(strformat(kImtOpenFormat, imtFile.c_str(), hexFile.c_str()), {},
                   Icon::Exclamation);
        return 0;
    }
    std::array<uint8_t, kImtHeaderSize> header{};
    if (!in.read(reinterpret_cast<char*>(header.data()), header.size())) return 0;
    // The HEX text length is two little-endian 16-bit halves: the low half from header bytes 16
    // and 17, the high half from 285 and 286. For example, 00 10 and 01 00 give 0x00011000.
    const uint32_t length =
        uint32_t(header[16] | header[17] << 8) | uint32_t(header[285] | header[286] << 8) << 16;
    if (length == 0) {
        ui.message(strformat(kImtNoFlashFormat, imtFile.c_str()), {}, Icon::Exclamation);
        return 0;
    }
    // The text right after the header is copied in 64 KiB pieces; a short read or write fails
    // without a message.
    std::vector<char> buffer(64 * 1024);
    uint32_t left = length;
    while (left > 0) {
        const auto n = std::streamsize(std::min<uint32_t>(left, uint32_t(buffer.size())));
        if (!in.read(buffer.data(), n)) return 0;
        if (!out.write(buffer.data(), n)) return 0;
        left -= uint32_t(n);
    }
    out.close();
    return out ? 1 : 0;
}

std::vector<int> CHexData::usedPages(bool boot) const {
    std::vector<int> out;
    // Returns the indices of the used pages in ascending order.
    const auto& flags = boot ? m_BootPageFlags : m_PageFlags;
    for (int n = 0; n < kFlashPageCount; ++n)
        if (flags[size_t(n)]) out.push_back(n);
    return out;
}

bool CHexData::identified() const {
    // Needs the ident page to be used and the firmware marker at that page's start.
    if (!m_PageFlags[kIdentPage] || m_Image.size() < kHexImageSize) return false;
    return std::equal(kFirmwareMarker.begin(), kFirmwareMarker.end(), page(kIdentPage));
}

uint16_t CHexData::bootCrc() const {
    // Reads back the CRC in the big-endian order that computeBootFlagsAndCrc stored it in.
    return uint16_t(m_BootImage[kBootImageSize - 2] << 8 | m_BootImage[kBootImageSize - 1]);
}

}  // namespace tav
