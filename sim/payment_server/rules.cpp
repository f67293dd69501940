// Built-in answers and scenario rules of the simulated payment server.
#include "rules.hpp"

#include <corlane/clock.h>
#include <corlane/json.h>
#include <corlane/text.h>
#include <corlane/time.h>
#include <quorvan/quorvan.h>

#include "reqlog.hpp"
#include "standin.hpp"
#include "terminal_mac.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace sim {

const std::string *find(const Pairs &p, const std::string &key) {
    for (auto &kv : p) {
        if (kv.first == key) {
            return &kv.second;
        }
    }
    return nullptr;
}

void set(Pairs &p, const std::string &key, const std::string &value) {
    for (auto &kv : p) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    p.emplace_back(key, value);
}

void erase(Pairs &p, const std::string &key) {
    p.erase(std::remove_if(p.begin(), p.end(), [&](const auto &kv) { return kv.first == key; }), p.end());
}

namespace {

// ---- built-in answers -----------------------------------------------------

struct Ctx {
    const Pairs &req;
    uint64_t ttid;
    Answer &out;
    Standin *standin;
    const Merchant *merchant; // nullptr: the built-in merchant
    LogBuffers *buffers;      // nullptr: setlogging keeps nothing
};

const std::string &text_of(const Ctx &c, const std::string &name) {
    return merchant_text(c.merchant, name);
}

void table_text(Ctx &c, const std::string &text) {
    c.out.kind = Answer::TABLE;
    c.out.table = text;
}

void result(Answer &a, const char *code, const char *msoft, const char *phard, const char *verbiage) {
    set(a.pairs, "code", code);
    set(a.pairs, "msoft_code", msoft);
    set(a.pairs, "phard_code", phard);
    set(a.pairs, "verbiage", verbiage);
}

void fail(Answer &a, const char *msoft, const std::string &verbiage) {
    result(a, "FAIL", msoft, "UNKNOWN", verbiage.c_str());
}

std::string hex_of(const std::string &bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Bytes that look random but are the same for the same seed: the server's
// keys, cryptograms and MACs only need to be well formed and repeatable.
std::string derived_bytes(const std::string &seed, size_t n) {
    std::string out;
    for (int round = 0; out.size() < n; ++round) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        std::string s = seed + "#" + std::to_string(round);
        EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
        out.append(reinterpret_cast<const char *>(md), len);
    }
    out.resize(n);
    return out;
}

std::string base64_of(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Hex chip data of the request: what a chip read sends ("icc" may also be a
// mere true word, which asks for nothing).
bool has_chip_data(const Pairs &req) {
    std::string icc = get(req, "icc");
    return icc.size() >= 4 && icc.size() % 2 == 0 &&
           icc.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// The issuer's answer to a chip card: the authorisation response code (8A)
// and the issuer authentication data (91: an ARPC and the same code), which
// the terminal hands to the card at completion.
void issuer_icc(Ctx &c, const char *arc) {
    std::string code = hex_of(arc);
    std::string arpc = hex_of(derived_bytes("arpc:" + std::to_string(c.ttid), 8));
    set(c.out.pairs, "icc", "8A02" + code + "910A" + arpc + code);
}

// A sale the terminal MACed (it carries the MAC sequence or the MAC) is
// answered with new session keys and a MAC over the answer's MAC data made
// with the new MAC key, as the terminal checks it once it holds that key.
void mac_keys(Ctx &c) {
    if (get(c.req, "sequenceid").empty() && get(c.req, "mac").empty()) {
        return;
    }
    // Key texts of 16 characters, as terminals take them; the MAC data is
    // Base64 of a text, which is what the terminal is handed once decoded.
    std::string seed = std::to_string(c.ttid) + ":" + text_of(c, "tpk") + text_of(c, "tak");
    std::string tak = hex_of(derived_bytes("tak:" + seed, 8));
    std::string macdata = base64_of(hex_of(derived_bytes("macdata:" + seed, 12)));
    set(c.out.pairs, "tpk", hex_of(derived_bytes("tpk:" + seed, 8)));
    set(c.out.pairs, "tak", tak);
    set(c.out.pairs, "macdata", macdata);
    // The terminal is handed the decoded MAC data and sends it Base64 again:
    // the same text as the answer's.
    set(c.out.pairs, "mac", simmac::terminal_mac("1" + tak + macdata));
}

// Account, card type and card-holder name of the card the request carries.
void card_keys(Ctx &c, const Card &card) {
    if (card.account.empty()) {
        return;
    }
    set(c.out.pairs, "account", masked_account(card.account));
    set(c.out.pairs, "cardtype", card_type_of(c.merchant, card));
    if (!card.name.empty()) {
        set(c.out.pairs, "cardholdername", card.name);
    }
}

// Approves a payment, except for the test amounts.
void payment(Ctx &c) {
    std::string amount = get(c.req, "amount");
    Card card;
    read_card(c.req, &card);
    bool chip = has_chip_data(c.req);
    if (amount == "5.05") {
        result(c.out, "DENY", "INT_SUCCESS", "DECLINE", "DECLINED");
        set(c.out.pairs, "ttid", std::to_string(c.ttid));
        set(c.out.pairs, "rcpt_resp_code", "005");
        set(c.out.pairs, "rcpt_issuer_resp_code", "05");
        if (chip) {
            issuer_icc(c, "05");
        }
        mac_keys(c);
        return;
    }
    if (amount == "5.20") {
        result(c.out, "FAIL", "INT_SUCCESS", "PROC_ERROR", "Processor error");
        return;
    }
    // Declines whose phard_code asks the terminal flow to retry, re-read or re-enter.
    static const struct {
        const char *amount, *phard, *verbiage;
    } retries[] = {{"5.21", "RETRY", "Retry"},
                   {"5.22", "RETRY_FORCE_INSERT", "Insert card"},
                   {"5.23", "BAD_PIN", "Incorrect PIN"},
                   {"5.24", "NOREPLY", "Issuer not available"},
                   {"5.25", "SYSTEM_ERROR", "System error"},
                   {"5.26", "INSUFFICIENT_FUNDS", "Insufficient funds"}};
    for (auto &r : retries) {
        if (amount == r.amount) {
            result(c.out, "DENY", "INT_SUCCESS", r.phard, r.verbiage);
            set(c.out.pairs, "ttid", std::to_string(c.ttid));
            // A MACed request asked to retry gets new keys to retry with.
            mac_keys(c);
            return;
        }
    }
    if (amount == "9.98") {
        c.out.kind = Answer::DROP;
        return;
    }
    if (amount == "9.99") {
        c.out.kind = Answer::NO_ANSWER;
        return;
    }
    result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "APPROVED");
    char auth[16];
    std::snprintf(auth, sizeof auth, "T%05llu", static_cast<unsigned long long>(c.ttid % 100000));
    set(c.out.pairs, "auth", auth);
    set(c.out.pairs, "ttid", std::to_string(c.ttid));
    set(c.out.pairs, "batch", "1");
    set(c.out.pairs, "item", std::to_string(c.ttid % 1000));
    int64_t now = Q_time();
    set(c.out.pairs, "timestamp", std::to_string(now));
    Q_tm_t tm{};
    char ts[32] = "";
    if (Q_time_toutc(now, &tm)) {
        Q_time_to_str(&tm, "%m%d%y%H%M%S", ts, sizeof ts);
    }
    set(c.out.pairs, "rcpt_host_ts", ts);
    set(c.out.pairs, "rcpt_resp_code", "000");
    set(c.out.pairs, "rcpt_issuer_resp_code", "00");
    if (!amount.empty()) {
        set(c.out.pairs, "amount", amount);
    }
    card_keys(c, card);
    std::string action = lower(get(c.req, "action"));
    if (action.find("balance") != std::string::npos) {
        set(c.out.pairs, "balance", "100.00");
    }
    const char *arc = "00";
    if (amount == "5.10") {
        set(c.out.pairs, "authamount", "5.00"); // partial approval
        arc = "10";
    } else if (amount == "5.06") {
        // Declined by the card's issuer, not by the processor.
        result(c.out, "DENY", "INT_SUCCESS", "DECLINE", "DECLINED");
        set(c.out.pairs, "issuer_decline", "true");
        set(c.out.pairs, "rcpt_resp_code", "005");
        set(c.out.pairs, "rcpt_issuer_resp_code", "05");
        erase(c.out.pairs, std::string("auth"));
        arc = "05";
    }
    if (chip) {
        issuer_icc(c, arc);
    }
    mac_keys(c);
}

// Undoes an earlier transaction named by its ttid.  A ttid this server has
// not given (not a number at all, such as a local "O..." id, or a number not
// reached yet), or one already reversed or voided, is refused, so that a
// flow that reverses twice, or reverses the wrong transaction, shows.  The
// ttid counts as reversed once the final answer (rules included) approves.
void reversal(Ctx &c) {
    std::string ttid = get(c.req, "ttid");
    uint64_t n = 0;
    if (ttid.empty()) {
        fail(c.out, "DATA_MISSINGTTID", "Missing ttid");
        return;
    }
    bool number =
        ttid.find_first_not_of("0123456789") == std::string::npos && Q_str_to_uint64(ttid.c_str(), &n);
    if (!number || n >= c.ttid) {
        fail(c.out, "DATA_INVALIDTTID", "Unknown ttid: " + ttid);
        return;
    }
    if (c.standin != nullptr && c.standin->reversed(ttid)) {
        result(c.out, "DENY", "ACCT_TRANSNOTALLOWED", "DECLINE", "Transaction already reversed");
        set(c.out.pairs, "ttid", ttid);
        return;
    }
    result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "APPROVED");
    set(c.out.pairs, "ttid", ttid);
    set(c.out.pairs, "rcpt_resp_code", "000");
}

void success(Ctx &c) {
    result(c.out, "SUCCESS", "INT_SUCCESS", "SUCCESS", "Success");
}

bool debit_type(const std::string &type) {
    return type == "VISADEBIT" || type == "MCDEBIT" || type == "OTHERDEBIT" || type == "INTERAC";
}

// What the server knows of a card: its type, whether it is MACed, chip
// capable, its PC level, funding source and token.
void cardtype(Ctx &c) {
    Card card;
    read_card(c.req, &card);
    if (card.bad_track && card.account.empty()) {
        fail(c.out, "DATA_TRACKDATA", "Invalid track data");
        return;
    }
    std::string type = card.account.empty() && card.aid.empty() ? "UNKNOWN" : card_type_of(c.merchant, card);
    if (type == "UNKNOWN" && card.chip) {
        // A chip card the merchant's set-up does not know: the flow refuses it.
        fail(c.out, "SETUP_CARDTYPE", "Card type not set up for this merchant");
        return;
    }
    success(c);
    set(c.out.pairs, "cardtype", type);
    std::string mac = lower(cardparam(c.merchant, type, "mac_required"));
    set(c.out.pairs, "mac_required", mac == "dukpt" ? "dukpt" : Q_str_istrue(mac.c_str()) ? "true" : "false");
    bool brand = type == "VISA" || type == "MC" || type == "AMEX" || type == "DISC";
    bool emv =
        card.chip ||
        (!card.service_code.empty() ? card.service_code[0] == '2' || card.service_code[0] == '6' : brand);
    set(c.out.pairs, "emv_capable", emv ? "true" : "false");
    set(c.out.pairs, "emv_fallback_allowed", "false");
    set(c.out.pairs, "pclevel", pclevel_of(c.merchant, card.account));
    if (debit_type(type)) {
        set(c.out.pairs, "card_funding_source", "debit");
    }
    if (!card.account.empty()) {
        set(c.out.pairs, "account", masked_account(card.account));
    }
    if (!card.name.empty()) {
        set(c.out.pairs, "cardholdername", card.name);
    }
    if (Q_str_istrue(get(c.req, "tokenize").c_str()) && !card.account.empty()) {
        set(c.out.pairs, "token", "TKN" + sha256_hex(card.account).substr(0, 16));
    }
}

void settle(Ctx &c) {
    success(c);
    set(c.out.pairs, "batch", get(c.req, "batch").empty() ? "1" : get(c.req, "batch"));
}

void table(Ctx &c, const char *text) {
    c.out.kind = Answer::TABLE;
    c.out.table = text;
}

void chkpwd(Ctx &c) {
    // The password check wants AUTH; it refuses SUCCESS.
    result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "Password accepted");
}

void provision(Ctx &c) {
    std::string what = lower(get(c.req, "ferrolatchprovision"));
    std::string pem, id;
    bool ok = what == "standinkey" && c.standin != nullptr;
    if (ok && c.merchant != nullptr && !c.merchant->standin_id.empty()) {
        pem = c.merchant->standin_public;
        id = c.merchant->standin_id;
    } else if (ok && c.merchant != nullptr) {
        ok = c.standin->merchant_key(c.merchant->name, &pem, &id); // a scenario merchant's own pair
    } else if (ok) {
        ok = c.standin->public_key(&pem, &id); // the built-in merchant's, shared by every other user
    }
    if (!ok) {
        fail(c.out, "DATA_INVALIDMOD", "Unsupported ferrolatchprovision request: " + what);
        return;
    }
    success(c);
    set(c.out.pairs, "key", pem);
    set(c.out.pairs, "id", id);
    set(c.out.pairs, "keytype", "rsa-aes");
}

// The credentials that name the merchant.
std::string merchant_name(const Pairs &req) {
    std::string user = get(req, "username");
    return user.empty() ? "apikey:" + get(req, "auth_apikey_id") : "user:" + user;
}

// A set of pairs over the success.
void pairs_answer(Ctx &c, const char *set_name) {
    success(c);
    for (auto &kv : merchant_pairs(c.merchant, set_name)) {
        set(c.out.pairs, kv.first, kv.second);
    }
}

void termload(Ctx &c) {
    std::string what = lower(get(c.req, "termload"));
    if (what == "loadid") {
        // Stable for one merchant, LOA text and load data; changes with any of them.
        pairs_answer(c, "load_config");
        set(c.out.pairs, "id",
            sha256_hex(merchant_name(c.req) + "\n" + get(c.req, "loa") + "\n" + load_data_text(c.merchant)));
    } else if (what == "cardparams") {
        table_text(c, text_of(c, "emv_cardparams"));
    } else if (what == "capks" || what == "binranges" || what == "pcbinranges") {
        table_text(c, text_of(c, what));
    } else if (what == "termparams") {
        pairs_answer(c, "emv_termparams");
    } else if (what == "interackeys") {
        success(c);
        set(c.out.pairs, "tpk", text_of(c, "tpk"));
        set(c.out.pairs, "tak", text_of(c, "tak"));
    } else if (what == "e2ekeys") {
        success(c);
        set(c.out.pairs, "keyblock", text_of(c, "keyblock"));
    } else {
        fail(c.out, "DATA_INVALIDMOD", "Unsupported termload request: " + what);
    }
}

void admin(Ctx &c) {
    std::string what = lower(get(c.req, "admin"));
    std::string sub = lower(get(c.req, "merchinfo"));
    if (what == "bt") {
        table_text(c, text_of(c, "bt"));
    } else if (what == "gut" || what == "gl") {
        table(c, "ttid,type,card,account,amount,timestamp\r\n"
                 "100001,sale,VISA,XXXXXXXXXXXX1111,10.00,1700000000\r\n"
                 "100002,return,MC,XXXXXXXXXXXX4444,2.50,1700000100\r\n");
    } else if (what == "forcesettle") {
        settle(c);
    } else if (what == "getperms") {
        table_text(c, text_of(c, "getperms"));
    } else if (what == "merchinfo" && sub == "cardparams") {
        table_text(c, text_of(c, "cardparams"));
    } else if (what == "merchinfo" && sub == "termparams") {
        pairs_answer(c, "termparams");
    } else if (what == "ferrolatchprovision") {
        provision(c);
    } else if (what == "carddenylist") {
        // The merchant's listed accounts that match the card: a header alone when none.
        Card card;
        read_card(c.req, &card);
        std::string out = "account\r\n";
        std::string list = "\n" + text_of(c, "carddenylist") + "\n";
        if (!card.account.empty() && list.find("\n" + card.account + "\n") != std::string::npos) {
            out += masked_account(card.account) + "\r\n";
        }
        table_text(c, out);
    } else if (what == "imageadd" || what == "fieldedit") {
        // Both change a transaction the server knows: without its ttid (or
        // without the image) nothing is stored, and the caller must see that.
        if (get(c.req, "ttid").empty()) {
            fail(c.out, "DATA_MISSINGTTID", "Missing ttid");
        } else if (what == "imageadd" && get(c.req, "image").empty()) {
            fail(c.out, "DATA_MISSINGIMAGE", "Missing image");
        } else {
            success(c);
            set(c.out.pairs, "ttid", get(c.req, "ttid"));
        }
    } else {
        fail(c.out, "DATA_INVALIDMOD", "Unsupported admin request: " + what);
    }
}

// MAC data for the terminal to MAC, and the sequence number that goes with
// it.  Plain MAC data is Base64 of a text (the flow decodes it before the
// terminal sees it); enhanced MAC data is the terminal's field list (a JSON
// array) and goes to the terminal as it is.
void interacmac(Ctx &c) {
    success(c);
    set(c.out.pairs, "sequenceid", std::to_string(c.ttid));
    std::string seed = get(c.req, "interacmac") + get(c.req, "amount") + std::to_string(c.ttid);
    std::string text = hex_of(derived_bytes(seed, 12));
    if (lower(get(c.req, "interacmac_type")) == "enhanced") {
        set(c.out.pairs, "enhanced_macdata",
            "[{\"type\":\"plain\",\"data\":\"" + text + "\",\"masked\":\"\",\"encrypted\":false}]");
    } else {
        set(c.out.pairs, "macdata", base64_of(text));
    }
}

// A log buffer's size when the request names none (the size the tester asks
// for), and the most it holds whatever was asked: its lines are JSON, whose
// quotes the frame writer doubles, and the whole answer must stay within the
// largest frame a client reads.
constexpr uint64_t kDefaultLogBufferBytes = 20u << 20;
constexpr uint64_t kMaxLogBufferBytes = LQ_MAX_FRAME / 3;

// "buffer" starts keeping the log lines for the user, "getbuffer" hands
// them over and ends the buffer; other kinds are only acknowledged.
void setlogging(Ctx &c) {
    std::string what = lower(get(c.req, "setlogging"));
    std::string user = get(c.req, "username");
    if (c.buffers != nullptr && what == "buffer") {
        std::string size = get(c.req, "buffer_size");
        uint64_t max_bytes = kDefaultLogBufferBytes;
        if (!size.empty() && (!Q_str_to_uint64(size.c_str(), &max_bytes) || max_bytes == 0)) {
            fail(c.out, "DATA_INVALID", "Invalid buffer_size");
        } else if (!c.buffers->start(user, static_cast<size_t>(std::min(max_bytes, kMaxLogBufferBytes)))) {
            fail(c.out, "DATA_INVALID", "A buffer already exists");
        } else {
            result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "Success");
        }
        return;
    }
    if (c.buffers != nullptr && what == "getbuffer") {
        std::string text;
        if (!c.buffers->take(user, &text)) {
            fail(c.out, "DATA_INVALID", "No current buffer");
            return;
        }
        result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "Success");
        set(c.out.pairs, "buffer", text);
        return;
    }
    result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "Success");
    if (what == "getbuffer") {
        set(c.out.pairs, "buffer", "simulated payment server: no log kept\n");
    }
}

// One row per action; the first row whose name matches serves the request.
// A row ending in '*' matches every action starting with the text before it.
struct Builtin {
    const char *action;
    void (*fn)(Ctx &);
};

const Builtin kBuiltins[] = {
    {"sale", payment},          {"purchase", payment},      {"preauth", payment},
    {"force", payment},         {"tip", payment},           {"incremental", payment},
    {"redemption", payment},    {"return", payment},        {"merchreturn", payment},
    {"refund", payment},        {"reload", payment},        {"credit", payment},
    {"void", reversal},         {"reversal", reversal},     {"balanceinq", payment},
    {"avsonly", payment},       {"activate", payment},      {"issue", payment},
    {"cashout", payment},       {"ebt*", payment},          {"preauthcomplete", payment},
    {"adjust", payment},        {"emvcomplete", success},   {"chkpwd", chkpwd},
    {"ping", success},          {"cardtype", cardtype},     {"settle", settle},
    {"admin", admin},           {"setlogging", setlogging}, {"termload", termload},
    {"interacmac", interacmac},
};

bool action_matches(const char *row, const std::string &action) {
    std::string r = row;
    if (!r.empty() && r.back() == '*') {
        return action.rfind(r.substr(0, r.size() - 1), 0) == 0;
    }
    return r == action;
}

// "${key}" in a scenario value becomes the request's value of key.
std::string expand(const std::string &text, const Pairs &req) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find("${", i);
        if (open == std::string::npos) {
            break;
        }
        size_t close = text.find('}', open + 2);
        if (close == std::string::npos) {
            break;
        }
        out += text.substr(i, open - i);
        out += get(req, text.substr(open + 2, close - open - 2));
        i = close + 1;
    }
    out += text.substr(i);
    return out;
}

bool json_count(Q_json_t *node, uint64_t *out) {
    if (node == nullptr) {
        return true;
    }
    if (Q_json_type(node) == Q_JSON_BOOL) {
        *out = std::string(Q_json_text(node)) == "true" ? UINT64_MAX : 0;
        return true;
    }
    return Q_json_type(node) == Q_JSON_NUMBER && Q_str_to_uint64(Q_json_text(node), out);
}

bool read_rule(Q_json_t *r, size_t index, Rule *rule, std::string *error) {
    auto bad = [&](const std::string &why) {
        *error = "rule " + std::to_string(index + 1) + ": " + why;
        return false;
    };
    if (Q_json_type(r) != Q_JSON_OBJECT) {
        return bad("not an object");
    }
    rule->name = "rule " + std::to_string(index + 1);
    for (size_t i = 0; i < Q_json_count(r); ++i) {
        Q_json_t *v = Q_json_at(r, i);
        std::string key = Q_json_key(v);
        const char *text = Q_json_text(v);
        if (key == "name" && text != nullptr) {
            rule->name = text;
        } else if (key == "action" && text != nullptr) {
            rule->action = lower(text);
        } else if (key == "match" && Q_json_type(v) == Q_JSON_OBJECT) {
            for (size_t j = 0; j < Q_json_count(v); ++j) {
                Q_json_t *m = Q_json_at(v, j);
                if (Q_json_text(m) == nullptr) {
                    return bad("match values must be texts, numbers or booleans");
                }
                set(rule->match, Q_json_key(m), Q_json_text(m));
            }
        } else if (key == "delay_ms" && Q_json_type(v) == Q_JSON_NUMBER) {
            if (!Q_str_to_uint64(text, &rule->delay_ms)) {
                return bad("delay_ms must be a whole number");
            }
        } else if (key == "after" && Q_json_type(v) == Q_JSON_NUMBER) {
            uint64_t n = 0;
            if (!Q_str_to_uint64(text, &n)) {
                return bad("after must be a whole number");
            }
            rule->after = static_cast<size_t>(n);
        } else if (key == "times" && Q_json_type(v) == Q_JSON_NUMBER) {
            uint64_t n = 0;
            if (!Q_str_to_uint64(text, &n)) {
                return bad("times must be a whole number");
            }
            rule->times = static_cast<size_t>(n);
        } else if (key == "behaviour" && text != nullptr) {
            std::string b = lower(text);
            if (b == "answer") {
                rule->kind = Answer::PAIRS;
            } else if (b == "no_answer") {
                rule->kind = Answer::NO_ANSWER;
            } else if (b == "drop") {
                rule->kind = Answer::DROP;
            } else if (b == "answer_drop") {
                rule->kind = Answer::ANSWER_DROP;
            } else {
                return bad("behaviour must be answer, no_answer, drop or answer_drop");
            }
        } else if (key == "replace" && Q_json_type(v) == Q_JSON_BOOL) {
            rule->replace = std::string(text) == "true";
        } else if (key == "table" && text != nullptr) {
            rule->has_table = true;
            rule->table = text;
        } else if (key == "answer" && Q_json_type(v) == Q_JSON_OBJECT) {
            for (size_t j = 0; j < Q_json_count(v); ++j) {
                Q_json_t *m = Q_json_at(v, j);
                if (Q_json_type(m) == Q_JSON_NULL) {
                    rule->answer_remove.push_back(Q_json_key(m));
                } else if (Q_json_text(m) != nullptr) {
                    set(rule->answer_pairs, Q_json_key(m), Q_json_text(m));
                } else {
                    return bad("answer values must be texts, numbers, booleans or null");
                }
            }
        } else {
            return bad("unknown or malformed member '" + key + "'");
        }
    }
    return true;
}

} // namespace

Answer builtin_answer(const Pairs &request, uint64_t ttid, Standin *standin, const Merchant *merchant,
                      LogBuffers *buffers) {
    Answer a;
    a.rule = "built-in";
    std::string action = lower(get(request, "action"));
    Ctx c{request, ttid, a, standin, merchant, buffers};
    if (action.empty()) {
        fail(a, "DATA_MISSINGACTION", "Missing action");
        return a;
    }
    for (const Builtin &b : kBuiltins) {
        if (action_matches(b.action, action)) {
            b.fn(c);
            return a;
        }
    }
    fail(a, "DATA_INVALIDMOD", "Unsupported action: " + action);
    return a;
}

bool Rules::load(const std::string &path, std::string *error) {
    char err[256] = "";
    size_t line = 0, pos = 0;
    Q_json_t *doc = Q_json_read_file(path.c_str(), 0, Q_JSON_READ_COMMENTS, err, sizeof err, &line, &pos);
    if (doc == nullptr) {
        *error = path + ":" + std::to_string(line) + ":" + std::to_string(pos) + ": " + err;
        return false;
    }
    bool ok = true;
    auto bad = [&](const std::string &why) {
        *error = path + ": " + why;
        ok = false;
    };
    if (Q_json_type(doc) != Q_JSON_OBJECT) {
        bad("the scenario must be a JSON object");
    }
    for (size_t i = 0; ok && i < Q_json_count(doc); ++i) {
        Q_json_t *v = Q_json_at(doc, i);
        std::string key = Q_json_key(v);
        if (key == "credentials" && Q_json_type(v) == Q_JSON_OBJECT) {
            check_credentials_ = true;
            Q_json_t *users = Q_json_get(v, "users");
            Q_json_t *keys = Q_json_get(v, "apikeys");
            for (size_t j = 0; j < Q_json_count(users); ++j) {
                const char *u = Q_json_get_text(Q_json_at(users, j), "username");
                const char *p = Q_json_get_text(Q_json_at(users, j), "password");
                if (u == nullptr || p == nullptr) {
                    bad("credentials.users entries need username and password");
                    break;
                }
                users_[u] = p;
            }
            for (size_t j = 0; ok && j < Q_json_count(keys); ++j) {
                const char *id = Q_json_get_text(Q_json_at(keys, j), "id");
                const char *secret = Q_json_get_text(Q_json_at(keys, j), "secret");
                if (id == nullptr || secret == nullptr) {
                    bad("credentials.apikeys entries need id and secret");
                    break;
                }
                apikeys_[id] = secret;
            }
        } else if (key == "connections" && Q_json_type(v) == Q_JSON_OBJECT) {
            if (!json_count(Q_json_get(v, "refuse"), &refuse_) ||
                !json_count(Q_json_get(v, "stall_handshake"), &stall_)) {
                bad("connections.refuse and connections.stall_handshake are counts or booleans");
            }
        } else if (key == "merchants" && Q_json_type(v) == Q_JSON_OBJECT) {
            for (size_t j = 0; ok && j < Q_json_count(v); ++j) {
                Q_json_t *m = Q_json_at(v, j);
                std::string name = Q_json_key(m);
                Merchant &mer = merchants_[name];
                mer.name = name;
                std::string loa_id;
                for (size_t k = 0; ok && k < Q_json_count(m); ++k) {
                    Q_json_t *f = Q_json_at(m, k);
                    std::string fk = Q_json_key(f);
                    if (merchant_text_member(fk) && Q_json_type(f) == Q_JSON_STRING) {
                        std::string text = Q_json_text(f);
                        bool is_table = fk == "getperms" || fk == "bt" || fk == "cardparams" ||
                                        fk == "emv_cardparams" || fk == "capks";
                        if (is_table && LQ_frame_body_type(text.data(), text.size()) != LQ_RESP_CSV) {
                            // Caught here rather than as an unframable answer mid-test.
                            bad("merchants." + name + "." + fk + " is not a table (a header line with ',')");
                        }
                        mer.texts[fk] = text;
                    } else if (fk == "standin_key" && Q_json_type(f) == Q_JSON_STRING) {
                        if (!standin_.add_key(Q_json_text(f), &mer.standin_public, &mer.standin_id)) {
                            bad("merchants." + name + ".standin_key is not an RSA private key (PEM)");
                        }
                    } else if (fk == "carddenylist" && Q_json_type(f) == Q_JSON_ARRAY) {
                        // One account a line.
                        for (size_t t = 0; t < Q_json_count(f); ++t) {
                            const char *acct = Q_json_text(Q_json_at(f, t));
                            mer.texts[fk] += std::string(acct != nullptr ? acct : "") + "\n";
                        }
                    } else if (fk == "loa_id" && Q_json_type(f) == Q_JSON_STRING) {
                        loa_id = Q_json_text(f);
                        if (!loa_id_valid(loa_id)) {
                            bad("merchants." + name +
                                ".loa_id is not a terminal configuration (\"1C\" to \"5C\")");
                        }
                    } else if (merchant_pairs_member(fk) && Q_json_type(f) == Q_JSON_OBJECT) {
                        Pairs &pairs = mer.pairs[fk];
                        for (size_t t = 0; t < Q_json_count(f); ++t) {
                            Q_json_t *tv = Q_json_at(f, t);
                            if (Q_json_text(tv) == nullptr) {
                                bad("merchants." + name + "." + fk + " values must be texts or numbers");
                                break;
                            }
                            set(pairs, Q_json_key(tv), Q_json_text(tv));
                        }
                    } else {
                        bad("merchants." + name + ": unknown or malformed member '" + fk + "'");
                    }
                }
                // After the pair sets, so that it lands in the merchant's own
                // sets whatever the order of its members.
                if (ok && !loa_id.empty()) {
                    set_loa_id(&mer, loa_id);
                }
            }
        } else if (key == "rules" && Q_json_type(v) == Q_JSON_ARRAY) {
            for (size_t j = 0; ok && j < Q_json_count(v); ++j) {
                Rule r;
                std::string why;
                if (!read_rule(Q_json_at(v, j), j, &r, &why)) {
                    bad(why);
                } else {
                    rules_.push_back(std::move(r));
                }
            }
        } else {
            bad("unknown or malformed member '" + key + "'");
        }
    }
    Q_json_destroy(doc);
    return ok;
}

bool Rules::credentials_ok(const Pairs &req) const {
    std::string user = get(req, "username");
    std::string keyid = get(req, "auth_apikey_id");
    if (!user.empty()) {
        auto it = users_.find(user);
        return it != users_.end() && it->second == get(req, "password");
    }
    if (!keyid.empty()) {
        auto it = apikeys_.find(keyid);
        return it != apikeys_.end() && it->second == get(req, "auth_apikey_secret");
    }
    return false;
}

Answer Rules::decide(Pairs &request, uint64_t ttid) {
    std::string action = lower(get(request, "action"));
    const Merchant *merchant = nullptr;
    for (const char *k : {"username", "auth_apikey_id"}) {
        auto it = merchants_.find(get(request, k));
        if (merchant == nullptr && it != merchants_.end()) {
            merchant = &it->second;
        }
    }
    for (Rule &r : rules_) {
        if (!r.action.empty() && r.action != "*" && r.action != action) {
            continue;
        }
        bool all = true;
        for (auto &m : r.match) {
            const std::string *v = find(request, m.first);
            if (v == nullptr || (m.second != "*" && *v != m.second)) {
                all = false;
                break;
            }
        }
        if (!all || ++r.seen <= r.after || (r.times != 0 && r.used >= r.times)) {
            continue;
        }
        ++r.used;
        Answer a;
        if (r.has_table) {
            a.kind = Answer::TABLE;
            a.table = expand(r.table, request);
        } else if (!r.replace) {
            a = builtin_answer(request, ttid, &standin_, merchant,
                               buffers_); // may itself be a test amount's behaviour
        }
        if (r.kind != Answer::PAIRS) {
            a.kind = r.kind;
        } else if (!r.has_table && (r.replace || !r.answer_pairs.empty())) {
            a.kind = Answer::PAIRS; // an explicit answer wins over a test amount
        }
        for (auto &p : r.answer_pairs) {
            set(a.pairs, p.first, expand(p.second, request));
        }
        for (auto &k : r.answer_remove) {
            erase(a.pairs, k);
        }
        a.delay_ms = r.delay_ms;
        a.rule = r.name;
        return a;
    }
    return builtin_answer(request, ttid, &standin_, merchant, buffers_);
}

std::string request_key(const Pairs &request) {
    std::string action = lower(get(request, "action"));
    std::string key = action;
    std::string sub = lower(get(request, action));
    if (!action.empty() && !sub.empty()) {
        key += "/" + sub;
        std::string subsub = lower(get(request, sub));
        if (!subsub.empty() && sub != action) {
            key += "/" + subsub;
        }
    }
    return key;
}

void Rules::count(const std::string &key) {
    if (counters_path_.empty()) {
        return;
    }
    ++counters_[key];
    Q_json_t *doc = Q_json_node_create(Q_JSON_OBJECT);
    for (auto &kv : counters_) {
        Q_json_set_int(doc, kv.first.c_str(), static_cast<int64_t>(kv.second));
    }
    std::string tmp = counters_path_ + ".tmp";
    if (Q_json_write_file(doc, tmp.c_str(), 0)) {
        std::rename(tmp.c_str(), counters_path_.c_str());
    }
    Q_json_destroy(doc);
}

void Rules::prepare_keys() {
    std::set<std::string> without;
    for (const auto &kv : merchants_) {
        if (kv.second.standin_id.empty()) {
            without.insert(kv.second.name);
        }
    }
    standin_.prepare_keys(without);
}

Answer Rules::answer(Pairs &request) {
    Answer a;
    std::string e_id = get(request, "e_id");
    // A stored upload: flagged standin or queued, or (a stored passthrough
    // has neither flag) carrying the stored-transaction key word in e_id.
    bool stored = lower(get(request, "standin")) == "yes" || lower(get(request, "queued")) == "yes" ||
                  e_id.rfind("FERROLATCH|", 0) == 0;
    std::string first = e_id.empty() ? "" : standin_.accepted(e_id);
    if (check_credentials_ && !credentials_ok(request)) {
        a.rule = "credentials";
        fail(a, "ACCT_AUTHFAILED", "Authentication failed");
        standin_.take_ttid(); // as before: every request uses a number
    } else if (!first.empty()) {
        // A resent upload: the first answer's ttid, nothing new.
        a.rule = "duplicate";
        result(a, "DUPL", "INT_SUCCESS", "SUCCESS", "Duplicate transaction");
        set(a.pairs, "ttid", first);
    } else if (!e_id.empty() && stored) {
        Pairs plain;
        std::string why;
        for (auto &kv : request) {
            std::string value;
            if (kv.first.rfind("e_", 0) == 0 && kv.first != "e_id") {
                // A field stored empty has no cipher text: it stays empty.
                if (!kv.second.empty() && !standin_.decrypt(e_id, kv.second, &value, &why)) {
                    why = kv.first + ": " + why;
                    break;
                }
                plain.emplace_back(kv.first.substr(2), value);
            }
        }
        if (!why.empty()) {
            a.rule = "standin";
            fail(a, "DATA_INVALID", "Cannot decrypt stored fields: " + why);
        } else {
            for (auto &kv : plain) {
                set(request, kv.first, kv.second);
            }
            a = decide(request, standin_.take_ttid());
            for (auto &kv : plain) {
                a.decrypted.push_back(kv.first);
                OPENSSL_cleanse(kv.second.data(), kv.second.size());
            }
            // An upload answered "try again" (RETRY..., NOREPLY,
            // SYSTEM_ERROR, TIMEOUT) is not remembered: its resend is new.
            const std::string *ttid = find(a.pairs, "ttid");
            const std::string *phard = find(a.pairs, "phard_code");
            std::string ph = phard != nullptr ? lower(*phard) : "";
            bool again =
                ph.rfind("retry", 0) == 0 || ph == "noreply" || ph == "system_error" || ph == "timeout";
            if ((a.kind == Answer::PAIRS || a.kind == Answer::ANSWER_DROP) && ttid != nullptr && !again) {
                standin_.accept(e_id, *ttid);
            }
        }
    } else {
        a = decide(request, standin_.take_ttid());
    }
    std::string action = lower(get(request, "action"));
    const std::string *code = find(a.pairs, "code");
    if ((action == "reversal" || action == "void") && a.kind == Answer::PAIRS && code != nullptr &&
        lower(*code) == "auth" && !get(request, "ttid").empty()) {
        standin_.reverse(get(request, "ttid"));
    }
    a.key = request_key(request);
    count(a.key);
    return a;
}

} // namespace sim
