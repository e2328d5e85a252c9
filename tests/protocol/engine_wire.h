#pragma once
// A scripted line for engine and command tests: a pseudo-terminal whose slave is opened by the
// CSerial under test, while the test plays the device at the master. Answers are written from
// the virtual clock's sleep hook, so they arrive exactly between the engine's sleeps and reads.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/scripted_ui.h"
#include "link/serial.h"
#include "protocol/frame.h"
#include "protocol/link.h"

namespace tav::testing {

using Bytes = std::vector<uint8_t>;

// An answer frame as a controller builds it: data byte 0 echoes the request, byte 1 is the
// status, the result follows.
inline Bytes answerFrame(uint8_t requestCmd, uint8_t status, std::initializer_list<uint8_t> result,
                         uint8_t cmd = 0x01, uint8_t opt = 0x00, uint8_t src = 0x05) {
    Bytes data{requestCmd, status};
    data.insert(data.end(), result.begin(), result.end());
    Bytes f{opt, 0x03, src, cmd, static_cast<uint8_t>(data.size() - 1)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(frameChecksum(f[0], f[1], f[2], f[3], f[4], f.data() + 5));
    return f;
}

// A raw frame with the given data bytes (a data frame of a multi-frame answer).
inline Bytes rawFrame(uint8_t opt, uint8_t cmd, const Bytes& data) {
    Bytes f{opt, 0x03, 0x05, cmd, static_cast<uint8_t>(data.size() - 1)};
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(frameChecksum(f[0], f[1], f[2], f[3], f[4], f.data() + 5));
    return f;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ScriptedLine {
public:
    explicit ScriptedLine(uint32_t baud = 115200) {
        char name[256] = {};
        if (openpty(&m_master, &m_slave, name, nullptr, nullptr) != 0) return;
        fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        m_port = std::make_unique<CSerial>(name, 1, baud);
        m_port->Open(50);
        link.m_pSerial = m_port.get();
        link.m_pClock = &clock;
        link.m_pUi = &ui;
        clock.setSleepHook([this](double) { onSleep(); });
    }
    ~ScriptedLine() {
        clock.setSleepHook(nullptr);
        for (auto& t : m_late) t.join();
        if (m_port) m_port->Close();
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
    }
    bool ready() const { return m_port && m_port->IsOpen(); }
    CSerial& port() { return *m_port; }

    // Bytes the device puts on the line after the n-th sleep (1-based) of the engine.
    void atSleep(int n, Bytes bytes) { m_script[n] = m_script[n] + bytes; }
    // Bytes the device puts on the line `realMs` milliseconds of real time after the n-th
    // sleep: they arrive while the engine's read is already waiting.
    void atSleepLate(int n, int realMs, Bytes bytes) { m_lateScript[n] = {realMs, bytes}; }
    // A device that answers every complete request with `answer(request)` at the next sleep.
    void respond(std::function<Bytes(const Bytes& request)> answer) { m_responder = answer; }

    // Everything the host wrote so far, cut into frames.
    std::vector<Bytes> sentFrames() {
        drain();
        std::vector<Bytes> out;
        for (size_t pos = 0; pos + kFrameHeader <= m_sent.size();) {
            const size_t len = size_t(m_sent[pos + 4]) + kFrameMin;
            if (pos + len > m_sent.size()) break;
            out.emplace_back(m_sent.begin() + long(pos), m_sent.begin() + long(pos + len));
            pos += len;
        }
        return out;
    }

    VirtualClock clock;
    ScriptedUi ui;
    Link link;

private:
    void drain() {
        uint8_t buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0) break;
            m_sent.insert(m_sent.end(), buf, buf + n);
        }
    }

    void onSleep() {
        ++m_sleeps;
        Bytes out;
        if (auto it = m_script.find(m_sleeps); it != m_script.end()) out = it->second;
        if (auto it = m_lateScript.find(m_sleeps); it != m_lateScript.end()) {
            const auto [delay, bytes] = it->second;
            const int fd = m_master;
            m_late.emplace_back([fd, delay, bytes] {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                (void)!::write(fd, bytes.data(), bytes.size());
            });
        }
        if (m_responder) {
            // The host's frame may still be on its way through the line discipline.
            pollfd p{m_master, POLLIN, 0};
            if (m_answered == m_sent.size()) poll(&p, 1, 20);
            drain();
            while (m_answered + kFrameHeader <= m_sent.size()) {
                const size_t len = size_t(m_sent[m_answered + 4]) + kFrameMin;
                if (m_answered + len > m_sent.size()) break;
                const Bytes request(m_sent.begin() + long(m_answered),
                                    m_sent.begin() + long(m_answered + len));
                m_answered += len;
                out = out + m_responder(request);
            }
        }
        if (out.empty()) return;
        (void)!::write(m_master, out.data(), out.size());
        // Wait until the line discipline has passed the bytes to the slave side, so that the
        // engine's next read sees all of them.
        for (int i = 0; i < 2000; ++i) {
            int pending = 0;
            if (ioctl(m_slave, FIONREAD, &pending) != 0 || size_t(pending) >= out.size()) break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }

    int m_master = -1;
    int m_slave = -1;
    std::unique_ptr<CSerial> m_port;
    std::map<int, Bytes> m_script;
    std::map<int, std::pair<int, Bytes>> m_lateScript;
    std::vector<std::thread> m_late;
    std::function<Bytes(const Bytes&)> m_responder;
    Bytes m_sent;
    size_t m_answered = 0;
    int m_sleeps = 0;
};

}  // namespace tav::testing
