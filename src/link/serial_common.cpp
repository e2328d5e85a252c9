// The parts of the serial port that do not depend on the operating system: the send and
// receive operations on top of the platform's writeSome/readSome, and the line-error report.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "common/trace.h"
#include "common/ui.h"
#include "link/serial.h"

namespace tav {

namespace {

// The driver's report order; a break is named before the framing error it usually causes.
constexpr std::array<std::pair<uint32_t, std::string_view>, 10> kLineErrors{{
    {lineerror::Break, "The hardware detected a break condition."},
    {lineerror::Dns, "Windows Me/98/95:  A parallel device is not selected. "},
    {lineerror::Frame, "The hardware detected a framing error."},
    {lineerror::Ioe, "An I/O error occurred during communications with the device. "},
    {lineerror::Oop, "Windows Me/98/95:  A parallel device signaled that it is out of paper. "},
    {lineerror::Overrun, "A character-buffer overrun has occurred. The next character is lost."},
    {lineerror::Pto, "Windows Me/98/95:  A time-out occurred on a parallel device. "},
    {lineerror::RxOver,
     "An input buffer overflow has occurred. There is either no room in the input buffer, or a "
     "character was received after the end-of-file (EOF) character. "},
    {lineerror::RxParity, "The hardware detected a parity error. "},
    {lineerror::TxFull,
     "The application tried to transmit a character, but the output buffer was full. "},
}};

constexpr size_t kReceiveChunk = 4096;

}  // namespace

std::vector<std::string_view> lineErrorTexts(uint32_t errorBits) {
    std::vector<std::string_view> texts;
    for (const auto& [bit, text] : kLineErrors)
        if (errorBits & bit) texts.push_back(text);
    return texts;
}

void CSerial::reportLineErrors(uint32_t errorBits) {
    // One record per line, as the driver's report lists them; silent while tracing is off.
    for (std::string_view text : lineErrorTexts(errorBits)) trace::write(text);
}

CSerial::CSerial(std::string device, uint32_t number, uint32_t baud)
    : m_device(std::move(device)), m_number(number) {
    m_dcb.baudRate = baud;
}

size_t CSerial::Send(const std::string& text) {
    const int64_t written = writeSome(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    if (written < 0 || static_cast<size_t>(written) != text.size())
        throw CSerialException("CSerial::Send\n   Error: Can'nt \"WriteFile()\"!");
    return text.size();
}

size_t CSerial::Send(const uint8_t* bytes, size_t length) {
    if (length == 0 || bytes == nullptr) return 0;
    size_t sent = 0;
    while (sent < length) {
        const int64_t written = writeSome(bytes + sent, length - sent);
        // A line that takes nothing within the time-out (flow control held, cable gone)
        // is a failure; retrying it would never end.
        if (written <= 0) {
            trace::write("Error in CSerial::Send\n");
            if (m_ui) m_ui->message("Error in CSerial::Send", {}, Icon::Stop);
            return 0;
        }
        sent += static_cast<size_t>(written);
    }
    return length;
}

size_t CSerial::SendByte(uint8_t byte) {
    const int64_t written = writeSome(&byte, 1);
    return written == 1 ? 1 : 0;
}

size_t CSerial::Receive(std::string& out) {
    std::array<uint8_t, kReceiveChunk> buffer{};
    const int64_t got = readSome(buffer.data(), buffer.size());
    if (got < 0) {
        out.clear();
        return 0;
    }
    out.assign(reinterpret_cast<const char*>(buffer.data()), static_cast<size_t>(got));
    return static_cast<size_t>(got);
}

size_t CSerial::ReceiveByte(uint8_t* byte, int* errorFlag) {
    uint8_t value = 0;
    const int64_t got = readSome(&value, 1);
    if (byte) *byte = got == 1 ? value : 0;
    if (errorFlag) *errorFlag = got < 0 ? 1 : 0;
    return got == 1 ? 1 : 0;
}

size_t CSerial::Receive(uint8_t* buffer, size_t count) {
    if (buffer == nullptr || count == 0) return 0;
    std::memset(buffer, 0, count);
    const int64_t got = readSome(buffer, count);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

}  // namespace tav
