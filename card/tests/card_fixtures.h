// Helpers shared by the card library's tests: owners for library objects,
// track data written the way a card reader writes it, and a small TLV
// encoder written independently of the library's parser.
#ifndef PANVY_TESTS_CARD_FIXTURES_H
#define PANVY_TESTS_CARD_FIXTURES_H

#include <corlane/clock.h>
#include <panvy/panvy.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

namespace fx {

struct TablesDeleter {
    void operator()(QC_binranges_t *t) const { QC_binranges_destroy(t); }
};
struct CardDeleter {
    void operator()(QC_card_t *c) const { QC_card_destroy(c); }
};
struct DictDeleter {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Tables = std::unique_ptr<QC_binranges_t, TablesDeleter>;
using Card = std::unique_ptr<QC_card_t, CardDeleter>;
using Dict = std::unique_ptr<Q_hash_dict_t, DictDeleter>;

// A library-allocated string as std::string ("<null>" for NULL).
inline std::string take(char *s) {
    if (s == nullptr) {
        return "<null>";
    }
    std::string r(s);
    Q_free(s);
    return r;
}

inline std::string str(const char *s) {
    return s == nullptr ? "<null>" : s;
}

inline Tables tables(const char *ranges, const char *pclevel = nullptr, const char *raid = nullptr) {
    QC_binranges_t *t = nullptr;
    char err[256] = "";
    int rc = QC_binranges_create(&t, ranges, pclevel, raid, err, sizeof err);
    if (rc != 0) {
        std::fprintf(stderr, "tables: %d %s\n", rc, err);
        std::abort();
    }
    return Tables(t);
}

inline Dict request(std::initializer_list<std::pair<const char *, std::string>> kv) {
    Dict d(Q_hash_dict_create(16, 75, 0));
    for (const auto &p : kv) {
        Q_hash_dict_insert(d.get(), p.first, p.second.c_str());
    }
    return d;
}

struct Built {
    int rc = -1;
    std::string err;
    Card card;
};

inline Built create(const QC_binranges_t *t, const Q_hash_dict_t *req) {
    Built b;
    char err[256] = "";
    QC_card_t *c = nullptr;
    b.rc = QC_card_create(&c, t, req, nullptr, err, sizeof err);
    b.err = err;
    b.card.reset(c);
    return b;
}

inline std::string rcpt(const QC_card_t *c, const char *key) {
    return str(Q_hash_dict_get(QC_card_rcpt(c), key));
}

// Track 1, format B: %B PAN ^ NAME ^ YYMM SVC discretionary ?
inline std::string track1(const std::string &pan, const std::string &name, const std::string &yymm,
                          const std::string &svc, const std::string &dd = "") {
    return "%B" + pan + "^" + name + "^" + yymm + svc + dd + "?";
}
// Track 2: ; PAN = YYMM SVC discretionary ?
inline std::string track2(const std::string &pan, const std::string &yymm, const std::string &svc,
                          const std::string &dd = "") {
    return ";" + pan + "=" + yymm + svc + dd + "?";
}

// BER-TLV: tag (hex), definite length (short or 81/82 long form), value (hex).
inline std::string tlv(const std::string &tag, const std::string &value_hex) {
    size_t n = value_hex.size() / 2;
    char len[24];
    if (n < 0x80) {
        std::snprintf(len, sizeof len, "%02zX", n);
    } else if (n < 0x100) {
        std::snprintf(len, sizeof len, "81%02zX", n);
    } else {
        std::snprintf(len, sizeof len, "82%04zX", n);
    }
    return tag + len + value_hex;
}

inline std::string hex_of(const std::string &text) {
    static const char *digits = "0123456789ABCDEF";
    std::string r;
    for (unsigned char c : text) {
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

// Sets corlane's clock by hand for the life of the object.
class ManualClock {
  public:
    // Mid-month at noon UTC, so that any local time zone sees the same month.
    ManualClock(int year, int month) {
        struct tm tm {};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = 15;
        tm.tm_hour = 12;
        Q_clock_set_manual(static_cast<int64_t>(timegm(&tm)) * 1000);
    }
    ~ManualClock() { Q_clock_set_real(); }
    ManualClock(const ManualClock &) = delete;
    ManualClock &operator=(const ManualClock &) = delete;
};

} // namespace fx

#endif
