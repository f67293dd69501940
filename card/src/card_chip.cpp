// Chip (ICC) data: TVR refusals, AID, track 2 equivalent data, CVM,
// cryptogram, form factor and the EMV receipt keys; later chip data.
#include "card_impl.h"
#include "guard.h"
#include "text_util.h"

namespace panvy {

namespace {

// Turns the TLV tags of a chip read into card state: refusal bits, cardholder verification,
// cryptogram type, names and the receipt entries. parse_chip does this while a card is built, and
// QC_card_emv_update_icc applies later tags to the same card through the same helpers. Refusals
// from the TVR are kept apart from those of other origin, so a later TVR can replace them without
// losing the rest. The PIN bypass flag and the contactless feature must be settled before the CVM
// is read, because both change its meaning.
struct TvrBit {
    int byte;
    unsigned char mask;
    uint32_t refusal;
    bool standin_only;
};

constexpr TvrBit kTvrBits[] = {
    {0, 0x80, QC_STORE_RESULT_ODA_NOTPERFORMED, true},
    {0, 0x40, QC_STORE_RESULT_SDA_FAILED, false},
    {0, 0x20, QC_STORE_RESULT_ICC_DATA_MISSING, false},
    {0, 0x10, QC_STORE_RESULT_EXCEPTION_FILE, false},
    {0, 0x08, QC_STORE_RESULT_DDA_FAILED, false},
    {0, 0x04, QC_STORE_RESULT_CDA_FAILED, false},
    {0, 0x02, QC_STORE_RESULT_SDA_SELECTED, false},
    {1, 0x40, QC_STORE_RESULT_APP_EXPIRED, false},
    {1, 0x20, QC_STORE_RESULT_APP_NOT_EFFECTIVE, false},
    {1, 0x10, QC_STORE_RESULT_SERVICE_NOT_ALLOWED, false},
    {2, 0x80, QC_STORE_RESULT_CVM_FAILED, false},
    {2, 0x40, QC_STORE_RESULT_CVM_UNRECOGNIZED, false},
    {2, 0x20, QC_STORE_RESULT_PIN_TRY_EXCEEDED, false},
    {2, 0x10, QC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN, false},
    {2, 0x08, QC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED, false},
    {2, 0x04, QC_STORE_RESULT_ONLINEPIN, true},
    {3, 0x20, QC_STORE_RESULT_OFFLINE_LIMIT_EXCEEDED, false},
};

constexpr unsigned char kPinNotEntered = 0x08; // TVR byte 3

// Tag 57 holds track 2 as packed digits: "D" separates account and expiry
// and an odd count of digits is padded with "F".
std::string track2_from_tag57(std::string_view hex) {
    // Upper-casing comes first so that lower-case padding and separators match as well:
    // "12345678d2512201f" becomes "12345678=2512201", which parse_tracks takes as a bare track 2.
    std::string s = upper(hex);
    while (!s.empty() && s.back() == 'F') {
        s.pop_back();
    }
    for (auto &c : s) {
        if (c == 'D') {
            c = '=';
        }
    }
    return s;
}

// Must succeed before a TVR byte is indexed: bad hex or a length other than five bytes gives
// false.
bool tvr_bytes(const std::string &hex, std::string &bytes) {
    return hex_decode(hex, bytes) && bytes.size() == 5;
}

// The top two bits of the first byte choose the type: 0x80 gives ARQC, and 0x41 still gives TC.
// Both bits set, a short value or bad hex give QC_CRYPTOGRAM_NONE.
uint32_t cryptogram_of(std::string_view cid_hex) {
    std::string b;
    if (cid_hex.size() < 2 || !hex_decode(cid_hex.substr(0, 2), b)) {
        return QC_CRYPTOGRAM_NONE;
    }
    switch (static_cast<unsigned char>(b[0]) & 0xc0) {
    case 0x00:
        return QC_CRYPTOGRAM_AAC;
    case 0x40:
        return QC_CRYPTOGRAM_TC;
    case 0x80:
        return QC_CRYPTOGRAM_ARQC;
    default:
        return QC_CRYPTOGRAM_NONE;
    }
}

const char *cryptogram_word(uint32_t t) {
    switch (t) {
    case QC_CRYPTOGRAM_AAC:
        return "AAC";
    case QC_CRYPTOGRAM_TC:
        return "TC";
    case QC_CRYPTOGRAM_ARQC:
        return "ARQC";
    default:
        return nullptr;
    }
}

void apply_cryptogram(QC_card &c, std::string_view cid) {
    c.cryptogram_type = cryptogram_of(cid);
    if (const char *w = cryptogram_word(c.cryptogram_type)) {
        c.set_rcpt("rcpt_emv_actype", w);
    } else {
        // Drops a word left by earlier chip data, which would otherwise disagree with the new
        // cryptogram_type.
        Q_hash_dict_remove(c.rcpt.get(), "rcpt_emv_actype");
    }
    // Narrower than the TC test: the first byte must be exactly 40, so 41 counts as TC but does
    // not set this feature.
    if (cid.substr(0, 2) == "40") {
        c.features |= QC_FEATURE_CID_40;
    }
}

void apply_cvm(QC_card &c, std::string_view cvm_hex) {
    // Uses the contactless feature and bypass flag as they stand now, so callers have to update
    // those first.
    c.cvm = cvm_from_tag(cvm_hex, (c.features & QC_FEATURE_CONTACTLESS) != 0, c.bypass);
    c.set_rcpt("rcpt_emv_cvm", cvm_word(c.cvm));
}

} // namespace

// Expects bytes already checked by tvr_bytes. Both results start from 0, so a new TVR replaces the
// earlier bits instead of adding to them. A third byte of 0x0c sets the PIN-not-entered refusal in
// both sets, but the online PIN one in standin only.
void tvr_refusals(const std::string &b, uint32_t &standin, uint32_t &tab) {
    standin = 0;
    tab = 0;
    for (const auto &t : kTvrBits) {
        if ((static_cast<unsigned char>(b[static_cast<size_t>(t.byte)]) & t.mask) != 0) {
            standin |= t.refusal;
            if (!t.standin_only) {
                tab |= t.refusal;
            }
        }
    }
}

uint32_t cvm_from_tag(std::string_view hex, bool contactless, bool bypass) {
    std::string u = upper(hex);
    // Tested on the whole value, because the first byte alone (0x00 or 0x3f) would end in the
    // unknown case below.
    if (u == "000000" || u == "3F0000") {
        return QC_CVM_SKIPPED;
    }
    std::string b;
    // With an odd number of digits only the first byte is decoded: the method is still read, but
    // there is no result byte to test.
    if (u.size() < 2 ||
        !hex_decode(u.size() % 2 == 0 ? std::string_view(u) : std::string_view(u).substr(0, 2), b)) {
        return QC_CVM_UNKNOWN;
    }
    uint32_t v = QC_CVM_UNKNOWN;
    // The top two bits are not part of the method code. "420302" starts with 0x42, which masks to
    // 0x02: online PIN, or no CVM if the PIN was bypassed.
    switch (static_cast<unsigned char>(b[0]) & 0x3f) {
    case 0x1e:
        v = QC_CVM_SIG;
        break;
    case 0x1f:
        v = QC_CVM_NONE;
        break;
    case 0x01:
    case 0x04:
        // Contactless is tested before bypass, so a bypass flag does not turn a device-verified
        // payment into "none".
        v = contactless ? QC_CVM_CDCVM : bypass ? QC_CVM_NONE : QC_CVM_PIN;
        break;
    case 0x02:
        v = bypass ? QC_CVM_NONE : QC_CVM_ONLINEPIN;
        break;
    case 0x03:
    case 0x05:
        // These methods ask for PIN and signature together; bypassing the PIN leaves the
        // signature.
        v = bypass ? QC_CVM_SIG : QC_CVM_PINSIG;
        break;
    default:
        v = QC_CVM_UNKNOWN;
        break;
    }
    // Byte 3 is the CVM result: 01 means the method failed, so the
    // cardholder was not verified by it.
    bool failed = b.size() >= 3 && static_cast<unsigned char>(b[2]) == 0x01;
    // Only outcomes that rest on a PIN or the device are withdrawn. "410301" becomes unknown, but
    // with bypass set it is already "none" and stays so.
    if (failed && (v == QC_CVM_PIN || v == QC_CVM_PINSIG || v == QC_CVM_ONLINEPIN || v == QC_CVM_CDCVM)) {
        v = QC_CVM_UNKNOWN;
    }
    return v;
}

const char *cvm_word(uint32_t cvm) {
    switch (cvm) {
    case QC_CVM_SIG:
        return "sig";
    case QC_CVM_PIN:
    case QC_CVM_ONLINEPIN:
        return "pin";
    case QC_CVM_PINSIG:
        return "pinsig";
    case QC_CVM_NONE:
        return "none";
    case QC_CVM_SKIPPED:
        return "skipped";
    case QC_CVM_CDCVM:
        return "cdcvm";
    default:
        return "unknown";
    }
}

// The order of the tags is the preference: the first non-empty value wins, and an empty string
// means that none was present.
std::string aid_of(const TagMap &tags) {
    for (const char *tag : {"4F", "84", "9F06"}) {
        const std::string &v = tag_value(tags, tag);
        if (!v.empty()) {
            return v;
        }
    }
    return std::string();
}

// An empty result means the tags say nothing about the form factor, which differs from "00", where
// data was present but the bit was not set or not readable.
std::string form_factor(uint32_t cardtype, const TagMap &tags) {
    std::string b;
    if (cardtype == QC_CARDTYPE_AMEX) {
        const std::string &ttq = tag_value(tags, "9F70");
        if (ttq.size() >= 2) {
            hex_decode(std::string_view(ttq).substr(0, 2), b);
            return !b.empty() && (static_cast<unsigned char>(b[0]) & 0x08) != 0 ? "03" : "00";
        }
        const std::string &aip = tag_value(tags, "82");
        if (aip.empty()) {
            return std::string();
        }
        // Tests the second byte, hex digits 2 and 3; a value too short to have one counts as bit
        // not set.
        bool bit = aip.size() >= 4 && hex_decode(std::string_view(aip).substr(2, 2), b) &&
                   (static_cast<unsigned char>(b[0]) & 0x40) != 0;
        return bit ? "03" : "00";
    }
    const std::string &ff = tag_value(tags, "9F6E");
    if (cardtype == QC_CARDTYPE_VISA || cardtype == QC_CARDTYPE_VISADEBIT) {
        return ff.substr(0, 2);
    }
    // The text is taken from hex digits 8 to 11, the fifth and sixth bytes, so at least 12 digits
    // are needed.
    if ((cardtype == QC_CARDTYPE_MC || cardtype == QC_CARDTYPE_MCDEBIT) && ff.size() > 11) {
        return hex_text(std::string_view(ff).substr(8, 4));
    }
    return std::string();
}

// Returns at the first error, leaving in the card what was already set. partial_read excuses a
// missing or short AID and missing track data, but malformed TLV or a bad TVR is still refused.
int parse_chip(QC_card &c, const QC_binranges_t *t, const Req &r, TagMap &tags, std::string &err) {
    c.features |= QC_FEATURE_CHIP | QC_FEATURE_ICC | QC_FEATURE_TRACK2;
    if (r.has("e_trackdata")) {
        c.features |= QC_FEATURE_ENCRYPTED | QC_FEATURE_MASKED;
    }
    const bool partial = is_true_word(r.get("partial_read"));
    std::string_view icc = r.get("icc");
    // The field may hold a plain true word instead of TLV. The feature flags set above then stand,
    // and there is nothing to decode or require.
    if (is_true_word(icc)) {
        return QC_OK;
    }
    std::string msg;
    if (!parse_chip_tlv(icc, tags, msg)) {
        err = "Failed to parse ICC data: " + msg;
        return QC_ERR_ICC;
    }
    const std::string &tvr = tag_value(tags, "95");
    std::string tvr_b;
    if (!tvr.empty()) {
        if (!tvr_bytes(tvr, tvr_b)) {
            err = "ICC parse failed: TVR parse failed";
            return QC_ERR_ICC;
        }
        tvr_refusals(tvr_b, c.standin_tvr, c.tab_tvr);
        c.refresh_refusals();
    }
    // Either the request or the TVR can report the bypass. It has to be known before apply_cvm
    // runs further down.
    if (is_true_word(r.get("pinbypass")) ||
        (!tvr_b.empty() && (static_cast<unsigned char>(tvr_b[2]) & kPinNotEntered) != 0)) {
        c.bypass = true;
        c.features |= QC_FEATURE_PIN_BYPASS;
    }

    // Fewer than ten hex digits cannot hold the five-byte registered provider identifier that
    // starts an AID.
    std::string aid = aid_of(tags);
    if (aid.empty()) {
        if (!partial) {
            err = "ICC parse failed: AID missing";
            return QC_ERR_AID_MISSING;
        }
    } else if (aid.size() <= 9 && !partial) {
        err = "ICC parse failed: AID too short";
        return QC_ERR_AID_SHORT;
    }
    c.emv_aid = aid;
    // Goes through add_refusal, so this refusal survives when later chip data recomputes the TVR
    // bits.
    if (iequals(aid, "A0000000032010")) {
        c.add_refusal(QC_STORE_RESULT_ELECTRON);
    }

    // Encrypted track data takes precedence; tag 57 is then not read for the account.
    if (r.has("e_trackdata")) {
        if (int rc = parse_encrypted_tracks(c, r.get("e_trackdata"), err); rc != QC_OK) {
            return rc;
        }
    } else if (std::string t57 = tag_value(tags, "57"); !t57.empty()) {
        std::string track2 = track2_from_tag57(t57);
        int rc = parse_tracks(c, track2, (c.features & QC_FEATURE_MASKED) != 0, err);
        // Both local copies are wiped before the result is looked at, so the error return leaves
        // neither behind.
        wipe(track2);
        wipe(t57);
        if (rc != QC_OK) {
            return rc;
        }
    } else if (!partial) {
        err = "ICC parse failed: Track 2 equivalent data missing";
        return QC_ERR_TRACK;
    }

    // Entry mode 07 marks a contactless chip read. This must precede the CVM and the application
    // name lookup, which both depend on it.
    if (std::string b; hex_decode(tag_value(tags, "9F39"), b) && b.size() == 1 && b[0] == 7) {
        c.features |= QC_FEATURE_CONTACTLESS;
    }
    // A language in the request wins. Otherwise the first two letters of the card's preference
    // list are used, so "ENFR" gives "en".
    if (!r.has("language")) {
        std::string lang = hex_text(tag_value(tags, "5F2D"));
        if (lang.size() >= 2 && is_alpha(lang[0]) && is_alpha(lang[1])) {
            c.language = {to_lower(lang[0]), to_lower(lang[1])};
        }
    }
    const bool contactless = (c.features & QC_FEATURE_CONTACTLESS) != 0;
    const std::string &cvm = tag_value(tags, "9F34");
    if (!cvm.empty()) {
        apply_cvm(c, cvm);
    }
    if (const std::string &cid = tag_value(tags, "9F27"); !cid.empty()) {
        apply_cryptogram(c, cid);
    }
    // Replaces a name that track 1 may have supplied in parse_encrypted_tracks above.
    if (std::string name = hex_text(tag_value(tags, "5F20")); !name.empty()) {
        c.cardholdername = name;
    }

    // The receipt name falls back in steps: tag 9F12, tag 50, the table's name for the terminal's
    // or card's AID, and last the AID itself.
    std::string app = hex_text(tag_value(tags, "9F12"));
    if (app.empty()) {
        app = hex_text(tag_value(tags, "50"));
    }
    if (app.empty()) {
        const std::string &term_aid = tag_value(tags, "9F06");
        const char *n =
            QC_binranges_raid_display_name(t, term_aid.empty() ? aid.c_str() : term_aid.c_str(), contactless);
        app = n == nullptr ? aid : n;
    }
    if (!app.empty()) {
        c.set_rcpt("rcpt_emv_name", app);
    }
    if (!aid.empty()) {
        c.set_rcpt("rcpt_emv_aid", aid);
    }
    // An all-zero TVR is left off the receipt, and the TSI is printed only beside a TVR.
    if (!tvr.empty() && tvr != "0000000000") {
        c.set_rcpt("rcpt_emv_tvr", tvr);
        if (const std::string &tsi = tag_value(tags, "9B"); !tsi.empty()) {
            c.set_rcpt("rcpt_emv_tsi", tsi);
        }
    }
    if (const std::string &ac = tag_value(tags, "9F26"); !ac.empty()) {
        c.set_rcpt("rcpt_emv_ac", ac);
    }
    if (const std::string &iad = tag_value(tags, "9F10"); !iad.empty()) {
        c.set_rcpt("rcpt_emv_iad", iad);
    }
    if (c.bypass) {
        c.set_rcpt("rcpt_emv_pinbypass", "true");
    }
    return QC_OK;
}

} // namespace panvy

using panvy::guarded;

extern "C" QC_API int QC_card_emv_update_icc(QC_card_t *card, const QC_binranges_t *tables, const char *tlv) {
    return guarded(QC_ERR_INVALID_USE, [&]() -> int {
        if (card == nullptr || tlv == nullptr) {
            return QC_ERR_INVALID_USE;
        }
        panvy::TagMap tags;
        std::string msg;
        if (!panvy::parse_chip_tlv(tlv, tags, msg)) {
            return QC_ERR_ICC;
        }
        const std::string &tvr = panvy::tag_value(tags, "95");
        std::string tvr_b;
        // Checked before the first write to the card, so that a refused update leaves the card as
        // it was.
        if (!tvr.empty() && !panvy::tvr_bytes(tvr, tvr_b)) {
            return QC_ERR_ICC;
        }
        if (!tvr.empty() && tvr != "0000000000") {
            card->set_rcpt("rcpt_emv_tvr", tvr);
            Q_hash_dict_remove(card->rcpt.get(), "rcpt_emv_pinbypass");
            // Overwrites the TVR bits of the earlier read; refresh_refusals then merges them with
            // the refusals of other origin.
            panvy::tvr_refusals(tvr_b, card->standin_tvr, card->tab_tvr);
            card->refresh_refusals();
            if ((static_cast<unsigned char>(tvr_b[2]) & panvy::kPinNotEntered) != 0) {
                card->bypass = true;
                card->features |= QC_FEATURE_PIN_BYPASS;
                card->set_rcpt("rcpt_emv_pinbypass", "true");
            }
        }
        // The TVR entry may come from this update or from an earlier read; without one the TSI is
        // not stored.
        if (const std::string &tsi = panvy::tag_value(tags, "9B");
            !tsi.empty() && Q_hash_dict_has(card->rcpt.get(), "rcpt_emv_tvr")) {
            card->set_rcpt("rcpt_emv_tsi", tsi);
        }
        if (const std::string &cvm = panvy::tag_value(tags, "9F34"); !cvm.empty()) {
            panvy::apply_cvm(*card, cvm);
        }
        if (const std::string &cid = panvy::tag_value(tags, "9F27"); !cid.empty()) {
            panvy::apply_cryptogram(*card, cid);
        }
        if (const std::string &ac = panvy::tag_value(tags, "9F26"); !ac.empty()) {
            card->set_rcpt("rcpt_emv_ac", ac);
        }
        // Runs last so that the type is determined with the new chip data in place. Without tables
        // or an account the card keeps its type.
        if (tables != nullptr && !card->account.empty()) {
            panvy::determine_type(*card, tables);
        }
        return QC_OK;
    });
}
