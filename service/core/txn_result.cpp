/* What a transaction answers: its result, receipt data and receipt texts,
 * and the copies that go into the payment-server request. */
#include "core/txn.h"
#include "core/txn_money.h"

#include "core/logging.h"

#include <corlane/csv.h>
#include <corlane/text.h>
#include <slipwell/rcpt.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

/* Chip tags written into the receipt of a card decline: what a cardholder
 * or the issuer needs to see why the card said no. */
const char *const decline_tags = "4F!|50!|95!|9B!|9F27!|9F26!|9F10!|9F34!|8A!|9F02!|5F34!";

// Owns a dictionary and destroys it when the scope ends, which covers the early returns and
// continues below. Copying is deleted because two owners would destroy the same dictionary twice.
// The pointer may be null, so users test d where that matters.
struct dict_ptr {
    Q_hash_dict_t *d;
    explicit dict_ptr(Q_hash_dict_t *v) : d(v) {}
    ~dict_ptr() { Q_hash_dict_destroy(d); }
    dict_ptr(const dict_ptr &) = delete;
    dict_ptr &operator=(const dict_ptr &) = delete;
};

// The same ownership for text drawn from card data, released through txn_secret_free. Use it for
// what o_enc_dict_get_direct and the account functions return.
struct secret_ptr {
    char *p;
    explicit secret_ptr(char *v) : p(v) {}
    ~secret_ptr() { txn_secret_free(p); }
    secret_ptr(const secret_ptr &) = delete;
    secret_ptr &operator=(const secret_ptr &) = delete;
};

// Chosen from the card data, the result so far and the request, so the answer can change as these
// fill up. Without a merchant the country is passed as 0.
int customer_language(const o_txn_t *txn) {
    return o_get_customer_language_of(txn->card_data, txn->result, txn->request,
                                      txn->merchinfo != nullptr ? txn->merchinfo->country_code : 0);
}

// The first argument tells whether there is a merchant at all, so the 0 passed without one is not
// taken for an industry.
int32_t rcpt_industry(const o_txn_t *txn) {
    return o_industry_to_rcpt_industry_of(
        txn->merchinfo != nullptr,
        txn->merchinfo != nullptr ? static_cast<int>(txn->merchinfo->industry) : 0);
}

bool is_payment_action(const o_txn_t *txn) {
    return (txn->action & O_ACTION_TXN_ANY) != 0;
}

/* Keys whose value is a non-empty text in d. */
// The card parameters in the AID list's form: only the rows naming an AID.
// A merchant's parameters also hold card types read from the stripe alone
// (debit, gift) with no AID, and the AID list refuses a row without one; fed
// whole, one such row left every chip card of the merchant untyped.
std::string aid_rows(const char *cardparams) {
    // Tests each row by parsing it alone behind the header. From a header, a row with an AID and a
    // row without one, the header and the first row come back.
    std::string text(cardparams);
    size_t eol = text.find('\n');
    if (eol == std::string::npos) {
        // A single line has no rows to sort out and goes back unchanged.
        return text;
    }
    std::string header = text.substr(0, eol + 1);
    std::string out = header;
    for (size_t pos = eol + 1; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // The row keeps its own line end. The last row may lack one and then runs to the end of
        // the text.
        end = end == std::string::npos ? text.size() : end + 1;
        // The header goes in front so that the cells can be found by column name; the row is then
        // row 0 of this small table.
        std::string one = header + text.substr(pos, end - pos);
        // Moved on before the parse, since the continue below would otherwise test the same row
        // forever.
        pos = end;
        char err[128] = "";
        Q_csv_t *csv = Q_csv_parse(one.c_str(), one.size(), ',', '"', 0, err, sizeof err);
        if (csv == nullptr) {
            continue;
        }
        bool has_aid = false;
        // The AID may stand under any of three column names; one filled cell is enough to keep the
        // row.
        for (const char *col : {"id", "rid_or_aid", "aid"}) {
            const char *v = Q_csv_num_rows(csv) > 0 ? Q_csv_cell_by_name(csv, 0, col) : nullptr;
            has_aid = has_aid || (v != nullptr && *v != '\0');
        }
        Q_csv_destroy(csv);
        if (has_aid) {
            // Cuts the header off again, as out already starts with it.
            out += one.substr(header.size());
        }
    }
    return out;
}

// Treats a missing dictionary, a missing key and an empty value alike, as null. The text still
// belongs to the dictionary.
const char *get_nonempty(const Q_hash_dict_t *d, const char *key) {
    const char *v = d != nullptr ? Q_hash_dict_get(d, key) : nullptr;
    return Q_str_isempty(v) ? nullptr : v;
}

} // namespace

/* ---- results ------------------------------------------------------------------- */

void o_txn_set_result_dict(o_txn_t *txn, int code, const Q_hash_dict_t *dict) {
    // Merges into the result rather than replacing it: keys set by an earlier call stay unless
    // this dictionary names them.
    if (txn == nullptr)
        return;
    txn->result_code = code;
    if (txn->result == nullptr)
        txn->result = Q_hash_dict_create(8, 75, Q_DICT_NOCASE);
    if (dict != nullptr) {
        // A payment's money keys are the record's part, never a result's:
        // given here, they are dropped.
        size_t n = Q_hash_dict_count(dict);
        for (size_t i = 0; i < n; ++i) {
            const char *k = Q_hash_dict_key_at(dict, i);
            if (!o_money_key_dropped(txn, k))
                Q_hash_dict_insert(txn->result, k, Q_hash_dict_value_at(dict, i));
        }
        // An empty verbiage is an order to clear the text, so the key is taken out. A dictionary
        // with no verbiage leaves the earlier text alone.
        const char *verbiage = Q_hash_dict_get(dict, "verbiage");
        if (verbiage != nullptr && verbiage[0] == '\0')
            Q_hash_dict_remove(txn->result, "verbiage");
    }
    o_money_word_given(txn, code);
    // A code without a word must also remove the old o_errorcode, or the result would show the
    // word of an earlier code.
    const char *word = o_errcode_from_enum(code);
    if (word != nullptr)
        Q_hash_dict_insert(txn->result, "o_errorcode", word);
    else
        Q_hash_dict_remove(txn->result, "o_errorcode");
}

// Formats the text, stores it as verbiage through o_txn_set_result_dict and then refreshes the
// receipt data. An empty format leaves an earlier verbiage in place, while "%s" with an empty
// string clears it.
void o_txn_set_result(o_txn_t *txn, int code, const char *format, ...) {
    if (txn == nullptr)
        return;
    dict_ptr d(Q_hash_dict_create(2, 75, Q_DICT_NOCASE));
    if (!Q_str_isempty(format)) {
        va_list ap;
        va_start(ap, format);
        va_list copy;
        // The text is formatted twice, first to measure and then to write. The first pass uses up
        // its argument list, so it gets a copy.
        va_copy(copy, ap);
        int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n >= 0) {
            // The measured length leaves out the closing null, hence the one added.
            std::vector<char> text(static_cast<size_t>(n) + 1);
            vsnprintf(text.data(), text.size(), format, ap);
            Q_hash_dict_insert(d.d, "verbiage", text.data());
        }
        va_end(ap);
    }
    o_txn_set_result_dict(txn, code, d.d);
    // Must follow the result: the receipt data is written into txn->result, which the call above
    // creates if needed, and the card-decline tags depend on the code just set.
    o_txn_update_rcpt_data(txn);
}

// A null text is kept as empty. Once the text is not empty, o_txn_add_device_log adds no log to
// the result.
void o_txn_set_result_cvs(o_txn_t *txn, int type, const char *text) {
    if (txn == nullptr)
        return;
    txn->result_csv_type = type;
    txn->result_csv = text != nullptr ? text : "";
}

void o_txn_set_device_inuse_error(o_txn_t *txn, const char *device_id) {
    if (txn == nullptr)
        return;
    // Comes first because it makes sure txn->result exists before the holder's id is inserted.
    o_txn_set_result(txn, O_ERR_DEVICE_INUSE, "Device is currently in use by another caller");
    const char *holder = txn_seam().device_holder(device_id);
    if (!Q_str_isempty(holder))
        Q_hash_dict_insert(txn->result, "o_id", holder);
}

// The log is added at most once, as an o_kxllog already in the result ends the call, and it is
// left out when the answer is CSV text.
void o_txn_add_device_log(o_txn_t *txn) {
    if (txn == nullptr || txn->device == nullptr || !txn->result_csv.empty() ||
        Q_hash_dict_has(txn->result, "o_kxllog"))
        return;
    const char *log = txn_seam().device_log_buffer(txn);
    if (log != nullptr)
        Q_hash_dict_insert(txn->result, "o_kxllog", log);
}

/* ---- receipt data ------------------------------------------------------------------ */

static void rcpt_data_into_result(o_txn_t *txn) {
    // Both callers check that the result exists before coming here. Later steps look at what
    // earlier ones put in, so the order of the sources below is their rank.
    Q_hash_dict_t *result = txn->result;
    Q_hash_dict_copy_into(result, txn->rcpt_data);
    o_money_receipt_codes(txn);
    // Inserted after the copy so that the transaction's own tip and cashback take the place of any
    // in the receipt data.
    if (!txn->tip.empty())
        Q_hash_dict_insert(result, "o_tip", txn->tip.c_str());
    if (!txn->cashback.empty())
        Q_hash_dict_insert(result, "o_cashback", txn->cashback.c_str());

    // The card's keys belong to payments and to the opening or closing of a tab. Other tab actions
    // stop after the tip and cashback.
    bool card_keys = is_payment_action(txn) ||
                     (txn->action == O_ACTION_TAB && (txn->tab_action & (O_TAB_OPEN | O_TAB_CLOSE)) != 0);
    if (!card_keys)
        return;
    const char *cardtype = QC_cardtype_to_str(txn->card_type);
    if (cardtype != nullptr)
        Q_hash_dict_insert(result, "cardtype", cardtype);
    const char *cardclass = o_cardclass_to_str(txn->card_class);
    if (cardclass != nullptr)
        Q_hash_dict_insert(result, "o_cardclass", cardclass);
    // The server's cardholder name and account only fill gaps; a value already in the result is
    // kept.
    for (const char *key : {"cardholdername", "account"}) {
        const char *v = get_nonempty(txn->quorvan_response, key);
        if (v != nullptr && !Q_hash_dict_has(result, key))
            Q_hash_dict_insert(result, key, v);
    }
    secret_ptr lang(o_enc_dict_get_direct(txn->card_data, "language"));
    if (!Q_str_isempty(lang.p))
        Q_hash_dict_insert(result, "language", lang.p);
    // The last resort for the account, after the receipt data and the server's answer: the
    // transaction's own card, already masked.
    if (!Q_hash_dict_has(result, "account")) {
        secret_ptr masked(o_txn_get_account_masked(txn));
        if (!Q_str_isempty(masked.p))
            Q_hash_dict_insert(result, "account", masked.p);
    }
    // Only a chip read that the card itself denied gets the chip tags. A decline with any other
    // result code does not.
    if ((txn->entry_flags & O_ENTRY_CHIP_READ) != 0 && txn->result_code == O_ERR_EMV_CARD_DENY) {
        secret_ptr icc(o_enc_dict_get_direct(txn->card_data, "icc"));
        if (!Q_str_isempty(icc.p)) {
            // Parsed with the secret flag because the chip data comes from the card. If the parse
            // fails, tags.d is null and no decline text is written.
            dict_ptr tags(Q_tlv_parse_tlv(icc.p, nullptr, 0, Q_TLV_PARSE_SECRET));
            char *tlv =
                tags.d != nullptr ? Q_tlv_output_tlv_pattern(decline_tags, tags.d, nullptr, 0) : nullptr;
            if (!Q_str_isempty(tlv))
                Q_hash_dict_insert(result, "rcpt_emv_card_decline", tlv);
            Q_free(tlv);
        }
    }
}

// The light refresh, run on every o_txn_set_result. It takes any tab action and leaves out the
// merchant's receipt data, id and processor, which o_txn_add_receipt_data brings in.
void o_txn_update_rcpt_data(o_txn_t *txn) {
    if (txn == nullptr || txn->result == nullptr)
        return;
    if (!is_payment_action(txn) && txn->action != O_ACTION_TAB)
        return;
    rcpt_data_into_result(txn);
}

void o_txn_add_receipt_data(o_txn_t *txn) {
    if (txn == nullptr || txn->result == nullptr)
        return;
    // Wider than the refresh above in taking passthroughs, device loads and fetched stored
    // responses, but narrower for tabs, where only a close counts.
    bool applies = is_payment_action(txn) ||
                   (txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_CLOSE) != 0) ||
                   txn->action == O_ACTION_PASSTHROUGH || txn->action == O_ACTION_PASSTHROUGHMAC ||
                   txn->action == O_ACTION_DEVICELOAD ||
                   (txn->action == O_ACTION_STANDIN && txn->stored_action == O_STORED_GETRESP);
    if (!applies)
        return;
    rcpt_data_into_result(txn);
    if (txn->merchinfo != nullptr)
        Q_hash_dict_copy_into(txn->result, txn->merchinfo->rcpt);
    /* A copy: the inserts below may move the result's values. */
    const char *type_value = Q_hash_dict_get(txn->result, "cardtype");
    std::string type_text = type_value != nullptr ? type_value : "";
    const char *cardtype = type_value != nullptr ? type_text.c_str() : nullptr;
    // A card type that is not known yet is passed as null, which selects the merchant's default id
    // and, below, the default processor.
    const char *id = o_txn_get_merch_id(txn, cardtype);
    if (id != nullptr)
        Q_hash_dict_insert(txn->result, "merch_id", id);
    const char *proc = o_txn_get_merch_proc(txn, cardtype);
    // o_txn_update_rcpt_output reads merch_proc from the result to choose the plain receipt's
    // form, so it has to be here before that runs.
    if (proc != nullptr)
        Q_hash_dict_insert(txn->result, "merch_proc", proc);
}

/* ---- receipt output ---------------------------------------------------------------- */

/* The receipt generators' input: the result with a copy of the request over it.
 * An account that arrives whole (an in-process passthrough's keyed number, a
 * server answer that names it) is cut to its last four digits: a receipt never
 * prints a card number.  Accounts already masked pass as they are. */
static Q_hash_dict_t *receipt_input(const o_txn_t *txn) {
    // The dictionary made here is the caller's to destroy, and changes to it do not touch the
    // request.
    Q_hash_dict_t *input = o_money_result_image(txn);
    Q_hash_dict_copy_into(input, txn->request);
    o_money_receipt_view(txn, input);
    if (txn->action == O_ACTION_STANDIN && txn->stored_action == O_STORED_GETRESP) {
        // A stored response's receipt says what its row's record says of the
        // card, not what its code reads as: an upload answered DUPL naming no
        // ttid is unknown, never declined.
        const char *card = Q_hash_dict_get(input, "o_money_card");
        if (!Q_str_isempty(card)) {
            // The state and the ttid are joined by a semicolon. With no ttid nothing follows the
            // semicolon, so the two cases can be told apart.
            std::string v = std::string(card) + ";" + Q_hash_dict_get_def(input, "ttid", "");
            Q_hash_dict_insert(input, "o_card_state", v.c_str());
        }
    }
    const char *account = Q_hash_dict_get(input, "account");
    if (account == nullptr)
        return input;
    std::string digits;
    // Room for the whole text up front: growing the string would move it and leave digits behind
    // in memory that the cleanse below does not reach.
    digits.reserve(strlen(account));
    // Gathers digits and skips spaces and dashes; any other character means the account is masked.
    // "4111 1111 1111 1111" gives 16 digits and is cut, while "XXXXXXXXXXXX1111" stops at its
    // first X.
    for (const char *p = account; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            digits += *p;
        } else if (*p != ' ' && *p != '-') {
            OPENSSL_cleanse(digits.data(), digits.size());
            return input; /* masked already */
        }
    }
    // Four digits or fewer are no more than a receipt may show and stay as they are.
    if (digits.size() > 4) {
        secret_ptr masked(QC_card_account_masked(digits.c_str(), 'X', 0, 4));
        // If masking fails the account is dropped, since leaving it would print the whole number.
        if (masked.p != nullptr)
            Q_hash_dict_insert(input, "account", masked.p);
        else
            Q_hash_dict_remove(input, "account");
    }
    OPENSSL_cleanse(digits.data(), digits.size());
    return input;
}

// Writes the result key for one receipt block. With several types, html and merch_money give
// o_rcpt_html_merch_money; with one type the key is o_rcpt_merch_money. On false, out is not
// written.
bool o_txn_rcpt_key(char *out, size_t outlen, bool several, const char *type, const char *block) {
    enum { max_name = 31 };
    char name[max_name + 2];
    int n = several ? snprintf(name, sizeof(name), "o_rcpt_%s_%s", type, block)
                    : snprintf(name, sizeof(name), "o_rcpt_%s", block);
    // snprintf returns the length the full name would have had, so a cut name shows up here as
    // more than 31. The outlen test leaves room for the closing null.
    if (n < 0 || n > max_name || static_cast<size_t>(n) >= outlen)
        return false;
    memcpy(out, name, static_cast<size_t>(n) + 1);
    return true;
}

static std::vector<std::string> split_types(const char *list) {
    std::vector<std::string> types;
    std::string all = list != nullptr ? list : "";
    size_t pos = 0;
    // "plain||html" gives plain and html, as empty parts are skipped. After the last part pos is
    // one past the size, which ends the loop.
    while (pos <= all.size()) {
        size_t bar = all.find('|', pos);
        if (bar == std::string::npos)
            bar = all.size();
        std::string t = all.substr(pos, bar - pos);
        if (!t.empty())
            types.push_back(t);
        pos = bar + 1;
    }
    // An empty list means plain, so the result always holds at least one type.
    if (types.empty())
        types.push_back("plain");
    return types;
}

// Writes the receipt blocks into the result under the keys of o_txn_rcpt_key. The merchant must be
// loaded, as language, country and currency come from it.
void o_txn_update_rcpt_output(o_txn_t *txn) {
    if (txn == nullptr || txn->merchinfo == nullptr || !txn->merchinfo->loaded)
        return;
    bool applies = (txn->action & (O_ACTION_TXNREQUEST | O_ACTION_TXNQUICK | O_ACTION_TXNFINISH)) != 0 ||
                   (txn->action == O_ACTION_TAB && (txn->tab_action & O_TAB_CLOSE) != 0) ||
                   txn->action == O_ACTION_PASSTHROUGH || txn->action == O_ACTION_PASSTHROUGHMAC ||
                   (txn->action == O_ACTION_STANDIN && txn->stored_action == O_STORED_GETRESP);
    if (!applies)
        return;

    const char *o_rcpt = Q_hash_dict_get(txn->request, "o_rcpt");
    Q_hash_dict_t *params = nullptr;
    std::string type_list;
    bool all_plain = false;
    if (!Q_str_isempty(o_rcpt) && !Q_str_caseeq(o_rcpt, "no")) {
        /* the request's own receipt parameters; a bare true word ("yes")
         * reads as a dictionary without a type: plain */
        params = o_dict_deserialize(o_rcpt);
        if (params == nullptr) {
            o_txn_log(O_LOG_WARN, txn->tranid, "Receipt parameters could not be read");
            return;
        }
        // With a bare true word the type is forced to plain for each entry below.
        all_plain = Q_str_istrue(o_rcpt);
        type_list = Q_hash_dict_get_def(params, "type", "");
        // The merchant's language is the default for both copies; a request that wants the
        // customer's own has to say so.
        if (!Q_hash_dict_has(params, "use_merch_lang"))
            Q_hash_dict_insert(params, "use_merch_lang", "yes");
    } else {
        // The service's settings decide here, and without rcpt/enable no receipt is made.
        if (!txn_setting_bool("rcpt/enable", false))
            return;
        std::string conf;
        txn_setting_str("rcpt/params", &conf);
        params = o_dict_deserialize(conf.c_str());
        // Settings that cannot be read do not stop the receipt; an empty dictionary stands in,
        // because the insert below needs one.
        if (params == nullptr)
            params = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
        txn_setting_str("rcpt/type", &type_list);
        // The setting is inserted last and so replaces a use_merch_lang given within rcpt/params.
        Q_hash_dict_insert(params, "use_merch_lang",
                           txn_setting_bool("rcpt/use_merch_lang", true) ? "yes" : "no");
    }
    dict_ptr p(params);

    Q_rcpt_attrs_t attrs{};
    int cust = customer_language(txn);
    // Only the languages 1 to 4 are passed on; any other number becomes 0.
    attrs.cust_lang = (cust >= 1 && cust <= 4) ? cust : 0;
    attrs.merch_lang = Q_rcpt_lang_from_str(txn->merchinfo->language.c_str());
    attrs.country = txn->merchinfo->country_code;
    attrs.currency = txn->merchinfo->currency_code;
    attrs.industry = rcpt_industry(txn);
    if (Q_str_istrue(Q_hash_dict_get(p.d, "use_merch_lang")))
        attrs.cust_lang = attrs.merch_lang;

    // Stays 0 when the parameters give no length. A larger number is capped when the plain receipt
    // is made, so 300 becomes 255.
    uint64_t line_len = 0;
    Q_str_to_uint64(Q_hash_dict_get(p.d, "line_len"), &line_len);
    // Points into the parameters, which p keeps alive until the function ends.
    const char *line_break = Q_hash_dict_get(p.d, "line_break");

    // Built once and shared by all types, so each form is made from the same masked account.
    dict_ptr input(receipt_input(txn));

    std::vector<std::string> types = split_types(type_list.c_str());
    // Counts the listed types, known or not. "plain|other" makes no second receipt but still puts
    // the type into the keys.
    bool several = types.size() > 1;
    for (const std::string &type : types) {
        const char *t = all_plain ? "plain" : type.c_str();
        Q_hash_dict_t *blocks = nullptr;
        if (Q_str_caseeq(t, "plain")) {
            // The spdh processor has its own plain layout, which takes neither line length nor
            // line break.
            if (Q_str_caseeq(Q_hash_dict_get(txn->result, "merch_proc"), "spdh"))
                blocks = Q_rcpt_generate_plain_moneris(input.d, &attrs);
            else
                blocks = Q_rcpt_generate_plain(
                    input.d, &attrs, static_cast<unsigned>(line_len > 255 ? 255 : line_len), line_break);
        } else if (Q_str_caseeq(t, "html")) {
            blocks = Q_rcpt_generate_html(input.d, &attrs);
        } else if (Q_str_caseeq(t, "xml")) {
            blocks = Q_rcpt_generate_xml(input.d, &attrs);
        } else if (Q_str_caseeq(t, "json")) {
            blocks = Q_rcpt_generate_json(input.d, &attrs);
        } else {
            // An unknown type is passed over, and the other types are still made.
            continue;
        }
        dict_ptr b(blocks);
        size_t n = Q_hash_dict_count(b.d);
        for (size_t i = 0; i < n; ++i) {
            char key[32];
            // A name that does not fit is logged and left out whole; a shortened key could collide
            // with another block's.
            if (o_txn_rcpt_key(key, sizeof(key), several, type.c_str(), Q_hash_dict_key_at(b.d, i)))
                Q_hash_dict_insert(txn->result, key, Q_hash_dict_value_at(b.d, i));
            else
                o_txn_log(O_LOG_WARN, txn->tranid, "Receipt block name too long: %s",
                          Q_hash_dict_key_at(b.d, i));
        }
    }
}

// Makes the two finished receipt texts, rcpt_merch and rcpt_cust, instead of blocks in the result.
// The layout is fixed: plain, 40 columns where the generator takes a width, and both copies in one
// language.
void o_txn_standalone_gen_receipt_data(o_txn_t *txn) {
    if (txn == nullptr || txn->result == nullptr)
        return;
    Q_rcpt_attrs_t attrs{};
    const char *mlang = txn->merchinfo != nullptr ? txn->merchinfo->language.c_str() : "";
    attrs.merch_lang = Q_rcpt_lang_from_str(mlang);
    if (txn->merchinfo != nullptr) {
        attrs.country = txn->merchinfo->country_code;
        attrs.currency = txn->merchinfo->currency_code;
        // In Canada a French-speaking customer turns both copies French, because the customer's
        // language is copied from the merchant's just below.
        if (txn->merchinfo->country_code == O_MERCH_COUNTRY_CANADA &&
            customer_language(txn) == Q_RCPT_LANG_FR)
            attrs.merch_lang = Q_RCPT_LANG_FR;
    }
    attrs.cust_lang = attrs.merch_lang;
    attrs.industry = rcpt_industry(txn);

    dict_ptr input(receipt_input(txn));
    // The processor is read from rcpt_data here, not from the result as in
    // o_txn_update_rcpt_output.
    dict_ptr blocks(Q_str_caseeq(Q_hash_dict_get(txn->rcpt_data, "merch_proc"), "spdh")
                        ? Q_rcpt_generate_plain_moneris(input.d, &attrs)
                        : Q_rcpt_generate_plain(input.d, &attrs, 40, "\r\n"));
    // Nothing was generated, so the texts of an earlier call stay as they were.
    if (blocks.d == nullptr)
        return;
    // The order in which the parts are printed. Each copy puts its prefix in front, so money is
    // looked up as merch_money and then as cust_money.
    static const char *const order[] = {"merch_info",  "type",      "reference", "money",
                                        "disposition", "signature", "emv",       "notice"};
    for (const char *copy : {"merch", "cust"}) {
        std::string text;
        std::string prefix = std::string(copy) + "_";
        std::vector<std::string> used;
        for (const char *part : order) {
            std::string name = prefix + part;
            // Noted even when the block is empty or missing, so the second pass handles only names
            // outside the fixed order.
            used.push_back(name);
            const char *v = Q_hash_dict_get(blocks.d, name.c_str());
            if (!Q_str_isempty(v))
                text += std::string(v) + "\r\n\r\n";
        }
        size_t n = Q_hash_dict_count(blocks.d);
        // Second pass: blocks of this copy that the fixed order does not name go at the end, so a
        // new kind of block still gets printed.
        for (size_t i = 0; i < n; ++i) {
            std::string name = Q_hash_dict_key_at(blocks.d, i);
            const char *v = Q_hash_dict_value_at(blocks.d, i);
            if (name.compare(0, prefix.size(), prefix) != 0 || Q_str_isempty(v))
                continue;
            bool seen = false;
            for (const std::string &u : used)
                seen = seen || u == name;
            if (!seen)
                text += std::string(v) + "\r\n\r\n";
        }
        text += "\r\n\r\n\r\n\r\n\r\n\r\n";
        (copy[0] == 'm' ? txn->rcpt_merch : txn->rcpt_cust) = text;
    }
}

/* ---- payment-server request -------------------------------------------------------- */

void o_txn_load_card_data_into_quorvan_req(o_txn_t *txn) {
    if (txn == nullptr || txn->quorvan_request == nullptr)
        return;
    /* the plain copy wipes its values when freed */
    dict_ptr plain(o_enc_dict_to_unenc(txn->card_data));
    size_t n = Q_hash_dict_count(plain.d);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(plain.d, i);
        // Keys starting with o_ or error are the service's own notes beside the card data and do
        // not go to the payment server.
        if (Q_str_startswith(k, "o_") || Q_str_startswith(k, "error"))
            continue;
        Q_hash_dict_insert(txn->quorvan_request, k, Q_hash_dict_value_at(plain.d, i));
    }
    // Inserted after the copy, so it takes the place of an emv_fallback from the card data.
    if (txn->nochipterm)
        Q_hash_dict_insert(txn->quorvan_request, "emv_fallback", "nochipterm");
}

void o_txn_load_req_data_into_quorvan_req(o_txn_t *txn) {
    if (txn == nullptr || txn->quorvan_request == nullptr)
        return;
    size_t n = Q_hash_dict_count(txn->request);
    for (size_t i = 0; i < n; ++i) {
        const char *k = Q_hash_dict_key_at(txn->request, i);
        // Here only the exact key error is held back; a longer name that starts with it goes
        // through, unlike in the card data above.
        if (Q_str_startswith(k, "o_") || Q_str_caseeq(k, "error"))
            continue;
        // Receipt keys of the caller reach the server only in a passthrough.
        if (Q_str_startswith(k, "rcpt_") && txn->action != O_ACTION_PASSTHROUGH)
            continue;
        Q_hash_dict_insert(txn->quorvan_request, k, Q_hash_dict_value_at(txn->request, i));
    }
    // Looks at the finished request, so a timeout from any source is kept and 30 is only the
    // fallback.
    if (!Q_hash_dict_has(txn->quorvan_request, "timeout"))
        Q_hash_dict_insert(txn->quorvan_request, "timeout", "30");
}

/* ---- merchant and card ------------------------------------------------------------- */

static const char *per_cardtype(const Q_hash_dict_t *map, const std::string &def, const char *cardtype) {
    // The card type's own entry wins, and an empty one counts as missing. The default follows, and
    // null means there is neither. The text belongs to the merchant record and must not be freed.
    const char *v = Q_str_isempty(cardtype) ? nullptr : get_nonempty(map, cardtype);
    if (v != nullptr)
        return v;
    return def.empty() ? nullptr : def.c_str();
}

const char *o_txn_get_merch_id(o_txn_t *txn, const char *cardtype) {
    if (txn == nullptr || txn->merchinfo == nullptr)
        return nullptr;
    return per_cardtype(txn->merchinfo->merch_ids, txn->merchinfo->default_merch_id, cardtype);
}

const char *o_txn_get_merch_proc(o_txn_t *txn, const char *cardtype) {
    if (txn == nullptr || txn->merchinfo == nullptr)
        return nullptr;
    return per_cardtype(txn->merchinfo->procs, txn->merchinfo->default_proc, cardtype);
}

// Returns the whole card number in a malloc'd copy that the caller must release; the callers here
// hold it in a secret_ptr. Null means there is no number or no memory for it.
char *o_txn_get_account(o_txn_t *txn) {
    if (txn == nullptr)
        return nullptr;
    if (txn->card != nullptr && QC_card_account(txn->card) != nullptr) {
        const char *a = QC_card_account(txn->card);
        size_t n = strlen(a);
        char *copy = static_cast<char *>(malloc(n + 1));
        if (copy != nullptr)
            memcpy(copy, a, n + 1);
        return copy;
    }
    /* no card object yet: build one from the card data, then drop it */
    dict_ptr plain(o_enc_dict_to_unenc(txn->card_data));
    if (Q_hash_dict_count(plain.d) == 0)
        return nullptr;
    QC_card_t *card = nullptr;
    char *copy = nullptr;
    if (QC_card_create(&card, nullptr, plain.d, nullptr, nullptr, 0) == QC_OK &&
        QC_card_account(card) != nullptr) {
        const char *a = QC_card_account(card);
        size_t n = strlen(a);
        // Copied before the card is destroyed, since the number belongs to the card object.
        copy = static_cast<char *>(malloc(n + 1));
        if (copy != nullptr)
            memcpy(copy, a, n + 1);
    }
    // Reached on failure as well, so a card that was created but has no account is also released.
    QC_card_destroy(card);
    return copy;
}

// Keeps the last four digits behind X marks. The whole number lives only inside this call; the
// masked text is the caller's to release.
char *o_txn_get_account_masked(o_txn_t *txn) {
    secret_ptr account(o_txn_get_account(txn));
    if (Q_str_isempty(account.p))
        return nullptr;
    return QC_card_account_masked(account.p, 'X', 0, 4);
}

bool o_txn_get_account_last4(o_txn_t *txn, char *out, size_t outlen) {
    secret_ptr account(o_txn_get_account(txn));
    const char *last4 = Q_str_isempty(account.p) ? nullptr : QC_card_account_last4(account.p);
    // The buffer needs room for the closing null, so four digits take at least five bytes. On
    // false, out is left untouched.
    if (last4 == nullptr || strlen(last4) >= outlen)
        return false;
    memcpy(out, last4, strlen(last4) + 1);
    return true;
}

// Builds the merchant's card ranges and hands them to the caller, who then owns them. On false
// with a valid ranges pointer, *ranges is null.
bool o_txn_get_merchant_bins(o_txn_t *txn, QC_binranges_t **ranges, char *err, size_t errlen) {
    if (txn == nullptr || ranges == nullptr) {
        if (err != nullptr && errlen > 0)
            snprintf(err, errlen, "no transaction");
        return false;
    }
    *ranges = nullptr;
    QC_binranges_t *t = nullptr;
    int rc = QC_binranges_create(&t, nullptr, nullptr, nullptr, err, errlen);
    if (rc != QC_OK || t == nullptr)
        return false;
    const char *gift = get_nonempty(txn->db_out, "gift_binrange");
    char msg[256];
    // A gift range that cannot be read is only logged. The ranges are still returned without it,
    // and err is not touched, as this message goes to a local buffer.
    if (gift != nullptr && !QC_binranges_add_range(t, gift, QC_CARDTYPE_GIFT, msg, sizeof(msg)))
        o_txn_log(O_LOG_DEBUG, txn->tranid, "Failed to load merchant gift bin ranges: %s", gift);
    const char *aids = get_nonempty(txn->db_out, "cardparams");
    // Filtered through aid_rows first, because one row without an AID would make the whole list
    // fail. A list that still fails is logged and does not stop the call.
    if (aids != nullptr && !QC_binranges_add_raid(t, aid_rows(aids).c_str(), msg, sizeof(msg)))
        o_txn_log(O_LOG_DEBUG, txn->tranid, "Failed to load merchant AID list: %s", aids);
    // Without a merchant no support bit is set, so debit, Interac and EBT are all switched off.
    uint32_t support = txn->merchinfo != nullptr ? txn->merchinfo->cardtype_support : 0;
    QC_binranges_set_supports_debit(t, (support & O_MERCH_SUPPORT_DEBIT) != 0);
    QC_binranges_set_supports_interac(t, (support & O_MERCH_SUPPORT_INTERAC) != 0);
    QC_binranges_set_supports_ebt(t, (support & O_MERCH_SUPPORT_EBT) != 0);
    *ranges = t;
    return true;
}
