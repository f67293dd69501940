// Small helpers the XPI driver's test programs share.
#ifndef KESTRIX_TESTS_XPI_TEST_UTIL_H
#define KESTRIX_TESTS_XPI_TEST_UTIL_H

#include "qd_handle.h"

#include <string>

namespace xpit {

// Bytes from hex text and back (upper case).
inline std::string bin(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string hex(const std::string &bytes) {
    static const char d[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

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
