#pragma once
// CDlgDisplay: the device dialog of one logger with the pages "Display" (recording), "Zeit"
// (clock), "Fehlertabelle", "Logdatei" and "Akku" (battery list and live plot), and the
// main window's display dialogs "Fehlertabelle", "Temperatur" and "Batterie".
#include <QDateEdit>
#include <QDialog>
#include <QTimeEdit>
#include <QTimer>
#include <functional>
#include <memory>

#include "devices/connection_manager.h"
#include "devices/display_requests.h"
#include "displays/power.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class QChartView;
class QLineSeries;
class QValueAxis;

namespace tav {
class ConnectionManager;
struct ConnectionRecord;
class Profile;
class Ui;
}  // namespace tav

namespace tavview {

struct FrameHooks;
class CDlgDisplay_ErrorTable;
class CDlgDisplay_ErrorLogbook;

// True when the worker stands still under `pause`; otherwise says so to `ui` (when given).
bool WorkerStandsStill(const tav::PauseWorker& pause, tav::Ui* ui);

// The connection of the first framed-protocol device (a logger), or of `port` when given.
tav::ConnectionRecord* loggerConnection(tav::ConnectionManager& manager, uint32_t port = 0);

// "Display": recording number, trigger point, Start/Stop and trigger.
class CDlgDisplay_Display final : public QWidget {
    Q_OBJECT
public:
    CDlgDisplay_Display(tav::ConnectionManager& manager, QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record) { m_record = record; }
    void refresh();
    void startStop();
    void trigger();
    QPushButton* startButton() const { return m_start; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    void showState(const tav::RecordPage& page);
    tav::ConnectionManager& m_manager;
    tav::ConnectionRecord* m_record = nullptr;
    QTreeWidget* m_list = nullptr;
    QPushButton* m_start = nullptr;
    QPushButton* m_trigger = nullptr;
    QLabel* m_status = nullptr;
    tav::RecordState m_state;
};

// "Zeit": date and time controls, read, write and write-PC-clock.
class CDlgDisplay_Time final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 400;  // 0x8100 + port
    explicit CDlgDisplay_Time(QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record);

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void tick();
    void showControls();
    tav::ConnectionRecord* m_record = nullptr;
    std::unique_ptr<tav::ClockPage> m_page;
    QDateEdit* m_date = nullptr;
    QTimeEdit* m_time = nullptr;
    QLabel* m_readStatus = nullptr;
    QLabel* m_writeStatus = nullptr;
    QTimer m_timer;
};

// "Akku": one row per measurement and the three voltages and currents plotted over time.
class CDlgDisplay_Akku final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 2000;  // 0x8015
    CDlgDisplay_Akku(tav::Profile& profile, QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record) { m_record = record; }
    void setInterval(int ms) { m_timer.setInterval(ms); }
    // Adds the rows and plot points of measurements taken `seconds` after the page started.
    void addMeasurements(const std::vector<tav::BatteryRecord>& records, double seconds);
    QTreeWidget* list() const { return m_list; }
    int rowCount() const;

protected:
    void showEvent(QShowEvent* e) override;
    void hideEvent(QHideEvent* e) override;

private:
    void tick();
    tav::Profile& m_profile;
    tav::ConnectionRecord* m_record = nullptr;
    QTreeWidget* m_list = nullptr;
    QCheckBox* m_follow = nullptr;
    // Two plots over the same time: voltages [V] above, currents [mA] below.
    QChartView* m_charts[2] = {};
    QLineSeries* m_series[6] = {};
    QValueAxis* m_axisX[2] = {};
    QValueAxis* m_axisY[2] = {};
    double m_min[2] = {1e9, 1e9}, m_max[2] = {-1e9, -1e9};
    QTimer m_timer;
    qint64 m_startMs = -1;
};

class CDlgDisplay final : public QDialog {
    Q_OBJECT
public:
    static constexpr int kTimerMs = 200;  // 0x8200 + port
    CDlgDisplay(tav::ConnectionManager& manager, tav::Profile& profile, tav::Ui& ui,
                QWidget* parent = nullptr);
    void setConnection(tav::ConnectionRecord* record);
    QTabWidget* tabs() const { return m_tabs; }
    CDlgDisplay_Akku* batteryPage() const { return m_akku; }

protected:
    void showEvent(QShowEvent* e) override;

private:
    tav::ConnectionRecord* m_record = nullptr;
    QTabWidget* m_tabs = nullptr;
    CDlgDisplay_Display* m_display = nullptr;
    CDlgDisplay_Time* m_time = nullptr;
    CDlgDisplay_ErrorTable* m_errors = nullptr;
    CDlgDisplay_ErrorLogbook* m_logbook = nullptr;
    CDlgDisplay_Akku* m_akku = nullptr;
    bool m_titled = false;
};

// Kinds 1 (error table), 2 (temperature) and 3 (battery) of the main window's display
// dialogs, and the device dialog of the "Display" command.
void installDisplayHooks(FrameHooks& hooks, tav::ConnectionManager& manager, tav::Profile& profile,
                         tav::Ui& ui);

class CMainFrame;
// Opens the device dialog on the first logger, lets the battery page measure for a while,
// reads logbook and error table, and saves every page as PREFIX-<page>.png; then `done`.
void screenshotDisplays(CMainFrame& frame, tav::ConnectionManager& manager, tav::Profile& profile,
                        tav::Ui& ui, const QString& prefix, std::function<void()> done);

}  // namespace tavview
