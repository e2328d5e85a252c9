#pragma once
// Decisions of the main window that do not need a window: where it opens, which splitter
// width is kept, when the right-hand view is refreshed, whether the tree may be toggled,
// which commands exist and which tool bar is shown. The Qt frame only carries them out.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/startup.h"

namespace tav {

class Profile;

namespace window {

// ---- settings keys --------------------------------------------------------------------------

inline constexpr std::string_view kSectionFenster = "Fenster";
inline constexpr std::string_view kKeyPosition = "Position";
inline constexpr std::string_view kSectionSplitter = "Splitter";
inline constexpr std::string_view kKeyCol = "Col";

// ---- placement ------------------------------------------------------------------------------

// Show commands of the placement record.
inline constexpr uint32_t kShowNormal = 1;
inline constexpr uint32_t kShowMinimized = 2;
inline constexpr uint32_t kShowMaximized = 3;
inline constexpr uint32_t kShow = 5;

struct PlacementPoint {
    int32_t x = -1;
    int32_t y = -1;
    bool operator==(const PlacementPoint&) const = default;
};
struct PlacementRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const PlacementRect&) const = default;
};

// The Windows placement record: length, flags, show command, minimised position, maximised
// position and normal rectangle, 32-bit little-endian fields, 44 bytes in all.
struct WindowPlacement {
    static constexpr size_t kSize = 44;

    uint32_t length = kSize;
    uint32_t flags = 0;
    uint32_t showCmd = kShow;
    PlacementPoint minPosition;
    PlacementPoint maxPosition;
    PlacementRect normal;

    std::array<uint8_t, kSize> toBytes() const;
    // nullopt unless exactly kSize bytes are given.
    static std::optional<WindowPlacement> fromBytes(std::span<const uint8_t> bytes);
    bool operator==(const WindowPlacement&) const = default;
};

// From (0, 0) to three quarters of the maximised window size, shown normally.
WindowPlacement defaultPlacement(int maxWidth, int maxHeight);
// The placement to open with: the stored record when it has 44 bytes and is not minimised,
// else the default one.
WindowPlacement placementAtStart(const std::optional<std::vector<uint8_t>>& stored, int maxWidth,
                                 int maxHeight);
WindowPlacement loadPlacement(const Profile& profile, int maxWidth, int maxHeight);
bool storePlacement(Profile& profile, const WindowPlacement& placement);

// ---- splitter -------------------------------------------------------------------------------

inline constexpr int kMinStoredTreeWidth = 200;
inline constexpr int kNoStoredWidth = -1;

// What is written for a tree column of `width` pixels: nothing without a splitter or for -1,
// at least 200 otherwise.
std::optional<int> splitterWidthToStore(bool splitterExists, int width);
bool storeSplitterWidth(Profile& profile, bool splitterExists, int width);
// The stored width, nullopt when none is stored (-1).
std::optional<int> storedSplitterWidth(const Profile& profile);

// ---- view-update counters -------------------------------------------------------------------

// Workers announce changes with 0x801C; the view is refreshed at most once per 222 ms tick
// however many arrived, and counter A is cleared every second.
class ViewUpdateCounters {
public:
    void add(uint64_t amount) {
        m_a += static_cast<uint32_t>(amount);
        m_b += static_cast<uint32_t>(amount);
    }
    void secondTick() { m_a = 0; }
    // True when the right-hand view has to be refreshed now (counter B then starts anew).
    bool refreshTick();
    uint32_t a() const { return m_a; }
    uint32_t b() const { return m_b; }

private:
    uint32_t m_a = 0;
    uint32_t m_b = 0;
};

inline constexpr std::string_view kUpdateViewTrace = "UpdateView..............\n";

// ---- tree toggle ----------------------------------------------------------------------------

inline constexpr std::string_view kStatusCaption = "Status";
inline constexpr std::string_view kToggleRefusedUpdate =
    "Während dem Update nicht erlaubt!\nSchließen Sie bitte das Update-Fenster.";
inline constexpr std::string_view kToggleRefusedDownload = "Während dem Download nicht erlaubt!";

// The tree column and its toggle. Hiding keeps the width in the profile and collapses the
// column; showing gives back the stored width.
class TreeColumn {
public:
    enum class Outcome { Hidden, Shown, RefusedUpdate, RefusedDownload };
    struct Result {
        Outcome outcome;
        std::optional<int> newWidth;  // width to give column 0 (0 when hidden)
    };

    bool visible() const { return m_visible; }
    // `currentWidth` is the tree column's width now; `splitterExists` as for the store.
    Result toggle(Profile& profile, bool updateDialogVisible, bool downloadRunning,
                  bool splitterExists, int currentWidth);
    // Online mode collapses the column without storing anything.
    void collapse() { m_visible = false; }

private:
    bool m_visible = true;
};

// The message for a refused toggle (empty for the others).
std::string_view refusalText(TreeColumn::Outcome outcome);

// ---- cursor toggles of the display lists ----------------------------------------------------

inline constexpr std::string_view kKeyCursorposition = "Cursorposition";
inline constexpr std::string_view kSectionErrorTable = "ErrorTable";
inline constexpr std::string_view kSectionAkku = "Akku";

// The tool-bar toggle of a display list, kept under `section`/"Cursorposition" (on unless 0
// is stored): while it is on, the newest row is selected and kept in view when the list is
// filled.
class CursorToggle {
public:
    CursorToggle(Profile& profile, std::string_view section)
        : m_profile(profile), m_section(section) {}
    bool on() const;
    void set(bool on);
    // The row to select in a list of `rowCount` rows; nullopt when the toggle is off or the
    // list is empty.
    std::optional<int> rowToSelect(int rowCount) const;

private:
    Profile& m_profile;
    std::string m_section;
};

// ---- commands -------------------------------------------------------------------------------

namespace cmd {
inline constexpr int Nachrichten = 33103;
inline constexpr int Batterie = 33106;
inline constexpr int Temperatur = 33107;
inline constexpr int Fehlertabelle = 33108;
inline constexpr int ZeigeAlle = 33109;
inline constexpr int FestplattenManager = 33003;
inline constexpr int Tv3Oeffnen = 33140;
inline constexpr int GeraeteManager = 33004;
inline constexpr int TreeToggle = 32866;
inline constexpr int Refresh = 32914;
inline constexpr int Updaten = 33117;
inline constexpr int OnlineStart = 32978;
inline constexpr int OnlineEnd = 32979;
inline constexpr int Werkseinstellung = 33148;
inline constexpr int Einstellungen = 33026;
inline constexpr int Display = 33038;
inline constexpr int Update = 33024;
inline constexpr int DataViewer = 32905;
}  // namespace cmd

// Who carries out a command: the frame itself, or a later part of the program that is not
// in this build yet (such commands are shown but disabled).
enum class CommandOwner { Frame, OnlineTrace, Displays, Disk, Update, Configuration };

struct CommandEntry {
    int id;
    std::string_view label;
    CommandOwner owner;
};

const std::vector<CommandEntry>& commandTable();
const CommandEntry* findCommand(int id);

// ---- display dialogs ------------------------------------------------------------------------

// The display dialog a command shows or hides: 0 messages, 1 error table, 2 temperature,
// 3 battery; -1 for "Zeige Alle" and every other command.
int displayKind(int id);
// A display command (and its tool-bar button) is enabled only when its dialog exists, "Zeige
// Alle" only when all four do: a command whose dialog is not built yet would do nothing.
// Other commands: nullopt.
std::optional<bool> displayCommandEnabled(int id, const std::array<bool, 4>& dialogExists);

// ---- tool bars ------------------------------------------------------------------------------

inline constexpr int kToolbarStandard = 249;
inline constexpr int kToolbarBoard10 = 273;
inline constexpr int kToolbarBoard16 = 274;
inline constexpr int kToolbarOnline = 199;

// ---- timers ---------------------------------------------------------------------------------

namespace timer {
inline constexpr int SecondId = 0x8017, SecondMs = 1000;
inline constexpr int OnlineId = 0x8018, OnlineMs = 50;
inline constexpr int RefreshId = 0x8019, RefreshMs = 222;
inline constexpr int CloseId = 0x8014, CloseMs = 100;
inline constexpr int PortPageId = 0x801E, PortPageMs = 500;
}  // namespace timer

}  // namespace window
}  // namespace tav
