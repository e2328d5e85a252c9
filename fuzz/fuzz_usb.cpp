// The USB link's answers as a device (or a broken one) gives them: the interface information,
// the pending-frame list in both the command-block and the packet form, status bytes, and the
// capacity and sector reads of the disk, one run or several together. The input is read as: one
// byte choosing the device family, the interface information (a length byte and its bytes), then
// operations, each a byte that chooses it followed by the pieces its pipe reads return.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "link/usb_link.h"

namespace {

struct Input {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    bool empty() const { return pos >= bytes.size(); }
    uint8_t byte() { return empty() ? 0 : bytes[pos++]; }
};

class ScriptedPipes final : public tav::UsbPipes {
public:
    ScriptedPipes(Input& in, bool packetFamily, std::vector<uint8_t> info)
        : in_(in), packetFamily_(packetFamily), info_(std::move(info)) {}
    bool open() override { return open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_; }
    bool bulkWrite(uint32_t, const uint8_t*, size_t) override { return true; }
    // A piece: its length byte (254 fails the read, 255 fills the buffer), then its bytes.
    int64_t bulkRead(uint32_t, uint8_t* data, size_t maxLength) override {
        const uint8_t b = in_.byte();
        if (b == 254) return -1;
        size_t n = b == 255 ? maxLength : std::min<size_t>(b, maxLength);
        n = std::min(n, in_.bytes.size() - std::min(in_.pos, in_.bytes.size()));
        std::memcpy(data, in_.bytes.data() + in_.pos, n);
        in_.pos += n;
        return int64_t(n);
    }
    bool resetPipe(uint32_t) override { return true; }
    bool deviceDescriptor(uint8_t out[18]) override {
        std::memset(out, 0, 18);
        const uint16_t vid = packetFamily_ ? 0x1DBB : 0x0547, pid = packetFamily_ ? 0x0101 : 0x1002;
        out[8] = uint8_t(vid);
        out[9] = uint8_t(vid >> 8);
        out[10] = uint8_t(pid);
        out[11] = uint8_t(pid >> 8);
        return true;
    }
    std::vector<uint8_t> pipeInfo() override { return info_; }

private:
    Input& in_;
    bool packetFamily_;
    std::vector<uint8_t> info_;
    bool open_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::scratch();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{{data, size}};
    const bool packetFamily = in.byte() & 1;
    const size_t infoLength = std::min<size_t>(in.byte(), size - in.pos);
    std::vector<uint8_t> info(data + in.pos, data + in.pos + infoLength);
    in.pos += infoLength;

    tav::UsbInterfaceInfo parsed;
    if (tav::parsePipeInfo(info, parsed))
        fuzz::check(
            tav::kUsbInterfaceHeader + parsed.pipes.size() * tav::kUsbPipeEntry <= info.size(),
            "pipes beyond the interface information");

    tav::UsbLink link(std::make_unique<ScriptedPipes>(in, packetFamily, info));
    fuzz::check(link.Connect() == 1, "the scripted device does not connect");
    fuzz::check(link.isPacketFamily() == packetFamily, "device family");
    while (!in.empty()) {
        const uint8_t op = in.byte();
        if (op >= 250) {
            // Several runs read together: never more reported read than asked for.
            std::vector<std::vector<uint8_t>> buffers(2 + op % 3);
            std::vector<tav::SectorRun> runs;
            for (auto& b : buffers) {
                const uint32_t count = 1 + in.byte() % 2;
                b.resize(count * tav::UsbLink::kSectorSize);
                runs.push_back({in.byte(), count, b.data()});
            }
            fuzz::check(link.ReadSectorRuns(0, runs) <= runs.size(), "more runs read than asked");
            continue;
        }
        switch (op % 5) {
            case 0: {
                std::vector<tav::UsbAnswerRecord> list;
                const size_t n = link.ReadFrameList(list);
                fuzz::check(n == list.size(), "frame list count");
                size_t bytes = 0;
                for (const auto& r : list) bytes += size_t(r.Len) + 7;
                fuzz::check(bytes <= tav::UsbLink::kFrameListBuffer, "frames beyond the buffer");
                break;
            }
            case 1: {
                uint8_t status = 0;
                (void)link.ReadStatusByte(&status);
                break;
            }
            case 2: {
                uint32_t last = 0, length = 0;
                (void)link.ReadCapacity(0, last, length);
                break;
            }
            case 3: {
                const uint32_t count = 1 + in.byte() % 4;
                std::vector<uint8_t> buffer(count * tav::UsbLink::kSectorSize);
                (void)link.ReadSectors(0, in.byte(), count, buffer.data());
                break;
            }
            default: {
                uint8_t buffer[64];
                (void)link.ReadFrames(buffer, sizeof buffer);
                break;
            }
        }
    }
    return 0;
}
