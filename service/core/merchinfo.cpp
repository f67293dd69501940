/*
 * Builds and frees the merchant record, splits permission lists into word sets and maps industry
 * codes to bits and back. A record owns its twelve dictionaries through raw pointers, so it has to
 * end in o_merchinfo_destroy; a plain delete would leak them. A word set belongs to the caller.
 */
#include "core/merchinfo.h"

#include <corlane/text.h>

#include <memory>
#include <string>

namespace {

Q_hash_dict_t *new_dict(size_t buckets) {
    return Q_hash_dict_create(buckets, 75, Q_DICT_NOCASE);
}

struct Industry {
    const char *code;
    uint32_t bit;
};

// The payment server's industry codes; the first row of a bit names it.
const Industry kIndustries[] = {{"r", 0x1},  {"m", 0x4},   {"e", 0x4},  {"f", 0x8},
                                {"h", 0x10}, {"af", 0x20}, {"g", 0x40}, {"rs", 0x80}};

} // namespace

o_merchinfo *o_merchinfo_create() {
    // A dictionary added here also needs an entry in the list that o_merchinfo_destroy walks.
    auto mi = std::make_unique<o_merchinfo>();
    mi->merch_ids = new_dict(8);
    mi->procs = new_dict(8);
    mi->rcpt = new_dict(8);
    mi->params = new_dict(16);
    mi->standin = new_dict(8);
    mi->perms = new_dict(32);
    mi->admin_perms = new_dict(16);
    mi->merch_flags = new_dict(8);
    mi->auth_merchids = new_dict(8);
    mi->auth_procs = new_dict(8);
    mi->merchant = new_dict(8);
    mi->settings = new_dict(8);
    return mi.release();
}

void o_merchinfo_destroy(o_merchinfo *mi) {
    if (mi == nullptr)
        return;
    // Frees the record itself on return, after the loop has released the dictionaries it points
    // to.
    std::unique_ptr<o_merchinfo> owned(mi);
    for (Q_hash_dict_t *d :
         {mi->merch_ids, mi->procs, mi->rcpt, mi->params, mi->standin, mi->perms, mi->admin_perms,
          mi->merch_flags, mi->auth_merchids, mi->auth_procs, mi->merchant, mi->settings}) {
        Q_hash_dict_destroy(d);
    }
}

Q_hash_dict_t *o_merchinfo_explode_perms(const char *text) {
    Q_hash_dict_t *set = new_dict(32);
    std::string word;
    // No end condition: the terminating NUL counts as a separator, so the last word is stored
    // before the loop breaks.
    for (const char *p = text != nullptr ? text : "";; p++) {
        char c = *p;
        if (c == '\0' || c == '|' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // Adjacent separators give no empty word: "a| b" yields just "a" and "b".
            if (!word.empty()) {
                Q_hash_dict_insert(set, word.c_str(), "1");
            }
            word.clear();
            if (c == '\0') {
                break;
            }
            continue;
        }
        word.push_back(c);
    }
    return set;
}

uint32_t o_merchinfo_industry_from_code(const char *code) {
    for (const Industry &i : kIndustries) {
        if (code != nullptr && Q_str_caseeq(code, i.code)) {
            return i.bit;
        }
    }
    return 0;
}

const char *o_merchinfo_industry_to_code(uint32_t industry) {
    for (const Industry &i : kIndustries) {
        // Compares the whole value, so combined bits such as 0x18 match no row and give NULL.
        if (industry != 0 && i.bit == industry) {
            return i.code;
        }
    }
    return nullptr;
}
