// The option tree's date and time editors: opened on bytes that are no valid date or time
// (zeroed or 0xFF fields) they show some valid value; closing them without a change must not
// store that value.
#include <gtest/gtest.h>

#include <QDateEdit>
#include <QSignalSpy>
#include <QTimeEdit>
#include <memory>

#include "widgets/option_tree.h"

namespace {

namespace cfg = tav::config;

struct EditorCase {
    const char* what;
    cfg::Editor editor;
    const char* shown;      // what the row shows for the stored bytes
    const char* changedTo;  // what the user picks; nullptr: nothing
    const char* committed;  // what reaches the owner; nullptr: nothing
};

TEST(OptionTree, DateAndTimeEditorsCommitOnlyWhatTheUserChanged) {
    const EditorCase cases[] = {
        {"zeroed date, untouched", cfg::Editor::Date, "00.00.0000", nullptr, nullptr},
        {"0xFF date, untouched", cfg::Editor::Date, "255.255.65535", nullptr, nullptr},
        {"valid date, untouched", cfg::Editor::Date, "10.03.2025", nullptr, nullptr},
        {"zeroed date, changed", cfg::Editor::Date, "00.00.0000", "02.03.2024", "02.03.2024"},
        {"valid date, changed", cfg::Editor::Date, "10.03.2025", "11.03.2025", "11.03.2025"},
        {"0xFF time, untouched", cfg::Editor::Time, "255:255:255", nullptr, nullptr},
        {"0xFF time, changed", cfg::Editor::Time, "255:255:255", "07:30:00", "07:30:00"},
        {"valid time, untouched", cfg::Editor::Time, "07:30:00", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tavview::COptionTree tree;
        cfg::ConfigRow row;
        row.name = "Wert";
        row.kind = c.editor == cfg::Editor::Date ? cfg::ItemKind::Date : cfg::ItemKind::Time;
        row.hasValue = true;
        row.writable = true;
        row.value = c.shown;
        row.editor = c.editor;
        tree.setRows({row});
        QSignalSpy edited(&tree, &tavview::COptionTree::rowEdited);
        const QModelIndex index = tree.model()->index(0, 1);
        auto* delegate = tree.itemDelegate();
        std::unique_ptr<QWidget> editor(
            delegate->createEditor(tree.viewport(), QStyleOptionViewItem(), index));
        ASSERT_TRUE(editor);
        delegate->setEditorData(editor.get(), index);
        if (c.changedTo) {
            if (auto* date = qobject_cast<QDateEdit*>(editor.get()))
                date->setDate(QDate::fromString(QString::fromUtf8(c.changedTo), "dd.MM.yyyy"));
            if (auto* time = qobject_cast<QTimeEdit*>(editor.get()))
                time->setTime(QTime::fromString(QString::fromUtf8(c.changedTo), "HH:mm:ss"));
        }
        delegate->setModelData(editor.get(), tree.model(), index);
        if (!c.committed) {
            EXPECT_EQ(edited.count(), 0);
            continue;
        }
        ASSERT_EQ(edited.count(), 1);
        EXPECT_EQ(edited.at(0).at(1).toString(), QString::fromUtf8(c.committed));
    }
}

}  // namespace
