/*
 * Runs one firmware update on a std::thread while a CProgressDialog shows it. CFlashRun::start
 * creates a WorkerUi, shows the window and starts the worker, which drives
 * CPageFlash::UpdateController through that Ui. WorkerUi forwards message boxes to the program's
 * Ui, queues progress to the window and reads Cancel from the window's flag. When the update
 * returns, the result is stored and a queued call finishes the window, clears m_running and emits
 * finished, so running() turns false only on the window's thread.
 */
#include "app/flash_window.h"

#include <QMetaObject>
#include <cstdio>

#include "common/trace.h"

namespace tavview {

// The update's Ui on the worker thread: messages go to the program's Ui, progress is queued
// to the window, and Cancel is read from the window's flag.
class CFlashRun::WorkerUi final : public tav::Ui {
public:
    WorkerUi(tav::Ui& messages, CProgressDialog* dialog)
        : m_messages(messages), m_dialog(dialog), m_cancel(&dialog->cancelFlag()) {}

    tav::Answer message(const std::string& text, const std::string& caption, tav::Icon icon,
                        tav::Buttons buttons) override {
        return m_messages.message(text, caption, icon, buttons);
    }
    void progressBegin(const std::string& title, int64_t total) override {
        m_title = QString::fromStdString(title);
        m_total = total;
        // The title is captured by value because the worker may change m_title before the queued
        // call runs.
        post([title = m_title, total](CProgressDialog& d) {
            d.setText(title);
            d.setProgress(0, total);
        });
    }
    // The window's own line shows done of total, rate and time left; the text line keeps
    // the step.
    void progress(int64_t position, const std::string&) override {
        // Each position becomes one queued call, paired with the total from progressBegin.
        post([position, total = m_total](CProgressDialog& d) { d.setProgress(position, total); });
    }
    bool cancelled() const override { return m_cancel->requested(); }

private:
    template <typename F>
    void post(F&& f) {
        QPointer<CProgressDialog> dialog = m_dialog;
        QMetaObject::invokeMethod(
            dialog.data(),
            [dialog, f = std::forward<F>(f)] {
                // Skipped when the window was deleted before the queued call ran.
                if (dialog) f(*dialog);
            },
            Qt::QueuedConnection);
    }

    tav::Ui& m_messages;
    QPointer<CProgressDialog> m_dialog;
    tav::CancelFlag* m_cancel;  // owned by the window, which outlives the worker
    QString m_title;
    int64_t m_total = 0;
};

CFlashRun::CFlashRun(tav::Link& link, tav::Ui& messages, QWidget* parent)
    : QObject(parent),
      m_link(link),
      m_messages(messages),
      m_dialog(new CProgressDialog(tr("Firmware-Update"), parent, "pages")) {
    // Non-modal, so the program's other windows stay usable while it runs.
    m_dialog->setModal(false);
}

CFlashRun::~CFlashRun() {
    // Cancel is requested first so the update stops between pages and the join does not wait for
    // the whole update.
    if (m_dialog) m_dialog->cancelFlag().request();
    if (m_worker.joinable()) m_worker.join();
    delete m_dialog.data();
}

void CFlashRun::start(tav::UpdateItem& item, const std::string& file, tav::UpdateOptions options) {
    // A second start while running is ignored.
    if (m_running.exchange(true)) return;
    m_ui = std::make_unique<WorkerUi>(m_messages, m_dialog.data());
    m_dialog->show();
    // item is captured by reference, so it must outlive the worker; its m_StatusText is read for
    // the failure text.
    m_worker = std::thread([this, &item, file, options = std::move(options)] {
        tav::CPageFlash flasher(m_link, *m_ui, options);
        const int r = flasher.UpdateController(item, file);
        m_result = r;
        const QString text = r ? QString::fromUtf8(tav::kUpdateSuccessText)
                               : QString::fromUtf8(tav::kUpdateErrorText) + QStringLiteral(": ") +
                                     QString::fromStdString(item.m_StatusText);
        QMetaObject::invokeMethod(
            this,
            [this, text, r] {
                if (m_dialog) m_dialog->finish(text);
                m_running = false;
                emit finished(r);
            },
            Qt::QueuedConnection);
    });
}

tav::TextSink c16xTextSink() {
    return [](const std::string& text) {
        // Flushed after each text so it shows at once.
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        tav::trace::write(text);
    };
}

}  // namespace tavview
