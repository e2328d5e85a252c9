/*
 * Carries out the main window's decisions that need no window. The 44-byte placement record is
 * packed and unpacked field by field in little-endian order and read from or written to the
 * profile under Fenster/Position. The tree column's width goes to Splitter/Col. The tree toggle,
 * the cursor toggles, the command table and whether a display command is enabled are all worked
 * out from plain inputs. The profile is the only state shared with other code; TreeColumn and the
 * counters keep their own, and the frame calls these functions and applies what they return.
 */
#include "common/window_logic.h"

#include <algorithm>

#include "common/profile.h"

namespace tav::window {

namespace {

// Writes v least significant byte first, so 44 becomes 2C 00 00 00; toBytes relies on this order
// for all 11 fields.
void put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads back what put32 wrote, least significant byte first.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reinterprets the same bits as signed, so FF FF FF FF gives -1, the default coordinate of a
// PlacementPoint.
int32_t geti(const uint8_t* p) {
    return static_cast<int32_t>(get32(p));
}

}  // namespace

// The 11 fields are laid out in declaration order at offsets 0, 4, … 40, which fills kSize
// exactly; signed coordinates are cast so that their bit pattern is kept.
std::array<uint8_t, WindowPlacement::kSize> WindowPlacement::toBytes() const {
    std::array<uint8_t, kSize> b{};
    const uint32_t fields[11] = {length,
                                 flags,
                                 showCmd,
                                 static_cast<uint32_t>(minPosition.x),
                                 static_cast<uint32_t>(minPosition.y),
                                 static_cast<uint32_t>(maxPosition.x),
                                 static_cast<uint32_t>(maxPosition.y),
                                 static_cast<uint32_t>(normal.left),
                                 static_cast<uint32_t>(normal.top),
                                 static_cast<uint32_t>(normal.right),
                                 static_cast<uint32_t>(normal.bottom)};
    for (size_t i = 0; i < 11; ++i) put32(b.data() + 4 * i, fields[i]);
    return b;
}

std::optional<WindowPlacement> WindowPlacement::fromBytes(std::span<const uint8_t> bytes) {
    // Any size but 44 is refused; length and flags are then copied as stored.
    if (bytes.size() != kSize) return std::nullopt;
    const uint8_t* p = bytes.data();
    WindowPlacement w;
    w.length = get32(p);
    w.flags = get32(p + 4);
    w.showCmd = get32(p + 8);
    // The offsets mirror toBytes: minimised point at 12, maximised point at 20, normal rectangle
    // at 28.
    w.minPosition = {geti(p + 12), geti(p + 16)};
    w.maxPosition = {geti(p + 20), geti(p + 24)};
    w.normal = {geti(p + 28), geti(p + 32), geti(p + 36), geti(p + 40)};
    return w;
}

WindowPlacement defaultPlacement(int maxWidth, int maxHeight) {
    WindowPlacement w;
    w.showCmd = kShow;
    // A 1920x1080 maximum gives the rectangle (0, 0, 1440, 810); integer division rounds down.
    w.normal = {0, 0, maxWidth * 3 / 4, maxHeight * 3 / 4};
    return w;
}

WindowPlacement placementAtStart(const std::optional<std::vector<uint8_t>>& stored, int maxWidth,
                                 int maxHeight) {
    // A missing record, one of the wrong size and a minimised one all fall through to the default.
    if (stored) {
        if (auto w = WindowPlacement::fromBytes(*stored)) {
            // Opening minimised would leave the user without a window.
            if (w->showCmd != kShowMinimized) return *w;
        }
    }
    return defaultPlacement(maxWidth, maxHeight);
}

WindowPlacement loadPlacement(const Profile& profile, int maxWidth, int maxHeight) {
    return placementAtStart(profile.getBinary(kSectionFenster, kKeyPosition), maxWidth, maxHeight);
}

bool storePlacement(Profile& profile, const WindowPlacement& placement) {
    const auto bytes = placement.toBytes();
    return profile.setBinary(kSectionFenster, kKeyPosition, bytes);
}

std::optional<int> splitterWidthToStore(bool splitterExists, int width) {
    // 150 is stored as 200 and 350 as 350, while -1 or a missing splitter stores nothing, so a
    // width that was never known does not overwrite the stored one.
    if (!splitterExists || width == kNoStoredWidth) return std::nullopt;
    return width < kMinStoredTreeWidth ? kMinStoredTreeWidth : width;
}

bool storeSplitterWidth(Profile& profile, bool splitterExists, int width) {
    const auto w = splitterWidthToStore(splitterExists, width);
    // Returns false both when there was nothing to store and when the profile write fails.
    return w && profile.setInt(kSectionSplitter, kKeyCol, *w);
}

std::optional<int> storedSplitterWidth(const Profile& profile) {
    // A missing key reads as kNoStoredWidth and so ends up as nullopt.
    const int w = profile.getInt(kSectionSplitter, kKeyCol, kNoStoredWidth);
    // A negative width cannot be given to a column; treat it like "not stored".
    if (w < 0) return std::nullopt;
    return w;
}

bool ViewUpdateCounters::refreshTick() {
    // Only counter B is checked and cleared here; counter A keeps counting until secondTick. Three
    // add(1) calls between ticks give one true, then false until the next add.
    if (m_b == 0) return false;
    m_b = 0;
    return true;
}

TreeColumn::Result TreeColumn::toggle(Profile& profile, bool updateDialogVisible,
                                      bool downloadRunning, bool splitterExists, int currentWidth) {
    // Refusals leave m_visible unchanged. The update dialog is checked first, so when both
    // conditions hold the update message wins.
    if (updateDialogVisible) return {Outcome::RefusedUpdate, std::nullopt};
    if (downloadRunning) return {Outcome::RefusedDownload, std::nullopt};
    m_visible = !m_visible;
    if (!m_visible) {
        // The width is stored before the column collapses to 0, so the next show can give it back;
        // the result of the store is not used.
        storeSplitterWidth(profile, splitterExists, currentWidth);
        return {Outcome::Hidden, 0};
    }
    // newWidth is nullopt when no usable width is stored, leaving the width to the caller.
    return {Outcome::Shown, storedSplitterWidth(profile)};
}

std::string_view refusalText(TreeColumn::Outcome outcome) {
    switch (outcome) {
        case TreeColumn::Outcome::RefusedUpdate:
            return kToggleRefusedUpdate;
        case TreeColumn::Outcome::RefusedDownload:
            return kToggleRefusedDownload;
        default:
            return {};
    }
}

bool CursorToggle::on() const {
    // A missing key defaults to 1, so the toggle stays on until 0 is stored.
    return m_profile.getInt(m_section, kKeyCursorposition, 1) != 0;
}

void CursorToggle::set(bool on) {
    m_profile.setInt(m_section, kKeyCursorposition, on ? 1 : 0);
}

std::optional<int> CursorToggle::rowToSelect(int rowCount) const {
    if (rowCount <= 0 || !on()) return std::nullopt;
    // The last row is selected: 5 rows give index 4.
    return rowCount - 1;
}

const std::vector<CommandEntry>& commandTable() {
    // Built once on the first call and returned by reference, so the pointers that findCommand
    // hands out stay valid.
    static const std::vector<CommandEntry> table = {
        {cmd::Nachrichten, "Nachrichten", CommandOwner::OnlineTrace},
        {cmd::Batterie, "Batterie", CommandOwner::Displays},
        {cmd::Temperatur, "Temperatur", CommandOwner::Displays},
        {cmd::Fehlertabelle, "Fehlertabelle", CommandOwner::Displays},
        {cmd::ZeigeAlle, "Zeige Alle", CommandOwner::Displays},
        {cmd::FestplattenManager, "Festplatten-Manager", CommandOwner::Disk},
        {cmd::Tv3Oeffnen, "TV3-Datei öffnen", CommandOwner::Disk},
        {cmd::GeraeteManager, "Geräte-Manager", CommandOwner::Frame},
        {cmd::TreeToggle, "Gerätebaum ein-/ausblenden", CommandOwner::Frame},
        {cmd::Refresh, "Ansicht aktualisieren", CommandOwner::Frame},
        {cmd::Updaten, "Updaten...", CommandOwner::Update},
        {cmd::OnlineStart, "Onlinemodus...", CommandOwner::OnlineTrace},
        {cmd::OnlineEnd, "Onlinemodus beenden", CommandOwner::OnlineTrace},
        {cmd::Werkseinstellung, "Werkseinstellung laden", CommandOwner::Configuration},
        {cmd::Einstellungen, "Einstellungen", CommandOwner::Frame},
        {cmd::Display, "Display", CommandOwner::Displays},
        {cmd::Update, "Update", CommandOwner::Update},
        {cmd::DataViewer, "DataViewer", CommandOwner::Configuration},
    };
    return table;
}

const CommandEntry* findCommand(int id) {
    // Linear search; an id that is not in the table gives nullptr.
    for (const auto& e : commandTable())
        if (e.id == id) return &e;
    return nullptr;
}

int displayKind(int id) {
    switch (id) {
        case cmd::Nachrichten:
            return 0;
        case cmd::Fehlertabelle:
            return 1;
        case cmd::Temperatur:
            return 2;
        case cmd::Batterie:
            return 3;
        default:
            return -1;
    }
}

std::optional<bool> displayCommandEnabled(int id, const std::array<bool, 4>& dialogExists) {
    // Zeige Alle is handled before displayKind, which returns -1 for it and would otherwise make
    // it nullopt.
    if (id == cmd::ZeigeAlle)
        return std::all_of(dialogExists.begin(), dialogExists.end(), [](bool b) { return b; });
    const int kind = displayKind(id);
    if (kind < 0) return std::nullopt;
    return dialogExists[size_t(kind)];
}

}  // namespace tav::window
