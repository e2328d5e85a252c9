#pragma once
// A firmware file in memory. One entry point, _ParseHexFile_, finds the file's kind from its
// extension (or takes the file from the newest settings bundle when it is missing) and fills
// either the general image with its page flags and loaded length, or, for boards with id
// 0x10, the 128 KB boot image with its CRC-16 in the last two bytes.
//
// Firmware files come from outside and end up in a controller's flash, so the readers are
// strict: a HEX record must start with ':', carry at most 32 data bytes, match its byte count
// and its checksum, and stay inside the image. A file that breaks any of this is refused as a
// whole, with the file and line named, before a single byte goes to a device.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/ui.h"

namespace tav {

class CSerial;

inline constexpr size_t kHexImageSize = 0x140000;  // general image, erased value 0xFF
inline constexpr size_t kBootImageSize = 0x20000;  // boot image, erased value 0x00
inline constexpr size_t kFlashPageBytes = 256;     // pages of the page flags
inline constexpr int kFlashPageCount = 512;        // flags cover the first 128 KB
inline constexpr size_t kBootCrcStart = 0x4000;    // CRC-16 over the boot image from here
inline constexpr size_t kImtHeaderSize = 512;      // description file header
inline constexpr size_t kMaxRecordData = 32;       // data bytes of one HEX record
inline constexpr int kIdentPage = 445;             // page of the firmware marker
inline constexpr std::array<uint8_t, 11> kFirmwareMarker = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                                                            0x11, 0x22, 0x33, 0x44, 0x55};

// File kinds as _ParseHexFile_ reports them.
enum FileKind : int {
    kKindUnknown = 0,
    kKindImt = 1,        // description file with an embedded HEX text
    kKindBinary = 2,     // ".bin", ".rbf"
    kKindHex = 3,        // Intel HEX
    kKindBootHex = 4,    // HEX loaded into the boot image (board id 0x10)
    kKindBitstream = 5,  // FPSLIC ".bst"
    kKindXc164 = 7,      // HEX for an XC164 controller (board id 0x16)
};

inline constexpr int kBoardBootImage = 0x10;
inline constexpr int kBoardXc164 = 0x16;

// Texts shown by the loader.
inline constexpr const char* kFileMissingFormat = "The file \"%s\" don't exist.";
inline constexpr const char* kUnknownExtensionFormat = "Unknown Fileextension - Retries: %d";
inline constexpr const char* kHexOpenFailed = "Hex-Datei konnte nicht geöffnet werden!";
inline constexpr const char* kUnknownFileType = "Unbekannter FileTyp";
inline constexpr const char* kCannotOpenFormat = "Cannot open the file!\n\n%s";
inline constexpr const char* kBinMemory = "Check your Memory in ParseHexFile_BinFile";
inline constexpr const char* kBstMemory = "Check your Memory in ParseHexFile_Bst_Bin_File_";
inline constexpr const char* kImtOpenFormat =
    "The file \n\n\"%s\"\n\n or \n\n\"%s\"\n\n cannot open to read or write!";
inline constexpr const char* kImtNoFlashFormat =
    "The file \n\n\"%s\"\n\ndidn't include any flash information!";
// A refused HEX record: file, line number (from 1), why.
inline constexpr const char* kBadRecordFormat = "Fehlerhafte Hex-Datei \"%s\", Zeile %d: %s";
// Temporary copies (made exclusively, removed when no longer needed).
inline constexpr const char* kBundleCopyPrefix = "TAVviewTmpUploadFile";
inline constexpr const char* kImtHexPrefix = "MyTAVViewTmp";

// "bin" → 2, "hex" → 3, ...; the extension without the dot, compared in lower case.
int GetFileKind(const std::string& fileName);

class CHexData {
public:
    CHexData();
    virtual ~CHexData();
    CHexData(const CHexData&) = delete;
    CHexData& operator=(const CHexData&) = delete;

    // Loads `fileName` for a controller with `boardId` (-1 when unknown). On success `kind`
    // is the file kind; when the file was taken from a settings bundle, `fileName` becomes
    // the temporary copy and `replaced` is 1. 1 on success, 0 on failure (with at most one
    // message through `ui`). A failed load leaves no image to flash: the flags and the loaded
    // length are cleared and every temporary copy is removed.
    int _ParseHexFile_(std::string& fileName, int& kind, int& replaced, int boardId, Ui& ui);

    // The readers (each also usable on its own, as the loader calls them).
    int ParseIntelHex(const std::string& fileName, Ui& ui);
    int ParseBootImage(const std::string& fileName, Ui& ui);
    int ParseHexFile_Bst_Bin_File_(const std::string& fileName, int kind, Ui& ui);
    // Copies the HEX text of a description file to `hexFile`.
    int ExtractImtFlash(const std::string& imtFile, const std::string& hexFile, Ui& ui);

    // Removes the bundle copy and the HEX text extracted from a description file, if any.
    void RemoveTemporaryCopy();
    void RemoveExtractedHex();
    const std::filesystem::path& temporaryCopy() const { return m_TempCopy; }
    const std::filesystem::path& extractedHex() const { return m_ExtractedHex; }

    // Page n of the general image as the upload sends it.
    const uint8_t* page(int n) const { return m_Image.data() + size_t(n) * kFlashPageBytes; }
    // Used page numbers (general or boot flags).
    std::vector<int> usedPages(bool boot) const;
    // True when page 445 is used and starts with the firmware marker.
    bool identified() const;
    // The CRC stored in the boot image's last two bytes.
    uint16_t bootCrc() const;

    std::vector<uint8_t> m_Image;  // general image, kHexImageSize bytes after a load
    std::array<uint32_t, kFlashPageCount> m_PageFlags{};
    uint32_t m_nLoadedLength = 0;
    uint32_t m_nCapacity = 0;
    Ui* m_pProgress = nullptr;  // optional progress display while parsing
    // The serial bootloader link's state.
    CSerial* m_pSerial = nullptr;
    int m_nLinkError = 0;
    int m_nLinkErrorCode = 0;
    std::string m_IdentText;
    std::vector<uint8_t> m_BootImage;  // kBootImageSize bytes
    std::array<uint32_t, kFlashPageCount> m_BootPageFlags{};
    uint32_t m_nBaseUpperAddress = 0;

private:
    // Reads the HEX text of `bytes` into the general (boot == false) or boot image. `name`
    // names the file in messages.
    int parseHexText(const std::vector<uint8_t>& bytes, const std::string& name, bool boot, Ui& ui);
    void computePageFlags();
    void computeBootFlagsAndCrc();
    void clearLoad();
    bool takeFromBundle(std::string& fileName, Ui& ui);

    std::filesystem::path m_TempCopy;
    std::filesystem::path m_ExtractedHex;
};

}  // namespace tav
