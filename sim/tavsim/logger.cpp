/*
 * Simulates a data logger whose addressed controllers answer request frames arriving over RS-232
 * or USB. The constructor builds each controller's configuration image, EEPROM and flash log areas
 * from the model, and sets the clock from the model's date. Serial bytes and USB bulk transfers go
 * into frame readers, and each complete frame reaches serve. serve logs it, lets the fault
 * injector drop it or reshape the answers, and then emits serial bytes or queues USB frames with a
 * ready time. handle answers broadcasts and the address-0 release command itself and passes the
 * rest to handleController, which falls back to handleOther. The input and tick entry points lock
 * m_mutex and call advance first, so pending wake and restart timers fire before the input is
 * handled.
 */
#include "tavsim/logger.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavsim {

namespace {

// Status bytes placed after the echoed command code in answers; kMulti marks a header frame
// announcing that data frames follow.
constexpr uint8_t kOk = 1;
constexpr uint8_t kError = 0;
constexpr uint8_t kUnknown = 0xFF;
constexpr uint8_t kMulti = 2;
constexpr uint8_t kErrBufferOverrun = 4;  // ERR_BUFF_OVERUN
// Upper limit for configuration image positions: reads and write heads reaching past 4096 are
// refused, and directory lengths above it make the directory invalid.
constexpr size_t kImageMax = 4096;
constexpr size_t kUsbFrameRoom = 510;  // the host's 512-byte buffer less its length word
// Bound on queued USB answer frames; queueUsb drops the oldest frame once this many wait.
constexpr size_t kUsbPendingMax = 256;

// hi and lo split the low 16 bits of a value; answers send hi first, while the image length word
// and the USB descriptor put lo first.
uint8_t hi(unsigned v) {
    return static_cast<uint8_t>(v >> 8);
}
uint8_t lo(unsigned v) {
    return static_cast<uint8_t>(v);
}

// Days since 2000-01-01 (proleptic Gregorian).
int64_t daysFromCivil(int y, int m, int d) {
    // Counting from March makes February the last month, so the leap day falls at the end of the
    // year and needs no test. Example 2000-01-01: y=1999, era=4, yoe=399, doy=306, doe=146037, and
    // 584388+146037−719468−10957 = 0.
    y -= m <= 2;
    // An era is 400 years (146097 days); subtracting 399 makes the division floor for negative
    // years.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // (153·mp+2)/5 gives the days before month mp counted from March: mp=0 gives 0, mp=1 (April)
    // gives 31.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468 - 10957;
}

// Inverse of daysFromCivil: the offsets move day 0 back to the March-based origin, then era, year
// of era and day of year are peeled off.
void civilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468 + 10957;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    // Removes the leap days at the 4-, 100- and 400-year marks before dividing by 365, so the last
    // day of an era (doe 146096) still yields year 399.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the next civil year in the March-based count.
    y = int(yoe + era * 400 + (m <= 2));
}

// Builds a reply that keeps the top three bits of the request's opt, goes back to the request's
// source from src, and echoes the command code.
SimFrame answer(const SimFrame& req, uint8_t src, Bytes data) {
    return SimFrame{static_cast<uint8_t>(req.opt & 0xE0), req.src, src, req.cmd, std::move(data)};
}

// Two-byte answer: the request's command code and one status byte.
SimFrame status(const SimFrame& req, uint8_t src, uint8_t st) {
    return answer(req, src, {req.cmd, st});
}

// The answer carries command 0x81 in place of the request's code.
SimFrame refuse(const SimFrame& req, uint8_t src, uint8_t code) {
    // Data byte 0 names the request, as in every answer; the error code follows.
    return SimFrame{static_cast<uint8_t>(req.opt & 0xE0), req.src, src, 0x81, {req.cmd, code}};
}

// The directory of a stored image: name and position of every structure with data.
struct DirEntry {
    // Structure name exactly as written before the '*' in the directory text.
    std::string name;
    // start is the offset from the image base (after any leading 0xFF), beginning at 2 just past
    // the length word; length is the decimal count from the directory.
    size_t start, length;
};

// Reads the layout buildConfigImage writes: optional 0xFF, a little-endian directory offset, data,
// then NUL-terminated "name*length#" text. base receives 0 or 1. Example "START*0#A*3#B*2#" with
// offset 7 gives A at 2 (3 bytes) and B at 5 (2 bytes).
std::optional<std::vector<DirEntry>> parseDirectory(const Bytes& image, size_t& base) {
    base = (!image.empty() && image[0] == 0xFF) ? 1 : 0;
    if (image.size() < base + 2) return std::nullopt;
    const size_t dir = image[base] | size_t(image[base + 1]) << 8;
    // The stored offset is relative to base, so a leading 0xFF does not change it.
    if (base + dir >= image.size()) return std::nullopt;
    std::string text;
    // Directory text runs to the first NUL or the image end.
    for (size_t i = base + dir; i < image.size() && image[i] != 0; ++i) text += char(image[i]);
    std::vector<DirEntry> out;
    size_t pos = 2, at = 0;
    while (at < text.size()) {
        const size_t hash = text.find('#', at);
        // Text after the last '#' makes the whole directory invalid.
        if (hash == std::string::npos) return std::nullopt;
        const std::string entry = text.substr(at, hash - at);
        at = hash + 1;
        const size_t star = entry.find('*');
        // Entries without '*' are skipped, not rejected.
        if (star == std::string::npos) continue;
        const std::string name = entry.substr(0, star);
        if (name == "START") continue;
        size_t len = 0;
        for (char ch : entry.substr(star + 1)) {
            if (ch < '0' || ch > '9') return std::nullopt;
            len = len * 10 + size_t(ch - '0');
            // Checking after every digit stops a long digit string before len can overflow.
            if (len > kImageMax) return std::nullopt;
        }
        out.push_back({name, pos, len});
        pos += len;
    }
    // The structures must end at or before the directory text, since their positions are counted
    // up from 2.
    if (pos > dir) return std::nullopt;
    return out;
}

// Noise in -1 … 1 that depends only on the seed, a stream number and the half second.
double noise(uint64_t seed, uint64_t stream, uint64_t nowMs) {
    // The stream in the top byte keeps voltage and current noise apart, and nowMs/500 holds the
    // value fixed for each half second.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull ^ (stream << 56) ^ (nowMs / 500);
    // Shift, xor and multiply rounds spread every input bit over the whole result.
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    // x % 20001 lies in 0…20000, mapped to −1.0…1.0 in steps of 0.0001.
    return double(x % 20001) / 10000.0 - 1.0;
}

}  // namespace

// x is the fraction of the run elapsed: with repeat it wraps every d.seconds, otherwise it stops
// at 1 and the voltage stays at the end of the curve.
uint16_t dischargeVoltage(const DischargeModel& d, uint64_t nowMs) {
    const double runMs = 1000.0 * d.seconds;
    const double x =
        d.repeat ? std::fmod(double(nowMs), runMs) / runMs : std::min(1.0, double(nowMs) / runMs);
    // A flat middle and a knee at the end, as a lead or lithium pack shows under load.
    double share = 1.0 - 0.12 * x - 0.88 * x * x * x * x * x * x * x * x;
    // Example: x=0.5 gives share 0.9366; x=1 gives 0, so the voltage lands on emptyMv plus noise.
    share = std::max(0.0, share);
    const double mv =
        d.emptyMv + (d.fullMv - d.emptyMv) * share + d.noiseMv * noise(d.seed, 1, nowMs);
    // Clamped into 0…32767 mV before narrowing to 16 bits.
    return static_cast<uint16_t>(std::clamp(mv, 0.0, 32767.0));
}

int16_t dischargeCurrent(const DischargeModel& d, uint64_t nowMs) {
    // Constant current plus noise from stream 2, independent of the voltage noise, clamped into
    // int16 range.
    const double ma = d.currentMa + d.noiseMa * noise(d.seed, 2, nowMs);
    return static_cast<int16_t>(std::clamp(ma, -32768.0, 32767.0));
}

// Every block in range reads as 512 zero bytes; a block past the end returns false and leaves out
// untouched.
bool EmptyDisk::readBlock(uint32_t block, uint8_t* out) const {
    if (block >= m_blocks) return false;
    std::memset(out, 0, 512);
    return true;
}

Bytes buildConfigImage(const ControllerModel& c) {
    // A raw image from the model is used exactly as given, with no directory built.
    if (c.rawImage) return *c.rawImage;
    Bytes data;
    std::string dir = "START*0#";
    // Structure data are concatenated in model order while the directory text lists each name and
    // byte count in the same order.
    for (const auto& s : c.structures) {
        data.insert(data.end(), s.data.begin(), s.data.end());
        dir += s.name + "*" + std::to_string(s.data.size()) + "#";
    }
    Bytes image;
    if (c.leadingFF) image.push_back(0xFF);
    // The directory offset counts the two length bytes themselves and is stored low byte first.
    // Example: structures of 3 and 2 bytes give offset 7, then 5 data bytes, then
    // "START*0#A*3#B*2#" and a NUL.
    const size_t d = 2 + data.size();
    image.push_back(lo(unsigned(d)));
    image.push_back(hi(unsigned(d)));
    image.insert(image.end(), data.begin(), data.end());
    image.insert(image.end(), dir.begin(), dir.end());
    // The NUL ends the directory text for parseDirectory.
    image.push_back(0);
    return image;
}

LoggerDevice::LoggerDevice(LoggerModel model, const SimOptions& options, FaultSpec faults)
    : m_model(std::move(model)),
      m_baud(options.baud.value_or(m_model.baud)),
      m_faults(std::move(faults), options.seed),
      m_disk(std::make_shared<EmptyDisk>(m_model.diskBlocks)) {
    for (const auto& cm : m_model.controllers) {
        Controller c;
        c.model = cm;
        // defaultImage is kept so command 0x5A can restore the image after writes.
        c.image = c.defaultImage = buildConfigImage(cm);
        // With options.awake every controller starts in power mode 1, the only mode in which it
        // answers all commands.
        c.powerMode = options.awake ? uint8_t{1} : cm.powerMode;
        c.errors = cm.errors;
        // EEPROM is 64 KiB of erased 0xFF, overlaid with the model's bytes up to 65536.
        c.eeprom.assign(65536, 0xFF);
        std::copy_n(cm.eeprom.begin(), std::min<size_t>(cm.eeprom.size(), 65536), c.eeprom.begin());
        const auto& lb = cm.logbook;
        if (lb.eepromPresent) {
            // Entries beyond eepromSlots are ignored; entry i starts at eepromAddress +
            // i·eepromSlot, and bytes past 64 KiB are dropped.
            for (size_t i = 0; i < lb.eepromEntries.size() && i < lb.eepromSlots; ++i) {
                if (lb.eepromEntries[i].empty()) continue;  // left erased
                const size_t at = lb.eepromAddress + i * lb.eepromSlot;
                for (size_t k = 0; k < lb.eepromEntries[i].size() && at + k < 65536; ++k)
                    c.eeprom[at + k] = lb.eepromEntries[i][k];
            }
        }
        if (lb.flashPresent) {
            // Blocks lie at the stride the host computes: whole pages of the block, plus one.
            const size_t block = size_t(lb.entriesPerBlock) * lb.flashSlot;
            // Example: 10 entries of 32 bytes make a 320-byte block and a stride of 512; a block
            // of exactly 256 bytes also gets a 512-byte stride.
            const size_t stride = (block / 256 + 1) * 256;
            // flashFirstWord is a word address; flashBase is its byte address.
            c.flashBase = uint32_t(lb.flashFirstWord) * 2;
            c.flash.assign(stride * lb.flashBlocks, 0xFF);
            for (size_t i = 0; i < lb.flashEntries.size(); ++i) {
                // The max with 1 avoids dividing by zero when entriesPerBlock is 0.
                const size_t b = i / std::max<size_t>(lb.entriesPerBlock, 1);
                const size_t s = i % std::max<size_t>(lb.entriesPerBlock, 1);
                // Entries that fall past the last block are dropped.
                if (b >= lb.flashBlocks) break;
                if (lb.flashEntries[i].empty()) continue;  // left erased
                const size_t at = b * stride + s * lb.flashSlot;
                std::copy(lb.flashEntries[i].begin(), lb.flashEntries[i].end(),
                          c.flash.begin() + long(at));
            }
        }
        c.boot.setFault(cm.flashFault);
        m_ctrl.push_back(std::move(c));
    }
    const auto& t = m_model.clock;
    // The clock is kept as seconds since 2000-01-01 at m_clockSetMs; clockSeconds adds the elapsed
    // time.
    m_clockBase =
        daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
    // The weekday is stored on its own, not derived from the date, and moves with whole days from
    // here.
    m_dowBase = t.dayOfWeek;
    m_recording = m_model.recording;
    m_recordNumber = m_model.recordNumber;
    m_release = m_model.releaseNumber;
    m_nextUnsolicitedSerial.assign(m_model.unsolicited.size(), 0);
    m_nextUnsolicitedUsb.assign(m_model.unsolicited.size(), 0);
    // Each unsolicited frame first becomes due after one period, not at time 0.
    for (size_t i = 0; i < m_model.unsolicited.size(); ++i)
        m_nextUnsolicitedSerial[i] = m_nextUnsolicitedUsb[i] = m_model.unsolicited[i].everyMs;
}

// A null disk is ignored and the current disk stays.
void LoggerDevice::setDisk(std::shared_ptr<BlockDisk> disk) {
    std::lock_guard lock(m_mutex);
    if (disk) m_disk = std::move(disk);
}

bool LoggerDevice::disconnected() const {
    std::lock_guard lock(m_mutex);
    return m_faults.disconnected();
}

// Returns the first controller with that address, or nullptr.
LoggerDevice::Controller* LoggerDevice::find(uint8_t address) {
    for (auto& c : m_ctrl)
        if (c.model.address == address) return &c;
    return nullptr;
}

// Expects m_mutex held; true during a device restart window or while the fault injector reports a
// disconnect.
bool LoggerDevice::silent(uint64_t nowMs) const {
    return nowMs < m_silentUntil || m_faults.disconnected();
}

// Fires the wake timer before the restart timer: once due, every controller goes to mode 1 and the
// timer is cleared.
void LoggerDevice::advance(uint64_t nowMs) {
    if (m_wakeAt && nowMs >= *m_wakeAt) {
        for (auto& c : m_ctrl) c.powerMode = 1;
        m_wakeAt.reset();
    }
    if (m_restartAt && nowMs >= *m_restartAt) restart(nowMs);
}

// Drops all transfer state: write heads, broadcast blocks, reader buffers, queued USB frames,
// pending packets and the USB phase. Images, EEPROM, flash, clock and recording state remain. The
// device stays silent for restartMs.
void LoggerDevice::restart(uint64_t nowMs) {
    m_restartAt.reset();
    ++m_restarts;
    m_silentUntil = nowMs + m_model.restartMs;
    for (auto& c : m_ctrl) {
        c.head.reset();
        c.writeEnd = 0;
        c.blockBroadcasts = false;
    }
    m_serialReader.clear();
    m_usbReader.clear();
    m_usbPending.clear();
    m_packetsOut.clear();
    m_phase = UsbPhase::Idle;
}

int64_t LoggerDevice::clockSeconds(uint64_t nowMs) const {
    // The min keeps the unsigned difference at 0 when nowMs is before the last clock set; partial
    // seconds are dropped.
    return m_clockBase + int64_t((nowMs - std::min(nowMs, m_clockSetMs)) / 1000);
}

// Locked wrapper for callers outside; timeAt itself expects the lock held.
DeviceTime LoggerDevice::clockAt(uint64_t nowMs) const {
    std::lock_guard lock(m_mutex);
    return timeAt(nowMs);
}

DeviceTime LoggerDevice::timeAt(uint64_t nowMs) const {
    const int64_t s = clockSeconds(nowMs);
    // Floor division so times before 2000 land on the right day: s=−1 gives day −1 and rest 86399,
    // 23:59:59 on 1999-12-31.
    const int64_t days = s >= 0 ? s / 86400 : (s - 86399) / 86400;
    const int64_t rest = s - days * 86400;
    DeviceTime t;
    civilFromDays(days, t.year, t.month, t.day);
    t.hour = int(rest / 3600);
    t.minute = int(rest / 60 % 60);
    t.second = int(rest % 60);
    const int64_t baseDays = m_clockBase >= 0 ? m_clockBase / 86400 : (m_clockBase - 86399) / 86400;
    // The weekday is the base weekday plus whole days since the base day, wrapped into 0…6 even
    // when the difference is negative.
    t.dayOfWeek = int(((m_dowBase + (days - baseDays)) % 7 + 7) % 7);
    return t;
}

std::vector<SimFrame> LoggerDevice::bulk(const SimFrame& req, uint8_t src, const Bytes& payload,
                                         bool usb) const {
    // Header frame: the request's code, status 2, the number of frames that follow. Over RS-232
    // the data follow in 8-byte frames numbered in Opt & 0x1F; over USB in one frame of up to
    // 256 bytes.
    std::vector<SimFrame> out;
    const size_t per = usb ? 256 : 8;
    // At least one data frame is sent even for an empty payload; 17 bytes over RS-232 give 3
    // frames of 8, 8 and 1.
    const size_t n = std::max<size_t>(1, (payload.size() + per - 1) / per);
    out.push_back(answer(req, src, {req.cmd, kMulti, static_cast<uint8_t>(n)}));
    for (size_t i = 0; i < n; ++i) {
        const size_t b = i * per;
        const size_t e = std::min(payload.size(), b + per);
        SimFrame f = answer(req, src, Bytes(payload.begin() + long(b), payload.begin() + long(e)));
        // An empty payload still sends one data byte, a zero.
        if (f.data.empty()) f.data.push_back(0);
        // The frame index takes the low 5 bits; commands here ask for at most 256 bytes, so RS-232
        // needs at most 32 frames (0…31) and USB one.
        f.opt = static_cast<uint8_t>((req.opt & 0xE0) | (i & 0x1F));
        out.push_back(std::move(f));
    }
    return out;
}

std::vector<SimFrame> LoggerDevice::handle(const SimFrame& req, bool usb, uint64_t nowMs) {
    if (m_ctrl.empty()) return {};
    // The controller at firstAddress, or else the first one, is the device's interface and the
    // source of broadcast and address-0 answers.
    Controller& iface = find(m_model.firstAddress) ? *find(m_model.firstAddress) : m_ctrl.front();
    const uint8_t me = iface.model.address;
    // Broadcasts are handled device-wide; power and recording broadcasts change state but get no
    // answer.
    if (req.dst == 0xFF) {
        switch (req.cmd) {
            case 0xA9:
                return {answer(req, me, {req.cmd, kOk, m_model.usbAddress})};
            case 0xAA:
                return {answer(req, me, {req.cmd, kOk, m_model.rs232Address})};
            case 0xC2: {
                // An explicit model count wins; otherwise the controllers at or above firstAddress
                // are counted.
                const uint8_t count = m_model.count.value_or(static_cast<uint8_t>(std::count_if(
                    m_ctrl.begin(), m_ctrl.end(),
                    [&](const Controller& c) { return c.model.address >= m_model.firstAddress; })));
                return {
                    answer(req, me, {req.cmd, kOk, count, m_model.countA3, m_model.firstAddress})};
            }
            case 0xA6: {
                const uint8_t mode = req.at(0);
                m_powerBroadcasts.push_back(mode);
                // Mode 1 schedules the wake after wakeDelayMs unless one is pending; calling
                // advance at once makes a zero delay wake immediately.
                if (mode == 1) {
                    if (!m_wakeAt) m_wakeAt = nowMs + m_model.wakeDelayMs;
                    advance(nowMs);
                } else if (mode >= 2 && mode <= 4) {
                    m_wakeAt.reset();
                    for (auto& c : m_ctrl) c.powerMode = mode;
                }
                return {};
            }
            case 0xA0:
                // A start while already recording keeps the running start time and trigger.
                if (!m_recording) {
                    m_recording = true;
                    m_trigger = 0;
                    m_recordStartMs = nowMs;
                }
                return {};
            case 0xA1:
                if (m_recording) {
                    m_recording = false;
                    m_trigger = 0;
                    // The record number rises only when a running recording stops.
                    ++m_recordNumber;
                }
                return {};
            case 0xA2:
                // The trigger is whole seconds since the start, at least 1, so a trigger in the
                // first second still differs from 0; 2.5 s gives 2.
                if (m_recording)
                    m_trigger = static_cast<uint16_t>(
                        std::max<uint64_t>(1, (nowMs - m_recordStartMs) / 1000));
                return {};
            default:
                return {};  // EnumReset, EnumStart and the rest: nobody answers a broadcast
        }
    }
    // Address 0 with 0x7C reads the release number (sub-mode 2) or sets it from two big-endian
    // bytes (sub-mode 1); anything else gets kError.
    if (req.dst == 0 && req.cmd == 0x7C) {
        if (req.at(0) == 2) return {answer(req, me, {req.cmd, kOk, hi(m_release), lo(m_release)})};
        if (req.at(0) == 1 && req.data.size() >= 3) {
            m_release = static_cast<uint16_t>(req.data[1] << 8 | req.data[2]);
            m_releaseSets.push_back(m_release);
            return {status(req, me, kOk)};
        }
        return {status(req, me, kError)};
    }
    Controller* c = find(req.dst);
    // Unknown addresses and controllers inside their own restart window get no answer.
    if (!c || nowMs < c->silentUntil) return {};
    return handleController(*c, req, usb, nowMs);
}

std::vector<SimFrame> LoggerDevice::handleController(Controller& c, const SimFrame& req, bool usb,
                                                     uint64_t nowMs) {
    const uint8_t me = c.model.address;
    // A sleeping controller only tells its power mode and takes the broadcast block.
    if (c.powerMode != 1 && req.cmd != 0x63 && req.cmd != 0x49) return {};
    // The boot handler sees the request first; when it claims it, its frames are returned and its
    // extra delay is added by serve.
    if (auto r = c.boot.handle(c.model, req, nowMs, c.silentUntil)) {
        m_answerDelayMs = r->delayMs;
        return r->frames;
    }
    // Builds a one-frame answer of the command code, kOk and the given bytes.
    auto fields = [&](std::initializer_list<uint8_t> f) {
        Bytes d{req.cmd, kOk};
        d.insert(d.end(), f.begin(), f.end());
        return std::vector<SimFrame>{answer(req, me, std::move(d))};
    };
    switch (req.cmd) {
        case 0x66:
            return {status(req, me, kOk)};
        case 0x1B: {
            const auto& i = c.model.ident;
            return fields({i[0], i[1], i[2], i[3], i[4], i[5]});
        }
        case 0x19: {
            const auto& p = c.model.processorId;
            return fields({p[0], p[1], p[2], p[3], p[4], p[5]});
        }
        case 0x22:
            return fields({hi(c.model.pageSize), lo(c.model.pageSize), hi(c.model.appPages),
                           lo(c.model.appPages)});
        case 0x63:
            return fields({c.powerMode});
        case 0x49:
            // A nonzero first byte stops this controller's unsolicited serial frames in onTick;
            // USB ticks ignore the flag.
            c.blockBroadcasts = req.at(0) != 0;
            return {status(req, me, kOk)};
        case 0x18:
            // Restarts without an answer; a controller that asked for it (processor id byte 1
            // = 2) comes back in its normal state.
            if (c.model.processorId[1] == 2) c.model.processorId[1] = 1;
            // Only this controller goes quiet; handle drops its requests until silentUntil.
            c.silentUntil = nowMs + m_model.restartMs;
            return {};
        case 0x54: {
            // hi and lo send only the low 16 bits of the image length.
            const auto len = static_cast<unsigned>(c.image.size());
            return fields({hi(len), lo(len), hi(c.model.configVersion), lo(c.model.configVersion)});
        }
        case 0x55: {
            if (req.data.size() < 3) return {status(req, me, kError)};
            // Start position big-endian; count byte 0 means 1 byte and 255 means 256.
            const size_t pos = size_t(req.data[0]) << 8 | req.data[1];
            const size_t count = size_t(req.data[2]) + 1;  // a count byte is "count - 1"
            // Example: position 4000 with 256 bytes reaches 4256 and is refused with
            // kErrBufferOverrun.
            if (pos + count > kImageMax) return {refuse(req, me, kErrBufferOverrun)};
            Bytes payload(count, 0);
            // Positions past the current image end read as 0.
            for (size_t i = 0; i < count && pos + i < c.image.size(); ++i)
                payload[i] = c.image[pos + i];
            return bulk(req, me, payload, usb);
        }
        case 0x56: {
            if (req.data.size() < 4) return {status(req, me, kError)};
            // A write head announces offset, length (byte + 1) and mode 2 or 3 for the next 0x57
            // data request.
            const uint16_t off = static_cast<uint16_t>(req.data[0] << 8 | req.data[1]);
            const uint16_t len = static_cast<uint16_t>(req.data[2] + 1);
            const uint8_t mode = req.data[3];
            if (mode != 2 && mode != 3) return {status(req, me, kError)};
            if (size_t(off) + len > kImageMax) return {refuse(req, me, kErrBufferOverrun)};
            // A head at offset 0 resets the written extent, so a fresh image does not inherit a
            // length from an earlier write.
            if (off == 0) c.writeEnd = 0;  // a new image starts
            c.head = std::make_pair(off, len);
            c.headMode = mode;
            return {status(req, me, kOk)};
        }
        case 0x57: {
            // The data must match the head's length exactly; a missing or mismatched head fails
            // and is cleared, so each head serves one data request.
            if (!c.head || req.data.size() != c.head->second) {
                c.head.reset();
                return {status(req, me, kError)};
            }
            // The buffer is made full-size on first use; heads never pass 4096, so the copy stays
            // inside it.
            if (c.writeBuf.size() < kImageMax) c.writeBuf.assign(kImageMax, 0);
            std::copy(req.data.begin(), req.data.end(), c.writeBuf.begin() + c.head->first);
            // writeEnd tracks the highest byte written since the last offset-0 head.
            c.writeEnd = std::max<size_t>(c.writeEnd, size_t(c.head->first) + c.head->second);
            c.head.reset();
            return {status(req, me, kOk)};
        }
        case 0x5B: {
            // The write image is the 16-bit total length and the structures' data in directory
            // order; the stored directory stays. Write-protected structures need mode 3.
            if (c.writeEnd < 2) return {status(req, me, kError)};
            // The first two bytes give the total length, low byte first, counting themselves.
            const size_t total = c.writeBuf[0] | size_t(c.writeBuf[1]) << 8;
            // The total must cover at least the length word and lie within what was written.
            if (total < 2 || total > c.writeEnd) return {status(req, me, kError)};
            const Bytes data(c.writeBuf.begin() + 2, c.writeBuf.begin() + long(total));
            size_t base = 0;
            const auto dir = parseDirectory(c.image, base);
            size_t sum = 0;
            if (dir)
                for (const auto& e : *dir) sum += e.length;
            // When the written data match the directory's total, each structure is copied to its
            // stored position. Write-protected ones are skipped unless the last head used mode 3.
            if (dir && data.size() == sum) {
                size_t at = 0;
                for (const auto& e : *dir) {
                    bool keep = false;
                    for (const auto& s : c.model.structures)
                        if (s.name == e.name && s.writeProtected && c.headMode != 3) keep = true;
                    if (!keep)
                        std::copy_n(data.begin() + long(at), e.length,
                                    c.image.begin() + long(base + e.start));
                    at += e.length;
                }
            } else if (data.size() == c.image.size()) {
                c.image = data;  // a raw image written back as it was read
            } else {
                // A rejected commit also clears writeEnd, so the next write starts from offset 0.
                c.writeEnd = 0;
                return {status(req, me, kError)};
            }
            // Each accepted commit is recorded with its mode and the buffer including the length
            // word, for configWrites.
            c.writes.push_back(
                {c.headMode, Bytes(c.writeBuf.begin(), c.writeBuf.begin() + long(total))});
            c.writeEnd = 0;
            return {status(req, me, kOk)};
        }
        case 0x5A:
            c.image = c.defaultImage;
            return {status(req, me, kOk)};
        case 0x41: {
            // Time answer: second, minute, hour, weekday.
            const DeviceTime t = timeAt(nowMs);
            return fields(
                {uint8_t(t.second), uint8_t(t.minute), uint8_t(t.hour), uint8_t(t.dayOfWeek)});
        }
        case 0x42: {
            const DeviceTime t = timeAt(nowMs);
            // Date answer: weekday, day, month and the year less 2000 in one byte.
            const Bytes d{req.cmd,
                          kOk,
                          uint8_t(t.dayOfWeek),
                          uint8_t(t.day),
                          uint8_t(t.month),
                          uint8_t(t.year - 2000)};
            // Controllers 0x01, 0x02, 0x20 and 0x21 answer in one frame; others pad the 6 bytes to
            // 8 and send a header plus one data frame.
            if (me == 0x01 || me == 0x02 || me == 0x20 || me == 0x21) return {answer(req, me, d)};
            Bytes padded = d;
            padded.resize(8, 0);
            return bulk(req, me, padded, usb);
        }
        case 0x40: {
            if (req.data.size() < 7) return {status(req, me, kError)};
            const auto& d = req.data;
            // Fields are second, minute, hour, weekday 0–6, day, month, year less 2000; each is
            // range-checked on its own.
            if (d[0] > 59 || d[1] > 59 || d[2] > 23 || d[3] > 6 || d[4] < 1 || d[4] > 31 ||
                d[5] < 1 || d[5] > 12)
                return {status(req, me, kError)};
            DeviceTime t{2000 + d[6], d[5], d[4], d[2], d[1], d[0], d[3]};
            // The clock restarts counting from the new value at nowMs, and the weekday base
            // follows the request.
            m_clockBase = daysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                          t.minute * 60 + t.second;
            m_clockSetMs = nowMs;
            m_dowBase = t.dayOfWeek;
            m_clockSets.push_back(t);
            return {status(req, me, kOk)};
        }
        case 0x64: {
            auto v = m_model.voltage;
            // With a discharge model the first voltage follows the curve; the other two stay
            // fixed.
            if (m_model.discharge) v[0] = dischargeVoltage(*m_model.discharge, nowMs);
            return fields({hi(v[0]), lo(v[0]), hi(v[1]), lo(v[1]), hi(v[2]), lo(v[2])});
        }
        case 0x65: {
            auto v = m_model.current;
            if (m_model.discharge) v[0] = dischargeCurrent(*m_model.discharge, nowMs);
            // Currents are sent as their 16-bit two's-complement bit pattern.
            auto u = [](int16_t x) { return static_cast<uint16_t>(x); };
            return fields(
                {hi(u(v[0])), lo(u(v[0])), hi(u(v[1])), lo(u(v[1])), hi(u(v[2])), lo(u(v[2]))});
        }
        case 0x43:
            // The count byte is capped at 255.
            return fields({static_cast<uint8_t>(std::min<size_t>(c.errors.size(), 255))});
        case 0x44:
        case 0x45:
        case 0x46: {
            // The first data byte indexes the error list; 0x44 gives code, count and id, 0x45 the
            // first and 0x46 the last 5-byte record.
            const size_t i = req.at(0);
            if (i >= c.errors.size()) return {status(req, me, kError)};
            const auto& e = c.errors[i];
            if (req.cmd == 0x44) return fields({hi(e.code), lo(e.code), e.count, e.id});
            const auto& s = req.cmd == 0x45 ? e.first : e.last;
            return fields({s[0], s[1], s[2], s[3], s[4]});
        }
        case 0x47:
            // Errors are cleared only with the confirmation byte 0xAA.
            if (req.at(0) != 0xAA) return {status(req, me, kError)};
            c.errors.clear();
            ++m_errorDeletes;
            return {status(req, me, kOk)};
        case 0xB7: {
            // Answer: command, optional kOk, trigger, record number, recording flag, 0; the model
            // can leave out the status byte.
            const uint8_t f1 = m_recording ? 1 : 0;
            Bytes d{req.cmd};
            if (!m_model.recordStatusWithoutStatusByte) d.push_back(kOk);
            d.insert(d.end(),
                     {hi(m_trigger), lo(m_trigger), hi(m_recordNumber), lo(m_recordNumber), f1, 0});
            return {answer(req, me, std::move(d))};
        }
        case 0xED: {
            if (req.data.size() < 4 || req.data[0] != 0xA6) return {status(req, me, kError)};
            // Bytes 1–2 give the delay in ms, big-endian; advance fires the restart once it has
            // passed.
            const unsigned delay = unsigned(req.data[1]) << 8 | req.data[2];
            m_restartAt = nowMs + delay;
            return {status(req, me, kOk)};
        }
        case 0xEC: {
            const auto& lb = c.model.logbook;
            const uint8_t mode = req.at(0);
            using F = LogAreaFault;
            // Mode 4 describes the flash area, mode 0 the EEPROM area, mode 2 clears both; fault
            // settings swap in distorted answers.
            if (mode == 4) {
                if (lb.fault == F::FlashWidest)
                    return {answer(req, me, {req.cmd, 1, 1, 0, 0, 0xFF, 0xFF, 18})};
                // 0xF0 in the status position reports an absent area.
                if (!lb.flashPresent) return {answer(req, me, {req.cmd, 0xF0, 0, 0, 0, 0, 0, 0})};
                // Same page arithmetic as the constructor, in words (128 per 256-byte page):
                // 10×32-byte entries give 256 words per block, so 4 blocks from word 0x1000 end at
                // 0x1400.
                const size_t stride = (size_t(lb.entriesPerBlock) * lb.flashSlot / 256 + 1) * 128;
                auto first = static_cast<unsigned>(lb.flashFirstWord);
                auto end = static_cast<unsigned>(lb.flashFirstWord + stride * lb.flashBlocks);
                if (lb.fault == F::FlashEndBeforeStart) std::swap(first, end);
                const uint8_t slot = lb.fault == F::FlashSlotTooSmall ? 17 : lb.flashSlot;
                return {answer(req, me,
                               {req.cmd, 1, lb.entriesPerBlock, hi(first), lo(first), hi(end),
                                lo(end), slot})};
            }
            if (mode == 0) {
                if (lb.fault == F::EepromPastEnd)
                    return {answer(req, me, {req.cmd, 1, 255, 0xFF, 0x00, 255, 255})};
                if (!lb.eepromPresent) return {answer(req, me, {req.cmd, 0xF0, 0, 0, 0, 0, 0})};
                const uint8_t slot = lb.fault == F::EepromSlotTooSmall ? 17 : lb.eepromSlot;
                // Answer: slot count, start address big-endian, slot size, slot count again.
                return {answer(req, me,
                               {req.cmd, 1, lb.eepromSlots, hi(lb.eepromAddress),
                                lo(lb.eepromAddress), slot, lb.eepromSlots})};
            }
            if (mode == 2) {
                // Clearing: the areas become empty; mode 1 afterwards restarts the logging.
                std::fill(c.flash.begin(), c.flash.end(), 0xFF);
                if (lb.eepromPresent)
                    std::fill_n(c.eeprom.begin() + lb.eepromAddress,
                                std::min<size_t>(size_t(lb.eepromSlots) * lb.eepromSlot,
                                                 65536 - lb.eepromAddress),
                                0xFF);
            }
            // Modes other than 0 and 4 get no answer.
            return {};
        }
        case 0x21: {
            if (req.data.size() < 4) return {status(req, me, kError)};
            // 24-bit big-endian byte address; bytes outside the log area read 0xFF. With
            // flashFirstWord 0x1000, address 0x2000 reads flash[0].
            const uint32_t addr =
                uint32_t(req.data[0]) << 16 | uint32_t(req.data[1]) << 8 | req.data[2];
            const size_t count = size_t(req.data[3]) + 1;
            Bytes payload(count, 0xFF);
            for (size_t i = 0; i < count; ++i) {
                const uint32_t a = addr + uint32_t(i);
                if (a >= c.flashBase && a - c.flashBase < c.flash.size())
                    payload[i] = c.flash[a - c.flashBase];
            }
            return bulk(req, me, payload, usb);
        }
        case 0x05: {
            if (req.data.size() < 3) return {status(req, me, kError)};
            // 16-bit big-endian EEPROM address; bytes past 64 KiB read 0xFF.
            const size_t addr = size_t(req.data[0]) << 8 | req.data[1];
            const size_t count = size_t(req.data[2]) + 1;
            Bytes payload(count, 0xFF);
            for (size_t i = 0; i < count && addr + i < c.eeprom.size(); ++i)
                payload[i] = c.eeprom[addr + i];
            return bulk(req, me, payload, usb);
        }
        default:
            break;
    }
    // Commands nobody handled get kUnknown (0xFF).
    if (auto other = handleOther(c, req, usb, nowMs)) return *other;
    return {status(req, me, kUnknown)};
}

std::optional<std::vector<SimFrame>> LoggerDevice::handleOther(Controller&, const SimFrame&, bool,
                                                               uint64_t) {
    // This version claims no request, so every command not handled above is answered kUnknown.
    return std::nullopt;
}

void LoggerDevice::serve(const SimFrame& req, bool usb, uint64_t nowMs, OutputQueue* out) {
    // The log keeps at most 100000 requests and includes ones the fault injector then drops.
    if (m_requests.size() < 100000) m_requests.push_back(req);
    // A dropped request changes no state and gets no answer.
    if (m_faults.swallowRequest()) return;
    // Cleared so only a delay set by the boot handler for this request counts.
    m_answerDelayMs = 0;
    auto answers = handle(req, usb, nowMs);
    if (answers.empty()) return;
    const auto it = m_model.deviceTimeMs.find(req.cmd);
    // Ready time is now plus the model's per-command device time plus any boot handler delay.
    const uint64_t readyAt =
        nowMs + (it == m_model.deviceTimeMs.end() ? 0 : it->second) + m_answerDelayMs;
    auto frames = m_faults.shape(req, std::move(answers));
    // USB answers wait in the queue for the host; serial answers need an output queue, and USB
    // callers pass none.
    if (usb)
        queueUsb(std::move(frames), readyAt);
    else if (out)
        m_faults.emitSerial(frames, readyAt, *out);
}

void LoggerDevice::onSerialBytes(std::span<const uint8_t> in, uint32_t baud, uint64_t nowMs,
                                 OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    advance(nowMs);
    // A rate mismatch or silence discards any partial frame as well as the new bytes.
    if (baud != m_baud || silent(nowMs)) {
        m_serialReader.clear();  // at another rate the bytes are garbage to the device
        return;
    }
    m_serialReader.feed(in, nowMs);
    while (auto item = m_serialReader.next()) {
        if (item->kind == FrameReader::Item::SingleByte) {
            // A lone 'V' or 'v' gets the one-byte probe answer at once, without device time.
            if (item->byte == 'V' || item->byte == 'v') {
                if (m_faults.swallowRequest()) continue;
                m_faults.emitSerial({Bytes{static_cast<uint8_t>(m_model.probeAnswer)}}, nowMs, out);
            }
        } else if (item->kind == FrameReader::Item::BadFrame) {
            // Malformed serial frames are only counted.
            ++m_badFrames;
        } else {
            serve(item->frame, false, nowMs, &out);
        }
    }
}

void LoggerDevice::onTick(uint64_t nowMs, OutputQueue& out) {
    std::lock_guard lock(m_mutex);
    advance(nowMs);
    for (size_t i = 0; i < m_model.unsolicited.size(); ++i) {
        // Each unsolicited frame runs on its own schedule, separate from the USB one.
        if (nowMs < m_nextUnsolicitedSerial[i]) continue;
        // The next time is set from now, not from the last due time, so late ticks cause no burst;
        // a period of 0 counts as 1 ms.
        m_nextUnsolicitedSerial[i] = nowMs + std::max<uint32_t>(1, m_model.unsolicited[i].everyMs);
        const auto& f = m_model.unsolicited[i].frame;
        Controller* c = find(f.src);
        // Blocked when the source controller blocks broadcasts or is not awake; a source that is
        // no controller is never blocked. Blocked frames are skipped, not delayed.
        const bool blocked = c && (c->blockBroadcasts || c->powerMode != 1);
        if (!blocked && !silent(nowMs)) m_faults.emitSerial({encodeFrame(f)}, nowMs, out);
    }
}

void LoggerDevice::onTick(uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    advance(nowMs);
    for (size_t i = 0; i < m_model.unsolicited.size(); ++i) {
        if (nowMs < m_nextUnsolicitedUsb[i]) continue;
        m_nextUnsolicitedUsb[i] = nowMs + std::max<uint32_t>(1, m_model.unsolicited[i].everyMs);
        const auto& f = m_model.unsolicited[i].frame;
        Controller* c = find(f.src);
        // The USB schedule ignores blockBroadcasts and checks only the power mode.
        if ((!c || c->powerMode == 1) && !silent(nowMs)) queueUsb({encodeFrame(f)}, nowMs);
    }
}

// ---- USB ------------------------------------------------------------------------------------

void LoggerDevice::queueUsb(std::vector<Bytes> frames, uint64_t readyAt) {
    // The fault injector may alter or drop frames before they are queued.
    for (auto& f : m_faults.passUsb(std::move(frames))) {
        if (m_usbPending.size() >= kUsbPendingMax) m_usbPending.pop_front();  // nobody reads
        m_usbPending.push_back({std::move(f), readyAt});
    }
}

void LoggerDevice::usbFrameBytes(std::span<const uint8_t> bytes, uint64_t nowMs) {
    // Over USB only complete frames are served; bad frames are counted and single bytes ignored.
    m_usbReader.feed(bytes, nowMs, 1000);
    while (auto item = m_usbReader.next()) {
        if (item->kind == FrameReader::Item::Frame)
            serve(item->frame, true, nowMs, nullptr);
        else if (item->kind == FrameReader::Item::BadFrame)
            ++m_badFrames;
    }
}

Bytes LoggerDevice::takeUsbFrames(size_t room, uint64_t nowMs) {
    Bytes out;
    // Takes due frames from the front while each whole frame fits, stopping at the first that is
    // not due or does not fit. With room 510 and two 300-byte frames, only the first goes.
    while (!m_usbPending.empty() && m_usbPending.front().readyAt <= nowMs &&
           out.size() + m_usbPending.front().frame.size() <= room) {
        auto& f = m_usbPending.front().frame;
        out.insert(out.end(), f.begin(), f.end());
        m_usbPending.pop_front();
    }
    return out;
}

void LoggerDevice::startCommandBlock(std::span<const uint8_t> cbw, uint64_t nowMs) {
    // Reads little-endian 32-bit fields of the 31-byte command block: tag at 4, host data length
    // at 8, direction flag at 12, command bytes from 15.
    auto le32 = [&](size_t at) {
        return uint32_t(cbw[at]) | uint32_t(cbw[at + 1]) << 8 | uint32_t(cbw[at + 2]) << 16 |
               uint32_t(cbw[at + 3]) << 24;
    };
    m_tag = le32(4);
    m_dataLen = le32(8);
    // Bit 7 of the flags set means data flow to the host.
    const bool toHost = (cbw[12] & 0x80) != 0;
    const uint8_t* cmd = cbw.data() + 15;
    m_op = cmd[0];
    m_usbStatus = 0;
    m_dataIn.clear();
    switch (m_op) {
        case 0xD1: {
            // Frames waiting that are due: 0 when the host has nothing to fetch.
            uint8_t due = 0;
            for (const auto& p : m_usbPending)
                if (p.readyAt <= nowMs && due < 255) ++due;
            m_dataIn = {due};
            break;
        }
        case 0xD2:
            // 0xD2 expects one frame from the host; a to-host direction fails with status 1. It
            // returns here, so the length check and phase choice below do not apply.
            m_phase = toHost ? UsbPhase::Status : UsbPhase::DataOut;
            if (toHost) m_usbStatus = 1;
            return;
        case 0xD3: {
            // The reply is a 2-byte big-endian length and then whole frames, limited to the host
            // length (at most 512) less 2 and to 510.
            const size_t room = std::min<size_t>(m_dataLen, 512);
            Bytes frames =
                room >= 2 ? takeUsbFrames(std::min(room - 2, kUsbFrameRoom), nowMs) : Bytes{};
            m_dataIn = {hi(unsigned(frames.size())), lo(unsigned(frames.size()))};
            m_dataIn.insert(m_dataIn.end(), frames.begin(), frames.end());
            break;
        }
        case 0x25: {
            // Reports the last block index and a block size of 512 (bytes 0, 0, 2, 0), both
            // big-endian; an empty disk reports 0.
            const uint32_t last = m_disk->blockCount() ? m_disk->blockCount() - 1 : 0;
            m_dataIn = {uint8_t(last >> 24),
                        uint8_t(last >> 16),
                        uint8_t(last >> 8),
                        uint8_t(last),
                        0,
                        0,
                        2,
                        0};
            break;
        }
        case 0x28: {
            // First block from bytes 2–5 and count from bytes 7–8, both big-endian.
            const uint32_t first =
                uint32_t(cmd[2]) << 24 | uint32_t(cmd[3]) << 16 | uint32_t(cmd[4]) << 8 | cmd[5];
            const uint32_t count = uint32_t(cmd[7]) << 8 | cmd[8];
            // A read larger than the host's data length or past the disk end fails with sense key
            // 5.
            if (uint64_t(count) * 512 > m_dataLen ||
                uint64_t(first) + count > m_disk->blockCount()) {
                m_usbStatus = 1;
                m_senseKey = 5;
                break;
            }
            m_dataIn.resize(size_t(count) * 512);
            if (!m_disk->readBlocks(first, count, m_dataIn.data())) {
                m_usbStatus = 1;
                m_senseKey = 3;
            }
            // A good read clears the sense key; a failed one keeps 3.
            if (m_usbStatus == 0) m_senseKey = 0;
            break;
        }
        case 0x03:
            // 18 bytes with the stored sense key at byte 2; reading it clears the key.
            m_dataIn.assign(18, 0);
            m_dataIn[0] = 0x70;
            m_dataIn[2] = m_senseKey;
            m_dataIn[7] = 10;
            m_senseKey = 0;
            break;
        default:
            // Unknown operations fail with sense key 5.
            m_usbStatus = 1;
            m_senseKey = 5;
            break;
    }
    // Data never exceed what the host asked for.
    if (m_dataIn.size() > m_dataLen) m_dataIn.resize(m_dataLen);
    // There is a data phase only when the host expects bytes; otherwise the status block comes
    // next.
    m_phase = m_dataLen > 0 && toHost ? UsbPhase::DataIn : UsbPhase::Status;
}

bool LoggerDevice::bulkWrite(uint32_t pipe, std::span<const uint8_t> data, uint64_t nowMs) {
    std::lock_guard lock(m_mutex);
    advance(nowMs);
    // Writes are accepted only on pipe 0 of a USB model while the device is not silent.
    if (!m_model.usb || pipe != 0 || silent(nowMs)) return false;
    if (packetFamily()) {
        // byte 0 = 2, byte 1 = data bytes + 2, byte 2 = sequence and first/last marks, then
        // byte 3 and up to 60 data bytes from offset 4.
        if (data.size() < 4 || data.size() > 64 || data[0] != 2 || data[1] < 2 ||
            size_t(data[1]) - 2 > 60 || size_t(data[1]) - 2 > data.size() - 4)
            return false;
        // Only the declared data bytes reach the frame reader, which keeps a partial frame across
        // packets.
        usbFrameBytes(data.subspan(4, size_t(data[1]) - 2), nowMs);
        return true;
    }
    switch (m_phase) {
        case UsbPhase::Idle:
            // In Idle only a 31-byte block starting "USBC" is accepted.
            if (data.size() != 31 || std::memcmp(data.data(), "USBC", 4) != 0) return false;
            startCommandBlock(data, nowMs);
            return true;
        case UsbPhase::DataOut: {
            // One frame in the data phase; a transfer that is not exactly a good frame fails.
            m_phase = UsbPhase::Status;
            const size_t before = m_requests.size();
            const int badBefore = m_badFrames;
            usbFrameBytes(data, nowMs);
            // The transfer is good only if it added a request, made no bad frame, left no partial
            // bytes and matched the announced length exactly.
            const bool good = m_requests.size() > before && m_badFrames == badBefore &&
                              m_usbReader.pending() == 0 && data.size() == m_dataLen;
            // Leftover bytes are dropped so they cannot join the next transfer.
            m_usbReader.clear();
            m_usbStatus = good ? 0 : 1;
            return true;
        }
        default:
            return false;
    }
}

bool LoggerDevice::bulkRead(uint32_t pipe, uint32_t maxLen, uint64_t nowMs, Bytes& out) {
    std::lock_guard lock(m_mutex);
    advance(nowMs);
    out.clear();
    // Reads are accepted only on pipe 1 of a USB model while not silent.
    if (!m_model.usb || pipe != 1 || silent(nowMs)) return false;
    if (packetFamily()) {
        // A new message is cut only after every packet of the previous one has been read.
        if (m_packetsOut.empty()) {
            const Bytes msg = takeUsbFrames(kUsbFrameRoom, nowMs);
            size_t at = 0;
            uint8_t seq = 0;
            do {
                const size_t n = std::min<size_t>(60, msg.size() - at);
                Bytes p(64, 0);
                p[0] = 2;
                p[1] = static_cast<uint8_t>(n + 2);
                // Byte 2 holds a 6-bit sequence, 0x80 on the first and 0x40 on the last packet.
                // 130 bytes give 60, 60 and 10 data bytes with 0x80, 0x01, 0x42.
                p[2] = static_cast<uint8_t>((seq & 0x3F) | (at == 0 ? 0x80 : 0) |
                                            (at + n >= msg.size() ? 0x40 : 0));
                std::copy_n(msg.begin() + long(at), n, p.begin() + 4);
                // With nothing queued one packet goes out with length byte 0 and flags 0xC0.
                if (msg.empty()) p[1] = 0;  // nothing to fetch
                m_packetsOut.push_back(std::move(p));
                at += n;
                ++seq;
            } while (at < msg.size());
        }
        out = std::move(m_packetsOut.front());
        m_packetsOut.pop_front();
        if (out.size() > maxLen) out.resize(maxLen);
        return true;
    }
    switch (m_phase) {
        // The prepared data are given once, and the status block follows.
        case UsbPhase::DataIn:
            out = m_dataIn;
            if (out.size() > maxLen) out.resize(maxLen);
            m_phase = UsbPhase::Status;
            return true;
        case UsbPhase::Status: {
            // Status block: "USBS", the tag little-endian, bytes 8–11 zero and the status at byte
            // 12, in a 16-byte buffer.
            out.assign(16, 0);
            std::memcpy(out.data(), "USBS", 4);
            for (int i = 0; i < 4; ++i) out[4 + size_t(i)] = uint8_t(m_tag >> (8 * i));
            out[12] = m_usbStatus;
            if (out.size() > maxLen) out.resize(maxLen);
            m_phase = UsbPhase::Idle;
            return true;
        }
        default:
            return false;
    }
}

void LoggerDevice::resetPipe(uint32_t pipe) {
    std::lock_guard lock(m_mutex);
    // Any pipe reset drops packets not yet read.
    m_packetsOut.clear();
    if (pipe == 1 && m_phase == UsbPhase::DataIn) {
        // An aborted data phase still ends with its status block, reporting the failure.
        m_phase = UsbPhase::Status;
        m_usbStatus = 1;
        m_senseKey = 4;
        return;
    }
    // Other resets return to Idle and drop partial USB input.
    m_phase = UsbPhase::Idle;
    m_usbReader.clear();
}

Bytes LoggerDevice::deviceDescriptor() const {
    // Vendor and product ids go low byte first into bytes 8–11; the rest is fixed.
    return {18,
            1,
            0x00,
            0x02,
            0,
            0,
            0,
            64,
            lo(m_model.vendor),
            hi(m_model.vendor),
            lo(m_model.product),
            hi(m_model.product),
            0x01,
            0x00,
            1,
            2,
            0,
            1};
}

Bytes LoggerDevice::pipeInfo() const {
    // Interface information: 16-byte header (length, interface number, alternate setting,
    // class, subclass, protocol, reserved, 32-bit handle, 32-bit pipe count), then per pipe
    // 20 bytes: maximum packet size (16), endpoint address, interval, 32-bit type (2 = bulk),
    // 32-bit handle, 32-bit maximum transfer size, 32-bit flags.
    const uint16_t packet = packetFamily() ? 64 : 512;
    const uint8_t endpoints[2] = {0x02, 0x86};
    // Header length 56 is the 16-byte header plus two 20-byte pipe records.
    Bytes out{56, 0, 0, 0, 0xFF, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        // Each pipe's handle is its index plus 1, and bytes 12–15 give a maximum transfer size of
        // 65536.
        Bytes p{lo(packet), hi(packet), endpoints[i],
                0,          2,          0,
                0,          0,          uint8_t(i + 1),
                0,          0,          0,
                0,          0,          1,
                0,          0,          0,
                0,          0};
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// ---- inspection -----------------------------------------------------------------------------

Bytes LoggerDevice::configImage(uint8_t cid) const {
    // Returns a copy of the current image, or an empty one for an unknown address.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.image;
    return {};
}

std::vector<LoggerDevice::ConfigWrite> LoggerDevice::configWrites(uint8_t cid) const {
    // Each accepted 0x5B commit, in order.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.writes;
    return {};
}

uint8_t LoggerDevice::powerMode(uint8_t cid) const {
    // An unknown address reports 0.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.powerMode;
    return 0;
}

std::vector<DeviceTime> LoggerDevice::clockSets() const {
    // Each time accepted by 0x40, in order.
    std::lock_guard lock(m_mutex);
    return m_clockSets;
}

size_t LoggerDevice::errorCount(uint8_t cid) const {
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.errors.size();
    return 0;
}

int LoggerDevice::errorDeletes() const {
    // Counts accepted 0x47 clears.
    std::lock_guard lock(m_mutex);
    return m_errorDeletes;
}

bool LoggerDevice::recording() const {
    std::lock_guard lock(m_mutex);
    return m_recording;
}

uint16_t LoggerDevice::recordNumber() const {
    std::lock_guard lock(m_mutex);
    return m_recordNumber;
}

int LoggerDevice::restarts() const {
    std::lock_guard lock(m_mutex);
    return m_restarts;
}

std::vector<SimFrame> LoggerDevice::requests() const {
    // A copy of the logged requests, including ones the fault injector dropped.
    std::lock_guard lock(m_mutex);
    return m_requests;
}

int LoggerDevice::badFrames() const {
    // Counts bad frames from both serial and USB input.
    std::lock_guard lock(m_mutex);
    return m_badFrames;
}

uint16_t LoggerDevice::releaseNumber() const {
    std::lock_guard lock(m_mutex);
    return m_release;
}

std::vector<uint16_t> LoggerDevice::releaseSets() const {
    // Each release number set through 0x7C.
    std::lock_guard lock(m_mutex);
    return m_releaseSets;
}

std::vector<uint8_t> LoggerDevice::powerModeBroadcasts() const {
    // Each 0xA6 mode byte, including values that changed nothing.
    std::lock_guard lock(m_mutex);
    return m_powerBroadcasts;
}

Bytes LoggerDevice::flashBytes(uint8_t cid, uint32_t address, size_t count) const {
    // Reads through the boot handler, not the log area; an unknown address gives count bytes of
    // 0xFF.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.boot.read(address, count);
    return Bytes(count, 0xFF);
}

void LoggerDevice::setFlashFault(uint8_t cid, const FlashFault& fault) {
    std::lock_guard lock(m_mutex);
    // Applies the fault to every controller with that address.
    for (auto& c : m_ctrl)
        if (c.model.address == cid) c.boot.setFault(fault);
}

uint8_t LoggerDevice::runningMode(uint8_t cid) const {
    // Reports processorId byte 1, which 0x18 changes from 2 to 1.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.model.processorId[1];
    return 0;
}

std::array<uint8_t, 6> LoggerDevice::ident(uint8_t cid) const {
    // An unknown address gives six zero bytes.
    std::lock_guard lock(m_mutex);
    for (const auto& c : m_ctrl)
        if (c.model.address == cid) return c.model.ident;
    return {};
}

}  // namespace tavsim
