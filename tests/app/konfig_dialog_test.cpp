// The reading tool's dialog against the simulated LG7 (moved into the scanned ids) on
// virtual time: Connect scans on the scan thread and lists the controllers, Read shows the
// image as hex lines; the port list comes from the connection list.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "app/config_commands.h"
#include "app/konfig_dialog.h"
#include "common/clock.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "devices/connection_manager.h"
#include "tavsim/logger.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"
#include "widgets/hex_view.h"

namespace {

// Parses the built-in lg7 scenario and changes it: first address 0x10, the three controllers moved
// to 0x10, 0x11 and 0x12, and no unsolicited messages. On failure EXPECT_TRUE reports the error
// and null is returned.
std::unique_ptr<tavsim::SimDevice> lg7InScanRange() {
    auto j = nlohmann::json::parse(tavsim::builtinScenario("lg7"));
    j["firstAddress"] = "0x10";
    j["unsolicited"] = nlohmann::json::array();
    const char* addresses[] = {"0x10", "0x11", "0x12"};
    for (size_t i = 0; i < 3; ++i) j["controllers"][i]["address"] = addresses[i];
    std::string error;
    auto d = tavsim::createDeviceFromJson(j.dump(), "lg7 in scan range", {}, error);
    EXPECT_TRUE(d) << error;
    return d;
}

TEST(KonfigDialog, ConnectScansAndReadShowsTheImage) {
    // The simulated line runs on virtual time and is attached before the dialog opens.
    tav::VirtualClock clock;
    tav::ScriptedUi ui(tav::Answer::Yes);
    tavsim::InProcessSerial sim(lg7InScanRange());
    sim.attach(clock);
    {
        // The dialog is scoped so that it and its scan are gone before the simulator detaches.
        tavview::CDlgKonfigReadWrite dlg({tav::KonfigSerialPort(4, sim.slavePath(), "Sim")}, ui,
                                         false, {}, nullptr, &clock);
        // The port label is built from port number 4 and the name Sim.
        EXPECT_EQ(dlg.portList()->itemText(0), QStringLiteral("COM4 (Sim)"));
        EXPECT_FALSE(dlg.readButton()->isEnabled());
        // Connect starts the scan thread. WaitScan waits for it to end, and processEvents then
        // delivers its queued updates.
        dlg.connectButton()->click();
        EXPECT_FALSE(dlg.connectButton()->isEnabled()) << "no second connect while scanning";
        dlg.tool().WaitScan();
        QCoreApplication::processEvents();
        EXPECT_EQ(dlg.statusLabel()->text(), QStringLiteral("Ready"));
        // After a finished scan the scan button keeps the text Stop Scan but is disabled.
        EXPECT_EQ(dlg.scanButton()->text(), QStringLiteral("Stop Scan"));
        EXPECT_FALSE(dlg.scanButton()->isEnabled());
        ASSERT_EQ(dlg.controllerList()->count(), 3);
        EXPECT_EQ(dlg.controllerList()->item(0)->text(),
                  QStringLiteral("ID:0x10  PID 510100001234  BID 0x10 Rev 1   SW 02.03"));

        // Read needs a selected controller. The status is Ready and the hex view filled right
        // after the click, with no wait.
        dlg.controllerList()->setCurrentRow(0);
        ASSERT_TRUE(dlg.readButton()->isEnabled());
        dlg.readButton()->click();
        EXPECT_EQ(dlg.statusLabel()->text(), QStringLiteral("Ready"));
        // The image listing starts at offset 0000 with the byte FF.
        EXPECT_TRUE(dlg.hexView()->toPlainText().startsWith(QStringLiteral("0000: FF")))
            << dlg.hexView()->toPlainText().toStdString();
        EXPECT_TRUE(dlg.writeButton()->isEnabled());
    }
    sim.detach();
}

// USB is added first but listed last. A serial label is COM plus the port number and the
// connection name in brackets; the USB entry is USB0 with its usb flag set.
TEST(KonfigDialog, PortsComeFromTheConnectionListWithUsbLast) {
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ConnectionManager manager(model, events);
    manager.addConnection("USB", "USB", 256);
    manager.addConnection("/dev/ttyS2", "Schnittstelle", 3);
    const auto ports = tavview::KonfigPortsOf(manager);
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].label, "COM3 (Schnittstelle)");
    EXPECT_EQ(ports[0].device, "/dev/ttyS2");
    EXPECT_EQ(ports[1].label, "USB0");
    EXPECT_TRUE(ports[1].usb);
}

}  // namespace
