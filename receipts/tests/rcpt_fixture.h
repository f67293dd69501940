// Helpers for the receipt tests: input dictionaries, owned results, and
// running outside checkers (python3, xmllint) on files.
#ifndef SLIPWELL_TESTS_RCPT_FIXTURE_H
#define SLIPWELL_TESTS_RCPT_FIXTURE_H

#include <slipwell/rcpt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fx {

struct DictDel {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictDel>;

using KV = std::vector<std::pair<std::string, std::string>>;

inline Dict dict(const KV &kv) {
    Dict d(Q_hash_dict_create(64, 75, 0));
    for (const auto &[k, v] : kv) {
        Q_hash_dict_insert_len(d.get(), k.c_str(), v.data(), v.size());
    }
    return d;
}

// The output as an ordered list of (key, value).
inline KV pairs(const Q_hash_dict_t *d) {
    KV r;
    for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
        r.emplace_back(Q_hash_dict_key_at(d, i), Q_hash_dict_value_at(d, i));
    }
    return r;
}

inline std::string get(const Q_hash_dict_t *d, const char *key) {
    const char *v = Q_hash_dict_get(d, key);
    return v ? v : "";
}

inline std::string take(char *p) {
    std::string s = p ? p : "<null>";
    Q_free(p);
    return s;
}

inline Q_rcpt_attrs_t attrs(int32_t lang = 0, int32_t country = 840, int32_t currency = 840, int32_t industry = 0) {
    return Q_rcpt_attrs_t{lang, lang, country, currency, industry};
}

inline std::vector<std::string> split(const std::string &s, const std::string &sep) {
    std::vector<std::string> r;
    size_t b = 0;
    while (true) {
        size_t e = s.find(sep, b);
        if (e == std::string::npos) {
            r.push_back(s.substr(b));
            return r;
        }
        r.push_back(s.substr(b, e - b));
        b = e + sep.size();
    }
}

// A scratch directory removed at the end of the test.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/slipwell_test_XXXXXX";
        const char *p = mkdtemp(tmpl);
        path = p ? p : "/tmp";
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path + "'";
        (void)std::system(cmd.c_str());
    }
    std::string write(const std::string &name, const std::string &content) const {
        std::string f = path + "/" + name;
        std::ofstream(f, std::ios::binary) << content;
        return f;
    }
};

// Runs a shell command; its standard output and exit status.
inline std::pair<int, std::string> run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {-1, out};
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string source(const std::string &rel) { return std::string(Q_SOURCE_DIR) + "/receipts/" + rel; }

} // namespace fx

#endif
