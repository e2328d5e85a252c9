#pragma once
// CDlgEinstellung: the modeless settings dialog with the pages "COM-Port" and "Sonstiges".
#include <QDialog>
#include <QTimer>
#include <atomic>

class QCheckBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace tav {
class ConnectionManager;
class Profile;
class Ui;
}  // namespace tav

namespace tavview {

class CDlgEinstellung final : public QDialog {
    Q_OBJECT
public:
    CDlgEinstellung(tav::ConnectionManager& manager, tav::Profile& profile, tav::Ui& ui,
                    QWidget* parent);

    // 1 once the dialog was closed with Cancel or its close box (it is then only hidden).
    int cancelled() const { return m_cancelled.load(); }
    // Hidden again after it was shown (the search's wait reads it from its thread).
    bool hiddenFlag() const { return m_hidden.load(); }
    // Lines of the "COM-Port" page as they are drawn now (tests read them).
    QTreeWidget* portList() const { return m_ports; }
    QCheckBox* showHwInfoBox() const { return m_showHwInfo; }

    void reject() override;  // Cancel, Escape and the close box
    void accept() override;

public slots:
    void refreshPorts();

signals:
    void showHwInfoChanged();

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void onItemChanged(QTreeWidgetItem* item, int column);

    tav::ConnectionManager& m_manager;
    tav::Profile& m_profile;
    tav::Ui& m_ui;
    QTreeWidget* m_ports = nullptr;
    QCheckBox* m_autostart = nullptr;
    QCheckBox* m_showHwInfo = nullptr;
    QTimer m_refresh;  // 0x801E while the page is shown
    std::atomic<int> m_cancelled{0};
    std::atomic<bool> m_hidden{true};
    bool m_filling = false;
};

}  // namespace tavview
