// Built-in answers and scenario rules of the simulated payment server.
#include "rules.hpp"

#include <corlane/clock.h>
#include <corlane/json.h>
#include <corlane/text.h>
#include <corlane/time.h>

#include "standin.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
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

std::string lower(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

std::string get(const Pairs &p, const std::string &key) {
    const std::string *v = find(p, key);
    return v != nullptr ? *v : std::string();
}

// ---- built-in answers -----------------------------------------------------

struct Ctx {
    const Pairs &req;
    uint64_t ttid;
    Answer &out;
    Standin *standin;
    const Merchant *merchant; // nullptr: the built-in merchant
};

// The merchant's own text for name, or the built-in one.
std::string merchant_text(const Ctx &c, const std::string &name, const std::string &builtin) {
    if (c.merchant != nullptr) {
        auto it = c.merchant->texts.find(name);
        if (it != c.merchant->texts.end()) {
            return it->second;
        }
    }
    return builtin;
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

std::string card_type(const std::string &account) {
    if (account.rfind("4", 0) == 0) {
        return "VISA";
    }
    if (account.rfind("34", 0) == 0 || account.rfind("37", 0) == 0) {
        return "AMEX";
    }
    if (account.rfind("6011", 0) == 0 || account.rfind("65", 0) == 0) {
        return "DISC";
    }
    if (!account.empty() && (account[0] == '5' || account[0] == '2')) {
        return "MC";
    }
    return "UNKNOWN";
}

std::string masked_account(const std::string &account) {
    if (account.size() <= 4) {
        return account;
    }
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

// Approves a payment, except for the test amounts.
void payment(Ctx &c) {
    std::string amount = get(c.req, "amount");
    if (amount == "5.05") {
        result(c.out, "DENY", "INT_SUCCESS", "DECLINE", "DECLINED");
        set(c.out.pairs, "ttid", std::to_string(c.ttid));
        set(c.out.pairs, "rcpt_resp_code", "005");
        set(c.out.pairs, "rcpt_issuer_resp_code", "05");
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
    std::string account = get(c.req, "account");
    if (!account.empty()) {
        set(c.out.pairs, "account", masked_account(account));
        set(c.out.pairs, "cardtype", card_type(account));
    }
    std::string action = lower(get(c.req, "action"));
    if (action.find("balance") != std::string::npos) {
        set(c.out.pairs, "balance", "100.00");
    }
    if (amount == "5.10") {
        set(c.out.pairs, "authamount", "5.00"); // partial approval
    } else if (amount == "5.06") {
        // Declined by the card's issuer, not by the processor.
        result(c.out, "DENY", "INT_SUCCESS", "DECLINE", "DECLINED");
        set(c.out.pairs, "issuer_decline", "true");
        set(c.out.pairs, "rcpt_resp_code", "005");
        set(c.out.pairs, "rcpt_issuer_resp_code", "05");
        erase(c.out.pairs, std::string("auth"));
    }
}

void success(Ctx &c) {
    result(c.out, "SUCCESS", "INT_SUCCESS", "SUCCESS", "Success");
}

void cardtype(Ctx &c) {
    success(c);
    std::string type = card_type(get(c.req, "account"));
    set(c.out.pairs, "cardtype", type);
    // The built-in merchant has no MAC; the four brands are chip cards.
    set(c.out.pairs, "mac_required", "false");
    set(c.out.pairs, "emv_capable", type == "UNKNOWN" ? "false" : "true");
    set(c.out.pairs, "emv_fallback_allowed", "false");
    set(c.out.pairs, "pclevel", "0");
    std::string account = get(c.req, "account");
    if (lower(get(c.req, "tokenize")) == "yes" && !account.empty()) {
        set(c.out.pairs, "token", "TKN" + sha256_hex(account).substr(0, 16));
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

// The built-in merchant every user is: permitted every action the flows
// send, Visa, MC, AMEX and Discover with contact and contactless EMV, debit,
// retail industry, no MAC and no E2E.
const char kGetperms[] =
    "username,obscure,trantypes,admintypes\r\n"
    "merchant,1,\"sale preauth force tip incremental return reversal void balanceinq avsonly activate admin "
    "termload interacmac "
    "issue redemption reload cashout ebtsale ebtreturn ebtbalance cardtype settle emvcomplete\","
    "\"bt gut gl forcesettle getperms merchinfo ferrolatchprovision carddenylist imageadd fieldedit "
    "termload chkpwd\"\r\n";

const char kCardparams[] =
    "cardtype,rid_or_aid,is_contactless,emv,mac_required,can_standin,auth_merchid,auth_proc,indcode,"
    "description,offline_floor_limit,threshold_value_biased,max_percent_biased,target_percent_random,"
    "tac_default,tac_deny,tac_online,default_ddol,default_tdol,termcaps,aid_version,partial_matching,"
    "ctls_floor_limit,ctls_nocvm_limit,contact_nocvm_limit\r\n"
    "VISA,A0000000031010,false,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Visa Credit,0,0,0,0,"
    "DC4000A800,0010000000,DC4004F800,9F3704,9F0802,E0F8C8,0096,true,0,5000,0\r\n"
    "VISA,A0000000031010,true,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Visa Credit,0,0,0,0,"
    "DC4000A800,0010000000,DC4004F800,9F3704,9F0802,E0F8C8,0096,true,0,5000,0\r\n"
    "MC,A0000000041010,false,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Mastercard,0,0,0,0,"
    "FC50BCA000,0000000000,FC50BCF800,9F3704,9F0802,E0F8C8,0002,true,0,5000,0\r\n"
    "MC,A0000000041010,true,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Mastercard,0,0,0,0,"
    "FC50BCA000,0000000000,FC50BCF800,9F3704,9F0802,E0F8C8,0002,true,0,5000,0\r\n"
    "AMEX,A00000002501,false,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,American Express,0,0,0,0,"
    "DC50FC9800,0010000000,DE00FC9800,9F3704,9F0802,E0F8C8,0001,true,0,5000,0\r\n"
    "AMEX,A00000002501,true,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,American Express,0,0,0,0,"
    "DC50FC9800,0010000000,DE00FC9800,9F3704,9F0802,E0F8C8,0001,true,0,5000,0\r\n"
    "DISC,A0000001523010,false,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Discover,0,0,0,0,"
    "DC00002000,0010000000,FCE09CF800,9F3704,9F0802,E0F8C8,0001,true,0,5000,0\r\n"
    "DISC,A0000001523010,true,CONTACT|CONTACTLESS,false,true,00001234,SIM,r,Discover,0,0,0,0,"
    "DC00002000,0010000000,FCE09CF800,9F3704,9F0802,E0F8C8,0001,true,0,5000,0\r\n"
    "OTHERDEBIT,,false,,false,false,00001234,SIM,r,Debit,,,,,,,,,,,,,,,\r\n";

// Account ranges and PC-level ranges, in the range text the card library reads.
const char kBinranges[] = "4000000000-4999999999:13-19:VISA\n"
                          "5100000000-5599999999:16:MC\n"
                          "2221000000-2720999999:16:MC\n"
                          "3400000000-3499999999:15:AMEX\n"
                          "3700000000-3799999999:15:AMEX\n"
                          "6011000000-6011999999:16-19:DISC\n"
                          "6500000000-6599999999:16-19:DISC\n";
const char kPcBinranges[] = "4000000000-4999999999:16:VISA:2\n"
                            "5100000000-5599999999:16:MC:2\n";

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// Test CA keys: a modulus made from the RID and index (not a real key, but
// a 1024-bit number), exponent 3, and the checksum a terminal verifies:
// SHA-1 over RID, index, modulus and exponent.
std::string capks_table() {
    static const struct {
        const char *rid;
        unsigned char index;
    } keys[] = {{"A000000003", 0x92}, {"A000000004", 0xF1}, {"A000000025", 0xC8}, {"A000000152", 0x5A}};
    std::string out = "rid,key_index,modulus,exponent,checksum\r\n";
    for (auto &k : keys) {
        std::vector<unsigned char> mod;
        std::string seed = std::string(k.rid) + std::to_string(k.index);
        while (mod.size() < 128) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            seed += "+";
            EVP_Digest(seed.data(), seed.size(), md, &n, EVP_sha256(), nullptr);
            mod.insert(mod.end(), md, md + n);
        }
        mod.resize(128);
        mod[0] |= 0x80;
        mod[127] |= 0x01;
        std::vector<unsigned char> data;
        std::string rid = k.rid;
        for (size_t i = 0; i + 1 < rid.size(); i += 2) {
            data.push_back(static_cast<unsigned char>(std::stoi(rid.substr(i, 2), nullptr, 16)));
        }
        data.push_back(k.index);
        data.insert(data.end(), mod.begin(), mod.end());
        data.push_back(0x03);
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha1(), nullptr);
        out +=
            rid + "," + hex(&k.index, 1) + "," + hex(mod.data(), mod.size()) + ",03," + hex(sum, n) + "\r\n";
    }
    return out;
}

void chkpwd(Ctx &c) {
    // The password check wants AUTH; it refuses SUCCESS.
    result(c.out, "AUTH", "INT_SUCCESS", "SUCCESS", "Password accepted");
}

void provision(Ctx &c) {
    std::string what = lower(get(c.req, "ferrolatchprovision"));
    std::string pem, id;
    if (c.merchant != nullptr && !c.merchant->standin_id.empty()) {
        pem = c.merchant->standin_public;
        id = c.merchant->standin_id;
    }
    if (what != "standinkey" || c.standin == nullptr || (id.empty() && !c.standin->public_key(&pem, &id))) {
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

// The built-in merchant has no terminal parameters of its own; a scenario
// merchant's "termparams" pairs come over the success.
void termparams(Ctx &c) {
    success(c);
    if (c.merchant != nullptr) {
        for (auto &kv : c.merchant->termparams) {
            set(c.out.pairs, kv.first, kv.second);
        }
    }
}

void termload(Ctx &c) {
    std::string what = lower(get(c.req, "termload"));
    if (what == "loadid") {
        // Stable for one merchant, LOA text and load data; changes with any of them.
        success(c);
        std::string data =
            merchant_text(c, "cardparams", kCardparams) + "\n" + merchant_text(c, "capks", "built-in") + "\n";
        if (c.merchant != nullptr) {
            for (auto &kv : c.merchant->termparams) {
                data += kv.first + "=" + kv.second + "\n";
            }
        }
        set(c.out.pairs, "id", sha256_hex(merchant_name(c.req) + "\n" + get(c.req, "loa") + "\n" + data));
    } else if (what == "cardparams") {
        table_text(c, merchant_text(c, "cardparams", kCardparams));
    } else if (what == "capks") {
        table_text(c, merchant_text(c, "capks", capks_table()));
    } else if (what == "binranges") {
        table_text(c, merchant_text(c, "binranges", kBinranges));
    } else if (what == "pcbinranges") {
        table_text(c, merchant_text(c, "pcbinranges", kPcBinranges));
    } else if (what == "termparams") {
        termparams(c);
    } else if (what == "interackeys") {
        success(c);
        set(c.out.pairs, "tpk", merchant_text(c, "tpk", "0123456789ABCDEFFEDCBA9876543210"));
        set(c.out.pairs, "tak", merchant_text(c, "tak", "FEDCBA98765432100123456789ABCDEF"));
    } else if (what == "e2ekeys") {
        success(c);
        set(c.out.pairs, "keyblock",
            merchant_text(c, "keyblock", "B0096P0TE00E0000SIMULATORTESTKEYBLOCK0000000000"));
    } else {
        fail(c.out, "DATA_INVALIDMOD", "Unsupported termload request: " + what);
    }
}

void admin(Ctx &c) {
    std::string what = lower(get(c.req, "admin"));
    if (what == "bt") {
        table(c, "batchnum,sub,status,totaltransnum,totaltransamount\r\n"
                 "1,0,open,3,30.00\r\n"
                 "2,0,open,1,12.50\r\n");
    } else if (what == "gut" || what == "gl") {
        table(c, "ttid,type,card,account,amount,timestamp\r\n"
                 "100001,sale,VISA,XXXXXXXXXXXX1111,10.00,1700000000\r\n"
                 "100002,return,MC,XXXXXXXXXXXX4444,2.50,1700000100\r\n");
    } else if (what == "forcesettle") {
        settle(c);
    } else if (what == "getperms") {
        table_text(c, merchant_text(c, "getperms", kGetperms));
    } else if (what == "merchinfo" && lower(get(c.req, "merchinfo")) == "cardparams") {
        table_text(c, merchant_text(c, "cardparams", kCardparams));
    } else if (what == "merchinfo" && lower(get(c.req, "merchinfo")) == "termparams") {
        termparams(c);
    } else if (what == "ferrolatchprovision") {
        provision(c);
    } else if (what == "carddenylist") {
        // The accounts on the merchant's deny list that match the card: a header alone when none.
        std::string out = "account\r\n", account = get(c.req, "account");
        std::string list = "\n" + merchant_text(c, "carddenylist", "") + "\n";
        if (!account.empty() && list.find("\n" + account + "\n") != std::string::npos) {
            out += masked_account(account) + "\r\n";
        }
        table_text(c, out);
    } else if (what == "imageadd" || what == "fieldedit") {
        success(c);
        if (!get(c.req, "ttid").empty()) {
            set(c.out.pairs, "ttid", get(c.req, "ttid"));
        }
    } else {
        fail(c.out, "DATA_INVALIDMOD", "Unsupported admin request: " + what);
    }
}

// MAC data for the terminal to sign, and the sequence number that goes with it.
void interacmac(Ctx &c) {
    success(c);
    set(c.out.pairs, "sequenceid", std::to_string(c.ttid));
    std::string data = sha256_hex(get(c.req, "interacmac") + get(c.req, "amount") + std::to_string(c.ttid));
    set(c.out.pairs, lower(get(c.req, "interacmac_type")) == "enhanced" ? "enhanced_macdata" : "macdata",
        data.substr(0, 32));
}

void setlogging(Ctx &c) {
    std::string what = lower(get(c.req, "setlogging"));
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
    {"sale", payment},          {"purchase", payment},    {"preauth", payment},       {"force", payment},
    {"tip", payment},           {"incremental", payment}, {"redemption", payment},    {"return", payment},
    {"merchreturn", payment},   {"refund", payment},      {"reload", payment},        {"credit", payment},
    {"void", payment},          {"reversal", payment},    {"balanceinq", payment},    {"avsonly", payment},
    {"activate", payment},      {"issue", payment},       {"cashout", payment},       {"ebt*", payment},
    {"emvcomplete", success},   {"chkpwd", chkpwd},       {"ping", success},          {"cardtype", cardtype},
    {"settle", settle},         {"admin", admin},         {"setlogging", setlogging}, {"termload", termload},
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
            } else {
                return bad("behaviour must be answer, no_answer or drop");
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

Answer builtin_answer(const Pairs &request, uint64_t ttid, Standin *standin, const Merchant *merchant) {
    Answer a;
    a.rule = "built-in";
    std::string action = lower(get(request, "action"));
    Ctx c{request, ttid, a, standin, merchant};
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
                for (size_t k = 0; ok && k < Q_json_count(m); ++k) {
                    Q_json_t *f = Q_json_at(m, k);
                    std::string fk = Q_json_key(f);
                    if ((fk == "getperms" || fk == "cardparams" || fk == "capks" || fk == "binranges" ||
                         fk == "pcbinranges" || fk == "tpk" || fk == "tak" || fk == "keyblock") &&
                        Q_json_type(f) == Q_JSON_STRING) {
                        mer.texts[fk] = Q_json_text(f);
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
                    } else if (fk == "termparams" && Q_json_type(f) == Q_JSON_OBJECT) {
                        for (size_t t = 0; t < Q_json_count(f); ++t) {
                            Q_json_t *tv = Q_json_at(f, t);
                            if (Q_json_text(tv) == nullptr) {
                                bad("merchants." + name + ".termparams values must be texts or numbers");
                                break;
                            }
                            set(mer.termparams, Q_json_key(tv), Q_json_text(tv));
                        }
                    } else {
                        bad("merchants." + name + ": unknown or malformed member '" + fk + "'");
                    }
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
            a = builtin_answer(request, ttid, &standin_, merchant); // may itself be a test amount's behaviour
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
    return builtin_answer(request, ttid, &standin_, merchant);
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

Answer Rules::answer(Pairs &request) {
    Answer a;
    std::string e_id = get(request, "e_id");
    bool stored = lower(get(request, "standin")) == "yes" || lower(get(request, "queued")) == "yes";
    std::string first = e_id.empty() ? "" : standin_.accepted(e_id);
    if (check_credentials_ && !credentials_ok(request)) {
        a.rule = "credentials";
        fail(a, "ACCT_AUTHFAILED", "Authentication failed");
        ++standin_.next_ttid; // as before: every request uses a number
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
                if (!standin_.decrypt(e_id, kv.second, &value, &why)) {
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
            a = decide(request, standin_.next_ttid++);
            for (auto &kv : plain) {
                a.decrypted.push_back(kv.first);
                OPENSSL_cleanse(kv.second.data(), kv.second.size());
            }
            const std::string *ttid = find(a.pairs, "ttid");
            if (a.kind == Answer::PAIRS && ttid != nullptr) {
                standin_.accept(e_id, *ttid); // also saves next_ttid
            }
        }
    } else {
        a = decide(request, standin_.next_ttid++);
    }
    a.key = request_key(request);
    count(a.key);
    return a;
}

} // namespace sim
