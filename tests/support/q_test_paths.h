// Where a test program finds the source tree and the build tree.  The paths
// are read at run time (ctest sets Q_SOURCE_DIR and Q_BINARY_DIR) rather than
// compiled in, so an object file does not depend on where the tree was
// cloned and a compiler cache serves every clone.  Run by hand, a test
// program finds them from its own place: <build>/bin/<program>, with the
// build folder at <source>/build/<preset>.
#pragma once

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace q_test_paths_detail {
inline std::string exe_dir() {
    std::string buf(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        return ".";
    }
    buf.resize(static_cast<size_t>(n));
    return buf.substr(0, buf.rfind('/'));
}
inline std::string from_env(const char *var, const std::string &fallback) {
    const char *v = std::getenv(var);
    return v && *v ? std::string(v) : fallback;
}
} // namespace q_test_paths_detail

inline const std::string &q_binary_dir() {
    static const std::string dir =
        q_test_paths_detail::from_env("Q_BINARY_DIR", q_test_paths_detail::exe_dir() + "/..");
    return dir;
}

inline const std::string &q_source_dir() {
    static const std::string dir = q_test_paths_detail::from_env("Q_SOURCE_DIR", q_binary_dir() + "/../..");
    return dir;
}
