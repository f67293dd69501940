// Small helpers the corlane tests share.
#pragma once

#include <corlane/common.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace corlane_test {

// The text of a string the library allocated, freed; "<null>" for none.
inline std::string take(char *s) {
    std::string out = s != nullptr ? s : "<null>";
    Q_free(s);
    return out;
}

// A fresh folder under /tmp, removed with what it holds.
struct TempDir {
    std::string path;
    explicit TempDir(const char *tag = "corlane") {
        std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
        path = mkdtemp(tmpl.data());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string file(const std::string &name) const { return path + "/" + name; }
    // The names in the folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> r;
        if (DIR *d = opendir(path.c_str())) {
            while (struct dirent *e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    r.push_back(n);
            }
            closedir(d);
        }
        std::sort(r.begin(), r.end());
        return r;
    }
};

} // namespace corlane_test
