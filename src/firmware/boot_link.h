#pragma once
// The serial bootloader link of converters and older loggers: a small bootloader that answers
// single letters on the COM port. Waking it, identifying it, erasing, and sending the firmware
// page by page (pages 0 to 479) with an address check and a CRC check per page.
//
// Two generations, chosen by the device type (kBootGeneration2Type and above: generation 2):
//   generation 1: "DEZUZIV", 57600 baud, echoed command letters, ASCII hex (upper case);
//   generation 2: "TESSAROBOOT", binary addresses, data and CRC.
//
// Safety rules kept throughout:
//  - a device that answers nonsense ends the run with the communication-error message, never
//    in a loop: a page whose address or CRC is not confirmed after kMaxPageCheckRounds rounds
//    ends the run (codes 3 and 4 beside the codes 1 and 2 of the identification and echo);
//  - a page is committed only after its CRC was confirmed, and the bootloader is told to start
//    the new firmware ('z') only when every page was committed;
//  - a cancel request is honoured only between pages; a cancelled run is a failed run;
//  - files the bootloader cannot write completely (no HEX pages, data beyond page 479) are
//    refused or questioned before the first byte goes out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/ui.h"
#include "config/config_files.h"
#include "config/transfer.h"
#include "devices/connection.h"
#include "firmware/hex_data.h"
#include "protocol/link.h"

namespace tav {

class CSerial;

inline constexpr uint32_t kBootGeneration2Type = 0x2000000;
inline constexpr int kBootPageCount = 480;  // pages 0 … 479 (the first 120 KB)
inline constexpr uint32_t kBootBaudGen1 = 57600;
inline constexpr uint32_t kBootBaudGen2 = 115200;
// Rounds of a failed address or CRC check on one page (each round is up to three attempts)
// before the page counts as not writable.
inline constexpr int kMaxPageCheckRounds = 8;

// Link error codes.
inline constexpr int kBootErrorIdent = 1;    // no identification answer
inline constexpr int kBootErrorEcho = 2;     // a command letter was not echoed
inline constexpr int kBootErrorAddress = 3;  // the address read back never matched
inline constexpr int kBootErrorCrc = 4;      // the page CRC never matched

// Texts of the link.
inline constexpr const char* kBootIdentGen1 = "DEZUZIV";
inline constexpr const char* kBootIdentGen2 = "TESSAROBOOT";
inline constexpr const char* kBootStartIdentGen1 = "VEV";
inline constexpr const char* kBootStartIdentGen2 = "TESSARO";
inline constexpr const char* kBootNoDeviceGen1 = "No Tessaro GmbH Device! (Bootloader V1)";
inline constexpr const char* kBootNoDeviceGen2 = "No Tessaro GmbH Device! (Bootloader V2)";
inline constexpr const char* kBootPortBusy =
    "Ein anderes Programm verwendet bereits diesen COM-Port.\nVersuchen Sie es nocheinmal, "
    "wenn das andere Programm beendet ist.";
inline constexpr const char* kBootAddressError = "fehler 1";
inline constexpr const char* kBootCrcError = "CRC-Error";
inline constexpr const char* kBootCommErrorFormat =
    "Kommunikationsfehler!\n\nFehlercode:%d\n\nAbbruch!";
inline constexpr const char* kBootAskAbortUnidentified =
    "Achtung! Diese Firmware kann nicht eindeutig identifiziert werden!\nAbbrechen?";
inline constexpr const char* kBootRefuseUnidentified =
    "Update nicht möglich!\n(Alte bzw. ungültige Firmware)";
inline constexpr const char* kBootAskUnidentified =
    "Diese Firmware kann nicht eindeutig identifiziert werden!\nUpdate durchführen?";
// The port name (the OS name: "COM3", "/dev/ttyUSB0").
inline constexpr const char* kBootOpenFailedFormat =
    "%s kann nicht geöffnet werden!\nEvtl. ist er bereits geöffnet!";
inline constexpr const char* kBootFinishedOk =
    "The Update was finished successfully!\nTAVview will be closed automatically.";
inline constexpr const char* kBootFinishedError =
    "The Update was finished incorrectly!\nTAVview will be closed automatically.";
// Files the bootloader cannot write as a whole.
inline constexpr const char* kBootOnlyHex =
    "Der Bootloader kann nur HEX-Dateien (.hex, .imt) schreiben; es wurde nichts geflasht.";
inline constexpr const char* kBootBeyondLastPageFormat =
    "Die Firmware enthält Daten ab Seite 480 (Adresse 0x%X), die der Bootloader nicht "
    "schreibt.\nTrotzdem ohne diese Daten flashen?";
inline constexpr const char* kBootCancelled = "Update abgebrochen";

// The page address as the bootloader takes it: low 16 bits and the bank (1 from 0x10000).
struct BootPageAddress {
    uint16_t address = 0;
    uint8_t bank = 0;
};
BootPageAddress BootAddressOfPage(int page);

// Answer checks (each one the comparison of one operation, testable on its own).
// Generation 1: the address's 4 hex digits within the last 4 characters of the answer.
bool BootAddressAnswerOk(int generation, const std::vector<uint8_t>& answer, uint16_t address);
// Generation 1: the CRC's 4 hex digits somewhere in the answer; generation 2: the last two
// bytes, high byte first.
bool BootCrcAnswerOk(int generation, const std::vector<uint8_t>& answer, uint16_t crc);
// A generation-2 answer of more than two bytes whose value differs (the case the link shows a
// message box for).
bool BootLongWrongAnswer(int generation, const std::vector<uint8_t>& answer, uint16_t expected);

// True when the image's first byte at or above page 480 that holds data exists; its offset.
std::optional<uint32_t> BootDataBeyondLastPage(const CHexData& hex);

// Port preparation: closes the port, sets `baud`, opens it with a 30 ms time-out and raises
// RTS. A failed open shows kBootPortBusy (stop icon) and returns 0.
int ReopenPort(CSerial& port, uint32_t baud, Ui& ui);
// 'w', 'c', 'f' with a pause of 1 ms before each and after the last.
void SendWakeUp(CSerial& port, Clock& clock);

// The dialogue with one bootloader; the link error state lives here beside the firmware.
class CBootLink {
public:
    // Classic pacing sleeps each fixed wait before reading the answer; responsive keeps every
    // wait as a budget (wait + the port's time-out) but stops as soon as the answer is whole.
    // The device's own pauses (erase, programming, a page's wire time) are kept in both.
    CBootLink(CHexData& hex, CSerial& port, uint32_t deviceType, Ui& ui, Clock& clock,
              Pacing pacing = Pacing::Classic);

    int generation() const { return m_nGeneration; }

    int SendCharEcho(char c);
    int SendIdentification();
    int EraseDevice();
    int SendAddress(int page);
    int CheckAddress(int page);
    int SendPage(int page);
    int CheckPage(int page);
    int CommitPage();
    int FinishLink();

    // The link error flag and code of the run (as CHexData keeps them).
    int linkError() const { return m_Hex.m_nLinkError; }
    int linkErrorCode() const { return m_Hex.m_nLinkErrorCode; }
    void setLinkError(int code);

    // Called after each erase step with 0 … 29.
    std::function<void(int step)> onEraseStep;

private:
    std::vector<uint8_t> receiveAnswer();
    // Sends `letter` and collects the answer within `waitMs` as the pacing says.
    std::vector<uint8_t> exchange(char letter, int waitMs,
                                  const std::function<bool(const std::vector<uint8_t>&)>& whole);
    bool sendBytes(const std::vector<uint8_t>& bytes);
    bool sendText(const std::string& text);

    CHexData& m_Hex;
    CSerial& m_Port;
    int m_nGeneration;
    Ui& m_Ui;
    Clock& m_Clock;
    Pacing m_Pacing;
    bool m_bLongAnswerShown = false;  // the generation-2 boxes are shown once per run
};

// How an unidentified firmware is treated in the command-line mode.
enum class UnidentifiedPolicy {
    Ask,     // the question of the mode (tavview)
    Accept,  // flash it (tavctl --yes)
    Refuse,  // stop with result.failure set (tavctl without --yes)
};

enum BootMode : int {
    kBootModeUpdateManager = 0,
    kBootModeCommandLine = 1,
};

struct BootLinkRequest {
    int mode = kBootModeUpdateManager;
    // The port: an existing port object (the connection's, reopened at the link's rate), or
    // when null, the OS name of the port to open.
    CSerial* port = nullptr;
    std::string portName;
    uint32_t baud = kBootBaudGen2;  // generation 2 runs at this rate; generation 1 at 57600
    uint32_t deviceType = 0;        // kBootGeneration2Type and above: generation 2
    std::string fileName;
    // Step 1 of the update manager: record the update in the device's configuration (the
    // "HW_INFO" stamp) before anything is flashed. Empty: no command connection. A false
    // result stops the update before the bootloader is woken.
    std::function<bool(const std::string& fileName)> recordUpdate;
    UnidentifiedPolicy unidentified = UnidentifiedPolicy::Ask;
    // Data beyond page 479: nullopt asks the user; true flashes pages 0 … 479 only, false
    // refuses the file.
    std::optional<bool> acceptBeyondLastPage;
    Pacing pacing = Pacing::Classic;
};

struct BootLinkResult {
    int ok = 0;
    int errorCode = 0;  // link error code (0: none)
    bool cancelled = false;
    int pagesPlanned = 0;
    int pagesWritten = 0;  // committed after a confirmed CRC
    int checkRetries = 0;  // address and CRC checks repeated
    int64_t bytesWritten = 0;
    double seconds = 0;        // the whole link, from the wake-up to the finish
    double uploadSeconds = 0;  // from the end of the erase to the last page
    std::string failure;       // why the run stopped (empty on success)
};

// Flashes the file through the bootloader. 1 on success, 0 on failure or cancel; `result`
// (optional) tells what happened. Cancel is `ui.cancelled()`, read between pages.
int UpdateViaBootloader(const BootLinkRequest& request, Ui& ui, Clock& clock,
                        BootLinkResult* result = nullptr);

// Command-line start: open the port at the generation's rate, wait until the device says one
// byte (it has just been switched on), wake it with "wcfI", check the answer and run the
// update in mode 1. The closing message (kBootFinishedOk/kBootFinishedError) is the caller's.
struct CommandLineFlashRequest {
    std::string portName;
    uint32_t portNumber = 0;
    uint32_t baud = 0;  // 0: 57600 (generation 1) or 115200 (generation 2)
    uint32_t deviceType = 0;
    std::string fileName;
    UnidentifiedPolicy unidentified = UnidentifiedPolicy::Ask;
    std::optional<bool> acceptBeyondLastPage;
    int64_t waitLimitMs = 0;  // how long to wait for the device's first byte; 0 for ever
    Pacing pacing = Pacing::Classic;
};
enum class CommandLineFlashStatus {
    Done,         // the update ran (see result.ok)
    PortFailed,   // the port could not be opened (message shown)
    NoDevice,     // no first byte within the wait limit
    WrongDevice,  // the answer to "wcfI" lacked the generation's text (message shown)
    Cancelled,    // cancelled while waiting
};
CommandLineFlashStatus RunCommandLineFlash(const CommandLineFlashRequest& request, Ui& ui,
                                           Clock& clock, BootLinkResult& result);

// The update record of step 1: the firmware file's name (without folder, at most 96
// characters) and the local date and time, written into the structure "HW_INFO" (or else
// "HW_INFO1"; names compared in upper case). Byte positions inside the structure of length L:
//   bytes L-7 … L-1: day, month, year high byte, year low byte, hour, minute, second (the
//                    place where loading a configuration file stamps "HW_INFO1");
//   bytes 8 … L-8:   the file name, zero-padded, cut to the room there (at most 96);
//   bytes 0 … 7:     untouched (loading a configuration file stamps "HW_INFO" there).
// A structure shorter than 16 bytes has no room for it. Returns the structure stamped, or
// null when there is none (nothing changed then).
inline constexpr size_t kUpdateRecordNameMax = 96;
inline constexpr size_t kUpdateRecordMinLength = 16;
DeviceStructure* StampUpdateRecord(std::vector<DeviceStructure>& structures,
                                   const std::string& firmwareFile, const LocalStamp& when);
// The same for the blocks a converter of the single-byte protocol was given, by their item names.
SingleByteBlock* StampUpdateRecord(std::vector<SingleByteBlock>& blocks,
                                   const std::string& firmwareFile, const LocalStamp& when);

// Step 1 against a controller reached over the command set: stamps its configuration and
// writes it (normal write mode, no restart). True when there was nothing to stamp or the
// write succeeded.
bool RecordUpdateInConfiguration(Link& link, ControllerConfig& controller,
                                 const std::string& firmwareFile, Ui* ui, Clock* clock,
                                 std::optional<LocalStamp> when = std::nullopt);

}  // namespace tav
