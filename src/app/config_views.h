#pragma once
// The right-hand configuration views: the option tree of a described structure, the grid of a
// table structure, the raw bytes of an undescribed one, and the empty view. Each holds the
// structure's description with a copy of its data; every edit goes through the codecs and is
// committed to the document, which keeps the modification marks.
#include <QLabel>
#include <QWidget>

#include "app/config_document.h"

namespace tavview {

class COptionTree;
class CConfigGrid;
class CHexView;

class CTAVlinViewEmpty final : public QLabel {
    Q_OBJECT
public:
    explicit CTAVlinViewEmpty(QWidget* parent = nullptr);
};

// Base of the views that show one structure.
class CConfigStructureView : public QWidget {
    Q_OBJECT
public:
    CConfigStructureView(CConfigDocument& doc, StructureKey key, QWidget* parent);
    const StructureKey& key() const { return m_key; }
    // Shows the document's bytes again (after a load or a write).
    virtual void reload() = 0;

signals:
    // The structure's device-tree label changed ("*" came or went).
    void labelChanged(const QString& label);

protected:
    void commitEdit(const tav::config::StoreResult& r);
    CConfigDocument& m_doc;
    StructureKey m_key;
    bool m_readOnly = false;  // a recording's configuration: shown, not edited
    tav::config::ConfigStructure m_structure;
    tav::config::NamedValueLists m_lists;
    QLabel* m_title = nullptr;
    QLabel* m_status = nullptr;
};

class CTAVlinViewTreeOption2 final : public CConfigStructureView {
    Q_OBJECT
public:
    CTAVlinViewTreeOption2(CConfigDocument& doc, StructureKey key, QWidget* parent = nullptr);
    COptionTree* tree() const { return m_tree; }
    void reload() override;
    // The last store's outcome, as the status line shows it.
    const tav::config::StoreResult& lastStore() const { return m_last; }

private:
    void edited(int row, const QString& text);
    void toggled(int row, int choice, bool ticked);
    void selected(int row, int choice);
    void refresh();
    COptionTree* m_tree = nullptr;
    std::vector<tav::config::ConfigRow> m_rows;
    tav::config::StoreResult m_last;
};

class CTAVlinViewTreeOption2Grid final : public CConfigStructureView {
    Q_OBJECT
public:
    CTAVlinViewTreeOption2Grid(CConfigDocument& doc, StructureKey key, QWidget* parent = nullptr);
    CConfigGrid* grid() const { return m_grid; }
    void reload() override;

private:
    void refresh();
    CConfigGrid* m_grid = nullptr;
};

class CTAVlinViewHexForm final : public CConfigStructureView {
    Q_OBJECT
public:
    CTAVlinViewHexForm(CConfigDocument& doc, StructureKey key, QWidget* parent = nullptr);
    CHexView* hex() const { return m_hex; }
    void reload() override;

private:
    CHexView* m_hex = nullptr;
};

// The view for a selected structure (CTAVlinViewEmpty when there is none to show).
QWidget* CreateConfigView(CConfigDocument& doc, const std::optional<StructureKey>& key);

}  // namespace tavview
