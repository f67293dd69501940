// The built-in merchant of the simulated payment server and the card facts
// its answers need.
#include "merchant.hpp"

#include <corlane/csv.h>
#include <corlane/dict.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <vector>

namespace sim {

namespace {

// Every permission the flows check for: the payment actions under the
// names they are sent with (EBT actions mapped to their food and cash
// forms), and every administrative request.
const char kGetperms[] =
    "username,obscure,trantypes,admintypes\r\n"
    "merchant,1,\"sale preauth force tip incremental return reversal void balanceinq avsonly activate admin "
    "termload interacmac "
    "issue redemption reload cashout ebtsale ebtreturn ebtbalance cardtype settle emvcomplete "
    "preauthcomplete adjust ebtfssale ebtfsreturn ebtfsbalance ebtfsvoucher ebtcbsale ebtcbreturn "
    "ebtcbbalance "
    "ebtcbcash\","
    "\"bt gut gl forcesettle getperms merchinfo ferrolatchprovision carddenylist imageadd fieldedit "
    "termload chkpwd\"\r\n";

// One table serves the merchant information (card types, MAC, standin,
// routing, industry, EMV interfaces) and the EMV load (the AID columns).
// The open batches an admin bt request lists.
const char kBatches[] = "batchnum,sub,status,totaltransnum,totaltransamount\r\n"
                        "1,0,open,3,30.00\r\n"
                        "2,0,open,1,12.50\r\n";

// Each card brand has two rows with the same AID, contact first and contactless second. cardparam
// returns the first non-empty cell for a type, so a value that differs between the two rows is
// answered from the contact row. The OTHERDEBIT row leaves its AID and its EMV columns empty;
// card_type_of skips rows without an AID, so a chip AID never selects it.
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
// The fourth field is the level pclevel_of hands back. With this table a 16-digit account starting
// with 4 gives "2", while a 15-digit one starting with 37 matches no line and gives "0".
const char kPcBinranges[] = "4000000000-4999999999:16:VISA:2\n"
                            "5100000000-5599999999:16:MC:2\n";

// Master keys for the Interac MAC load and the E2E key block (test values;
// the key texts are 16 characters, as terminals take them).
const char kTpk[] = "0123456789ABCDEF";
const char kTak[] = "FEDCBA9876543210";
const char kKeyblock[] = "B0096P0TE00E0000SIMULATORTESTKEYBLOCK0000000000";
// The terminal configuration a terminal is loaded with unless the merchant
// names another: contact and contactless, online PIN, signature.
const char kDefaultLoaId[] = "2C";

// Upper case, high half of the byte first, so 0x5A becomes "5A".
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
    // The index enters the seed as a decimal number and the table as hex: 0x92 seeds with
    // "A000000003146" but is listed as "92".
    static const struct {
        const char *rid;
        unsigned char index;
    } keys[] = {{"A000000003", 0x92}, {"A000000004", 0xF1}, {"A000000025", 0xC8}, {"A000000152", 0x5A}};
    std::string out = "rid,key_index,modulus,exponent,checksum\r\n";
    for (auto &k : keys) {
        std::vector<unsigned char> mod;
        std::string seed = std::string(k.rid) + std::to_string(k.index);
        // SHA-256 yields 32 bytes a round, so four rounds fill the 128. The added "+" changes the
        // seed each time; without it all four blocks would be equal. Nothing here is random, so
        // every run produces the same table.
        while (mod.size() < 128) {
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned int n = 0;
            seed += "+";
            EVP_Digest(seed.data(), seed.size(), md, &n, EVP_sha256(), nullptr);
            mod.insert(mod.end(), md, md + n);
        }
        mod.resize(128);
        // The top bit makes the number a full 1024 bits long and the low bit makes it odd, as an
        // RSA modulus has to be.
        mod[0] |= 0x80;
        mod[127] |= 0x01;
        std::vector<unsigned char> data;
        std::string rid = k.rid;
        // Two hex characters make one byte, so "A000000003" goes into the hash as the five bytes
        // A0 00 00 00 03, not as text.
        for (size_t i = 0; i + 1 < rid.size(); i += 2) {
            data.push_back(static_cast<unsigned char>(std::stoi(rid.substr(i, 2), nullptr, 16)));
        }
        data.push_back(k.index);
        data.insert(data.end(), mod.begin(), mod.end());
        // This byte must agree with the "03" written in the exponent column below, or the checksum
        // would no longer cover the listed key.
        data.push_back(0x03);
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), sum, &n, EVP_sha1(), nullptr);
        out +=
            rid + "," + hex(&k.index, 1) + "," + hex(mod.data(), mod.size()) + ",03," + hex(sum, n) + "\r\n";
    }
    return out;
}

// The names used as keys here are the ones merchant_text and merchant_pairs look up, and this set
// is their last fallback. Both card parameter names get the same table.
Merchant make_builtin() {
    Merchant m;
    m.texts["getperms"] = kGetperms;
    m.texts["bt"] = kBatches;
    m.texts["cardparams"] = kCardparams;
    m.texts["emv_cardparams"] = kCardparams;
    m.texts["capks"] = capks_table();
    m.texts["binranges"] = kBinranges;
    m.texts["pcbinranges"] = kPcBinranges;
    m.texts["tpk"] = kTpk;
    m.texts["tak"] = kTak;
    m.texts["keyblock"] = kKeyblock;
    m.texts["carddenylist"] = "";
    // Receipt header, currency and language; no tip or cash-back prompts
    // and no E2E unless a scenario merchant asks for them.
    m.pairs["termparams"] = {{"merch_name", "Ordanel Test Merchant"},
                             {"merch_addr1", "100 Main Street"},
                             {"merch_addr2", "Springfield, IL 62701"},
                             {"merch_phone", "555-0100"},
                             {"currencycode", "840"},
                             {"countrycode", "840"},
                             {"merch_lang", "en"},
                             {"e2ekeys", "false"}};
    // A US attended terminal: goods and services, no cash back.
    m.pairs["emv_termparams"] = {{"countrycode", "840"},         {"currencycode", "840"},
                                 {"currencyexp", "2"},           {"termcaps", "E0F8C8"},
                                 {"addltermcaps", "6000F0A001"}, {"termtype", "22"},
                                 {"loa_id", kDefaultLoaId},      {"emv_testmode", "false"}};
    // loa_id, termcaps, termtype and addltermcaps also appear in emv_termparams with the same
    // values; a change to one set needs the same change in the other. For loa_id, set_loa_id
    // writes both.
    m.pairs["load_config"] = {{"addltermcaps", "6000F0A001"}, {"addltermcaps_loa", "6000F0A001"},
                              {"altered_termload", "false"},  {"mon_id", "SIM01"},
                              {"loa_id", kDefaultLoaId},      {"pinbypass", "false"},
                              {"pinbypass_loa", "false"},     {"termcaps", "E0F8C8"},
                              {"termcaps_loa", "E0F8C8"},     {"termtype", "22"}};
    return m;
}

// An empty string is not a number here, so callers reject a missing value and a malformed one with
// the same test.
bool all_digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// above 0x7F can be.
std::string upper(std::string s) {
    for (char &c : s) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Removes spaces only, not tabs or line ends. A string of nothing but spaces comes back empty.
std::string trim(const std::string &s) {
    size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// OPENSSL_cleanse is used because a compiler may drop an ordinary overwrite of memory that is not
// read again. It has to run before clear, which sets the size to zero.
void wipe(std::string &s) {
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Track 1 ("%B<account>^<name>^<YYMM><service code>...") and track 2
// (";<account>=<YYMM><service code>..."), with or without sentinels.
void read_tracks(const std::string &t, Card *card) {
    size_t b = t.find('B');
    size_t caret = t.find('^');
    // The B counts only as the first character or directly after "%", so a B further along, in a
    // name for instance, does not start a track 1.
    if (b != std::string::npos && caret != std::string::npos && b < caret && (b == 0 || t[b - 1] == '%')) {
        std::string acct = t.substr(b + 1, caret - b - 1);
        size_t caret2 = t.find('^', caret + 1);
        if (all_digits(acct) && caret2 != std::string::npos) {
            card->account = acct;
            card->name = trim(t.substr(caret + 1, caret2 - caret - 1));
            // Four characters of YYMM follow the second caret, then three of service code. In
            // "^3012101" the code starts five places after the caret and reads "101"; a shorter
            // track leaves it empty.
            if (t.size() >= caret2 + 8) {
                card->service_code = t.substr(caret2 + 5, 3);
            }
        }
        wipe(acct);
    }
    size_t eq = t.find('=');
    // Track 2 is tried only if track 1 gave no account. The search runs back from "=" to the
    // nearest ";", so text in front of track 2 is skipped; without a ";" the account starts at the
    // beginning.
    if (card->account.empty() && eq != std::string::npos) {
        size_t start = t.rfind(';', eq);
        start = start == std::string::npos ? 0 : start + 1;
        std::string acct = t.substr(start, eq - start);
        if (all_digits(acct)) {
            card->account = acct;
            if (t.size() >= eq + 8) {
                card->service_code = t.substr(eq + 5, 3);
            }
        }
        wipe(acct);
    }
    // Leaves the service code either empty or three digits, so later code need not check its form.
    if (!all_digits(card->service_code)) {
        card->service_code.clear();
    }
}

// Lets unique_ptr release the parsed tags on every way out of read_chip.
struct DictFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};

// Fills only the fields that are still empty, apart from the chip flag. read_card calls it after
// the account field and the tracks, and that order is what gives those sources priority over the
// chip.
void read_chip(const std::string &icc, Card *card) {
    char err[128];
    std::unique_ptr<Q_hash_dict_t, DictFree> tags(
        Q_tlv_parse_tlv(icc.c_str(), err, sizeof err, Q_TLV_PARSE_SECRET));
    if (!tags) {
        return; // "icc" may be a true word only
    }
    card->chip = true;
    // The tags are tried in this order and the first non-empty value stays.
    for (const char *t : {"4F", "84", "9F06"}) {
        const char *aid = Q_tlv_tag_get_data_raw(tags.get(), t);
        if (card->aid.empty() && aid != nullptr) {
            card->aid = aid;
        }
    }
    if (card->account.empty()) {
        const char *pan = Q_tlv_tag_get_data_raw(tags.get(), "5A");
        const char *t2 = Q_tlv_tag_get_data_raw(tags.get(), "57");
        std::string digits = pan != nullptr ? pan : t2 != nullptr ? t2 : "";
        // Tag 57 carries the track 2 data with a "D" after the account, and tag 5A may be padded
        // with "F". Cutting at the first non-digit handles both: "4111111111111111D3012" gives the
        // 16 digits before the D.
        size_t end = digits.find_first_not_of("0123456789");
        card->account = digits.substr(0, end);
        wipe(digits);
    }
    const char *name = Q_tlv_tag_get_data_raw(tags.get(), "5F20");
    if (card->name.empty() && name != nullptr) {
        // Printable characters only: the name goes back in an answer frame.
        std::string text;
        // The value is hex text, two characters per letter: "4A4F" becomes "JO". An odd last
        // character is ignored, since the loop needs a full pair.
        for (size_t i = 0; name[i] != '\0' && name[i + 1] != '\0'; i += 2) {
            long ch = std::strtol(std::string(name + i, 2).c_str(), nullptr, 16);
            if (ch >= 0x20 && ch < 0x7F) {
                text += static_cast<char>(ch);
            }
        }
        card->name = trim(text);
    }
}

struct CsvFree {
    void operator()(Q_csv_t *c) const { Q_csv_destroy(c); }
};
using Csv = std::unique_ptr<Q_csv_t, CsvFree>;

// Callers test the result before asking for rows, so a null pointer is treated as a table without
// rows.
Csv parse_csv(const std::string &text) {
    char err[128];
    return Csv(Q_csv_parse(text.data(), text.size(), ',', '"', 0, err, sizeof err));
}

} // namespace

// A text added to make_builtin is not accepted here until its name is listed as well. carddenylist
// is in the built-in set but gives false.
bool merchant_text_member(const std::string &n) {
    return n == "getperms" || n == "bt" || n == "cardparams" || n == "emv_cardparams" || n == "capks" ||
           n == "binranges" || n == "pcbinranges" || n == "tpk" || n == "tak" || n == "keyblock";
}

// These are the names make_builtin fills in pairs; keep the two in step.
bool merchant_pairs_member(const std::string &n) {
    return n == "termparams" || n == "emv_termparams" || n == "load_config";
}

// Accepts exactly "1C" to "5C", with a capital C. The size test comes first so that both
// characters exist when they are read.
bool loa_id_valid(const std::string &id) {
    return id.size() == 2 && id[0] >= '1' && id[0] <= '5' && id[1] == 'C';
}

// Writes the id into both sets, so the two agree afterwards. A merchant's own set hides the
// built-in one completely, so a missing set is first copied from the built-in values; otherwise
// the merchant would be left with loa_id alone. The id is stored as given, without a call to
// loa_id_valid.
void set_loa_id(Merchant *m, const std::string &id) {
    for (const char *set_name : {"emv_termparams", "load_config"}) {
        auto it = m->pairs.find(set_name);
        if (it == m->pairs.end()) {
            // Over the built-in set: the other keys stay as they are.
            it = m->pairs.emplace(set_name, merchant_pairs(nullptr, set_name)).first;
        }
        set(it->second, "loa_id", id);
    }
}

// Built on the first call and kept until the program ends, so the references handed out from it
// stay valid and the test keys are hashed once.
const Merchant &builtin_merchant() {
    static const Merchant m = make_builtin();
    return m;
}

// Looks in the merchant first and then in the built-in set; a null merchant means the built-in
// set. The result is a reference into the merchant's own map, so it must not outlive that entry.
const std::string &merchant_text(const Merchant *m, const std::string &name) {
    if (m != nullptr) {
        auto it = m->texts.find(name);
        // A merchant that replaces only cardparams gets its own table for the EMV load too,
        // instead of the built-in one.
        if (it == m->texts.end() && name == "emv_cardparams") {
            it = m->texts.find("cardparams");
        }
        if (it != m->texts.end()) {
            return it->second;
        }
    }
    static const std::string none;
    auto it = builtin_merchant().texts.find(name);
    return it != builtin_merchant().texts.end() ? it->second : none;
}

// A set is taken whole, never merged key by key: a merchant whose termparams holds only
// currencycode has no merch_name.
const Pairs &merchant_pairs(const Merchant *m, const std::string &name) {
    if (m != nullptr) {
        auto it = m->pairs.find(name);
        if (it != m->pairs.end()) {
            return it->second;
        }
    }
    static const Pairs none;
    auto it = builtin_merchant().pairs.find(name);
    return it != builtin_merchant().pairs.end() ? it->second : none;
}

// Joins the card parameters, the CA keys and both terminal sets into one text, resolved for this
// merchant, so a change in one of them changes the result. Lines look like
// "emv_termparams:termtype=22"; the set name keeps apart keys that occur in both sets.
std::string load_data_text(const Merchant *m) {
    std::string data = merchant_text(m, "emv_cardparams") + "\n" + merchant_text(m, "capks") + "\n";
    for (const char *set : {"emv_termparams", "load_config"}) {
        for (auto &kv : merchant_pairs(m, set)) {
            data += std::string(set) + ":" + kv.first + "=" + kv.second + "\n";
        }
    }
    return data;
}

// Also covers the temporary Card that read_card fills from the track.
Card::~Card() {
    wipe(account);
    wipe(name);
}

// The account comes from the request field first, then the track, then the chip. For the name,
// cardholdername wins over the track, and the track over the chip.
void read_card(const Pairs &request, Card *card) {
    card->account = get(request, "account");
    std::string track = get(request, "trackdata");
    if (!track.empty()) {
        // The track is read into a card of its own so that bad_track reports on the track itself,
        // even when the request also carries an account.
        Card t;
        read_tracks(track, &t);
        card->bad_track = t.account.empty();
        card->name = t.name;
        card->service_code = t.service_code;
        if (card->account.empty()) {
            card->account = t.account;
        }
        wipe(track);
    }
    std::string icc = get(request, "icc");
    if (!icc.empty()) {
        read_chip(icc, card);
        wipe(icc);
    }
    std::string name = get(request, "cardholdername");
    if (!name.empty()) {
        card->name = name;
    }
}

// The first entry that fits wins, so a narrow range has to stand before a wider one that contains
// it. The outputs are written only on a match.
bool range_match(const std::string &text, const std::string &account, std::string *type,
                 std::string *pclevel) {
    if (!all_digits(account)) {
        return false;
    }
    // The account and both range ends are brought to ten digits, so comparing them as text gives
    // the same order as comparing them as numbers.
    std::string key = account.substr(0, 10);
    key.resize(10, '0');
    // Reduces the text to entries separated by ";". A "#" drops everything up to the line end,
    // including any ";" in the comment, and blanks vanish: "4 : 16 : VISA # a;b" becomes
    // "4:16:VISA".
    std::string clean;
    bool comment = false;
    for (char ch : text) {
        if (ch == '\n') {
            comment = false;
            clean += ';';
        } else if (ch == '#') {
            comment = true;
        } else if (!comment && ch != ' ' && ch != '\t' && ch != '\r') {
            clean += ch;
        }
    }
    size_t pos = 0;
    while (pos <= clean.size()) {
        size_t end = clean.find(';', pos);
        std::string entry = clean.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // After the last entry the position is set past the end, which stops the loop. Empty
        // entries, such as the one after a final newline, have a single part and are skipped
        // below.
        pos = end == std::string::npos ? clean.size() + 1 : end + 1;
        std::vector<std::string> parts;
        // Empty parts are kept, so "4::VISA" still has three parts with the length in the middle
        // left blank.
        for (size_t a = 0;;) {
            size_t b = entry.find(':', a);
            parts.push_back(entry.substr(a, b == std::string::npos ? std::string::npos : b - a));
            if (b == std::string::npos) {
                break;
            }
            a = b + 1;
        }
        if (parts.size() < 3) {
            continue;
        }
        size_t dash = parts[0].find('-');
        std::string lo = parts[0].substr(0, dash);
        // A single prefix serves as both ends of the range.
        std::string hi = dash == std::string::npos ? lo : parts[0].substr(dash + 1);
        if (!all_digits(lo) || !all_digits(hi)) {
            continue;
        }
        lo = lo.substr(0, 10);
        hi = hi.substr(0, 10);
        // Short ends are widened, the low one with zeros and the high one with nines: "37" covers
        // 3700000000 to 3799999999.
        lo.resize(10, '0');
        hi.resize(10, '9');
        // These limits apply when the length part is blank. "16" sets both to 16, "13-19" sets
        // them apart, and a length that does not parse drops the entry.
        uint64_t len_min = 12, len_max = 20;
        if (!parts[1].empty()) {
            size_t d = parts[1].find('-');
            if (!Q_str_to_uint64(parts[1].substr(0, d).c_str(), &len_min)) {
                continue;
            }
            len_max = len_min;
            if (d != std::string::npos && !Q_str_to_uint64(parts[1].substr(d + 1).c_str(), &len_max)) {
                continue;
            }
        }
        if (key >= lo && key <= hi && account.size() >= len_min && account.size() <= len_max) {
            *type = upper(parts[2]);
            *pclevel = parts.size() > 3 && !parts[3].empty() ? parts[3] : "0";
            return true;
        }
    }
    return false;
}

// Tries the account ranges, then the chip's AID, then the leading digits. DEBIT from a range table
// becomes OTHERDEBIT, the name the built-in card parameters use.
std::string card_type_of(const Merchant *m, const Card &card) {
    std::string type, pc;
    if (range_match(merchant_text(m, "binranges"), card.account, &type, &pc) && !type.empty()) {
        return type == "DEBIT" ? "OTHERDEBIT" : type;
    }
    if (!card.aid.empty()) {
        // The card parameters name each AID's type; the longest matching AID wins.
        Csv csv = parse_csv(merchant_text(m, "cardparams"));
        size_t best = 0;
        for (size_t r = 0; csv && r < Q_csv_num_rows(csv.get()); ++r) {
            const char *aid = Q_csv_cell_by_name(csv.get(), r, "rid_or_aid");
            const char *ct = Q_csv_cell_by_name(csv.get(), r, "cardtype");
            std::string a = aid != nullptr ? upper(aid) : "";
            // The table value only has to be the beginning of the card's AID, so a row may hold
            // just a RID. Because a later row must be strictly longer, the first of two equal rows
            // stays.
            if (!a.empty() && ct != nullptr && *ct != '\0' && upper(card.aid).rfind(a, 0) == 0 &&
                a.size() > best) {
                best = a.size();
                type = upper(ct);
            }
        }
        if (!type.empty()) {
            return type;
        }
    }
    // Catches accounts the ranges miss. A 12-digit account starting with 4 is too short for the
    // built-in 13-19 range, yet without a matching AID it still comes out as VISA.
    const std::string &a = card.account;
    if (a.rfind("4", 0) == 0) {
        return "VISA";
    }
    if (a.rfind("34", 0) == 0 || a.rfind("37", 0) == 0) {
        return "AMEX";
    }
    if (a.rfind("6011", 0) == 0 || a.rfind("65", 0) == 0) {
        return "DISC";
    }
    if (!a.empty() && (a[0] == '5' || a[0] == '2')) {
        return "MC";
    }
    return "UNKNOWN";
}

// The level is "0" both for an account outside the table and for an entry without a fourth field.
std::string pclevel_of(const Merchant *m, const std::string &account) {
    std::string type, pc;
    if (range_match(merchant_text(m, "pcbinranges"), account, &type, &pc)) {
        return pc;
    }
    return "0";
}

// The type is compared without regard to case. An empty cell does not end the search, so a later
// row of the same type can supply the value; termcaps for the built-in OTHERDEBIT has no such row
// and gives an empty string.
std::string cardparam(const Merchant *m, const std::string &cardtype, const std::string &column) {
    Csv csv = parse_csv(merchant_text(m, "cardparams"));
    for (size_t r = 0; csv && r < Q_csv_num_rows(csv.get()); ++r) {
        const char *ct = Q_csv_cell_by_name(csv.get(), r, "cardtype");
        const char *v = Q_csv_cell_by_name(csv.get(), r, column.c_str());
        if (ct != nullptr && Q_str_caseeq(ct, cardtype.c_str()) && v != nullptr && *v != '\0') {
            return v;
        }
    }
    return "";
}

// Keeps the length and the last four digits: 4111111111111111 becomes twelve X and 1111. The early
// return for four or fewer characters also keeps size() - 4 from wrapping around.
std::string masked_account(const std::string &account) {
    if (account.size() <= 4) {
        return account;
    }
    return std::string(account.size() - 4, 'X') + account.substr(account.size() - 4);
}

} // namespace sim
