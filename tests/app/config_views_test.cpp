// The configuration views against the simulated LG7 on virtual time: a typed edit marks the
// structure, the write shows what changes and reaches the device only after confirmation;
// the grid stores through the cell codecs; a structure without description shows its bytes;
// a permanent write restarts the device, which is found and read again; a factory reset asks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/config_commands.h"
#include "app/config_demo.h"
#include "app/config_document.h"
#include "app/config_views.h"
#include "app/disk_manager_dialog.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/clock.h"
#include "common/events.h"
#include "common/paths.h"
#include "common/profile.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "devices/connection_manager.h"
#include "support/manager_settings.h"
#include "tavsim/demo_disk.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "widgets/config_grid.h"
#include "widgets/device_tree_widget.h"
#include "widgets/hex_view.h"
#include "widgets/option_tree.h"

namespace {

using tavview::StructureKey;

struct Lg7Views {
    explicit Lg7Views(const std::string& fault = {})
        : profile(dir.path() / "TAVview.ini"),
          ui(tav::Answer::Yes),
          manager(model, events, &ui, &clock),
          doc(store, model, manager, ui, profile) {
        tav::paths::setHomeOverride(dir.path());
        tav::paths::setStateOverride(dir.path() / "state");
        std::string error;
        tavsim::SimOptions options;
        options.fault = fault;
        auto d = tavsim::createDevice("lg7", options, error);
        EXPECT_TRUE(d) << error;
        logger = dynamic_cast<tavsim::LoggerDevice*>(d.get());
        serial = std::make_unique<tavsim::InProcessSerial>(std::move(d));
        serial->attach(clock);
        store.setContext({&ui, &clock, tav::DeviceKind::Logger});
        store.setDescriptionFinder(tavview::DemoDescriptionFinder());
        manager.setSettings(tavtest::searchEveryPort());
        manager.setConfigReader(&store);
        manager.addConnection(serial->slavePath(), "Serial", 1);
        doc.attachToManager();
        for (int i = 0; i < 40 && !model.deviceOf(1); ++i) manager.RunPass();
    }
    ~Lg7Views() {
        manager.framedConfigWrite = nullptr;
        serial->detach();
        tav::paths::setHomeOverride({});
        tav::paths::setStateOverride({});
    }
    static int rowOf(const tavview::COptionTree& tree, const QString& name) {
        for (int i = 0; i < tree.rowCount(); ++i)
            if (tree.rowItem(i)->text(0) == name) return i;
        return -1;
    }
    // Saves a view for the documentation when TAV_SCREENSHOT_DIR names a folder.
    static void screenshot(QWidget& w, const char* name) {
        const char* folder = std::getenv("TAV_SCREENSHOT_DIR");
        if (!folder) return;
        w.resize(640, 420);
        w.show();
        QTest::qWait(200);
        w.grab().save(QString::fromUtf8(folder) + QLatin1Char('/') + QString::fromUtf8(name));
    }

    tavtest::TempDir dir;
    tav::VirtualClock clock;
    tav::Profile profile;
    tav::ScriptedUi ui;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ConfigStore store;
    tav::ConnectionManager manager;
    tavview::CConfigDocument doc;
    tavsim::LoggerDevice* logger = nullptr;
    std::unique_ptr<tavsim::InProcessSerial> serial;
};

TEST(ConfigViews, TypedEditsMarkTheStructureAndOnlyAConfirmedWriteReachesTheDevice) {
    Lg7Views f;
    ASSERT_TRUE(f.model.deviceOf(1));
    const StructureKey key{1, 0x7E, "RECORD"};
    std::unique_ptr<QWidget> view(tavview::CreateConfigView(f.doc, key));
    auto* tv = qobject_cast<tavview::CTAVlinViewTreeOption2*>(view.get());
    ASSERT_TRUE(tv) << view->objectName().toStdString();
    auto& tree = *tv->tree();
    const int intervall = f.rowOf(tree, QStringLiteral("Intervall"));
    const int modus = f.rowOf(tree, QStringLiteral("Modus"));
    const int reserve = f.rowOf(tree, QStringLiteral("Reserve"));
    ASSERT_GE(intervall, 0);
    ASSERT_GE(modus, 0);
    ASSERT_GE(reserve, 0);
    EXPECT_EQ(tree.rowItem(intervall)->text(1), QStringLiteral("1000"));
    EXPECT_EQ(f.doc.label(key), "RECORD");
    // Group rows frame the others and hold no value; the write-protected row opens no editor.
    EXPECT_EQ(tree.rowItem(0)->text(1), QString());
    EXPECT_FALSE(tree.rowItem(reserve)->flags() & Qt::ItemIsEditable);
    EXPECT_TRUE(tree.rowItem(intervall)->flags() & Qt::ItemIsEditable);

    // Beyond the maximum: clamped to 5000, then a value inside the limits.
    tree.commitRow(intervall, QStringLiteral("9999"));
    EXPECT_TRUE(tv->lastStore().clamped);
    EXPECT_EQ(tree.rowItem(intervall)->text(1), QStringLiteral("5000"));
    tree.commitRow(intervall, QStringLiteral("2500"));
    EXPECT_EQ(tree.rowItem(intervall)->text(1), QStringLiteral("2500"));
    EXPECT_TRUE(tree.rowItem(intervall)->font(1).bold());
    // The selection moving onto a radio choice stores it.
    ASSERT_EQ(tree.rowItem(modus)->childCount(), 3);
    tree.setCurrentItem(tree.rowItem(modus)->child(2));
    EXPECT_EQ(tree.rowItem(modus)->child(2)->checkState(0), Qt::Checked);
    EXPECT_EQ(f.doc.label(key), "RECORD*");
    f.screenshot(*view, "config-option-tree.png");

    const auto before = f.logger->configImage(0x7E);
    std::vector<tav::ConfigChange> shown;
    auto decline = [&](const std::vector<tav::ConfigChange>& c, bool) {
        shown = c;
        return false;
    };
    EXPECT_FALSE(f.doc.write(1, false, false, decline));
    ASSERT_EQ(shown.size(), 2u) << tav::FormatChanges(shown);
    EXPECT_EQ(shown[0].parameter, "Modus");
    EXPECT_EQ(shown[0].before, "Dauernd");
    EXPECT_EQ(shown[0].after, "Ereignis");
    EXPECT_EQ(shown[1].parameter, "Intervall");
    EXPECT_EQ(shown[1].before, "1000");
    EXPECT_EQ(shown[1].after, "2500");
    for (int i = 0; i < 3; ++i) f.manager.RunPass();
    EXPECT_TRUE(f.logger->configWrites(0x7E).empty());
    EXPECT_EQ(f.logger->configImage(0x7E), before);

    bool finished = false;
    QObject::connect(&f.doc, &tavview::CConfigDocument::writeFinished,
                     [&](uint32_t, bool ok) { finished = ok; });
    EXPECT_TRUE(f.doc.write(1, false, false, [](const auto&, bool) { return true; }));
    for (int i = 0; i < 5 && !finished; ++i) {
        f.manager.RunPass();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(finished);
    // Exactly the two edited bytes changed in the device, and only the edited controller.
    auto expected = before;
    const tavsim::Bytes record{0x01, 0x00, 0xE8, 0x03, 0x0A, 0x00, 0x00, 0x00};
    auto at = std::search(expected.begin(), expected.end(), record.begin(), record.end());
    ASSERT_NE(at, expected.end());
    at[0] = 2;
    at[2] = 2500 & 0xFF;
    at[3] = 2500 >> 8;
    EXPECT_EQ(f.logger->configImage(0x7E), expected);
    EXPECT_TRUE(f.logger->configWrites(0x7F).empty());
    // The device holds what the view shows: the mark is gone, nothing left to write.
    EXPECT_EQ(f.doc.label(key), "RECORD");
    EXPECT_TRUE(f.doc.changes(1).empty());
}

TEST(ConfigViews, GridStoresThroughTheCellCodecsAndUndescribedBytesShowInTheHexView) {
    Lg7Views f;
    ASSERT_TRUE(f.model.deviceOf(1));
    const StructureKey io{1, 0x80, "LG7_IO"};
    std::unique_ptr<QWidget> view(tavview::CreateConfigView(f.doc, io));
    auto* gv = qobject_cast<tavview::CTAVlinViewTreeOption2Grid*>(view.get());
    ASSERT_TRUE(gv) << view->objectName().toStdString();
    auto& grid = *gv->grid();
    // "01 02 03 04 05 06 07 08" as 4 records of Eingang (decimal) and Modus (hexadecimal).
    ASSERT_EQ(grid.columnCount(), 3);
    ASSERT_EQ(grid.rowCount(), 4);
    EXPECT_EQ(grid.horizontalHeaderItem(0)->text(), QStringLiteral("Nr."));
    EXPECT_EQ(grid.item(1, 1)->text(), QStringLiteral("3"));
    EXPECT_EQ(grid.item(1, 2)->text(), QStringLiteral("0x4"));
    grid.item(1, 2)->setText(QStringLiteral("1F"));  // capitals: hexadecimal entry
    QCoreApplication::processEvents();
    EXPECT_EQ(grid.item(1, 2)->text(), QStringLiteral("0x1F"));
    EXPECT_EQ(f.doc.structure(io)->data, (std::vector<uint8_t>{1, 2, 3, 0x1F, 5, 6, 7, 8}));
    EXPECT_EQ(f.doc.label(io), "LG7_IO*");
    f.screenshot(*view, "config-grid.png");

    std::unique_ptr<QWidget> hex(
        tavview::CreateConfigView(f.doc, StructureKey{1, 0x7E, "HW_INFO"}));
    auto* hv = qobject_cast<tavview::CTAVlinViewHexForm*>(hex.get());
    ASSERT_TRUE(hv) << hex->objectName().toStdString();
    EXPECT_TRUE(hv->hex()->toPlainText().contains(QStringLiteral("DA 07 0C 1F")));
    std::unique_ptr<QWidget> none(
        tavview::CreateConfigView(f.doc, StructureKey{1, 0x7E, "NOSUCH"}));
    EXPECT_TRUE(qobject_cast<tavview::CTAVlinViewEmpty*>(none.get()));
}

// RECORD with Intervall (bytes 2-3) set to `value`, as the device holds it.
std::vector<uint8_t> withIntervall(std::vector<uint8_t> data, uint16_t value) {
    data.at(2) = uint8_t(value);
    data.at(3) = uint8_t(value >> 8);
    return data;
}

// Runs the worker's passes until `done` (or the passes are used up); between passes virtual
// time goes on, as it does for the worker, so that a restarting device can come back.
template <typename Done>
bool runUntil(Lg7Views& f, Done done) {
    for (int i = 0; i < 60 && !done(); ++i) {
        f.manager.RunPass();
        QCoreApplication::processEvents();
        if (!done()) f.clock.sleepMs(100);
    }
    return done();
}

TEST(ConfigViews, PermanentWriteRestartsTheDeviceWhichIsFoundAndReadAgain) {
    Lg7Views f;
    ASSERT_TRUE(f.model.deviceOf(1));
    const StructureKey key{1, 0x7E, "RECORD"};
    const auto edited = withIntervall(f.doc.structure(key)->data, 2500);
    f.doc.commit(key, edited);
    ASSERT_EQ(f.doc.label(key), "RECORD*");
    const size_t enumerationsBefore = f.events.count(tav::event::EnumerationFinished);

    bool finished = false;
    QObject::connect(&f.doc, &tavview::CConfigDocument::writeFinished,
                     [&](uint32_t, bool ok) { finished = ok; });
    ASSERT_TRUE(f.doc.write(1, true, false, [](const auto&, bool permanent) { return permanent; }));
    ASSERT_TRUE(runUntil(f, [&] { return finished; })) << ::testing::PrintToString(f.ui.texts());

    // The timer event restarted the device; the restart bar closed every link at step 3.
    EXPECT_EQ(f.logger->restarts(), 1);
    int steps = 0;
    for (const auto& call : f.ui.progressCalls())
        steps += call.kind == tav::ScriptedUi::ProgressKind::Step && call.text == tav::kRestartText;
    EXPECT_EQ(steps, 5);
    EXPECT_GE(f.events.count(tav::event::DeviceListChanged), 1u);

    // Found and enumerated again: the tree is rebuilt from the new reading, without marks.
    const bool again = runUntil(f, [&] {
        return f.model.deviceOf(1) &&
               f.events.count(tav::event::EnumerationFinished) > enumerationsBefore;
    });
    ASSERT_TRUE(again);
    EXPECT_EQ(f.doc.structure(key)->data, edited);
    EXPECT_EQ(f.doc.label(key), "RECORD");
    EXPECT_TRUE(f.doc.changes(1).empty());
    const auto device = *f.model.deviceOf(1);
    for (const auto& c : device.controllers)
        for (const auto& s : f.doc.treeStructures(device, c)) EXPECT_FALSE(s.modified) << s.name;
}

// A write until restart that the device refuses is not recorded as written: the marks stay,
// the changes are still shown, and the write can be tried again.
TEST(ConfigViews, ARefusedWriteUntilRestartKeepsItsMarksAndCanBeRetried) {
    Lg7Views f("cmd=0x5B,refuse=1");  // WriteKonfigEnd is refused
    ASSERT_TRUE(f.model.deviceOf(1));
    const StructureKey key{1, 0x7E, "RECORD"};
    f.doc.commit(key, withIntervall(f.doc.structure(key)->data, 2500));
    std::optional<bool> result;
    QObject::connect(&f.doc, &tavview::CConfigDocument::writeFinished,
                     [&](uint32_t, bool ok) { result = ok; });
    ASSERT_TRUE(f.doc.write(1, false, false, [](const auto&, bool) { return true; }));
    ASSERT_TRUE(runUntil(f, [&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    const auto texts = f.ui.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Error in write configuration - end"),
              texts.end())
        << ::testing::PrintToString(texts);

    EXPECT_EQ(f.doc.label(key), "RECORD*");
    EXPECT_EQ(f.doc.changes(1).size(), 1u);
    f.ui.clear();
    EXPECT_TRUE(f.doc.write(1, false, false, [](const auto&, bool) { return true; }));
    for (const auto& t : f.ui.texts()) EXPECT_EQ(t.find("Keine Änderungen"), std::string::npos);
}

// With the root row selected (as after every tree rebuild) a configuration command acts on the
// only device; without a device with a configuration the user is told what is missing.
TEST(ConfigViews, CommandsOnTheRootRowActOnTheOnlyDevice) {
    for (const bool withDevice : {true, false}) {
        SCOPED_TRACE(withDevice);
        Lg7Views f;
        ASSERT_TRUE(f.model.deviceOf(1));
        if (!withDevice) f.model.removeDevicesOf(1);
        tavview::EventBridge events;
        tavview::QtUi qtUi;
        tavview::CMainFrame frame(f.manager, f.model, events, qtUi, f.profile, {});
        tavview::CConfigCommands commands(frame, f.doc, events, f.ui);
        frame.rebuildTree();
        auto* tree = frame.deviceTree();
        ASSERT_EQ(tree->currentItem(), tree->topLevelItem(0));
        if (withDevice) {
            const StructureKey key{1, 0x7E, "RECORD"};
            f.doc.commit(key, withIntervall(f.doc.structure(key)->data, 2500));
        }
        f.ui.clear();
        bool asked = false;
        commands.setConfirm([&](const std::vector<tav::ConfigChange>& changes, bool) {
            asked = !changes.empty();
            return false;
        });
        commands.runCommand(tavview::cmd::KonfigBisNeustart);
        EXPECT_EQ(asked, withDevice);
        if (withDevice)
            EXPECT_TRUE(f.ui.texts().empty()) << ::testing::PrintToString(f.ui.texts());
        else
            EXPECT_EQ(f.ui.texts(), std::vector<std::string>{tavview::kNoConfiguredDeviceText});
    }
}

// The description table has the format of the logger's main controller (0x7E: software 2.3,
// configuration version 0x0102); an edit on the second controller, whose own software differs,
// is written without the data-format warning.
TEST(ConfigViews, ASecondaryControllerOfAConsistentDeviceWritesWithoutAFormatWarning) {
    Lg7Views f;
    ASSERT_TRUE(f.model.deviceOf(1));
    const StructureKey key{1, 0x7F, "LG7_CAN"};
    auto data = f.doc.structure(key)->data;
    ASSERT_FALSE(data.empty());
    data[0] ^= 0x01;
    f.doc.commit(key, data);
    f.ui.clear();
    std::optional<bool> result;
    QObject::connect(&f.doc, &tavview::CConfigDocument::writeFinished,
                     [&](uint32_t, bool ok) { result = ok; });
    ASSERT_TRUE(f.doc.write(1, false, false, [](const auto&, bool) { return true; }));
    ASSERT_TRUE(runUntil(f, [&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    for (const auto& t : f.ui.texts())
        EXPECT_EQ(t.find("Ungleiches Datenformat"), std::string::npos) << t;
}

// The question decides: Yes restores the factory image and restarts, No sends nothing.
TEST(ConfigViews, FactoryResetAsksFirst) {
    for (const tav::Answer answer : {tav::Answer::Yes, tav::Answer::No}) {
        SCOPED_TRACE(answer == tav::Answer::Yes ? "Yes" : "No");
        Lg7Views f;
        ASSERT_TRUE(f.model.deviceOf(1));
        const auto factory = f.logger->configImage(0x7E);
        // First the device gets another configuration (until its next restart).
        const StructureKey key{1, 0x7E, "RECORD"};
        f.doc.commit(key, withIntervall(f.doc.structure(key)->data, 2500));
        bool written = false;
        QObject::connect(&f.doc, &tavview::CConfigDocument::writeFinished,
                         [&](uint32_t, bool ok) { written = ok; });
        ASSERT_TRUE(f.doc.write(1, false, false, [](const auto&, bool) { return true; }));
        ASSERT_TRUE(runUntil(f, [&] { return written; }));
        const auto changed = f.logger->configImage(0x7E);
        ASSERT_NE(changed, factory);

        f.ui.clear();
        f.ui.script({answer});
        ASSERT_TRUE(f.doc.factoryReset(1, 0x7E));
        ASSERT_TRUE(runUntil(f, [&] { return !f.ui.texts().empty(); }));
        const auto asked = f.ui.messages().front();
        EXPECT_EQ(asked.text, "Wollen sie die/den Controller LG7 auf die Werkseinstellung setzen?");
        EXPECT_EQ(asked.caption, "Werkseinstellung");
        EXPECT_EQ(asked.buttons, tav::Buttons::YesNoCancel);
        if (answer == tav::Answer::Yes) {
            EXPECT_EQ(f.logger->configImage(0x7E), factory);
            EXPECT_EQ(f.logger->restarts(), 1);
        } else {
            for (int i = 0; i < 3; ++i) f.manager.RunPass();
            EXPECT_EQ(f.logger->configImage(0x7E), changed);
            EXPECT_EQ(f.logger->restarts(), 0);
            for (const auto& frame : f.serial->transcript().frames(tavsim::Direction::HostToDevice))
                EXPECT_NE(frame[3], 0x5A) << "no factory configuration was asked for";
        }
    }
}

// A saved recording opened offline: selecting one of its structures shows its parameters in
// the same option tree as a device's, with the values of the recording, and nothing can be
// edited there.
TEST(ConfigViews, ARecordingsStructureShowsItsParametersOfflineAndReadOnly) {
    Lg7Views f;
    ASSERT_TRUE(f.model.deviceOf(1));
    auto controllers = f.logger->model().controllers;
    // The recording was made with another interval than the device has now.
    const StructureKey online{1, 0x7E, "RECORD"};
    const auto recorded = withIntervall(f.doc.structure(online)->data, 3000);
    for (auto& c : controllers)
        for (auto& s : c.structures)
            if (c.address == 0x7E && s.name == "RECORD") s.data = recorded;
    auto block = tavsim::recordingConfigurationBlock(controllers);
    block.resize(block.size() + 4096, 0x5A);
    const auto file = f.dir.path() / "RC000000.TV3";
    tavtest::writeBytes(file, std::string(block.begin(), block.end()));

    tavview::EventBridge events;
    tavview::QtUi qtUi;
    tavview::CMainFrame frame(f.manager, f.model, events, qtUi, f.profile, {});
    tavview::CConfigCommands commands(frame, f.doc, events, f.ui);
    ASSERT_TRUE(tavview::OpenTv3File(frame, f.ui, file.string(), tavview::DemoDescriptionFinder()));
    auto* tree = frame.deviceTree();
    tree->expandAll();
    QTreeWidgetItem* record = nullptr;
    for (QTreeWidgetItemIterator it(tree); *it && !record; ++it)
        if ((*it)->text(0) == QStringLiteral("RECORD")) record = *it;
    ASSERT_NE(record, nullptr);
    tree->setCurrentItem(record);

    auto* view = qobject_cast<tavview::CTAVlinViewTreeOption2*>(frame.rightView());
    ASSERT_TRUE(view) << frame.rightView()->objectName().toStdString();
    EXPECT_EQ(view->key().port, tavview::kOfflinePort);
    auto& options = *view->tree();
    const int intervall = f.rowOf(options, QStringLiteral("Intervall"));
    ASSERT_GE(intervall, 0);
    EXPECT_EQ(options.rowItem(intervall)->text(1), QStringLiteral("3000"));
    EXPECT_FALSE(options.rowItem(intervall)->flags() & Qt::ItemIsEditable);
    const int modus = f.rowOf(options, QStringLiteral("Modus"));
    ASSERT_GE(modus, 0);
    ASSERT_GT(options.rowItem(modus)->childCount(), 0);
    EXPECT_FALSE(options.rowItem(modus)->child(0)->flags() & Qt::ItemIsUserCheckable);
    // An edit that reaches the view anyway changes nothing, offline or on the device.
    options.commitRow(intervall, QStringLiteral("2500"));
    EXPECT_EQ(options.rowItem(intervall)->text(1), QStringLiteral("3000"));
    EXPECT_EQ(f.doc.label(view->key()), "RECORD");
    EXPECT_EQ(f.doc.label(online), "RECORD");
    EXPECT_NE(f.doc.structure(online)->data, recorded);
}

}  // namespace
