// Whole-file reads with a size cap, shared by the format readers.
#ifndef CORLANE_FORMATS_FILEIO_H
#define CORLANE_FORMATS_FILEIO_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace corlane::fmt {

// Reads path into data.  False with a message when the file cannot be read
// or holds more than max bytes (it is not read further than that).
inline bool read_file(const char *path, size_t max, std::string &data, std::string &err) {
    std::unique_ptr<FILE, int (*)(FILE *)> f(path != nullptr ? std::fopen(path, "rb") : nullptr, std::fclose);
    if (!f) {
        err = std::string("cannot open ") + (path != nullptr ? path : "(null)") + ": " + std::strerror(errno);
        return false;
    }
    data.clear();
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        if (data.size() + n > max) {
            err = "file larger than " + std::to_string(max) + " bytes";
            return false;
        }
        data.append(buf, n);
    }
    if (std::ferror(f.get()) != 0) {
        err = std::string("cannot read ") + path;
        return false;
    }
    return true;
}

} // namespace corlane::fmt

#endif
