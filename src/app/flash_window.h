#pragma once
// One controller's firmware update behind the progress window: the update runs on a worker
// thread; the window shows the step, the pages done with rate and time left, and its Cancel
// button stops the update between two pages (never inside one).
#include <QObject>
#include <QPointer>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "firmware/c16x_loader.h"
#include "firmware/page_flash.h"
#include "widgets/progress_dialog.h"

namespace tavview {

class CFlashRun final : public QObject {
    Q_OBJECT
public:
    // `messages` answers the update's message boxes (QtUi waits for them on the GUI thread).
    CFlashRun(tav::Link& link, tav::Ui& messages, QWidget* parent = nullptr);
    ~CFlashRun() override;  // waits for the worker

    // Shows the window and starts the update of `item` with `file`.
    void start(tav::UpdateItem& item, const std::string& file, tav::UpdateOptions options = {});
    CProgressDialog& dialog() { return *m_dialog; }
    bool running() const { return m_running.load(); }
    int result() const { return m_result.load(); }

signals:
    void finished(int result);

private:
    class WorkerUi;
    tav::Link& m_link;
    tav::Ui& m_messages;
    QPointer<CProgressDialog> m_dialog;
    std::unique_ptr<WorkerUi> m_ui;
    std::thread m_worker;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_result{0};
};

// Where the C16x loader's texts go in the program: the standard output and the trace.
tav::TextSink c16xTextSink();

}  // namespace tavview
