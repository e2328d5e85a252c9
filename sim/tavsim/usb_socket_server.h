#pragma once
// The USB side of the simulator: a Unix socket that serves the driver's pipe operations in
// the message format of common/usb_socket_wire.h. One client at a time; a client that sends
// a malformed or oversize message is dropped and the next one is served.
#include <memory>
#include <string>

#include "common/clock.h"
#include "tavsim/device.h"
#include "tavsim/runner.h"
#include "tavsim/scenario.h"
#include "tavsim/transcript.h"

namespace tavsim {

class UsbSocketServer final : public Endpoint {
public:
    // The transcript may be null.
    UsbSocketServer(UsbDevice& device, Transcript* transcript);
    ~UsbSocketServer() override;
    UsbSocketServer(const UsbSocketServer&) = delete;
    UsbSocketServer& operator=(const UsbSocketServer&) = delete;

    // Listens on `path`. A stale socket file left by a dead simulator is replaced; a live one
    // or any other file is an error.
    bool open(const std::string& path, std::string& error);
    void close();  // removes the socket file
    const std::string& path() const { return m_path; }
    bool clientConnected() const { return m_client >= 0; }

    void pump(double nowMs) override;
    void addPollFds(std::vector<pollfd>& fds) const override;

private:
    void acceptClient();
    void readClient(double nowMs);
    // Handles every complete request in m_in; false on a protocol error.
    bool serveRequests(double nowMs);
    void flushClient();
    void dropClient();
    void reply(bool ok, const Bytes& payload);

    UsbDevice& m_device;
    Transcript* m_transcript;
    std::string m_path;
    int m_listen = -1;
    int m_client = -1;
    Bytes m_in;
    Bytes m_out;
};

// A USB device behind its own socket, pumped by the caller (see InProcessSerial).
class InProcessUsb {
public:
    // Throws std::runtime_error when the socket cannot be made.
    InProcessUsb(std::unique_ptr<UsbDevice> device, const std::string& socketPath);
    ~InProcessUsb();

    const std::string& socketPath() const { return m_server.path(); }
    void pump(double nowMs) { m_server.pump(nowMs); }
    void attach(tav::VirtualClock& clock);
    void detach();

    UsbDevice& device() { return *m_device; }
    Transcript& transcript() { return m_transcript; }

private:
    std::unique_ptr<UsbDevice> m_device;
    Transcript m_transcript;
    UsbSocketServer m_server;
    tav::VirtualClock* m_clock = nullptr;
};

}  // namespace tavsim
