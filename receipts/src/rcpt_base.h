// Internal helpers shared by every rendering: reading the input dictionary,
// UTF-8 aware text handling, money, messages and the line-item walk.
#ifndef SLIPWELL_RCPT_BASE_H
#define SLIPWELL_RCPT_BASE_H

#include <slipwell/rcpt.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rcpt {

using Opt = std::optional<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- input dictionary ------------------------------------------------------

// The value, or nullptr when the key is absent.
const char *get(const Q_hash_dict_t *in, const char *key);
// The value, or "" when absent.
std::string_view val(const Q_hash_dict_t *in, const char *key);
inline bool empty(const Q_hash_dict_t *in, const char *key) {
    return val(in, key).empty();
}
inline bool has(const Q_hash_dict_t *in, const char *key) {
    return get(in, key) != nullptr;
}
// The amounts printed on the tip and cash-back lines: the point of sale's
// "examount" and "cashbackamount" (part of "amount"), else the tip and cash
// back chosen on the terminal ("o_tip", "o_cashback", added to "amount").
inline std::string_view tip_amount(const Q_hash_dict_t *in) {
    return has(in, "examount") ? val(in, "examount") : val(in, "o_tip");
}
inline std::string_view cashback_amount(const Q_hash_dict_t *in) {
    return has(in, "cashbackamount") ? val(in, "cashbackamount") : val(in, "o_cashback");
}
// "orig_<key>" when non-empty, else key.
std::string_view orig(const Q_hash_dict_t *in, const char *key);

bool caseeq(std::string_view a, std::string_view b);
bool istarts(std::string_view s, std::string_view prefix);
bool icontains(std::string_view hay, std::string_view needle);
// "1", "t", "true", "y", "yes", "on" without regard to case.
bool istrue(std::string_view s);
inline bool key_true(const Q_hash_dict_t *in, const char *key) {
    return istrue(val(in, key));
}
// The action word: "action_trans", or "action" when that is empty.
std::string_view action(const Q_hash_dict_t *in);
// True when "o_action" is empty or one of the card transaction actions.
bool is_txn_action(const Q_hash_dict_t *in);
// A request that sends money to the payment server under its own name: a
// payment, a tab's close (the only tab request with a receipt) or a
// passthrough.  Its receipt says how it was authorized.
bool sends_money(const Q_hash_dict_t *in);

// ---- text ----------------------------------------------------------------

// Byte length of the character starting at s[i]: a whole valid UTF-8
// sequence, or 1 for a byte that does not start one.
size_t char_bytes(std::string_view s, size_t i);
size_t char_len(std::string_view s);
// Byte offset after the first n characters (s.size() when shorter).
size_t char_offset(std::string_view s, size_t n);
std::string trim(std::string_view s);
std::string upper_ascii(std::string_view s);
// Control characters become spaces (for lines of plain text).
std::string flatten_controls(std::string_view s);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
// Custom-field keys as HTML id suffixes: blanks, '-' and the other
// punctuation of custom_id_name() become '_' ("Ref-No" -> "Ref_No").
// custom_element_name() is the same name made a valid XML element name.
std::string custom_id_name(std::string_view key);
std::string custom_element_name(std::string_view key);
char *dup(std::string_view s); // malloc'd copy for the C API
inline char *dup_opt(const Opt &s) {
    return s ? dup(*s) : nullptr;
}

// ---- money -----------------------------------------------------------------

// Reads a decimal amount as cents; false when unreadable.
bool parse_cents(std::string_view s, int64_t *cents);
// Cents, or 0 when unreadable.
int64_t cents_or_zero(std::string_view s);
// Formats cents with the copy's symbol and separator.
std::string money_text(int64_t cents, const Q_rcpt_fmt_t &fmt);
Opt format_money(std::string_view amount, const Q_rcpt_fmt_t &fmt);
// Sum of the amounts (a leading '-' negates); nullopt when one is unreadable
// or the sum overflows.  An empty list gives the bare "0.00".
Opt format_monies(const std::vector<std::string> &amounts, const Q_rcpt_fmt_t &fmt);
bool is_zero_money(std::string_view s);
bool have_order_money(const Q_hash_dict_t *in);
bool is_order_partial_payment(const Q_hash_dict_t *in);
// True when the amount reads as more than zero.
inline bool above_zero(std::string_view s) {
    return cents_or_zero(s) > 0;
}

Opt format_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt);
Opt format_order_subtotal(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt);
Opt format_total_amount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt);
Opt format_authamount(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt);
Opt format_amount_due(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt);
void format_payment_discounts(const Q_hash_dict_t *in, const Q_rcpt_fmt_t &fmt, Opt &discount, Opt &cash);
std::string format_time(const Q_hash_dict_t *in, int32_t country);

// ---- messages and derived texts ----------------------------------------------

// Never null: "" for an unknown id.
const char *msg(Q_rcpt_lang_t lang, uint32_t id);
std::string msg_colon(Q_rcpt_lang_t lang, uint32_t id);
bool tables_ready();
void tables_build();
void tables_release();

const char *tran_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
const char *tran_type_moneris(const Q_hash_dict_t *in, std::string_view correction, Q_rcpt_lang_t lang);
const char *acct_type(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
const char *auth_mode(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
const char *card_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
const char *pin_status(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
const char *result_text(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
// The card at the payment server, as the caller's record says it (the input's
// "o_card_state": "charged;<id>", "not charged;" or "unknown;<id>", the id to
// settle by).  None when the input does not say: the receipt reads the
// answer's own words.  A charged or unknown card never prints as declined or
// cancelled.
enum class CardState { None, NotCharged, Charged, Unknown };
CardState card_state(const Q_hash_dict_t *in);
std::string_view card_settle_id(const Q_hash_dict_t *in);
// For an unknown outcome: the line that says what to check ("Check Ttid: <id>",
// or the payment server's records when there is no id); null otherwise.
std::optional<std::string> unknown_check(const Q_hash_dict_t *in, Q_rcpt_lang_t lang);
Opt respcode(const Q_hash_dict_t *in);
bool need_signature_line(const Q_hash_dict_t *in);
std::string signature_line(size_t width);
bool signature_electronic(const Q_hash_dict_t *in);
bool is_duplicate(const Q_hash_dict_t *in);
// "laneid" as a number, 1 when absent, zero or below.
std::string lane_number(const Q_hash_dict_t *in);
// "ordernum", or "ptrannum" when "ordernum" is empty and it reads as a
// positive number.
std::string order_number(const Q_hash_dict_t *in);

Q_rcpt_fmt_t setup_fmt(const Q_rcpt_attrs_t *attrs, bool customer);

// ---- structured inputs -----------------------------------------------------

// "rcpt_custom" read as key:value pairs separated by ',' with '"' quoting.
// nocase: later keys that differ only in ASCII case replace the first (the
// first spelling is kept), as the receipt's custom-field list wants.
Pairs custom_fields(const Q_hash_dict_t *in, bool nocase);
std::string custom_field(const Q_hash_dict_t *in, const char *key);

// One entry of the line-item walk.
struct LineItem {
    std::string name;
    Opt qty;
    Opt value; // money text, or the raw percentage of percent discounts
    Q_rcpt_line_item_type_t type;
};
void walk_line_items(std::string_view json, const Q_rcpt_fmt_t &fmt,
                     const std::function<void(const LineItem &)> &add);

// Block keys: "cust_" or "merch_" + name.
std::string block_key(bool customer, const char *name);

// A new output dictionary.
Q_hash_dict_t *new_output();

struct DictDeleter {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using DictPtr = std::unique_ptr<Q_hash_dict_t, DictDeleter>;

// Runs the generator body, catching everything: the C API never throws.
template <class F> Q_hash_dict_t *guarded(const Q_hash_dict_t *in, const Q_rcpt_attrs_t *attrs, F &&body) {
    if (in == nullptr || attrs == nullptr) {
        return nullptr;
    }
    try {
        DictPtr out(new_output());
        if (!out) {
            return nullptr;
        }
        body(out.get());
        return out.release();
    } catch (...) {
        return nullptr;
    }
}

} // namespace rcpt

#endif
