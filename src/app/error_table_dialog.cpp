/*
 * Shows a device's error table in a list widget. ReadErrorTable fetches the records on a
 * CReadingThread, setRecords stores them, fillList turns them into described rows and list items,
 * and followCursor selects the row the cursor toggle asks for. m_rows is both what the list shows
 * and what ExportErrorTable writes, so an export always matches the last fill. Reading and
 * deleting share m_thread: each returns at once while it runs, and each empties the shown records
 * before its worker starts. The worker pauses the connection manager and only touches the device
 * when WorkerStandsStill reports that the pause took hold.
 */
#include "app/error_table_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QToolBar>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <memory>

#include "app/display_dialog.h"
#include "common/paths.h"
#include "common/ui.h"
#include "devices/connection_manager.h"

namespace tavview {

namespace {

// Converts with the string's explicit length, so embedded null bytes are kept instead of ending
// the text.
QString qs(const std::string& s) {
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

}  // namespace

CDlgDisplay_ErrorTable::CDlgDisplay_ErrorTable(tav::ConnectionManager& manager,
                                               tav::Profile& profile, tav::Ui& ui, QWidget* parent)
    : QWidget(parent),
      m_manager(manager),
      m_ui(ui),
      m_cursor(profile, tav::window::kSectionErrorTable) {
    auto* layout = new QVBoxLayout(this);
    auto* tools = new QToolBar(this);
    m_follow = tools->addAction(QStringLiteral("Cursor folgt dem letzten Eintrag"));
    m_follow->setCheckable(true);
    // The toggle starts from m_cursor, which is bound to the profile's error-table section;
    // toggling writes the new state back and reapplies the cursor at once.
    m_follow->setChecked(m_cursor.on());
    connect(m_follow, &QAction::toggled, this, [this](bool on) {
        m_cursor.set(on);
        followCursor();
    });
    layout->addWidget(tools);
    auto* buttons = new QHBoxLayout;
    auto* read = new QPushButton(QStringLiteral("Fehlertabelle lesen"), this);
    m_export = new QPushButton(QStringLiteral("Export CSV..."), this);
    auto* del = new QPushButton(QStringLiteral("Fehler löschen"), this);
    for (auto* b : {read, m_export, del}) buttons->addWidget(b);
    buttons->addStretch();
    layout->addLayout(buttons);
    // Widths pair with the headers in order; fillList fills the six columns in the same order.
    m_list =
        MakeDisplayList(this, {"Nr", "Fehlercode", "ID", "Anzahl", "Erstes Mal", "Letztes Mal"},
                        {20, 220, 40, 50, 125, 125});
    layout->addWidget(m_list);
    m_note = new QLabel(this);
    // Stays hidden until a read returns a non-empty note.
    m_note->setVisible(false);
    layout->addWidget(m_note);
    connect(read, &QPushButton::clicked, this, &CDlgDisplay_ErrorTable::ReadErrorTable);
    connect(m_export, &QPushButton::clicked, this, &CDlgDisplay_ErrorTable::ExportErrorTable);
    connect(del, &QPushButton::clicked, this, &CDlgDisplay_ErrorTable::DeleteErrorTable);
}

void CDlgDisplay_ErrorTable::ReadErrorTable() {
    // A click while a read or delete runs is dropped, not queued.
    if (m_thread.running()) return;
    tav::ConnectionRecord* record = UsbRecordOrSay(m_record, m_ui);
    // With no usable record the read stops here, before anything is cleared.
    if (!record) return;
    setRecords({});
    // Shared so that both the worker and the completion hold it; the worker writes it, then the
    // completion moves the records out.
    auto result = std::make_shared<tav::ErrorTableReadResult>();
    tav::ConnectionManager& manager = m_manager;
    tav::Ui& ui = m_ui;
    tav::CancelFlag* cancel = &m_thread.cancel();
    m_thread.start(
        this,
        [result, record, &manager, &ui, cancel] {
            tav::PauseWorker pause(manager);
            // If the pause does not take hold, the result stays default-constructed, so the
            // completion shows an empty list and hides the note.
            if (WorkerStandsStill(pause, &ui))
                *result = tav::ReadErrorTable(*record, &ui, true, cancel);
        },
        [this, result] {
            setRecords(std::move(result->records));
            m_note->setText(qs(result->note));
            m_note->setVisible(!result->note.empty());
        });
}

void CDlgDisplay_ErrorTable::setRecords(std::vector<tav::ErrorRecord> records) {
    m_records = std::move(records);
    fillList();
}

void CDlgDisplay_ErrorTable::fillList() {
    // Loaded on every fill, so each fill uses whatever the program folder holds at that time.
    const auto descriptions = tav::ErrorDescriptions::Load(tav::paths::programFolder());
    m_rows = tav::ErrorTableRows(m_records, descriptions);
    m_list->clear();
    QList<QTreeWidgetItem*> items;
    for (const auto& r : m_rows)
        items.push_back(new QTreeWidgetItem(
            QStringList{qs(r.nr), qs(r.code), qs(r.id), qs(r.count), qs(r.first), qs(r.last)}));
    // Items are collected first and added in one call.
    m_list->addTopLevelItems(items);
    followCursor();
}

void CDlgDisplay_ErrorTable::followCursor() {
    const auto row = m_cursor.rowToSelect(m_list->topLevelItemCount());
    // When rowToSelect gives no row, the current selection is left untouched.
    if (!row) return;
    // Clearing first leaves exactly one selected row, even if other rows were selected.
    m_list->clearSelection();
    auto* item = m_list->topLevelItem(*row);
    m_list->setCurrentItem(item);
    item->setSelected(true);
    m_list->scrollToItem(item);
}

void CDlgDisplay_ErrorTable::ExportErrorTable() {
    ExportWithDialog(
        this, m_ui, QStringLiteral("TAVLG7_Fehlertabelle.csv"),
        [this](const std::string& file, std::string* error) {
            // Writes m_rows, the described rows of the last fill, not the raw records.
            return tav::ExportErrorTable(file, m_rows, error);
        },
        "Fehlertabelle erfolgreich gespeichert.");
}

void CDlgDisplay_ErrorTable::DeleteErrorTable() {
    // The confirmation comes before anything changes; when it is declined, the shown table stays.
    if (m_thread.running() || !AskClearDeviceTable(m_ui)) return;
    // The list is emptied even when the device then turns out to be unreachable.
    setRecords({});
    tav::ConnectionRecord* record = m_record;
    if (!ReachableForClearing(record)) return;
    tav::ConnectionManager& manager = m_manager;
    m_thread.start(
        this,
        [record, &manager, &ui = m_ui] {
            tav::PauseWorker pause(manager);
            if (WorkerStandsStill(pause, &ui)) tav::DeleteErrorTableInDevice(*record);
        },
        [] {});
}

}  // namespace tavview
