// The message dialog "TLV-Botschaften": its connection list with the stored choice, and the
// unsolicited frames of the simulated LG7 that the worker's poll verified, drained into rows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QHeaderView>
#include <QTreeView>

#include "app/message_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "devices/connection_manager.h"
#include "protocol/frame.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

// Bench gives a connection manager its own model, recorded events and scripted UI, all declared
// before the manager so that they already exist when the manager is constructed with references to
// them.
struct Bench {
    // Without a clock argument the manager gets nullptr; the frame test passes a virtual clock so
    // enumeration and polls run on virtual time.
    explicit Bench(tav::Clock* clock = nullptr) : manager(model, events, &ui, clock) {
        manager.setSettings(tavtest::searchEveryPort());
    }
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    tav::ConnectionManager manager;
};

TEST(MessageDialog, ConnectionLinesAndTheStoredChoice) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    Bench b;
    b.manager.addConnection("/dev/tavtest-a", "Simulator SGW", 5);
    auto& busy = b.manager.addConnection("/dev/tavtest-b", "USB Serial", 7);
    // Marking this connection busy gives its line the "not available" note checked below.
    busy.m_LastResult = tav::kDetectPortBusy;
    // Port 256 named "USB" is listed as "USB1", not as a "ComN" line.
    b.manager.addConnection("USB", "USB", 256);

    {
        tavview::CDlgDisplay_Msg dlg(b.manager, profile);
        EXPECT_EQ(dlg.windowTitle(), "TLV-Botschaften");
        const QComboBox* combo = dlg.connections();
        ASSERT_EQ(combo->count(), 3);
        // Serial lines read "Com<port> - <name> " with a trailing space; the busy line adds its
        // note after a second space.
        EXPECT_EQ(combo->itemText(0), "Com5 - Simulator SGW ");
        EXPECT_EQ(combo->itemText(1), QString::fromUtf8("Com7 - USB Serial  (Port wird bereits "
                                                        "benutzt oder ist nicht verfügbar!) "));
        EXPECT_EQ(combo->itemText(2), "USB1");

        const char* captions[] = {"Nr",  "Zeitstempel", "Opt", "Scr", "Dst",
                                  "Cmd", "Cmd [Name]",  "CRC", "Len", "Data"};
        // Widths are section sizes in pixels; the Data column gets 1500 for long byte lists.
        const int widths[] = {40, 80, 40, 40, 40, 40, 150, 40, 40, 1500};
        const QHeaderView* header = dlg.list()->header();
        ASSERT_EQ(dlg.model()->columnCount(), 10);
        for (int c = 0; c < 10; ++c) {
            EXPECT_EQ(dlg.model()->headerData(c, Qt::Horizontal).toString(), captions[c]);
            EXPECT_EQ(header->sectionSize(c), widths[c]) << c;
        }
    }

    // The choice is restored from "ShowAllMsg"/"Port"; a value that does not fit the list
    // starts at the first connection. Choosing a line stores it.
    struct Case {
        int stored;
        int shown;
    };
    // Stored 2 and 1 are valid indexes and shown as they are; 3 equals the count (one past the
    // end) and -4 is negative, so both fall back to index 0.
    for (const Case c : {Case{2, 2}, Case{1, 1}, Case{3, 0}, Case{-4, 0}}) {
        ASSERT_TRUE(profile.setInt("ShowAllMsg", "Port", c.stored));
        tavview::CDlgDisplay_Msg dlg(b.manager, profile);
        EXPECT_EQ(dlg.connections()->currentIndex(), c.shown) << c.stored;
        // Had the dialog removed the key, the default 99 would come back; the match shows the
        // stored value was left alone.
        EXPECT_EQ(profile.getInt("ShowAllMsg", "Port", 99), c.stored) << "restoring writes nothing";
    }
    tavview::CDlgDisplay_Msg dlg(b.manager, profile);
    // Changing the current index is what writes "ShowAllMsg"/"Port" and moves selectedConnection
    // to the manager's record at that index.
    dlg.connections()->setCurrentIndex(1);
    EXPECT_EQ(profile.getInt("ShowAllMsg", "Port", 99), 1);
    EXPECT_EQ(dlg.selectedConnection(), &b.manager.connection(1));
}

TEST(MessageDialog, ShowsTheVerifiedUnsolicitedFramesOfTheSelectedConnection) {
    tavtest::TempDir dir;
    tav::Profile profile(dir / "TAVview.ini");
    // The logger sends a frame by itself every 5 s; its enumeration and the polls run on
    // virtual time.
    tav::VirtualClock clock;
    std::string error;
    tavsim::InProcessSerial lg7(tavsim::createDevice("lg7", {}, error));
    // Once attached, the simulated logger answers as the virtual clock advances.
    lg7.attach(clock);
    Bench b(&clock);
    b.manager.addConnection("/dev/tavtest-other", "Other", 3);
    auto& logger = b.manager.addConnection(lg7.slavePath(), "Simulator LG7", 7);
    // One worker pass enumerates both connections; the logger must be found and framed before the
    // dialog can show its frames.
    ASSERT_TRUE(b.manager.RunPass());
    ASSERT_EQ(logger.m_Found, 1);
    ASSERT_EQ(logger.m_Protocol, tav::kProtocolFramed);

    // Index 1 is the logger, the second connection added.
    ASSERT_TRUE(profile.setInt("ShowAllMsg", "Port", 1));
    tavview::CDlgDisplay_Msg dlg(b.manager, profile);
    ASSERT_EQ(dlg.selectedConnection(), &logger);
    EXPECT_FALSE(dlg.draining());
    dlg.show();
    // Draining starts only when the dialog is shown, not at construction.
    EXPECT_TRUE(dlg.draining());

    // Each poll of the worker drains the line; only frames whose checksum fits are queued.
    for (int pass = 0; pass < 30 && logger.online.MessageCount() < 2; ++pass) {
        clock.sleepMs(500);
        ASSERT_TRUE(b.manager.RunPass());
    }
    ASSERT_GE(logger.online.MessageCount(), 2u);
    const size_t queued = logger.online.MessageCount();
    // drain moves every queued message into rows and leaves the queue empty.
    dlg.drain();
    EXPECT_EQ(logger.online.MessageCount(), 0u);
    const auto* m = dlg.model();
    ASSERT_EQ(m->rowCount(), static_cast<int>(queued));
    auto cell = [m](int row, int column) { return m->data(m->index(row, column)).toString(); };
    // "80 03 7E 90 01 90 01" of the scenario, with the checksum of the frame layout.
    const uint8_t data[] = {0x90, 0x01};
    // The checksum is computed by the protocol's own function instead of being hard-coded.
    const uint8_t crc = tav::frameChecksum(0x80, 0x03, 0x7E, 0x90, 0x01, data);
    for (int row = 0; row < m->rowCount(); ++row) {
        EXPECT_EQ(cell(row, 0), QString::number(row));
        EXPECT_EQ(cell(row, 2), "80");
        EXPECT_EQ(cell(row, 3), "7E");
        EXPECT_EQ(cell(row, 4), "03");
        EXPECT_EQ(cell(row, 5), "90");
        // The CRC is shown as two uppercase hex digits, zero-padded, so 0x0A reads "0A".
        EXPECT_EQ(cell(row, 7), QStringLiteral("%1").arg(crc, 2, 16, QLatin1Char('0')).toUpper());
        EXPECT_EQ(cell(row, 8), "01");
        EXPECT_EQ(cell(row, 9), "90 01 ");
        EXPECT_FALSE(cell(row, 1).isEmpty());
    }

    // Numbers go on across drains; hiding stops the timer.
    tav::UsbAnswerRecord extra;
    extra.Opt = 0x80;
    extra.Cmd = 0x91;
    // The pushed record never crossed the line; it appears only on the next drain.
    logger.online.PushMessage(extra);
    dlg.drain();
    ASSERT_EQ(m->rowCount(), static_cast<int>(queued) + 1);
    // The new row is numbered `queued`, continuing the count instead of restarting at 0.
    EXPECT_EQ(cell(m->rowCount() - 1, 0), QString::number(queued));
    dlg.hide();
    EXPECT_FALSE(dlg.draining());
    lg7.detach();
}

TEST(MessageDialog, KeepsTheNewestRowsWhenTheQueueOutgrowsTheList) {
    tavview::CMessageListModel model;
    std::vector<tav::UsbAnswerRecord> records(tavview::CMessageListModel::kMaxRows + 5);
    // Cmd takes the index, wrapping at 256 through the cast, so records differ.
    for (size_t i = 0; i < records.size(); ++i) records[i].Cmd = static_cast<uint8_t>(i);
    model.append(records, "t");
    ASSERT_EQ(model.rowCount(), tavview::CMessageListModel::kMaxRows);
    // The first five went; numbers keep counting the frames received.
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "5");
    model.append({tav::UsbAnswerRecord{}}, "t");
    EXPECT_EQ(model.rowCount(), tavview::CMessageListModel::kMaxRows);
    EXPECT_EQ(model.data(model.index(model.rowCount() - 1, 0)).toString(),
              QString::number(records.size()));
    // One more append drops one more old row: the first row is now 6 and the last is kMaxRows + 5.
    EXPECT_EQ(model.data(model.index(0, 0)).toString(), "6");
}

}  // namespace
