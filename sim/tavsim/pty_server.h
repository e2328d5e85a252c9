#pragma once
// The serial side of the simulator: a pseudo-terminal whose slave the program opens as its
// serial port. The device learns the line rate from the terminal settings that the program
// made (the master sees the slave's settings), so it can refuse to answer at a wrong rate.
#include <deque>
#include <memory>
#include <string>

#include "common/clock.h"
#include "tavsim/device.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/transcript.h"

namespace tavsim {

struct PtyOptions {
    std::string linkPath;  // optional symlink to the slave (replaced if it is a symlink)
    bool pace = false;     // both directions at the wire speed: 10 bits per byte at the line rate
    uint32_t initialBaud = 9600;  // rate of the line until the program sets its own
};

// True for the rates a terminal line can be set to (9600, 115200, 460800 ...).
bool isLineRate(uint32_t baud);

class PtyEndpoint final : public Endpoint {
public:
    // The transcript may be null.
    PtyEndpoint(SerialDevice& device, Transcript* transcript);
    ~PtyEndpoint() override;
    PtyEndpoint(const PtyEndpoint&) = delete;
    PtyEndpoint& operator=(const PtyEndpoint&) = delete;

    // False and a message when no pseudo-terminal or link can be made.
    bool open(const PtyOptions& options, std::string& error);
    void close();  // also removes the link if it still points to our slave

    const std::string& slavePath() const { return m_slavePath; }
    // Rate the line is set to now (0 when the settings cannot be read).
    uint32_t lineBaud() const;
    // True while someone has the slave open (as far as the master can tell).
    bool hostPresent() const { return m_hostPresent; }

    void pump(double nowMs) override;
    void addPollFds(std::vector<pollfd>& fds) const override;

private:
    void readHost(double nowMs);
    // Paced mode: hands the device the received bytes whose wire time has passed.
    void deliverDue(double nowMs);
    void sendDue(double nowMs);

    SerialDevice& m_device;
    Transcript* m_transcript;
    PtyOptions m_options;
    int m_master = -1;
    std::string m_slavePath;
    bool m_linkMade = false;
    bool m_hostPresent = true;
    OutputQueue m_queue;
    Bytes m_pending;          // due bytes not yet on the line
    double m_wireFreeAt = 0;  // paced mode: when the line has sent its last byte
    // Paced mode: bytes from the program still on their way to the device, with the time
    // each one has fully arrived, and when the last of them arrives.
    std::deque<std::pair<double, uint8_t>> m_inbound;
    uint32_t m_inboundBaud = 0;
    double m_inboundFreeAt = 0;
    double m_lastPumpMs = 0;
    bool m_burstStart = false;
};

// libtavsim in one thread: a device behind its own pseudo-terminal, pumped by the caller.
// Attached to a VirtualClock, every sleep of the code under test lets the device answer,
// so a paced protocol runs on virtual time without a second thread.
class InProcessSerial {
public:
    // Throws std::runtime_error when no pseudo-terminal can be made. A scenario device
    // (SimDevice) that a fault cuts off closes the pseudo-terminal.
    explicit InProcessSerial(std::unique_ptr<SerialDevice> device, PtyOptions options = {});
    ~InProcessSerial();

    const std::string& slavePath() const { return m_pty.slavePath(); }
    void pump(double nowMs) { m_pty.pump(nowMs); }
    // Pumps on every sleep of `clock` (until this object goes or detach() is called).
    void attach(tav::VirtualClock& clock);
    void detach();

    SerialDevice& device() { return *m_device; }
    Transcript& transcript() { return m_transcript; }
    PtyEndpoint& endpoint() { return m_pty; }

private:
    std::unique_ptr<SerialDevice> m_device;
    Transcript m_transcript;
    PtyEndpoint m_pty;
    tav::VirtualClock* m_clock = nullptr;
};

}  // namespace tavsim
