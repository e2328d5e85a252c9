/*
 * Holds a process-wide pacing override in an atomic int, where -1 means none, so any thread can
 * set or read it without a lock.
 */
#include "protocol/link.h"

#include <atomic>

namespace tav {

namespace {
// -1: no override; else the Pacing value.
std::atomic<int> g_pacingOverride{-1};
}  // namespace

std::optional<Pacing> pacingOverride() {
    const int v = g_pacingOverride.load(std::memory_order_relaxed);
    if (v < 0) return std::nullopt;
    return static_cast<Pacing>(v);
}

void setPacingOverride(std::optional<Pacing> pacing) {
    g_pacingOverride.store(pacing ? static_cast<int>(*pacing) : -1, std::memory_order_relaxed);
}

}  // namespace tav
