#pragma once
// Drives simulator endpoints: either on a thread of their own (tavsim, integration tests in
// real time) or synchronously through pump() from a test that runs on virtual time.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace tavsim {

// One transport of the simulator (pseudo-terminal, USB socket).
class Endpoint {
public:
    virtual ~Endpoint() = default;
    // One non-blocking round: take what the host sent, let the device work, send what is due.
    virtual void pump(double nowMs) = 0;
    // Descriptors whose readiness should end the runner's wait early.
    virtual void addPollFds(std::vector<pollfd>& fds) const = 0;

    // When `isCut` says so, the endpoint closes for good (the device was cut off by a fault).
    void setCutOff(std::function<bool()> isCut) { m_isCut = std::move(isCut); }

protected:
    bool cutOff() const { return m_isCut && m_isCut(); }

private:
    std::function<bool()> m_isCut;
};

// Poll loop on its own thread; pumps every endpoint when input arrives and at least every
// tick so that device timers, paced output and due answers move on.
class Runner {
public:
    explicit Runner(int tickMs = 2);
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Endpoints are added before start() and must outlive the runner's thread.
    void add(Endpoint& endpoint);
    // False and a message when the thread's wake-up pipe cannot be made.
    bool start(std::string& error);
    void stop();
    bool running() const { return m_thread.joinable(); }
    // Milliseconds since the runner was made: the time base handed to the endpoints.
    double nowMs() const;

private:
    void loop();

    int m_tickMs;
    std::vector<Endpoint*> m_endpoints;
    std::chrono::steady_clock::time_point m_start;
    std::atomic<bool> m_stop{false};
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

}  // namespace tavsim
