#pragma once
// The part of a connection record that the engine and the command objects use. The
// connection manager embeds this record in its own; everything else about a connection
// (port lists, found flags, online buffers) lives there.
#include <cstdint>
#include <optional>

#include "common/clock.h"
#include "link/serial.h"
#include "link/usb_link.h"
#include "protocol/frame.h"

namespace tav {

class Ui;

// How the engine paces its reads. Classic sleeps the fixed steps before each read; responsive
// keeps every budget, attempt and device pause but lets a read wake as soon as the answer's
// last byte has arrived.
enum class Pacing : uint8_t { Classic = 0, Responsive = 1 };

// A pacing chosen for the whole process (tavctl --pacing) beats the links' own setting;
// nullopt goes back to the links' setting.
std::optional<Pacing> pacingOverride();
void setPacingOverride(std::optional<Pacing> pacing);

struct Link {
    // 1 after the plain controller enumeration: reads then wait longer (50 ms instead of 20).
    uint32_t m_nLongRead = 0;
    // The port of a serial connection; null on USB. Not owned.
    CSerial* m_pSerial = nullptr;
    // The USB link of the USB connection; null on serial connections. Not owned.
    UsbLink* m_pUsb = nullptr;
    // Address bytes for a link that has neither object (a connection not yet set up).
    uint8_t m_OwnAddress = kSerialSource;
    uint8_t m_DefaultDestination = kDefaultDestination;
    // Sleeps and the millisecond counter; null = the program's clock.
    Clock* m_pClock = nullptr;
    // Where the engine shows its message boxes; null = silent.
    Ui* m_pUi = nullptr;
    // The pacing of this link (the connection manager takes it from the settings).
    Pacing m_Pacing = Pacing::Classic;

    Pacing pacing() const { return pacingOverride().value_or(m_Pacing); }

    // One request and its answer at a time on this connection, whichever thread asks.
    std::unique_lock<ExchangeMutex> lockExchange() const {
        if (m_pSerial) return LockExchange(m_pSerial->exchangeMutex());
        if (m_pUsb) return LockExchange(m_pUsb->exchangeMutex());
        return {};
    }

    Clock& clock() const { return m_pClock ? *m_pClock : defaultClock(); }
    bool isSerial() const { return m_pSerial != nullptr; }
    bool isUsb() const { return m_pSerial == nullptr && m_pUsb != nullptr; }

    // Source address of the command set: the port's own address on RS-232, fixed on USB.
    uint8_t sourceAddress() const {
        if (m_pSerial) return m_pSerial->m_OwnAddress;
        if (m_pUsb) return kUsbSource;
        return m_OwnAddress;
    }
    // The controller a command reaches when no CID is given.
    uint8_t defaultDestination() const {
        if (m_pSerial) return m_pSerial->m_DefaultDestination;
        if (m_pUsb) return m_pUsb->m_DefaultDestination;
        return m_DefaultDestination;
    }
};

}  // namespace tav
