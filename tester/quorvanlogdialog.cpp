/*
 * Fills the form from the given settings and hands the edited values back through getters that
 * read the widgets directly, so they must be called while the dialog still exists. The level text
 * is split to tick list entries on the way in and joined from the ticked ones on the way out.
 */
#include "quorvanlogdialog.h"

#include "ui_quorvanlogdialog.h"

#include <QListWidgetItem>

namespace {

const char *const kLevels[] = {"INIT",       "CONF",  "WARN", "INFO",        "TRAN",       "TRAN_DETAIL",
                               "TRAN_TRACE", "CONN",  "PROC", "PROC_DETAIL", "PROC_TRACE", "TRACE_IN",
                               "TRACE_OUT",  "ERROR", "CRIT", "DEBUG"};

} // namespace

QuorvanLogDialog::QuorvanLogDialog(const QString &username, const QString &location, const QString &logLevel,
                                   QWidget *parent)
    : QDialog(parent), ui(std::make_unique<Ui::QuorvanLogDialog>()) {
    ui->setupUi(this);
    ui->qadmin_username->setText(username);
    ui->qadmin_location->setText(location);
    // For example "error|warn|foo" ticks WARN and ERROR, and getLogLevel then returns
    // "WARN|ERROR". An empty text ticks nothing.
    const QStringList wanted = logLevel.split(QLatin1Char('|'));
    for (const char *level : kLevels) {
        // The list widget given as parent owns the item.
        auto *item = new QListWidgetItem(QLatin1String(level), ui->logLevel);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        const bool on = wanted.contains(QLatin1String(level), Qt::CaseInsensitive);
        item->setCheckState(on ? Qt::Checked : Qt::Unchecked);
    }
}

// Defined here because the unique_ptr needs the complete Ui class to delete it.
QuorvanLogDialog::~QuorvanLogDialog() = default;

QString QuorvanLogDialog::getUsername() const {
    return ui->qadmin_username->text();
}

// The constructor leaves this field unfilled, so an empty result means that none was typed.
QString QuorvanLogDialog::getPassword() const {
    return ui->qadmin_password->text();
}

QString QuorvanLogDialog::getLocation() const {
    return ui->qadmin_location->text();
}

QString QuorvanLogDialog::getLogLevel() const {
    QStringList checked;
    for (int i = 0; i < ui->logLevel->count(); i++)
        if (ui->logLevel->item(i)->checkState() == Qt::Checked)
            checked << ui->logLevel->item(i)->text();
    return checked.join(QLatin1Char('|'));
}
