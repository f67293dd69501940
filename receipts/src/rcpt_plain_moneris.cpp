// The processor's card-present plain receipt: 40 columns, "\r\n" line ends.
#include "rcpt_plain_common.h"

namespace rcpt {
namespace plain {

namespace {

// Goes into Plain directly, without clamp_width(), so a new value must itself stay within
// kMinWidth..kMaxWidth.
constexpr size_t kWidth = 40;

// The result code: "orig_code" when present, else "code".
std::string_view result_code(const Q_hash_dict_t *in) {
    return has(in, "orig_code") ? val(in, "orig_code") : val(in, "code");
}

// Chosen separately from result_code(): a request may supply the original of one code and not of
// the other.
std::string_view phard_code(const Q_hash_dict_t *in) {
    return has(in, "orig_phard_code") ? val(in, "orig_phard_code") : val(in, "phard_code");
}

bool reversed(const Q_hash_dict_t *in) {
    return icontains(val(in, "o_flowflags"), "reversed");
}

// Spells out three short codes; anything else, empty text included, is returned as it came.
std::string card_name(std::string_view cardtype) {
    if (caseeq(cardtype, "disc")) {
        return "Discover";
    }
    if (caseeq(cardtype, "mc")) {
        return "Mastercard";
    }
    if (caseeq(cardtype, "amex")) {
        return "American Express";
    }
    return std::string(cardtype);
}

// Each mode is translated once, so the results must not be fed back in: "t" becomes "H", while the
// "T" that "r" gives would itself read as "t". Mode "f" becomes "C" unless the result code is
// "auth"; then it falls through and stays "f".
std::string entry_code(const Q_hash_dict_t *in) {
    std::string_view mode = val(in, "rcpt_entry_mode");
    if (caseeq(mode, "f") && !caseeq(result_code(in), "auth")) {
        return "C";
    }
    if (caseeq(mode, "t")) {
        return "H";
    }
    if (caseeq(mode, "r")) {
        return "T";
    }
    return std::string(mode);
}

Lines merch_info(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    format_center(p, msg(p.fmt.lang, 2), l);
    if (is_duplicate(in)) {
        l.emplace_back();
        format_center(p, msg(p.fmt.lang, 34), l);
    }
    l.emplace_back();
    const char *name = get(in, "merch_name");
    const char *addr = get(in, "merch_addr1");
    // The fallback is for a missing key only. A name or address that is present but empty prints
    // no line.
    format_left(p, name ? name : msg(p.fmt.lang, 37), l);
    format_left(p, addr ? addr : msg(p.fmt.lang, 38), l);
    for (const char *k : {"merch_addr2", "merch_addr3", "merch_phone", "merch_email", "merch_url"}) {
        format_left(p, val(in, k), l);
    }
    return l;
}

// Without an action the block stays empty and add_block() stores no "type" key.
Lines type(const Plain &p) {
    Lines l;
    if (!action(p.in).empty()) {
        format_left_prefix(p, msg_colon(p.fmt.lang, 4),
                           tran_type_moneris(p.in, custom_field(p.in, "correction_type"), p.fmt.lang), l);
    }
    return l;
}

Lines money(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    const char *acct = acct_type(in, lang);
    // acct may be null or empty. If only the account type is known, the label is dropped with the
    // missing card name and the account type prints alone at the right.
    if (!empty(in, "cardtype") || (acct && *acct)) {
        // The null pointer is replaced by "" because a string_view must not be built from null.
        format_left_right(p, msg_colon(lang, 43), card_name(val(in, "cardtype")), {}, acct ? acct : "", l);
    }
    add_money_text(p, msg_colon(lang, 58), format_subtotal(in, p.fmt), false, l);
    Opt auth = format_authamount(in, p.fmt);
    // Both lines depend on an amount above zero, so a zero authorization leaves no trace here,
    // though disposition() still prints message 19 for it.
    if (auth && above_zero(val(in, "authamount"))) {
        add_money_text(p, msg_colon(lang, 68), auth, false, l);
        add_money_text(p, msg_colon(lang, 65), format_amount_due(in, p.fmt), false, l);
    }
    auto positive = [&](uint32_t id, std::string_view amount) {
        if (above_zero(amount)) {
            add_money(p, msg_colon(lang, id), amount, false, l);
        }
    };
    positive(59, tip_amount(in));
    positive(64, cashback_amount(in));
    positive(71, val(in, "surchargeamount"));
    positive(62, val(in, "tax"));
    add_money_text(p, msg_colon(lang, 67), format_total_amount(in, p.fmt), false, l);
    // No test for an empty balance is needed, since add_money() skips it.
    if (p.customer) {
        add_money(p, msg_colon(lang, 73), val(in, "balance"), false, l);
    }
    return l;
}

Lines reference(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    format_lv(p, msg_colon(lang, 12), val(in, "account"), l);
    format_lv(p, msg_colon(lang, 45), format_time(in, p.fmt.country), l);
    std::string refnum = custom_field(in, "refnum");
    std::string code = entry_code(in);
    if (!refnum.empty() || !code.empty()) {
        // Number "660123" and code "C" print as "REFERENCE:" at the left and "660123 C" at the
        // right. If either is missing, the spare space is trimmed off by clean().
        format_lv(p, "REFERENCE: ", refnum + " " + code, l);
    }
    format_lv(p, msg_colon(lang, 54), val(in, "auth"), l);
    // The chip data prints as bare values without labels, and this layout has no separate block
    // for it.
    for (const char *k : {"rcpt_emv_name", "rcpt_emv_aid", "rcpt_emv_tvr", "rcpt_emv_tsi"}) {
        format_left(p, val(in, k), l);
    }
    return l;
}

// The first match wins, so the order of the tests is part of the result. disposition() prints the
// message chosen here between the two response codes.
uint32_t result_message(const Q_hash_dict_t *in) {
    // A charge that stands prints as approved, an unknown outcome as
    // unknown, whatever ended the sale.
    switch (card_state(in)) {
    case CardState::Charged:
        return 21;
    case CardState::Unknown:
        return 96;
    default:
        break;
    }
    std::string_view code = result_code(in);
    if (caseeq(code, "auth") || caseeq(code, "success")) {
        return 21;
    }
    // Tested ahead of the reversal below, so a canceled sale that was also reversed gets 22 and
    // not 25.
    if (caseeq(val(in, "o_errorcode"), "canceled")) {
        return 22;
    }
    // These outcomes are settled before the issuer's answer is looked at: a reversed Interac sale
    // with issuer code "51" gives 25, not 24.
    if (caseeq(code, "tout") || caseeq(code, "call") || reversed(in) || caseeq(phard_code(in), "call")) {
        return 25;
    }
    static const char *const declines[] = {"05", "51", "54", "55", "57", "58",
                                           "61", "62", "65", "75", "82", "92"};
    // The code list applies to Interac alone and is compared as exact text, so "5" does not match
    // "05". An Interac code outside the list still goes on to the issuer_decline test, which
    // decides for the other cards.
    if (caseeq(val(in, "cardtype"), "interac")) {
        for (const char *d : declines) {
            if (val(in, "rcpt_issuer_resp_code") == d) {
                return 24;
            }
        }
    }
    return key_true(in, "issuer_decline") ? 24 : 25;
}

Lines disposition(const Plain &p) {
    Lines l;
    const Q_hash_dict_t *in = p.in;
    Q_rcpt_lang_t lang = p.fmt.lang;
    std::string_view err = val(in, "o_errorcode");
    // Keeps the card-decline line below from contradicting result_message(), which reports such a
    // charge as approved or unknown. The card-removed line is not held back by it.
    const bool may_stand = card_state(in) == CardState::Charged || card_state(in) == CardState::Unknown;
    // At most one of the two lines prints, and removal of the card wins over a decline by the
    // card.
    if (caseeq(err, "emv_card_removed") || caseeq(val(in, "reversal_reason"), "cardremoved")) {
        format_left(p, std::string(msg(lang, 13)) + " - 991", l);
        l.emplace_back();
    } else if (!may_stand && ((caseeq(err, "emv_card_deny") && reversed(in)) ||
                              caseeq(val(in, "reversal_reason"), "carddecline") ||
                              caseeq(val(in, "offline_decline"), "carddecline"))) {
        format_left(p, std::string(msg(lang, 14)) + " - 990", l);
        l.emplace_back();
    }
    // Only "auth" opens this part; "success", which result_message() also treats as approved, does
    // not.
    if (caseeq(result_code(in), "auth")) {
        if (const char *pin = pin_status(in, lang)) {
            format_left(p, pin, l);
        }
        if (caseeq(val(in, "rcpt_entry_mode"), "f")) {
            format_left(p, msg(lang, 15), l);
        }
    }
    if (key_true(in, "o_emv_chip_malfunction")) {
        format_left(p, msg(lang, 16), l);
    }
    // Tests for text, not for an amount above zero, so "0.00" prints the message as well.
    if (!empty(in, "authamount")) {
        format_left(p, msg(lang, 19), l);
    }
    l.emplace_back();
    // The order number is chosen by its presence; ptrannum is used only when the key is missing.
    std::string_view invoice = has(in, "ordernum") ? val(in, "ordernum") : val(in, "ptrannum");
    format_lv(p, msg_colon(lang, 48), invoice, l);
    format_lv(p, msg_colon(lang, 51), val(in, "ttid"), l);
    l.emplace_back();
    // A reversed transaction that was not approved or canceled shows no codes.
    std::string_view code = result_code(in);
    // A reversed sale with code "tout" prints the message alone. If o_errorcode is "canceled", or
    // the sale was not reversed, the codes stay.
    bool codes =
        !(reversed(in) && !caseeq(code, "auth") && !caseeq(code, "success") && !caseeq(err, "canceled"));
    // Issuer code, message and response code are joined by single spaces. With the codes left out,
    // the outer spaces remain in line until format_center() trims them, so the message is still
    // centered properly.
    std::string line = std::string(codes ? val(in, "rcpt_issuer_resp_code") : "") + " " +
                       msg(lang, result_message(in)) + " " +
                       std::string(codes ? val(in, "rcpt_resp_code") : "");
    format_center(p, line, l);
    if (auto check = unknown_check(in, lang)) {
        format_center(p, *check, l);
    }
    // The form factor is for the merchant's records and does not appear on the customer copy.
    if (!p.customer && !empty(in, "rcpt_emv_form_factor")) {
        l.emplace_back();
        format_lv(p, "FF/DT", val(in, "rcpt_emv_form_factor"), l);
    }
    return l;
}

// Used for the merchant copy only. The cardholder name is not printed; a blank line separates the
// signature line from the text below it.
Lines signature(const Plain &p) {
    Lines l;
    Q_rcpt_lang_t lang = p.fmt.lang;
    if (need_signature_line(p.in)) {
        format_left(p, msg(lang, 27), l);
        l.emplace_back();
        format_left(p, signature_line(p.width), l);
        l.emplace_back();
        format_center(p, msg(lang, 28), l);
    } else if (signature_electronic(p.in)) {
        format_center(p, msg(lang, 32), l);
    }
    return l;
}

Lines notice(const Plain &p) {
    Lines l;
    Q_rcpt_lang_t lang = p.fmt.lang;
    format_center(p, msg(lang, 33), l);
    l.emplace_back();
    format_center(p, msg(lang, p.customer ? 35 : 36), l);
    // Repeats at the foot the duplicate mark that merch_info() puts near the top, so both ends of
    // a reprint show it.
    if (is_duplicate(p.in)) {
        l.emplace_back();
        format_center(p, msg(lang, 34), l);
    }
    return l;
}

// Needs p.customer and p.fmt set for the same copy, because the flag selects the block key as well
// as the balance, signature, form factor and copy label.
void generate_copy(const Plain &p) {
    add_block(p, "merch_info", merch_info(p));
    add_block(p, "type", type(p));
    add_block(p, "money", money(p));
    add_block(p, "reference", reference(p));
    add_block(p, "disposition", disposition(p));
    if (!p.customer) {
        add_block(p, "signature", signature(p));
    }
    add_block(p, "notice", notice(p));
}

} // namespace

} // namespace plain
} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_plain_moneris(const Q_hash_dict_t *in,
                                                                     const Q_rcpt_attrs_t *attrs) {
    // The null test comes first because the industry is read before guarded() is entered. The
    // industry is tested as a bit, so e-commerce combined with other flags also takes the other
    // layout.
    if (attrs != nullptr && (attrs->industry & Q_RCPT_INDUSTRY_ECOMM) != 0) {
        return Q_rcpt_generate_plain_moneris_ecomm(in, attrs);
    }
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        rcpt::Plain p{out, in, "\r\n", rcpt::plain::kWidth, rcpt::setup_fmt(attrs, true), true};
        rcpt::plain::generate_copy(p);
        // The customer copy is made in any case; the merchant copy is added to the same dictionary
        // when the industry calls for it.
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            p.fmt = rcpt::setup_fmt(attrs, false);
            p.customer = false;
            rcpt::plain::generate_copy(p);
        }
    });
}
