/*
 * Runs the online trace. COnlineSession chooses the connection, asks the worker to switch its
 * stream on or off through m_OnlineToggleRequest, and on each tick reads every streaming
 * connection into one COnlineTraceList. COnlineTraceModel shows that list without copying it and
 * announces growth through sync(). COnlineTraceView puts it in a table with fixed row heights that
 * follows new rows while at the bottom. installOnlineHooks wires these into the frame's start,
 * tick and end hooks, whose lambdas share one guarded pointer to the current view.
 */
#include "app/online_trace_view.h"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHeaderView>
#include <QPointer>
#include <QScrollBar>
#include <QTableView>
#include <QVBoxLayout>
#include <climits>
#include <memory>

#include "app/main_frame.h"
#include "app/message_dialog.h"
#include "app/settings_dialog.h"
#include "common/clock.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"
#include "protocol/online_csv.h"
#include "widgets/device_tree_widget.h"

namespace tavview {

namespace {

// Qt row counts are int, so a list longer than INT_MAX is shown as INT_MAX rows.
int clampRows(size_t n) {
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

QString text(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

}  // namespace

// ---- model ----------------------------------------------------------------------------------

COnlineTraceModel::COnlineTraceModel(const tav::COnlineTraceList& list, QObject* parent)
    : QAbstractTableModel(parent), m_list(list) {}

int COnlineTraceModel::rowCount(const QModelIndex& parent) const {
    // m_rows is the count last announced by sync(), not the list's live size, so views never see
    // rows that were not inserted.
    return parent.isValid() ? 0 : m_rows;
}

int COnlineTraceModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant COnlineTraceModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= m_rows) return {};
    const auto row = static_cast<size_t>(index.row());
    // The list can only have grown since the last sync; guard anyway against a reset that
    // was not announced yet.
    if (row >= m_list.RowCount()) return {};
    // Nr and length are right-aligned; the Nr text is the zero-based row, so the first record
    // shows 0.
    if (role == Qt::TextAlignmentRole && (index.column() == ColNr || index.column() == ColLength))
        return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
    if (role != Qt::DisplayRole) return {};
    const tav::CTAVlistMessage& m = m_list.Records()[row];
    switch (index.column()) {
        case ColNr:
            return QString::number(index.row());
        case ColTime:
            return text(m.TimeText());
        case ColChannel:
            return text(m.ChannelText());
        case ColLength:
            return text(m.LengthText());
        case ColData:
            return text(m.DataText());
        default:
            return {};
    }
}

QVariant COnlineTraceModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The same captions as the header of the CSV export.
    switch (section) {
        case ColNr:
            return QStringLiteral("Nr");
        case ColTime:
            return QStringLiteral("Zeitstempel");
        case ColChannel:
            return QStringLiteral("Kanal");
        case ColLength:
            return QStringLiteral("Länge");
        case ColData:
            return QStringLiteral("Daten");
        default:
            return {};
    }
}

int COnlineTraceModel::sync() {
    const int now = clampRows(m_list.RowCount());
    // A shrunk list, e.g. 500 records emptied by start(), cannot be expressed as insertions, so
    // the model is reset and 0 is returned, which keeps refresh() from scrolling.
    if (now < m_rows) {
        beginResetModel();
        m_rows = now;
        endResetModel();
        return 0;
    }
    if (now == m_rows) return 0;
    const int added = now - m_rows;
    // Growth from 100 to 130 records announces rows 100..129 in one insertion and returns 30.
    beginInsertRows({}, m_rows, now - 1);
    m_rows = now;
    endInsertRows();
    return added;
}

// ---- session --------------------------------------------------------------------------------

COnlineSession::COnlineSession(tav::ConnectionManager& manager, tav::Ui& ui, tav::Clock& clock)
    : m_manager(manager), m_ui(ui), m_clock(clock) {}

uint32_t COnlineSession::port() const {
    return m_record ? m_record->m_nPort : 0;
}

bool COnlineSession::start(uint32_t port) {
    if (m_record) return false;
    tav::ConnectionRecord* record = nullptr;
    for (size_t i = 0; i < m_manager.connectionCount(); ++i) {
        auto& r = m_manager.connection(i);
        if (r.m_nPort == port) {
            record = &r;
            break;
        }
    }
    // Refused for an unknown port, a USB connection, a device not found, another protocol, or a
    // stream already on; nothing changes then.
    if (!record || record->isUsbConnection() || record->m_Found.load() != 1 ||
        record->m_Protocol != tav::kProtocolSingleByte || record->m_OnlineFlag.load() == 1)
        return false;
    // The list is emptied before m_record is set, so the model sees a shrink on its next sync and
    // resets.
    m_list.Reset();
    m_record = record;
    // Reading begins only once m_OnlineFlag shows the stream on; until then tick() reads nothing
    // from this connection.
    record->m_OnlineToggleRequest = 1;
    return true;
}

size_t COnlineSession::tick() {
    if (!m_record) return 0;
    size_t made = 0;
    // Every connection whose stream is on is read, not only the one start() chose; the records
    // made are summed.
    for (size_t i = 0; i < m_manager.connectionCount(); ++i) {
        auto& r = m_manager.connection(i);
        // The worker may close the port at any time; ReadOnline asks, under the stream's
        // lock, whether the stream is still on and the port open.
        if (r.m_OnlineFlag.load() != 1 || !r.m_Serial) continue;
        made += tav::ReadOnline(*r.m_Serial, r.online, m_list, m_clock);
    }
    return made;
}

bool COnlineSession::stop(const std::function<std::optional<std::filesystem::path>()>& chooseFile) {
    tav::ConnectionRecord* record = m_record;
    if (!record) return false;
    // Reading stops first: the worker may use the port again as soon as it switches off.
    m_record = nullptr;
    m_clock.sleepMs(kStopPauseMs);
    // A switch-on the worker has not served yet is simply withdrawn; otherwise it is asked
    // to switch off (whether it is still switching on or already streaming).
    if (record->m_OnlineToggleRequest.exchange(0) == 0) record->m_OnlineToggleRequest = 1;
    // The CSV export runs after the toggle request is settled; its result is stop()'s return
    // value.
    return tav::SaveOnlineTrace(m_ui, m_list, chooseFile);
}

// ---- view -----------------------------------------------------------------------------------

COnlineTraceView::COnlineTraceView(const tav::COnlineTraceList& list, QWidget* parent)
    : QWidget(parent) {
    m_model = new COnlineTraceModel(list, this);
    m_table = new QTableView(this);
    m_table->setModel(m_model);
    m_table->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // One fixed row height: a long list then costs no per-row layout when rows are added
    // (a tree view lays out every row again on each insertion).
    auto* rows = m_table->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(m_table->fontMetrics().height() + 4);
    rows->hide();
    m_table->setShowGrid(false);
    m_table->setWordWrap(false);
    m_table->setAlternatingRowColors(true);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* header = m_table->horizontalHeader();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // Widths for the first four columns only; Data takes the remaining width through the stretched
    // last section.
    const int widths[] = {70, 100, 70, 60};
    for (int c = 0; c < 4; ++c) header->resizeSection(c, widths[c]);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_table);
}

bool COnlineTraceView::atBottom() const {
    const QScrollBar* bar = m_table->verticalScrollBar();
    return bar->value() >= bar->maximum();
}

void COnlineTraceView::refresh() {
    // The bottom position is read before sync, since inserting raises the scroll maximum; the
    // table scrolls only when rows were added and the user was at the bottom.
    const bool follow = atBottom();
    if (m_model->sync() > 0 && follow) m_table->scrollToBottom();
}

// ---- frame hooks ----------------------------------------------------------------------------

uint32_t onlinePortFor(const std::vector<tav::DeviceRecord>& devices, uint32_t selectedData) {
    // The tree keeps the device index in the upper 16 bits: 0x00020005 selects devices[2]. A
    // selected device of another protocol gives 0 even if single-byte devices exist.
    const uint32_t index = selectedData >> 16;
    if (index < devices.size())
        return devices[index].protocol == tav::kProtocolSingleByte ? devices[index].port : 0;
    // An index out of range, such as 0xFFFF from 0xFFFFFFFF, means no device row; exactly one
    // single-byte device must then exist.
    const tav::DeviceRecord* only = nullptr;
    for (const auto& d : devices) {
        if (d.protocol != tav::kProtocolSingleByte) continue;
        if (only) return 0;  // several: the user has to choose one in the tree
        only = &d;
    }
    return only ? only->port : 0;
}

namespace {

std::optional<std::filesystem::path> chooseCsvFile(QWidget* parent) {
    QFileDialog dialog(parent, QStringLiteral("Datei speichern unter ..."));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setNameFilter(QStringLiteral("CSV (*.csv)"));
    dialog.setDefaultSuffix(QStringLiteral("csv"));
    dialog.selectFile(QStringLiteral("OnlineTrace"));
    // Cancel or an empty selection yields no path; otherwise the first selected file is used, with
    // csv appended when no suffix is typed.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace

void installOnlineHooks(FrameHooks& hooks, COnlineSession& session, tav::Profile& profile) {
    // The view is owned by the frame once it is shown; it may be replaced by another view
    // at any time, hence the guarded pointer.
    auto view = std::make_shared<QPointer<COnlineTraceView>>();
    // The three lambdas share one pointer object; the QPointer becomes null when the view is
    // deleted, so tick and end skip refresh then.
    hooks.startOnline = [&session, view](CMainFrame& frame) {
        const uint32_t selected =
            frame.deviceTree() ? frame.deviceTree()->selectedData() : 0xFFFFFFFFu;
        const uint32_t port = onlinePortFor(frame.model().snapshot(), selected);
        // Returns false and leaves the right view unchanged when no port is found or start
        // refuses.
        if (port == 0 || !session.start(port)) return false;
        auto* v = new COnlineTraceView(session.list());
        frame.setRightView(v);
        *view = v;
        return true;
    };
    hooks.onlineTick = [&session, view](CMainFrame&) {
        if (session.tick() > 0 && *view) (*view)->refresh();
    };
    hooks.endOnline = [&session, view](CMainFrame& frame) {
        if (!session.active()) return;
        if (*view) (*view)->refresh();
        session.stop([&frame] { return chooseCsvFile(&frame); });
    };
    // Kind 0 opens the message dialog; every other kind goes to the hook installed before, or
    // yields null when there was none.
    auto previous = hooks.createDisplayDialog;
    hooks.createDisplayDialog = [&profile, previous](CMainFrame& frame, int kind) -> QWidget* {
        if (kind == 0) return new CDlgDisplay_Msg(frame.manager(), profile, &frame);
        return previous ? previous(frame, kind) : nullptr;
    };
}

}  // namespace tavview
