/* One test of a test plan and its status. */
#ifndef ORDANELTESTER_TESTPLAN_H
#define ORDANELTESTER_TESTPLAN_H

#include <QString>

enum testplan_test_status_t { TEST_NOT_RUN = 0, TEST_UNKNOWN = 1, TEST_PASS = 2, TEST_FAIL = 3 };

struct testplan_test_t {
    QString name;
    QString notes;
    QString expectedOutcome;
    QString comments;
    testplan_test_status_t status = TEST_NOT_RUN;
};

#endif
