// Command-line flashing of a converter ("flash"): the dialog's choice, and the run behind the
// progress window against the simulated bootloader on virtual time.
#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QtTest>
#include <atomic>
#include <thread>

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>

#include "app/flash_xgw_dialog.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "devices/connection_manager.h"
#include "firmware/boot_rig.h"
#include "tavsim/runner.h"
#include "widgets/progress_dialog.h"

namespace {

TEST(FlashXgwDialog, ChoiceFollowsPortFileAndGenerationBox) {
    // Three ports with the USB one in the middle; the dialog offers only the two serial ones.
    const std::vector<tav::KonfigPort> ports = {tav::KonfigSerialPort(3, "/dev/ttyS2", "Com"),
                                                tav::KonfigUsbPort(0),
                                                tav::KonfigSerialPort(7, "/dev/ttyUSB0", "SGW")};
    tavview::CDlgFlashXGW dlg(ports);
    EXPECT_FALSE(dlg.okEnabled());  // no file yet
    // Leading and trailing blanks are trimmed, so the choice below holds "/tmp/fw.hex".
    dlg.setFile(QStringLiteral("  /tmp/fw.hex "));
    EXPECT_TRUE(dlg.okEnabled());
    dlg.selectPort(1);  // the USB entry is not offered: index 1 is the second serial port
    // choice() holds the selected serial port's path and number, the trimmed file name, and device
    // type 0 while the generation box is clear.
    auto c = dlg.choice();
    EXPECT_EQ(c.portName, "/dev/ttyUSB0");
    EXPECT_EQ(c.portNumber, 7u);
    EXPECT_EQ(c.fileName, "/tmp/fw.hex");
    EXPECT_EQ(c.deviceType, 0u);
    // Ticking the generation box switches the type to kBootGeneration2Type.
    dlg.setGeneration2(true);
    EXPECT_EQ(dlg.choice().deviceType, tav::kBootGeneration2Type);

    // With only a USB port there is nothing to flash on, so OK stays disabled even with a file.
    tavview::CDlgFlashXGW none({tav::KonfigUsbPort(0)});
    none.setFile(QStringLiteral("fw.hex"));
    EXPECT_FALSE(none.okEnabled());  // no serial port to flash on
}

TEST(FlashXgwDialog, RunFlashesBehindTheProgressWindowAndTellsTheEnd) {
    // Runs once per bootloader generation; SCOPED_TRACE tags any failure with the generation.
    for (int gen : {1, 2}) {
        SCOPED_TRACE(gen);
        tavtest::BootRig rig(tavtest::bootJson(gen));
        const auto image = tavtest::firmwareImage({0, 256});
        tavview::FlashXgwChoice choice;
        choice.portName = rig.sim->slavePath();
        choice.fileName = rig.writeHex(image);
        // Generation 1 uses type 0, the value the dialog gives without the box.
        choice.deviceType = gen == 2 ? tav::kBootGeneration2Type : 0;
        // The progress window lives on the GUI thread. RunFlashXgw works on a worker thread while
        // qWaitFor keeps the GUI thread processing events.
        tavview::CProgressDialog progress(QStringLiteral("Konverter-Update"), nullptr, "steps");
        progress.show();
        tav::BootLinkResult result;
        std::atomic<bool> done{false};
        std::thread worker([&] {
            tavview::RunFlashXgw(choice, rig.ui, &progress, rig.clock, result);
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, 60000));
        worker.join();
        // Delivers the updates still queued for the progress window before the checks.
        QCoreApplication::processEvents();
        // result.failure explains a failed run.
        EXPECT_EQ(result.ok, 1) << result.failure;
        // Every page of the image must have reached the simulated flash.
        EXPECT_TRUE(rig.differingPages(image).empty());
        // The text list is asserted non-empty before back() is read.
        ASSERT_FALSE(rig.ui.texts().empty());
        EXPECT_EQ(rig.ui.texts().back(), tav::kBootFinishedOk);
    }
}

TEST(FlashXgwDialog, CancelWhileWaitingForTheDeviceSendsNothing) {
    tavtest::BootRig rig(tavtest::bootJson(2, R"("greetingMs": 0)"));
    tavview::FlashXgwChoice choice;
    choice.portName = rig.sim->slavePath();
    choice.fileName = rig.writeHex(tavtest::firmwareImage({0}));
    choice.deviceType = tav::kBootGeneration2Type;
    tavview::CProgressDialog progress(QStringLiteral("Konverter-Update"), nullptr, "steps");
    // Cancel is requested before the run starts. RunFlashXgw must then return Cancelled without
    // sending a single byte or showing any text.
    progress.cancelFlag().request();
    tav::BootLinkResult result;
    EXPECT_EQ(tavview::RunFlashXgw(choice, rig.ui, &progress, rig.clock, result),
              tav::CommandLineFlashStatus::Cancelled);
    EXPECT_TRUE(rig.hostBytes().empty());
    EXPECT_TRUE(rig.ui.texts().empty());
}

// The whole command line: "flash" shows the dialog, OK flashes the simulated bootloader on
// real time, the success message follows and the main window closes.
TEST(FlashXgwDialog, FlashWordFlashesAndEndsTheProgram) {
    std::string error;
    auto device = tavsim::createDevice("boot2", {}, error);
    ASSERT_TRUE(device) << error;
    // The pty endpoint is built on the bootloader type, so the created device is cast to it.
    auto* boot = dynamic_cast<tavsim::SerialBootloaderDevice*>(device.get());
    tavsim::PtyEndpoint pty(*boot, nullptr);
    ASSERT_TRUE(pty.open({}, error)) << error;
    tavsim::Runner runner;
    runner.add(pty);
    // The runner serves the pty in the background while the program talks to it on real time.
    ASSERT_TRUE(runner.start(error)) << error;
    tavtest::TempDir dir;
    const auto file = (dir / "fw.hex").string();
    tavtest::writeBytes(file, tavtest::hexOfImage(tavtest::firmwareImage({0, 1})));

    tav::Profile profile(dir.path() / "TAVview.ini");
    profile.setInt("Setting", "Autostart", 0);
    tav::DeviceModel model;
    tavview::EventBridge events;
    tavview::QtUi ui;
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(tav::ProfileSettings(profile));
    // The bootloader line is on port 5; the USB connection comes last, as in the program's list.
    manager.addConnection(pty.slavePath(), "Bootloader", 5);
    manager.addConnection("USB", "USB", tav::kUsbPortNumber);
    tavview::FrameHooks hooks;
    tavview::CMainFrame* framePtr = nullptr;
    // The hooks are installed before the frame exists; framePtr is assigned right after the frame
    // is constructed.
    tavview::installFlashXgwCommandLine(hooks, framePtr, ui);
    tavview::FrameOptions options;
    options.argument = "flash";
    tavview::CMainFrame frame(manager, model, events, ui, profile, options, hooks);
    framePtr = &frame;

    QStringList boxes;
    bool dialogSeen = false;
    // Polled every 10 ms. The flash dialog gets the file and the generation-2 box and is accepted;
    // any message box is recorded and closed with Ok.
    QTimer answer;
    answer.setInterval(10);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        QWidget* w = QApplication::activeModalWidget();
        if (auto* dlg = qobject_cast<tavview::CDlgFlashXGW*>(w)) {
            dialogSeen = true;
            dlg->setFile(QString::fromStdString(file));
            dlg->setGeneration2(true);
            dlg->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(w)) {
            boxes << box->text();
            box->button(QMessageBox::Ok)->click();
        }
    });
    answer.start();
    frame.show();
    // After the dialog the program ends by hiding the main window; a minute is allowed on real
    // time.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogSeen && !frame.isVisible(); }, 60000));
    // Exactly one box appears, and it carries the finished message.
    EXPECT_EQ(boxes, QStringList{QString::fromUtf8(tav::kBootFinishedOk)});
    // The manager must stop running within five seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !manager.running(); }, 5000));
    runner.stop();
    // The simulated bootloader reports the session finished after three commits.
    EXPECT_TRUE(boot->finished());
    EXPECT_EQ(boot->commits().size(), 3u);
}

}  // namespace
