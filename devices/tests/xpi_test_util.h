// Small helpers the XPI driver's test programs share.
#ifndef KESTRIX_TESTS_XPI_TEST_UTIL_H
#define KESTRIX_TESTS_XPI_TEST_UTIL_H

#include "qd_handle.h"

#include <string>

namespace xpit {

// What the handle logged since the last call.  Taking the buffer ends
// buffer logging, so it starts again.
inline std::string take_log(QD_t *h) {
    char *t = QD_dev_logging_get_buffer(h);
    std::string s = t != nullptr ? t : "";
    Q_free(t);
    QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
    return s;
}

} // namespace xpit

#endif
