// The online trace of tavview: the list model announcing batches, the view following new rows,
// and the online mode against the simulated SGW (switched by the manager's worker pass, read
// by the window's timer ticks, exported at the end) on virtual time.
// Before any Qt header: the simulator has a member named like Qt's "emit" keyword.
#include "tavsim/converter.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <cstdlib>
#include <fstream>

#include "app/online_trace_view.h"
#include "common/events.h"
#include "common/scripted_ui.h"
#include "common/test_dir.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"
#include "support/manager_settings.h"
#include "tavsim/pty_server.h"
#include "tavsim/scenario.h"

namespace {

// The CAN message the simulated SGW sends first, as it arrives in Canal form.
const uint8_t kCan[] = {0x80, 0x00, 0x01, 0x23, 0x08, 0x11, 0x22,
                        0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

void addRecords(tav::COnlineTraceList& list, size_t n) {
    std::vector<tav::CTAVlistMessage> batch;
    for (size_t i = 0; i < n; ++i) batch.emplace_back(13, 6, kCan, "1.250000");
    list.Append(batch);
}

QString cell(const QAbstractItemModel& m, int row, int column) {
    return m.data(m.index(row, column)).toString();
}

TEST(OnlineTraceModel, EachBatchIsOneInsertionAndAnEmptiedListResets) {
    tav::COnlineTraceList list;
    tavview::COnlineTraceModel model(list);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);

    struct Step {
        size_t add;
        int added;
        int first, last;  // of the insertion announced
    };
    const Step steps[] = {{3, 3, 0, 2}, {0, 0, -1, -1}, {5000, 5000, 3, 5002}};
    for (const auto& s : steps) {
        addRecords(list, s.add);
        inserted.clear();
        EXPECT_EQ(model.sync(), s.added);
        if (s.added == 0) {
            EXPECT_EQ(inserted.count(), 0);
        } else {
            ASSERT_EQ(inserted.count(), 1);
            EXPECT_EQ(inserted[0][1].toInt(), s.first);
            EXPECT_EQ(inserted[0][2].toInt(), s.last);
        }
    }
    EXPECT_EQ(model.rowCount(), 5003);

    // The columns as the export writes them: number from 0, time, channel, length, data.
    const QStringList header = {"Nr", "Zeitstempel", "Kanal", "Länge", "Daten"};
    for (int c = 0; c < model.columnCount(); ++c)
        EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), header[c]);
    EXPECT_EQ(cell(model, 4, 0), "4");
    EXPECT_EQ(cell(model, 4, 1), "1.250000");
    EXPECT_EQ(cell(model, 4, 2), "CAN");
    EXPECT_EQ(cell(model, 4, 3), "13");
    EXPECT_EQ(cell(model, 4, 4), "E 00000123 8 [11 22 33 44 55 66 77 88 ]");
    EXPECT_FALSE(model.data(model.index(5003, 0)).isValid());

    // A new online period empties the list: the rows go with one reset.
    list.Reset();
    EXPECT_EQ(model.sync(), 0);
    EXPECT_EQ(reset.count(), 1);
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(OnlineTraceView, FollowsNewRowsOnlyWhileTheLastRowIsInSight) {
    tav::COnlineTraceList list;
    tavview::COnlineTraceView view(list);
    view.resize(500, 300);
    view.show();
    QScrollBar* bar = view.table()->verticalScrollBar();

    addRecords(list, 500);
    view.refresh();
    QApplication::processEvents();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_TRUE(view.atBottom());

    // The user scrolled up to read: new rows must not pull the list away.
    bar->setValue(10);
    addRecords(list, 500);
    view.refresh();
    QApplication::processEvents();
    EXPECT_EQ(bar->value(), 10);
    EXPECT_EQ(view.model()->rowCount(), 1000);

    // Back at the bottom, the list follows again.
    bar->setValue(bar->maximum());
    addRecords(list, 500);
    view.refresh();
    QApplication::processEvents();
    EXPECT_TRUE(view.atBottom());
    EXPECT_EQ(view.model()->rowCount(), 1500);
}

TEST(OnlineTraceStart, DeviceOfTheSelectedRowOrTheOnlySingleByteDevice) {
    auto device = [](uint32_t port, uint32_t protocol) {
        tav::DeviceRecord d;
        d.port = port;
        d.protocol = protocol;
        return d;
    };
    const auto logger = device(7, tav::kProtocolFramed);
    const auto sgw = device(5, tav::kProtocolSingleByte);
    const auto cgw = device(9, tav::kProtocolSingleByte);
    const uint32_t root = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        std::vector<tav::DeviceRecord> devices;
        uint32_t selected;
        uint32_t port;
    };
    const Case cases[] = {
        {"converter row", {logger, sgw}, tav::treeRowData(1, tav::kNoStructure), 5},
        {"logger structure row", {logger, sgw}, tav::treeRowData(0, 2), 0},
        {"root, one converter", {logger, sgw}, root, 5},
        {"root, two converters", {sgw, cgw}, root, 0},
        {"root, no converter", {logger}, root, 0},
        {"row of a device that went", {sgw}, tav::treeRowData(3, tav::kNoStructure), 5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tavview::onlinePortFor(c.devices, c.selected), c.port) << c.what;
}

// The converter on an in-process pseudo-terminal that answers on each sleep of the clock.
class OnlineSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        auto device = tavsim::createDevice("sgw", {}, error);
        ASSERT_TRUE(device) << error;
        converter = dynamic_cast<tavsim::ConverterDevice*>(device.get());
        ASSERT_TRUE(converter);
        sim = std::make_unique<tavsim::InProcessSerial>(std::move(device));
        clock.advance(1000);
        sim->attach(clock);
        manager = std::make_unique<tav::ConnectionManager>(model, events, &ui, &clock);
        manager->setSettings(tavtest::searchEveryPort());
        record = &manager->addConnection(sim->slavePath(), "Simulator SGW", 5);
        ASSERT_TRUE(manager->RunPass());
        ASSERT_EQ(record->m_Found, 1);
        ASSERT_EQ(record->m_Protocol, tav::kProtocolSingleByte);
    }
    void TearDown() override {
        manager.reset();
        if (sim) sim->detach();
    }

    std::string sent() const {
        const auto bytes = sim->transcript().bytes(tavsim::Direction::HostToDevice);
        return {bytes.begin(), bytes.end()};
    }

    tav::VirtualClock clock;
    tav::DeviceModel model;
    tav::RecordingEventSink events;
    tav::ScriptedUi ui;
    std::unique_ptr<tavsim::InProcessSerial> sim;
    tavsim::ConverterDevice* converter = nullptr;
    std::unique_ptr<tav::ConnectionManager> manager;
    tav::ConnectionRecord* record = nullptr;
};

TEST_F(OnlineSession, StreamShownExportedAndSwitchedOffThroughTheWorker) {
    tavview::COnlineSession session(*manager, ui, clock);
    tavview::COnlineTraceView view(session.list());
    ASSERT_TRUE(session.start(5));
    EXPECT_EQ(session.port(), 5u);
    // Until the worker has switched the stream on, the timer leaves the port alone.
    clock.sleepMs(50);
    EXPECT_EQ(session.tick(), 0u);
    EXPECT_EQ(sent(), "Vv");

    ASSERT_TRUE(manager->RunPass());
    ASSERT_EQ(record->m_OnlineFlag, 1);
    for (int i = 0; i < 40; ++i) {
        clock.sleepMs(50);
        session.tick();
        view.refresh();
    }
    const size_t rows = session.list().RowCount();
    ASSERT_GE(rows, 6u);
    ASSERT_EQ(view.model()->rowCount(), static_cast<int>(rows));
    const auto* m = view.model();
    EXPECT_EQ(cell(*m, 0, 2), "CAN");
    EXPECT_EQ(cell(*m, 0, 4), "E 00000123 8 [11 22 33 44 55 66 77 88 ]");
    EXPECT_EQ(cell(*m, 1, 2), "AD1");
    EXPECT_EQ(cell(*m, 2, 4), "05 ");

    // Ending: reading stops, the worker is asked after the pause, the export is offered.
    tavtest::TempDir dir;
    const auto file = dir / "OnlineTrace.csv";
    ui.script({tav::Answer::Yes});
    clock.clearSleeps();
    ASSERT_TRUE(session.stop([&] { return std::optional<std::filesystem::path>(file); }));
    ASSERT_FALSE(clock.sleeps().empty());
    EXPECT_EQ(clock.sleeps().front(), tavview::COnlineSession::kStopPauseMs);
    EXPECT_FALSE(session.active());
    EXPECT_EQ(record->m_OnlineToggleRequest, 1);
    const auto shown = ui.messages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].text, "Wollen Sie den Online-Trace in eine CSV-Datei abspeichern?");
    EXPECT_EQ(shown[0].caption, "Online-Trace abspeichern?");
    EXPECT_EQ(shown[1].text, "Datei erfolgreich gespeichert.");

    const std::string before = sent();
    clock.sleepMs(50);
    EXPECT_EQ(session.tick(), 0u);
    EXPECT_EQ(sent(), before);  // no keep-alive once the trace has ended
    ASSERT_TRUE(manager->RunPass());
    EXPECT_EQ(record->m_OnlineFlag, 0);
    clock.sleepMs(50);
    EXPECT_FALSE(converter->streaming());
    // Probe, type, on, keep-alives, off.
    const std::string wire = sent();
    ASSERT_NE(wire.find('i'), std::string::npos);
    EXPECT_EQ(wire.substr(0, 3), "Vvo");
    EXPECT_EQ(wire.substr(3, wire.find('i') - 3).find_first_not_of('k'), std::string::npos);

    // The export as a spreadsheet program reads it: Python's csv module with ';'.
    if (std::system("python3 -c 'import csv' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 not available";
    const auto out = dir / "rows.txt";
    const std::string cmd =
        "python3 -c \"import csv,sys\n"
        "rows=list(csv.reader(open(sys.argv[1],encoding='utf-8',newline=''),"
        "delimiter=';'))\n"
        "open(sys.argv[2],'w',encoding='utf-8').write("
        "'\\n'.join('|'.join(r) for r in rows))\" '" +
        file.string() + "' '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), rows + 1);
    EXPECT_EQ(lines[0], "Nr|Zeitstempel|Kanal|Länge|Daten");
    const std::string time = session.list().Records()[0].TimeText();
    EXPECT_EQ(lines[1], "0|" + time + "|CAN|13|E 00000123 8 [11 22 33 44 55 66 77 88 ]");
    EXPECT_EQ(lines[2].substr(0, 2), "1|");
}

TEST_F(OnlineSession, StartIsRefusedForAnythingButAFoundSingleByteDevice) {
    auto& usb = manager->addConnection("USB", "USB", 256);
    auto& framed = manager->addConnection("/dev/null", "Logger", 9);
    framed.m_Found = 1;
    framed.m_Protocol = tav::kProtocolFramed;
    usb.m_Found = 1;
    usb.m_Protocol = tav::kProtocolFramed;
    struct Case {
        const char* what;
        uint32_t port;
    };
    for (const Case& c : {Case{"no such connection", 77}, Case{"USB connection", 256},
                          Case{"framed-protocol device", 9}}) {
        tavview::COnlineSession session(*manager, ui, clock);
        EXPECT_FALSE(session.start(c.port)) << c.what;
        EXPECT_FALSE(session.active()) << c.what;
    }
    EXPECT_EQ(framed.m_OnlineToggleRequest, 0);
    EXPECT_EQ(usb.m_OnlineToggleRequest, 0);

    // A device that stopped answering is not streamed either.
    record->m_Found = 0;
    tavview::COnlineSession lost(*manager, ui, clock);
    EXPECT_FALSE(lost.start(5));
    record->m_Found = 1;

    // One trace at a time; ended before the worker came round, the switch-on is withdrawn
    // and nothing goes to the device.
    tavview::COnlineSession session(*manager, ui, clock);
    ASSERT_TRUE(session.start(5));
    EXPECT_FALSE(session.start(5));
    ui.script({tav::Answer::No});
    EXPECT_FALSE(session.stop([] { return std::optional<std::filesystem::path>(); }));
    EXPECT_EQ(record->m_OnlineToggleRequest, 0);
    ASSERT_TRUE(manager->RunPass());
    EXPECT_EQ(record->m_OnlineFlag, 0);
    EXPECT_EQ(sent().find('o'), std::string::npos);
}

}  // namespace
