/*
 * Builds the modeless settings window with a port list page, an other-settings page and an
 * autostart box, and keeps it in step with the connection manager and the profile. The check boxes
 * take their start values from the profile and write every click back at once, so OK and Cancel
 * only hide the window. While the window is visible, a timer rebuilds the port list from the
 * manager's page lines. A user tick on a line goes straight back to the manager as that
 * connection's search switch. The cancel and hidden flags are atomics, so another thread may poll
 * them.
 */
#include "app/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QStyle>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/profile.h"
#include "common/startup.h"
#include "common/ui.h"
#include "common/window_logic.h"
#include "devices/connection_manager.h"
#include "devices/device_tree.h"

namespace tavview {

namespace st = tav::startup;

CDlgEinstellung::CDlgEinstellung(tav::ConnectionManager& manager, tav::Profile& profile,
                                 tav::Ui& ui, QWidget* parent)
    : QDialog(parent), m_manager(manager), m_profile(profile), m_ui(ui) {
    setWindowTitle(QStringLiteral("Einstellungen"));
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    auto* tabs = new QTabWidget(this);

    auto* comPage = new QWidget;
    auto* comLayout = new QVBoxLayout(comPage);
    m_ports = new QTreeWidget(comPage);
    m_ports->setHeaderHidden(true);
    m_ports->setRootIsDecorated(false);
    m_ports->setObjectName(QStringLiteral("ports"));
    comLayout->addWidget(m_ports);
    tabs->addTab(comPage, QStringLiteral("COM-Port"));

    auto* otherPage = new QWidget;
    auto* otherLayout = new QVBoxLayout(otherPage);
    m_showHwInfo = new QCheckBox(QStringLiteral("HW-Informationen anzeigen (ShowHWINFO)"));
    // The start state comes from the profile; later changes are written by the click handler
    // below, not when OK is pressed.
    m_showHwInfo->setChecked(st::readShowHwInfo(&m_profile));
    otherLayout->addWidget(m_showHwInfo);
    otherLayout->addStretch();
    tabs->addTab(otherPage, QStringLiteral("Sonstiges"));
    layout->addWidget(tabs);

    m_autostart = new QCheckBox(QStringLiteral("Autostart"));
    m_autostart->setChecked(st::readAutostart(&m_profile));
    layout->addWidget(m_autostart);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Each click is written at once.
    connect(m_autostart, &QCheckBox::clicked, this, [this](bool on) {
        // When the profile cannot be written, the user gets the no-registry stop message and
        // nothing else changes.
        if (!st::writeAutostart(&m_profile, on))
            m_ui.message(std::string(st::kNoRegistryText), std::string(st::kNoRegistryCaption),
                         tav::Icon::Stop);
    });
    connect(m_showHwInfo, &QCheckBox::clicked, this, [this](bool on) {
        // The signal is raised only after a successful write, so it fires only when the profile
        // already holds the new value.
        if (st::writeShowHwInfo(&m_profile, on)) emit showHwInfoChanged();
    });
    connect(m_ports, &QTreeWidget::itemChanged, this, &CDlgEinstellung::onItemChanged);
    // The timer runs only between showEvent and hideEvent; its interval comes from the shared
    // window timer table.
    m_refresh.setInterval(tav::window::timer::PortPageMs);
    connect(&m_refresh, &QTimer::timeout, this, &CDlgEinstellung::refreshPorts);
    resize(520, 340);
}

void CDlgEinstellung::refreshPorts() {
    const auto lines = tav::portPageLines(m_manager);
    // Set for the whole rebuild: setCheckState below fires itemChanged, and onItemChanged must not
    // take those changes for user clicks.
    m_filling = true;
    // Surplus lines are dropped from the end, and the remaining items are reused by position
    // rather than recreated.
    while (m_ports->topLevelItemCount() > static_cast<int>(lines.size()))
        delete m_ports->takeTopLevelItem(m_ports->topLevelItemCount() - 1);
    const QIcon ok = style()->standardIcon(QStyle::SP_DriveNetIcon);
    const QIcon busy = style()->standardIcon(QStyle::SP_MessageBoxWarning);
    for (size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        auto* item = m_ports->topLevelItem(static_cast<int>(i));
        if (!item) {
            item = new QTreeWidgetItem(m_ports);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        }
        item->setText(0, QString::fromStdString(l.text));
        // The connection index travels with the item, because onItemChanged gets only the item
        // back.
        item->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(l.index));
        item->setCheckState(0, l.checked ? Qt::Checked : Qt::Unchecked);
        // Image 2 marks a busy port with the warning icon; every other value gets the network
        // drive icon.
        item->setIcon(0, l.image == 2 ? busy : ok);
        item->setForeground(0, l.grey ? palette().brush(QPalette::Disabled, QPalette::Text)
                                      : palette().brush(QPalette::Active, QPalette::Text));
    }
    m_filling = false;
}

void CDlgEinstellung::onItemChanged(QTreeWidgetItem* item, int column) {
    // Column 0 holds the check box; changes in other columns and those made by the rebuild itself
    // are ignored.
    if (m_filling || column != 0) return;
    const auto index = item->data(0, Qt::UserRole).toULongLong();
    // The list refreshes only on the timer and may be older than the manager's connections, so an
    // index past the end is dropped.
    if (index >= m_manager.connectionCount()) return;
    m_manager.SetSearchEnabled(m_manager.connection(index),
                               item->checkState(0) == Qt::Checked ? 1 : 0);
}

void CDlgEinstellung::showEvent(QShowEvent* e) {
    m_hidden = false;
    // One refresh happens right away, so the page is not empty until the first timer tick.
    refreshPorts();
    m_refresh.start();
    QDialog::showEvent(e);
}

void CDlgEinstellung::hideEvent(QHideEvent* e) {
    m_refresh.stop();
    QDialog::hideEvent(e);
    // Set after the base handler, so a thread polling hiddenFlag sees true only once hiding has
    // been handled.
    m_hidden = true;
}

// The base reject is not called: the window is only hidden and keeps its state, and cancelled()
// stays 1 from then on.
void CDlgEinstellung::reject() {
    m_cancelled = 1;
    hide();
}

// Like reject, this only hides the window; the check boxes have already saved their state.
void CDlgEinstellung::accept() {
    hide();
}

}  // namespace tavview
