#pragma once
// The Ui seam and the event sink answered by Qt: message boxes on the GUI thread (a worker
// that asks waits for the answer), worker events as queued signals.
#include <QObject>
#include <QPointer>
#include <QWidget>

#include "common/events.h"
#include "common/ui.h"

namespace tavview {

class QtUi final : public QObject, public tav::Ui {
    Q_OBJECT
public:
    explicit QtUi(QObject* parent = nullptr);
    // Parent window of the message boxes; may be null.
    void setWindow(QWidget* window) { m_window = window; }

    tav::Answer message(const std::string& text, const std::string& caption, tav::Icon icon,
                        tav::Buttons buttons) override;
    void progressBegin(const std::string& title, int64_t total) override;
    void progress(int64_t position, const std::string& text) override;
    void progressEnd() override;

signals:
    void progressChanged(QString text);

private:
    tav::Answer show(const std::string& text, const std::string& caption, tav::Icon icon,
                     tav::Buttons buttons);
    QPointer<QWidget> m_window;
    int64_t m_total = 0;
};

// Posted events of the workers become a queued signal on the GUI thread.
class EventBridge final : public QObject, public tav::EventSink {
    Q_OBJECT
public:
    explicit EventBridge(QObject* parent = nullptr) : QObject(parent) {}
    void post(const tav::Event& e) override;

signals:
    void event(quint32 id, quint64 wparam, qint64 lparam);
};

}  // namespace tavview
