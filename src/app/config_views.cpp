/*
 * Builds the right-hand widget for one configuration structure: CreateConfigView picks a tree,
 * grid, hex or empty view from the document's view kind. Each structure view takes a description
 * and copy of the structure's data from the document when it is built, and rebuilds its rows or
 * grid from that copy on every refresh. Every edit goes through a config codec; commitEdit turns
 * the outcome into the status line and, only when the value changed, writes the copy back to the
 * document and announces the new label. On a read-only port every row or cell is locked after each
 * rebuild.
 */
#include "app/config_views.h"

#include <QVBoxLayout>

#include "common/trace.h"
#include "config/config_model.h"
#include "widgets/config_grid.h"
#include "widgets/hex_view.h"
#include "widgets/option_tree.h"

namespace tavview {

namespace cfg = tav::config;

namespace {

QString qs(const std::string& s) {
    // The byte count is passed explicitly, so the text needs no terminating zero and the whole
    // string is converted.
    return QString::fromUtf8(s.data(), static_cast<int>(s.size()));
}

// Set once in the base constructor for read-only ports; the status line shows it until an edit
// result replaces it.
const QString kOfflineStatusText =
    QStringLiteral("Offline: Konfiguration aus der Aufzeichnung, nur zur Ansicht.");

// No row of a read-only view opens an editor or takes a tick.
void lockRows(std::vector<cfg::ConfigRow>& rows) {
    // Recurses into the children so that nested choice rows of the tree are locked as well, not
    // just the top level.
    for (auto& r : rows) {
        r.writable = false;
        lockRows(r.children);
    }
}

}  // namespace

// A label with an opaque base-coloured background, so the empty area is painted like the content
// of the other views.
CTAVlinViewEmpty::CTAVlinViewEmpty(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("CTAVlinViewEmpty"));
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
}

// Only the title goes into the layout here; m_status is created but placed by each subclass after
// its own widget. The lists and the description are read before any subclass builds rows from
// them.
CConfigStructureView::CConfigStructureView(CConfigDocument& doc, StructureKey key, QWidget* parent)
    : QWidget(parent), m_doc(doc), m_key(std::move(key)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("configTitle"));
    QFont f = m_title->font();
    f.setBold(true);
    m_title->setFont(f);
    layout->addWidget(m_title);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("configStatus"));
    m_status->setWordWrap(true);
    m_lists = m_doc.namedValueLists(m_key.port);
    m_doc.describe(m_key, m_structure);
    m_readOnly = CConfigDocument::readOnly(m_key.port);
    // m_readOnly is decided only here, so a view keeps its mode for its whole life.
    if (m_readOnly) m_status->setText(kOfflineStatusText);
}

// Maps a store outcome to the status text. A plain Stored result with nothing invalid or clamped
// leaves the text empty, which clears the previous message. For example, Rejected with the message
// "x" shows "Nicht übernommen: x".
void CConfigStructureView::commitEdit(const cfg::StoreResult& r) {
    QString status;
    switch (r.status) {
        case cfg::StoreResult::ReadOnly:
            status = QStringLiteral("Schreibgeschützt: der Wert wurde nicht geändert.");
            break;
        case cfg::StoreResult::NoValue:
            status = QStringLiteral("Dieser Eintrag hat keinen Wert.");
            break;
        case cfg::StoreResult::Rejected:
            status = QStringLiteral("Nicht übernommen: ") + qs(r.message);
            break;
        case cfg::StoreResult::Stored:
            // An invalid entry is reported before clamping, so when both flags are set the user
            // sees that the minimum was inserted.
            if (r.invalidEntry)
                status = QStringLiteral("Ungültige Eingabe: das Minimum %1 wurde eingesetzt.")
                             .arg(qs(r.shown));
            else if (r.clamped && !r.message.empty())
                status = qs(r.message);
            else if (r.clamped)
                status = QStringLiteral("Auf die Grenze %1 gesetzt.").arg(qs(r.shown));
            break;
    }
    m_status->setText(status);
    // Only a real change reaches the document: the whole data copy is committed and the label is
    // read again, so the modification mark follows.
    if (r.changed) {
        m_doc.commit(m_key, m_structure.data);
        emit labelChanged(qs(m_doc.label(m_key)));
    }
}

// ---- option tree ----------------------------------------------------------------------------

CTAVlinViewTreeOption2::CTAVlinViewTreeOption2(CConfigDocument& doc, StructureKey key,
                                               QWidget* parent)
    : CConfigStructureView(doc, std::move(key), parent) {
    setObjectName(QStringLiteral("CTAVlinViewTreeOption2"));
    m_tree = new COptionTree(this);
    m_tree->setNamedValueLists(m_lists);
    layout()->addWidget(m_tree);
    layout()->addWidget(m_status);
    connect(m_tree, &COptionTree::rowEdited, this, &CTAVlinViewTreeOption2::edited);
    connect(m_tree, &COptionTree::choiceToggled, this, &CTAVlinViewTreeOption2::toggled);
    connect(m_tree, &COptionTree::choiceSelected, this, &CTAVlinViewTreeOption2::selected);
    refresh();
}

void CTAVlinViewTreeOption2::refresh() {
    // The controller id is shown in upper-case hex padded to two digits: cid 10 gives "0A", while
    // 0x1F5 stays "1F5", because rightJustified does not cut longer text.
    m_title->setText(
        qs(cfg::Latin1ToUtf8(m_structure.displayName())) +
        QStringLiteral("  (Controller 0x%1)")
            .arg(QString::number(m_key.cid, 16).toUpper().rightJustified(2, QLatin1Char('0'))));
    m_rows = cfg::BuildRows(m_structure, m_lists, m_doc.referenceData(m_key));
    // Locking after every build matters, because BuildRows makes fresh rows each time.
    if (m_readOnly) lockRows(m_rows);
    m_tree->setRows(m_rows);
}

void CTAVlinViewTreeOption2::reload() {
    // Replaces the local copy with the document's current description and data, then rebuilds.
    m_doc.describe(m_key, m_structure);
    refresh();
}

void CTAVlinViewTreeOption2::edited(int row, const QString& text) {
    if (m_readOnly) return;
    // Rows without a parameter take no edit; the index comes from the tree and is checked against
    // the current row list.
    if (row < 0 || size_t(row) >= m_rows.size() || !m_rows[size_t(row)].parameter) return;
    // Kept in m_last so lastStore() can report the outcome afterwards.
    m_last =
        cfg::StoreRow(m_structure, *m_rows[size_t(row)].parameter, text.toStdString(), m_lists);
    commitEdit(m_last);
    // Rebuilding replaces m_rows, so the tree shows the value as stored (for example a clamped
    // one) and old row indices stop being valid.
    refresh();
}

void CTAVlinViewTreeOption2::toggled(int row, int choice, bool ticked) {
    if (m_readOnly) return;
    if (row < 0 || size_t(row) >= m_rows.size() || !m_rows[size_t(row)].parameter) return;
    m_last = cfg::StoreCheck(m_structure, *m_rows[size_t(row)].parameter, size_t(choice), ticked);
    commitEdit(m_last);
    refresh();
}

void CTAVlinViewTreeOption2::selected(int row, int choice) {
    if (m_readOnly) return;
    if (row < 0 || size_t(row) >= m_rows.size() || !m_rows[size_t(row)].parameter) return;
    const auto& r = m_rows[size_t(row)];
    if (choice < 0 || size_t(choice) >= r.children.size()) return;
    // The choice whose text equals the selected one; nothing for write-protected rows.
    if (!r.writable) return;
    // The chosen child's name goes through the same text path as a typed value.
    m_last = cfg::StoreRow(m_structure, *r.parameter, r.children[size_t(choice)].name, m_lists);
    commitEdit(m_last);
    refresh();
}

// ---- grid -----------------------------------------------------------------------------------

CTAVlinViewTreeOption2Grid::CTAVlinViewTreeOption2Grid(CConfigDocument& doc, StructureKey key,
                                                       QWidget* parent)
    : CConfigStructureView(doc, std::move(key), parent) {
    setObjectName(QStringLiteral("CTAVlinViewTreeOption2Grid"));
    m_grid = new CConfigGrid(this);
    layout()->addWidget(m_grid);
    layout()->addWidget(m_status);
    connect(m_grid, &CConfigGrid::cellEntered, this, [this](int record, int column) {
        cfg::ReadCell(m_structure, size_t(record), size_t(column), m_lists);
    });
    connect(m_grid, &CConfigGrid::cellEdited, this,
            [this](int record, int column, const QString& text) {
                // Checked here too, although locked cells should not open an editor.
                if (m_readOnly) return;
                const auto r = cfg::StoreCell(m_structure, size_t(record), size_t(column),
                                              text.toStdString(), m_lists);
                // The status and the document are updated at once; only the rebuild of the grid
                // waits.
                commitEdit(r);
                // Queued: the grid is still inside its item's change when this runs.
                QMetaObject::invokeMethod(this, &CTAVlinViewTreeOption2Grid::refresh,
                                          Qt::QueuedConnection);
            });
    refresh();
}

void CTAVlinViewTreeOption2Grid::refresh() {
    m_title->setText(qs(cfg::Latin1ToUtf8(m_structure.displayName())));
    // Unlike the tree, the grid also gets the port's device name.
    auto grid = cfg::BuildGrid(m_structure, m_lists, m_doc.deviceName(m_key.port),
                               m_doc.referenceData(m_key));
    // Every cell of every rebuilt grid is locked again for read-only ports.
    if (m_readOnly)
        for (auto& row : grid.rows)
            for (auto& cell : row) cell.editable = false;
    m_grid->setGrid(grid);
}

void CTAVlinViewTreeOption2Grid::reload() {
    m_doc.describe(m_key, m_structure);
    refresh();
}

// ---- hex ------------------------------------------------------------------------------------

CTAVlinViewHexForm::CTAVlinViewHexForm(CConfigDocument& doc, StructureKey key, QWidget* parent)
    : CConfigStructureView(doc, std::move(key), parent) {
    setObjectName(QStringLiteral("CTAVlinViewHexForm"));
    m_hex = new CHexView(this);
    layout()->addWidget(m_hex);
    // The hex view has no refresh of its own; reload fills the title and the lines straight from
    // the document.
    reload();
}

void CTAVlinViewHexForm::reload() {
    // The structure may be missing; then the title says 0 bytes and the view gets no lines.
    const auto* s = m_doc.structure(m_key);
    m_title->setText(
        qs(m_key.name) +
        QStringLiteral("  (%1 Bytes, ohne Beschreibung)").arg(s ? qulonglong(s->data.size()) : 0));
    m_hex->setLines(s ? cfg::HexLines(s->data) : std::vector<std::string>{});
}

// Returns a widget without a parent; the caller takes ownership. No key and the Empty kind both
// give an empty view.
QWidget* CreateConfigView(CConfigDocument& doc, const std::optional<StructureKey>& key) {
    if (!key) return new CTAVlinViewEmpty;
    switch (doc.viewKind(*key)) {
        case cfg::ViewKind::Tree:
            return new CTAVlinViewTreeOption2(doc, *key);
        case cfg::ViewKind::Grid:
            return new CTAVlinViewTreeOption2Grid(doc, *key);
        case cfg::ViewKind::Hex:
            return new CTAVlinViewHexForm(doc, *key);
        case cfg::ViewKind::Empty:
            break;
    }
    // Also reached for any kind the switch does not return from.
    return new CTAVlinViewEmpty;
}

}  // namespace tavview
