#pragma once
// The online trace: the messages a single-byte-protocol device streams, read by the main
// window's 50 ms timer into one growing list and shown without a widget per row.
//
// COnlineSession holds the decisions (which connection may stream, when the worker is asked
// to switch, when reading stops, the export offer at the end); COnlineTraceModel and
// COnlineTraceView only show the list.
#include <QAbstractTableModel>
#include <QWidget>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/device_model.h"
#include "protocol/online.h"

class QTableView;

namespace tav {
class Clock;
class ConnectionManager;
struct ConnectionRecord;
class Profile;
class Ui;
}  // namespace tav

namespace tavview {

// Rows over a COnlineTraceList that only grows during an online period. New records are
// announced in one insertion per sync(), so that thousands of rows per second cost one
// layout per timer tick; texts are made only for the rows that are painted.
class COnlineTraceModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { ColNr, ColTime, ColChannel, ColLength, ColData, ColumnCount };

    explicit COnlineTraceModel(const tav::COnlineTraceList& list, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Shows the records the list gained since the last call; a list that was emptied or
    // replaced resets the model. Returns the number of rows added.
    int sync();

private:
    const tav::COnlineTraceList& m_list;
    int m_rows = 0;
};

// What the online mode does with the connections: switching goes through the worker (it owns
// the ports while it polls), reading is done by the window's timer.
class COnlineSession {
public:
    // The pause before the worker is asked to switch the stream off.
    static constexpr int64_t kStopPauseMs = 400;

    COnlineSession(tav::ConnectionManager& manager, tav::Ui& ui, tav::Clock& clock);

    // "Onlinemodus..." for the device on connection port `port`: refused (false, nothing
    // changes) unless that device was found, speaks the single-byte protocol and no online
    // trace runs. Otherwise the list starts empty and the worker switches the stream on.
    bool start(uint32_t port);
    bool active() const { return m_record != nullptr; }
    // Port number of the connection whose trace runs (0 when none).
    uint32_t port() const;

    // One tick of the online timer: reads every connection whose stream is on. Returns the
    // number of records made.
    size_t tick();

    // The end of the online mode: stops reading, lets the worker switch the stream off after
    // the pause, and offers the CSV export (`chooseFile` is the save dialog). True when a
    // file was written.
    bool stop(const std::function<std::optional<std::filesystem::path>()>& chooseFile);

    tav::COnlineTraceList& list() { return m_list; }
    const tav::COnlineTraceList& list() const { return m_list; }

private:
    tav::ConnectionManager& m_manager;
    tav::Ui& m_ui;
    tav::Clock& m_clock;
    tav::COnlineTraceList m_list;
    tav::ConnectionRecord* m_record = nullptr;
};

// The list as the right-hand side shows it during the online mode.
class COnlineTraceView final : public QWidget {
    Q_OBJECT
public:
    COnlineTraceView(const tav::COnlineTraceList& list, QWidget* parent = nullptr);

    COnlineTraceModel* model() const { return m_model; }
    QTableView* table() const { return m_table; }
    // True while the last row is in sight (the list then follows new rows).
    bool atBottom() const;

public slots:
    // Shows the rows added since the last refresh; keeps the user's place unless the view
    // was at the bottom.
    void refresh();

private:
    COnlineTraceModel* m_model = nullptr;
    QTableView* m_table = nullptr;
};

struct FrameHooks;

// The connection port of the device the online mode is for: the device of the selected tree
// row (`selectedData` as the tree stores it) when it speaks the single-byte protocol; with
// no device row selected, the only single-byte device there is. 0 when there is none.
uint32_t onlinePortFor(const std::vector<tav::DeviceRecord>& devices, uint32_t selectedData);

// Plugs the online trace (commands 32978/32979, timer 0x8018) and the message dialog (kind 0
// of the display dialogs) into the frame's hooks. `session` must outlive the frame.
void installOnlineHooks(FrameHooks& hooks, COnlineSession& session, tav::Profile& profile);

}  // namespace tavview
