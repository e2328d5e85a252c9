/*
 * Implements the thread-shared device list. Each method takes m_mutex for its whole body. Devices
 * are keyed by port, and the write methods find a device with a linear search. Readers get copies,
 * so nothing returned refers into m_devices after the lock is released.
 */
#include "protocol/device_model.h"

#include <algorithm>

namespace tav {

// Replaces the first device with the same port, or appends a new one. Both paths return true, even
// when the new record equals the old.
bool DeviceModel::setDevice(DeviceRecord device) {
    std::lock_guard lock(m_mutex);
    for (auto& d : m_devices) {
        if (d.port == device.port) {
            d = std::move(device);
            return true;
        }
    }
    m_devices.push_back(std::move(device));
    return true;
}

size_t DeviceModel::removeDevicesOf(uint32_t port) {
    std::lock_guard lock(m_mutex);
    const auto before = m_devices.size();
    // Returns the number removed, 0 when the port is unknown.
    std::erase_if(m_devices, [port](const DeviceRecord& d) { return d.port == port; });
    return before - m_devices.size();
}

bool DeviceModel::setRelease(uint32_t port, uint16_t release) {
    std::lock_guard lock(m_mutex);
    for (auto& d : m_devices) {
        // Only the release field changes; it returns false when no device has this port.
        if (d.port == port) {
            d.release = release;
            return true;
        }
    }
    return false;
}

void DeviceModel::clear() {
    std::lock_guard lock(m_mutex);
    m_devices.clear();
}

std::vector<DeviceRecord> DeviceModel::snapshot() const {
    std::lock_guard lock(m_mutex);
    // The whole vector is copied while the lock is held.
    return m_devices;
}

std::optional<DeviceRecord> DeviceModel::deviceOf(uint32_t port) const {
    std::lock_guard lock(m_mutex);
    for (const auto& d : m_devices)
        if (d.port == port) return d;
    return std::nullopt;
}

size_t DeviceModel::deviceCount() const {
    std::lock_guard lock(m_mutex);
    return m_devices.size();
}

}  // namespace tav
