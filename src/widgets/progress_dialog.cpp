/*
 * Runs a modal progress dialog with a text line, a bar scaled to 0..1000, a detail line showing
 * the meter's text, and one button. setProgress feeds done/total, with the elapsed milliseconds of
 * the dialog's own clock, into the meter and the bar. Until finish() is called, the button, Esc
 * and the close box all go through requestCancel. After finish(), they close the dialog instead.
 */
#include "widgets/progress_dialog.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavview {

CProgressDialog::CProgressDialog(const QString& caption, QWidget* parent, const std::string& unit)
    : QDialog(parent), m_meter(0, unit) {
    setWindowTitle(caption);
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    m_text = new QLabel(this);
    m_text->setWordWrap(true);
    m_bar = new QProgressBar(this);
    m_bar->setRange(0, 1000);
    m_bar->setValue(0);
    m_detail = new QLabel(this);
    m_button = new QPushButton(tr("Abbrechen"), this);
    layout->addWidget(m_text);
    layout->addWidget(m_bar);
    layout->addWidget(m_detail);
    layout->addWidget(m_button, 0, Qt::AlignRight);
    connect(m_button, &QPushButton::clicked, this, [this] {
        if (m_finished)
            accept();
        else
            requestCancel();
    });
    setMinimumWidth(420);
    m_clock.start();
    m_meter.start(0, 0);
}

void CProgressDialog::setText(const QString& text) {
    m_text->setText(text);
}

void CProgressDialog::setProgress(qint64 done, qint64 total) {
    // A changed total restarts the meter from the current elapsed time, so rate and time left are
    // measured against the new total only.
    if (total != m_meter.total()) {
        m_meter.start(double(m_clock.elapsed()), total);
    }
    m_meter.update(double(m_clock.elapsed()), done);
    if (total > 0) {
        m_bar->setRange(0, 1000);
        // Per mille of the total, capped: done 3 of total 4 gives 750, and done 5 of total 4 gives
        // 1250, shown as 1000.
        m_bar->setValue(int(std::min<qint64>(1000, done * 1000 / total)));
    } else {
        m_bar->setRange(0, 0);  // busy indicator while the total is unknown
    }
    m_detail->setText(QString::fromStdString(m_meter.text()));
}

void CProgressDialog::finish(const QString& text, bool close) {
    m_finished = true;
    m_text->setText(text);
    m_button->setText(tr("Schließen"));
    m_button->setEnabled(true);
    // With close false the dialog stays open, showing the final text until the user presses the
    // button.
    if (close) accept();
}

void CProgressDialog::reject() {
    // Before finish(), Esc and the close box only ask the work to stop and leave the dialog open.
    if (m_finished) {
        QDialog::reject();
        return;
    }
    requestCancel();
}

void CProgressDialog::requestCancel() {
    // Repeated requests return here, so the button is disabled and cancelRequested is emitted only
    // once.
    if (m_cancel.requested()) return;
    m_cancel.request();
    m_button->setEnabled(false);
    m_detail->setText(tr("Wird abgebrochen ..."));
    emit cancelRequested();
}

}  // namespace tavview
