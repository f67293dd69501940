// Range texts, global CSV and RID/AID CSV from arbitrary bytes.  A text that
// loads must dump to a text that loads to the same dump, and lookups on the
// loaded table must not fail.
#include <panvy/panvy.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Aborts instead of using assert, so the check still stops the fuzzer in builds that define
// NDEBUG.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Takes ownership of the dump. NULL, meaning nothing to write, becomes an empty string so that two
// empty dumps compare equal.
std::string take(char *s) {
    std::string r = s == nullptr ? "" : s;
    Q_free(s);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte picks the parser and the rest is its text: 0x04 % 3 = 1 selects the global
    // CSV.
    const int mode = data[0] % 3;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    char err[256];
    QC_binranges_t *t = QC_binranges_create_child(nullptr);
    if (mode == 0) {
        if (QC_binranges_add_range(t, text.c_str(), QC_CARDTYPE_GIFT, err, sizeof err)) {
            std::string dump = take(QC_binranges_dump_ranges(t));
            QC_binranges_t *back = QC_binranges_create_child(nullptr);
            // The reload passes default type 0 while the first load used GIFT, so the dump must
            // name each type itself. If a load adds no entries, the dump is empty and that empty
            // text must load as well.
            check(QC_binranges_add_range(back, dump.c_str(), 0, err, sizeof err));
            check(take(QC_binranges_dump_ranges(back)) == dump);
            QC_binranges_destroy(back);
        }
    } else if (mode == 1) {
        // The callee frees this buffer in every case, so it must come from malloc and is not
        // touched after the call. Unlike the other two modes, the length is passed along, so bytes
        // after a NUL are handed over too.
        char *copy = static_cast<char *>(std::malloc(text.size() + 1));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        if (QC_binranges_add_global(t, copy, text.size(), QC_CARDTYPE_VISA, err, sizeof err)) {
            std::string dump = take(QC_binranges_dump_global(t));
            QC_binranges_t *back = QC_binranges_create_child(nullptr);
            char *again = static_cast<char *>(std::malloc(dump.size() + 1));
            std::memcpy(again, dump.c_str(), dump.size() + 1);
            check(QC_binranges_add_global(back, again, dump.size(), 0, err, sizeof err));
            check(take(QC_binranges_dump_global(back)) == dump);
            QC_binranges_destroy(back);
        }
    } else {
        if (QC_binranges_add_raid(t, text.c_str(), err, sizeof err)) {
            std::string dump = take(QC_binranges_dump_raids(t));
            QC_binranges_t *back = QC_binranges_create_child(nullptr);
            // An empty dump skips the reload; the comparison below then expects the untouched
            // table to dump as empty.
            check(dump.empty() || QC_binranges_add_raid(back, dump.c_str(), err, sizeof err));
            check(take(QC_binranges_dump_raids(back)) == dump);
            QC_binranges_destroy(back);
        }
    }
    // Lookups with pieces of the input as account and AID.
    std::string account = text.substr(0, 19);
    // Points into the tables when an entry matches, so it is not freed here.
    Q_hash_dict_t *meta = nullptr;
    QC_binranges_cardtype(t, account.c_str(), false, nullptr, &meta);
    // The AID is the 16 characters after the account: a 40-character text gives characters 0-18
    // and 19-34. The temporary string lives until the call returns, so its pointer stays valid.
    QC_binranges_cardtype(t, account.c_str(), true, text.size() > 19 ? text.substr(19, 16).c_str() : nullptr,
                          nullptr);
    QC_binranges_pclevel(t, account.c_str(), false);
    QC_binranges_raid_display_name(t, account.c_str(), true);
    QC_binranges_cardtype_from_raid(t, account.c_str(), true);
    QC_binranges_cardtype_fallback_allowed(t, QC_CARDTYPE_VISA);
    QC_binranges_destroy(t);
    return 0;
}
