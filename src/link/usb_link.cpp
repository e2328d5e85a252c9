/*
 * Runs the logger's operations over a UsbPipes object. Outside the packet family, each exchange
 * writes a "USBC" command block on pipe 0, moves any data (out on pipe 0, in on pipe 1) and then
 * reads a status block from pipe 1; most transfer failures reset all pipes. Connect probes driver
 * instances and keeps the ids from the device descriptor, while packet-family frames travel as
 * small numbered packets instead. Public calls hold m_exchange for a whole exchange, and
 * ReadSectors and ReadFrameList take it again through ReadCapacity and ReadFrames. Free helpers
 * serialize and parse the pipe-information buffer, and ReadFrameList splits the received frame
 * list into answer records.
 */
#include "link/usb_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/clock.h"
#include "common/trace.h"

namespace tav {

// Runs the transfers strictly in order. After the first failure, every later entry keeps -1
// without being attempted, and a successful write reports its full length.
void UsbPipes::bulkSequence(std::span<PipeTransfer> transfers) {
    bool failed = false;
    for (auto& t : transfers) {
        t.result = -1;
        if (failed) continue;
        if (t.toDevice)
            t.result = bulkWrite(t.pipe, t.data, t.length) ? int64_t(t.length) : -1;
        else
            t.result = bulkRead(t.pipe, t.data, t.length);
        failed = t.result < 0;
    }
}

namespace {

// Layout of one record in the device's pending-frame buffer: Opt, Dst, Src, Cmd, Len, then
// Len + 1 data bytes and a checksum byte.
constexpr size_t kRecordHeader = 5;
// Header plus the extra data byte plus the checksum: a record with Len 3 takes 3 + 7 = 10 bytes (5
// header, 4 data, 1 checksum).
constexpr size_t kRecordOverhead = 7;

void putLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
uint32_t getLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t getLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t getBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// "%2.2X " per byte, a line break after every 16 bytes.
std::string hexLines(const uint8_t* bytes, size_t n) {
    std::string s;
    s.reserve(n * 3 + n / 16 + 1);
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%2.2X ", bytes[i]);
        s += b;
        if (i % 16 == 15) s += '\n';
    }
    return s;
}

const char* pipeTypeName(uint32_t type) {
    switch (type) {
        case 0:
            return "Control";
        case 1:
            return "Isochronous";
        case 2:
            return "Bulk";
        case 3:
            return "Interrupt";
        default:
            return "?";
    }
}

}  // namespace

// The header holds the total size as a 16-bit little-endian value at offset 0 and the pipe count
// at offset 12, with all else zero. Each entry holds packet size, address, interval, type, a
// 1-based pipe number at offset 8 and the maximum transfer size.
std::vector<uint8_t> buildPipeInfo(const std::vector<UsbPipeDesc>& pipes) {
    std::vector<uint8_t> out(kUsbInterfaceHeader + kUsbPipeEntry * pipes.size(), 0);
    const size_t total = out.size();
    out[0] = uint8_t(total);
    out[1] = uint8_t(total >> 8);
    putLe32(&out[12], uint32_t(pipes.size()));
    for (size_t i = 0; i < pipes.size(); ++i) {
        uint8_t* p = &out[kUsbInterfaceHeader + kUsbPipeEntry * i];
        p[0] = uint8_t(pipes[i].maxPacketSize);
        p[1] = uint8_t(pipes[i].maxPacketSize >> 8);
        p[2] = pipes[i].endpointAddress;
        p[3] = pipes[i].interval;
        putLe32(p + 4, pipes[i].type);
        putLe32(p + 8, uint32_t(i + 1));
        putLe32(p + 12, pipes[i].maxTransferSize);
    }
    return out;
}

bool parsePipeInfo(const std::vector<uint8_t>& bytes, UsbInterfaceInfo& out) {
    out = {};
    // Only a buffer shorter than the header is refused; the length field is read but not checked
    // against the size.
    if (bytes.size() < kUsbInterfaceHeader) return false;
    out.length = getLe16(bytes.data());
    // The stated count is used only as far as whole entries fit: a count of 5 with room for 2
    // entries yields 2 pipes.
    const uint32_t count = getLe32(&bytes[12]);
    const size_t fit = (bytes.size() - kUsbInterfaceHeader) / kUsbPipeEntry;
    const size_t n = std::min<size_t>(count, fit);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &bytes[kUsbInterfaceHeader + kUsbPipeEntry * i];
        UsbPipeDesc d;
        d.maxPacketSize = getLe16(p);
        d.endpointAddress = p[2];
        d.interval = p[3];
        d.type = getLe32(p + 4);
        d.maxTransferSize = getLe32(p + 12);
        out.pipes.push_back(d);
    }
    return true;
}

bool IsLoggerUsbId(uint16_t vendorId, uint16_t productId, uint16_t configuredVendor,
                   uint16_t configuredProduct) {
    // The packet family's ids always match. A configured pair of 0 and 0 means none was set, and
    // it matches nothing.
    if (vendorId == kPacketFamilyVendor && productId == kPacketFamilyProduct) return true;
    const bool configured = configuredVendor != 0 || configuredProduct != 0;
    return configured && vendorId == configuredVendor && productId == configuredProduct;
}

UsbLink::UsbLink(std::unique_ptr<UsbPipes> pipes) : m_pipes(std::move(pipes)) {}

UsbLink::~UsbLink() {
    Disconnect();
}

int UsbLink::Connect() {
    if (!m_pipes) return 0;
    if (m_pipes->isOpen()) m_pipes->close();
    m_connected = false;
    // Instances from 0 upward are tried in turn; the first that opens with a readable descriptor
    // is kept, and later instances are not tried.
    for (int n = 0; n < kConnectAttempts; ++n) {
        if (!m_pipes->openInstance(n)) continue;
        // A driver instance whose descriptor cannot be read is no usable device: without
        // the ids the packet family would be driven with the wrong protocol.
        uint8_t desc[18] = {};
        if (!m_pipes->deviceDescriptor(desc)) {
            m_pipes->close();
            continue;
        }
        char name[16];
        std::snprintf(name, sizeof name, "Ezusb-%d", n);
        m_DeviceName = name;
        m_vendorId = getLe16(desc + 8);
        m_productId = getLe16(desc + 10);
        trace::writef("USB_GetDeviceDescriptor: VID=%04X PID=%04X\n", m_vendorId, m_productId);

        const std::vector<uint8_t> info = m_pipes->pipeInfo();
        UsbInterfaceInfo iface;
        m_firstPipeWord = 0;
        if (parsePipeInfo(info, iface)) {
            trace::writef("Interface Size %d\n", int(iface.length));
            for (size_t i = 0; i < iface.pipes.size(); ++i) {
                const UsbPipeDesc& p = iface.pipes[i];
                trace::writef("Pipe: %2d   Type: %s Endpoint: %2d %s  MaxPktSize: 0x%x\n", int(i),
                              pipeTypeName(p.type), p.endpointAddress & 0x0F,
                              (p.endpointAddress & 0x80) ? "in " : "out", p.maxPacketSize);
            }
            // The first four bytes of the first pipe entry (packet size, address and interval) are
            // read as one little-endian word: size 0x40, address 0x81 and interval 0 give
            // 0x00810040. The word stays 0 without pipes.
            if (info.size() >= kUsbInterfaceHeader + 4 && !iface.pipes.empty())
                m_firstPipeWord = getLe32(&info[kUsbInterfaceHeader]);
        }
        m_connected = true;
        return 1;
    }
    return 0;
}

int UsbLink::Disconnect() {
    if (m_pipes && m_pipes->isOpen()) m_pipes->close();
    m_connected = false;
    return 1;
}

bool UsbLink::IsConnected() const {
    // Both the flag and an open pipe object are needed, so a device closed underneath reads as
    // disconnected.
    return m_connected && m_pipes && m_pipes->isOpen();
}

void UsbLink::ResetAllPipes() {
    if (!m_pipes) return;
    for (uint32_t pipe = 0; pipe < 3; ++pipe) m_pipes->resetPipe(pipe);
    defaultClock().sleepMs(0);
}

// The 16 cdb bytes land from byte 15 on, so the block must hold at least 31 bytes. Byte 15 is then
// overwritten with the operation, and byte 16 with the unit in its top three bits (unit 1 gives
// 0x20), except for the status-byte operation; m_Tag is written unchanged.
void UsbLink::buildCommand(uint8_t op, uint32_t dataLength, uint8_t flags,
                           const std::array<uint8_t, 16>& cdb, uint8_t block[kCommandBlock]) const {
    std::memcpy(block, "USBC", 4);
    putLe32(block + 4, m_Tag);
    putLe32(block + 8, dataLength);
    // As in the bulk-only transport, flags 0x80 marks data flowing from the device and 0x00 marks
    // data sent to it.
    block[12] = flags;
    block[13] = m_Unit;
    block[14] = 12;
    std::memcpy(block + 15, cdb.data(), cdb.size());
    block[15] = op;
    block[16] = op == kOpStatusByte ? 0 : uint8_t(m_Unit << 5);
}

bool UsbLink::sendCommand(uint8_t op, uint32_t dataLength, uint8_t flags,
                          const std::array<uint8_t, 16>& cdb) {
    if (!m_pipes || !m_pipes->isOpen()) return false;
    uint8_t block[kCommandBlock];
    buildCommand(op, dataLength, flags, cdb, block);
    // A failed command write resets all pipes, so the next exchange starts from cleared endpoints.
    if (!m_pipes->bulkWrite(0, block, sizeof block)) {
        ResetAllPipes();
        return false;
    }
    return true;
}

bool UsbLink::sendCommand(uint8_t op, uint32_t dataLength, uint8_t flags) {
    return sendCommand(op, dataLength, flags, std::array<uint8_t, 16>{});
}

int64_t UsbLink::readPipe(uint32_t pipe, uint8_t* data, size_t maxLength) {
    if (!m_pipes || !m_pipes->isOpen()) return -1;
    const int64_t n = m_pipes->bulkRead(pipe, data, maxLength);
    if (n < 0 || size_t(n) > maxLength) {
        ResetAllPipes();
        return -1;
    }
    return n;
}

bool UsbLink::readStatus(uint8_t* status) {
    // Bulk-only devices send 13 bytes; the status byte is the last of them.
    uint8_t block[kStatusBlock] = {};
    const int64_t n = readPipe(1, block, sizeof block);
    if (n < 0) return false;
    if (size_t(n) <= kStatusOffset) {
        ResetAllPipes();
        return false;
    }
    // The status byte is handed out before a nonzero value fails the call, so callers still see
    // it.
    if (status) *status = block[kStatusOffset];
    if (block[kStatusOffset] != 0) {
        ResetAllPipes();
        return false;
    }
    return true;
}

int UsbLink::ReadCapacity(uint8_t unit, uint32_t& lastBlock, uint32_t& blockLength) {
    const auto exchange = LockExchange(m_exchange);
    m_Unit = unit;
    // Asks for 8 bytes into a sector-sized buffer. The status block is read even after a short
    // answer so the exchange completes, and lastBlock and blockLength change only on success.
    if (!sendCommand(kOpReadCapacity, 8, 0x80)) return 0;
    uint8_t data[kSectorSize] = {};
    const int64_t n = readPipe(1, data, sizeof data);
    if (n < 0) return 0;
    const bool statusOk = readStatus();
    if (n < 8 || !statusOk) return 0;
    lastBlock = getBe32(data);
    blockLength = getBe32(data + 4);
    return 1;
}

bool UsbLink::requestSense() {
    std::array<uint8_t, 16> cdb{};
    // Allocation length 18 appears in both the cdb and the transfer; the sense bytes are read only
    // to finish the exchange and are then dropped.
    cdb[4] = 18;
    if (!sendCommand(kOpRequestSense, 18, 0x80, cdb)) return false;
    uint8_t sense[18] = {};
    if (readPipe(1, sense, sizeof sense) < 0) return false;
    return readStatus();
}

namespace {

// The block address goes big-endian into bytes 2 to 5 and the count into bytes 7 and 8, keeping
// only its low 16 bits; kMaxSectorsPerRead bounds callers.
std::array<uint8_t, 16> read10Block(uint32_t firstBlock, uint32_t count) {
    std::array<uint8_t, 16> cdb{};
    cdb[2] = uint8_t(firstBlock >> 24);
    cdb[3] = uint8_t(firstBlock >> 16);
    cdb[4] = uint8_t(firstBlock >> 8);
    cdb[5] = uint8_t(firstBlock);
    cdb[7] = uint8_t(count >> 8);
    cdb[8] = uint8_t(count);
    return cdb;
}

}  // namespace

int UsbLink::ReadSectors(uint8_t unit, uint32_t firstBlock, uint32_t count, uint8_t* buffer) {
    const auto exchange = LockExchange(m_exchange);
    if (!buffer || count == 0 || count > kMaxSectorsPerRead) return 0;
    uint32_t lastBlock = 0, blockLength = 0;
    // The capacity query runs before every read and its numbers are discarded; a refusal fails the
    // read.
    if (!ReadCapacity(unit, lastBlock, blockLength)) return 0;

    return readRepeating(read10Block(firstBlock, count), buffer, size_t(count) * kSectorSize, 0)
               ? 1
               : 0;
}

bool UsbLink::readRepeating(const std::array<uint8_t, 16>& cdb, uint8_t* buffer, size_t want,
                            int firstRepetition) {
    bool ok = false;
    // Repetitions run from firstRepetition to kMaxReadRepetitions inclusive, and every repetition
    // above 0 is preceded by requestSense: starting at 0 with a maximum of 2 gives at most 3
    // attempts. A failed command write ends the loop at once.
    for (int repetition = firstRepetition; repetition <= kMaxReadRepetitions; ++repetition) {
        if (repetition > 0) requestSense();
        if (!sendCommand(kOpRead10, uint32_t(want), 0x80, cdb)) return false;
        bool attemptOk = true;
        // This goes straight to the pipes, so a failed or short data read resets only pipe 1, and
        // the status block is still read afterwards.
        const int64_t n = m_pipes->bulkRead(1, buffer, want);
        // A short read leaves part of the caller's buffer stale: that is no success either.
        if (n < 0 || size_t(n) != want) {
            m_pipes->resetPipe(1);
            attemptOk = false;
        }
        uint8_t status = 0xFF;
        const bool statusOk = readStatus(&status);
        ok = attemptOk && statusOk;
        // Once all data has arrived the loop ends even if the status was bad, so only missing data
        // is repeated.
        if (attemptOk) break;
    }
    return ok;
}

size_t UsbLink::ReadSectorRuns(uint8_t unit, std::span<const SectorRun> runs) {
    const auto exchange = LockExchange(m_exchange);
    // Every run is checked before any transfer, so one bad run fails the whole call with 0.
    for (const auto& r : runs)
        if (!r.buffer || r.count == 0 || r.count > kMaxSectorsPerRead) return 0;
    if (runs.empty()) return 0;
    // One run, the packet family, or closed pipes fall back to ReadSectors on the first run only,
    // returning 0 or 1.
    if (runs.size() == 1 || isPacketFamily() || !m_pipes || !m_pipes->isOpen())
        return ReadSectors(unit, runs[0].firstBlock, runs[0].count, runs[0].buffer) == 1 ? 1 : 0;

    m_Unit = unit;
    // Per run: capacity command, its data, its status; read command, the sectors, status.
    constexpr size_t kSteps = 6;
    struct Blocks {
        uint8_t capacityCommand[kCommandBlock];
        uint8_t capacity[kSectorSize];
        uint8_t capacityStatus[kStatusBlock];
        uint8_t readCommand[kCommandBlock];
        uint8_t readStatus[kStatusBlock];
    };
    // Sized once and never grown, so the block addresses held by the transfers stay valid through
    // bulkSequence.
    std::vector<Blocks> blocks(runs.size());
    std::vector<PipeTransfer> transfers;
    transfers.reserve(runs.size() * kSteps);
    for (size_t i = 0; i < runs.size(); ++i) {
        Blocks& b = blocks[i];
        const size_t want = size_t(runs[i].count) * kSectorSize;
        buildCommand(kOpReadCapacity, 8, 0x80, {}, b.capacityCommand);
        buildCommand(kOpRead10, uint32_t(want), 0x80,
                     read10Block(runs[i].firstBlock, runs[i].count), b.readCommand);
        transfers.push_back({true, 0, b.capacityCommand, kCommandBlock});
        transfers.push_back({false, 1, b.capacity, kSectorSize});
        transfers.push_back({false, 1, b.capacityStatus, kStatusBlock});
        transfers.push_back({true, 0, b.readCommand, kCommandBlock});
        transfers.push_back({false, 1, runs[i].buffer, want});
        transfers.push_back({false, 1, b.readStatus, kStatusBlock});
    }
    m_pipes->bulkSequence(transfers);

    auto statusGood = [](const PipeTransfer& t) {
        return t.result > int64_t(kStatusOffset) && t.result <= int64_t(t.length) &&
               t.data[kStatusOffset] == 0;
    };
    size_t good = 0;
    bool dataArrived = true;
    // good counts the leading runs whose six steps all succeeded; because bulkSequence stops at
    // the first failure, nothing after a failed run can count.
    for (; good < runs.size(); ++good) {
        const PipeTransfer* t = &transfers[good * kSteps];
        const bool ready = t[0].result == int64_t(kCommandBlock) && t[1].result >= 8 &&
                           t[1].result <= int64_t(kSectorSize) && statusGood(t[2]);
        dataArrived = t[3].result == int64_t(kCommandBlock) && t[4].result == int64_t(t[4].length);
        if (!ready || !dataArrived || !statusGood(t[5])) {
            // A run refused at the capacity step keeps dataArrived true, so only a ready run whose
            // read command or sectors failed is repeated; a bad read status fails the run without
            // repetition.
            dataArrived = dataArrived || !ready;
            break;
        }
    }
    if (good < runs.size()) {
        ResetAllPipes();
        // A read whose sectors did not all arrive gets the repetitions that ReadSectors
        // gives it; a refused readiness test or a bad status fails it as there.
        const SectorRun& r = runs[good];
        // The repetition starts at 1, so it begins with requestSense. Runs after the failed one
        // are not read, and the return value counts only the complete leading runs.
        if (!dataArrived && readRepeating(read10Block(r.firstBlock, r.count), r.buffer,
                                          size_t(r.count) * kSectorSize, 1))
            ++good;
    }
    return good;
}

int UsbLink::SendFrame(const uint8_t* bytes, size_t length) {
    const auto exchange = LockExchange(m_exchange);
    if (!bytes || length == 0 || length > kMaxSendLength) return 0;
    if (!m_pipes || !m_pipes->isOpen()) return 0;
    if (isPacketFamily()) return sendPackets(bytes, length);
    if (!sendCommand(kOpSendFrame, uint32_t(length), 0x00)) return 0;
    if (!m_pipes->bulkWrite(0, bytes, length)) {
        ResetAllPipes();
        return 0;
    }
    return readStatus() ? 1 : 0;
}

int UsbLink::sendPackets(const uint8_t* bytes, size_t length) {
    // The last packet is always marked as the end, also when the frame fills it exactly:
    // the receiving side stops only at that mark.
    const size_t packets = (length + kPacketData - 1) / kPacketData;
    for (size_t i = 0; i < packets; ++i) {
        const size_t offset = i * kPacketData;
        const size_t n = std::min(kPacketData, length - offset);
        uint8_t packet[kPacketSize] = {};
        packet[0] = 2;
        packet[1] = uint8_t(n + 2);
        // The sequence number sits in the low six bits and wraps after 64; a single-packet frame
        // carries both the first (0x80) and the last (0x40) marks.
        packet[2] = uint8_t(i & 0x3F);
        if (i == 0) packet[2] |= 0x80;
        if (i + 1 == packets) packet[2] |= 0x40;
        packet[3] = 0xFF;
        std::memcpy(packet + 4, bytes + offset, n);
        if (!m_pipes->bulkWrite(0, packet, 4 + n)) {
            ResetAllPipes();
            return 0;
        }
    }
    return 1;
}

size_t UsbLink::readPackets(uint8_t* buffer, size_t length) {
    uint8_t collected[kMaxPacketTotal] = {};
    size_t total = 0;
    for (size_t i = 0; i < kMaxPackets; ++i) {
        uint8_t packet[kPacketSize] = {};
        const int64_t n = readPipe(1, packet, sizeof packet);
        // Any short, malformed or oversized packet drops the whole frame with 0.
        if (n < 4) return 0;
        if (packet[0] != 2 || packet[1] < 2) return 0;
        const size_t count = size_t(packet[1]) - 2;
        // The count must lie inside what arrived.
        if (count > kPacketData || 4 + count > size_t(n)) return 0;
        if (total + count > kMaxPacketTotal) return 0;
        std::memcpy(collected + total, packet + 4, count);
        total += count;
        // Without an end mark, collection stops after kMaxPackets packets, and what arrived is
        // still returned.
        if (packet[2] & 0x40) break;
    }
    if (length < total + 2) return 0;
    // Output is a big-endian 16-bit byte count followed by the data, so 300 bytes give 0x01 0x2C;
    // the return value is 1, not a length.
    buffer[0] = uint8_t(total >> 8);
    buffer[1] = uint8_t(total);
    std::memcpy(buffer + 2, collected, total);
    return 1;
}

size_t UsbLink::ReadFrames(uint8_t* buffer, size_t length) {
    const auto exchange = LockExchange(m_exchange);
    if (!buffer || length == 0 || !m_pipes || !m_pipes->isOpen()) return 0;
    size_t received = 0;
    if (isPacketFamily()) {
        if (readPackets(buffer, length) == 0) return 0;
        received = std::min(length, size_t(2 + (buffer[0] << 8 | buffer[1])));
    } else {
        const uint32_t want = uint32_t(std::min<size_t>(length, UINT32_MAX));
        if (!sendCommand(kOpReadFrames, want, 0x80)) return 0;
        const int64_t n = readPipe(1, buffer, want);
        if (n < 0) return 0;
        if (!readStatus()) return 0;
        received = size_t(n);
    }
    if (trace::enabled()) {
        trace::writef("\nReadTLV-USBBUFFER=%d.................................\n", int(received));
        trace::write(hexLines(buffer, received));
        trace::write("\nReadTLV-USBBUFFER.End................................\n");
    }
    return isPacketFamily() ? 1 : received;
}

int UsbLink::ReadStatusByte(uint8_t* out) {
    const auto exchange = LockExchange(m_exchange);
    if (!out) return 0;
    if (!sendCommand(kOpStatusByte, 1, 0x80)) return 0;
    uint8_t b = 0;
    const int64_t n = readPipe(1, &b, 1);
    if (n < 0) return 0;
    // The status block is read before the byte count is judged, so a short answer still completes
    // the exchange.
    if (!readStatus() || n != 1) return 0;
    *out = b;
    return 1;
}

size_t UsbLink::ReadFrameList(std::vector<UsbAnswerRecord>& list) {
    const auto exchange = LockExchange(m_exchange);
    list.clear();
    uint8_t buffer[kFrameListBuffer] = {};
    const size_t got = ReadFrames(buffer, sizeof buffer);
    if (got == 0) return 0;
    // The packet family reports success only; its length lies in the buffer. For the others
    // the length field must lie inside the bytes that actually arrived.
    const size_t available = isPacketFamily() ? sizeof buffer - 2 : (got >= 2 ? got - 2 : 0);
    if (!isPacketFamily() && got < 2) return 0;
    size_t total = size_t(buffer[0]) << 8 | buffer[1];
    if (total == 0) return 0;
    // The length field is clamped to the buffer and to what arrived: a field of 500 with 120 bytes
    // received gives 118.
    total = std::min({total, sizeof buffer - 2, available});

    if (trace::enabled()) {
        trace::writef(".............TLV-USB-Buffer=%d...................\n", int(total));
        trace::write(hexLines(buffer + 2, total));
        trace::write("\n");
    }

    const uint8_t* p = buffer + 2;
    size_t used = 0;
    while (used + kRecordHeader <= total) {
        // A record's size comes from its Len byte: Len 2 gives 9 bytes (5 header, 3 data, 1
        // checksum). A header that does not fit ends the loop.
        const size_t frameLength = size_t(p[used + 4]) + kRecordOverhead;
        if (used + frameLength > total) break;  // a frame cut off by the length is dropped
        const uint8_t* f = p + used;
        UsbAnswerRecord r;
        r.Opt = f[0];
        r.Dst = f[1];
        r.Src = f[2];
        r.Cmd = f[3];
        r.Len = f[4];
        r.FrameCmd = f[3];
        const size_t dataLength = size_t(r.Len) + 1;
        std::memcpy(r.data.data(), f + kRecordHeader, dataLength);
        r.crc = f[kRecordHeader + dataLength];
        // FrameCmd keeps the header command, while Cmd is replaced by the first data byte unless
        // the header held 0x55.
        if (r.Cmd != 0x55) r.Cmd = r.data[0];
        if (r.Cmd == 0x90) r.name = "CMD_CypressIDE3StStatus";
        list.push_back(std::move(r));
        used += frameLength;
    }
    return list.size();
}

}  // namespace tav
