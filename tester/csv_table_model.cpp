/*
 * Serves a list of string maps as a flat table. A cell is found by lower-casing its column's
 * heading and looking that up in the row's map, so headings can keep their display case while
 * loadData lower-cases the stored keys. In checkable mode column 0 is a placeholder with an empty
 * heading, and checked_ runs parallel to rows_; otherwise checked_ is empty, so code must test
 * checkable_ before indexing it. Content is replaced only between beginResetModel and
 * endResetModel, and getData hands the chosen rows back.
 */
#include "csv_table_model.h"

// Entries must be lower case: data() compares them, case-sensitively, with the lower-cased
// heading.
const QStringList CSVTableModel::alignRightKeys = {
    QStringLiteral("amount"),         QStringLiteral("cashback"),      QStringLiteral("dentalamount"),
    QStringLiteral("discountamount"), QStringLiteral("dutyamount"),    QStringLiteral("examount"),
    QStringLiteral("excharges"),      QStringLiteral("freightamount"), QStringLiteral("healthamount"),
    QStringLiteral("otheramount"),    QStringLiteral("rxamount"),      QStringLiteral("tax"),
    QStringLiteral("transitamount"),  QStringLiteral("visionamount"),
};

const QStringList CSVTableModel::alignCenterKeys = {QStringLiteral("ttid"), QStringLiteral("o_ttid")};

CSVTableModel::CSVTableModel(QObject *parent) : QAbstractTableModel(parent) {}

int CSVTableModel::rowCount(const QModelIndex &parent) const {
    // A valid parent is a cell, and cells have no children; zero keeps the table flat.
    return parent.isValid() ? 0 : int(rows_.size());
}

int CSVTableModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(headings_.size());
}

bool CSVTableModel::inside(const QModelIndex &index) const {
    // isValid already rules out negative rows and columns. The upper bounds are tested against the
    // present content, since an index kept from before a reload may point past it.
    return index.isValid() && index.model() == this && index.row() < rows_.size() &&
           index.column() < headings_.size();
}

QVariant CSVTableModel::data(const QModelIndex &index, int role) const {
    if (!inside(index))
        return {};
    const QString key = headings_[index.column()].toLower();
    switch (role) {
    case Qt::DisplayRole:
        // A row that lacks the key gives an empty string, hence a blank cell.
        return rows_[index.row()].value(key);
    case Qt::CheckStateRole:
        if (checkable_ && index.column() == 0)
            return checked_[index.row()] ? Qt::Checked : Qt::Unchecked;
        return {};
    case Qt::TextAlignmentRole:
        if (alignRightKeys.contains(key))
            return QVariant::fromValue(Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
        if (alignCenterKeys.contains(key))
            return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        return {};
    default:
        return {};
    }
}

bool CSVTableModel::setData(const QModelIndex &index, const QVariant &value, int role) {
    if (role != Qt::CheckStateRole || !inside(index) || !checkable_ || index.column() != 0)
        return false;
    // A check is announced as a reset of the whole model: every view on it
    // reads the rows and their marks afresh.
    beginResetModel();
    // Anything but Qt::Checked, a partial check included, is stored as unchecked. The mark is
    // stored before the signals so that hasCheckedItems() already counts it.
    checked_[index.row()] = value.toInt() == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    emit checkStateChanged(hasCheckedItems());
    endResetModel();
    return true;
}

QVariant CSVTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role == Qt::DisplayRole && orientation == Qt::Horizontal && section >= 0 &&
        section < headings_.size())
        return headings_[section];
    return {};
}

Qt::ItemFlags CSVTableModel::flags(const QModelIndex &index) const {
    if (!inside(index))
        return QAbstractTableModel::flags(index);
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
    if (checkable_ && index.column() == 0)
        f |= Qt::ItemIsUserCheckable;
    return f;
}

// Announces nothing itself: callers must wrap it in beginResetModel and endResetModel.
void CSVTableModel::reset() {
    rows_.clear();
    headings_.clear();
    checked_.clear();
    checkable_ = false;
}

void CSVTableModel::loadData(const QList<Row> &rows, const QStringList &headings, bool headingsOnly,
                             bool checkable) {
    beginResetModel();
    reset();
    for (const Row &row : rows) {
        Row lower;
        // Keys of one row that differ only in case fall together, and the one visited last stays.
        for (auto it = row.cbegin(); it != row.cend(); ++it)
            lower.insert(it.key().toLower(), it.value());
        rows_ << lower;
    }
    headings_ = headings;
    // Only the first row adds columns: later rows show what the headings name.
    if (!headingsOnly && !rows.isEmpty()) {
        // Added headings keep the key's own case and come in QHash order, which is not fixed;
        // callers that need a set column order must name the headings.
        const Row &first = rows.first();
        for (auto it = first.cbegin(); it != first.cend(); ++it)
            if (!headings_.contains(it.key()))
                headings_ << it.key();
    }
    if (checkable) {
        checkable_ = true;
        // Shifts the data columns by one: "ttid", "amount" becomes "", "ttid", "amount", so amount
        // moves from column 1 to 2.
        headings_.prepend(QString());
        checked_ = QList<bool>(rows_.size(), false);
    }
    endResetModel();
}

CSVTableModel::Row CSVTableModel::getIndexData(const QModelIndex &index) const {
    if (!index.isValid() || index.row() >= rows_.size())
        return {};
    return rows_[index.row()];
}

QString CSVTableModel::getVal(const QModelIndex &index, const QString &key) const {
    // The key must be lower case, as the stored ones are: "TTID" finds nothing and gives an empty
    // string.
    return getIndexData(index).value(key);
}

QList<CSVTableModel::Row> CSVTableModel::getData() const {
    if (!checkable_)
        return rows_;
    QList<Row> out;
    for (int i = 0; i < rows_.size(); i++)
        if (checked_[i])
            out << rows_[i];
    return out;
}

bool CSVTableModel::hasCheckedItems() const {
    return checked_.contains(true);
}

void CSVTableModel::clearData() {
    beginResetModel();
    reset();
    endResetModel();
}

void CSVTableModel::setAllChecked(bool on) {
    // Without rows there is no last index to announce, and no signal goes out.
    if (!checkable_ || rows_.isEmpty())
        return;
    checked_.fill(on);
    emit dataChanged(index(0, 0), index(int(rows_.size()) - 1, 0), {Qt::CheckStateRole});
    // At least one row exists here, so on equals what hasCheckedItems() would return.
    emit checkStateChanged(on);
}

void CSVTableModel::selectAll() {
    setAllChecked(true);
}

void CSVTableModel::deselectAll() {
    setAllChecked(false);
}
