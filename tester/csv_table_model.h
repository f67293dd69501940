/* The pick dialogs' table: rows of key/value maps (keys kept lower-cased)
 * under a list of headings, read-only, optionally with a check column in
 * front.  Money columns are right-aligned and transaction ids centred, by
 * the heading's lower-cased text. */
#ifndef ORDANELTESTER_CSV_TABLE_MODEL_H
#define ORDANELTESTER_CSV_TABLE_MODEL_H

#include <QAbstractTableModel>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

class CSVTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    using Row = QHash<QString, QString>;

    explicit CSVTableModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    /* Replaces the content.  Headings given are taken as they are; unless
     * headingsOnly, the keys of the first row that no heading names are
     * added as columns.  checkable puts an empty-headed check column first. */
    void loadData(const QList<Row> &rows, const QStringList &headings, bool headingsOnly, bool checkable);
    /* The row of index (empty past the end). */
    Row getIndexData(const QModelIndex &index) const;
    QString getVal(const QModelIndex &index, const QString &key) const;
    /* Every row, or in checkable mode the checked ones, in row order. */
    QList<Row> getData() const;
    QStringList getHeadings() const { return headings_; }
    bool hasCheckedItems() const;

    static const QStringList alignRightKeys;
    static const QStringList alignCenterKeys;

  signals:
    void checkStateChanged(bool anyChecked);

  public slots:
    void clearData();
    void selectAll();
    void deselectAll();

  private:
    bool inside(const QModelIndex &index) const;
    void reset();
    void setAllChecked(bool on);

    QList<Row> rows_;
    QStringList headings_;
    bool checkable_ = false;
    QList<bool> checked_;
};

#endif
