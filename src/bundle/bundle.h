#pragma once
// Settings bundle ("TAVview_%04d.imz"): one file carrying a release's firmware and description
// files. Layout, little-endian unless noted:
//   0     1024  header: format number (16-bit big-endian, 1) and release (16-bit big-endian)
//   1024  512   count block: number of members N (32-bit)
//   1536  N*512 member directory (name, data offset, size, modification time)
//   ...         member data in directory order
//   end-17 13   zero bytes
//   end-4  4    CRC-32 of every byte before it
// A bundle comes from outside (mail, memory sticks), so every reader checks the counts, offsets
// and sizes against the file, checks the CRC, and unpacking only ever writes plain file names
// inside the chosen folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/ui.h"

namespace tav {

inline constexpr size_t kBundleHeaderSize = 1024;
inline constexpr size_t kBundleBlockSize = 512;
inline constexpr size_t kBundleEntrySize = 512;
inline constexpr size_t kBundleDirectoryStart = kBundleHeaderSize + kBundleBlockSize;
inline constexpr size_t kBundleNameCapacity = 256;  // name and its terminating zero
inline constexpr size_t kBundleTailZeros = 13;
inline constexpr size_t kBundleTailSize = kBundleTailZeros + 4;
inline constexpr uint16_t kBundleFormat = 1;
inline constexpr int kBundleMaxRelease = 9999;  // four digits in the file name
inline constexpr size_t kBundleCopyPiece = 255;

inline constexpr std::string_view kOldBundleText =
    "Sie benutzen eine ältere 'TAVview setting'-Datei (*.imz), welche mit dieser Version von "
    "TAVview nicht kompatibel ist. TAVview wird beendet.";
inline constexpr std::string_view kCreateBundleTitle = "  Erstelle IMZ-File ";
inline constexpr std::string_view kInvalidReleaseFormat = "Ungültige Release Nummer: %04d";
inline constexpr std::string_view kCannotCreateBundleFormat = "Kann IMZ-Datei nicht erstellen:\n%s";
inline constexpr std::string_view kBundleCreatedText = "IMZ-Datei erfogreich erstellt.";
inline constexpr std::string_view kUnpackTitleFormat = "  Zeige %s ";
inline constexpr std::string_view kUnzipSuccessText = "UnZip successful!";
inline constexpr std::string_view kSearchFolderCaption = "Suche *.hex, *.imt in...";
inline constexpr std::string_view kOnlyTxtCaption = "(Only TXT)";

// Extensions (lower case, dot included) of the files gathered from a folder.
inline constexpr std::array<std::string_view, 9> kBundleMemberExtensions = {
    ".hex", ".bin", ".bst", ".bsh", ".rbf", ".imt", ".txt", ".ima", ".ini"};

// The member's modification time in the layout of the Windows SYSTEMTIME structure (day of
// week counted from 1 = Sunday). A time that could not be converted is stored as year, month,
// day of week and day 0 and hour, minute and second 0xFFFF.
struct BundleTime {
    uint16_t year = 0, month = 0, dayOfWeek = 0, day = 0;
    uint16_t hour = 0xFFFF, minute = 0xFFFF, second = 0xFFFF, zero = 0;
    bool operator==(const BundleTime&) const = default;
};

// One 512-byte directory entry, kept raw (as callers copy it out) and decoded.
struct BundleEntry {
    std::array<uint8_t, kBundleEntrySize> raw{};
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
    BundleTime time;
};

struct BundleDirectory {
    std::filesystem::path path;
    uint16_t format = 0;
    uint16_t release = 0;
    uint64_t fileSize = 0;
    uint32_t crc = 0;  // stored and confirmed CRC-32
    std::vector<BundleEntry> members;
};

enum class BundleStatus {
    Ok,
    NotFound,    // no such member (or no bundle)
    CannotOpen,  // the file cannot be opened or read
    OldFormat,   // header of the old, incompatible bundles: kOldBundleText
    Damaged,     // unknown format, or counts, offsets or sizes that do not fit the file
    BadCrc,      // the trailing CRC-32 does not match the contents
};

// "TAVview_%04d.imz".
std::string BundleFileName(int release);

// The bundle in `folder` (default: the program folder) that matches "TAVview_*.imz" (letter
// case ignored, as the Windows file search does), is a plain file, has a name longer than 11
// characters and has the highest number in characters 8 to 11 of its name; names without a
// number there are no release bundles and are passed over. Equal numbers: the first name in
// byte order wins. Empty when there is none.
std::filesystem::path FindNewestBundle();
std::filesystem::path FindNewestBundle(const std::filesystem::path& folder);

// Reads and checks the header, the directory and the CRC. On failure `error` says why (for
// OldFormat it is kOldBundleText).
BundleStatus ReadBundleDirectory(const std::filesystem::path& bundle, BundleDirectory& out,
                                 std::string* error = nullptr);

// Looks a member up by name, letter case ignored; the first match wins.
BundleStatus LookupBundleMember(const std::filesystem::path& bundle, std::string_view member,
                                BundleEntry& entry, std::string* error = nullptr);

// 1 when the member is found, with its entry copied out; 0 otherwise, and the caller treats
// the file as missing. An old bundle shows kOldBundleText (stop icon) and a damaged one says
// why; ending the program on an old bundle is the caller's decision.
int FindBundleMember(const std::filesystem::path& bundle, std::string_view member,
                     BundleEntry& entry, Ui& ui);

// The member's bytes, read at its offset; the entry is checked against the file again, since
// the file may have changed since its directory was read.
BundleStatus ReadBundleMember(const std::filesystem::path& bundle, const BundleEntry& entry,
                              std::vector<uint8_t>& data, std::string* error = nullptr);

// Empty when `name` can be written as a plain file inside a folder; otherwise why not (folder
// part, "." or "..", absolute path, drive, control character, empty).
std::string CheckMemberName(std::string_view name);

// Files of `folder` with one of kBundleMemberExtensions (letter case ignored), plain files
// only, sorted by name.
std::vector<std::filesystem::path> CollectBundleFiles(const std::filesystem::path& folder);

// Complete bundle bytes for the given members (the CRC included); the entries' offsets are
// filled in. Throws std::length_error when the bundle would pass 4 GiB.
struct BundleMemberData {
    std::string name;
    BundleTime time;
    std::vector<uint8_t> data;
};
std::vector<uint8_t> BuildBundle(uint16_t release, const std::vector<BundleMemberData>& members);

// The stored time of a file's modification time (local time, as the Windows program kept it).
BundleTime BundleTimeOf(const std::filesystem::path& file);

struct BundleCreateResult {
    enum class Status { Created, Incomplete, InvalidRelease, CannotCreate };
    Status status = Status::CannotCreate;
    std::filesystem::path path;
    std::vector<std::string> skipped;  // "name: why" for files left out
};

// Creates "TAVview_%04d.imz" in `folder` from the files CollectBundleFiles finds there (or
// from `files` when given). The bundle is written to a temporary file and renamed, so an
// existing bundle of the same name is replaced whole or not at all. Files that cannot be read,
// or whose names cannot be stored, are left out; the success message is then not shown.
BundleCreateResult CreateBundle(Ui& ui, const std::filesystem::path& folder, int release,
                                const std::vector<std::filesystem::path>* files = nullptr);

struct BundleUnpackResult {
    BundleStatus status = BundleStatus::CannotOpen;
    bool ok = false;
    std::vector<std::string> written;  // member names written
    std::string error;
};

// Writes the members (only ".txt" ones with `onlyTxt`) into `target` under their own names.
// Nothing is written when the bundle fails its checks or any member name is not a plain file
// name. Each member file is written to a temporary file and renamed.
BundleUnpackResult UnpackBundle(Ui& ui, const std::filesystem::path& bundle,
                                const std::filesystem::path& target, bool onlyTxt);

// ---- the bundle dialog (CDlgMakeIMT) without its window -------------------------------------

// One row of the member list: "Filename", "Size", "Date".
struct BundleRow {
    std::string fileName;
    std::string size;  // "%d KB"
    std::string date;  // "%2.2d.%2.2d.%4.4d %2.2d:%2.2d": day, month, year, hour, minute
};
BundleRow MakeBundleRow(const BundleEntry& entry);

struct MakeImtState {
    enum class Mode { Create, Unpack };
    Mode mode = Mode::Create;
    std::string title;
    // Create
    std::string releaseText = "0000";
    std::string bundleName = "TAVview_0000.imz";
    std::filesystem::path sourceFolder;
    std::vector<std::filesystem::path> files;
    // Unpack
    std::filesystem::path bundle;
    std::vector<BundleRow> rows;
    bool onlyTxt = false;
    std::string error;  // why the bundle could not be listed
};

// The dialog as the command line opens it: with an ".imz" path to unpack, without to create.
// An old bundle shows kOldBundleText through `ui`.
MakeImtState OpenMakeImt(Ui& ui, const std::filesystem::path& bundle = {});
// The release field changed: the name follows it ("TAVview_%04d.imz" of the number typed).
void SetMakeImtRelease(MakeImtState& state, const std::string& text);
// A folder was chosen with kSearchFolderCaption: the files to be bundled.
void SetMakeImtFolder(MakeImtState& state, const std::filesystem::path& folder);
// The create button; false when nothing or only part was written.
bool MakeImtCreate(Ui& ui, MakeImtState& state);
// The unpack button.
bool MakeImtUnpack(Ui& ui, MakeImtState& state, const std::filesystem::path& target);

}  // namespace tav
