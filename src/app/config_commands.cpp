/*
 * Adds the configuration menu to the main window and carries out its commands against
 * CConfigDocument. The constructor builds the menu, puts the same actions on the device tree, and
 * connects tree selection, document signals and device-list events. Each command goes through
 * runCommand, which first lets needDevice choose the port. keyOf maps a tree row to a structure
 * from the device id in the upper 16 bits of the row's data and the controller's position among
 * that device's rows. CDlgConfigChanges lists changes and may offer a write, CDlgMakeIMT lists and
 * unpacks a bundle or creates one, and installConfigCommandLine opens these dialogs for
 * command-line actions on the window's thread.
 */
#include "app/config_commands.h"

#include <QAction>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>
#include <QVBoxLayout>
#include <chrono>
#include <thread>

#include "app/config_views.h"
#include "app/konfig_dialog.h"
#include "app/main_frame.h"
#include "app/qt_ui.h"
#include "app/settings_dialog.h"
#include "common/events.h"
#include "common/profile.h"
#include "common/window_logic.h"
#include "config/config_files.h"
#include "config/converter_blocks.h"
#include "devices/connection_manager.h"
#include "link/usb_link.h"
#include "widgets/device_tree_widget.h"

namespace tavview {

namespace {

QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

const QString kIdcFilter =
    QStringLiteral("Tessaro Device Configuration(*.idc);;Tessaro Device Project(*.idp);;All (*)");
const QString kIdpFilter = QStringLiteral("Tessaro Device Project(*.idp);;All (*)");

}  // namespace

// ---- confirmation ---------------------------------------------------------------------------

CDlgConfigChanges::CDlgConfigChanges(const std::vector<tav::ConfigChange>& changes,
                                     const QString& question, bool canWrite, QWidget* parent)
    : QDialog(parent) {
    // One read-only row per change. With canWrite the dialog offers a write (accept) and cancel;
    // otherwise only Close, which rejects. exec therefore returns Accepted only when writing was
    // chosen.
    setObjectName(QStringLiteral("CDlgConfigChanges"));
    setWindowTitle(QStringLiteral("Konfiguration - Änderungen"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(question, this));
    m_table = new QTableWidget(static_cast<int>(changes.size()), 5, this);
    m_table->setHorizontalHeaderLabels({QStringLiteral("Controller"), QStringLiteral("Struktur"),
                                        QStringLiteral("Parameter"), QStringLiteral("Alter Wert"),
                                        QStringLiteral("Neuer Wert")});
    m_table->verticalHeader()->setVisible(false);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->horizontalHeader()->setStretchLastSection(true);
    for (int r = 0; r < static_cast<int>(changes.size()); ++r) {
        const auto& c = changes[size_t(r)];
        // The controller id is padded to two hex digits, for example 5 becomes "0x05".
        const QString cells[5] = {QStringLiteral("0x%1").arg(c.cid, 2, 16, QLatin1Char('0')),
                                  qs(c.structure), qs(c.parameter), qs(c.before), qs(c.after)};
        for (int k = 0; k < 5; ++k) m_table->setItem(r, k, new QTableWidgetItem(cells[k]));
    }
    m_table->resizeColumnsToContents();
    layout->addWidget(m_table);
    auto* buttons = new QDialogButtonBox(this);
    if (canWrite) {
        auto* write = buttons->addButton(QStringLiteral("Schreiben"), QDialogButtonBox::AcceptRole);
        write->setObjectName(QStringLiteral("writeButton"));
        buttons->addButton(QStringLiteral("Abbrechen"), QDialogButtonBox::RejectRole);
    } else {
        buttons->addButton(QDialogButtonBox::Close);
    }
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    resize(720, 360);
}

// ---- commands -------------------------------------------------------------------------------

CConfigCommands::CConfigCommands(CMainFrame& frame, CConfigDocument& doc, EventBridge& events,
                                 tav::Ui& ui)
    : QObject(&frame), m_frame(frame), m_doc(doc), m_ui(ui) {
    // m_doc.write calls this before writing and writes only when it returns true. The question
    // differs between a permanent write and one valid until restart.
    m_confirm = [this](const std::vector<tav::ConfigChange>& changes, bool permanent) {
        const QString q = permanent ? QStringLiteral(
                                          "Diese Änderungen dauerhaft in das Gerät schreiben? Das "
                                          "Gerät startet danach neu.")
                                    : QStringLiteral(
                                          "Diese Änderungen in das Gerät schreiben (gültig bis zum "
                                          "nächsten Neustart)?");
        CDlgConfigChanges dlg(changes, q, true, &m_frame);
        return dlg.exec() == QDialog::Accepted;
    };
    // The file prompts of these commands go through this member, so every open and save dialog is
    // made in one place.
    askFile = [this](const QString& title, const QString& filter, bool save) {
        return save ? QFileDialog::getSaveFileName(&m_frame, title, {}, filter)
                    : QFileDialog::getOpenFileName(&m_frame, title, {}, filter);
    };

    struct Item {
        int id;
        const char* label;
    };
    // An entry with a null label stands for a separator. Each entry's id becomes the action's data
    // and the argument passed to runCommand.
    const Item items[] = {
        {cmd::KonfigBisNeustart, "Konfiguration Speichern im Gerät [bis Neustart]"},
        {cmd::KonfigDauerhaft, "Konfiguration Speichern im Gerät [Dauerhaft]"},
        {cmd::KonfigAenderungen, "Änderungen anzeigen..."},
        {0, nullptr},
        {cmd::KonfigSpeichernPc, "Konfiguration auf dem PC speichern..."},
        {cmd::KonfigLadenPc, "Konfiguration vom PC laden..."},
        {cmd::KonfigStandard, "Standard-Konfiguration laden ..."},
        {cmd::KonfigBeschreibung, "Konfiguration der Beschreibungsdatei laden"},
        {cmd::KonfigVergleichen, "Mit Konfigurationsdatei vergleichen..."},
        {0, nullptr},
    };
    m_menu = new QMenu(QStringLiteral("&Konfiguration"), &m_frame);
    m_menu->setObjectName(QStringLiteral("configMenu"));
    // Before "Extras", as the device commands come first.
    const auto menus = m_frame.menuBar()->actions();
    // When the menu bar has two or fewer actions, the null before-action makes insertMenu append
    // the menu at the end.
    m_frame.menuBar()->insertMenu(menus.size() > 2 ? menus[2] : nullptr, m_menu);
    for (const auto& it : items) {
        if (!it.label) {
            m_menu->addSeparator();
            continue;
        }
        auto* a = m_menu->addAction(QString::fromUtf8(it.label));
        a->setData(it.id);
        const int id = it.id;
        connect(a, &QAction::triggered, this, [this, id] { runCommand(id); });
        // The same action object is registered on the device tree, so its one triggered connection
        // serves both places.
        m_frame.deviceTree()->addAction(a);
    }
    m_recent = m_menu->addMenu(QStringLiteral("Letzte Konfigurationen"));
    rebuildRecent();
    // The frame's factory-reset action, when it exists, moves into this menu and routes through
    // runCommand under its window command id, which the switch handles.
    if (auto* reset = m_frame.action(tav::window::cmd::Werkseinstellung)) {
        reset->setEnabled(true);
        m_menu->addSeparator();
        m_menu->addAction(reset);
        connect(reset, &QAction::triggered, this,
                [this] { runCommand(tav::window::cmd::Werkseinstellung); });
    }

    // The frame asks the document which structures to show under each controller row.
    m_frame.setStructureLookup([this](const tav::DeviceRecord& d, const tav::ControllerRecord& c) {
        return m_doc.treeStructures(d, c);
    });
    connect(m_frame.deviceTree(), &QTreeWidget::currentItemChanged, this,
            &CConfigCommands::selectionChanged);
    connect(&m_doc, &CConfigDocument::structureChanged, this, &CConfigCommands::relabelTree);
    connect(&m_doc, &CConfigDocument::configurationReplaced, this, [this] {
        relabelTree();
        reloadView();
    });
    // Only DeviceListChanged is acted on: the document drops its data for devices that have gone.
    connect(&events, &EventBridge::event, this, [this](quint32 id, quint64, qint64) {
        if (id == tav::event::DeviceListChanged) m_doc.dropVanished();
    });
}

std::optional<StructureKey> CConfigCommands::keyOf(const QTreeWidgetItem* item) const {
    // Only rows at least two levels deep, structure rows under a controller under a top-level row,
    // can resolve to a key.
    if (!item || !item->parent() || !item->parent()->parent()) return std::nullopt;
    const uint32_t data = item->data(0, Qt::UserRole).toUInt();
    // The controller's position among the rows of its device.
    const QTreeWidgetItem* controller = item->parent();
    const QTreeWidgetItem* root = controller->parent();
    const uint32_t device = data >> 16;
    int ordinal = 0;
    // Example: the root's rows are A (device 1), B (device 2) and C (device 1). A structure under
    // C gets ordinal 1, because only A, an earlier row of the same device, is counted.
    for (int i = 0; i < root->childCount() && root->child(i) != controller; ++i)
        if ((root->child(i)->data(0, Qt::UserRole).toUInt() >> 16) == device) ++ordinal;
    // While a recording's configuration is shown, keys resolve against it rather than against
    // connected devices.
    if (auto offline = m_frame.offlineConfig())
        return m_doc.resolveOffline(std::move(offline), data, ordinal);
    return m_doc.resolve(data, ordinal);
}

std::optional<StructureKey> CConfigCommands::selectedKey() const {
    return keyOf(m_frame.deviceTree()->currentItem());
}

std::optional<uint32_t> CConfigCommands::selectedPort() const {
    const auto* item = m_frame.deviceTree()->currentItem();
    if (!item || !item->parent()) return std::nullopt;
    // A recording's configuration belongs to no connected device: nothing to write or save.
    if (m_frame.offlineConfig()) return std::nullopt;
    // The port comes from the selected row's user data. The root row, with no parent, gives no
    // port.
    return m_doc.portOfRow(item->data(0, Qt::UserRole).toUInt());
}

void CConfigCommands::selectionChanged() {
    // A new view is made for every selection change. A structure view's label change is written to
    // the current tree row.
    auto* view = CreateConfigView(m_doc, selectedKey());
    if (auto* sv = qobject_cast<CConfigStructureView*>(view)) {
        connect(sv, &CConfigStructureView::labelChanged, this, [this](const QString& label) {
            if (auto* item = m_frame.deviceTree()->currentItem()) item->setText(0, label);
        });
    }
    m_frame.setRightView(view);
}

void CConfigCommands::relabelTree() {
    auto* tree = m_frame.deviceTree();
    // Only the first top-level item is walked. Its grandchildren are relabelled when keyOf
    // resolves them.
    if (!tree->topLevelItemCount()) return;
    auto* root = tree->topLevelItem(0);
    for (int i = 0; i < root->childCount(); ++i)
        for (int k = 0; k < root->child(i)->childCount(); ++k) {
            auto* item = root->child(i)->child(k);
            if (const auto key = keyOf(item)) item->setText(0, qs(m_doc.label(*key)));
        }
}

void CConfigCommands::reloadView() {
    if (auto* sv = qobject_cast<CConfigStructureView*>(m_frame.rightView())) sv->reload();
}

void CConfigCommands::rebuildRecent() {
    m_recent->clear();
    const auto files = m_doc.recentFiles();
    for (size_t i = 0; i < files.size(); ++i) {
        auto* a = m_recent->addAction(QStringLiteral("&%1 %2").arg(i + 1).arg(qs(files[i])));
        // The id is KonfigRecentFirst plus the index, which runCommand's default branch turns back
        // into an index. The submenu is disabled when the list is empty.
        const int id = cmd::KonfigRecentFirst + static_cast<int>(i);
        connect(a, &QAction::triggered, this, [this, id] { runCommand(id); });
    }
    m_recent->setEnabled(!files.empty());
}

bool CConfigCommands::needDevice(std::optional<uint32_t>& port) {
    port = selectedPort();
    if (!port) {
        // The root row (selected after every rebuild) or nothing: with a single device the
        // command can only mean that one; otherwise the user is told what to select.
        std::vector<uint32_t> ports;
        for (const auto& d : m_frame.model().snapshot())
            if (m_doc.edited(d.port)) ports.push_back(d.port);
        // Example: with two connected devices that both have a configuration read and no device
        // row selected, the user is asked to select one. With exactly one, that device is used.
        if (ports.size() == 1) {
            port = ports.front();
        } else {
            m_ui.message(ports.empty() ? kNoConfiguredDeviceText : kSelectDeviceRowText,
                         "Konfiguration", tav::Icon::Information);
            return false;
        }
    }
    // Even a selected port must have a configuration read, or the command stops with a message.
    if (m_doc.edited(*port)) return true;
    m_ui.message(kNoConfigurationReadText, "Konfiguration", tav::Icon::Information);
    return false;
}

bool CConfigCommands::loadIntoConverter() {
    const auto port = selectedPort();
    if (!port) return false;
    auto& manager = m_frame.manager();
    for (size_t i = 0; i < manager.connectionCount(); ++i) {
        auto& record = manager.connection(i);
        // Only a single-byte-protocol connection on the selected port counts as a converter.
        // Otherwise false is returned and runCommand falls back to loading into the document.
        if (record.m_nPort != *port || record.m_Protocol != tav::kProtocolSingleByte) continue;
        const QString f = askFile(QStringLiteral("Tessaro Device Configuration open under ..."),
                                  kIdcFilter, false);
        // Once a converter is found, true is returned on cancel and on error too, so no document
        // load follows.
        if (f.isEmpty()) return true;
        std::string error;
        auto file = tav::BlocksFromSingleDeviceFile(f.toStdString(), error);
        if (!file) {
            m_ui.message(error, {}, tav::Icon::Stop);
            return true;
        }
        // The search writes queued blocks at its next poll of the converter.
        record.queueBlocks(std::move(file->blocks));
        m_ui.message(
            "Die Konfiguration wird in den Konverter geschrieben. Ein Konverter kann seine "
            "Konfiguration nicht zurücksenden; sie kann daher nicht zurückgelesen werden.",
            {}, tav::Icon::Information);
        return true;
    }
    return false;
}

void CConfigCommands::runCommand(int id) {
    // Loading from the PC goes to a converter on the selected port first. Every other path needs a
    // port with a configuration read.
    if (id == cmd::KonfigLadenPc && loadIntoConverter()) return;
    std::optional<uint32_t> port;
    if (!needDevice(port)) return;
    auto& ui = m_ui;
    switch (id) {
        case cmd::KonfigBisNeustart:
        case cmd::KonfigDauerhaft:
            // The frame's write-all setting and m_confirm are passed on; the document decides what
            // to write and asks through m_confirm.
            m_doc.write(*port, id == cmd::KonfigDauerhaft, m_frame.writeAll(), m_confirm);
            break;
        case cmd::KonfigAenderungen: {
            CDlgConfigChanges dlg(m_doc.changes(*port),
                                  QStringLiteral("Geänderte Werte gegenüber dem Gerät:"), false,
                                  &m_frame);
            dlg.exec();
            break;
        }
        case cmd::KonfigSpeichernPc: {
            const QString f = askFile(QStringLiteral("Tessaro Device Configuration save under ..."),
                                      kIdcFilter, true);
            if (f.isEmpty()) return;
            // ".idc" is appended unless the name already ends in ".idc" or ".idp". For example,
            // "cfg" becomes "cfg.idc" and "cfg.idp" stays as it is.
            m_doc.save(*port,
                       f.endsWith(QStringLiteral(".idc")) || f.endsWith(QStringLiteral(".idp"))
                           ? f.toStdString()
                           : (f + QStringLiteral(".idc")).toStdString());
            rebuildRecent();
            break;
        }
        case cmd::KonfigLadenPc: {
            const QString f = askFile(QStringLiteral("Tessaro Device Configuration open under ..."),
                                      kIdcFilter, false);
            if (f.isEmpty()) return;
            m_doc.load(*port, f.toStdString());
            rebuildRecent();
            break;
        }
        case cmd::KonfigStandard: {
            const QString f =
                askFile(QStringLiteral("Standard-Konfiguration laden ..."), kIdpFilter, false);
            if (f.isEmpty()) return;
            m_doc.loadStandard(*port, f.toStdString());
            break;
        }
        case cmd::KonfigBeschreibung:
            m_doc.loadTableConfiguration(*port);
            break;
        case cmd::KonfigVergleichen: {
            const QString f =
                askFile(QStringLiteral("Konfiguration vergleichen mit ..."), kIdcFilter, false);
            if (f.isEmpty()) return;
            // The file is loaded over a copy of the edited configuration, so the document is left
            // untouched and the diff compares view against file.
            tav::DeviceConfig file = *m_doc.edited(*port);
            if (!tav::LoadConfigurationFile(file, f.toStdString(), &ui)) return;
            CDlgConfigChanges dlg(
                tav::DiffConfigurations(*m_doc.edited(*port), file),
                QStringLiteral("Unterschiede zwischen der Ansicht und ") + f + QStringLiteral(":"),
                false, &m_frame);
            dlg.exec();
            break;
        }
        case tav::window::cmd::Werkseinstellung: {
            const auto key = selectedKey();
            const auto* d = m_doc.edited(*port);
            // Without a selected structure, the device's first controller is used. If there is no
            // controller either, cid stays 0.
            uint8_t cid = key ? key->cid : 0;
            if (!key && d && !d->controllers.empty()) cid = d->controllers.front().cid;
            m_doc.factoryReset(*port, cid);
            break;
        }
        default:
            // Up to 16 recent entries are accepted. The index is checked again against the current
            // list before loading.
            if (id >= cmd::KonfigRecentFirst && id < cmd::KonfigRecentFirst + 16) {
                const auto files = m_doc.recentFiles();
                const size_t i = size_t(id - cmd::KonfigRecentFirst);
                if (i < files.size()) m_doc.load(*port, files[i]);
                rebuildRecent();
            }
            break;
    }
}

// ---- bundle dialog --------------------------------------------------------------------------

CDlgMakeIMT::CDlgMakeIMT(tav::Ui& ui, const QString& bundle, QWidget* parent)
    : QDialog(parent), m_ui(ui) {
    setObjectName(QStringLiteral("CDlgMakeIMT"));
    // The state from OpenMakeImt decides the layout: a table of the bundle's entries to unpack, or
    // fields to create a bundle.
    m_state = tav::OpenMakeImt(ui, bundle.toStdString());
    setWindowTitle(qs(m_state.title));
    auto* layout = new QVBoxLayout(this);
    auto* status = new QLabel(this);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    if (m_state.mode == tav::MakeImtState::Mode::Unpack) {
        auto* table = new QTableWidget(static_cast<int>(m_state.rows.size()), 3, this);
        table->setHorizontalHeaderLabels(
            {QStringLiteral("Filename"), QStringLiteral("Size"), QStringLiteral("Date")});
        table->verticalHeader()->setVisible(false);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        for (int r = 0; r < static_cast<int>(m_state.rows.size()); ++r) {
            const auto& row = m_state.rows[size_t(r)];
            table->setItem(r, 0, new QTableWidgetItem(qs(row.fileName)));
            table->setItem(r, 1, new QTableWidgetItem(qs(row.size)));
            table->setItem(r, 2, new QTableWidgetItem(qs(row.date)));
        }
        table->resizeColumnsToContents();
        layout->addWidget(table);
        auto* onlyTxt = new QCheckBox(qs(tav::kOnlyTxtCaption), this);
        layout->addWidget(onlyTxt);
        auto* unzip = buttons->addButton(QStringLiteral("UnZip..."), QDialogButtonBox::ActionRole);
        // UnZip stays disabled when opening the bundle reported an error, and that error is shown
        // in the status label.
        unzip->setEnabled(m_state.error.empty());
        connect(unzip, &QPushButton::clicked, this, [this, onlyTxt] {
            const QString dir = QFileDialog::getExistingDirectory(this, QStringLiteral("UnZip"));
            if (dir.isEmpty()) return;
            m_state.onlyTxt = onlyTxt->isChecked();
            tav::MakeImtUnpack(m_ui, m_state, dir.toStdString());
        });
        if (!m_state.error.empty()) status->setText(qs(m_state.error));
    } else {
        auto* row = new QHBoxLayout;
        row->addWidget(new QLabel(QStringLiteral("Release:"), this));
        auto* release = new QLineEdit(qs(m_state.releaseText), this);
        release->setObjectName(QStringLiteral("releaseEdit"));
        row->addWidget(release);
        auto* name = new QLabel(qs(m_state.bundleName), this);
        row->addWidget(name);
        layout->addLayout(row);
        auto* files = new QLabel(this);
        files->setWordWrap(true);
        layout->addWidget(files);
        // Every edit of the release updates the state and shows the bundle name that results from
        // it.
        connect(release, &QLineEdit::textChanged, this, [this, name](const QString& t) {
            tav::SetMakeImtRelease(m_state, t.toStdString());
            name->setText(qs(m_state.bundleName));
        });
        auto* folder =
            buttons->addButton(qs(tav::kSearchFolderCaption), QDialogButtonBox::ActionRole);
        connect(folder, &QPushButton::clicked, this, [this, files] {
            const QString dir =
                QFileDialog::getExistingDirectory(this, qs(tav::kSearchFolderCaption));
            if (dir.isEmpty()) return;
            tav::SetMakeImtFolder(m_state, dir.toStdString());
            QStringList names;
            for (const auto& f : m_state.files) names << qs(f.filename().string());
            files->setText(names.join(QStringLiteral(", ")));
        });
        auto* create =
            buttons->addButton(QStringLiteral("Erstellen"), QDialogButtonBox::ActionRole);
        connect(create, &QPushButton::clicked, this, [this] {
            // The dialog closes only when creation succeeds. On failure it stays open for another
            // try.
            if (tav::MakeImtCreate(m_ui, m_state)) accept();
        });
    }
    layout->addWidget(status);
    layout->addWidget(buttons);
    resize(560, 380);
}

// Serial ports come first, in manager order, then USB ports. USB ports are numbered 0, 1, ... by
// their order among USB connections, not by connection index.
std::vector<tav::KonfigPort> KonfigPortsOf(tav::ConnectionManager& manager) {
    std::vector<tav::KonfigPort> serial, usb;
    for (size_t i = 0; i < manager.connectionCount(); ++i) {
        const auto& r = manager.connection(i);
        if (r.isUsbConnection())
            usb.push_back(tav::KonfigUsbPort(uint32_t(usb.size())));
        else
            serial.push_back(tav::KonfigSerialPort(r.m_nPort, r.m_Device, r.m_Description));
    }
    serial.insert(serial.end(), usb.begin(), usb.end());
    return serial;
}

void installConfigCommandLine(FrameHooks& hooks, CMainFrame*& frame, tav::Ui& ui,
                              tav::CKonfigTool::UsbFactory konfigUsb) {
    if (!konfigUsb) {
        auto& profile = tav::Profile::global();
        // Without a given factory, the USB ids come from the profile's USB section, with these
        // defaults when the keys are missing.
        const int vid = profile.getInt("USB", "VendorId", 0x0547);
        const int pid = profile.getInt("USB", "ProductId", 0x1002);
        konfigUsb = [vid, pid] {
            return tav::makeLibusbPipes(static_cast<uint16_t>(vid), static_cast<uint16_t>(pid));
        };
    }
    auto previous = hooks.commandLine;
    // frame is captured by reference, so each call sees the current pointer. Until a window
    // exists, and for other actions, the previous hook is asked.
    hooks.commandLine = [previous, &frame, &ui, konfigUsb](tav::startup::ArgumentAction action,
                                                           const std::string& argument) {
        using A = tav::startup::ArgumentAction;
        if ((action != A::Bundle && action != A::Zip && action != A::Konfig) || !frame)
            return previous ? previous(action, argument) : false;
        CMainFrame* f = frame;
        if (action == A::Konfig) {
            // The search waits in this action, so the tool has the ports to itself.
            int result = QDialog::Rejected;
            // BlockingQueuedConnection runs the dialog on the window's thread and waits for it.
            // That is why capturing result and ui by reference is sound, and why this hook must
            // run on another thread, where it does not deadlock.
            QMetaObject::invokeMethod(
                f,
                [f, &ui, &result, konfigUsb] {
                    CDlgKonfigReadWrite dlg(KonfigPortsOf(f->manager()), ui, f->writeAll(),
                                            konfigUsb, f);
                    result = dlg.exec();
                },
                Qt::BlockingQueuedConnection);
            // Returning false lets the search continue. A rejected dialog queues the window's
            // close, and the action counts as handled.
            if (result == QDialog::Accepted) return false;  // the search goes on
            QMetaObject::invokeMethod(f, &QWidget::close, Qt::QueuedConnection);
            return true;
        }
        // The dialog is modal on the window's thread; the search waits for it.
        QMetaObject::invokeMethod(
            f,
            [f, &ui, action, argument] {
                CDlgMakeIMT dlg(
                    ui, action == A::Bundle ? QString::fromStdString(argument) : QString(), f);
                dlg.exec();
            },
            Qt::BlockingQueuedConnection);
        // Then the program ends.
        QMetaObject::invokeMethod(f, &QWidget::close, Qt::QueuedConnection);
        // Gives the window's thread time to handle the queued close before the hook reports the
        // action as handled.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return true;
    };
}

}  // namespace tavview
