#pragma once
// The COM-port settings page without its widgets: one line per serial connection with its
// state, and the check box that enables the search on the port. The desktop program shows
// the lines and refreshes them with its timer; tavcore decides what they say.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tav {

class ConnectionManager;

struct ComPortLine {
    std::string text;   // "Com%d - %s %s": port number, description, state
    bool grey = false;  // drawn in the grey-text colour (port busy or missing)
    int image = 1;      // 1 ordinary port, 2 busy or missing
    bool checked = false;
    size_t record = 0;  // index of the connection in the manager (the line's item data)
};

inline constexpr const char* kPortBusyText =
    " (Port wird bereits benutzt oder ist nicht verfügbar!) ";
inline constexpr uint32_t kComPortRefreshTimer = 0x801E;
inline constexpr int kComPortRefreshMs = 500;

class ComPortPage {
public:
    explicit ComPortPage(ConnectionManager& manager) : m_manager(manager) {}

    // The lines as they stand now, in connection order; the list ends at the USB connection.
    std::vector<ComPortLine> lines() const;
    // A click on a line's check box.
    void setChecked(const ComPortLine& line, bool checked);

private:
    ConnectionManager& m_manager;
};

}  // namespace tav
