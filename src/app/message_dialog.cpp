/*
 * Shows the frames queued on one chosen connection as rows of a capped table. While the dialog is
 * shown, its timer calls drain(), which takes the selected connection's queued messages and hands
 * them, with one time stamp, to CMessageListModel::append. append turns each record into a row of
 * hex texts through rowOf and drops the oldest rows beyond kMaxRows. The combo box lists the
 * manager's connections; the chosen index is stored in the profile and restored whenever the list
 * is rebuilt.
 */
#include "app/message_dialog.h"

#include <QComboBox>
#include <QFontDatabase>
#include <QHeaderView>
#include <QScrollBar>
#include <QTime>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>

#include "common/profile.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"

namespace tavview {

namespace {

// Profile section and key under which the index of the chosen connection is kept.
constexpr const char* kSection = "ShowAllMsg";
constexpr const char* kKey = "Port";

// Keeps only the low byte and writes it as two upper-case hex digits: 7 gives "07", 0x1AB gives
// "AB".
QString hex2(unsigned value) {
    return QStringLiteral("%1").arg(value & 0xFFu, 2, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

// ---- model ----------------------------------------------------------------------------------

int CMessageListModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int CMessageListModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : kColumns;
}

QVariant CMessageListModel::data(const QModelIndex& index, int role) const {
    // Only display texts are served; an index outside the stored rows or columns yields an empty
    // value instead of reading past the vectors.
    if (role != Qt::DisplayRole || !index.isValid() || index.column() >= kColumns ||
        static_cast<size_t>(index.row()) >= m_rows.size())
        return {};
    return m_rows[static_cast<size_t>(index.row())][static_cast<size_t>(index.column())];
}

QVariant CMessageListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    return caption(section);
}

QString CMessageListModel::caption(int column) {
    static const char* const captions[kColumns] = {"Nr",  "Zeitstempel", "Opt", "Scr", "Dst",
                                                   "Cmd", "Cmd [Name]",  "CRC", "Len", "Data"};
    return column >= 0 && column < kColumns ? QString::fromUtf8(captions[column]) : QString();
}

int CMessageListModel::width(int column) {
    static const int widths[kColumns] = {40, 80, 40, 40, 40, 40, 150, 40, 40, 1500};
    return column >= 0 && column < kColumns ? widths[column] : 0;
}

CMessageListModel::Row CMessageListModel::rowOf(const tav::UsbAnswerRecord& record, quint64 number,
                                                const QString& time) {
    Row row;
    row[ColNr] = QString::number(number);
    row[ColTime] = time;
    row[ColOpt] = hex2(record.Opt);
    row[ColSrc] = hex2(record.Src);
    row[ColDst] = hex2(record.Dst);
    row[ColCmd] = hex2(record.Cmd);
    row[ColName] = QString::fromStdString(record.name);
    row[ColCrc] = hex2(record.crc);
    row[ColLen] = hex2(record.Len);
    // Len is the number of data bytes minus one.
    const size_t count = std::min<size_t>(size_t(record.Len) + 1, record.data.size());
    QString data;
    // The shown count is capped both by Len+1 and by the bytes actually held: Len 3 with ten bytes
    // shows four, Len 9 with four bytes shows four. Each byte takes three characters (two hex
    // digits and a space), so the text is sized once and keeps a trailing space.
    data.reserve(static_cast<qsizetype>(count * 3));
    for (size_t i = 0; i < count; ++i) data += hex2(record.data[i]) + QLatin1Char(' ');
    row[ColData] = data;
    return row;
}

void CMessageListModel::append(const std::vector<tav::UsbAnswerRecord>& records,
                               const QString& time) {
    if (records.empty()) return;
    const size_t limit = static_cast<size_t>(kMaxRows);
    // More new records than rows kept: only the newest are shown.
    const size_t skip = records.size() > limit ? records.size() - limit : 0;
    // Skipped records still use up numbers, so Nr counts every record received: 12000 new records
    // with kMaxRows 10000 skip 2000, and the first one shown gets m_next+2000.
    m_next += skip;
    const size_t adding = records.size() - skip;
    // Rows that would push the total over the cap are removed from the front, oldest first, before
    // inserting: 9990 kept plus 30 new removes rows 0..19, then inserts rows 9970..9999.
    const size_t overflow = m_rows.size() + adding > limit ? m_rows.size() + adding - limit : 0;
    if (overflow > 0) {
        beginRemoveRows({}, 0, static_cast<int>(overflow) - 1);
        m_rows.erase(m_rows.begin(), m_rows.begin() + static_cast<std::ptrdiff_t>(overflow));
        endRemoveRows();
    }
    const int first = static_cast<int>(m_rows.size());
    beginInsertRows({}, first, first + static_cast<int>(adding) - 1);
    for (size_t i = skip; i < records.size(); ++i)
        m_rows.push_back(rowOf(records[i], m_next++, time));
    endInsertRows();
}

// ---- dialog ---------------------------------------------------------------------------------

CDlgDisplay_Msg::CDlgDisplay_Msg(tav::ConnectionManager& manager, tav::Profile& profile,
                                 QWidget* parent)
    : QDialog(parent), m_manager(manager), m_profile(profile) {
    setWindowTitle(QStringLiteral("TLV-Botschaften"));
    m_connections = new QComboBox(this);
    m_connections->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_model = new CMessageListModel(this);
    m_list = new QTreeView(this);
    m_list->setModel(m_model);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setUniformRowHeights(true);
    m_list->setAlternatingRowColors(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Stretch is off, so every column, the last included, keeps the width from
    // CMessageListModel::width.
    m_list->header()->setStretchLastSection(false);
    for (int c = 0; c < CMessageListModel::kColumns; ++c)
        m_list->header()->resizeSection(c, CMessageListModel::width(c));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_connections);
    layout->addWidget(m_list, 1);
    resize(900, 400);

    // Filled before the signal is connected, so restoring the stored index here does not write it
    // back.
    refreshConnections();
    connect(m_connections, &QComboBox::currentIndexChanged, this, &CDlgDisplay_Msg::onSelected);
    m_drain.setInterval(kDrainMs);
    connect(&m_drain, &QTimer::timeout, this, &CDlgDisplay_Msg::drain);
}

QString CDlgDisplay_Msg::connectionText(const tav::ConnectionRecord& record) {
    if (record.isUsbConnection())
        return QStringLiteral("USB%1").arg(record.m_nPort - tav::kLastSerialPort);
    return QString::fromStdString(tav::portLineText(record));
}

void CDlgDisplay_Msg::refreshConnections() {
    // m_filling blocks onSelected while items are cleared, added and selected, so a rebuild does
    // not overwrite the stored choice with 0 or -1.
    m_filling = true;
    const int count = static_cast<int>(m_manager.connectionCount());
    // Only a changed number of connections rebuilds the list; with the same count only the texts
    // are renewed, and the current selection stays.
    if (m_connections->count() != count) {
        m_connections->clear();
        for (int i = 0; i < count; ++i)
            m_connections->addItem(connectionText(m_manager.connection(static_cast<size_t>(i))));
        // A stored index that no longer fits the list (or a damaged setting) starts at 0.
        const int stored = m_profile.getInt(kSection, kKey, 0);
        m_connections->setCurrentIndex(count == 0 ? -1
                                                  : (stored >= 0 && stored < count ? stored : 0));
    } else {
        for (int i = 0; i < count; ++i)
            m_connections->setItemText(
                i, connectionText(m_manager.connection(static_cast<size_t>(i))));
    }
    m_filling = false;
}

void CDlgDisplay_Msg::onSelected(int index) {
    if (m_filling || index < 0) return;
    m_profile.setInt(kSection, kKey, index);
}

tav::ConnectionRecord* CDlgDisplay_Msg::selectedConnection() const {
    const int index = m_connections->currentIndex();
    // The index is checked against the manager's current count, since the combo box may lag behind
    // until the next refresh.
    if (index < 0 || static_cast<size_t>(index) >= m_manager.connectionCount()) return nullptr;
    return &m_manager.connection(static_cast<size_t>(index));
}

void CDlgDisplay_Msg::drain() {
    tav::ConnectionRecord* record = selectedConnection();
    if (!record) return;
    const auto messages = record->online.TakeMessages();
    if (messages.empty()) return;
    const QScrollBar* bar = m_list->verticalScrollBar();
    // Whether the view sits at the bottom is read before appending, because the new rows raise the
    // maximum; only then does the list follow them.
    const bool follow = bar->value() >= bar->maximum();
    m_model->append(messages, QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz")));
    if (follow) m_list->scrollToBottom();
}

void CDlgDisplay_Msg::showEvent(QShowEvent* e) {
    QDialog::showEvent(e);
    // The connection list is renewed each time the dialog is shown, before draining starts; hiding
    // stops the timer, so nothing is drained while hidden.
    refreshConnections();
    m_drain.start();
}

void CDlgDisplay_Msg::hideEvent(QHideEvent* e) {
    m_drain.stop();
    QDialog::hideEvent(e);
}

}  // namespace tavview
