// The online stream of a single-byte-protocol converter: reads of any size, cut by the mode
// that the first byte chooses (Hex, Ascii, Canal), with the carry between reads, and the texts
// that the trace list and its CSV file show for every record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>

#include "common/clock.h"
#include "fuzz_support.h"
#include "link/serial.h"
#include "protocol/online.h"

namespace {

// A port whose reads hand out the input in pieces: the first byte b of a piece gives its
// length, b + 1 bytes, or for 255 as much as the read asks (so that full buffers occur).
class ScriptedPort final : public tav::CSerial {
public:
    explicit ScriptedPort(std::span<const uint8_t> bytes)
        : CSerial("fuzz", 1, 115200), bytes_(bytes) {}
    using CSerial::Receive;
    int IsOpen() const override { return 1; }
    size_t SendByte(uint8_t) override { return 1; }
    size_t Receive(uint8_t* buffer, size_t count) override {
        std::memset(buffer, 0, count);
        if (pos_ >= bytes_.size()) return 0;
        const uint8_t b = bytes_[pos_++];
        const size_t want = b == 255 ? count : size_t(b) + 1;
        const size_t n = std::min({want, count, bytes_.size() - pos_});
        std::memcpy(buffer, bytes_.data() + pos_, n);
        pos_ += n;
        return n;
    }
    bool done() const { return pos_ >= bytes_.size(); }

private:
    std::span<const uint8_t> bytes_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tav::VirtualClock clock;
    clock.advance(1000);
    ScriptedPort port({data, size});
    tav::OnlineState state;
    state.m_Online = 1;
    state.m_FirstData = 1;
    state.m_Frequency = tav::kCounterFrequency;
    state.m_StartCount = tav::ReadPerformanceCount(clock);
    tav::COnlineTraceList list;
    // A few empty reads in a row end the stream (a full buffer may need one without input).
    for (int idle = 0; idle < 3;) {
        const bool before = port.done();
        tav::ReadOnline(port, state, list, clock);
        fuzz::check(state.m_nCarry <= tav::kOnlineBufferSize, "carry beyond the buffer");
        clock.advance(50);
        if (before) ++idle;
    }
    size_t total = 0;
    for (const auto& r : list.Records()) {
        fuzz::check(r.m_Data.size() == r.m_nLength, "record length and data differ");
        total += r.m_nLength;
        (void)r.DataText();
        (void)r.LengthText();
        (void)r.ChannelText();
        fuzz::check(r.TimeText().size() < 20, "time text too long");
    }
    // Records hold only bytes that arrived (line ends and Canal heads are not counted).
    fuzz::check(total <= size, "records hold more bytes than the stream brought");
    return 0;
}
