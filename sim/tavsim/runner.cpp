/*
 * Drives the endpoints on a worker thread. start() makes a non-blocking wake-up pipe and spawns
 * loop(). loop() polls the pipe and every endpoint's descriptors for at most one tick, then pumps
 * each endpoint with the milliseconds since construction. stop() sets the flag and writes one byte
 * to the pipe so the poll returns at once, then joins the thread.
 */
#include "tavsim/runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavsim {

// poll treats 0 as "return at once" (a busy spin) and a negative value as "wait forever", so any
// tick below 1 ms is raised to 1.
Runner::Runner(int tickMs)
    : m_tickMs(tickMs > 0 ? tickMs : 1), m_start(std::chrono::steady_clock::now()) {}

Runner::~Runner() {
    stop();
}

void Runner::add(Endpoint& endpoint) {
    m_endpoints.push_back(&endpoint);
}

double Runner::nowMs() const {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now() - m_start).count();
}

bool Runner::start(std::string& error) {
    if (running()) return true;
    if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create wake-up pipe: ") + std::strerror(errno);
        return false;
    }
    m_stop = false;
    m_thread = std::thread([this] { loop(); });
    return true;
}

void Runner::stop() {
    if (m_thread.joinable()) {
        m_stop = true;
        const char byte = 1;
        [[maybe_unused]] ssize_t n = ::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    // Resets both ends to -1 so that a later start() makes a fresh pipe and a repeated stop()
    // closes nothing twice.
    for (int& fd : m_wake) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

void Runner::loop() {
    std::vector<pollfd> fds;
    while (!m_stop) {
        fds.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        for (Endpoint* e : m_endpoints) e->addPollFds(fds);
        // Errors (EINTR) just end this wait early; the next round polls again.
        ::poll(fds.data(), fds.size(), m_tickMs);
        if (m_stop) break;
        const double now = nowMs();
        for (Endpoint* e : m_endpoints) e->pump(now);
    }
}

}  // namespace tavsim
