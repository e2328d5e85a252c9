#pragma once
// The progress window of long work (flashing, downloads, reading tables): a caption, a text
// line, a bar, done/total with rate and time left, and a cancel button. The work runs on a
// worker thread; it reports through setProgress/setText (queued from any thread with
// QMetaObject::invokeMethod) and looks at the cancel flag where stopping is safe.
#include <QDialog>
#include <QElapsedTimer>
#include <QString>

#include "common/progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tavview {

class CProgressDialog final : public QDialog {
    Q_OBJECT
public:
    // `unit` as ProgressMeter counts it: "B" for bytes, or a word such as "pages".
    explicit CProgressDialog(const QString& caption, QWidget* parent = nullptr,
                             const std::string& unit = "B");

    // The flag that Cancel sets; the worker reads it.
    tav::CancelFlag& cancelFlag() { return m_cancel; }
    bool isCancelled() const { return m_cancel.requested(); }

public slots:
    void setText(const QString& text);
    void setProgress(qint64 done, qint64 total);
    // Ends the window's part: the button becomes "Schließen" (or the window closes when
    // `close` is true).
    void finish(const QString& text, bool close = false);

signals:
    void cancelRequested();

protected:
    void reject() override;  // Esc and the window's close button cancel, as Cancel does

private:
    void requestCancel();

    QLabel* m_text = nullptr;
    QProgressBar* m_bar = nullptr;
    QLabel* m_detail = nullptr;
    QPushButton* m_button = nullptr;
    tav::CancelFlag m_cancel;
    tav::ProgressMeter m_meter;
    QElapsedTimer m_clock;
    bool m_finished = false;
};

}  // namespace tavview
