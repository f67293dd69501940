/* One test of a test plan, its status, and the plan's parsed file. */
#ifndef ORDANELTESTER_TESTPLAN_H
#define ORDANELTESTER_TESTPLAN_H

#include <corlane/csv.h>

#include <QMap>
#include <QString>

#include <cstdint>
#include <memory>

enum testplan_test_status_t { TEST_NOT_RUN = 0, TEST_UNKNOWN = 1, TEST_PASS = 2, TEST_FAIL = 3 };

struct testplan_test_t {
    /* The request to send, filled when the test is queued for a run (no
     * signature: a test is signed each time it is sent). */
    QMap<QString, QString> params;
    QString name;
    /* The service action ("o_action", "txnrequest" when the cell is empty)
     * and the payment action ("action"). */
    QString oAction;
    QString action;
    QString amount;
    QString notes;
    QString expectedOutcome;
    QString comments;
    /* Shown in the table only; never sent. */
    QString laneId;
    QString orderNum;
    testplan_test_status_t status = TEST_NOT_RUN;
    /* Seconds since 1970 of the last judgement, 0 for never. */
    int64_t time = 0;
    /* The test's row in the plan table. */
    int row = -1;
};

struct CsvDelete {
    void operator()(Q_csv_t *p) const { Q_csv_destroy(p); }
};
using CsvDoc = std::unique_ptr<Q_csv_t, CsvDelete>;

#endif
