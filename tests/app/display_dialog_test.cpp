// The device dialog and its pages: tabs and title, battery rows with the follow toggle and
// the plot, logbook and error-table lists, and the arrangement of "Zeige Alle".
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeWidget>

#include "app/demo.h"
#include "app/display_dialog.h"
#include "app/error_table_dialog.h"
#include "app/logbook_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "devices/connection_manager.h"
#include "link/usb_link.h"
#include "support/manager_settings.h"

namespace {

// Members are built in declaration order, so the model, the event sink and the scripted UI exist
// before the connection manager that is given them. The manager then gets the settings from
// searchEveryPort().
struct Bench {
    Bench() : manager(model, events, &ui) { manager.setSettings(tavtest::searchEveryPort()); }
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

// The dialog gets a USB connection; its five tab captions are checked in order. Once shown, the
// window title reads "USB", the text that was passed to addConnection.
TEST(DisplayDialog, FivePagesAndTheTitleOfTheConnection) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    Bench b;
    auto& usb = b.manager.addConnection("USB", "USB", 256);
    tavview::CDlgDisplay dlg(b.manager, profile, b.ui);
    dlg.setConnection(&usb);
    const QStringList expected{"Display", "Zeit", "Fehlertabelle", "Logdatei", "Akku"};
    // The count is asserted first so the loop never asks tabText for an index past the last tab.
    ASSERT_EQ(dlg.tabs()->count(), expected.size());
    for (int i = 0; i < expected.size(); ++i) EXPECT_EQ(dlg.tabs()->tabText(i), expected[i]);
    dlg.show();
    EXPECT_EQ(dlg.windowTitle(), "USB");
    dlg.hide();
}

// Each measurement has six values. The expectations pair the second and the fifth value in column
// 1: 11800 and 350 give "11.800[V]    350[mA]". They pair the first and the fourth value in column
// 3: 12300 and -210 give "12.300[V]   -210[mA]". Millivolts are printed as volts with three
// decimals.
TEST(DisplayDialog, BatteryRowsFollowTheNewestAndThePlotGrows) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    tavview::CDlgDisplay_Akku page(profile);
    page.addMeasurements({{12345, 11800, 5020, -200, 350, 90}, {12300, 11800, 5020, -210, 350, 90}},
                         2.0);
    ASSERT_EQ(page.rowCount(), 2);
    // Row 1 holds the second measurement. Its column 0 carries the zero-based row number "1", and
    // with the follow toggle on it is the selected row.
    const auto* last = page.list()->topLevelItem(1);
    EXPECT_EQ(last->text(0), "1");
    EXPECT_EQ(last->text(3), "12.300[V]   -210[mA]");
    EXPECT_EQ(page.list()->topLevelItem(0)->text(1), "11.800[V]    350[mA]");
    EXPECT_TRUE(last->isSelected());
    // findChild returns the page's first QCheckBox. Clearing it must write 0 under
    // Akku/Cursorposition. The lookup default of 1 makes the check fail if the key was never
    // written.
    page.findChild<QCheckBox*>()->setChecked(false);
    EXPECT_EQ(profile.getInt("Akku", "Cursorposition", 1), 0);
    // With following off, a third row added later must stay unselected.
    page.addMeasurements({{12000, 0, 0, 0, 0, 0}}, 4.0);
    EXPECT_FALSE(page.list()->topLevelItem(2)->isSelected());
}

TEST(DisplayDialog, LogbookAndErrorTableLists) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    Bench b;
    tavview::CDlgDisplay_ErrorLogbook logbook(b.manager, b.ui);
    tav::LogEntry older, newer;
    older.code = 15, older.day = 1, older.month = 1, older.year = 10;
    // The data bytes d1 = 0x0F and d2 = 0xA0 form 0x0FA0 = 15 * 256 + 160 = 4000, which the list
    // shows in column 2 as "4000mV"; year 10 is printed as 2010.
    newer.code = 226, newer.d1 = 0x0F, newer.d2 = 0xA0, newer.day = 2, newer.month = 1;
    newer.year = 10;
    // The entries are handed in newest first, yet row 0 shows the older one (code 15) and row 1
    // the newer one. The list therefore does not keep the given order.
    logbook.setEntries({newer, older});
    const auto* list = logbook.list();
    ASSERT_EQ(list->topLevelItemCount(), 2);
    EXPECT_EQ(list->headerItem()->text(5), "Zeit");
    // Column 1 of the logbook is 200 pixels wide; the error table below uses 220.
    EXPECT_EQ(list->columnWidth(1), 200);
    // Code 15 has no text of its own, so it reads "Unbekannt: " followed by the decimal code.
    EXPECT_EQ(list->topLevelItem(0)->text(1), "Unbekannt: 15");
    EXPECT_EQ(list->topLevelItem(1)->text(2), "4000mV");
    EXPECT_EQ(list->topLevelItem(1)->text(5), "02.01.2010 00:00:00");
    // Toggling the order puts code 226, shown as "Speed Up Charge", on top, and that top row's
    // first column reads 0.
    logbook.ToggleSortOrder();
    EXPECT_EQ(list->topLevelItem(0)->text(1), "Speed Up Charge");
    EXPECT_EQ(list->topLevelItem(0)->text(0), "0");

    // Without a USB connection nothing is read.
    logbook.ReadLogbook();
    // The refusal goes through the scripted UI, so exactly one message is recorded and nothing
    // waits for an answer.
    ASSERT_EQ(b.ui.messages().size(), 1u);
    EXPECT_EQ(b.ui.messages()[0].text, "No USB");

    tavview::CDlgDisplay_ErrorTable errors(b.manager, profile, b.ui);
    tav::ErrorRecord r;
    r.code = 0x0103;
    r.id = 1;
    r.count = 3;
    // first and last are equal, so column 4 reads the same whichever of them it shows. The five
    // values appear as hour, minute, day, month and year since 2000: {7, 5, 3, 11, 9} gives
    // "03.11.2009 [07:05]".
    r.first = {7, 5, 3, 11, 9};
    r.last = {7, 5, 3, 11, 9};
    errors.setRecords({r});
    ASSERT_EQ(errors.list()->topLevelItemCount(), 1);
    // The code is printed as four hex digits, 0x0103 as "0103", followed by the placeholder for a
    // missing description.
    EXPECT_EQ(errors.list()->topLevelItem(0)->text(1), "0103 (Keine Beschreibung)");
    EXPECT_EQ(errors.list()->topLevelItem(0)->text(4), "03.11.2009 [07:05]");
    EXPECT_EQ(errors.list()->columnWidth(1), 220);
    // An empty record list clears every row.
    errors.setRecords({});
    EXPECT_EQ(errors.list()->topLevelItemCount(), 0);
}

// The error table's tool-bar toggle: on by default, the last row is then selected after a
// fill; switched off it is stored as 0 and a new dialog starts with it off and leaves the
// selection alone.
TEST(DisplayDialog, ErrorTableCursorToggleIsStoredAndFollowsTheLastRow) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    Bench b;
    // Three records with codes 1, 2 and 3; the newest row is at index 2.
    std::vector<tav::ErrorRecord> records(3);
    for (size_t i = 0; i < records.size(); ++i) records[i].code = static_cast<uint16_t>(i + 1);
    {
        // This dialog is scoped so that it is gone before a second one is built from the same
        // profile.
        tavview::CDlgDisplay_ErrorTable errors(b.manager, profile, b.ui);
        ASSERT_TRUE(errors.cursorToggle()->isCheckable());
        EXPECT_TRUE(errors.cursorToggle()->isChecked());
        errors.setRecords(records);
        const auto selected = errors.list()->selectedItems();
        ASSERT_EQ(selected.size(), 1);
        EXPECT_EQ(selected[0], errors.list()->topLevelItem(2));
        errors.cursorToggle()->trigger();
        EXPECT_FALSE(errors.cursorToggle()->isChecked());
        // A lookup default of 1 makes this fail unless 0 was really stored; the check on the
        // second dialog uses default 0 for the same reason.
        EXPECT_EQ(profile.getInt("ErrorTable", "Cursorposition", 1), 0);
    }
    tavview::CDlgDisplay_ErrorTable errors(b.manager, profile, b.ui);
    EXPECT_FALSE(errors.cursorToggle()->isChecked());
    errors.setRecords(records);
    // The second dialog starts with the toggle off, as read from the stored 0, so a fill selects
    // nothing.
    EXPECT_TRUE(errors.list()->selectedItems().isEmpty());
    errors.cursorToggle()->trigger();
    EXPECT_EQ(profile.getInt("ErrorTable", "Cursorposition", 0), 1);
    // Switching it on shows the newest row at once.
    ASSERT_EQ(errors.list()->selectedItems().size(), 1);
    EXPECT_EQ(errors.list()->selectedItems()[0], errors.list()->topLevelItem(2));
}

// The reading threads hold the running search still while they talk to the demo's logger,
// and hand it back afterwards: the search keeps its device.
TEST(DisplayDialog, ReadingThreadsPauseTheRunningSearchAndHandItBack) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    tavview::DemoDevices demo;
    std::string error;
    // The demo must be running before its USB socket path is read.
    ASSERT_TRUE(demo.start(error)) << error;
    const std::string socket = demo.usbSocket();
    Bench b;
    auto& usb = b.manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    // The USB pipes are opened on the demo's socket. The lambda copies the path, so it does not
    // depend on the local variable.
    b.manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
    ASSERT_TRUE(b.manager.StartSearch());
    // Waits up to 30 seconds for the search to find the demo device before any reading has to
    // pause it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return b.model.deviceCount() == 1; }, 30000));

    tavview::CDlgDisplay_ErrorLogbook logbook(b.manager, b.ui);
    logbook.setConnection(&usb);
    tavview::CDlgDisplay_ErrorTable errors(b.manager, profile, b.ui);
    errors.setConnection(&usb);
    // ReadLogbook starts a reading thread. qWaitFor keeps the GUI thread processing events, so the
    // handed-over entries can reach the list.
    logbook.ReadLogbook();
    // The list is filled when the reading has handed its entries over.
    EXPECT_TRUE(QTest::qWaitFor([&] { return logbook.list()->topLevelItemCount() > 0; }, 30000));
    // The error table is read only after the logbook reading has ended.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !logbook.reading(); }, 30000));
    errors.ReadErrorTable();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.reading(); }, 30000));
    // gtest evaluates the streamed text only on failure, which is when messages() holds at least
    // one entry.
    EXPECT_TRUE(b.ui.messages().empty()) << b.ui.messages()[0].text;
    // m_Pause back at 0 shows that every pause request was handed back. m_Paused may lag behind,
    // so it is polled for up to five seconds.
    EXPECT_EQ(b.manager.m_Pause.load(), 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return b.manager.m_Paused.load() == 0; }, 5000));
    // After both readings the search still holds its one device.
    EXPECT_EQ(b.model.deviceCount(), 1u);
    b.manager.Stop();
    demo.stop();
}

}  // namespace
