#pragma once
// The C16x (XC164) bootstrap loader: the controller is reset into its bootstrap mode with the
// modem lines, the baud rate is detected, the Intel HEX file is programmed sector by sector
// through the controller's loader dialogue and verified with a verifier placed in its XRAM.
// The frames of the dialogue are in c16x_frames.h.
//
// Texts about the download are written to a text sink (stdout in tavctl, the trace or a log
// in tavview); every error is also shown through the Ui with the stop icon. Nothing is
// retried: the first error ends the flashing, and the controller stays in bootstrap mode.
// The HEX file is checked before the controller is touched. A cancel (Ui::cancelled) is
// taken until the erase; after it the download runs to its end, as stopping then would leave
// the controller without firmware.
#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/ui.h"
#include "firmware/c16x_frames.h"
#include "firmware/page_flash.h"

namespace tav {

class CSerial;

using TextSink = std::function<void(const std::string&)>;

// Texts of the loader.
namespace c16xtext {
inline constexpr const char* kPortInit = "ERROR: COM Port initialization - quitting\n";
inline constexpr const char* kAutobaud =
    "ERROR: Autobaudrate detection - maybe no reset ? - quitting\n";
inline constexpr const char* kAutobaudAgain =
    "ERROR: Autobaudrate detection - maybe device not supported ? - quitting\n";
inline constexpr const char* kTooBig = "\nERROR: Hex-file is too big\n";
inline constexpr const char* kErasingBank = "\nErasing Flash Bank %d Sector: ";
inline constexpr const char* kErasingSector = "%d ";
inline constexpr const char* kDownloadTo = "Download to address %05X\n";
inline constexpr const char* kStartTime = "Start Download at time %.19s.%hu \n";
inline constexpr const char* kFinishTime = "Finish Download at time %.19s.%hu \n";
inline constexpr const char* kInputFile = "ERROR on the input file !! - quitting\n";
inline constexpr const char* kProtected = "ERROR: Flash is protected !!\n";
inline constexpr const char* kDownloadProblem = "ERROR: Hex download has problem - quitting\n";
inline constexpr const char* kXramNoVerify =
    "No Flash Verification is done - hex file contains XRAM DATA\n";
inline constexpr const char* kToXram = "\nDownloading code to XRAM to start verification mode...\n";
inline constexpr const char* kVerifierFailed =
    "ERROR: Error while downloading verifier code to XRAM - quitting\n";
inline constexpr const char* kDifference =
    "ERROR at address: %05X - Actual Data: %02X - Expected Data: %02X\n";
inline constexpr const char* kVerifyFailed = "ERROR: Verification procedure failed\n";
// Ours: why a HEX line was refused, and how many differences were not listed.
inline constexpr const char* kBadLine = "ERROR: hex file line %d: %s\n";
inline constexpr const char* kMoreDifferences = "... %d more differences\n";
inline constexpr const char* kCancelled =
    "Download cancelled before the erase - the flash is unchanged\n";
}  // namespace c16xtext

// The HEX file as the loader takes it: the bytes of the data records in the image of the
// addresses 0x0000 to 0xBFFF, with a mark per byte that the file sets.
struct C16xImage {
    std::vector<uint8_t> data = std::vector<uint8_t>(c16x::kImageSize, 0);
    std::vector<bool> marked = std::vector<bool>(c16x::kImageSize, false);
    bool anyMarked() const;
    bool xram() const;  // data in the XRAM region
    // Bit n set when sector n of the table holds a marked byte.
    uint32_t sectorMask() const;
};

// Reads HEX text line by line (at most 80 characters a line): only data records with at least
// one byte are placed. Every record is checked (':' start, hex digits, length, checksum)
// before anything is used. 0 on success; kCodeInputFile with `error` naming the line and the
// cause otherwise (`tooBig` set when a byte lies above 0xBFFF).
int ParseC16xHex(std::string_view text, C16xImage& image, std::string& error, bool& tooBig);

struct C16xOptions {
    bool verbose = false;  // "Download to address" per block
    // Called before the port is opened: the connection's own port object lets go of it.
    std::function<void()> releasePort;
    // Called by the seam (makeSerialC16xLoader) once the loader has closed the port again,
    // whatever the result: the connection takes its port back for the steps that follow.
    std::function<void()> restorePort;
    int answerTimeoutMs = 200;    // start, read and probe answers
    int programTimeoutMs = 1000;  // a data or closing frame
    int eraseTimeoutMs = 15000;   // the erase of every marked sector
    int maxListedDifferences = 32;
};

// What one run did (tests, reports).
struct C16xStats {
    int code = 0;  // result code of the download or verification (c16x::kCode...)
    bool echo = false;
    bool loaderWasRunning = false;
    uint32_t eraseMask = 0;
    int blocks = 0;
    int runs = 0;
    int differences = 0;
    bool verified = false;
    bool cancelled = false;  // the Ui asked to stop before the erase
};

class FlashC16x {
public:
    FlashC16x(std::string portName, Clock& clock, TextSink text, Ui& ui, C16xOptions options = {});
    ~FlashC16x();

    // 0 success, 1 failure.
    int Flash(const std::string& hexFile);
    const C16xStats& stats() const { return m_Stats; }

private:
    class Port;
    int fail(const char* text);
    void print(const std::string& text);
    bool openAndReset();
    bool detectBaudRate();
    bool sendStartSequence();
    int loadFile(const std::string& hexFile, C16xImage& image);
    int download(const C16xImage& image);
    int erase(uint32_t mask);
    int sendFrame(const std::vector<uint8_t>& frame, int timeoutMs, int silentCode);
    int sendRun(uint32_t device, const uint8_t* bytes, size_t size, bool closeWithData);
    int downloadVerifier();
    int verify(const C16xImage& image);
    std::string timeLine(const char* format) const;
    void progress(int64_t done);

    std::string m_PortName;
    Clock& m_Clock;
    TextSink m_Text;
    Ui& m_Ui;
    C16xOptions m_Options;
    std::unique_ptr<Port> m_Port;
    C16xStats m_Stats;
    int64_t m_ProgressTotal = 0;
};

// The seam of page_flash.h over a serial port: `portName` is the port of the device's
// connection; the options' releasePort and restorePort (may be empty) hand the port over
// from the connection's own port object and back. Flash returns 1 when the controller was
// flashed (and verified, unless the file holds XRAM data).
std::unique_ptr<C16xLoader> makeSerialC16xLoader(std::string portName, Clock& clock, TextSink text,
                                                 C16xOptions options = {});
// The same for a device's connection `link` on its serial port `portName`: the connection lends
// its port object's port for the load (releasePort and restorePort are set here) and paces the
// loader with its clock.
std::unique_ptr<C16xLoader> makeConnectionC16xLoader(Link& link, std::string portName,
                                                     TextSink text, C16xOptions options = {});

}  // namespace tav
