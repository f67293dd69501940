// Track data and keyed accounts from arbitrary bytes, masked and not.
#include <panvy/panvy.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Created once and kept for the life of the process, since the cards of each run are built against
// it.
QC_binranges_t *tables() {
    static QC_binranges_t *t = [] {
        QC_binranges_t *r = nullptr;
        // 4506 lies inside the wider range 4, so a 16-digit account starting with 4506 matches two
        // entries and the narrower one wins.
        QC_binranges_create(&r, "4:13-19:VISA;5:16:MC;34:15:AMEX;37:15:AMEX;6011:16:DISC;4506:16:VISA",
                            nullptr, nullptr, nullptr, 0);
        QC_binranges_set_supports_interac(r, true);
        return r;
    }();
    return t;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

// Accessors give NULL for empty fields, so each is tested first. Measuring the length also reads
// every text up to its terminator.
void inspect(const QC_card_t *c) {
    for (const char *s : {QC_card_account(c), QC_card_track1(c), QC_card_track2(c), QC_card_expdate(c),
                          QC_card_svccode(c), QC_card_cardholdername(c), QC_card_parse_warnings(c)}) {
        if (s != nullptr) {
            check(std::strlen(s) < 1024);
        }
    }
    if (const char *track2 = QC_card_track2(c)) {
        check(std::strlen(track2) <= 38);
    }
    if (const char *track1 = QC_card_track1(c)) {
        check(std::strlen(track1) <= 76);
    }
    // 4111111111111111 becomes 411111XXXXXX1111. With ten characters, 6 + 4 would leave nothing
    // masked, so only the last four are kept.
    char *masked = QC_card_account_masked(QC_card_account(c), 'X', 6, 4);
    if (masked != nullptr) {
        check(std::strchr(masked, 'X') != nullptr); // something is always masked
    }
    Q_free(masked);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    char err[256];
    for (bool masked : {false, true}) {
        QC_card_t *c = nullptr;
        if (QC_card_create_trackdata(&c, tables(), text.c_str(), masked, err, sizeof err) == 0) {
            inspect(c);
            // Must come after the inspection, because it wipes the account and tracks that inspect
            // reads. Destroying afterwards covers freeing a card whose secrets are already
            // cleared.
            QC_card_clear_sensitive(c);
            QC_card_destroy(c);
        }
        // The pointer may still name the card destroyed above; create overwrites it, with NULL on
        // failure.
        if (QC_card_create_account(&c, tables(), text.c_str(), masked, err, sizeof err) == 0) {
            const char *acct = QC_card_account(c);
            // Masked accounts skip the loop because they may hold a masking character; a NULL
            // account ends it at once.
            for (const char *p = acct; p != nullptr && *p != '\0' && !masked; ++p) {
                check(*p >= '0' && *p <= '9'); // keyed numbers are digits only
            }
            inspect(c);
            QC_card_destroy(c);
        }
    }
    // Through a request, with the input also as the expiry.
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(req, "trackdata", text.c_str());
    // Separators are removed before the expiry is checked, so nine characters leave room for four
    // digits plus some separators: "12/25" is read as 1225.
    Q_hash_dict_insert(req, "expdate", text.substr(0, 9).c_str());
    Q_hash_dict_insert(req, "pin", "pinless");
    QC_card_t *c = nullptr;
    if (QC_card_create(&c, tables(), req, nullptr, err, sizeof err) == 0) {
        inspect(c);
        QC_card_destroy(c);
    }
    Q_hash_dict_destroy(req);
    return 0;
}
