/*
 * Runs a firmware update through the serial bootloader, from the bare protocol steps up to a whole
 * run and the command-line entry. CBootLink carries out each step (echoed letters, identification,
 * erase, address, page data, CRC check, commit, finish) and keeps the link error flag and code
 * inside the CHexData it was given. BootRun::run calls these steps in a fixed order: record the
 * update, load and vet the file, open and wake the port, identify, erase, then a per-page state
 * machine, and finally send 'z'. RunCommandLineFlash opens the port, waits for the freshly powered
 * device, checks its greeting and then hands the port to the same run. The update-record helpers
 * stamp the file name and time into an "HW_INFO" structure and write the configuration back.
 */
#include "firmware/boot_link.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "common/crc.h"
#include "common/progress.h"
#include "common/strformat.h"
#include "common/trace.h"
#include "firmware/page_flash.h"
#include "link/serial.h"

namespace tav {

namespace {

// Capacity of one generation-2 read; bytes beyond it stay in the port for the next read.
constexpr size_t kGen2AnswerMax = 260;
constexpr int kEchoAttempts = 5;
constexpr int kIdentAttempts = 3;
// A check round repeats up to three exchanges, so with kMaxPageCheckRounds = 8 one page can see up
// to 24 'A' or 'D' exchanges before the run gives up.
constexpr int kCheckAttempts = 3;
// 30 steps × 100 ms give a fixed 3 s erase wait; the 30 steps also occupy the first 30 positions
// of the progress bar.
constexpr int kEraseSteps = 30;
constexpr int kEraseStepMs = 100;
// The page loop in BootRun::run stops once five of its steps have begun with the error flag
// already set.
constexpr int kErrorStepsToStop = 5;  // steps begun with the link error flag set

bool contains(const std::vector<uint8_t>& answer, std::string_view text) {
    // An empty pattern matches any answer, including an empty one.
    if (text.empty()) return true;
    return std::search(answer.begin(), answer.end(), text.begin(), text.end()) != answer.end();
}

bool contains(const std::string& answer, std::string_view text) {
    return answer.find(text) != std::string::npos;
}

std::string upper(std::string s) {
    // The cast to unsigned char keeps bytes above 127 inside the range that toupper accepts.
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int generationOf(uint32_t deviceType) {
    // Device types from 0x2000000 upward are generation 2; all lower types are generation 1.
    return deviceType >= kBootGeneration2Type ? 2 : 1;
}

}  // namespace

// Splits the page's byte offset at 64 KiB. With the 256-byte pages implied by 480 pages in 120 KB,
// page 300 is 76800 = 0x12C00, sent as address 0x2C00 in bank 1. Page 479 gives 0xDF00 in bank 1,
// so the subtraction always fits in 16 bits.
BootPageAddress BootAddressOfPage(int page) {
    const uint32_t a = uint32_t(page) * uint32_t(kFlashPageBytes);
    if (a >= 0x10000) return {uint16_t(a - 0x10000), 1};
    return {uint16_t(a), 0};
}

bool BootAddressAnswerOk(int generation, const std::vector<uint8_t>& answer, uint16_t address) {
    if (generation == 1) {
        if (answer.size() < 4) return false;
        // The answer must end with exactly these upper-case digits; for example, address 0x2C00
        // needs an answer ending in "2C00".
        const std::string digits = strformat("%4.4X", unsigned(address));
        return std::equal(digits.begin(), digits.end(), answer.end() - 4);
    }
    if (answer.size() < 2) return false;
    // Generation 2 reads the last two bytes as big-endian, so any leading bytes are ignored.
    return uint16_t(answer[answer.size() - 2] << 8 | answer.back()) == address;
}

bool BootCrcAnswerOk(int generation, const std::vector<uint8_t>& answer, uint16_t crc) {
    // Unlike the address check, the digits may appear anywhere in a generation-1 answer.
    if (generation == 1) return contains(answer, strformat("%4.4X", unsigned(crc)));
    if (answer.size() < 2) return false;
    return uint16_t(answer[answer.size() - 2] << 8 | answer.back()) == crc;
}

// True only for generation 2 with at least three bytes; a wrong two-byte answer, or any
// generation-1 answer, never raises the message box.
bool BootLongWrongAnswer(int generation, const std::vector<uint8_t>& answer, uint16_t expected) {
    return generation == 2 && answer.size() > 2 &&
           uint16_t(answer[answer.size() - 2] << 8 | answer.back()) != expected;
}

// Bytes equal to 0xFF count as empty. The result is the image offset of the first other byte at or
// beyond page 480, or nullopt when the image ends before that offset or holds only 0xFF there.
std::optional<uint32_t> BootDataBeyondLastPage(const CHexData& hex) {
    const size_t from = size_t(kBootPageCount) * kFlashPageBytes;
    if (hex.m_Image.size() <= from) return std::nullopt;
    const auto it = std::find_if(hex.m_Image.begin() + long(from), hex.m_Image.end(),
                                 [](uint8_t b) { return b != 0xFF; });
    if (it == hex.m_Image.end()) return std::nullopt;
    return uint32_t(it - hex.m_Image.begin());
}

int ReopenPort(CSerial& port, uint32_t baud, Ui& ui) {
    port.Close();
    port.SetBaudRate(baud);
    // On failure the port stays closed and the caller is expected to end the run.
    if (!port.Open(30)) {
        ui.message(kBootPortBusy, {}, Icon::Stop);
        return 0;
    }
    port.SetRts(true);
    return 1;
}

void SendWakeUp(CSerial& port, Clock& clock) {
    // The 1 ms pauses send each letter on its own, with a pause after the last one too.
    for (char c : {'w', 'c', 'f'}) {
        clock.sleepMs(1);
        port.SendByte(uint8_t(c));
    }
    clock.sleepMs(1);
}

// --- the dialogue ----------------------------------------------------------------------------

CBootLink::CBootLink(CHexData& hex, CSerial& port, uint32_t deviceType, Ui& ui, Clock& clock,
                     Pacing pacing)
    : m_Hex(hex),
      m_Port(port),
      m_nGeneration(generationOf(deviceType)),
      m_Ui(ui),
      m_Clock(clock),
      m_Pacing(pacing) {
    // From here on the CHexData refers to this port.
    m_Hex.m_pSerial = &port;
}

void CBootLink::setLinkError(int code) {
    // The first failure names the run's error; later ones follow from it.
    if (!m_Hex.m_nLinkError) m_Hex.m_nLinkErrorCode = code;
    // The flag stays set for the rest of the run; nothing in this file clears it.
    m_Hex.m_nLinkError = 1;
}

std::vector<uint8_t> CBootLink::receiveAnswer() {
    if (m_nGeneration == 1) {
        std::string s;
        // Generation 1 answers in text, so the answer is read as a string and turned into bytes.
        m_Port.Receive(s);
        return {s.begin(), s.end()};
    }
    std::vector<uint8_t> buffer(kGen2AnswerMax, 0);
    const size_t n = m_Port.Receive(buffer.data(), buffer.size());
    // The count the port reports is clamped, so the buffer can never grow past its capacity.
    buffer.resize(std::min(n, buffer.size()));
    return buffer;
}

// Classic pacing sends the letter, sleeps waitMs and reads once. Responsive pacing polls every 1
// ms until `whole` accepts the collected bytes or the budget runs out. For example, a 40 ms wait
// with a 50 ms port time-out gives a 90 ms budget.
std::vector<uint8_t> CBootLink::exchange(
    char letter, int waitMs, const std::function<bool(const std::vector<uint8_t>&)>& whole) {
    m_Port.SendByte(uint8_t(letter));
    if (m_Pacing == Pacing::Classic) {
        m_Clock.sleepMs(waitMs);
        return receiveAnswer();
    }
    // Short reads while the budget lasts; what arrives is collected.
    const uint32_t timeout = m_Port.GetTimeouts();
    // A 1 ms time-out keeps each poll short, so the loop can notice a complete answer early.
    m_Port.SetTimeouts(1);
    const double until = m_Clock.nowMs() + waitMs + timeout;
    std::vector<uint8_t> answer;
    for (;;) {
        m_Clock.sleepMs(1);
        const std::vector<uint8_t> part = receiveAnswer();
        answer.insert(answer.end(), part.begin(), part.end());
        if (whole(answer) || m_Clock.nowMs() >= until) break;
    }
    // The original time-out is restored for later reads.
    m_Port.SetTimeouts(timeout);
    return answer;
}

bool CBootLink::sendBytes(const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes)
        if (m_Port.SendByte(b) != 1) return false;
    return true;
}

bool CBootLink::sendText(const std::string& text) {
    return sendBytes(std::vector<uint8_t>(text.begin(), text.end()));
}

// An echo counts when the letter appears anywhere in the answer. After five failed exchanges the
// code is kBootErrorEcho, unless an earlier error already set the run's code.
int CBootLink::SendCharEcho(char c) {
    const auto echoed = [c](const std::vector<uint8_t>& a) {
        return std::find(a.begin(), a.end(), uint8_t(c)) != a.end();
    };
    for (int attempt = 0; attempt < kEchoAttempts; ++attempt)
        if (echoed(exchange(c, 10, echoed))) return 1;
    trace::write(strformat("Bootloader: no echo of '%c'\n", c));
    setLinkError(kBootErrorEcho);
    return 0;
}

// The whole answer that contained the identification text is kept as m_IdentText; three failed 'I'
// exchanges set kBootErrorIdent.
int CBootLink::SendIdentification() {
    const char* ident = m_nGeneration == 1 ? kBootIdentGen1 : kBootIdentGen2;
    const auto known = [ident](const std::vector<uint8_t>& a) { return contains(a, ident); };
    for (int attempt = 0; attempt < kIdentAttempts; ++attempt) {
        const std::vector<uint8_t> answer = exchange('I', 20, known);
        if (known(answer)) {
            m_Hex.m_IdentText.assign(answer.begin(), answer.end());
            return 1;
        }
    }
    setLinkError(kBootErrorIdent);
    return 0;
}

int CBootLink::EraseDevice() {
    // The full erase wait follows even when the 'e' was not echoed; the result only reports the
    // echo.
    const int ok = SendCharEcho('e');
    for (int step = 0; step < kEraseSteps; ++step) {
        m_Clock.sleepMs(kEraseStepMs);
        if (onEraseStep) onEraseStep(step);
    }
    return ok;
}

// Generation 1 sends an echoed 'a', then the address as four upper-case hex digits plus the bank
// digit (for example "2C001"). Generation 2 sends 'a', the high byte, the low byte and the bank
// with no echo check. Either way the bootloader's confirmation is read later by CheckAddress.
int CBootLink::SendAddress(int page) {
    const BootPageAddress a = BootAddressOfPage(page);
    if (m_nGeneration == 1) {
        if (!SendCharEcho('a')) return 0;
        return sendText(strformat("%4.4X", unsigned(a.address)) + (a.bank ? "1" : "0")) ? 1 : 0;
    }
    return sendBytes({'a', uint8_t(a.address >> 8), uint8_t(a.address & 0xFF), a.bank}) ? 1 : 0;
}

// Does not set the link error itself: the caller counts failed rounds and sets kBootErrorAddress.
// The generation-2 message box is shared with CheckPage and shown at most once per CBootLink.
int CBootLink::CheckAddress(int page) {
    const uint16_t address = BootAddressOfPage(page).address;
    const auto ok = [this, address](const std::vector<uint8_t>& a) {
        return BootAddressAnswerOk(m_nGeneration, a, address);
    };
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        const std::vector<uint8_t> answer = exchange('A', 40, ok);
        if (ok(answer)) return 1;
        if (BootLongWrongAnswer(m_nGeneration, answer, address)) {
            trace::write(strformat("Bootloader: page %d, address not confirmed\n", page));
            if (!m_bLongAnswerShown) m_Ui.message(kBootAddressError, {}, Icon::Exclamation);
            m_bLongAnswerShown = true;
        }
    }
    return 0;
}

// After an echoed 'b', generation 1 sends the page as two upper-case hex characters per byte,
// which doubles its length; generation 2 sends the raw bytes.
int CBootLink::SendPage(int page) {
    if (!SendCharEcho('b')) return 0;
    const uint8_t* data = m_Hex.page(page);
    std::vector<uint8_t> bytes(data, data + kFlashPageBytes);
    if (m_nGeneration == 1) {
        std::string text;
        text.reserve(2 * kFlashPageBytes);
        for (size_t i = 0; i < kFlashPageBytes; ++i) text += strformat("%2.2X", unsigned(data[i]));
        bytes.assign(text.begin(), text.end());
    }
    // At 115200 baud a 256-byte page takes 256 × 10 × 1000 / 115200 = 22 ms on the wire, so the
    // wait below is 23 ms; a port that reports baud 0 skips the wait.
    const bool sent = sendBytes(bytes);
    // A write returns once the bytes are queued; the page is on the line for 10 bits a byte
    // more (89 ms in generation 1), and the bootloader cannot answer 'D' before it has it all.
    if (const uint32_t baud = m_Port.GetBaudRate())
        m_Clock.sleepMs(int64_t(bytes.size() * 10 * 1000 / baud) + 1);
    return sent ? 1 : 0;
}

int CBootLink::CheckPage(int page) {
    // The CRC covers the raw page bytes from the image, not the hex text sent in generation 1.
    const uint16_t crc = crc16Xmodem(m_Hex.page(page), kFlashPageBytes);
    const auto ok = [this, crc](const std::vector<uint8_t>& a) {
        return BootCrcAnswerOk(m_nGeneration, a, crc);
    };
    for (int attempt = 0; attempt < kCheckAttempts; ++attempt) {
        const std::vector<uint8_t> answer = exchange('D', 30, ok);
        if (ok(answer)) return 1;
        if (BootLongWrongAnswer(m_nGeneration, answer, crc)) {
            trace::write(strformat("Bootloader: page %d, CRC not confirmed\n", page));
            if (!m_bLongAnswerShown) m_Ui.message(kBootCrcError, {}, Icon::Exclamation);
            m_bLongAnswerShown = true;
        }
    }
    return 0;
}

int CBootLink::CommitPage() {
    // Run only calls this after the page's CRC was confirmed.
    return SendCharEcho('C');
}

int CBootLink::FinishLink() {
    // The 'z' is not echoed, so success means only that the byte was accepted for sending.
    return m_Port.SendByte('z') == 1 ? 1 : 0;
}

// --- one update ------------------------------------------------------------------------------

namespace {

// One update run: it owns the parsed image and the list of pages to send, and it writes into the
// caller's result as it goes. run() is meant to be called once.
class BootRun {
public:
    BootRun(const BootLinkRequest& request, Ui& ui, Clock& clock, BootLinkResult& result)
        : m_Req(request), m_Ui(ui), m_Clock(clock), m_R(result) {}

    int run();

private:
    // Returns 0 so that callers can write `return fail(...)`.
    int fail(std::string why) {
        m_R.failure = std::move(why);
        m_R.ok = 0;
        return 0;
    }
    bool loadFile();
    bool acceptFirmware(int generation);
    void showProgress(int done, int total);

    const BootLinkRequest& m_Req;
    Ui& m_Ui;
    Clock& m_Clock;
    BootLinkResult& m_R;
    CHexData m_Hex;
    std::vector<int> m_Pages;
    double m_UploadStartMs = 0;
};

bool BootRun::loadFile() {
    std::string name = m_Req.fileName;
    int kind = 0, replaced = 0;
    // A parse failure leaves m_R.failure empty, and run then reports kStepParse.
    if (!m_Hex._ParseHexFile_(name, kind, replaced, -1, m_Ui)) return false;
    // The link sends the pages the HEX reader marked; a binary image has none, and flashing
    // nothing must not count as an update.
    if (kind != kKindHex && kind != kKindImt) {
        m_Ui.message(kBootOnlyHex, {}, Icon::Stop);
        m_R.failure = kBootOnlyHex;
        return false;
    }
    // Pages from 480 up are left out here; the question below decides whether the file is still
    // accepted without them.
    for (int n : m_Hex.usedPages(false))
        if (n < kBootPageCount) m_Pages.push_back(n);
    if (m_Pages.empty()) {
        m_Ui.message(kNoPageFound, {}, Icon::Stop);
        m_R.failure = kNoPageFound;
        return false;
    }
    if (const auto beyond = BootDataBeyondLastPage(m_Hex)) {
        const std::string question = strformat(kBootBeyondLastPageFormat, *beyond);
        // An answer given in the request takes precedence over the question; when the file is
        // refused, the question text becomes the failure.
        const bool accept =
            m_Req.acceptBeyondLastPage.has_value()
                ? *m_Req.acceptBeyondLastPage
                : m_Ui.message(question, {}, Icon::Question, Buttons::YesNo) == Answer::Yes;
        if (!accept) {
            m_R.failure = question;
            return false;
        }
    }
    return true;
}

bool BootRun::acceptFirmware(int generation) {
    // Identified firmware always passes. In the update manager, unidentified generation-2 firmware
    // is refused outright before any policy is consulted.
    if (m_Hex.identified()) return true;
    if (m_Req.mode != kBootModeCommandLine && generation == 2) {
        m_Ui.message(kBootRefuseUnidentified, {}, Icon::Stop);
        m_R.failure = kBootRefuseUnidentified;
        return false;
    }
    switch (m_Req.unidentified) {
        case UnidentifiedPolicy::Accept:
            return true;
        case UnidentifiedPolicy::Refuse:
            m_R.failure = kBootAskUnidentified;
            return false;
        case UnidentifiedPolicy::Ask:
            break;
    }
    // The command-line question asks whether to abort, so only Yes refuses; the update-manager
    // question asks whether to update, so No and Cancel both refuse.
    if (m_Req.mode == kBootModeCommandLine) {
        if (m_Ui.message(kBootAskAbortUnidentified, {}, Icon::Question, Buttons::YesNo) !=
            Answer::Yes)
            return true;
        m_R.failure = kBootAskAbortUnidentified;
        return false;
    }
    if (m_Ui.message(kBootAskUnidentified, {}, Icon::Question, Buttons::YesNoCancel) == Answer::Yes)
        return true;
    m_R.failure = kBootAskUnidentified;
    return false;
}

// The position is offset by the 30 erase steps. The time left is elapsed × remaining / done: for
// example, 10 of 40 pages in 5 s leave 15 s. Before the first page it shows "?".
void BootRun::showProgress(int done, int total) {
    const double seconds = (m_Clock.nowMs() - m_UploadStartMs) / 1000.0;
    const double kib = double(m_R.bytesWritten) / 1024.0;
    const double rate = seconds > 0 ? kib / seconds : 0;
    const double left = done > 0 ? seconds * double(total - done) / double(done) : -1.0;
    m_Ui.progress(done + kEraseSteps,
                  strformat("%d/%d pages, %.1f KiB/s, %s left", done, total, rate,
                            left < 0 ? "?" : ProgressMeter::formatDuration(left).c_str()));
}

int BootRun::run() {
    const double start = m_Clock.nowMs();
    const int generation = generationOf(m_Req.deviceType);
    // Clears whatever an earlier run left in a result the caller reuses.
    m_R = BootLinkResult{};

    // 1. The update record in the device's configuration comes first.
    if (m_Req.recordUpdate && !m_Req.recordUpdate(m_Req.fileName))
        return fail("the update could not be recorded in the device's configuration");
    // 2./3. The file, and whether this is a firmware we may flash.
    if (!loadFile()) return fail(m_R.failure.empty() ? kStepParse : m_R.failure);
    // Every check of the file happens before the port is touched, so a refused file sends nothing.
    if (!acceptFirmware(generation)) return fail(m_R.failure);
    m_R.pagesPlanned = int(m_Pages.size());

    // 4./5. The port at the link's rate, the bootloader woken.
    std::unique_ptr<CSerial> own;
    // A port handed in is reopened but not closed here; only a port opened by this run is closed
    // at the end.
    CSerial* port = m_Req.port;
    if (!port) {
        own = std::make_unique<CSerial>(m_Req.portName, 0, m_Req.baud);
        port = own.get();
        // A port handed in keeps its owner's Ui: ours may be gone before the port is.
        port->setUi(&m_Ui);
    }
    // closeOwn is declared after `own`, so on every return the port is closed before the
    // unique_ptr deletes it.
    struct CloseOwn {
        CSerial* p;
        ~CloseOwn() {
            if (p) p->Close();
        }
    } closeOwn{own.get()};
    // The application hears the wake-up at the connection's rate; a generation-1 bootloader
    // then listens at its own.
    if (!ReopenPort(*port, m_Req.baud, m_Ui)) return fail(kBootPortBusy);
    SendWakeUp(*port, m_Clock);
    // A generation-1 port is reopened only when the connection's rate differs from 57600;
    // generation 2 stays at the connection's rate.
    if (generation == 1 && m_Req.baud != kBootBaudGen1 && !ReopenPort(*port, kBootBaudGen1, m_Ui))
        return fail(kBootPortBusy);
    CBootLink link(m_Hex, *port, m_Req.deviceType, m_Ui, m_Clock, m_Req.pacing);
    // Reads from here on use a 50 ms time-out, which responsive pacing adds to each wait budget;
    // the second wake-up reaches the bootloader at its own rate.
    port->SetTimeouts(50);
    SendWakeUp(*port, m_Clock);

    // 6. Who answers.
    auto commError = [&] {
        // Used for every link failure after the wake-up, so each one reports the first error code
        // of the run.
        m_R.errorCode = link.linkErrorCode();
        m_Ui.message(strformat(kBootCommErrorFormat, link.linkErrorCode()), {}, Icon::Stop);
        m_R.seconds = (m_Clock.nowMs() - start) / 1000.0;
        return fail(strformat(kBootCommErrorFormat, link.linkErrorCode()));
    };
    if (!link.SendIdentification()) {
        trace::write("Dectect FALSE\n");
        return commError();
    }

    // 7./8. Erase with its fixed wait.
    const int total = int(m_Pages.size());
    // Range total + 30: erase steps fill positions 0 to 29, and pages follow from 30.
    m_Ui.progressBegin("Flash", total + kEraseSteps);
    link.onEraseStep = [this](int step) { m_Ui.progress(step, "Erase"); };
    link.EraseDevice();
    port->SetRts(false);
    // The upload clock starts after the erase, so uploadSeconds and the rate leave out the 3 s
    // wait.
    m_UploadStartMs = m_Clock.nowMs();
    if (link.linkError()) {
        m_Ui.progressEnd();
        return commError();
    }

    // 9. The pages, each through address, data and CRC check.
    size_t index = 0;
    int state = 0;
    int errorSteps = 0;
    int rounds = 0;  // failed checks of the current page
    bool cancelled = false;
    while (index < m_Pages.size()) {
        // Step failures such as a missing echo do not stop the loop at once; it ends on the fifth
        // step begun with the flag set.
        if (link.linkError() && ++errorSteps >= kErrorStepsToStop) break;
        const int page = m_Pages[index];
        showProgress(m_R.pagesWritten, total);
        if (state == 0) {
            // A cancel is honoured only before a page's first address, never halfway through a
            // page or its retries.
            if (rounds == 0 && m_Ui.cancelled()) {
                cancelled = true;
                break;
            }
            link.SendAddress(page);
            state = 1;
        } else if (state == 1) {
            if (link.CheckAddress(page)) {
                link.SendPage(page);
                state = 2;
            } else {
                ++m_R.checkRetries;
                if (++rounds >= kMaxPageCheckRounds) {
                    link.setLinkError(kBootErrorAddress);
                    break;
                }
                state = 0;
            }
        } else {
            if (link.CheckPage(page)) {
                link.CommitPage();
                m_Clock.sleepMs(20);
                // A page committed after an earlier error still advances the index but is not
                // counted as written.
                if (!link.linkError()) {
                    ++m_R.pagesWritten;
                    m_R.bytesWritten += int64_t(kFlashPageBytes);
                }
                ++index;
                rounds = 0;
                state = 0;
            } else {
                ++m_R.checkRetries;
                if (++rounds >= kMaxPageCheckRounds) {
                    link.setLinkError(kBootErrorCrc);
                    break;
                }
                state = 1;
            }
        }
    }
    // Measured on every path, including failures.
    m_R.uploadSeconds = (m_Clock.nowMs() - m_UploadStartMs) / 1000.0;
    if (!cancelled && !link.linkError()) showProgress(m_R.pagesWritten, total);
    m_Ui.progressEnd();

    // 10./11. The end: the new firmware starts only when every page is in.
    if (cancelled) {
        // The bootloader keeps waiting; a second run completes the update.
        m_R.cancelled = true;
        m_R.seconds = (m_Clock.nowMs() - start) / 1000.0;
        return fail(kBootCancelled);
    }
    // Any error or unsent page ends the run without 'z', so the bootloader never starts an
    // incomplete firmware.
    if (link.linkError() || index < m_Pages.size()) {
        if (!link.linkError()) link.setLinkError(kBootErrorEcho);
        return commError();
    }
    link.FinishLink();
    // Closing a port purges what it has not sent yet: let the 'z' leave first.
    m_Clock.sleepMs(20);
    m_R.seconds = (m_Clock.nowMs() - start) / 1000.0;
    m_R.ok = 1;
    return 1;
}

}  // namespace

int UpdateViaBootloader(const BootLinkRequest& request, Ui& ui, Clock& clock,
                        BootLinkResult* result) {
    BootLinkResult local;
    // Without a result from the caller, a local one takes the details.
    BootLinkResult& r = result ? *result : local;
    BootRun run(request, ui, clock, r);
    return run.run();
}

CommandLineFlashStatus RunCommandLineFlash(const CommandLineFlashRequest& request, Ui& ui,
                                           Clock& clock, BootLinkResult& result) {
    result = BootLinkResult{};
    const int generation = generationOf(request.deviceType);
    // A request baud of 0 picks the generation's rate: 57600 or 115200.
    const uint32_t baud =
        request.baud ? request.baud : (generation == 2 ? kBootBaudGen2 : kBootBaudGen1);
    CSerial port(request.portName, request.portNumber, baud);
    port.setUi(&ui);
    if (!port.Open(50)) {
        const std::string text = strformat(kBootOpenFailedFormat, request.portName.c_str());
        ui.message(text, {}, Icon::Stop);
        result.failure = text;
        return CommandLineFlashStatus::PortFailed;
    }
    struct Closer {
        CSerial& p;
        // Closes the port on every return, including after the update has run through it.
        ~Closer() { p.Close(); }
    } closer{port};

    // The device says one byte when it is switched on in its bootloader.
    ui.progressBegin("Warten auf das Gerät (bitte einschalten)", 0);
    const double waitStart = clock.nowMs();
    for (;;) {
        if (ui.cancelled()) {
            ui.progressEnd();
            result.cancelled = true;
            result.failure = kBootCancelled;
            return CommandLineFlashStatus::Cancelled;
        }
        std::string got;
        port.Receive(got);
        // Only a single byte ends the wait; no bytes, or several, keep polling every 20 ms. A
        // waitLimitMs of 0 waits until the user cancels.
        if (got.size() == 1) break;
        if (request.waitLimitMs > 0 && clock.nowMs() - waitStart >= double(request.waitLimitMs)) {
            ui.progressEnd();
            result.failure = "the device did not answer";
            return CommandLineFlashStatus::NoDevice;
        }
        clock.sleepMs(20);
    }
    ui.progressEnd();

    // The wake letters and 'I' go out together, then a single read after 20 ms must contain the
    // generation's start text.
    for (char c : {'w', 'c', 'f', 'I'}) {
        clock.sleepMs(1);
        port.SendByte(uint8_t(c));
    }
    clock.sleepMs(20);
    std::string answer;
    port.Receive(answer);
    if (!contains(answer, generation == 2 ? kBootStartIdentGen2 : kBootStartIdentGen1)) {
        const char* text = generation == 2 ? kBootNoDeviceGen2 : kBootNoDeviceGen1;
        ui.message(text, {}, Icon::Stop);
        result.failure = text;
        return CommandLineFlashStatus::WrongDevice;
    }

    BootLinkRequest r;
    r.mode = kBootModeCommandLine;
    // Handing in the open port makes BootRun reopen it instead of opening its own. recordUpdate
    // stays empty, so this path never stamps a configuration.
    r.port = &port;
    r.portName = request.portName;
    r.baud = baud;
    r.deviceType = request.deviceType;
    r.fileName = request.fileName;
    r.unidentified = request.unidentified;
    r.acceptBeyondLastPage = request.acceptBeyondLastPage;
    r.pacing = request.pacing;
    UpdateViaBootloader(r, ui, clock, &result);
    // Done only means that the run took place; result.ok tells whether it succeeded.
    return CommandLineFlashStatus::Done;
}

// --- the update record -----------------------------------------------------------------------

namespace {

// "HW_INFO", else "HW_INFO1", with room for the record; null when there is none.
template <class Item>
Item* UpdateRecordHolder(std::vector<Item>& items) {
    // Every item is searched for "HW_INFO" before any item for "HW_INFO1"; items shorter than 16
    // bytes are skipped.
    for (const char* wanted : {"HW_INFO", "HW_INFO1"})
        for (auto& item : items)
            if (upper(item.name) == wanted && item.data.size() >= kUpdateRecordMinLength)
                return &item;
    return nullptr;
}

void StampUpdateRecordBytes(std::vector<uint8_t>& d, const std::string& firmwareFile,
                            const LocalStamp& when) {
    const size_t length = d.size();
    // With L = 40, room = min(25, 96) = 25: the name fills bytes 8 to 32 and the stamp bytes 33 to
    // 39. With the minimum L = 16, room is 1. The holder's length check keeps the subtraction from
    // wrapping.
    const size_t room = std::min(length - 8 - 7, kUpdateRecordNameMax);
    const std::string name = std::filesystem::path(firmwareFile).filename().string();
    // The old name is zeroed first, so a shorter new name leaves no tail behind.
    std::fill(d.begin() + 8, d.begin() + long(8 + room), uint8_t(0));
    std::copy_n(name.begin(), std::min(name.size(), room), d.begin() + 8);
    const size_t t = length - 7;
    d[t + 0] = uint8_t(when.day);
    d[t + 1] = uint8_t(when.month);
    // The year is stored big-endian.
    d[t + 2] = uint8_t(when.year >> 8);
    d[t + 3] = uint8_t(when.year & 0xFF);
    d[t + 4] = uint8_t(when.hour);
    d[t + 5] = uint8_t(when.minute);
    d[t + 6] = uint8_t(when.second);
}

}  // namespace

DeviceStructure* StampUpdateRecord(std::vector<DeviceStructure>& structures,
                                   const std::string& firmwareFile, const LocalStamp& when) {
    DeviceStructure* target = UpdateRecordHolder(structures);
    if (!target) return nullptr;
    StampUpdateRecordBytes(target->data, firmwareFile, when);
    // Marks the structure changed; the single-byte blocks below have no such flag here.
    target->modified = true;
    return target;
}

SingleByteBlock* StampUpdateRecord(std::vector<SingleByteBlock>& blocks,
                                   const std::string& firmwareFile, const LocalStamp& when) {
    SingleByteBlock* target = UpdateRecordHolder(blocks);
    if (target) StampUpdateRecordBytes(target->data, firmwareFile, when);
    return target;
}

bool RecordUpdateInConfiguration(Link& link, ControllerConfig& controller,
                                 const std::string& firmwareFile, Ui* ui, Clock* clock,
                                 std::optional<LocalStamp> when) {
    // With no holder nothing is written and the step counts as passed; without a `when`, the
    // current local time is used.
    if (!StampUpdateRecord(controller.structures, firmwareFile, when.value_or(LocalStamp::now())))
        return true;
    WriteOptions options;
    options.ui = ui;
    options.clock = clock;
    options.showProgress = false;
    options.restart = false;
    const WriteResult r = WriteConfiguration({WriteEntry{&controller, &link}}, options);
    // True only when the write reported no failed entry.
    return r.failed.empty();
}

}  // namespace tav
