// Command-line flashing of one controller: the scan of CDlgFlashLG7 lists the controllers of a
// simulated logger (on its own thread, the button naming the address being asked), and the
// chosen one is flashed through the command set behind the progress window. With
// TAV_SCREENSHOT_DIR set, the dialog after its scan is saved as flash-lg7-scan.png.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "app/flash_lg7_dialog.h"
#include "common/clock.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "firmware/firmware_fixtures.h"
#include "firmware/page_flash.h"
#include "support/update_rig.h"
#include "support/usb_sim.h"
#include "tavsim/c16x_device.h"
#include "tavsim/pty_server.h"

namespace {

// Owns the simulated logger built from the update scenario and a scripted UI constructed with
// Answer::Yes. dialog() builds a fresh flash dialog on top of both.
struct ScanBench {
    ScanBench() : sim(tavtest::updateScenarioJson()) {}
    // The dialog sees one USB port, opens its pipes on the simulator's socket and runs on the
    // simulator's clock. cgw is passed through as the third constructor argument.
    std::unique_ptr<tavview::CDlgFlashLG7> dialog(bool cgw = false) {
        // The path is copied into the factory, so the lambda does not depend on the bench staying
        // in place.
        const std::string socket = sim.socketPath();
        return std::make_unique<tavview::CDlgFlashLG7>(
            std::vector<tav::KonfigPort>{tav::KonfigUsbPort(0)}, ui, cgw,
            [socket] { return tav::makeSocketPipes(socket); }, &sim.clock);
    }
    tavtest::UsbSim sim;
    tav::ScriptedUi ui{tav::Answer::Yes};
};

// Collects the row texts in list order; an empty list gives an empty QStringList.
QStringList listTexts(QListWidget* list) {
    QStringList out;
    for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
    return out;
}

TEST(FlashLg7Dialog, ScanListsTheSimulatedControllers) {
    ScanBench b;
    auto dlg = b.dialog();
    dlg->show();
    QStringList buttonTexts;
    // startScan returns at once: the caption already reads Stop Scan and OK is disabled while the
    // scan thread runs.
    dlg->startScan();
    EXPECT_EQ(dlg->scanButton()->text(), QStringLiteral("Stop Scan"));
    EXPECT_FALSE(dlg->okEnabled());
    // Each poll records the caption when it differs from the last one kept, which leaves the
    // sequence of captions the scan went through. The wait ends when scanning has stopped and the
    // caption is ReStart Scan, after at most 60 seconds.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QString t = dlg->scanButton()->text();
            if (buttonTexts.isEmpty() || buttonTexts.back() != t) buttonTexts << t;
            return !dlg->scanning() && t == QStringLiteral("ReStart Scan");
        },
        60000));
    // The button named addresses while it asked them.
    EXPECT_TRUE(std::any_of(buttonTexts.begin(), buttonTexts.end(), [](const QString& t) {
        return t.startsWith(QStringLiteral("Stop Scan [0x"));
    })) << buttonTexts.join(QLatin1Char('|')).toStdString();
    // entries() holds all three controllers found, 0x30 to 0x32, while the list itself still shows
    // none.
    const auto entries = dlg->entries();
    std::vector<int> addresses;
    for (const auto& e : entries) addresses.push_back(e.address);
    EXPECT_EQ(addresses, (std::vector<int>{0x30, 0x31, 0x32}));
    // Above the enumeration start address: shown only on request.
    EXPECT_EQ(dlg->list()->count(), 0);
    dlg->showAllBox()->setChecked(true);
    const QStringList texts = listTexts(dlg->list());
    ASSERT_EQ(texts.size(), 3);
    EXPECT_EQ(texts[0].toStdString(),
              "ID:0x30  (Version: 01.00)  (BID: 04.01 CAN)   (uC: 01.00 AT90) (Application)");
    EXPECT_EQ(texts[2].toStdString(),
              "ID:0x32  (Version: 02.00)  (BID: 09.02 Ethernet)   (uC: 04.01 Tiny) (Application)");
    // Selecting a row alone does not enable OK; a file name is needed as well.
    dlg->list()->setCurrentRow(0);
    EXPECT_FALSE(dlg->okEnabled());  // no file yet
    dlg->setFile(QStringLiteral("/home/service/Firmware/0401_0100_0102.hex"));
    EXPECT_TRUE(dlg->okEnabled());
    // The screenshot is taken only when the environment variable is set, under a fixed file name.
    const QByteArray shots = qgetenv("TAV_SCREENSHOT_DIR");
    if (!shots.isEmpty()) dlg->grab().save(QString::fromUtf8(shots) + "/flash-lg7-scan.png");
}

// With the third dialog argument set, the default box starts checked. Nothing answers at the start
// address, so the list holds only the default entry for 0x20.
TEST(FlashLg7Dialog, DefaultEntryWhenNothingAnswersAtTheStartAddress) {
    ScanBench b;
    auto dlg = b.dialog(true);
    EXPECT_TRUE(dlg->defaultBox()->isChecked());
    dlg->startScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->scanning(); }, 60000));
    // Delivers the updates queued by the scan thread before the list is read.
    QApplication::processEvents();
    EXPECT_EQ(listTexts(dlg->list()),
              QStringList{QStringLiteral("DefaultID:0x20  No Controller found")});
}

// stopScan comes right after startScan. The scan must end before it has gathered all three
// controllers, and the caption goes back to ReStart Scan.
TEST(FlashLg7Dialog, StopEndsTheScanEarly) {
    ScanBench b;
    auto dlg = b.dialog();
    dlg->startScan();
    dlg->stopScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->scanning(); }, 60000));
    QApplication::processEvents();
    EXPECT_EQ(dlg->scanButton()->text(), QStringLiteral("ReStart Scan"));
    EXPECT_LT(dlg->entries().size(), 3u);
}

TEST(FlashLg7Dialog, ChosenControllerIsFlashedThroughTheCommandSet) {
    ScanBench b;
    tavtest::TempDir dir;
    // The first update file is written into the temporary directory under its own name.
    const auto file = tavtest::updateFiles()[0];
    tavtest::writeBytes(dir / file.name, tavtest::fileContents(file));
    auto dlg = b.dialog();
    dlg->startScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg->scanning(); }, 60000));
    // waitScan is called as well before the entries are read and the flash starts.
    dlg->waitScan();
    tav::FlashScanEntry entry;
    // Picks the scanned entry whose address matches the file's; the ASSERT fails the test if none
    // matched.
    for (const auto& e : dlg->entries())
        if (e.address == file.address) entry = e;
    ASSERT_EQ(entry.address, file.address);
    // -1 means not finished yet; a successful flash returns 1.
    int result = -1;
    // RunFlashLg7 runs on its own thread, so the GUI thread keeps processing events inside
    // qWaitFor. The wait allows two minutes.
    std::thread worker([&] {
        result = tavview::RunFlashLg7(*dlg, entry, (dir / file.name).string(), b.ui, nullptr);
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result >= 0; }, 120000));
    worker.join();
    EXPECT_EQ(result, 1);
    // The last message must be the success text shown with the exclamation icon.
    const auto msgs = b.ui.messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().text, tav::kUpdateSuccessText);
    EXPECT_EQ(msgs.back().icon, tav::Icon::Exclamation);
    // Reads back as many bytes as the file holds, from offset 0 of that controller's flash, and
    // compares them with the file.
    const auto got = b.sim.logger()->flashBytes(file.address, 0, file.bytes.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), file.bytes.begin()));
}

// "FlashCGW": the XC164 behind the chosen serial port is flashed through its bootstrap loader
// between the two messages about the update switches, and a stuck flash cell fails the
// verification and ends with the failure message.
TEST(FlashLg7Dialog, FlashCgwLoadsTheXc164ThroughItsBootstrapLoader) {
    // Each case runs on fresh objects: one clean flash and one with a stuck cell.
    for (const bool stuck : {false, true}) {
        tavtest::TempDir dir;
        tav::VirtualClock clock;
        tavsim::C16xModel model;
        if (stuck) {
            // 0x0210 lies inside the written range 0x0200 to 0x023F. The byte meant for it is
            // index 16, 16 * 7 + 3 = 115 (0x73), so a cell held at 0x00 must fail the
            // verification.
            model.faults.stuckAddress = 0x0210;
            model.faults.stuckValue = 0x00;
        }
        // The serial simulator takes ownership of the device. c16x keeps a raw pointer so the
        // flash can be read afterwards, while sim is alive.
        auto device = std::make_unique<tavsim::C16xDevice>(model);
        auto* c16x = device.get();
        tavsim::InProcessSerial sim(std::move(device));
        sim.attach(clock);
        std::vector<uint8_t> bytes(64);
        // A simple varying pattern: each byte is its index times 7 plus 3, truncated to eight
        // bits.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
        const auto file = dir / "cgw.hex";
        std::string text;
        // Four Intel HEX data records (type 0) of 16 bytes each, at 0x0200, 0x0210, 0x0220 and
        // 0x0230, then the end-of-file record (type 1).
        for (size_t at = 0; at < bytes.size(); at += 16)
            text += tavtest::hexRecord(0, uint16_t(0x0200 + at),
                                       {bytes.begin() + long(at), bytes.begin() + long(at + 16)});
        tavtest::writeBytes(file, text + tavtest::hexRecord(1, 0, {}));

        tav::ScriptedUi ui{tav::Answer::Yes};
        // A single serial port, number 3, on the simulator's line, with the CGW flag set. No USB
        // pipe factory is given, and the dialog runs on the virtual clock.
        tavview::CDlgFlashLG7 dlg({tav::KonfigSerialPort(3, sim.slavePath(), "CGW")}, ui, true, {},
                                  &clock);
        // RunFlashCgw returns 1 for a verified flash and 0 when the stuck cell fails the
        // verification.
        EXPECT_EQ(tavview::RunFlashCgw(dlg, file.string(), ui, clock), stuck ? 0 : 1);
        sim.detach();

        const auto msgs = ui.messages();
        ASSERT_GE(msgs.size(), 2u);
        // The first message is the prompt about the update switches; the last one is the success
        // or the failure text.
        EXPECT_EQ(msgs.front().text, tav::kSwitchesToUpdate);
        EXPECT_EQ(msgs.back().text, stuck ? tav::kC16xFailure : tav::kC16xSuccess);
        const auto flash = c16x->flash();
        // The image matches at 0x0200 only in the run without the stuck cell.
        EXPECT_EQ(std::equal(bytes.begin(), bytes.end(), flash.begin() + 0x0200), !stuck);
    }
}

}  // namespace
