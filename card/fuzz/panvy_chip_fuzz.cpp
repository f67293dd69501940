// Chip data from arbitrary bytes: once as hex text as a terminal sends it,
// and once as raw bytes written out as hex so the TLV walk goes deep.
#include <panvy/panvy.h>

#include <string>

namespace {

// Built on the first call and shared by each later run; it is never destroyed, so cards may refer
// to it until the process ends.
QC_binranges_t *tables() {
    static QC_binranges_t *t = [] {
        QC_binranges_t *r = nullptr;
        // The first AID appears twice, once plain and once with is_contactless set, so a single
        // key has both a contact and a contactless side with different names.
        QC_binranges_create(&r, "4:16:VISA;5:16:MC;34:15:AMEX;37:15:AMEX;6011:16:DISC", nullptr,
                            "aid,cardtype,display_name,is_contactless,fallback_allowed\n"
                            "A0000000031010,VISA,Visa,,yes\nA0000000031010,VISA,Visa Tap,yes,\n"
                            "A0000000041010,MC,Mastercard,,\nA00000002501,AMEX,Amex,,\n"
                            "A0000000042203,OTHERDEBIT,US Debit,,\n",
                            nullptr, 0);
        QC_binranges_set_supports_debit(r, true);
        return r;
    }();
    return t;
}

// Two uppercase digits per byte, high half first: 0x9F becomes "9F". Zero bytes become "00", so
// they survive the C string calls that would cut raw input short.
std::string to_hex(const uint8_t *data, size_t size) {
    static const char *digits = "0123456789ABCDEF";
    std::string r;
    for (size_t i = 0; i < size; ++i) {
        r.push_back(digits[data[i] >> 4]);
        r.push_back(digits[data[i] & 15]);
    }
    return r;
}

// "partial_read" is present in both cases, since "false" is not empty, but only "true" counts as a
// true word.
void run(const std::string &icc, bool contactless) {
    Q_hash_dict_t *req = Q_hash_dict_create(8, 75, 0);
    Q_hash_dict_insert(req, "icc", icc.c_str());
    Q_hash_dict_insert(req, "partial_read", contactless ? "true" : "false");
    if (contactless) {
        Q_hash_dict_insert(req, "rfid", "1");
    }
    char err[256];
    QC_card_t *c = nullptr;
    if (QC_card_create(&c, tables(), req, nullptr, err, sizeof err) == 0) {
        // Replays the same TLV as if it were the second generate-AC answer. Its result is ignored
        // because a refusal is a normal outcome here.
        QC_card_emv_update_icc(c, tables(), icc.c_str());
        char *text = QC_store_result_to_str(QC_card_can_standin(c));
        Q_free(text);
        // Only a successful create leaves a card to destroy; on failure the out pointer is NULL.
        QC_card_destroy(c);
    }
    Q_hash_dict_destroy(req);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    run(std::string(reinterpret_cast<const char *>(data), size), false);
    std::string hex = to_hex(data, size);
    run(hex, false);
    run(hex, true);
    return 0;
}
