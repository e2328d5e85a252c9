#include "protocol/engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/strformat.h"
#include "common/trace.h"
#include "common/ui.h"
#include "protocol/message_log.h"

namespace tav {

namespace {

void showMessage(const Link& link, const std::string& text, Icon icon = Icon::None) {
    trace::write(text + "\n");
    if (link.m_pUi) link.m_pUi->message(text, {}, icon);
}

// Sequence indexes are five bits wide: at most 32 data frames of one answer can be told apart.
constexpr uint32_t kMaxSequence = 32;
// Data frames of a multi-frame answer do not use up reads; this bounds how many may do so, so
// that a device that never stops sending cannot hold the receive for ever.
constexpr int kMaxUncountedReads = 256;
// Responsive pacing on USB: how often the device's frame buffer is asked during a read pause.
constexpr int kUsbPollSliceMs = 2;

size_t serializeInto(CommandFrame& request, std::array<uint8_t, kFrameMax>& out) {
    request.crc = request.computeChecksum();
    out[0] = request.Opt;
    out[1] = request.Dst;
    out[2] = request.Src;
    out[3] = request.Cmd;
    out[4] = request.Len;
    const size_t n = request.dataLength();
    std::memcpy(out.data() + kFrameHeader, request.data.data(), n);
    out[kFrameHeader + n] = request.crc;
    return request.wireLength();
}

// Collects the data frames of a multi-frame answer at offset index x 8.
struct Assembly {
    std::array<uint8_t, kEngineBuffer> bytes{};
    uint32_t seen = 0;  // bit per sequence index
    uint32_t count = 0;
    size_t extent = 0;

    void add(const AnswerFrame& frame) {
        const uint32_t index = frame.Opt & 0x1Fu;
        const size_t offset = size_t(index) * 8;
        const size_t n = frame.dataLength();  // at most 256, so offset + n <= 504
        std::memcpy(bytes.data() + offset, frame.data.data(), n);
        extent = std::max(extent, offset + n);
        if (!(seen & (1u << index))) {
            seen |= 1u << index;
            ++count;
        }
    }
    // Puts the assembled bytes into the answer's data area; Len counts them (capped at 256).
    void deliver(AnswerFrame& answer) const {
        answer.data.fill(0);
        std::memcpy(answer.data.data(), bytes.data(), std::min(extent, answer.data.size()));
        answer.Len = static_cast<uint8_t>(std::clamp<size_t>(extent, 1, 256) - 1);
        answer.statusCopy = kStatusMulti;
    }
};

// One read of the receive: takes bytes until the first frame of the run is complete or the
// window has passed. A frame that began inside the window is thus completed within it,
// however its bytes are spread over the line. The window is the read time-out; in responsive
// pacing it also holds the sleep that classic pacing spends before the read, so the read
// wakes with the answer's last byte instead. Returns the bytes added.
size_t readWindow(CSerial& port, std::array<uint8_t, kEngineBuffer>& run, size_t& runLength,
                  int64_t windowMs, const Link& link) {
    using std::chrono::steady_clock;
    const auto deadline = steady_clock::now() + std::chrono::milliseconds(windowMs);
    size_t added = 0;
    for (;;) {
        if (runLength > 0 &&
            judgeFrame(std::span(run.data(), runLength)).state == ParseState::Complete)
            break;
        // Never read more than fits behind the carry: what stays in the port comes next time.
        const size_t room = kEngineBuffer - runLength;
        if (room == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now())
                .count();
        // The first read always looks, also when the window is spent: bytes already there
        // are taken as before.
        if (left <= 0 && added > 0) break;
        port.SetTimeouts(static_cast<uint32_t>(std::max<int64_t>(left, 0)));
        size_t n = port.Receive(run.data() + runLength, room);
        if (n > room) {
            showMessage(link, "Overflow in ReadPortSerial (1341) (_MsgReceive2)");
            n = room;
        }
        runLength += n;
        added += n;
        if (n == 0 || left <= 0 || !port.IsOpen()) break;
    }
    return added;
}

int receiveSerial(AnswerFrame& answer, Link& link, const CommandFrame& request, int totalWait,
                  int attempt, int& multiFrame, int step) {
    CSerial& port = *link.m_pSerial;
    if (!port.IsOpen()) return 0;
    if (step <= 0 || totalWait <= 0) return 0;
    const int reads = totalWait / step;
    if (reads <= 0) return 0;
    Clock& clock = link.clock();
    const bool responsive = link.pacing() == Pacing::Responsive;
    uint32_t timeoutBase = link.m_nLongRead ? 50 : 20;

    // Bytes not yet judged: the carry of earlier reads with the new bytes behind it.
    std::array<uint8_t, kEngineBuffer> run;
    size_t runLength = 0;
    Assembly assembly;
    AnswerFrame frame;
    bool collecting = false;
    uint32_t announced = 0;
    int uncounted = 0;

    for (int i = 0; i < reads; ++i) {
        port.SetTimeouts(timeoutBase);
        const int64_t pause = collecting ? 0 : int64_t(attempt + 1) * step;
        if (!responsive && pause > 0) clock.sleepMs(pause);
        if (!port.IsOpen()) return 0;
        readWindow(port, run, runLength, (responsive ? pause : 0) + timeoutBase, link);
        port.SetTimeouts(timeoutBase);

        const ParseResult r = parseFrame(std::span(run.data(), runLength), frame);
        if (r.state != ParseState::Complete) {
            timeoutBase += 2;
            continue;
        }
        const size_t frameLength = r.frameLength;
        trace::write(traceReceived(std::span(run.data(), frameLength)));
        std::memmove(run.data(), run.data() + frameLength, runLength - frameLength);
        runLength -= frameLength;

        if (collecting) {
            // A corrupted data frame is not assembled; the device sends the answer again on
            // the next attempt if it stays incomplete.
            if (r.valid) {
                assembly.add(frame);
                if (assembly.count >= announced) {
                    assembly.deliver(answer);
                    trace::write(traceEvaluated(answer, request.name, "Long"));
                    multiFrame = 1;
                    return 1;
                }
                if (uncounted < kMaxUncountedReads) {
                    ++uncounted;
                    --i;
                    continue;
                }
            }
            timeoutBase += 2;
            continue;
        }

        // Only a sound frame that answers this request is taken; anything else (a corrupted
        // frame, a message of another exchange) is passed over and the receive goes on.
        if (r.valid && frame.data[0] == request.Cmd) {
            if (frame.statusCopy != kStatusMulti || frame.data[2] == 0) {
                answer = frame;
                answer.codeCopy = 0;
                return 1;
            }
            answer = frame;
            answer.codeCopy = 0;
            answer.framesToCome = frame.data[2];
            announced = std::min<uint32_t>(frame.data[2], kMaxSequence);
            collecting = true;
            // The announcement does not use up a read either: even a one-read budget must
            // leave room for the data frames that follow it.
            ++uncounted;
            --i;
            continue;
        }
        timeoutBase += 2;
    }
    return 0;
}

void copyRecord(AnswerFrame& answer, const UsbAnswerRecord& rec) {
    answer.Opt = rec.Opt;
    answer.Dst = rec.Dst;
    answer.Src = rec.Src;
    // A refusal is judged by its command, as on RS-232; the matching code lies in data byte 0.
    answer.Cmd = rec.FrameCmd == kCmdRefused ? kCmdRefused : rec.Cmd;
    answer.Len = rec.Len;
    answer.data.fill(0);
    std::copy(rec.data.begin(), rec.data.end(), answer.data.begin());
    answer.codeCopy = rec.data[0];
    answer.statusCopy = rec.data[1];
    answer.crc = rec.crc;
}

int receiveUsb(AnswerFrame& answer, Link& link, const CommandFrame& request, int totalWait,
               int attempt, int& multiFrame, int step) {
    if (step <= 0 || totalWait <= 0) return 0;
    const int reads = totalWait / step;
    if (reads <= 0) return 0;
    Clock& clock = link.clock();
    // Configuration and EEPROM reads answer in several records and need longer per read.
    const int perRead =
        (request.Cmd == kCmdReadKonfig || request.Cmd == kCmdReadEeprom) ? 55 : step;
    const int pause = (attempt + 1) * perRead;
    const bool responsive = link.pacing() == Pacing::Responsive;
    std::vector<UsbAnswerRecord> records;
    records.reserve(8);
    bool inProgress = false;
    // Walks the records of one fetch; true when the answer was taken.
    auto take = [&] {
        for (const UsbAnswerRecord& rec : records) {
            if (rec.Cmd != request.Cmd && !inProgress) continue;
            const uint8_t firstCmd = answer.Cmd;
            copyRecord(answer, rec);
            if (request.Cmd == kCmdReadFlashPage && inProgress) answer.Cmd = firstCmd;
            trace::write(traceEvaluated(answer, request.name));
            if (rec.data[1] == kStatusMulti && !inProgress) {
                multiFrame = 1;
                inProgress = true;
                continue;
            }
            return true;
        }
        return false;
    };
    for (int i = 0; i < reads; ++i) {
        if (!responsive) {
            clock.sleepMs(pause);
            trace::writef("ReadPause von %d bei Cmd=%2.2X [%d/%d] Cnt=%d \r\n", pause, request.Cmd,
                          i + 1, reads, int(records.size()));
            link.m_pUsb->ReadFrameList(records);
            if (take()) return 1;
            continue;
        }
        // The device's buffer is asked in short slices of the same pause: the answer is
        // taken as soon as it is there.
        for (int waited = 0; waited < pause;) {
            const int slice = std::min(kUsbPollSliceMs, pause - waited);
            clock.sleepMs(slice);
            waited += slice;
            link.m_pUsb->ReadFrameList(records);
            if (take()) return 1;
        }
    }
    return 0;
}

}  // namespace

int SendCommandFrame(CommandFrame& request, Link& link) {
    std::array<uint8_t, kFrameMax> bytes;
    if (link.m_pSerial) {
        CSerial& port = *link.m_pSerial;
        // A closed port cannot carry the frame: say so rather than pretend it was sent.
        if (!port.IsOpen()) return 0;
        trace::write(traceSent(request));
        port.Purge();
        const size_t n = serializeInto(request, bytes);
        if (port.GetBaudRate() == 460800) {
            // The converters at this rate take one byte per millisecond.
            Clock& clock = link.clock();
            for (size_t k = 0; k < n; ++k) {
                if (port.SendByte(bytes[k]) != 1) return 0;
                clock.busyWaitMs(1.0);
            }
            return 1;
        }
        return port.Send(bytes.data(), n) == n ? 1 : 0;
    }
    if (link.m_pUsb) {
        trace::write(traceSent(request));
        const size_t n = serializeInto(request, bytes);
        return link.m_pUsb->SendFrame(bytes.data(), n) ? 1 : 0;
    }
    return 0;
}

int MsgReceive2(AnswerFrame& answer, Link& link, const CommandFrame& request, int totalWait,
                int attempt, int& multiFrame, int step) {
    if (link.m_pSerial)
        return receiveSerial(answer, link, request, totalWait, attempt, multiFrame, step);
    if (link.m_pUsb) return receiveUsb(answer, link, request, totalWait, attempt, multiFrame, step);
    showMessage(link, "pcComClass==NULL (1296) (_MsgReceive2)");
    return 0;
}

int ExecuteCommand(Link& link, CommandFrame& request, AnswerFrame& answer, int totalWait,
                   const std::string& name, int step, int showMessages) {
    const uint8_t cmd = request.Cmd;
    int attempts = 4;
    int show = showMessages;
    if (cmd == kCmdPing || cmd == kCmdBlockBroadcasts) {
        attempts = 1;
        show = 0;
    }
    Clock& clock = link.clock();
    int multi = 0;
    bool taken = false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        {
            const auto exchange = link.lockExchange();
            if (!SendCommandFrame(request, link)) continue;  // tried again at once
            multi = 0;
            taken = MsgReceive2(answer, link, request, totalWait, attempt, multi, step) == 1;
        }
        if (taken) break;
        // The pause lets the device settle before the next try; responsive pacing does not
        // spend it after the last one, where nothing follows.
        if (link.pacing() == Pacing::Responsive && attempt + 1 == attempts) break;
        clock.sleepMs(200);
    }
    if (!taken) {
        // Without an answer there is nothing to judge, also after a single attempt.
        if (attempts == 4) {
            const std::string text = strformat("No response in %s [CID=0x%2.2X] nRepeat=%d",
                                               name.c_str(), request.Dst, attempts);
            trace::write(text + "\n");
            if (show == 1 && cmd != kCmdGetCidBidSw && cmd != kCmdGetKonfigLen && link.m_pUi)
                link.m_pUi->message(text, {}, Icon::Stop);
        }
        return 0;
    }
    if (answer.Cmd == kCmdRefused) return 0;
    if (multi == 1 || cmd == kCmdRecordStatus) return 1;
    if (answer.statusCopy == kStatusError) {
        const std::string text =
            strformat("Error in 2ya %s [CID=0x%2.2X]", name.c_str(), request.Dst);
        trace::write(text + "\n");
        if (show == 1 && cmd != kCmdGetCidBidSw && cmd != kCmdGetKonfigLen && cmd != kCmdPing &&
            link.m_pUi)
            link.m_pUi->message(text);
        return 0;
    }
    if (answer.statusCopy == kStatusUnknown && answer.codeCopy != kCmdGoBootloader) {
        const std::string text =
            strformat("Unkown Command in %s [CID=0x%2.2X]", name.c_str(), request.Dst);
        trace::write(text + "\n");
        if (show == 1 && cmd != kCmdGetCidBidSw && cmd != kCmdPing && link.m_pUi)
            link.m_pUi->message(text);
        return 0;
    }
    return 1;
}

int SendWithoutAnswer(Link& link, CommandFrame& request, NoAnswerSchedule schedule) {
    struct Plan {
        int first, increment, limit, pause;
    };
    static constexpr Plan kPlans[] = {
        {100, 100, 500, 100}, {1000, 1000, 5000, 1000}, {3000, 3000, 15000, 3000}};
    const Plan& plan = kPlans[static_cast<int>(schedule)];
    const bool longSchedule = schedule == NoAnswerSchedule::Long;
    if (longSchedule) request.Src = link.sourceAddress();
    Clock& clock = link.clock();
    for (int wait = plan.first;; wait += plan.increment) {
        if (SendCommandFrame(request, link)) {
            if (!longSchedule || link.m_pSerial) {
                clock.sleepMs(plan.pause);
                if (link.m_pSerial) link.m_pSerial->Purge();
            }
            trace::writef("Erwarte keine Antwort! Mache nur Pause von %dms\n", plan.pause);
            return 1;
        }
        if (wait >= plan.limit) return 0;
        clock.sleepMs(wait);
    }
}

int SendOnly(Link& link, CommandFrame& request) {
    request.Src = link.sourceAddress();
    SendCommandFrame(request, link);
    return 1;
}

int ComputedPause(Clock& clock, uint32_t baud, int length, int multiplier) {
    if (baud == 0 || length <= 0 || multiplier <= 0) return 0;
    const float t = (1000.0f / static_cast<float>(baud)) * 10.0f *
                    static_cast<float>(2 * int64_t(std::min(length, 1 << 20)));
    // A pause beyond a minute means a nonsensical rate; keep the conversion defined.
    const int pause = static_cast<int>(std::min(t, 60000.0f)) * std::min(multiplier, 100);
    trace::writef("Berechnete Pause %fms (=%dms) (Nachrichtenlänge=%d)\n",
                  static_cast<double>(static_cast<float>(multiplier) * t), pause, length);
    clock.sleepMs(pause);
    return pause;
}

int MsgReceive_Min(Link& link, uint8_t* buffer, size_t capacity, size_t& count, size_t minimum,
                   uint8_t cmd, uint8_t address) {
    count = 0;
    if (!link.m_pSerial) return link.m_pUsb ? 1 : 0;
    CSerial& port = *link.m_pSerial;
    Clock& clock = link.clock();
    auto receive = [&]() -> size_t {
        const size_t room = std::min<size_t>(512, capacity - count);
        if (room == 0) return 0;
        const size_t n = std::min(port.Receive(buffer + count, room), room);
        count += n;
        return n;
    };
    receive();
    trace::writef("Empfange MsgReceive_Min nReceive=%d <= nLenSoll=%d Cmd=0x%X Adr=%X\n",
                  int(count), int(minimum), cmd, address);
    if (count > minimum) return 1;
    const uint32_t baud = port.GetBaudRate();
    const int length = static_cast<int>(std::min<size_t>(minimum, 100000)) * 10;
    for (int pass = 1; pass <= 3;) {
        const int multiplier = pass + 2;
        ComputedPause(clock, baud, length, multiplier);
        const size_t n = receive();
        trace::writef("Empfange in MsgReceive_Min=%dByte\n", int(n));
        if (n == 0) {
            const int pause = ComputedPause(clock, baud, length, multiplier);
            trace::writef("Waiting für chars...(nAbort:%d.%d)...... [%d von %d]....Sleep=%d\n",
                          pass, 3, int(count), int(minimum), pause);
            pass += 2;  // a silent pass counts twice
            continue;
        }
        if (count > minimum) return 1;
        ++pass;
    }
    trace::write("TimeOut in MsgReceive_Min?");
    return 0;
}

int CollectMultiFrame(const uint8_t* bytes, size_t count, AnswerFrame& answer, uint8_t address,
                      const std::string& name) {
    const ParseResult first = parseFrame(std::span(bytes, count), answer);
    if (first.state != ParseState::Complete || !first.valid) return 0;
    const uint8_t status = answer.statusCopy;
    if (status == kStatusError) {
        LogFrame(bytes, count, name + " E1 BC_Address");
        trace::write("FEHLER...\n");
        return 0;
    }
    if (status == kStatusUnknown) {
        trace::write("Botschaft vom Controller unbekannt....\n");
        return 1;
    }
    if (status != kStatusMulti) return 1;
    const uint32_t wanted = answer.data[2];
    answer.framesToCome = wanted;
    // The interface controllers answer in one frame.
    if (address == 0x01 || address == 0x02 || address == 0x20 || address == 0x21) return 1;

    Assembly assembly;
    AnswerFrame frame;
    for (size_t pos = first.frameLength; pos < count;) {
        const ParseResult r = parseFrame(std::span(bytes + pos, count - pos), frame);
        if (r.state != ParseState::Complete) break;
        if (r.valid && !(assembly.seen & (1u << (frame.Opt & 0x1Fu)))) assembly.add(frame);
        pos += r.frameLength;
    }
    if (assembly.count >= wanted) {
        if (assembly.count > 0) assembly.deliver(answer);
        trace::writef("*pnBufferLenDta=%d \n", int(assembly.extent));
        return 1;
    }
    trace::writef(
        "____________________________________nMsgCnt=%d nMsgSoll=%d ---> Fehler "
        "__________________________\n",
        int(assembly.count), int(wanted));
    return 0;
}

}  // namespace tav
