// A table of mapping rows whose columns are told apart by their titles, as
// the controller answers them: "No", "TTY Name", "IP Address", "Port", "SSL"
// (and "State" in the mapping table).
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QStringList>

#include <functional>
#include <vector>

#include "TtyPortItem.h"

namespace corvane::gui {

// How a row's live state is shown in the "State" column.
struct StateCell {
    QString text;  // empty: the row is not in effect
    QIcon dot;
};

class MappingTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Tag { MappingTable = 1, InEffectTable = 2 };

    struct Source {
        std::function<const std::vector<TtyPortItem>&()> rows;
        // In-place edit of the cell in column `title`; mapping table only.
        std::function<void(int row, const QString& title, const QString& text)> edit;
        std::function<StateCell(int row)> state;
    };

    MappingTableModel(Tag tag, QStringList titles, Source source, QObject* parent = nullptr);

    QString titleOf(int column) const { return titles_.value(column); }
    int columnOf(const QString& title) const { return static_cast<int>(titles_.indexOf(title)); }

    // The value shown for `title` in `row`; "null" for an unknown title.
    QString cellText(const QString& title, int row) const;

    // Rows were added, removed, reordered or changed.
    void reload();
    // Only the "State" column changed.
    void stateChanged();

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;

private:
    Tag tag_;
    QStringList titles_;
    Source source_;
};

}  // namespace corvane::gui
