#pragma once
// Page flashing over the command set: one controller is asked who it is, switched into its
// bootloader, erased, written page by page with a CRC check of every page, reset, and waited
// for until the device is back. UpdateController is this sequence; the upload loops do the page
// work by file kind.
//
// Safety rules kept throughout:
//  - every failed command ends the update at once with the step's name as status text; a
//    failure is never reported as success;
//  - a cancel request is honoured only between pages (never inside a WriteStart / data /
//    FlashPage exchange), and ends the update with status 3 and kCancelledText; the controller
//    then waits in its bootloader, and a second run completes the update;
//  - the temporary firmware copies are removed on every way out.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "common/clock.h"
#include "common/profile.h"
#include "common/ui.h"
#include "firmware/hex_data.h"
#include "protocol/cmd_flash.h"
#include "protocol/link.h"

namespace tav {

enum UpdateStatus : int {
    kUpdateNone = 0,
    kUpdateDoing = 1,
    kUpdateReady = 2,
    kUpdateError = 3,
    kUpdateNoIdent = 7,  // done, but the identification could not be read again
};

// Status texts: the names of the failed steps.
inline constexpr const char* kStepGetCIDBIDSW = "CLG7_API_GetCIDBIDSW";
inline constexpr const char* kStepIdentDiffers = "CIDBIDSW seems to be not equal";
inline constexpr const char* kStepParse = "Error in _ParseHexFile_";
inline constexpr const char* kStepProzessorID = "CLG7_API_GetProzessorID";
inline constexpr const char* kStepGoBootloader = "CLG7_API_GoBootloader";
inline constexpr const char* kStepGetPageSize = "CLG7_API_GetPageSize";
inline constexpr const char* kStepPageSizeZero = "cPageSize.GetPageSize()==0";
inline constexpr const char* kStepPageSizeTooLarge = "cPageSize.GetPageSize()>256";
inline constexpr const char* kStepRangeZero = "cPageSize.GetApplicationRage()==0";
inline constexpr const char* kStepChipErase = "CLG7_API_ChipErase";
inline constexpr const char* kStepPageErase = "CLG7_API_PageErase";
inline constexpr const char* kStepBootImage = "UpdateDo_LG7_HexXC164";
inline constexpr const char* kStepHexImage = "UpdateDo_LG7_HEX_IMT_";
inline constexpr const char* kStepBinary = "UpdateDo_LG7_BST_BIN_POF_";
inline constexpr const char* kStepHardwareFile = "SetDeviceHardwareFile_";
inline constexpr const char* kStepReset = "CLG7_API_ResetController";
inline constexpr const char* kStepEnumReset = "CLG7_API_BC_EnumReset";
inline constexpr const char* kStepEnumStart = "CLG7_API_BC_EnumStart";
inline constexpr const char* kCancelledText = "Update abgebrochen";

// Messages.
inline constexpr const char* kRangeCode1 = "Korrektur von nApplicationRage auf 480 (Code1)";
inline constexpr const char* kRangeCode2 = "Korrektur von nApplicationRage auf 480 (Code2)";
inline constexpr const char* kNoPageFound = "Keine Page gefunden!";
inline constexpr const char* kCrcErrorFormat =
    "Error in Write\n\nCRC-Error\n\nIst=%X, Soll=%X, Page=%d (0x%X)\n\n%d. repeat write "
    "procedure ";
inline constexpr const char* kCrcRepeatFormat =
    "Error in Write\n\nCRC-Error\n\nIst=%X, Soll=%X, Page=%d (0x%X)\n\nWiederholen?";
inline constexpr const char* kUploadFailed = "Fehlerhafter Upload";
inline constexpr const char* kNoReactionAvr = "Stop - Da keine Reaktion vom AVR";
inline constexpr const char* kUpdateIncorrect = "Update was incorrect!";
inline constexpr const char* kSwitchesToUpdate = "Bitte Schalter auf Update-Stellungen setzen!";
inline constexpr const char* kC16xSuccess =
    "Flashen erfolgreich.\nBitte Schalter auf Normal-Stellungen setzen!\nTAVview wird beendet!";
inline constexpr const char* kC16xFailure =
    "Flashen fehlerhaft.\nBitte Schalter auf Normal-Stellungen setzen und erneut "
    "versuchen!\nTAVview wird beendet!";
inline constexpr const char* kUpdateSuccessText = "Update successfull";
inline constexpr const char* kUpdateErrorText = "Update error";

inline constexpr int kMaxApplicationPages = 480;
inline constexpr uint32_t kHardwareFileAddress = 0x1B800;
inline constexpr size_t kHardwareBlockMax = 0x20000;

// One row of the update manager.
struct UpdateItem {
    std::array<uint8_t, 6> m_Ident{};  // BID, BR#, CID, C#, SW major, SW minor
    uint8_t m_nAddress = 0;            // bus address: the destination of every command
    CHexData m_HexData;
    int m_nStatus = kUpdateNone;
    std::string m_StatusText;
};

// The XC164 path (kind 7) hands the file to the C16x bootstrap loader.
class C16xLoader {
public:
    virtual ~C16xLoader() = default;
    // 1 when the controller was flashed.
    virtual int Flash(const std::string& fileName, CHexData& hex, Ui& ui) = 0;
};

// What one run did, for reports and the benchmark.
struct UpdateStats {
    int kind = 0;
    int pagesWritten = 0;  // written and verified
    int retries = 0;       // page writes repeated
    int64_t bytesWritten = 0;
    double uploadMs = 0;   // from the erase to the last verified page
    double restartMs = 0;  // the waits after the reset
};

struct UpdateOptions {
    // Command-line flashing: no comparison with a stored identity (the item takes what the
    // device reports now).
    bool commandLine = false;
    C16xLoader* c16x = nullptr;             // none: the kind-7 path fails
    std::function<void()> closeMainWindow;  // after the C16x path
    // Sent with GoBootloader; kept in the settings rather than only in the program.
    std::array<uint8_t, 4> bootloaderKey = kBootloaderKey;
};

// The bootloader key of the settings: section "Firmware", value "BootloaderKey", eight hex
// digits; kBootloaderKey when it is missing or not eight hex digits.
std::array<uint8_t, 4> BootloaderKeyFromProfile(const Profile& profile);

class CPageFlash {
public:
    CPageFlash(Link& link, Ui& ui, UpdateOptions options = {});

    int UpdateController(UpdateItem& item, std::string fileName);

    int UploadImagePages(uint8_t address, uint32_t pageSize, uint32_t range, int kind);
    int UploadBootImagePages(uint8_t address, uint32_t pageSize, uint32_t range, int kind);
    int UploadBinaryImage(uint8_t address, uint32_t pageSize, int kind,
                          const std::string& fileName);
    int SetDeviceHardwareFile_(uint8_t address, uint32_t pageSize, const std::string& fileName);

    const UpdateStats& stats() const { return m_Stats; }
    bool cancelled() const { return m_bCancelled; }
    // The item being updated (the upload loops read its image and identity).
    void setItem(UpdateItem* item) { m_pItem = item; }

private:
    enum class PageResult { Ok, WriteFailed, FlashFailed, CrcMismatch };
    PageResult writePage(uint8_t address, uint32_t target, const uint8_t* data, size_t length,
                         int kind, uint16_t& deviceCrc, uint16_t& expectedCrc);
    bool pageUsed(bool boot, uint32_t pageSize, uint32_t n) const;
    bool hasPagesToSend(int kind, uint32_t pageSize, uint32_t range) const;
    int uploadPages(uint8_t address, uint32_t pageSize, uint32_t range, int kind, bool boot);
    bool cancelRequested();
    void beginProgress(const std::string& title, int64_t total);
    void stepProgress(int64_t done);
    void waitSteps(const std::string& title, int steps, int ms);
    void reopenUsb();

    Link& m_Link;
    Ui& m_Ui;
    UpdateOptions m_Options;
    UpdateItem* m_pItem = nullptr;
    UpdateStats m_Stats;
    bool m_bCancelled = false;
    // Progress of the page loop.
    std::string m_ProgressTitle;
    int64_t m_nProgressTotal = 0;
    double m_ProgressStartMs = 0;
};

}  // namespace tav
