// Writes the seed corpora of the fuzz targets with the project's own writers: description
// tables from the simulator's table writer, bundles from the bundle builder, configuration
// files from the configuration savers, frames from the frame serialiser.
// Usage: make_corpus DIR (the corpus folder; one subfolder per target).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bundle/bundle.h"
#include "common/ini.h"
#include "config/config_files.h"
#include "fuzz_devices.h"
#include "link/usb_link.h"
#include "protocol/frame.h"
#include "tavsim/imt_writer.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Root of the corpus tree, taken from argv[1] in main before any seed call; each seed file goes
// into a subfolder of it named after its target.
fs::path g_root;

// Creates the target's folder if needed and replaces any earlier file of that name. A failed open
// or write makes the program stop with status 1, so a run never ends normally with a seed missing.
void seed(const std::string& target, const std::string& name, std::span<const uint8_t> bytes) {
    const fs::path dir = g_root / target;
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // One check after the write covers both failures: a stream that failed to open has its fail
    // bit set, and the write then does nothing.
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", (dir / name).c_str());
        std::exit(1);
    }
}
// Writes the string's characters as raw bytes, with no terminating zero.
void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty vector, not an
// error.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fills the four header fields and the data of a CommandFrame and returns what its serialiser
// makes of it, so the seeds follow the real wire layout.
Bytes frame(uint8_t opt, uint8_t dst, uint8_t src, uint8_t cmd, Bytes data) {
    tav::CommandFrame f;
    f.Opt = opt;
    f.Dst = dst;
    f.Src = src;
    f.Cmd = cmd;
    f.setData(data);
    return f.serialize();
}

void append(Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
}

// Each seed is one input for the frame target; two of them join several serialised frames so that
// one input holds more than one frame.
void frames() {
    seed("frame", "ping_request", frame(0x80, 0x01, 0x03, 0x66, {0x00}));
    seed("frame", "answer_ok", frame(0x00, 0x03, 0x01, 0x66, {0x66, 0x01, 0x12, 0x34}));
    seed("frame", "refused", frame(0x00, 0x03, 0x01, 0x81, {0x55, 0x00, 0x00, 0x00, 25}));
    // A multi-frame answer: the announcement (status 2, three frames) and its data frames.
    Bytes multi = frame(0x00, 0x03, 0x05, 0x55, {0x55, 0x02, 0x03});
    // The three data frames carry 0, 1 and 2 in Opt and eight bytes each of 0x10, 0x20 and 0x30.
    for (uint8_t i = 0; i < 3; ++i)
        append(multi, frame(i, 0x03, 0x05, 0x55, Bytes(8, uint8_t(0x10 * (i + 1)))));
    seed("frame", "multi_frame", multi);
    // A frame with 256 data bytes followed by a short one, so the short frame starts right after
    // the longest data this seed uses.
    Bytes longest = frame(0x00, 0x03, 0x01, 0x21, Bytes(256, 0xA5));
    append(longest, frame(0x00, 0x03, 0x01, 0x66, {0x66, 0x01}));
    seed("frame", "long_then_short", longest);
}

void online() {
    // Pieces: a length byte (b + 1 bytes follow) and the bytes of one read.
    auto pieces = [](const std::vector<Bytes>& reads) {
        Bytes out;
        for (const auto& r : reads) {
            // The length byte is the read's size minus one, so one byte covers reads of 1 to 256
            // bytes; every read given here must be non-empty, since a size of 0 would wrap to 255.
            out.push_back(uint8_t(r.size() - 1));
            append(out, r);
        }
        return out;
    };
    // 41 bytes: 0xFF, then i * 7 cut to a byte (hex[40] = 280 mod 256 = 24). Splitting at 20 gives
    // reads of 20 and 21 bytes, so the length bytes are 19 and 20.
    Bytes hex(41);
    hex[0] = 0xFF;
    for (size_t i = 1; i < hex.size(); ++i) hex[i] = uint8_t(i * 7);
    seed("online", "hex", pieces({{hex.begin(), hex.begin() + 20}, {hex.begin() + 20, hex.end()}}));
    // Lines end in CR LF, in a bare LF and in LF CR, and the text ends without a line end. The
    // split at byte 24 falls inside a line.
    const std::string ascii =
        "\xFE"
        "Temperatur 21.5\r\nSpannung 12.1\r\nStrom 0.4\n\rRest";
    seed(
        "online", "ascii",
        pieces({Bytes(ascii.begin(), ascii.begin() + 24), Bytes(ascii.begin() + 24, ascii.end())}));
    // The 22 bytes are delivered as reads of 9 and 13 bytes, with length bytes 8 and 12.
    const Bytes canal = {0x06, 0x0D, 0x80, 0x00, 0x01, 0x23, 0x08, 0x11, 0x22, 0x33, 0x44,
                         0x55, 0x66, 0x77, 0x88, 0x01, 0x02, 0x12, 0x34, 0x04, 0x00, 0x05};
    seed("online", "canal",
         pieces({{canal.begin(), canal.begin() + 9}, {canal.begin() + 9, canal.end()}}));
}

// Only the value and the text are set; every other attribute field keeps its default.
tavsim::ImtAttribute choice(uint32_t value, const std::string& text) {
    tavsim::ImtAttribute a;
    a.value = value;
    a.text = text;
    return a;
}

// Without a given attribute length the parameter gets 64.
tavsim::ImtParameter param(const std::string& name, uint16_t offset, uint16_t type,
                           std::vector<tavsim::ImtAttribute> attributes = {},
                           uint16_t attributeLength = 64) {
    tavsim::ImtParameter p;
    p.name = name;
    p.offset = offset;
    p.type = type;
    p.attributes = std::move(attributes);
    p.attributeLength = attributeLength;
    return p;
}

// The lambda reuses one byte buffer and one error string for all three tables and stops the
// program on the first table the writer refuses. The three tables are an empty one, a converter
// table with two structures, and a table structure with firmware and an embedded configuration
// file.
void tables() {
    tavsim::ImtDescription empty;
    Bytes bytes;
    std::string error;
    auto write = [&](const std::string& name, const tavsim::ImtDescription& d) {
        if (!tavsim::buildImt(d, bytes, error)) {
            std::fprintf(stderr, "table %s: %s\n", name.c_str(), error.c_str());
            std::exit(1);
        }
        seed("imt", name, bytes);
    };
    write("empty.imt", empty);

    tavsim::ImtDescription sgw;
    sgw.versionMajor = 2;
    sgw.versionMinor = 1;
    sgw.versionBuild = 0x0103;
    tavsim::ImtStructure can;
    can.name = "CAN";
    can.displayName = "CAN";
    can.dataLength = 24;
    tavsim::ImtAttribute number;
    number.minimum = 10;
    number.maximum = 1000;
    number.format = 1;
    number.scale = 3;
    tavsim::ImtAttribute real;
    real.format = 3;
    real.floatMinimum = -5.0f;
    real.floatMaximum = 5.0f;
    real.fractionDigitsMinus1 = 1;
    // The list covers a range of type codes. It includes range-checked number and float attributes
    // with a longer attribute length (264), and choice lists.
    can.parameters = {
        param("Gruppe", 0, 21),
        param("Baudrate", 0, 13, {choice(125, "125 kBit"), choice(250, "250 kBit")}),
        param("Zeit", 2, 9, {number}, 264),
        param("Faktor", 6, 9, {real}, 264),
        param("Modus", 10, 10, {choice(1, "Aktiv"), choice(2, "Passiv")}),
        param("Name", 11, 0),
        param("Datum", 15, 17),
        param("Uhrzeit", 19, 18),
        param("Ende", 0, 22),
    };
    // Index 5 is "Name": it gets one choice attribute instead of none.
    can.parameters[5].attributes = {choice(0, "")};
    sgw.structures.push_back(can);
    tavsim::ImtStructure net;
    net.name = "NET";
    net.displayName = "Netz";
    net.dataLength = 8;
    net.parameters = {param("IP", 0, 19), param("Version", 4, 20)};
    sgw.structures.push_back(net);
    write("converter.imt", sgw);

    tavsim::ImtDescription grid;
    // The firmware is stored as Intel-hex text made from eight bytes; the configuration file is
    // stored as the raw bytes of the INI text.
    grid.firmwareHex = tavsim::intelHexText(Bytes{1, 2, 3, 4, 5, 6, 7, 8});
    const std::string embedded = "[Head]\r\nVersion=10\r\nDevice=LGU\r\nNumberOfEntries=0\r\n";
    grid.configFile.assign(embedded.begin(), embedded.end());
    tavsim::ImtStructure rows;
    rows.name = "KANAL";
    rows.displayName = "Kanaele";
    rows.dataLength = 12;
    rows.table = true;
    rows.columns = {param("Nr", 0, 7, {number}, 264),
                    param("Art", 0, 11, {choice(0, "Aus"), choice(1, "Ein")}, 40),
                    param("Wert", 0, 8)};
    // Only the second column, "Art", gets a grid mask.
    rows.columns[1].gridMask = 0x0F;
    grid.structures.push_back(rows);
    write("table_with_firmware.imt", grid);
}

// The table comes from imt/converter.imt as tables() wrote it, so main must call tables() first.
// If that file were missing, readFile would give empty bytes and the bundle would carry an empty
// LG7.imt.
void bundles(const Bytes& table) {
    tav::BundleTime t{2024, 3, 3, 12, 10, 30, 0, 0};
    const std::string text = "Release notes\r\n";
    const Bytes hex = {':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F', '\r', '\n'};
    // A bundle with no entries at all.
    seed("bundle", "empty.imz", tav::BuildBundle(1, {}));
    seed("bundle", "release.imz",
         tav::BuildBundle(12, {{"LG7.imt", t, table},
                               {"readme.txt", t, Bytes(text.begin(), text.end())},
                               {"LG7_4001.hex", t, hex}}));
    // This entry's time is value-initialised, unlike the other bundle's entries.
    seed("bundle", "text_only.imz", tav::BuildBundle(3, {{"notes.TXT", {}, {'a', 'b'}}}));
}

// The first seed is written by the INI document's own serialiser. The second is hand-written to
// reach the reader's less common paths: leading non-ASCII bytes, a comment line, a padded section
// name, quoted values, mixed line ends, a line with no '=', and an unclosed section at the end.
void inis() {
    tav::IniDocument doc;
    doc.set("Standard", "Konfiguration", "C:\\Tessaro\\standard.idp");
    doc.set("Setting", "Autostart", "1");
    doc.set("Daten", "Struct0", tav::ini::encodeStruct(Bytes{0x01, 0xAB, 0x00, 0xFF}));
    seed("ini", "settings.ini", doc.serialize());
    seed("ini", "comments.ini",
         std::string("\xEF\xBB\xBF; Kommentar\n[ Head ]\nVersion = \"10\"\n\n[Item0]\r\n"
                     "Name='HW_INFO'\r\nData=0102030406\r\nKaputt\r\n[offen\n"));
}

// Builds the image layout: an optional 0xFF, then the little-endian offset d = 2 + data size, then
// the data, the directory text and a zero. With 20 data bytes d = 22 (bytes 22, 0); with no data d
// = 2.
void images() {
    // Length of the directory's place, data bytes, then the directory text.
    auto image = [](const Bytes& data, const std::string& directory, bool leadingFF) {
        Bytes out;
        if (leadingFF) out.push_back(0xFF);
        const size_t d = 2 + data.size();
        out.push_back(uint8_t(d));
        out.push_back(uint8_t(d >> 8));
        append(out, data);
        out.insert(out.end(), directory.begin(), directory.end());
        out.push_back(0);
        return out;
    };
    Bytes data(20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    seed("config_image", "two_structures", image(data, "START*0#TEMP*4#NAME*16#", false));
    seed("config_image", "leading_ff", image(data, "START*0#DEVICE*6#CAN*14#", true));
    seed("config_image", "empty_directory", image({}, "START*0#", false));
}

// The entry text is placed first and the numeric tail last, because the provider consumes them
// from opposite ends.
void items() {
    // FuzzedDataProvider reads numbers from the end and bytes from the front: a type code, a
    // few attribute fields, data and an entry text.
    auto entry = [](const std::string& text, Bytes tail) {
        Bytes out(text.begin(), text.end());
        append(out, tail);
        return out;
    };
    seed("items", "number_300", entry("300", {0x00, 0x10, 0x00, 0x01, 0xE8, 0x03, 0, 0, 1, 7}));
    seed("items", "hex_entry", entry("0x1F", {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}));
    seed("items", "negative", entry("-200", {0x02, 0x01, 0xFF, 0x38, 0xFF, 0xC8, 0x00, 0x08}));
    seed("items", "date", entry("17.05.2024", {0x11, 0x22, 0x33, 0x44, 0x00, 0x04, 17}));
    seed("items", "text", entry("Messstelle \xC3\xA4", {0x00, 0x40, 0x01, 0x00}));
}

// Each usb seed starts with a family byte (0 for the first two, 1 for packets), then the pipe
// information with its length in front, built by the link's own builder.
void usb() {
    // Family byte, interface information, then operations with the pieces their reads return.
    const Bytes info = tav::buildPipeInfo({{64, 0x02, 0, 2, 4096}, {64, 0x86, 0, 2, 4096}});
    const Bytes status = {'U', 'S', 'B', 'S', 0, 0, 0, 0, 0, 0, 0, 0, 0};
    auto piece = [](Bytes& to, const Bytes& bytes) {
        to.push_back(uint8_t(bytes.size()));
        append(to, bytes);
    };
    // Two placeholder bytes, then the serialised frames. frames[1] is patched afterwards to the
    // length of the frames, which must stay below 256 to fit.
    Bytes frames = {0x00, 0x00};
    append(frames, frame(0x00, 0x26, 0x01, 0x66, {0x66, 0x01, 0x07}));
    append(frames, frame(0x00, 0x26, 0x01, 0x81, {0x55, 0x00, 0x00, 0x00, 25}));
    frames[1] = uint8_t(frames.size() - 2);

    // Family 0, then the info length and the info, then one operation byte per operation, each
    // followed by the pieces its reads return.
    Bytes blocks = {0x00, uint8_t(info.size())};
    append(blocks, info);
    blocks.push_back(0);  // frame list: the frames, then the status block
    piece(blocks, frames);
    piece(blocks, status);
    blocks.push_back(1);  // status byte
    piece(blocks, {0x02});
    piece(blocks, status);
    blocks.push_back(2);  // capacity: last block and block length, big-endian
    piece(blocks, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00});
    piece(blocks, status);
    seed("usb", "command_blocks", blocks);

    // Two runs of one sector read together: per run the capacity and its status, then the
    // sector (255: the whole buffer) and its status.
    Bytes runs = {0x00, uint8_t(info.size())};
    append(runs, info);
    // These five bytes go in between the info and the per-run pieces.
    append(runs, {252, 0, 7, 0, 8});
    for (int i = 0; i < 2; ++i) {
        piece(runs, {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00});
        piece(runs, status);
        // Unlike piece(), no length byte follows: the 512 sector bytes come right after the 255.
        runs.push_back(255);
        append(runs, Bytes(512, uint8_t(0x40 + i)));
        piece(runs, status);
    }
    seed("usb", "runs", runs);

    // The packet family: 64-byte packets of marker 2, count + 2, flags (0x40: last), 0.
    Bytes packets = {0x01, uint8_t(info.size())};
    append(packets, info);
    packets.push_back(0);
    Bytes first(64, 0), last(64, 0);
    // body drops the two header bytes of frames and keeps only the serialised frames.
    const Bytes body(frames.begin() + 2, frames.end());
    first[0] = last[0] = 2;
    // The first packet takes 10 body bytes (count byte 12) and the last takes the rest. Data
    // starts at offset 4 of a 64-byte packet, so the body may hold at most 70 bytes.
    const size_t split = 10;
    first[1] = uint8_t(split + 2);
    std::copy(body.begin(), body.begin() + split, first.begin() + 4);
    last[1] = uint8_t(body.size() - split + 2);
    last[2] = 0x40;
    std::copy(body.begin() + split, body.end(), last.begin() + 4);
    piece(packets, first);
    piece(packets, last);
    seed("usb", "packets", packets);
}

// The configurations are saved by the real savers into the temporary work folder and read back, so
// the seeds match what the savers write.
void configurationFiles(const fs::path& work) {
    const tav::DeviceConfig converter = fuzz::converter();
    const fs::path single = work / "converter.idc";
    if (!tav::SaveSingleDevice(converter, single, nullptr)) std::exit(1);
    seed("idc", "converter.idc", readFile(single));

    const tav::DeviceConfig logger = fuzz::logger();
    const fs::path chosen = work / "logger.idc";
    const auto files = tav::SaveControllers(logger, chosen, nullptr);
    // Saving must yield one file per controller; otherwise the program stops.
    if (files.size() != logger.controllers.size()) std::exit(1);
    seed("idc", "controller.idc", readFile(files.front()));

    // The project names its files c1.idc, c2.idc, ... as the target writes them.
    std::string project, joined;
    for (size_t i = 0; i < files.size(); ++i) {
        project += "c" + std::to_string(i + 1) + ".idc\r\n";
        const Bytes b = readFile(files[i]);
        joined += "\n#FILE\n" + std::string(b.begin(), b.end());
    }
    seed("idp", "logger", project + joined);
    // Searching from position 1 skips the first marker and finds the second, so "twice" names
    // c1.idc twice but carries only the first file's content. With a single file the search fails
    // and the whole of joined is kept.
    seed("idp", "twice", "c1.idc\r\nc1.idc\r\n" + joined.substr(0, joined.find("\n#FILE\n", 1)));
}

}  // namespace

// A wrong argument count returns 2; a failed seed or save exits with 1 from inside the helpers.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    g_root = argv[1];
    // The process id in the folder name keeps concurrent runs from sharing a work folder; main
    // removes it at the end.
    const fs::path work = fs::temp_directory_path() / ("make_corpus." + std::to_string(::getpid()));
    fs::create_directories(work);
    frames();
    online();
    tables();
    // Must come after tables(), which writes the file read here.
    bundles(readFile(g_root / "imt" / "converter.imt"));
    inis();
    images();
    items();
    usb();
    configurationFiles(work);
    fs::remove_all(work);
    return 0;
}
