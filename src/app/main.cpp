// tavview: start-up of the desktop program.
#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>

#include "app/config_commands.h"
#include "app/config_demo.h"
#include "app/config_document.h"
#include "app/demo.h"
#include "app/disk_manager_dialog.h"
#include "app/display_dialog.h"
#include "app/flash_lg7_dialog.h"
#include "app/flash_xgw_dialog.h"
#include "app/main_frame.h"
#include "app/online_trace_view.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "app/update_dialog.h"
#include "common/clock.h"
#include "common/paths.h"
#include "common/profile.h"
#include "common/startup.h"
#include "common/trace.h"
#include "config/transfer.h"
#include "devices/connection_manager.h"
#include "link/port_enum.h"
#include "link/usb_link.h"
#include "widgets/device_tree_widget.h"

namespace st = tav::startup;

namespace {

// Converts with the explicit byte length; a string_view need not end in a zero byte.
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Builds the connection list: hardware ports, the extra (demo) ports, USB last. The search
// setting of every port is read here, before the worker exists, so that the settings page
// and the worker never race on it.
void addConnections(tav::ConnectionManager& manager, tav::Profile& profile,
                    const std::vector<tav::ExtraPort>& extras) {
    // BuildList merges the enumerated ports with extras; the USB entry is recognised by
    // kUsbPortNumber, named "USB" and skips the search settings.
    const auto list = tav::CSerialEnum().BuildList(extras);
    for (const auto& e : list) {
        const bool usb = e.number == tav::kUsbPortNumber;
        auto& r = manager.addConnection(usb ? "USB" : e.device, e.description, e.number);
        if (usb) continue;
        r.m_ReReadSetting[0] = 0;
        const bool demo = std::any_of(extras.begin(), extras.end(), [&](const tav::ExtraPort& x) {
            return x.device == e.device;
        });
        // The demo's own ports are always searched; they do not outlive this run.
        r.m_SearchEnabled =
            demo ? 1 : profile.getInt("PortScan", "COM" + std::to_string(e.number), 0);
    }
    // The USB ids come from the profile's USB section with fixed defaults; the factory captures
    // copies, so later profile changes do not reach it.
    const int vid = profile.getInt("USB", "VendorId", 0x0547);
    const int pid = profile.getInt("USB", "ProductId", 0x1002);
    manager.setUsbPipesFactory([vid, pid] {
        return tav::makeLibusbPipes(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
    });
}

}  // namespace

// Order matters: arguments, the single-instance check, the trace log, demo simulators, model and
// manager, hooks and the main frame; after the event loop the frame goes first, then the manager
// stops and the simulators last.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TAVview"));
    QApplication::setOrganizationName(qs(st::kMakerName));

    QCommandLineParser parser;
    parser.setApplicationDescription(qs(st::kProgramTitle));
    parser.addHelpOption();
    QCommandLineOption demoOption(
        QStringLiteral("demo"), QStringLiteral("Start the simulated LG7 and SGW and search them."));
    QCommandLineOption homeOption(QStringLiteral("home"), QStringLiteral("Program folder."),
                                  QStringLiteral("DIR"));
    QCommandLineOption shotOption(QStringLiteral("screenshot"),
                                  QStringLiteral("Save the main window to FILE once devices are "
                                                 "shown (or after 20 s), then quit."),
                                  QStringLiteral("FILE"));
    QCommandLineOption shotSettingsOption(QStringLiteral("screenshot-settings"),
                                          QStringLiteral("With --screenshot: also save the "
                                                         "settings dialog to FILE."),
                                          QStringLiteral("FILE"));
    QCommandLineOption shotDisplayOption(
        QStringLiteral("screenshot-display"),
        QStringLiteral("With --screenshot: also save the device dialog's pages, the logbook's "
                       "temperature plot and the display dialogs as PREFIX-<page>.png."),
        QStringLiteral("PREFIX"));
    QCommandLineOption shotSelectOption(QStringLiteral("screenshot-select"),
                                        QStringLiteral("With --screenshot: first select the "
                                                       "tree row labelled NAME."),
                                        QStringLiteral("NAME"));
    parser.addOptions({demoOption, homeOption, shotOption, shotSettingsOption, shotSelectOption,
                       shotDisplayOption});
    parser.addPositionalArgument(QStringLiteral("argument"),
                                 QStringLiteral("A .imz bundle or one of Zip, flash, ConfigAll, "
                                                "Experte, FlashLG7, FlashCGW, Konfig."));
    // A parse error is printed to stderr and ends with code 2 before any window or instance check.
    if (!parser.parse(QApplication::arguments())) {
        std::fprintf(stderr, "tavview: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    // showHelp prints the help text and exits the process with code 0.
    if (parser.isSet(QStringLiteral("help"))) parser.showHelp(0);
    // Set before anything asks for programFolder, so the trace log and the program files use the
    // override.
    if (parser.isSet(homeOption))
        tav::paths::setHomeOverride(parser.value(homeOption).toStdString());

    // A second copy is refused before any window exists.
    auto instance = st::acquireSingleInstance();
    // Only AlreadyRunning ends the start; instance stays in scope until main returns.
    if (instance.status == st::InstanceStatus::AlreadyRunning) {
        QMessageBox::information(nullptr, QStringLiteral("TAVview"), qs(st::kAlreadyRunning),
                                 QMessageBox::Ok);
        return 0;
    }

    st::startTraceLog(tav::paths::programFolder());

    // Only the first argument counts; it is acted on when the search starts.
    const auto positional = parser.positionalArguments();
    tavview::FrameOptions options;
    // Any further positional arguments are ignored.
    if (!positional.isEmpty()) options.argument = positional.front().toStdString();
    const auto programFiles = st::collectProgramFiles(tav::paths::programFolder());
    (void)programFiles;  // read by the update manager and the configuration files

    tavview::DemoDevices demo;
    std::vector<tav::ExtraPort> extras;
    if (parser.isSet(demoOption)) {
        std::string error;
        // A demo that fails to start ends the program with code 1 before any window exists.
        if (!demo.start(error)) {
            std::fprintf(stderr, "tavview: --demo: %s\n", error.c_str());
            return 1;
        }
        extras = demo.ports();
        options.skipAutostartWait = true;
    }

    tav::Profile& profile = tav::Profile::global();
    tavview::QtUi ui;
    tavview::EventBridge events;
    tav::DeviceModel model;
    tav::ConfigStore configs(tav::TransferContext{&ui, nullptr, tav::DeviceKind::Logger});
    tav::ConnectionManager manager(model, events, &ui);
    manager.setSettings(tav::ProfileSettings(profile));
    manager.setConfigReader(&configs);
    addConnections(manager, profile, extras);
    // One expected device per demo port, plus one when the demo offers a USB socket; the
    // screenshot poll waits for this count.
    size_t expectedDevices = extras.size();
    if (const std::string socket = demo.usbSocket(); !socket.empty()) {
        // Replaces the libusb factory set in addConnections, so the demo's USB device is reached
        // over the simulator's socket.
        manager.setUsbPipesFactory([socket] { return tav::makeSocketPipes(socket); });
        ++expectedDevices;
    }

    tavview::COnlineSession online(manager, ui, tav::defaultClock());
    tavview::FrameHooks hooks;
    tavview::installOnlineHooks(hooks, online, profile);
    tavview::installDisplayHooks(hooks, manager, profile, ui);
    // In demo mode configs and the disk hooks below both use the demo's description finder.
    if (parser.isSet(demoOption)) configs.setDescriptionFinder(tavview::DemoDescriptionFinder());
    tavview::CConfigDocument configDoc(configs, model, manager, ui, profile);
    configDoc.attachToManager();
    // Starts null and is set once the frame exists; the command-line hooks take it by reference,
    // so they see the frame later and null again after exec returns.
    tavview::CMainFrame* configFrame = nullptr;
    // The reading tool reaches the demo's logger over the simulator's socket too.
    tav::CKonfigTool::UsbFactory konfigUsb;
    if (const std::string socket = demo.usbSocket(); !socket.empty())
        konfigUsb = [socket] { return tav::makeSocketPipes(socket); };
    tavview::installConfigCommandLine(hooks, configFrame, ui, konfigUsb);
    tavview::installFlashXgwCommandLine(hooks, configFrame, ui);
    tavview::installFlashLg7CommandLine(hooks, configFrame, ui, konfigUsb);
    tavview::installUpdateHooks(hooks, manager, ui, profile);
    tavview::installDiskHooks(hooks, manager, ui,
                              parser.isSet(demoOption)
                                  ? tavview::DemoDescriptionFinder()
                                  : tav::DescriptionFinder(tav::FindTableForDevice));
    auto frame =
        std::make_unique<tavview::CMainFrame>(manager, model, events, ui, profile, options, hooks);
    // Lists, for a controller of a device that configs knows, each structure's name and modified
    // flag; an unknown device or controller gives an empty list.
    frame->setStructureLookup(
        [&configs](const tav::DeviceRecord& d, const tav::ControllerRecord& c) {
            std::vector<tav::TreeStructure> out;
            if (auto dev = configs.device(d))
                if (auto* cc = dev->controller(c.address))
                    for (const auto& s : cc->structures) out.push_back({s.name, s.modified});
            return out;
        });
    // The configuration views replace the lookup with the edited marks.
    configFrame = frame.get();
    new tavview::CConfigCommands(*frame, configDoc, events, ui);
    // Linux tells a window nothing when a serial adapter comes or goes: the ports are
    // enumerated again every 2 s and the connection list brought up to date.
    auto* hotPlug = new QTimer(frame.get());
    QObject::connect(hotPlug, &QTimer::timeout, frame.get(), [&manager, extras] {
        manager.UpdatePorts(tav::PresentSerialPorts(tav::CSerialEnum(), extras));
    });
    hotPlug->start(2000);

    frame->applyStartPlacement();
    frame->show();
    st::emptyMessageLog();

    if (parser.isSet(shotOption)) {
        // Waits for the tree to show a controller, then saves the window (and the settings).
        const QString file = parser.value(shotOption);
        const QString settingsFile = parser.value(shotSettingsOption);
        auto* poll = new QTimer(frame.get());
        // Counts 100 ms ticks; after 200 ticks, 20 s, the screenshot is taken even if no device
        // appeared.
        auto started = std::make_shared<int>(0);
        QObject::connect(
            poll, &QTimer::timeout, frame.get(), [&, poll, started, file, settingsFile] {
                ++*started;
                auto* tree = frame->deviceTree();
                // Ready needs at least expectedDevices devices in the model and a child under the
                // first tree row.
                const bool ready = model.deviceCount() >= expectedDevices &&
                                   tree->topLevelItemCount() &&
                                   tree->topLevelItem(0)->childCount() > 0;
                if (!ready && *started < 200) return;
                poll->stop();
                tree->expandAll();
                // A structure row shows its configuration view on the right.
                const auto rows = tree->findItems(parser.value(shotSelectOption),
                                                  Qt::MatchExactly | Qt::MatchRecursive);
                if (!rows.isEmpty()) tree->setCurrentItem(rows.front());
                // The 500 ms delay lets the selected row's view be drawn before the grab.
                QTimer::singleShot(500, frame.get(), [&, file, settingsFile] {
                    frame->grab().save(file);
                    // The follow-ups exclude each other: a settings file comes before the display
                    // screenshots, and each path ends by closing the frame.
                    if (!settingsFile.isEmpty()) {
                        frame->showSettings();
                        // 700 ms lets the settings dialog appear before it is grabbed.
                        QTimer::singleShot(700, frame.get(), [&, settingsFile] {
                            frame->settingsDialog()->grab().save(settingsFile);
                            frame->close();
                        });
                    } else if (parser.isSet(shotDisplayOption)) {
                        tavview::screenshotDisplays(*frame, manager, profile, ui,
                                                    parser.value(shotDisplayOption),
                                                    [&] { frame->close(); });
                    } else {
                        frame->close();
                    }
                });
            });
        poll->start(100);
    }

    const int status = QApplication::exec();
    // Cleared first so the hooks no longer reach the frame; then the frame is destroyed before the
    // manager stops and the simulators end.
    configFrame = nullptr;
    frame.reset();
    manager.Stop();
    demo.stop();
    return status;
}
