/*
 * Drives a C16x controller through its bootstrap loader over a serial port: a HEX file is parsed
 * into a 48 KiB image, the port is opened and the controller reset, the baud-rate dialogue is run,
 * the marked flash sectors are erased and every marked 128-byte block is sent in runs, then a
 * verifier is loaded into XRAM to read the flash back. FlashC16x::Flash runs these steps in that
 * order and keeps its counters in m_Stats. Each frame goes through sendFrame, which also swallows
 * the echo on a one-wire line. SerialC16xLoader wraps one FlashC16x per call behind the C16xLoader
 * interface.
 */
#include "firmware/c16x_loader.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/strformat.h"
#include "link/serial.h"

namespace tav {

using namespace c16x;

namespace {

// Lines above 80 characters are refused in ParseC16xHex.
constexpr size_t kMaxLine = 80;
// Returned by download only when the user cancelled before the erase; Flash maps it to the
// cancelled message.
constexpr int kCodeCancelled = -1;
constexpr uint32_t kWriteTimeoutMs = 500;  // the longest frame takes 23 ms on the line

// Returns the value of one hex digit, either case, or -1 for any other character, which the parser
// turns into a refused line.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// True when any of the kBlockLength bytes starting at `first` is marked; blocks are always taken
// at region starts plus multiples of 128.
bool blockMarked(const C16xImage& image, uint32_t first) {
    const auto begin = image.marked.begin() + first;
    return std::find(begin, begin + kBlockLength, true) != begin + kBlockLength;
}

// Blocks of the download and verification, in ascending addresses.
int countBlocks(const C16xImage& image, bool flashOnly) {
    // The download counts every region, the verification only flash regions; Flash adds both
    // counts to size the progress bar.
    int n = 0;
    for (const Region& r : kRegions) {
        if (flashOnly && !r.flash) continue;
        for (uint32_t a = r.first; a < r.last; a += kBlockLength) n += blockMarked(image, a);
    }
    return n;
}

// Builds cmd, the head bytes, then `size` bytes of data (none when data is null), and appends the
// XOR of all of them. For example, a closing frame with N = 0 becomes 04 00 04.
std::vector<uint8_t> frameOf(uint8_t cmd, std::initializer_list<uint8_t> head, const uint8_t* data,
                             size_t size) {
    std::vector<uint8_t> f{cmd};
    f.insert(f.end(), head);
    if (data) f.insert(f.end(), data, data + size);
    f.push_back(xorOf(f.data(), f.size()));
    return f;
}

// Puts the 24-bit device address high byte first after the command, then the tail bytes and the
// XOR. For example, the verifier start at 0xE01E00 gives 01 E0 1E 00 and then 01^E0^1E^00 = 0xFF.
std::vector<uint8_t> addressFrame(uint8_t cmd, uint32_t device,
                                  std::initializer_list<uint8_t> tail) {
    std::vector<uint8_t> head{uint8_t(device >> 16), uint8_t(device >> 8), uint8_t(device)};
    head.insert(head.end(), tail);
    std::vector<uint8_t> f{cmd};
    f.insert(f.end(), head.begin(), head.end());
    f.push_back(xorOf(f.data(), f.size()));
    return f;
}

// Strips leading and trailing newlines from a message so it fits a message box, while the same
// text with its newlines still goes to the log.
std::string boxText(const char* text) {
    std::string s(text);
    while (!s.empty() && s.front() == '\n') s.erase(s.begin());
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

// ---- the file ------------------------------------------------------------------------------

bool C16xImage::anyMarked() const {
    return std::find(marked.begin(), marked.end(), true) != marked.end();
}

// True if any byte in a non-flash region is marked. Flash then skips the verification, because the
// verifier itself is placed in XRAM.
bool C16xImage::xram() const {
    for (const Region& r : kRegions)
        if (!r.flash && std::find(marked.begin() + r.first, marked.begin() + r.last + 1, true) !=
                            marked.begin() + r.last + 1)
            return true;
    return false;
}

// Bit n is set when any byte of sector n is marked. For example, data only at 0x1234 and 0x7000
// gives sectors 1 and 5, so the mask is 0x22.
uint32_t C16xImage::sectorMask() const {
    uint32_t mask = 0;
    for (size_t n = 0; n < kSectors.size(); ++n) {
        const auto first = marked.begin() + kSectors[n].first;
        const auto end = marked.begin() + kSectors[n].last + 1;
        if (std::find(first, end, true) != end) mask |= 1u << n;
    }
    return mask;
}

// Parses Intel HEX text into `image`, which is reset first. It returns kCodeOk or kCodeInputFile
// with `error` set, and `tooBig` tells an address past 0xBFFF apart from a malformed line.
int ParseC16xHex(std::string_view text, C16xImage& image, std::string& error, bool& tooBig) {
    tooBig = false;
    image = C16xImage{};
    int lineNo = 0;
    size_t pos = 0;
    auto refuse = [&](const std::string& why) {
        error = strformat(c16xtext::kBadLine, lineNo, why.c_str());
        return kCodeInputFile;
    };
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // A longer line would be cut and its rest read as a record of its own.
        if (line.size() > kMaxLine) return refuse("longer than 80 characters");
        if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
        if (line[0] != ':') return refuse("does not start with ':'");
        // A record has at least count, two address bytes, type and checksum: one colon plus five
        // bytes of two digits makes 11 characters, and the digits must come in pairs.
        if (line.size() < 11 || (line.size() - 1) % 2 != 0) return refuse("not a whole record");
        std::vector<uint8_t> bytes;
        for (size_t i = 1; i + 1 < line.size(); i += 2) {
            const int hi = hexDigit(line[i]), lo = hexDigit(line[i + 1]);
            if (hi < 0 || lo < 0) return refuse("not hexadecimal digits");
            bytes.push_back(uint8_t(hi << 4 | lo));
        }
        // Record layout is count, address high, address low, type, count data bytes, checksum, so
        // the total must be count + 5 bytes.
        const size_t count = bytes[0];
        if (bytes.size() != count + 5) return refuse("byte count does not match the record");
        // All bytes including the checksum must add to zero modulo 256. For ":00000001FF", 0x01 +
        // 0xFF = 0x100 gives 0.
        uint8_t sum = 0;
        for (uint8_t b : bytes) sum = uint8_t(sum + b);
        if (sum != 0) return refuse("checksum wrong");
        const uint32_t address = uint32_t(bytes[1]) << 8 | bytes[2];
        const uint8_t type = bytes[3];
        // An end record stops the parse, so any later lines are never read.
        if (type > 5) return refuse("unknown record type");
        if (type == 1) break;     // end of file
        // Extended segment and linear address records (types 2 to 5) are skipped, so every data
        // record's address is used as its bare 16 bits.
        if (type != 0) continue;  // 16-bit addresses are taken as they stand
        for (size_t i = 0; i < count; ++i) {
            const uint32_t a = address + uint32_t(i);
            // A single byte past the image refuses the whole file, even if earlier records were
            // already stored.
            if (a >= kImageSize) {
                tooBig = true;
                error = c16xtext::kTooBig;
                return kCodeInputFile;
            }
            image.data[a] = bytes[4 + i];
            image.marked[a] = true;
        }
    }
    if (!image.anyMarked()) {
        error = strformat(c16xtext::kBadLine, lineNo, "no data records in the file");
        return kCodeInputFile;
    }
    return kCodeOk;
}

// ---- the port ------------------------------------------------------------------------------

// The COM port at the loader's rate; reads wait on the clock, so that a simulated controller
// answers on virtual time.
class FlashC16x::Port {
public:
    Port(const std::string& name, Clock& clock) : m_Serial(name, 1, kLineBaud), m_Clock(clock) {}
    ~Port() { m_Serial.Close(); }

    bool open() { return m_Serial.Open(0) == 1; }
    CSerial& serial() { return m_Serial; }
    bool write(const uint8_t* bytes, size_t n) {
        m_Serial.SetTimeouts(kWriteTimeoutMs);
        return m_Serial.Send(bytes, n) == n;
    }
    bool write(const std::vector<uint8_t>& bytes) { return write(bytes.data(), bytes.size()); }
    // Up to `n` bytes, waiting at most `timeoutMs` for them all.
    size_t read(uint8_t* buffer, size_t n, int timeoutMs) {
        // Polls with a zero port timeout and sleeps 1 ms on the Clock between polls, so the
        // deadline is measured in the clock's time; it returns early once all n bytes arrived or
        // the port closed.
        const double end = m_Clock.nowMs() + timeoutMs;
        size_t got = 0;
        m_Serial.SetTimeouts(0);
        for (;;) {
            got += m_Serial.Receive(buffer + got, n - got);
            if (got >= n || !m_Serial.IsOpen() || m_Clock.nowMs() >= end) break;
            m_Clock.sleepMs(1);
        }
        return got;
    }

private:
    CSerial m_Serial;
    Clock& m_Clock;
};

// ---- the loader ----------------------------------------------------------------------------

FlashC16x::FlashC16x(std::string portName, Clock& clock, TextSink text, Ui& ui, C16xOptions options)
    : m_PortName(std::move(portName)),
      m_Clock(clock),
      m_Text(std::move(text)),
      m_Ui(ui),
      m_Options(std::move(options)) {}

FlashC16x::~FlashC16x() = default;

void FlashC16x::print(const std::string& text) {
    if (m_Text) m_Text(text);
}

// Logs the text, closes the progress bar, shows a stop box and closes the port. It always returns
// 1, which Flash returns as failure, while m_Stats.code keeps the detailed code.
int FlashC16x::fail(const char* text) {
    print(text);
    m_Ui.progressEnd();
    m_Ui.message(boxText(text), {}, Icon::Stop);
    m_Port.reset();
    return 1;
}

std::string FlashC16x::timeLine(const char* format) const {
    // The wall clock, as the line is for the technician's log: ctime's first 19 characters
    // and the milliseconds.
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char date[32];
    std::strftime(date, sizeof date, "%a %b %d %H:%M:%S %Y", &tm);
    return strformat(format, date, static_cast<unsigned short>(ms));
}

// Clamps to m_ProgressTotal, so a count past the planned total never overruns the bar.
void FlashC16x::progress(int64_t done) {
    m_Ui.progress(std::min(done, m_ProgressTotal));
}

bool FlashC16x::openAndReset() {
    // Lets the owner of the port close its own handle first, since the loader opens the same port
    // name itself.
    if (m_Options.releasePort) m_Options.releasePort();
    m_Port = std::make_unique<Port>(m_PortName, m_Clock);
    if (!m_Port->open()) return false;
    // RTS and DTR reset the controller into bootstrap mode; a port without modem lines (a
    // pseudo-terminal, a cable without them) counts as done.
    CSerial& s = m_Port->serial();
    // The pauses between the line changes give the controller time to see each one.
    m_Clock.sleepMs(10);
    if (!s.SetRts(true)) return false;
    m_Clock.sleepMs(15);
    if (!s.SetDtr(true)) return false;
    m_Clock.sleepMs(15);
    if (!s.SetDtr(false)) return false;
    m_Clock.sleepMs(15);
    if (!s.SetRts(false)) return false;
    m_Clock.busyWaitMs(5);
    return true;
}

bool FlashC16x::sendStartSequence() {
    CSerial& s = m_Port->serial();
    // Mode 1 is chosen when detectBaudRate found an echoing line; it goes into the start frame and
    // later selects the verifier image.
    const uint8_t mode = m_Stats.echo ? 1 : 0;
    // The bootstrap ROM measures the low time of a zero byte sent at half the rate.
    auto zeroAtHalfRate = [&] {
        if (!s.ApplyBaudRate(kLineBaud / 2)) return false;
        const uint8_t zero = 0;
        if (!m_Port->write(&zero, 1)) return false;
        m_Clock.busyWaitMs(kZeroPauseMs);
        return s.ApplyBaudRate(kLineBaud);
    };
    if (!zeroAtHalfRate()) return false;
    // For mode 0 the checksum adds 0x42 + 0x02 + 0x40 + 0 + 0x16 + 0 = 154, because 57600 / 100 =
    // 576 = 0x0240; mode 1 gives 155.
    const auto frame = startFrame(mode);
    std::vector<uint8_t> first{kAck};
    first.insert(first.end(), frame.begin(), frame.end());
    if (!m_Port->write(first)) return false;
    m_Clock.sleepMs(10);
    if (!zeroAtHalfRate()) return false;
    const uint8_t sync[] = {kAck, kSyncSecond};
    if (!m_Port->write(sync, 2)) return false;
    m_Clock.sleepMs(40);
    // On an echoing line the sent bytes come back first; the answer is the last nine bytes.
    const size_t echoed = m_Stats.echo ? 1 + first.size() + 1 + 2 : 0;
    std::vector<uint8_t> in(echoed + kStartAnswerLength);
    const size_t got = m_Port->read(in.data(), in.size(), m_Options.answerTimeoutMs);
    if (got < kStartAnswerLength) return false;
    // The second of the last nine bytes received must be 0x55. With an echo that skips 1 + 11 + 1
    // + 2 = 15 echoed bytes.
    return in[got - kStartAnswerLength + 1] == kAck;
}

// First sends the probe at the line rate. If a loader already runs it answers 0x55 and the start
// sequence is skipped, otherwise the full start sequence follows.
bool FlashC16x::detectBaudRate() {
    CSerial& s = m_Port->serial();
    if (!s.ApplyBaudRate(kLineBaud)) return false;
    s.Purge();
    if (!m_Port->write(&kProbe, 1)) return false;
    uint8_t b = 0;
    size_t got = m_Port->read(&b, 1, m_Options.answerTimeoutMs);
    // Getting the probe itself back means the line echoes; this sets m_Stats.echo for every later
    // frame, and the real answer is the next byte.
    if (got == 1 && b == kProbe) {
        m_Stats.echo = true;
        got = m_Port->read(&b, 1, m_Options.answerTimeoutMs);
    }
    if (got == 1 && b == kAck) {
        m_Stats.loaderWasRunning = true;
        return true;
    }
    m_Stats.loaderWasRunning = false;
    // The wait and purge drop any late or stray answer to the probe before the start sequence goes
    // out.
    m_Clock.sleepMs(15);
    s.Purge();
    return sendStartSequence();
}

// Returns kCodeOk on 0x55. A failed write, a short echo or no answer within timeoutMs gives
// silentCode. A zero answer gives kCodeNoAnswerData, and any other byte is returned as it is, so
// 0xFD reaches Flash as kCodeProtected.
int FlashC16x::sendFrame(const std::vector<uint8_t>& frame, int timeoutMs, int silentCode) {
    if (!m_Port->write(frame)) return silentCode;
    if (m_Stats.echo) {
        std::vector<uint8_t> echo(frame.size());
        if (m_Port->read(echo.data(), echo.size(), m_Options.answerTimeoutMs) != frame.size())
            return silentCode;
    }
    uint8_t answer = 0;
    if (m_Port->read(&answer, 1, timeoutMs) != 1) return silentCode;
    if (answer == kAck) return kCodeOk;
    if (answer == 0) return kCodeNoAnswerData;
    return answer;
}

// Logs a bank heading whenever the bank changes while walking the set bits in table order, then
// sends one erase frame with the mask high byte first. For example, sectors 4 and 5 give mask 0x30
// and the frame 02 00 00 00 30 32.
int FlashC16x::erase(uint32_t mask) {
    int bank = -1;
    for (size_t n = 0; n < kSectors.size(); ++n) {
        if (!(mask & (1u << n))) continue;
        if (kSectors[n].bank != bank) {
            bank = kSectors[n].bank;
            print(strformat(c16xtext::kErasingBank, bank));
        }
        print(strformat(c16xtext::kErasingSector, int(n)));
    }
    if (bank >= 0) print("\n");
    if (mask == 0) return kCodeOk;
    // The wait for the answer uses eraseTimeoutMs, which covers the erase time of the sectors.
    const auto frame = frameOf(
        kCmdErase, {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)},
        nullptr, 0);
    return sendFrame(frame, m_Options.eraseTimeoutMs, kCodeNoAnswerCommand);
}

// Sends each region as runs. A start frame opens a run at the first marked block, consecutive
// marked blocks follow as full data frames, and an empty closing frame ends the run at the next
// unmarked block or at the region's end.
int FlashC16x::download(const C16xImage& image) {
    m_Stats.eraseMask = image.sectorMask();
    // A cancel is taken up to here, while the flash is as it was. Once erased, the controller
    // has no firmware until the download ends, so the download runs to its end.
    if (m_Ui.cancelled()) {
        m_Stats.cancelled = true;
        return kCodeCancelled;
    }
    print(timeLine(c16xtext::kStartTime));
    if (const int code = erase(m_Stats.eraseMask)) return code;

    // Counts blocks sent, which also drives the progress bar from zero.
    int64_t done = 0;
    for (const Region& r : kRegions) {
        bool open = false;
        for (uint32_t a = r.first; a < r.last; a += kBlockLength) {
            if (!blockMarked(image, a)) {
                if (open) {
                    if (const int code = sendFrame(frameOf(kCmdClose, {0}, nullptr, 0),
                                                   m_Options.programTimeoutMs, kCodeNoAnswerData))
                        return code;
                    open = false;
                }
                continue;
            }
            if (!open) {
                // The device address keeps the block's offset in its region. For example, file
                // 0x4080 in the second region becomes 0xC04000 + 0x80 = 0xC04080.
                const uint32_t device = r.device + (a - r.first);
                if (const int code = sendFrame(addressFrame(kCmdStart, device, {}),
                                               m_Options.answerTimeoutMs, kCodeNoAnswerCommand))
                    return code;
                open = true;
                ++m_Stats.runs;
            }
            if (m_Options.verbose) print(strformat(c16xtext::kDownloadTo, a));
            // Unmarked bytes inside a marked block are sent as zero; verify later ignores them.
            std::array<uint8_t, kBlockLength> block{};
            for (size_t i = 0; i < kBlockLength; ++i)
                block[i] = image.marked[a + i] ? image.data[a + i] : 0;
            if (const int code = sendFrame(
                    frameOf(kCmdData, {uint8_t(kBlockLength)}, block.data(), block.size()),
                    m_Options.programTimeoutMs, kCodeNoAnswerData))
                return code;
            ++m_Stats.blocks;
            progress(++done);
        }
        if (open) {
            if (const int code = sendFrame(frameOf(kCmdClose, {0}, nullptr, 0),
                                           m_Options.programTimeoutMs, kCodeNoAnswerData))
                return code;
        }
    }
    print(timeLine(c16xtext::kFinishTime));
    return kCodeOk;
}

// Writes 6 × 32 + 24 = 216 bytes as one run at 0xE01E00, with the last piece carried by the
// closing frame.
int FlashC16x::downloadVerifier() {
    const auto image = verifierImage(m_Stats.echo ? 1 : 0);
    if (int code = sendFrame(addressFrame(kCmdStart, kVerifierAddress, {}),
                             m_Options.answerTimeoutMs, kCodeNoAnswerCommand))
        return code;
    for (size_t i = 0; i < kVerifierPieces; ++i) {
        if (int code = sendFrame(frameOf(kCmdData, {uint8_t(kVerifierPiece)},
                                         image.data() + i * kVerifierPiece, kVerifierPiece),
                                 m_Options.programTimeoutMs, kCodeNoAnswerData))
            return code;
    }
    return sendFrame(frameOf(kCmdClose, {uint8_t(kVerifierTail)},
                             image.data() + kVerifierPieces * kVerifierPiece, kVerifierTail),
                     m_Options.programTimeoutMs, kCodeNoAnswerData);
}

int FlashC16x::verify(const C16xImage& image) {
    // Progress carries on from the downloaded block count, so the bar reaches the total set by
    // Flash.
    int64_t done = m_Stats.blocks;
    int listed = 0;
    for (const Region& r : kRegions) {
        if (!r.flash) continue;
        for (uint32_t a = r.first; a < r.last; a += kBlockLength) {
            if (!blockMarked(image, a)) continue;
            const uint32_t device = r.device + (a - r.first);
            // The read frame asks for one block, 05 A2 A1 A0 80 X. After the 0x55 the verifier
            // sends 128 bytes and their XOR, which the next read collects as 129 bytes.
            const auto frame = addressFrame(kCmdRead, device, {uint8_t(kBlockLength)});
            if (sendFrame(frame, m_Options.answerTimeoutMs, kCodeNoAnswerCommand) != kCodeOk)
                return 1;
            std::array<uint8_t, kBlockLength + 1> in{};
            // A short read or a wrong XOR stops the verification at once with 1, without counting
            // differences.
            if (m_Port->read(in.data(), in.size(), m_Options.answerTimeoutMs) != in.size() ||
                xorOf(in.data(), kBlockLength) != in[kBlockLength])
                return 1;
            for (size_t i = 0; i < kBlockLength; ++i) {
                if (!image.marked[a + i] || in[i] == image.data[a + i]) continue;
                ++m_Stats.differences;
                // listed counts every difference, so after the loop listed minus the limit is the
                // number left unprinted.
                if (listed++ < m_Options.maxListedDifferences)
                    print(strformat(c16xtext::kDifference, a + uint32_t(i), in[i],
                                    image.data[a + i]));
            }
            progress(++done);
        }
    }
    if (listed > m_Options.maxListedDifferences)
        print(strformat(c16xtext::kMoreDifferences, listed - m_Options.maxListedDifferences));
    return m_Stats.differences ? 1 : 0;
}

int FlashC16x::loadFile(const std::string& hexFile, C16xImage& image) {
    std::ifstream in(hexFile, std::ios::binary);
    std::string error;
    if (!in) {
        print(strformat(c16xtext::kBadLine, 0, ("cannot open \"" + hexFile + "\"").c_str()));
        return kCodeInputFile;
    }
    // HEX text is small; anything far beyond the largest possible file is not one.
    constexpr std::streamsize kMaxText = 8 << 20;
    std::string text;
    // Asking for one byte more than the limit tells an 8 MiB file apart from a larger one: gcount
    // above 8388608 means too large.
    text.resize(size_t(kMaxText) + 1);
    in.read(text.data(), kMaxText + 1);
    text.resize(size_t(in.gcount()));
    if (text.size() > size_t(kMaxText)) {
        print(strformat(c16xtext::kBadLine, 0, "the file is far too large for HEX text"));
        return kCodeInputFile;
    }
    bool tooBig = false;
    const int code = ParseC16xHex(text, image, error, tooBig);
    if (code) print(error);
    return code;
}

// Returns 0 only when the download ended and, for flash-only images, the read-back matched. Every
// other path goes through fail and returns 1, with m_Stats.code holding the detailed code where
// one was set.
int FlashC16x::Flash(const std::string& hexFile) {
    m_Stats = {};
    // The file is checked before the controller is touched: a faulty file costs no reset.
    C16xImage image;
    m_Stats.code = loadFile(hexFile, image);
    if (m_Stats.code) return fail(c16xtext::kInputFile);
    // An image touching XRAM is only downloaded, since the verifier is written to XRAM too.
    const bool verifyAfter = !image.xram();
    m_ProgressTotal = countBlocks(image, false);
    if (verifyAfter) m_ProgressTotal += countBlocks(image, true);

    // 1: port and reset
    if (!openAndReset()) {
        m_Stats.code = kCodePortInit;
        return fail(c16xtext::kPortInit);
    }
    // 2: baud-rate detection
    m_Ui.progressBegin("C16x", m_ProgressTotal);
    progress(0);
    if (!detectBaudRate()) return fail(c16xtext::kAutobaud);
    // Remembered before the second detection overwrites loaderWasRunning.
    const bool started = !m_Stats.loaderWasRunning;

    // 3, 4: download
    m_Stats.code = download(image);
    if (m_Stats.code == kCodeCancelled) return fail(c16xtext::kCancelled);
    if (m_Stats.code == kCodeInputFile) return fail(c16xtext::kInputFile);
    if (m_Stats.code == kCodeProtected) return fail(c16xtext::kProtected);
    if (m_Stats.code) return fail(c16xtext::kDownloadProblem);

    // 5: verification
    if (!verifyAfter) {
        print(c16xtext::kXramNoVerify);
        m_Ui.progressEnd();
        m_Port.reset();
        return 0;
    }
    print(c16xtext::kToXram);
    if (const int code = downloadVerifier()) {
        m_Stats.code = code;
        return fail(c16xtext::kVerifierFailed);
    }
    // The verifier takes over the line; a controller that came out of its ROM needs longer.
    m_Clock.sleepMs(started ? 700 : 1);
    if (!detectBaudRate()) return fail(c16xtext::kAutobaudAgain);
    m_Stats.loaderWasRunning = !started;  // the verifier answers as a running loader
    C16xImage again;
    // The file is parsed again and compared with what was downloaded, and the verification reads
    // against the new parse.
    if (loadFile(hexFile, again) || again.data != image.data || again.marked != image.marked) {
        // The file changed under us: what is in flash can no longer be vouched for.
        return fail(c16xtext::kVerifyFailed);
    }
    if (verify(again)) return fail(c16xtext::kVerifyFailed);
    m_Stats.verified = true;
    m_Ui.progressEnd();
    m_Port.reset();
    return 0;
}

// ---- the seam of the page flashing ---------------------------------------------------------

namespace {

// Adapts FlashC16x to the C16xLoader interface, and returns 1 for success and 0 for failure
// instead of 0 and 1.
class SerialC16xLoader final : public C16xLoader {
public:
    SerialC16xLoader(std::string port, Clock& clock, TextSink text, C16xOptions options)
        : m_Port(std::move(port)),
          m_Clock(clock),
          m_Text(std::move(text)),
          m_Options(std::move(options)) {}
    int Flash(const std::string& fileName, CHexData&, Ui& ui) override {
        int ok = 0;
        {
            FlashC16x loader(m_Port, m_Clock, m_Text, ui, m_Options);
            // The inner scope destroys the loader, and with it closes its port, before restorePort
            // reopens the link's port.
            ok = loader.Flash(fileName) == 0 ? 1 : 0;
        }
        if (m_Options.restorePort) m_Options.restorePort();
        return ok;
    }

private:
    std::string m_Port;
    Clock& m_Clock;
    TextSink m_Text;
    C16xOptions m_Options;
};

}  // namespace

std::unique_ptr<C16xLoader> makeSerialC16xLoader(std::string portName, Clock& clock, TextSink text,
                                                 C16xOptions options) {
    return std::make_unique<SerialC16xLoader>(std::move(portName), clock, std::move(text),
                                              std::move(options));
}

std::unique_ptr<C16xLoader> makeConnectionC16xLoader(Link& link, std::string portName,
                                                     TextSink text, C16xOptions options) {
    // Both callbacks hold `link` by reference, so the link must outlive the returned loader; a
    // link without a serial object makes them do nothing.
    options.releasePort = [&link] {
        if (link.m_pSerial) link.m_pSerial->Close();
    };
    options.restorePort = [&link] {
        if (link.m_pSerial) link.m_pSerial->Open(50);
    };
    return makeSerialC16xLoader(std::move(portName), link.clock(), std::move(text),
                                std::move(options));
}

}  // namespace tav
