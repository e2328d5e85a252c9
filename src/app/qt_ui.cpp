/*
 * Gives the tav code message boxes and progress reports through Qt. message() shows a QMessageBox
 * on the QtUi object's thread, and a worker that calls it waits until the box is answered.
 * Progress calls become progressChanged signals, formatted with the total from progressBegin.
 * EventBridge turns posted events into its event signal, emitted later from its own thread's event
 * loop.
 */
#include "app/qt_ui.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace tavview {

QtUi::QtUi(QObject* parent) : QObject(parent) {}

tav::Answer QtUi::message(const std::string& text, const std::string& caption, tav::Icon icon,
                          tav::Buttons buttons) {
    // On the object's own thread the box is shown directly; a blocking queued call from that
    // thread would wait on itself.
    if (QThread::currentThread() == thread()) return show(text, caption, icon, buttons);
    // From a worker: the box is raised on the GUI thread and the worker waits for the answer.
    tav::Answer answer = tav::Answer::Cancel;
    // Capturing answer by reference is sound because the caller blocks until the lambda has run.
    QMetaObject::invokeMethod(
        this, [&] { answer = show(text, caption, icon, buttons); }, Qt::BlockingQueuedConnection);
    return answer;
}

tav::Answer QtUi::show(const std::string& text, const std::string& caption, tav::Icon icon,
                       tav::Buttons buttons) {
    QMessageBox box(m_window);
    box.setText(QString::fromStdString(text));
    box.setWindowTitle(QString::fromStdString(caption.empty() ? "TAVview" : caption));
    switch (icon) {
        case tav::Icon::Information:
            box.setIcon(QMessageBox::Information);
            break;
        case tav::Icon::Exclamation:
            box.setIcon(QMessageBox::Warning);
            break;
        case tav::Icon::Stop:
            box.setIcon(QMessageBox::Critical);
            break;
        case tav::Icon::Question:
            box.setIcon(QMessageBox::Question);
            break;
        case tav::Icon::None:
            break;
    }
    using B = QMessageBox::StandardButton;
    switch (buttons) {
        case tav::Buttons::Ok:
            box.setStandardButtons(B::Ok);
            break;
        case tav::Buttons::OkCancel:
            box.setStandardButtons(B::Ok | B::Cancel);
            break;
        case tav::Buttons::YesNo:
            box.setStandardButtons(B::Yes | B::No);
            break;
        case tav::Buttons::YesNoCancel:
            box.setStandardButtons(B::Yes | B::No | B::Cancel);
            break;
        case tav::Buttons::RetryCancel:
            box.setStandardButtons(B::Retry | B::Cancel);
            break;
    }
    switch (box.exec()) {
        case B::Ok:
            return tav::Answer::Ok;
        case B::Yes:
            return tav::Answer::Yes;
        case B::No:
            return tav::Answer::No;
        case B::Retry:
            return tav::Answer::Retry;
        default:
            // Any other result, such as Cancel or closing the box with Escape, maps to Ok for a
            // box with only Ok, and to Cancel otherwise.
            return buttons == tav::Buttons::Ok ? tav::Answer::Ok : tav::Answer::Cancel;
    }
}

// Progress of workers goes to the status line without making them wait.
void QtUi::progressBegin(const std::string& title, int64_t total) {
    m_total = total;
    emit progressChanged(QString::fromStdString(title));
}

void QtUi::progress(int64_t position, const std::string& text) {
    // With m_total 10, position 3 and text "x" this emits "3 / 10 x".
    emit progressChanged(
        QStringLiteral("%1 / %2 %3").arg(position).arg(m_total).arg(QString::fromStdString(text)));
}

void QtUi::progressEnd() {
    emit progressChanged(QString());
}

void EventBridge::post(const tav::Event& e) {
    // The event is copied into the lambda, so the caller's object may go away before the queued
    // call runs.
    const tav::Event copy = e;
    QMetaObject::invokeMethod(
        this, [this, copy] { emit event(copy.id, copy.wparam, copy.lparam); },
        Qt::QueuedConnection);
}

}  // namespace tavview
