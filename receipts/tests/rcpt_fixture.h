// Helpers for the receipt tests: input dictionaries, owned results, and
// running outside checkers (python3, xmllint) on files.
#ifndef SLIPWELL_TESTS_RCPT_FIXTURE_H
#define SLIPWELL_TESTS_RCPT_FIXTURE_H

#include <q_test_paths.h>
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

// Stateless deleter, which unique_ptr runs only for a non-null pointer. A test hands the raw
// dictionary to the library with get() and must keep the Dict alive as long as it reads strings
// that live inside it.
struct DictDel {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Dict = std::unique_ptr<Q_hash_dict_t, DictDel>;

using KV = std::vector<std::pair<std::string, std::string>>;

// Inserts the pairs in the order of kv and passes ownership to the caller. Every value is text, so
// numbers and flags are written as strings, as in {"amount", "30.00"}.
inline Dict dict(const KV &kv) {
    Dict d(Q_hash_dict_create(64, 75, 0));
    for (const auto &[k, v] : kv) {
        // The value goes in with its own length, so a byte of zero inside it would not cut it
        // short; the key is passed as a C string and would end there.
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

// A missing key and an empty value both come back as "". A test that has to tell them apart should
// look at pairs() instead.
inline std::string get(const Q_hash_dict_t *d, const char *key) {
    const char *v = Q_hash_dict_get(d, key);
    return v ? v : "";
}

// For results the caller owns. The text is copied before Q_free releases it, and null becomes
// "<null>", so a test can expect null by name and not confuse it with an empty string.
inline std::string take(char *p) {
    std::string s = p ? p : "<null>";
    Q_free(p);
    return s;
}

// lang fills the first two fields of the struct. The initialiser is positional, so its order must
// follow the declaration of Q_rcpt_attrs_t.
inline Q_rcpt_attrs_t attrs(int32_t lang = 0, int32_t country = 840, int32_t currency = 840,
                            int32_t industry = 0) {
    return Q_rcpt_attrs_t{lang, lang, country, currency, industry};
}

// Keeps empty pieces: "a,,b," split at "," gives "a", "", "b", "". An empty s gives one empty
// piece, so the result is never an empty list. sep must not be empty, since find would then match
// at b every time and the loop would not end.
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
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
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
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // an outside checker can read the file at once. Binary mode keeps the bytes as given.
        std::ofstream(f, std::ios::binary) << content;
        return f;
    }
};

// Runs a shell command; its standard output and exit status.
inline std::pair<int, std::string> run(const std::string &cmd) {
    // Only standard output is captured. The status is -1 when the command could not be started or
    // did not exit normally.
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {-1, out};
    }
    char buf[4096];
    size_t n;
    // Reads to end of file before pclose, so a command with much output is not left blocked on a
    // full pipe. Appending by count keeps zero bytes.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// A file that cannot be opened yields an empty string, not an error.
inline std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline std::string source(const std::string &rel) {
    return q_source_dir() + "/receipts/" + rel;
}

// A card sale that fills every block of the generic layout.
inline KV full_sale() {
    // One quantity is a JSON string ("2") and another a JSON number (1), so both forms are
    // exercised. The list keeps its order and is the base that hostile_sale() edits.
    return {
        {"merch_name", "Caf\xC3\xA9 Zo\xC3\xAB's Bakery & Grill"},
        {"merch_addr1", "1200 Rue Sainte-Catherine Ouest"},
        {"merch_addr2", "Montreal QC H3B 1K9"},
        {"merch_phone", "514-555-0100"},
        {"merch_url", "www.example.com"},
        {"action", "sale"},
        {"laneid", "4"},
        {"cardtype", "VISA"},
        {"rcpt_entry_mode", "C"},
        {"account", "XXXXXXXXXXXX1111"},
        {"rcpt_host_ts", "031526143005"},
        {"ordernum", "ORD-20260315-0042"},
        {"custref", "PO-77"},
        {"ttid", "TT123"},
        {"rcpt_issuer_resp_code", "00"},
        {"rcpt_resp_code", "027"},
        {"auth", "123456"},
        {"batch", "12"},
        {"stan", "000777"},
        {"rcpt_custom", "Ref No:42,Table:7"},
        {"line_items",
         R"([{"name":"Croissant aux amandes","qty":"2","price":"3.75","notes":"warmed, no powdered sugar please",)"
         R"("modifiers":[{"name":"Extra butter","type":"addon","price":"0.50"},)"
         R"({"name":"Staff","type":"discount_percent","price":"10"}]},)"
         R"({"name":"Loyalty","type":"discount_fixed","price":"1.00"},)"
         R"({"name":"Espresso","qty":1,"price":"2.80"}])"},
        {"order_total", "60.00"},
        {"order_tip", "5.00"},
        {"order_tax", "4.00"},
        {"order_discount", "1.00"},
        {"amount", "30.00"},
        {"tax", "2.00"},
        {"o_tip", "3.00"},
        {"authamount", "25.00"},
        {"balance", "120.00"},
        {"code", "AUTH"},
        {"phard_code", "SUCCESS"},
        {"rcpt_emv_cvm", "pin"},
        {"printdata", "Promo code SPRING26\nValid until 04/30"},
        {"o_need_signature", "yes"},
        {"cardholdername", "JANE Q PUBLIC"},
        {"rcpt_emv_name", "VISA CREDIT"},
        {"rcpt_emv_aid", "A0000000031010"},
        {"rcpt_emv_tvr", "0000008000"},
        {"rcpt_emv_tsi", "E800"},
        {"rcpt_emv_iad", "06010A03A00000"},
        {"rcpt_emv_actype", "TC"},
        {"rcpt_emv_ac", "1A2B3C4D5E6F7081"},
        {"order_cash_price", "58.20"},
        {"o_duplicate", "yes"},
        {"order_notes", "Pick up at the side door"},
    };
}

// The same keys with values meant to break renderings: apostrophes, markup
// characters, control characters, invalid and 4-byte UTF-8, odd keys.
inline KV hostile_sale() {
    KV kv = full_sale();
    const std::string nasty =
        "O'Brien <b>&amp; \"x\"</b>\x01\x07\x1b[2J\t\r\nline\xF0\x9F\x98\x80\xE2\x82\xAC"
        "\xC3\x28\xFF\x80\xED\xA0\x80\xEF\xBF\xBE end";
    // Keys left out here keep their values, because the rules that read them need an exact word or
    // a number. The others get the hostile text in front, with the original value still at the
    // end.
    for (auto &[k, v] : kv) {
        if (k != "line_items" && k != "rcpt_custom" && k != "rcpt_host_ts" &&
            k.find("amount") == std::string::npos && k.find("order_") != 0 && k != "tax" && k != "o_tip" &&
            k != "balance" && k != "code" && k != "phard_code" && k != "o_need_signature" &&
            k != "o_duplicate" && k != "action") {
            v = nasty + v;
        }
    }
    // Added after the first loop, so these values do not get the prefix. The 300 letters without a
    // blank are one word too long to wrap at a space.
    kv.emplace_back("merch_addr3", std::string(300, 'W') + " " + std::string(5, 'x'));
    kv.emplace_back("rcpt_emv_card_decline", "\xE2\x82\xAC" + std::string(60, 'E'));
    kv.emplace_back("moneris_rcpt_data", R"({"policy":"No refunds \u0001 after 30 days"})");
    for (auto &[k, v] : kv) {
        if (k == "rcpt_custom") {
            // The literal is broken after \x01 because a hex escape takes every hex digit that
            // follows, and the "c" of "ctl" is one.
            v = R"(1st:one,a:b:two,"<x y='z'>":three,"":empty,"":"",Ref No:R,ref no:dup,"a""q":"v""w",)"
                "\xE2\x82\xAC:euro,-dash:\x01"
                "ctl,xml\xFF:bad";
        }
        if (k == "line_items") {
            v = R"([{"name":"<script>alert('x')</script> & \u0000\u001f","qty":"\u0007","price":"1",)"
                R"("notes":"\ud83d\ude00 emoji","modifiers":[{"name":"\u20ac\u20ac","price":"-1"}]},)"
                R"({"name":")" +
                std::string(120, 'N') + R"(","qty":"12345678901234567890","price":"9"}])";
        }
    }
    return kv;
}

} // namespace fx

#endif
