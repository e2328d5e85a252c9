#pragma once
// RS-232 port: the one wrapper through which every link to a device on a COM port goes.
// POSIX builds use termios, Windows builds the Win32 communication functions; the
// operations and their results are the same on both.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/exchange_lock.h"

namespace tav {

class Ui;

// Line settings kept as the Windows device control block holds them.
struct LineSettings {
    uint32_t baudRate = 115200;
    uint8_t byteSize = 8;
    uint8_t parity = 0;    // 0 none, 1 odd, 2 even, 3 mark, 4 space
    uint8_t stopBits = 0;  // 0 one, 1 one and a half, 2 two
    bool outxCtsFlow = false;
    bool outxDsrFlow = false;
    uint8_t dtrControl = 1;  // 0 disable, 1 enable, 2 handshake
    uint8_t rtsControl = 1;  // 0 disable, 1 enable, 2 handshake, 3 toggle
    bool dsrSensitivity = false;
    bool outX = false;
    bool inX = false;
    uint8_t xonChar = 0x31;
    uint8_t xoffChar = 0x30;
    uint8_t errorChar = 0x65;
    uint8_t eofChar = 0x1B;
    uint8_t evtChar = 0x20;
};

// Line-error bits as the Windows communication driver reports them.
namespace lineerror {
inline constexpr uint32_t RxOver = 0x0001;
inline constexpr uint32_t Overrun = 0x0002;
inline constexpr uint32_t RxParity = 0x0004;
inline constexpr uint32_t Frame = 0x0008;
inline constexpr uint32_t Break = 0x0010;
inline constexpr uint32_t TxFull = 0x0100;
inline constexpr uint32_t Pto = 0x0200;
inline constexpr uint32_t Ioe = 0x0400;
inline constexpr uint32_t Dns = 0x0800;
inline constexpr uint32_t Oop = 0x1000;
}  // namespace lineerror

// The trace texts for the bits set in `errorBits`, in the order the report writes them.
std::vector<std::string_view> lineErrorTexts(uint32_t errorBits);

class CSerialException : public std::runtime_error {
public:
    explicit CSerialException(const std::string& text) : std::runtime_error(text) {}
    const char* text() const { return what(); }
};

class CSerial {
public:
    // `device` is the OS name of the port ("/dev/ttyUSB0", "COM3"); `number` is the port
    // number 1..255 that the connection list and the settings use for it.
    CSerial(std::string device, uint32_t number, uint32_t baud);
    // Owners call Close first; a handle still held is released here so that a forgotten
    // Close cannot keep the port locked for the rest of the process.
    virtual ~CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;

    virtual void SetBaudRate(uint32_t baud) { m_dcb.baudRate = baud; }
    virtual uint32_t GetBaudRate() const { return m_dcb.baudRate; }
    virtual void SetByteSize(uint8_t v) { m_dcb.byteSize = v; }
    virtual uint8_t GetByteSize() const { return m_dcb.byteSize; }
    virtual void SetParity(uint8_t v) { m_dcb.parity = v; }
    virtual uint8_t GetParity() const { return m_dcb.parity; }
    virtual void SetStopBits(uint8_t v) { m_dcb.stopBits = v; }
    virtual uint8_t GetStopBits() const { return m_dcb.stopBits; }
    virtual void SetCtsFlow(bool v) { m_dcb.outxCtsFlow = v; }
    virtual bool GetCtsFlow() const { return m_dcb.outxCtsFlow; }
    virtual void SetDsrFlow(bool v) { m_dcb.outxDsrFlow = v; }
    virtual bool GetDsrFlow() const { return m_dcb.outxDsrFlow; }
    virtual void SetDtrControl(uint8_t v) { m_dcb.dtrControl = v & 3; }
    virtual uint8_t GetDtrControl() const { return m_dcb.dtrControl; }
    virtual void SetRtsControl(uint8_t v) { m_dcb.rtsControl = v & 3; }
    virtual uint8_t GetRtsControl() const { return m_dcb.rtsControl; }
    virtual void SetDsrSensitivity(bool v) { m_dcb.dsrSensitivity = v; }
    virtual bool GetDsrSensitivity() const { return m_dcb.dsrSensitivity; }
    virtual void SetXonXoff(int v) { m_dcb.outX = m_dcb.inX = (v & 1) != 0; }
    virtual int GetXonXoff() const { return m_dcb.outX && m_dcb.inX ? 1 : 0; }
    virtual void SetXonChar(uint8_t v) { m_dcb.xonChar = v; }
    virtual uint8_t GetXonChar() const { return m_dcb.xonChar; }
    virtual void SetXoffChar(uint8_t v) { m_dcb.xoffChar = v; }
    virtual uint8_t GetXoffChar() const { return m_dcb.xoffChar; }

    // Opens the port with the line settings; 1 on success, 0 when the port is missing, busy
    // or cannot be configured (no message; the object stays reusable and IsOpen is 0).
    // A port number above 255 names the USB connection, never a serial port.
    virtual int Open(int timeoutMs);
    virtual void Close();
    virtual int IsOpen() const { return m_configured; }
    virtual uint32_t GetPortNumber() const { return m_number; }
    const std::string& device() const { return m_device; }

    // Whole string in one write; throws CSerialException when not all was written.
    virtual size_t Send(const std::string& text);
    // Loops until all bytes are written; 0 for length 0 or on failure ("Error in CSerial::Send").
    // A write that makes no progress within the time-out counts as a failure.
    virtual size_t Send(const uint8_t* bytes, size_t length);
    virtual size_t SendByte(uint8_t byte);
    // One read of up to 4096 bytes.
    virtual size_t Receive(std::string& out);
    virtual size_t ReceiveByte(uint8_t* byte, int* errorFlag);
    // Zero-fills `count` bytes, then one read of up to `count` bytes.
    virtual size_t Receive(uint8_t* buffer, size_t count);
    virtual int OpenPortHandle();
    virtual void ClosePortHandle();

    // Read time-out semantics: a read returns at once with what has arrived, else waits up to
    // T ms for the first byte. Writes wait up to T ms for room in the output queue.
    int SetTimeouts(uint32_t ms);
    uint32_t GetTimeouts() const { return m_timeoutMs; }
    // Discards everything queued in both directions.
    void Purge();
    // RTS/DTR lines; a port without modem lines (a pseudo-terminal) counts as done.
    bool SetRts(bool on);
    bool SetDtr(bool on);
    // Changes the rate of the open line once the bytes already written have left (a bootstrap
    // loader wants single bytes at another rate). Rates outside the usual list are taken where
    // the driver allows them. False when the line does not take the rate.
    bool ApplyBaudRate(uint32_t baud);

    const LineSettings& settings() const { return m_dcb; }

    // The protocol address bytes of this link.
    uint8_t m_OwnAddress = 3;
    uint8_t m_DefaultDestination = 1;

    // Where write failures are reported; may be null (then they only go to the trace).
    void setUi(Ui* ui) { m_ui = ui; }

    // Appends one trace line per error bit set, in the driver's report order (break first).
    static void reportLineErrors(uint32_t errorBits);

    // Held for one request with its answer, so that two threads on one port never take each
    // other's bytes.
    ExchangeMutex& exchangeMutex() const { return m_exchange; }

protected:
    mutable ExchangeMutex m_exchange;
    // Writes as much as the time-out allows; the count written, or -1 when the port failed.
    int64_t writeSome(const uint8_t* bytes, size_t length);
    // Waits for the first byte, then takes what is there; -1 on a failed read.
    int64_t readSome(uint8_t* buffer, size_t count);
    // Bits for the line-error report after a failed read.
    uint32_t collectLineErrors(int readErrno);

    int m_handleOpen = 0;
    int m_configured = 0;
    std::string m_device;
    uint32_t m_number;
    LineSettings m_dcb;
    intptr_t m_handle = -1;  // file descriptor (POSIX) or HANDLE (Windows)
    uint32_t m_timeoutMs = 50;
    Ui* m_ui = nullptr;
    // Line-error counters at the last look (POSIX: the driver's interrupt counters).
    uint32_t m_errorCounts[5] = {};
};

}  // namespace tav
