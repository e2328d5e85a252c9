// Serial port on the Win32 communication functions.
#ifdef _WIN32

#include <windows.h>

#include <climits>

#include "common/trace.h"
#include "link/serial.h"

namespace tav {

namespace {

HANDLE handleOf(intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

intptr_t invalidHandle() {
    return reinterpret_cast<intptr_t>(INVALID_HANDLE_VALUE);
}

// Treats INVALID_HANDLE_VALUE, 0 and -1 all as no open port.
bool valid(intptr_t h) {
    return h != invalidHandle() && h != 0 && h != -1;
}

// Starts from a zeroed DCB, so every field not set here is 0; the two-bit DTR and RTS control
// fields keep only the low two bits of the settings.
void fillDcb(const LineSettings& s, DCB& dcb) {
    dcb = DCB{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = s.baudRate;
    dcb.fBinary = 1;
    dcb.fParity = 1;
    dcb.fOutxCtsFlow = s.outxCtsFlow ? 1 : 0;
    dcb.fOutxDsrFlow = s.outxDsrFlow ? 1 : 0;
    dcb.fDtrControl = s.dtrControl & 3;
    dcb.fDsrSensitivity = s.dsrSensitivity ? 1 : 0;
    dcb.fTXContinueOnXoff = 0;
    dcb.fOutX = s.outX ? 1 : 0;
    dcb.fInX = s.inX ? 1 : 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    dcb.fRtsControl = s.rtsControl & 3;
    dcb.fAbortOnError = 0;
    dcb.XonLim = 1;
    dcb.XoffLim = 1;
    dcb.ByteSize = s.byteSize;
    dcb.Parity = s.parity;
    dcb.StopBits = s.stopBits;
    dcb.XonChar = static_cast<char>(s.xonChar);
    dcb.XoffChar = static_cast<char>(s.xoffChar);
    dcb.ErrorChar = static_cast<char>(s.errorChar);
    dcb.EofChar = static_cast<char>(s.eofChar);
    dcb.EvtChar = static_cast<char>(s.evtChar);
}

}  // namespace

// For a configured port, Close already closes the handle, which leaves the following
// ClosePortHandle with nothing to do; otherwise ClosePortHandle alone releases it.
CSerial::~CSerial() {
    if (valid(m_handle)) {
        if (m_configured) Close();
        ClosePortHandle();
    }
}

// Returns 0 while m_handleOpen is set, so callers clear that flag first, as Open does. An embedded
// NUL would cut the path short in CreateFileA, so such names are refused.
int CSerial::OpenPortHandle() {
    if (m_handleOpen) return 0;
    if (m_number > 255 || m_device.find('\0') != std::string::npos) return 0;
    // "\\.\COMn" reaches every port, also those above COM9.
    std::string path = m_device;
    // With no device name, the number builds it: for example, 12 gives "COM12" and then
    // "\\.\COM12". A name that already has the prefix stays as it is.
    if (path.empty()) path = "COM" + std::to_string(m_number);
    if (path.rfind("\\\\.\\", 0) != 0) path = "\\\\.\\" + path;
    // Share mode 0 asks for exclusive access to the port.
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        m_handle = invalidHandle();
        m_handleOpen = 0;
        return 0;
    }
    m_handle = reinterpret_cast<intptr_t>(h);
    m_handleOpen = 1;
    return 1;
}

void CSerial::ClosePortHandle() {
    if (!valid(m_handle)) return;
    CloseHandle(handleOf(m_handle));
    m_handle = invalidHandle();
    m_handleOpen = 0;
}

int CSerial::Open(int timeoutMs) {
    if (valid(m_handle)) ClosePortHandle();
    m_handleOpen = 0;
    m_configured = 1;
    if (!OpenPortHandle()) {
        m_configured = 0;
        return 0;
    }
    HANDLE h = handleOf(m_handle);
    DCB dcb;
    fillDcb(m_dcb, dcb);
    // The steps stop at the first failure: line state, an event mask for received characters,
    // 4096-byte queues, and then a purge that drops bytes left from before the open.
    const bool ok = SetCommState(h, &dcb) && SetCommMask(h, EV_RXCHAR) &&
                    SetupComm(h, 4096, 4096) &&
                    PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    if (!ok) {
        ClosePortHandle();
        Close();
        m_configured = 0;
        return 0;
    }
    // A negative timeout becomes 0; a failing SetTimeouts has already closed the port.
    if (!SetTimeouts(timeoutMs < 0 ? 0u : static_cast<uint32_t>(timeoutMs))) return 0;
    return 1;
}

// Clearing the event mask and purging aborts pending transfers before the handle closes;
// m_configured is cleared in every case.
void CSerial::Close() {
    if (m_configured && valid(m_handle)) {
        HANDLE h = handleOf(m_handle);
        SetCommMask(h, 0);
        PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
        ClosePortHandle();
    }
    m_configured = 0;
}

int CSerial::SetTimeouts(uint32_t ms) {
    // Interval and multiplier both MAXDWORD: a read returns at once with what has arrived,
    // else waits up to T ms for the first byte, as on every other system. With T = 0 the
    // multiplier must be 0 for the read to return at once.
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutMultiplier = ms == 0 ? 0 : MAXDWORD;
    t.ReadTotalTimeoutConstant = ms;
    // With multiplier 0, a write times out after T ms whatever its length. With T = 0 both write
    // values are zero, which Win32 treats as no write timeout.
    t.WriteTotalTimeoutMultiplier = 0;
    t.WriteTotalTimeoutConstant = ms;
    if (!valid(m_handle) || !SetCommTimeouts(handleOf(m_handle), &t)) {
        ClosePortHandle();
        Close();
        return 0;
    }
    // Only a successful call records the new timeout.
    m_timeoutMs = ms;
    return 1;
}

void CSerial::Purge() {
    if (!valid(m_handle)) return;
    HANDLE h = handleOf(m_handle);
    PurgeComm(h, PURGE_TXABORT);
    PurgeComm(h, PURGE_RXABORT);
    PurgeComm(h, PURGE_RXCLEAR);
    PurgeComm(h, PURGE_TXCLEAR);
}

bool CSerial::ApplyBaudRate(uint32_t baud) {
    if (!valid(m_handle)) return false;
    HANDLE h = handleOf(m_handle);
    FlushFileBuffers(h);  // the bytes written so far leave at the old rate
    // m_dcb keeps the new rate even when SetCommState refuses it, so a later Open applies it.
    m_dcb.baudRate = baud;
    DCB dcb;
    fillDcb(m_dcb, dcb);
    return SetCommState(h, &dcb) != 0;
}

bool CSerial::SetRts(bool on) {
    return valid(m_handle) && EscapeCommFunction(handleOf(m_handle), on ? SETRTS : CLRRTS);
}

bool CSerial::SetDtr(bool on) {
    return valid(m_handle) && EscapeCommFunction(handleOf(m_handle), on ? SETDTR : CLRDTR);
}

int64_t CSerial::writeSome(const uint8_t* bytes, size_t length) {
    if (!valid(m_handle)) return -1;
    if (length == 0) return 0;
    // One call moves at most 0x7FFFFFFF bytes and may report fewer, so callers must handle a
    // partial count.
    const DWORD chunk = length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(length);
    DWORD written = 0;
    if (!WriteFile(handleOf(m_handle), bytes, chunk, &written, nullptr)) return -1;
    return static_cast<int64_t>(written);
}

int64_t CSerial::readSome(uint8_t* buffer, size_t count) {
    if (!valid(m_handle)) return -1;
    // Under the timeouts from SetTimeouts, a read can succeed with 0 bytes; only a failed ReadFile
    // gives -1.
    if (count == 0) return 0;
    const DWORD chunk = count > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(count);
    DWORD got = 0;
    if (!ReadFile(handleOf(m_handle), buffer, chunk, &got, nullptr)) {
        // ClearCommError reads and clears the pending line errors before they are reported.
        reportLineErrors(collectLineErrors(0));
        return -1;
    }
    return static_cast<int64_t>(got);
}

// The int argument is ignored. A result of 0 means no pending error, no port, or a failed query.
uint32_t CSerial::collectLineErrors(int) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!valid(m_handle) || !ClearCommError(handleOf(m_handle), &errors, &stat)) return 0;
    return static_cast<uint32_t>(errors);
}

}  // namespace tav

#endif  // _WIN32
