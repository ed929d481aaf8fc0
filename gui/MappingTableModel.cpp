/*
 * Presents the rows of a Source as a table whose columns are chosen by title, for two kinds of
 * table told apart by tag_. Only the MappingTable kind is editable. Its edits go to source_.edit,
 * and the controller reloads afterwards. stateChanged repaints just the State column, whose text
 * and dot come from source_.state.
 */
#include "MappingTableModel.h"

#include "UiHelpers.h"

namespace corvane::gui {

MappingTableModel::MappingTableModel(Tag tag, QStringList titles, Source source, QObject* parent)
    : QAbstractTableModel(parent), tag_(tag), titles_(std::move(titles)), source_(std::move(source)) {}

QString MappingTableModel::cellText(const QString& title, int row) const {
    const auto& rows = source_.rows();
    if (row < 0 || static_cast<size_t>(row) >= rows.size()) return {};
    const TtyPortItem& item = rows[static_cast<size_t>(row)];
    // "No" counts from 1: row 0 shows "1".
    if (title == "No") return QString::number(row + 1);
    if (title == "TTY Name") return QString::fromStdString(item.ttyName);
    if (title == "IP Address") return QString::fromStdString(item.ttyIp);
    if (title == "Port") return QString::number(item.ttyPort);
    if (title == "SSL")
        return tag_ == MappingTable ? QString::number(item.ttySSL) : QString::fromStdString(sslModeText(item.ttySSL));
    // Without a state callback, a State column shows "null".
    if (title == "State" && source_.state) return source_.state(row).text;
    return QStringLiteral("null");
}

void MappingTableModel::reload() {
    beginResetModel();
    endResetModel();
}

void MappingTableModel::stateChanged() {
    const int column = columnOf("State");
    // Signals only the State column, from the first row to the last; it signals nothing when there
    // are no rows or no State column.
    if (column >= 0 && rowCount() > 0) Q_EMIT dataChanged(index(0, column), index(rowCount() - 1, column));
}

int MappingTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(source_.rows().size());
}

int MappingTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(titles_.size());
}

QVariant MappingTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const QString title = titleOf(index.column());
    if (role == Qt::DisplayRole) {
        // The SSL pop-up of the mapping table shows the mode's text.
        if (title == "SSL" && tag_ == MappingTable)
            return QString("%1 %2").arg(cellText(title, index.row()),
                                        QString::fromStdString(sslModeText(cellText(title, index.row()).toInt())));
        return cellText(title, index.row());
    }
    // EditRole stays the raw cell text, so the SSL editor starts from the bare number.
    if (role == Qt::EditRole) return cellText(title, index.row());
    if (role == Qt::DecorationRole && title == "State" && source_.state) return source_.state(index.row()).dot;
    return {};
}

QVariant MappingTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role == Qt::DisplayRole && orientation == Qt::Horizontal) return titleOf(section);
    return {};
}

Qt::ItemFlags MappingTableModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    const QString title = titleOf(index.column());
    if (tag_ == MappingTable && (title == "TTY Name" || title == "IP Address" || title == "Port" || title == "SSL"))
        f |= Qt::ItemIsEditable;
    return f;
}

bool MappingTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (tag_ != MappingTable || role != Qt::EditRole || !index.isValid() || !source_.edit) return false;
    // The controller reloads the table itself after a change it accepts.
    source_.edit(index.row(), titleOf(index.column()), value.toString());
    // Returns false even after passing the edit on. The view keeps its old value until the
    // controller's reload shows the accepted one.
    return false;
}

}  // namespace corvane::gui
