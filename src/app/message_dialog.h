#pragma once
// CDlgDisplay_Msg "TLV-Botschaften": the frames a device sent by itself on one chosen
// connection (queued by the worker's poll once their checksum was verified), drained every
// 250 ms while the dialog is shown.
#include <QAbstractTableModel>
#include <QDialog>
#include <QString>
#include <QTimer>
#include <array>
#include <vector>

#include "link/usb_link.h"

class QComboBox;
class QTreeView;

namespace tav {
class ConnectionManager;
struct ConnectionRecord;
class Profile;
}  // namespace tav

namespace tavview {

// The rows of the message list; the oldest go once kMaxRows are kept.
class CMessageListModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column {
        ColNr,
        ColTime,
        ColOpt,
        ColSrc,
        ColDst,
        ColCmd,
        ColName,
        ColCrc,
        ColLen,
        ColData
    };
    static constexpr int kColumns = 10;
    static constexpr int kMaxRows = 10000;
    using Row = std::array<QString, kColumns>;

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    // Appends one row per record, numbered on from the last one.
    void append(const std::vector<tav::UsbAnswerRecord>& records, const QString& time);
    // The texts of one frame's row (number and time stamp given).
    static Row rowOf(const tav::UsbAnswerRecord& record, quint64 number, const QString& time);
    // Captions and widths of the columns, in order.
    static QString caption(int column);
    static int width(int column);

private:
    std::vector<Row> m_rows;
    quint64 m_next = 0;
};

class CDlgDisplay_Msg final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kDrainMs = 250;  // timer 0x8021

    CDlgDisplay_Msg(tav::ConnectionManager& manager, tav::Profile& profile,
                    QWidget* parent = nullptr);

    QComboBox* connections() const { return m_connections; }
    QTreeView* list() const { return m_list; }
    CMessageListModel* model() const { return m_model; }
    bool draining() const { return m_drain.isActive(); }
    // The connection whose queue is drained; null when the list has none.
    tav::ConnectionRecord* selectedConnection() const;

    // The combo box line of a connection: "Com%d - %s %s" or "USB%d".
    static QString connectionText(const tav::ConnectionRecord& record);

public slots:
    // Takes the queue of the selected connection and shows its frames.
    void drain();
    // Brings the connection lines up to date (states change, the list may be rebuilt).
    void refreshConnections();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void onSelected(int index);

    tav::ConnectionManager& m_manager;
    tav::Profile& m_profile;
    QComboBox* m_connections = nullptr;
    QTreeView* m_list = nullptr;
    CMessageListModel* m_model = nullptr;
    QTimer m_drain;
    bool m_filling = false;
};

}  // namespace tavview
