/*
 * Simulates a C16x controller's serial bootstrap. It starts in the ROM stage, which follows a
 * fixed start sequence and then answers with an identification. After that it is in the loader
 * stage, which gathers command frames to erase and program a flash window or write XRAM. Once a
 * known verifier image is loaded into XRAM, it switches to the verifier stage, which only allows
 * flash reads. onSerialBytes is the entry point and holds the mutex while it passes each byte to
 * romByte or loaderByte. loaderByte builds complete frames for frame(), and every reply goes
 * through answer(), which keeps reply times in order. The const accessors let callers inspect
 * flash, XRAM, erases, runs and counters under the same mutex.
 */
#include "tavsim/c16x_device.h"

#include <algorithm>

#include "firmware/c16x_frames.h"

namespace tavsim {

using namespace tav::c16x;

namespace {

// Device addresses from kFlashDevice up to kFlashDevice + kFlashSize (0xA000 = 40960 bytes) map
// onto m_flash by subtracting the base.
constexpr uint32_t kFlashDevice = 0xC00000;
constexpr uint32_t kFlashSize = 0xA000;

// The start sequence as the ROM follows it.
enum RomStep { kZero1, kSync1, kFrame, kZero2, kSync2, kSync3 };

// Bytes of the flash before anything is erased: the firmware of the last update.
uint8_t oldFirmware(uint32_t offset) {
    // offset * 7 + 3 cut to a byte (offset 1 → 10, offset 40 → 283 → 27), so erased bytes (0xFF)
    // stand out from untouched ones.
    return uint8_t(offset * 7 + 3);
}

}  // namespace

// Flash starts filled with the pattern and XRAM with zeros. With loaderRunning set, the ROM
// sequence is skipped entirely.
C16xDevice::C16xDevice(C16xModel model)
    : m_model(std::move(model)), m_flash(kFlashSize), m_xram(kXramSize, 0) {
    for (uint32_t i = 0; i < kFlashSize; ++i) m_flash[i] = oldFirmware(i);
    if (m_model.loaderRunning) m_stage = Stage::Loader;
}

// Clearing m_wrongUsed lets the one-shot wrong-reply fault fire again under the new faults.
void C16xDevice::setFaults(const C16xFaults& faults) {
    std::lock_guard lock(m_mutex);
    m_model.faults = faults;
    m_wrongUsed = false;
}

// Returns to the start of the ROM sequence and drops a half-built frame, the open run and the
// verifier. Flash, XRAM, erases, runs and counters are kept.
void C16xDevice::onHostReturned(uint64_t) {
    std::lock_guard lock(m_mutex);
    m_stage = Stage::Rom;
    m_romStep = kZero1;
    m_frame.clear();
    m_frameLength = 0;
    m_runNext.reset();
    m_verifier.reset();
}

// m_busyUntil never goes backwards, so a reply is never scheduled before an earlier one: a reply
// due at 101 while the device is busy until 600 goes out at 600. With the silent fault the reply
// is dropped and the busy time is left unchanged.
void C16xDevice::answer(Bytes bytes, uint64_t at, OutputQueue& out) {
    if (m_model.faults.silent) return;
    m_busyUntil = std::max(m_busyUntil, at);
    out.push(std::move(bytes), m_busyUntil);
}

void C16xDevice::onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                               OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    for (uint8_t b : in) {
        // The one wire carries the program's own byte back at once, ahead of any answer.
        if (m_model.echo) out.push({b}, std::max(m_busyUntil, nowMs));
        // Only a zero byte is understood at another rate (it stands for the half-rate byte).
        const bool atRate = baud == 0 || baud == m_model.baud;
        // In the ROM stage, a non-zero byte at the wrong rate restarts the sequence. In the loader
        // stages, such bytes are ignored.
        if (m_stage == Stage::Rom) {
            if (atRate || b == 0)
                romByte(b, nowMs, out);
            else
                m_romStep = kZero1;
        } else if (atRate) {
            loaderByte(b, nowMs, out);
        }
    }
}

// The sequence is: a zero, an acknowledge, a start frame of kStartFrameLength bytes, a zero, an
// acknowledge, then kSyncSecond. Any wrong byte goes back to waiting for the first zero.
void C16xDevice::romByte(uint8_t b, uint64_t now, OutputQueue& out) {
    switch (m_romStep) {
        case kZero1:
            if (b == 0) m_romStep = kSync1;
            return;
        case kSync1:
            // Further zeros keep waiting for the acknowledge.
            m_romStep = b == kAck ? kFrame : (b == 0 ? kSync1 : kZero1);
            m_startFrame.clear();
            return;
        case kFrame:
            m_startFrame.push_back(b);
            if (m_startFrame.size() < kStartFrameLength) return;
            // The check reads indexes 0, 1, 8 and 9, so kStartFrameLength must be at least 10.
            if (m_startFrame[0] != kStartOpen || m_startFrame[8] != kStartClose ||
                m_startFrame[1] != kStartCommand ||
                m_startFrame[9] != startChecksum(m_startFrame.data())) {
                m_romStep = kZero1;  // a broken start frame: the ROM waits for the next try
                return;
            }
            // The mode byte of the start frame is echoed back in the identification.
            m_mode = m_startFrame[4];
            m_romStep = kZero2;
            return;
        case kZero2:
            m_romStep = b == 0 ? kSync2 : kZero1;
            return;
        case kSync2:
            m_romStep = b == kAck ? kSync3 : kZero1;
            return;
        case kSync3:
            m_romStep = kZero1;
            if (b != kSyncSecond) return;
            {
                // Identification: board, acknowledge, chip, loader version, mode, XOR.
                Bytes id{kBoardId, kAck, 'X', 0x01, 0x64, 0x02, 0x00, m_mode, 0};
                id[8] = xorOf(id.data(), 8);
                answer(std::move(id), now + 5, out);
            }
            // The stage changes even when the silent fault suppresses the identification.
            m_stage = Stage::Loader;
            ++m_starts;
            return;
        default:
            m_romStep = kZero1;
    }
}

// The first byte of a frame sets its length. For data and close, the second byte is a count n and
// the frame is 2 + n + 1 bytes long: a count of 4 gives 7 bytes (command, count, 4 data bytes,
// checksum).
void C16xDevice::loaderByte(uint8_t b, uint64_t now, OutputQueue& out) {
    if (m_frame.empty()) {
        switch (b) {
            case kProbe:
                answer({kAck}, now + 1, out);
                return;
            case kCmdStart:
                m_frameLength = 5;
                break;
            case kCmdErase:
            case kCmdRead:
                m_frameLength = 6;
                break;
            case kCmdData:
            case kCmdClose:
                m_frameLength = 0;  // known with the next byte
                break;
            default:
                answer({kNakCommand}, now + 1, out);
                return;
        }
        m_frame.push_back(b);
        return;
    }
    m_frame.push_back(b);
    // A length of 0 here means b is the count byte.
    if (m_frameLength == 0) m_frameLength = 2 + size_t(b) + 1;
    if (m_frame.size() < m_frameLength) return;
    frame(now, out);
    m_frame.clear();
    m_frameLength = 0;
}

// With the stuck fault, one flash offset always reads as the fault's value, in reads from the host
// and in flash() alike.
uint8_t C16xDevice::flashAt(uint32_t offset) const {
    if (m_model.faults.stuckAddress && *m_model.faults.stuckAddress == offset)
        return m_model.faults.stuckValue;
    return m_flash[offset];
}

// The whole span must lie inside flash or inside XRAM, or the reply is an address NAK. Flash bytes
// can only lose bits (ANDed: 0x0A written over 0x06 leaves 0x02), so correct data needs an erase
// first. XRAM is overwritten plainly.
uint8_t C16xDevice::program(uint32_t device, const uint8_t* data, size_t n) {
    if (device >= kFlashDevice && device + n <= kFlashDevice + kFlashSize) {
        for (size_t i = 0; i < n; ++i) m_flash[device - kFlashDevice + i] &= data[i];
        return kAck;
    }
    if (device >= kXramDevice && device + n <= kXramDevice + kXramSize) {
        std::copy(data, data + n, m_xram.begin() + (device - kXramDevice));
        return kAck;
    }
    return kNakAddress;
}

// Closes the latest run and ends the open address. The stage only switches if a run of exactly
// kVerifierSize bytes at kVerifierAddress matches one mode's verifier image; if both matched, the
// later mode would win.
uint8_t C16xDevice::closeRun() {
    Run& run = m_runs.back();
    run.closed = true;
    m_runNext.reset();
    // The verifier starts once its whole image is in the XRAM.
    if (run.device == kVerifierAddress && run.length == kVerifierSize) {
        const auto at = m_xram.begin() + (kVerifierAddress - kXramDevice);
        for (uint8_t mode : {uint8_t(0), uint8_t(1)}) {
            const auto image = verifierImage(mode);
            if (std::equal(image.begin(), image.end(), at)) {
                m_verifier = mode;
                m_stage = Stage::Verifier;
            }
        }
    }
    return kAck;
}

void C16xDevice::frame(uint64_t now, OutputQueue& out) {
    const Bytes& f = m_frame;
    const uint8_t cmd = f[0];
    // The last byte must be the XOR of all bytes before it.
    if (xorOf(f.data(), f.size() - 1) != f.back()) {
        answer({kNakChecksum}, now + 1, out);
        return;
    }
    // The wrong reply replaces only the first matching command after faults are set; the command
    // itself is not carried out.
    if (m_model.faults.wrongCmd && *m_model.faults.wrongCmd == cmd && !m_wrongUsed) {
        m_wrongUsed = true;
        answer({m_model.faults.wrongCode}, now + 1, out);
        return;
    }
    // Bytes 1 to 3 hold a big-endian 24-bit device address.
    const uint32_t address = uint32_t(f[1]) << 16 | uint32_t(f[2]) << 8 | f[3];
    const bool verifier = m_stage == Stage::Verifier;
    switch (cmd) {
        case kCmdStart: {
            if (verifier) return answer({kNakCommand}, now + 1, out);
            // With this fault, no run is opened and nothing is answered.
            if (m_model.faults.silentAfterStart) return;
            const bool inFlash = address >= kFlashDevice && address < kFlashDevice + kFlashSize;
            const bool inXram = address >= kXramDevice && address < kXramDevice + kXramSize;
            if (!inFlash && !inXram) return answer({kNakAddress}, now + 1, out);
            // Each start opens a new run of length 0, and m_runNext follows the next address to
            // program.
            m_runs.push_back({address, 0, false});
            m_runNext = address;
            return answer({kAck}, now + 1, out);
        }
        case kCmdErase: {
            if (verifier) return answer({kNakCommand}, now + 1, out);
            if (m_model.faults.protectedFlash) return answer({kNakProtected}, now + 1, out);
            // The sector mask is the address bytes shifted left by 8 with byte 4 below them. Any
            // set bit at or above kSectors.size() refuses the whole erase.
            const uint32_t mask = address << 8 | f[4];
            if (mask >> kSectors.size()) return answer({kNakAddress}, now + 1, out);
            int sectors = 0;
            for (size_t n = 0; n < kSectors.size(); ++n) {
                if (!(mask & (1u << n))) continue;
                ++sectors;
                std::fill(m_flash.begin() + kSectors[n].first,
                          m_flash.begin() + kSectors[n].last + 1, 0xFF);
            }
            m_erases.push_back(mask);
            // The reply waits for every erased sector: 3 sectors at 500 ms each reply after 1501
            // ms.
            return answer({kAck}, now + uint64_t(sectors) * m_model.eraseMsPerSector + 1, out);
        }
        case kCmdData:
        case kCmdClose: {
            // Data and close need an open run started by kCmdStart.
            if (verifier || !m_runNext) return answer({kNakCommand}, now + 1, out);
            const size_t n = f[1];
            // A count of 0 programs nothing, so a close with no data still closes the run.
            uint8_t code = n ? program(*m_runNext, f.data() + 2, n) : kAck;
            // After a NAK, neither the run nor the next address moves.
            if (code == kAck) {
                *m_runNext += uint32_t(n);
                m_runs.back().length += uint32_t(n);
                if (cmd == kCmdClose) code = closeRun();
            }
            return answer({code}, now + m_model.programMs, out);
        }
        case kCmdRead: {
            if (!verifier) return answer({kNakCommand}, now + 1, out);
            // The count is byte 4 and must lie between 1 and kMaxRead, with the whole range inside
            // the flash window.
            const size_t n = f[4];
            if (n == 0 || n > kMaxRead || address < kFlashDevice ||
                address + n > kFlashDevice + kFlashSize)
                return answer({kNakAddress}, now + 1, out);
            Bytes reply{kAck};
            for (size_t i = 0; i < n; ++i)
                reply.push_back(flashAt(address - kFlashDevice + uint32_t(i)));
            // The reply is an acknowledge, then n bytes, then the XOR of those n bytes; the
            // acknowledge is not part of the XOR.
            reply.push_back(xorOf(reply.data() + 1, n));
            ++m_reads;
            return answer(std::move(reply), now + 1, out);
        }
        default:
            return answer({kNakCommand}, now + 1, out);
    }
}

// Built byte by byte through flashAt, so the stuck fault also shows here.
Bytes C16xDevice::flash() const {
    std::lock_guard lock(m_mutex);
    Bytes b(kFlashSize);
    for (uint32_t i = 0; i < kFlashSize; ++i) b[i] = flashAt(i);
    return b;
}

Bytes C16xDevice::xram() const {
    std::lock_guard lock(m_mutex);
    return m_xram;
}

std::vector<uint32_t> C16xDevice::erases() const {
    std::lock_guard lock(m_mutex);
    return m_erases;
}

std::vector<C16xDevice::Run> C16xDevice::runs() const {
    std::lock_guard lock(m_mutex);
    return m_runs;
}

std::optional<uint8_t> C16xDevice::verifierMode() const {
    std::lock_guard lock(m_mutex);
    return m_verifier;
}

int C16xDevice::startSequences() const {
    std::lock_guard lock(m_mutex);
    return m_starts;
}

int C16xDevice::reads() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

std::unique_ptr<SimDevice> makeC16xDevice(const C16xModel& model) {
    return std::make_unique<C16xDevice>(model);
}

}  // namespace tavsim
