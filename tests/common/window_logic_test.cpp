// Main-window rules: placement record and its defaults, splitter width store, view refresh
// pacing, tree toggle refusals, tool bars.
#include <gtest/gtest.h>

#include <set>

#include "common/profile.h"
#include "common/test_dir.h"
#include "common/window_logic.h"

namespace {

using namespace tav::window;

TEST(WindowPlacement, RecordLayoutIsTheWindowsOne) {
    WindowPlacement w;
    w.flags = 2;
    w.showCmd = kShowMaximized;
    w.minPosition = {-32000, -32000};
    w.maxPosition = {-1, -1};
    w.normal = {10, 20, 810, 620};
    const auto b = w.toBytes();
    ASSERT_EQ(b.size(), 44u);
    // The 44 bytes are eleven little-endian 32-bit fields: length 44, flags 2 and showCmd 3 for
    // kShowMaximized. They are followed by min x and y at 12 and 16, max at 20 and 24, and the
    // normal left, top, right and bottom at 28 to 40.
    const std::array<uint8_t, 12> head = {44, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
    // minPosition.x = -32000 little-endian, normal.right = 810 at offset 36.
    EXPECT_EQ(b[12], 0x00);
    // -32000 is 0xFFFF8300, so bytes 12 to 15 are 00 83 FF FF.
    EXPECT_EQ(b[13], 0x83);
    EXPECT_EQ(b[15], 0xFF);
    EXPECT_EQ(b[36], 810 & 0xFF);
    EXPECT_EQ(b[37], 810 >> 8);
    EXPECT_EQ(WindowPlacement::fromBytes(b), w);
}

TEST(WindowPlacement, StartPlacementRules) {
    const auto def = defaultPlacement(1600, 1000);
    // The default takes three quarters of the screen at the origin: 1600 × 3/4 = 1200 and 1000 ×
    // 3/4 = 750.
    EXPECT_EQ(def.normal, (PlacementRect{0, 0, 1200, 750}));
    EXPECT_EQ(def.showCmd, kShow);

    WindowPlacement normal;
    normal.showCmd = kShowNormal;
    normal.normal = {5, 6, 700, 500};
    auto bytes = [](const WindowPlacement& w) {
        const auto b = w.toBytes();
        return std::vector<uint8_t>(b.begin(), b.end());
    };
    WindowPlacement minimised = normal;
    minimised.showCmd = kShowMinimized;
    auto shortRecord = bytes(normal);
    shortRecord.pop_back();
    auto longRecord = bytes(normal);
    longRecord.push_back(0);

    // A stored record is used only when it is exactly 44 bytes long and not minimised; anything
    // else, including nothing, gives the default for the screen size.
    struct Case {
        const char* what;
        std::optional<std::vector<uint8_t>> stored;
        WindowPlacement expected;
    } cases[] = {
        {"nothing stored", std::nullopt, def},
        {"stored normal", bytes(normal), normal},
        {"closed minimised", bytes(minimised), def},
        {"43 bytes", shortRecord, def},
        {"45 bytes", longRecord, def},
        {"empty", std::vector<uint8_t>{}, def},
    };
    for (const auto& c : cases)
        EXPECT_EQ(placementAtStart(c.stored, 1600, 1000), c.expected) << c.what;
}

TEST(WindowPlacement, StoredAndLoadedThroughTheProfile) {
    tavtest::TempDir dir;
    tav::Profile profile(dir.path() / "TAVview.ini");
    // An empty profile loads the default for the given screen; after storing, the
    // kSectionFenster/kKeyPosition entry holds the 44-byte record.
    EXPECT_EQ(loadPlacement(profile, 800, 600), defaultPlacement(800, 600));
    WindowPlacement w;
    w.showCmd = kShowMaximized;
    w.normal = {1, 2, 3, 4};
    ASSERT_TRUE(storePlacement(profile, w));
    EXPECT_EQ(profile.getBinary(kSectionFenster, kKeyPosition)->size(), 44u);
    EXPECT_EQ(loadPlacement(profile, 800, 600), w);
}

TEST(Splitter, WidthStoreRule) {
    struct Case {
        bool exists;
        int width;
        std::optional<int> stored;
    } cases[] = {{true, 150, 200}, {true, 0, 200}, {true, 199, 200}, {true, 200, 200},
                 {true, 321, 321}, {true, -1, {}}, {false, 300, {}}};
    for (const auto& c : cases)
        EXPECT_EQ(splitterWidthToStore(c.exists, c.width), c.stored) << c.exists << " " << c.width;

    tavtest::TempDir dir;
    tav::Profile profile(dir.path() / "TAVview.ini");
    EXPECT_EQ(storedSplitterWidth(profile), std::nullopt);
    EXPECT_TRUE(storeSplitterWidth(profile, true, 150));
    EXPECT_EQ(profile.getInt(kSectionSplitter, kKeyCol, -1), 200);
    // The refused store returns false and leaves the earlier 200 in place.
    EXPECT_FALSE(storeSplitterWidth(profile, true, -1));
    EXPECT_EQ(storedSplitterWidth(profile), 200);
}

TEST(ViewUpdateCounters, TenAnnouncementsInOneTickRefreshOnce) {
    ViewUpdateCounters c;
    EXPECT_FALSE(c.refreshTick());
    for (int i = 0; i < 10; ++i) c.add(1);
    EXPECT_EQ(c.a(), 10u);
    // Ten additions lead to a single refresh: the next tick returns false although A still reads
    // 10.
    EXPECT_TRUE(c.refreshTick());
    EXPECT_FALSE(c.refreshTick());
    // Counter A is only cleared by the second timer.
    EXPECT_EQ(c.a(), 10u);
    c.secondTick();
    EXPECT_EQ(c.a(), 0u);
}

TEST(TreeColumn, RefusalsLeaveTheTreeAndTheProfileAlone) {
    tavtest::TempDir dir;
    tav::Profile profile(dir.path() / "TAVview.ini");
    TreeColumn tree;

    // With both an update and a download running, the update refusal wins.
    auto r = tree.toggle(profile, /*update*/ true, /*download*/ true, true, 300);
    EXPECT_EQ(r.outcome, TreeColumn::Outcome::RefusedUpdate);
    EXPECT_EQ(refusalText(r.outcome), kToggleRefusedUpdate);
    r = tree.toggle(profile, false, true, true, 300);
    EXPECT_EQ(r.outcome, TreeColumn::Outcome::RefusedDownload);
    EXPECT_EQ(refusalText(r.outcome), "Während dem Download nicht erlaubt!");
    // A refusal leaves the tree shown, gives no new width and stores no splitter width.
    EXPECT_TRUE(tree.visible());
    EXPECT_FALSE(r.newWidth);
    EXPECT_EQ(storedSplitterWidth(profile), std::nullopt);

    r = tree.toggle(profile, false, false, true, 150);
    EXPECT_EQ(r.outcome, TreeColumn::Outcome::Hidden);
    // Hiding gives a new width of 0; showing again from width 0 gives 200.
    EXPECT_EQ(r.newWidth, 0);
    EXPECT_FALSE(tree.visible());
    r = tree.toggle(profile, false, false, true, 0);
    EXPECT_EQ(r.outcome, TreeColumn::Outcome::Shown);
    EXPECT_EQ(r.newWidth, 200);
    EXPECT_TRUE(tree.visible());
}

TEST(CursorToggle, StoredValueDecidesTheRowToSelect) {
    struct Case {
        std::optional<int> stored;  // nothing stored: on
        int rows;
        std::optional<int> selected;
    };
    // Nothing stored counts as on and selects the last row (row 2 of 3); a stored 1 or 7 is on and
    // 0 is off, and with zero or negative rows nothing is selected.
    const Case cases[] = {{{}, 3, 2}, {1, 1, 0}, {7, 2, 1}, {0, 3, {}}, {{}, 0, {}}, {1, -1, {}}};
    for (const auto& c : cases) {
        // A fresh folder per case keeps one case's stored value from reaching the next.
        tavtest::TempDir dir;
        tav::Profile profile(dir / "TAVview.ini");
        if (c.stored) profile.setInt("ErrorTable", "Cursorposition", *c.stored);
        const tav::window::CursorToggle toggle(profile, tav::window::kSectionErrorTable);
        EXPECT_EQ(toggle.rowToSelect(c.rows), c.selected) << c.rows;
    }
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    tav::window::CursorToggle toggle(profile, tav::window::kSectionErrorTable);
    toggle.set(false);
    // set writes 0 or 1 to ErrorTable/Cursorposition; each read uses the opposite default, so a
    // missing key would fail the check.
    EXPECT_EQ(profile.getInt("ErrorTable", "Cursorposition", 1), 0);
    EXPECT_FALSE(toggle.on());
    toggle.set(true);
    EXPECT_EQ(profile.getInt("ErrorTable", "Cursorposition", 0), 1);
    // The battery page's toggle is a key of its own section.
    EXPECT_TRUE(tav::window::CursorToggle(profile, tav::window::kSectionAkku).on());
}

TEST(Commands, IdsAndLabelsAreUnique) {
    std::set<int> ids;
    std::set<std::string_view> labels;
    for (const auto& e : commandTable()) {
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
        EXPECT_TRUE(labels.insert(e.label).second) << e.label;
    }
    // findCommand returns a pointer to the entry, or nullptr for an id the table doesn't hold.
    ASSERT_TRUE(findCommand(cmd::TreeToggle));
    EXPECT_EQ(findCommand(cmd::TreeToggle)->label, "Gerätebaum ein-/ausblenden");
    EXPECT_EQ(findCommand(12345), nullptr);
}

}  // namespace

// Display commands follow their dialogs; "Zeige Alle" needs all four.
TEST(DisplayCommands, EnabledOnlyWithTheirDialogs) {
    namespace cmd = tav::window::cmd;
    struct Case {
        int id;
        std::array<bool, 4> dialogs;
        std::optional<bool> enabled;
    };
    const std::array<bool, 4> none{}, messagesOnly{true, false, false, false},
        all{true, true, true, true};
    // Nachrichten follows the first dialog flag alone; commands outside the display set, such as
    // Refresh and Display, give no answer rather than false.
    const Case cases[] = {
        {cmd::Nachrichten, messagesOnly, true},
        {cmd::Batterie, messagesOnly, false},
        {cmd::Temperatur, messagesOnly, false},
        {cmd::Fehlertabelle, messagesOnly, false},
        {cmd::ZeigeAlle, messagesOnly, false},
        {cmd::ZeigeAlle, all, true},
        {cmd::Batterie, all, true},
        {cmd::Nachrichten, none, false},
        {cmd::Refresh, none, std::nullopt},
        {cmd::Display, all, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tav::window::displayCommandEnabled(c.id, c.dialogs), c.enabled) << c.id;
}
