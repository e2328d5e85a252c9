#pragma once
// One exchange at a time on a port: a request with its answer, or a USB command block with its
// data and status. Two threads on one device (a reading dialog beside the search) would
// otherwise take each other's answers.
#include <chrono>
#include <mutex>

#include "common/trace.h"

namespace tav {

using ExchangeMutex = std::recursive_timed_mutex;

// Waits a bounded time: a holder stuck behind a message box must not freeze the other side
// for ever. The exchange then goes ahead unguarded and the trace says so.
inline std::unique_lock<ExchangeMutex> LockExchange(ExchangeMutex& m) {
    std::unique_lock lock(m, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::seconds(10)))
        trace::write("Exchange lock not free after 10 s; going ahead\n");
    return lock;
}

}  // namespace tav
