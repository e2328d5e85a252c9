/*
 * Turns an ImtDescription into the table's byte layout, optionally writes it to a file, and
 * renders data as Intel HEX text. buildImt writes the header record, appends the embedded firmware
 * text and configuration bytes, then for each structure its record followed by appendGroup output
 * for its parameters and then its columns. Every record starts from newRecord's zeroed 512 bytes,
 * so unset fields and text terminators are zero. On failure buildImt returns false with out
 * holding whatever was appended before the error.
 */
#include "tavsim/imt_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tavsim {

namespace {

// Little-endian: put16 with 0x1234 writes 34 12; bits above 16 are dropped.
void put16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// Zero-terminated text in [offset, end); false when it does not fit with its terminator.
bool putText(uint8_t* record, size_t offset, size_t end, const std::string& text, const char* what,
             std::string& error) {
    // The record is zero-filled, so copying only the characters leaves the terminator in place;
    // the field 32..128 takes at most 95 characters.
    if (text.size() + 1 > end - offset) {
        error = std::string(what) + " \"" + text + "\" is longer than " +
                std::to_string(end - offset - 1) + " characters";
        return false;
    }
    std::memcpy(record + offset, text.data(), text.size());
    return true;
}

bool fits16(size_t n, const char* what, std::string& error) {
    if (n <= std::numeric_limits<uint16_t>::max()) return true;
    error = std::string("too many ") + what + ": " + std::to_string(n);
    return false;
}

// Byte 0 is set to 1 and bytes 1-2 hold 512, the kind-and-length start that every record shares.
std::vector<uint8_t> newRecord() {
    std::vector<uint8_t> r(kImtRecord, 0);
    r[0] = 1;
    put16(&r[1], kImtRecord);
    return r;
}

bool appendGroup(const ImtParameter& p, Bytes& out, std::string& error) {
    // A length under 3 would cut into the kind and length bytes.
    if (p.attributeLength < 3 || p.attributeLength > kImtRecord) {
        error = "attribute record length of \"" + p.name + "\" must be 3..512";
        return false;
    }
    if (!fits16(p.attributes.size(), "attribute records", error)) return false;
    auto r = newRecord();
    put16(&r[3], p.offset);
    put16(&r[5], p.type);
    put16(&r[7], p.attributeLength);
    put16(&r[9], uint32_t(p.attributes.size()));
    r[11] = p.writable ? 1 : 0;
    if (!putText(r.data(), 32, 128, p.name, "parameter name", error)) return false;
    r[128] = p.gridColumn;
    r[131] = p.gridAttribute;
    r[132] = p.gridMask;
    out.insert(out.end(), r.begin(), r.end());

    for (const ImtAttribute& a : p.attributes) {
        auto ar = newRecord();
        // The attribute record's length field is overwritten with its stored length, because only
        // that many bytes are appended below.
        put16(&ar[1], p.attributeLength);
        put32(&ar[16], a.value);
        if (!putText(ar.data(), 21, 129, a.text, "option text", error)) return false;
        // Signed limits are stored as their two's-complement bits: -1 becomes FF FF FF FF.
        put32(&ar[129], uint32_t(a.minimum));
        put32(&ar[133], uint32_t(a.maximum));
        ar[249] = a.format;
        ar[250] = a.scale;
        uint32_t bits;
        // Floats are stored bit for bit by copying their four bytes, not converted to integers.
        std::memcpy(&bits, &a.floatMinimum, 4);
        put32(&ar[251], bits);
        std::memcpy(&bits, &a.floatMaximum, 4);
        put32(&ar[255], bits);
        ar[259] = a.fractionDigitsMinus1;
        // Only the first attributeLength bytes go out; with 129 the limits and later fields are
        // dropped, though they were filled and the text was still checked against the full field.
        out.insert(out.end(), ar.begin(), ar.begin() + p.attributeLength);
    }
    return true;
}

}  // namespace

bool buildImt(const ImtDescription& d, Bytes& out, std::string& error) {
    // Clearing first means a reused buffer starts empty.
    out.clear();
    if (!fits16(d.structures.size(), "structures", error)) return false;
    if (d.configFile.size() > std::numeric_limits<uint16_t>::max()) {
        error = "embedded configuration file is longer than 65535 bytes";
        return false;
    }
    if (d.firmwareHex.size() > std::numeric_limits<uint32_t>::max()) {
        error = "embedded firmware text is too long";
        return false;
    }
    auto header = newRecord();
    put16(&header[3], uint32_t(d.structures.size()));
    const auto hexLength = uint32_t(d.firmwareHex.size());
    // The 32-bit firmware text length is split: low half at 16, high half at 285; a 0x12345-byte
    // text stores 0x2345 and 0x0001.
    put16(&header[16], hexLength & 0xFFFF);
    put16(&header[285], hexLength >> 16);
    header[288] = d.versionMajor;
    header[289] = d.versionMinor;
    put16(&header[290], d.versionBuild);
    put16(&header[304], uint32_t(d.configFile.size()));
    out.insert(out.end(), header.begin(), header.end());
    // Firmware text and configuration bytes follow the header unpadded, in that order, before the
    // first structure record.
    out.insert(out.end(), d.firmwareHex.begin(), d.firmwareHex.end());
    out.insert(out.end(), d.configFile.begin(), d.configFile.end());

    for (const ImtStructure& s : d.structures) {
        if (!fits16(s.parameters.size(), "parameter groups", error) ||
            !fits16(s.columns.size(), "column groups", error))
            return false;
        auto r = newRecord();
        // Name and display name take at most 95 characters each, in fields 3..99 and 99..195.
        if (!putText(r.data(), 3, 99, s.name, "structure name", error) ||
            !putText(r.data(), 99, 195, s.displayName, "display name", error))
            return false;
        put16(&r[195], s.dataLength);
        put16(&r[197], uint32_t(s.parameters.size()));
        put16(&r[199], uint32_t(s.columns.size()));
        r[201] = s.table ? 1 : 0;
        out.insert(out.end(), r.begin(), r.end());
        // Parameters come before columns, each group followed directly by its attribute records.
        for (const auto& p : s.parameters)
            if (!appendGroup(p, out, error)) return false;
        for (const auto& p : s.columns)
            if (!appendGroup(p, out, error)) return false;
    }
    return true;
}

bool writeImtFile(const ImtDescription& description, const std::string& path, std::string& error) {
    Bytes bytes;
    // The table is built before the file is opened, so a description that fails creates no file.
    if (!buildImt(description, bytes, error)) return false;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even when fwrite fell short, so the handle is released either way and both
    // failures give the same message.
    if (std::fclose(f) != 0 || !written) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string intelHexText(std::span<const uint8_t> data) {
    std::string text;
    // Holds at most seven characters plus the terminator, enough for each snprintf format below.
    char field[8];
    auto line = [&](uint8_t type, uint16_t address, std::span<const uint8_t> bytes) {
        // The checksum covers count, both address bytes, type and data, and is its two's
        // complement in the low byte: the end record sums to 1 and gets FF.
        unsigned sum = unsigned(bytes.size()) + (address >> 8) + (address & 0xFF) + type;
        std::snprintf(field, sizeof field, ":%02X", unsigned(bytes.size()));
        text += field;
        std::snprintf(field, sizeof field, "%04X%02X", address, type);
        text += field;
        for (uint8_t b : bytes) {
            std::snprintf(field, sizeof field, "%02X", b);
            text += field;
            sum += b;
        }
        std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
        text += field;
    };
    for (size_t pos = 0; pos < data.size(); pos += 16) {
        // A record address holds only 16 bits, so at every 64 KiB boundary a type-2 record sets
        // the segment to pos / 16, high byte first: at 0x10000 it is 0x1000.
        if (pos != 0 && pos % 0x10000 == 0) {
            const auto segment = uint16_t((pos >> 4) & 0xFFFF);
            const uint8_t seg[2] = {uint8_t(segment >> 8), uint8_t(segment)};
            line(2, 0, seg);
        }
        // The last record carries the leftover bytes, so 40 bytes give records of 16, 16 and 8.
        const size_t n = std::min<size_t>(16, data.size() - pos);
        line(0, uint16_t(pos & 0xFFFF), data.subspan(pos, n));
    }
    // Empty data yields only this end record.
    line(1, 0, {});
    return text;
}

}  // namespace tavsim
