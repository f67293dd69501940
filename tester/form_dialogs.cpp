/*
 * Fills two small edit dialogs and reads them back. The flags text becomes check marks on a list
 * with one row per entry of words, and getFlags turns the marks into text again, in the list's
 * order and spelling. The key/value getters read the fields as they stand at the call, because the
 * widgets hold the only state.
 */
#include "form_dialogs.h"

#include "ui_flagsdialog.h"
#include "ui_kvdialog.h"

#include <QListWidgetItem>

const QStringList FlagsDialog::words = {
    QStringLiteral("DEVICEONLY"),     QStringLiteral("GUIONLY"),       QStringLiteral("NOEXPDATE"),
    QStringLiteral("GIFTPIN"),        QStringLiteral("CARDMETA"),      QStringLiteral("NOTIP"),
    QStringLiteral("NOCASHBACK"),     QStringLiteral("NOCONFIRM"),     QStringLiteral("NOSIGNATURE"),
    QStringLiteral("DELAYRESPONSE"),  QStringLiteral("NOSTANDIN"),     QStringLiteral("PERSISTDEVICE"),
    QStringLiteral("EXTERNALSELECT"), QStringLiteral("DENYLISTQUEUE"),
};

FlagsDialog::FlagsDialog(const QString &flags, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f), ui(std::make_unique<Ui::FlagsDialog>()) {
    ui->setupUi(this);
    for (const QString &word : words) {
        // Passing the list to the constructor appends the item and makes the list its owner.
        auto *item = new QListWidgetItem(word, ui->flagsList);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
    }
    // Comes last because setFlags can only check rows that already exist.
    setFlags(flags);
}

// Defined here, where the ui header completes Ui::FlagsDialog; unique_ptr cannot delete a type
// that is only declared.
FlagsDialog::~FlagsDialog() = default;

void FlagsDialog::setFlags(const QString &flags) {
    // "guionly|XYZ" checks GUIONLY and skips XYZ; an empty text gives one empty piece, which
    // matches no row.
    for (const QString &piece : flags.split(QLatin1Char('|'))) {
        for (int i = 0; i < ui->flagsList->count(); i++) {
            QListWidgetItem *item = ui->flagsList->item(i);
            if (item->text().compare(piece, Qt::CaseInsensitive) == 0) {
                item->setCheckState(Qt::Checked);
                break;
            }
        }
    }
}

QString FlagsDialog::getFlags() const {
    QStringList on;
    for (int i = 0; i < ui->flagsList->count(); i++)
        if (ui->flagsList->item(i)->checkState() == Qt::Checked)
            on << ui->flagsList->item(i)->text();
    return on.join(QLatin1Char('|'));
}

KVDialog::KVDialog(const QString &key, const QString &value, QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f), ui(std::make_unique<Ui::KVDialog>()) {
    ui->setupUi(this);
    ui->kvKey->setText(key);
    ui->kvValue->setText(value);
}

KVDialog::~KVDialog() = default;

QString KVDialog::key() const {
    return ui->kvKey->text();
}

QString KVDialog::value() const {
    return ui->kvValue->text();
}
