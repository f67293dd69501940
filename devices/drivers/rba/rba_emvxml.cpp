// The EMV kernel configuration an RBA terminal takes as XML files, built
// from the handle's load data: EMVCONTACT.XML for chip, EMVCLESS.XML for
// contactless and EMVCLPR.XML, the contactless set used to read a card's
// number only.  Each file is a "tlvtree" of "node" elements whose "tag"
// attribute names the EMV or terminal tag; the two upload flows generate a
// file, log it and push it with the "Upload file" sub-flow.
#include "rba/rba_flows.h"

#include <corlane/buf.h>
#include <corlane/text.h>
#include <corlane/xml.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace rbaf;

namespace {

// Load-data field ids.
enum : uint64_t {
    // These numbers go straight to QD_load_get_emvfield as keys, so they have to match the ids the
    // load data uses and cannot be renumbered for tidiness. The gap before F_TESTMODE is part of
    // that numbering.
    F_DESCRIPTION = 1,
    F_COUNTRY = 2,
    F_CURRENCY = 3,
    F_CURRENCY_EXP = 4,
    F_OFFLINE_FLOOR = 5,
    F_CTLS_FLOOR = 6,
    F_NOCVM = 7,
    F_TERMTYPE = 8,
    F_TERMCAPS = 9,
    F_ADDL_TERMCAPS = 10,
    F_TDOL = 11,
    F_DDOL = 12,
    F_TARGET_PERCENT = 13,
    F_THRESHOLD = 14,
    F_MAX_PERCENT = 15,
    F_TAC_DEFAULT = 16,
    F_TAC_ONLINE = 17,
    F_TAC_DENY = 18,
    F_PARTIAL_MATCH = 19,
    F_AID_VERSION = 20,
    F_MERCH_TYPE_IND = 21,
    F_TERM_TRANS_INFO = 22,
    F_TERM_CTLS_RCPT_REQ = 23,
    F_TERM_OPTION_STATUS = 24,
    F_CTLS_UDOL = 25,
    F_CTLS_MSR_VERSION = 26,
    F_TESTMODE = 32,
};

// Fill past this many characters means the value cannot be meant for the
// node: it is left out rather than padded into something else.
constexpr size_t MAX_FILL = 30;
// Longest text QD_dev_rba_add_xml_node lets into a node; the rest is cut off. Texts written with
// node() directly bypass this limit, which the key moduli depend on.
constexpr size_t MAX_TEXT = 31;

// Changes only ASCII letters, so the result does not depend on the locale. AIDs are compared in
// this form.
std::string upper(std::string s) {
    for (char &c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// Upper-case hex with no leading zeros: 0x9F06 gives "0x9F06" and the root tag 0 gives "0x0". The
// longest result, "0x" with 16 digits and the terminator, takes 19 of the 24 bytes.
std::string tag_text(uint64_t tag) {
    char b[24];
    std::snprintf(b, sizeof b, "0x%" PRIX64, tag);
    return b;
}

// Writes the text exactly as given: no default, padding or cutting, unlike
// QD_dev_rba_add_xml_node. Without a text the node serves as a container, and callers hang
// children on the returned pointer.
Q_xml_node_t *node(Q_xml_node_t *parent, uint64_t tag, const char *text = nullptr) {
    Q_xml_node_t *n = Q_xml_node_add_child(parent, "node", text);
    Q_xml_node_insert_attribute(n, "tag", tag_text(tag).c_str());
    return n;
}

// Goes by the buffer's length rather than a terminator, so zero bytes inside the value are kept.
std::string buf_hex(Q_buf_t *b) {
    return qd::kit::hex(Q_buf_data(b), Q_buf_len(b));
}

const QD_load_t *load(QD_t *h) {
    return h->load;
}

// An empty AID asks for the terminal-wide value, and a null one is turned into that. The cless
// flag selects the contactless settings instead of the contact ones. Callers test for a missing
// value with empty().
std::string field(QD_t *h, const char *aid, uint64_t id, bool cless) {
    return str(QD_load_get_emvfield(load(h), aid != nullptr ? aid : "", id, cless));
}

// The amount in hundredths as hex, not decimal: "50.00" is 5000 and gives "00001388". Eight digits
// is a minimum width, so a value above FFFFFFFF would come out longer.
std::string hundredths_hex8(const std::string &amount) {
    char b[24];
    std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(Q_atofi100(amount.c_str())));
    return b;
}

// ---- the terminal's tables ----

struct AidRow {
    // One load field and how it becomes a node. A null def leaves the node out when the load has
    // no value, a width of 0 means neither padding nor cutting, and amount converts the text to
    // hundredths before the width is applied.
    uint64_t field;
    const char *def;
    size_t width;
    uint64_t tag;
    bool amount;
};

// Nodes appear in the file in table order. The threshold row is special: contact_xml turns its
// value into hex hundredths first and supplies "0" when it is missing, so the default given here
// is not what fills the gap.
const AidRow contact_aid_data[] = {
    {F_TERMCAPS, nullptr, 6, 0x9F33, false},       {F_COUNTRY, "0840", 4, 0x9F1A, false},
    {F_CURRENCY, "0840", 4, 0x5F2A, false},        {F_CURRENCY_EXP, "02", 2, 0x5F36, false},
    {F_THRESHOLD, "00000000", 8, 0x9F812B, false}, // written by format_rs_threshold
    {F_DDOL, nullptr, 0, 0x9F8124, false},         {F_TDOL, nullptr, 0, 0x9F8125, false},
    {F_MAX_PERCENT, nullptr, 2, 0x9F8126, false},  {F_TARGET_PERCENT, nullptr, 2, 0x9F8127, false},
    {F_TAC_DEFAULT, nullptr, 10, 0x9F8128, false}, {F_TAC_DENY, nullptr, 10, 0x9F8129, false},
    {F_TAC_ONLINE, nullptr, 10, 0x9F812A, false},  {F_AID_VERSION, nullptr, 4, 0x9F09, false},
    {F_OFFLINE_FLOOR, "0.00", 8, 0x9F1B, true},
};

// Read with an empty AID, so these come from the terminal-wide settings. The capabilities rows
// have no default and vanish from the file when the load does not hold them.
const AidRow contact_term_data[] = {
    {F_TERMTYPE, "22", 2, 0x9F35, false},          {F_TERMCAPS, nullptr, 6, 0x9F33, false},
    {F_COUNTRY, "0840", 4, 0x9F1A, false},         {F_CURRENCY, "0840", 4, 0x5F2A, false},
    {F_ADDL_TERMCAPS, nullptr, 10, 0x9F40, false},
};

// A tag with a text that is already in its final form; it goes through node() without formatting.
struct Fixed {
    uint64_t tag;
    const char *text;
};

const Fixed contact_term_data_static[] = {
    {0x9F8142, "01"},           {0x9F8195, "00"}, {0x9F844B, "01"}, {0x9F8440, "01"}, {0x9F8441, "01"},
    {0x9F8442, "00"},           {0x9F840A, "01"}, {0x9F844D, "01"}, {0x9F8443, "01"}, {0x9F8444, "00"},
    {0x9F844C, "00"},           {0x9F840E, "00"}, {0x9F840F, "00"}, {0x9F840B, "00"}, {0x9F8445, "01"},
    {0x9F8446, "00"},           {0x9F8447, "00"}, {0x9F8448, "01"}, {0x9F844E, "01"}, {0x9F39, "00"},
    {0x9F8449, "00"},           {0x9F844A, "01"}, {0x9F8452, "01"}, {0x9F8453, "01"}, {0x9F8454, "01"},
    {0x9F8455, "01"},           {0x9F8456, "01"}, {0x9F841E, "01"}, {0x9F845A, "00"}, {0x9F845B, "00"},
    {0x9F8458, "01"},           {0x9F8459, "01"}, {0x9F845C, "01"}, {0x9F845D, "00"}, {0x9F845E, "00"},
    {0x9F8431, "656E66726573"}, {0x9F8460, "01"},
};

using Generator = void (*)(QD_t *h, Q_xml_node_t *n, const char *aid);

// Declared ahead because the tables below point at these functions. Each one receives an already
// created, empty node and fills it with the children for the given AID.
void gen_visa(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_mastercard(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_dpas(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_discover(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_amex(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_unionpay(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_jcb_purchase(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_jcb_refund(QD_t *h, Q_xml_node_t *n, const char *aid);
void gen_interac(QD_t *h, Q_xml_node_t *n, const char *aid);

// Ties an AID to the function that fills its node. The AID must be in upper case, since it is
// looked up in a set of upper-cased AIDs. An AID may occur in more than one row, and each row then
// gives its own node.
struct ClessAid {
    const char *aid;
    Generator gen;
};

const ClessAid cless_data_aids[] = {
    {"A0000000031010", gen_visa},       {"A0000000032010", gen_visa},
    {"A0000000033010", gen_visa},       {"A0000000980840", gen_visa},
    {"A0000000041010", gen_mastercard}, {"A0000000043060", gen_mastercard},
    {"A0000000042203", gen_mastercard}, {"A0000001523010", gen_dpas},
    {"A0000001524010", gen_discover},   {"A00000002501", gen_amex},
};

// The UPP terminals add China UnionPay, JCB (one node for purchases and one
// for refunds, on the same AID) and Interac.
const ClessAid upp_cless_data_aids[] = {
    {"A0000000031010", gen_visa},       {"A0000000032010", gen_visa},
    {"A0000000033010", gen_visa},       {"A0000000980840", gen_visa},
    {"A0000000041010", gen_mastercard}, {"A0000000043060", gen_mastercard},
    {"A0000000042203", gen_mastercard}, {"A0000001523010", gen_dpas},
    {"A0000001524010", gen_discover},   {"A000000333010101", gen_unionpay},
    {"A000000333010102", gen_unionpay}, {"A000000333010103", gen_unionpay},
    {"A000000333010106", gen_unionpay}, {"A000000333010108", gen_unionpay},
    {"A00000002501", gen_amex},         {"A0000000651010", gen_jcb_purchase},
    {"A0000000651010", gen_jcb_refund}, {"A0000002771010", gen_interac},
};

// Takes the array by reference so that its length is part of the type; tables of different sizes
// then come out as the same vector type and cless_rows can return either.
template <size_t N> std::vector<ClessAid> rows_of(const ClessAid (&t)[N]) {
    return std::vector<ClessAid>(t, t + N);
}

// Used for the application nodes and again for filtering the keys, so both parts of the file
// follow the same terminal family.
std::vector<ClessAid> cless_rows(QD_t *h) {
    return QD_dev_rba_is_upp(h) ? rows_of(upp_cless_data_aids) : rows_of(cless_data_aids);
}

// The position matters: cless_xml adds extra nodes to the entry at index 2, "0003". Inserting or
// reordering ids means changing that index as well.
const char *const kernel_ids[] = {"0001", "0002", "0003", "0004", "0101", "0006"};
// The inner quotes are part of the node text. These are plain characters and not hex, which is why
// their nodes get a "format" attribute.
const char *const currencies[] = {"\"EUR9782,.1\"", "\"MYR4582,.1\"", "\"CAD1242,.1\"", "\"USD8402,.1\""};

// ---- nodes from load data ----

void field_node(QD_t *h, Q_xml_node_t *parent, uint64_t id, const char *aid, bool cless, const char *def,
                size_t width, uint64_t tag, bool amount = false) {
    std::string v = field(h, aid, id, cless);
    QD_dev_rba_add_xml_node(parent, v.c_str(), def, width, tag, amount);
}

// The hex text an ICC builder writes into a byte buffer.
template <typename F> std::string built(QD_t *h, const char *aid, F fn) {
    // The buffer is destroyed whether or not the builder succeeds. A failed builder gives an empty
    // text, which text_node then leaves out, so a failure costs one node and not the whole file.
    Q_buf_t *b = Q_buf_create(8);
    std::string out = fn(h, aid, b) ? buf_hex(b) : "";
    Q_buf_destroy(b);
    return out;
}

std::string cless_9f33(QD_t *h, const char *aid) {
    char b[16] = "";
    return QD_icc_gen_cless_9F33(h, aid, b, sizeof b) ? b : "";
}

// The counterpart of built and cless_9f33: an empty text means there is nothing to say, and no
// node is written rather than an empty one.
void text_node(Q_xml_node_t *parent, uint64_t tag, const std::string &text) {
    if (!text.empty()) {
        node(parent, tag, text.c_str());
    }
}

// The AID, kernel id and option bytes that each contactless application node carries. The kernel
// id has to belong to the AID's card scheme, as the generators choose it.
void cless_head(Q_xml_node_t *n, const char *aid, const char *kernel, const char *options) {
    node(n, 0x9F06, aid);
    node(n, 0x9F928101, kernel);
    node(n, 0x9F928100, options);
}

// Floor limit, offline floor limit and no-CVM limit as Visa and Discover
// write them.
void limits(QD_t *h, Q_xml_node_t *n, const char *aid) {
    // Amounts become twelve decimal digits of hundredths: the default "9999.99" turns into 999999
    // and then "000000999999". The conversion comes from the last argument; without it the decimal
    // point would stay in the text.
    field_node(h, n, F_CTLS_FLOOR, aid, true, "9999.99", 12, 0x9F92810D, true);
    field_node(h, n, F_OFFLINE_FLOOR, aid, true, "0.00", 12, 0x9F92810F, true);
    field_node(h, n, F_NOCVM, aid, true, "50.00", 12, 0x9F92810E, true);
}

// The 9F66 and 9F33 values are derived from the load by the ICC builders and left out if those
// fail. The action codes fall back to the defaults given here when the load has none.
void gen_visa(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0003", "05010000");
    limits(h, n, aid);
    text_node(n, 0x9F66, built(h, aid, QD_icc_gen_9F66));
    field_node(h, n, F_TAC_DEFAULT, aid, true, "FC500C8800", 0, 0x9F918709);
    field_node(h, n, F_TAC_DENY, aid, true, "0000000000", 0, 0x9F91870A);
    field_node(h, n, F_TAC_ONLINE, aid, true, "FC500C8800", 0, 0x9F91870B);
    node(n, 0x9F91841D, "656E66726573");
    node(n, 0x9FA15D, "56495341");
    node(n, 0x9F91831E, "01");
    text_node(n, 0x9F33, cless_9f33(h, aid));
}

void gen_dpas(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0006", "05010000");
    field_node(h, n, F_CTLS_FLOOR, aid, true, "9999.99", 12, 0x9F92810D, true);
    field_node(h, n, F_OFFLINE_FLOOR, aid, true, "0.00", 12, 0x9F92810F, true);
    // An AID that allows no cardholder verification other than none gets the highest limit,
    // already in its final form: it equals what "9999.99" would give. Otherwise the configured
    // limit applies, or 50.00, written as "000000005000".
    if (QD_icc_is_nocvm_only(load(h), aid)) {
        node(n, 0x9F92810E, "000000999999");
    } else {
        field_node(h, n, F_NOCVM, aid, true, "50.00", 12, 0x9F92810E, true);
    }
    text_node(n, 0x9F66, built(h, aid, QD_icc_gen_9F66));
    field_node(h, n, F_AID_VERSION, aid, true, "0001", 0, 0x9F09);
    text_node(n, 0x9F33, cless_9f33(h, aid));
}

// Shares the kernel id with gen_dpas but has different option bytes, and takes its no-CVM limit
// from the load without the no-CVM-only exception.
void gen_discover(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0006", "05030000");
    limits(h, n, aid);
    node(n, 0x9FA15D, "444953");
    field_node(h, n, F_COUNTRY, aid, true, "0840", 4, 0x9F1A);
    text_node(n, 0x9F66, built(h, aid, QD_icc_gen_9F66));
    text_node(n, 0x9F33, cless_9f33(h, aid));
    field_node(h, n, F_AID_VERSION, aid, true, "0001", 0, 0x9F09);
}

// Read from the terminal-wide contact settings, even though it steers contactless output.
bool testmode(QD_t *h) {
    return Q_str_istrue(field(h, "", F_TESTMODE, false).c_str());
}

void gen_amex(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0004", "05030000");
    // The reader takes the limit as "below or equal": one hundredth more
    // keeps the configured amount itself offline.
    std::string floor = field(h, aid, F_CTLS_FLOOR, true);
    // A configured 25.00 becomes 2500 + 1 = 2501 and is written as "000000002501". A missing limit
    // counts as 0.00 and gives 1, not the 9999.99 default the other generators use.
    long long above = Q_atofi100(floor.empty() ? "0.00" : floor.c_str()) + 1;
    // The number is in hundredths already, so the amount flag must stay false; with it, 2501 would
    // be read as 2501.00 and grow a hundredfold.
    QD_dev_rba_add_xml_node(n, std::to_string(above).c_str(), nullptr, 12, 0x9F92810D, false);
    field_node(h, n, F_OFFLINE_FLOOR, aid, true, "0.00", 12, 0x9F92810F, true);
    field_node(h, n, F_NOCVM, aid, true, "50.00", 12, 0x9F92810E, true);
    std::string offline = field(h, aid, F_OFFLINE_FLOOR, true);
    // This tag carries the offline limit as hex, while 0x9F92810F above holds the same setting in
    // decimal digits: 50.00 is "00001388" here and "000000005000" there. The temporary text lives
    // until the call to node() ends, so it must not be stored as a pointer.
    node(n, 0x9F1B, offline.empty() ? "00000000" : hundredths_hex8(offline).c_str());
    node(n, 0x9F918200, "003C");
    node(n, 0x9F91820A, "0001");
    field_node(h, n, F_TAC_DEFAULT, aid, true, "DC50840000", 0, 0x9F918709);
    field_node(h, n, F_TAC_DENY, aid, true, "0000000000", 0, 0x9F91870A);
    field_node(h, n, F_TAC_ONLINE, aid, true, "C400000000", 0, 0x9F91870B);
    field_node(h, n, F_TDOL, aid, true, "9F0802", 0, 0x9F918706);
    node(n, 0x9F91841D, "656E66726573");
    text_node(n, 0x9F33, cless_9f33(h, aid));
    text_node(n, 0x9F6D, built(h, aid, QD_icc_gen_amex_9F6D));
    node(n, 0x9F91820F, "00002710");
    Q_buf_t *b = Q_buf_create(8);
    // The length test protects the access to the first byte below; an empty or failed result
    // leaves the node out.
    if (QD_icc_gen_amex_9F6E(h, aid, b) && Q_buf_len(b) > 0) {
        std::string caps(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
        // Outside test mode bit 0x40 of the first byte is set on top of what the builder produced,
        // so 0x18 would become 0x58. In test mode the builder's bytes go out unchanged.
        if (!testmode(h)) {
            caps[0] = static_cast<char>(caps[0] | 0x40);
        }
        node(n, 0x9F6E, qd::kit::hex(caps).c_str());
    }
    // Freed outside the condition, since the builder may have failed after the buffer was created.
    Q_buf_destroy(b);
    field_node(h, n, F_AID_VERSION, aid, true, "0001", 0, 0x9F09);
}

// The fallbacks are passed in the order default, deny, online, which is also the order of the
// nodes. The field ids run default, online, deny, so take care not to swap the last two.
void tacs(QD_t *h, Q_xml_node_t *n, const char *aid, const char *def, const char *deny, const char *online) {
    field_node(h, n, F_TAC_DEFAULT, aid, true, def, 0, 0x9F918709);
    field_node(h, n, F_TAC_DENY, aid, true, deny, 0, 0x9F91870A);
    field_node(h, n, F_TAC_ONLINE, aid, true, online, 0, 0x9F91870B);
}

// The action code defaults, the application version fallback and the kernel id are this scheme's
// own. Country and currency are written per application here, in addition to the terminal-wide
// node in cless_xml.
void gen_unionpay(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0007", "05010000");
    text_node(n, 0x9F66, built(h, aid, QD_icc_gen_9F66));
    limits(h, n, aid);
    tacs(h, n, aid, "D840A80000", "0010000000", "D84004F800");
    field_node(h, n, F_AID_VERSION, aid, true, "0020", 0, 0x9F09);
    field_node(h, n, F_COUNTRY, aid, true, "0840", 4, 0x9F1A);
    field_node(h, n, F_CURRENCY, aid, true, "0840", 4, 0x5F2A);
    text_node(n, 0x9F33, cless_9f33(h, aid));
}

// Fills both nodes of the shared AID. They differ only in kind, the text of the last child: "00"
// for the purchase node and "20" for the refund node.
void gen_jcb(QD_t *h, Q_xml_node_t *n, const char *aid, const char *kind) {
    node(n, 0x9FA15D, "4A43422D50");
    cless_head(n, aid, "0005", "05010000");
    limits(h, n, aid);
    node(n, 0x9F918F01, "2B00");
    node(n, 0x9F918F24, "17");
    node(n, 0x9F918F09, "738000");
    node(n, 0x9F918F02, "000000001000");
    node(n, 0x9F918708, "00");
    node(n, 0x9F918707, "20");
    node(n, 0x9F918F12, "11");
    tacs(h, n, aid, "FC6024A800", "0010000000", "FC60ACF800");
    text_node(n, 0x9F33, cless_9f33(h, aid));
    // The same tag again: the kernel reads the second one as the JCB
    // transaction category.
    text_node(n, 0x9F918F09, built(h, aid, QD_icc_gen_9F53_JCB));
    node(n, 0x9F918701, kind);
}

// Takes part in the table beside gen_jcb_refund under the same AID, so a load that holds the AID
// yields two application nodes on UPP terminals.
void gen_jcb_purchase(QD_t *h, Q_xml_node_t *n, const char *aid) {
    gen_jcb(h, n, aid, "00");
}

void gen_jcb_refund(QD_t *h, Q_xml_node_t *n, const char *aid) {
    gen_jcb(h, n, aid, "20");
}

void gen_interac(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0103", "05010000");
    field_node(h, n, F_CTLS_FLOOR, aid, true, "9999.99", 12, 0x9F92810D, true);
    field_node(h, n, F_OFFLINE_FLOOR, aid, true, "0.00", 12, 0x9F92810F, true);
    // The fallback is 10.00, written as "000000001000", and not the 50.00 of the other schemes.
    field_node(h, n, F_NOCVM, aid, true, "10.00", 12, 0x9F92810E, true);
    // With no floor limit the reader takes 10000 hundredths.
    std::string offline = field(h, aid, F_OFFLINE_FLOOR, true);
    // As hex, so the fallback "00002710" is the 10000 hundredths, or 100.00. A configured 0.00 is
    // not empty and gives "00000000".
    node(n, 0x9F1B, offline.empty() ? "00002710" : hundredths_hex8(offline).c_str());
    node(n, 0x9F918A11, "0002");
    node(n, 0x9F918A04, "E00808");
    node(n, 0x9F918A05, "E00808");
    tacs(h, n, aid, "FC500C8800", "0000000000", "FC500C8800");
    field_node(h, n, F_TDOL, aid, true, "9F0802", 0, 0x9F918706);
    node(n, 0x9F91841D, "656E6672");
    // Fixed, unlike in the other generators, where the load's application version can override the
    // default.
    node(n, 0x9F09, "0002");
    field_node(h, n, F_MERCH_TYPE_IND, aid, true, "01", 0, 0x9F58);
    field_node(h, n, F_TERM_TRANS_INFO, aid, true, "C0C700", 0, 0x9F59);
    field_node(h, n, F_TERM_CTLS_RCPT_REQ, aid, true, "000000000000", 12, 0x9F5D);
    field_node(h, n, F_TERM_OPTION_STATUS, aid, true, "E000", 0, 0x9F5E);
    node(n, 0x9FA15D, "4445424954");
    node(n, 0x9F918A01, "03");
}

// Byte i of a hex text as two digits, empty when the text is too short.
std::string hex_byte(const std::string &hex, size_t i) {
    // Counts bytes from 0: for "E0F8C8", byte 1 is "F8" and byte 2 needs at least six digits and
    // is "C8". The size test comes first, since substr would throw on a start beyond the end.
    return hex.size() >= 2 * i + 2 ? upper(hex.substr(2 * i, 2)) : "";
}

void gen_mastercard(QD_t *h, Q_xml_node_t *n, const char *aid) {
    cless_head(n, aid, "0002", "05010000");
    field_node(h, n, F_OFFLINE_FLOOR, aid, true, "0.00", 12, 0x9F92810F, true);
    field_node(h, n, F_NOCVM, aid, true, "0.00", 12, 0x9F92810E, true);
    field_node(h, n, F_CTLS_UDOL, aid, true, "9F6A04", 0, 0x9F918502);
    field_node(h, n, F_TAC_DEFAULT, aid, true, "FC500C8800", 0, 0x9F918709);
    field_node(h, n, F_TAC_DENY, aid, true, "0000000000", 0, 0x9F91870A);
    field_node(h, n, F_TAC_ONLINE, aid, true, "FC500C8800", 0, 0x9F91870B);
    field_node(h, n, F_TDOL, aid, true, "9F0802", 0, 0x9F918706);
    node(n, 0x9F91841D, "656E66726573");
    node(n, 0x9FA15D, "4D43");
    char above[16] = "", below[16] = "";
    // Both texts are cleared on failure so that half-written capabilities cannot reach the nodes
    // below. They are used twice: whole here, and by their second byte further down.
    if (!QD_icc_gen_mc_termcaps_above_below(h, aid, above, sizeof above, below, sizeof below)) {
        above[0] = below[0] = '\0';
    }
    text_node(n, 0x9F918504, above);
    text_node(n, 0x9F918505, below);
    field_node(h, n, F_CTLS_FLOOR, aid, true, "9999.99", 12, 0x9F92810D, true);
    node(n, 0x9F918503, "01");
    field_node(h, n, F_CTLS_MSR_VERSION, aid, true, "010602010206", 0, 0x9F91850D);
    node(n, 0x9F918511, "010502000205");
    // "00" says the load has contactless for this AID and "01" that it does not.
    node(n, 0x9F91851B, QD_load_has_cless(load(h), aid) ? "00" : "01");
    std::string caps = field(h, aid, F_TERMCAPS, true);
    text_node(n, 0x9F918523, hex_byte(caps, 0));
    // The key is set only while the file for reading the card's number is generated. That file
    // gets fixed capability bytes; the normal one takes them from the load: the third byte of the
    // terminal capabilities and the second byte of the texts above and below the limit.
    if (key_bool(h, RBA_CLESS_XML)) {
        node(n, 0x9F918524, "08");
        node(n, 0x9F918525, "D8");
        node(n, 0x9F918526, "08");
    } else {
        text_node(n, 0x9F918524, hex_byte(caps, 2));
        text_node(n, 0x9F918525, hex_byte(above, 1));
        text_node(n, 0x9F918526, hex_byte(below, 1));
    }
    node(n, 0x9F918527, "10");
    node(n, 0x9F918528, "00");
    // For this AID in Europe the limit is fixed at 9999.99, whatever the load says. Elsewhere, and
    // for the other AIDs, it is looked up.
    if (Q_str_caseeq(aid, "A0000000043060") && QD_icc_is_europe(load(h))) {
        QD_dev_rba_add_xml_node(n, "9999.99", nullptr, 12, 0x9F91851C, true);
    } else {
        char def[16] = "";
        // Returns the id of the load field that holds the limit and fills def with the fallback,
        // so both the source and the default depend on the AID and the load.
        int id = QD_icc_get_nodcvm_cless_limit(h, aid, def, sizeof def);
        field_node(h, n, static_cast<uint64_t>(id), aid, true, def, 12, 0x9F91851C, true);
    }
    QD_dev_rba_add_xml_node(n, "9999.99", nullptr, 12, 0x9F91851D, true);
    char kc[8] = "";
    // kc is written only on success; otherwise the kernel configuration node is left out.
    if (QD_icc_gen_mc_kernel_config(h, aid, kc, sizeof kc)) {
        node(n, 0x9F918522, kc);
    }
    node(n, 0x9F6D, "0001");
    field_node(h, n, F_AID_VERSION, aid, true, "0002", 0, 0x9F09);
    node(n, 0x9F918565, "012C");
    node(n, 0x9F918561, "00");
    node(n, 0x9F91852B, "000013");
    node(n, 0x9F918568, "0D");
    node(n, 0x9F91854C, "2EE0");
    char d1d[24] = "";
    if (QD_icc_gen_mc_9F1D(h, aid, d1d, sizeof d1d)) {
        node(n, 0x9F1D, d1d);
    }
    char c53[8] = "";
    // c53 starts out as an empty text, so when nothing is written into it text_node adds no node.
    QD_icc_gen_9F53(h, c53, sizeof c53);
    text_node(n, 0x9F53, c53);
}

// ---- documents ----

struct Doc {
    // Owned by this object and destroyed with it. Copying is deleted because two owners would
    // destroy the same document twice. Nodes obtained from root() must not be used after the
    // object is gone.
    Q_xml_doc_t *doc;
    Doc() {
        doc =
            Q_xml_read("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><tlvtree ver=\"1.0\"/>",
                       static_cast<size_t>(-1), 0, nullptr, 0);
    }
    ~Doc() { Q_xml_doc_destroy(doc); }
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;
    Q_xml_node_t *root() const { return Q_xml_doc_root(doc); }
    std::string write(unsigned flags) const {
        // The writer's text is copied into a string and released here, so callers have nothing to
        // free. The flags are passed on unchanged: 64 for the contact file and 72 for the
        // contactless ones.
        char *t = Q_xml_write(doc, flags);
        std::string s = str(t);
        Q_free(t);
        return s;
    }
};

// New lists from the load, walked and freed.
template <typename F> void each(Q_list_str_t *list, F fn) {
    // A null list is treated as empty. The strings are handed out while the list still exists,
    // which is what allows nested calls; fn must copy anything it wants to keep, as the list is
    // destroyed right after the loop.
    for (size_t i = 0; list != nullptr && i < Q_list_str_count(list); ++i) {
        fn(Q_list_str_get(list, i));
    }
    Q_list_str_destroy(list);
}

// The AID with its length in bytes in front, padded to whole bytes.
std::string aid_with_length(std::string aid) {
    // An odd number of digits gets a leading zero first, so that the length is whole bytes.
    // "A0000000031010" has 14 digits and gives "07A0000000031010"; an 11-digit "A0000000031"
    // becomes "060A0000000031".
    if (aid.size() % 2 != 0) {
        aid = "0" + aid;
    }
    char len[8];
    std::snprintf(len, sizeof len, "%02X", static_cast<unsigned>(aid.size() / 2));
    return len + upper(aid);
}

std::string contact_xml(QD_t *h) {
    Doc d;
    Q_xml_node_t *top = node(d.root(), 0x0);
    Q_xml_node_t *aids = node(top, 0x1000);
    // Declared outside both loops so that the numbering runs on across RIDs: 0x1001, 0x1002 and so
    // on. Restarting it per RID would give two applications the same tag.
    uint64_t aid_tag = 0x1001;
    each(QD_load_get_rids(load(h)), [&](const char *rid) {
        // The last argument selects contact AIDs with 1; cless_aids passes 2 for the contactless
        // ones.
        each(QD_load_get_aids(load(h), rid, 1), [&](const char *aid) {
            Q_xml_node_t *n = node(aids, aid_tag++);
            std::string descr = field(h, aid, F_DESCRIPTION, false);
            if (descr.empty()) {
                descr = "UNKNOWN";
            }
            // Whole characters only: a node holds at most 31 digits.
            descr.resize(std::min(descr.size(), MAX_TEXT / 2));
            // The description is stored as the hex of its characters: "UNKNOWN" becomes
            // "554E4B4E4F574E". Cut to 15 characters it takes at most 30 digits.
            node(n, 0x9FFF00, qd::kit::hex(descr).c_str());
            node(n, 0x9F06, aid_with_length(aid).c_str());
            for (const AidRow &r : contact_aid_data) {
                std::string v = field(h, aid, r.field, false);
                // The one row whose number is hex and not decimal: "5.00" is 500 and becomes
                // "000001F4". It is already eight digits wide, so the row's width leaves it alone.
                if (r.tag == 0x9F812B) {
                    v = hundredths_hex8(v.empty() ? "0" : v);
                }
                QD_dev_rba_add_xml_node(n, v.c_str(), r.def, r.width, r.tag, r.amount);
            }
            bool partial = Q_str_istrue(field(h, aid, F_PARTIAL_MATCH, false).c_str());
            node(n, 0x9F841D, partial ? "01" : "00");
        });
    });
    Q_xml_node_t *keys = node(top, 0x1100);
    // Keys are numbered from 0x1101 across all RIDs, in the same way as the applications.
    uint64_t key_tag = 0x1101;
    each(QD_load_capks_rids(load(h)), [&](const char *rid) {
        each(QD_loaddata_capk_key_indexes(load(h), rid), [&](const char *index) {
            Q_xml_node_t *n = node(keys, key_tag++);
            node(n, 0x9F06, rid);
            node(n, 0x9F22, index);
            // Written with node() on purpose of length: a modulus is far longer than the 31
            // characters QD_dev_rba_add_xml_node would keep, and a cut key would be useless.
            node(n, 0x9F8123, QD_load_capk_modulus(load(h), rid, index));
            node(n, 0x9F8122, QD_load_capk_exponent(load(h), rid, index));
            node(n, 0x9F8121, QD_load_capk_checksum(load(h), rid, index));
        });
    });
    // A list node holding a single terminal entry.
    Q_xml_node_t *term = node(node(top, 0x1300), 0x1301);
    node(term, 0x9F8450, "44454641554C54");
    for (const AidRow &r : contact_term_data) {
        field_node(h, term, r.field, "", false, r.def, r.width, r.tag, r.amount);
    }
    for (const Fixed &f : contact_term_data_static) {
        node(term, f.tag, f.text);
    }
    return d.write(64);
}

// Upper-cased so that the lookup with the table's AIDs is exact, whatever case the load uses. A
// set also folds an AID that appears more than once into one entry.
std::set<std::string> cless_aids(QD_t *h) {
    std::set<std::string> out;
    each(QD_load_get_rids(load(h)), [&](const char *rid) {
        each(QD_load_get_aids(load(h), rid, 2), [&](const char *aid) { out.insert(upper(aid)); });
    });
    return out;
}

void testmode_nodes(QD_t *h, Q_xml_node_t *top, const std::set<std::string> &held) {
    // The highest firmware number that still lacks these nodes, so output starts at 66000 on UPP
    // terminals and at 230246 on the others. The comparison below includes the limit itself.
    uint32_t last_without = QD_dev_rba_is_upp(h) ? 65999 : 230245;
    if (QD_dev_rba_data(h)->fw <= last_without || !testmode(h)) {
        return;
    }
    // Only when the load holds this AID. Each set gives a selector value, then the floor, no-CVM
    // and offline limits in hundredths: "000000000700" is 7.00. Both sets share one parent
    // directly under the top node.
    if (held.count("A00000002501") != 0) {
        static const char *const sets[2][4] = {
            {"06", "000000000700", "000000000200", "000000000400"},
            {"0B", "000000000300", "000000000200", "000000000100"},
        };
        Q_xml_node_t *dyn = node(top, 0xBF918203);
        for (const auto &s : sets) {
            Q_xml_node_t *n = node(dyn, 0xBF918202);
            node(n, 0x9F918217, s[0]);
            node(n, 0x9F92810D, s[1]);
            node(n, 0x9F92810E, s[2]);
            node(n, 0x9F92810F, s[3]);
        }
    }
    // Extra application entries for single card number prefixes, added beside the application list
    // and not inside it. The floor limit is 50.00 and the no-CVM limit one hundredth higher,
    // 50.01.
    if (held.count("A0000000031010") != 0 && QD_icc_is_europe(load(h))) {
        for (const char *pan : {"3102682612000003", "3102682612", "3102682600"}) {
            Q_xml_node_t *n = node(top, 0x1000);
            node(n, 0x9F06, "A0000000031010");
            node(n, 0x9F5A, pan);
            node(n, 0x9F66, "B2004000");
            node(n, 0x9F92810D, "000000005000");
            node(n, 0x9F92810F, "000000000000");
            node(n, 0x9F92810E, "000000005001");
        }
    }
}

// The length is checked first, so the copy of n characters never reads past the end of s. An empty
// prefix matches everything.
bool starts_nocase(const char *s, const char *prefix) {
    size_t n = std::strlen(prefix);
    return std::strlen(s) >= n && upper(std::string(s, n)) == upper(prefix);
}

std::string cless_xml(QD_t *h) {
    Doc d;
    Q_xml_node_t *top = node(d.root(), 0x0);
    node(top, 0x9F918801, "44656661756C7420506172616D6574657273");
    // Collected once, before the table is walked, because both the application nodes and the
    // test-mode nodes depend on it.
    std::set<std::string> held = cless_aids(h);
    Q_xml_node_t *aids = node(top, 0xBF918800);
    // The table decides the order and the set of applications; the load only switches rows on. An
    // AID that is in the load but not in the table gets no node.
    for (const ClessAid &row : cless_rows(h)) {
        if (held.count(row.aid) == 0) {
            continue;
        }
        Q_xml_node_t *n = node(aids, 0x1000);
        // The row's own AID is passed on, so the file and the field lookups use the table's
        // spelling.
        row.gen(h, n, row.aid);
        if (Q_xml_node_first_child(n) == nullptr) {
            Q_xml_node_remove(n);
        }
    }
    testmode_nodes(h, top, held);
    Q_xml_node_t *keys = node(top, 0xBF918801);
    each(QD_load_capks_rids(load(h)), [&](const char *rid) {
        // A key is useful only to an application the terminal's table knows, so RIDs are matched
        // against the start of the table's AIDs: "A000000003" fits "A0000000031010". The AID does
        // not have to be in the load for its keys to be kept.
        bool known = false;
        for (const ClessAid &row : cless_rows(h)) {
            known = known || starts_nocase(row.aid, rid);
        }
        if (!known) {
            // Leaves only the function called for this RID; the walk goes on with the next one.
            return;
        }
        each(QD_loaddata_capk_key_indexes(load(h), rid), [&](const char *index) {
            // Key entries all carry the tag 0x1000, unlike the contact file, which numbers them.
            // The key parts also use other tags than there.
            Q_xml_node_t *n = node(keys, 0x1000);
            node(n, 0x9F06, rid);
            node(n, 0x9F22, index);
            node(n, 0x9F918704, QD_load_capk_modulus(load(h), rid, index));
            node(n, 0x9F918703, QD_load_capk_exponent(load(h), rid, index));
            node(n, 0x9F918702, QD_load_capk_checksum(load(h), rid, index));
        });
    });
    // Written as an empty container, with no entries from the load.
    node(top, 0xBF918802);
    Q_xml_node_t *isc = node(node(top, 0xBF918803), 0x1000);
    node(isc, 0x9F928210, "03000000");
    node(isc, 0x9F928212, "00001770");
    node(isc, 0x9F928214, "01");
    node(isc, 0x9F918804, "03A980");
    // From here the values come from the terminal-wide contactless settings. The additional
    // capabilities have no default, so that node can be missing.
    field_node(h, isc, F_COUNTRY, "", true, "0840", 4, 0x9F1A);
    field_node(h, isc, F_CURRENCY, "", true, "0840", 4, 0x5F2A);
    field_node(h, isc, F_CURRENCY_EXP, "", true, "02", 2, 0x5F36);
    field_node(h, isc, F_ADDL_TERMCAPS, "", true, nullptr, 0, 0x9F40);
    field_node(h, isc, F_TERMTYPE, "", true, "22", 0, 0x9F35);
    node(isc, 0x9F01, "012345678901");
    node(isc, 0x9F15, "0000");
    node(isc, 0x9F16, "313132323333343435353636373738");
    node(isc, 0x9F1C, "3132333435363738");
    Q_xml_node_t *kernels = node(top, 0xBF918804);
    for (size_t k = 0; k < sizeof kernel_ids / sizeof kernel_ids[0]; ++k) {
        Q_xml_node_t *n = node(kernels, 0x1000);
        node(n, 0x9F928101, kernel_ids[k]);
        // Index 2 is kernel "0003", the one gen_visa names; its capabilities are built with an
        // empty AID because the entry belongs to the kernel and not to an application.
        if (k == 2) {
            node(n, 0x9F918307, "0001");
            text_node(n, 0x9F33, cless_9f33(h, ""));
        }
        for (const char *c : currencies) {
            Q_xml_node_t *cur = node(n, 0x9F918802, c);
            // Marks the text as characters, as the other values in the file are hex digits.
            Q_xml_node_insert_attribute(cur, "format", "ascii");
        }
    }
    return d.write(72);
}

// ---- flows ----

bool has_rids(QD_t *h) {
    // The list is new and must be released whatever the answer; a null list counts as having no
    // RIDs.
    Q_list_str_t *rids = QD_load_get_rids(load(h));
    bool any = rids != nullptr && Q_list_str_count(rids) > 0;
    Q_list_str_destroy(rids);
    return any;
}

// A load without RIDs ends the flow as done, not as an error: nothing is generated or uploaded.
int ct_start(void *d, uint64_t *) {
    return has_rids(dev(d)) ? Q_SM_NEXT : Q_SM_DONE;
}

bool prepare(QD_t *h, const std::string &xml, const char *name) {
    return QD_dev_rba_prepare_file_upload_data(h, reinterpret_cast<const uint8_t *>(xml.data()), xml.size(),
                                               name);
}

// Runs before the upload state, which sends the data prepared here under the given file name.
int ct_generate(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string xml = contact_xml(h);
    QD_dev_log(h, QD_LOG_DETAIL, "EMV Contact XML:\n%s", xml.c_str());
    prepare(h, xml, "EMVCONTACT.XML");
    return Q_SM_NEXT;
}

// Shared by the contact and contactless uploads. Success moves on to the next state, and on
// terminals whose dialect asks for it also marks the handle for a reboot; the flag is only set
// here, never cleared.
int uploaded(QD_t *h, int status, const char *what) {
    if (status == Q_SM_DONE) {
        if (QD_dev_rba_dialect(h)->forms_need_reboot) {
            h->needs_reboot = true;
        }
        return Q_SM_NEXT;
    }
    const char *err = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
    // Copied before the result is set, so the message does not depend on the dictionary staying
    // unchanged during that call. The dictionary or its "error" entry may be missing.
    std::string why = str(err);
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to upload EMV %s configuration: %s", what,
                          why.c_str());
    return Q_SM_ERROR;
}

int ct_uploaded(void *d, int status, uint64_t *) {
    return uploaded(dev(d), status, "contact");
}

int cl_uploaded(void *d, int status, uint64_t *) {
    return uploaded(dev(d), status, "cless");
}

// A terminal that cannot do contactless EMV ends the flow as done, so neither of the two files is
// built.
int cl_start(void *d, uint64_t *) {
    return QD_dev_rba_can_emv_cless(dev(d)) ? Q_SM_NEXT : Q_SM_DONE;
}

int cl_generate(QD_t *h, bool pan_retrieval) {
    const char *name = pan_retrieval ? "EMVCLPR.XML" : "EMVCLESS.XML";
    // The choice reaches gen_mastercard through the handle's state and not through a parameter.
    // For the normal file the key is removed first, so one left behind cannot change the output.
    if (pan_retrieval) {
        Q_hash_multi_u64_insert_bool(st(h), RBA_CLESS_XML, true);
    } else {
        Q_hash_multi_u64_remove(st(h), RBA_CLESS_XML);
    }
    std::string xml = cless_xml(h);
    // Removed as soon as the text exists, so a later generation on the same handle does not pick
    // up the card-number variant.
    Q_hash_multi_u64_remove(st(h), RBA_CLESS_XML);
    QD_dev_log(h, QD_LOG_DETAIL, "EMV Cless XML (%s):\n%s", name, xml.c_str());
    prepare(h, xml, name);
    return Q_SM_NEXT;
}

// State handlers have a fixed signature with no room for the choice of file, so this one and
// cl_generate_pr each bind it.
int cl_generate_main(void *d, uint64_t *) {
    return cl_generate(dev(d), false);
}

int cl_generate_pr(void *d, uint64_t *) {
    return cl_generate(dev(d), true);
}

// The text is passed as an argument and not as the format, so a percent sign in the XML is copied
// as it stands. The caller owns the result.
char *dup(const std::string &s) {
    return Q_strdup_printf("%s", s.c_str());
}

// The states of the EMV configuration uploads (the contactless one adds the
// PAN retrieval configuration).
#define RBA_EMV_CONFIG_STATES(S)                                                                             \
    S(START, 1)                                                                                              \
    S(GENERATE, 2)                                                                                           \
    S(UPLOAD, 3)                                                                                             \
    S(GENERATE_PAN, 4)                                                                                       \
    S(UPLOAD_PAN, 5)
// Both flows use these numbers and names; the contact flow adds only the first three states.
Q_SM_STATES(rba_emv_config, RBA_EMV_CONFIG_STATES)
#undef RBA_EMV_CONFIG_STATES

} // namespace

extern "C" {

// The steps run in a fixed order: pick the value or its default, convert an amount, fit the width,
// then limit the length. "50.00" with a width of 12 becomes "5000" and then "000000005000".
// Returns null when no node was added.
Q_xml_node_t *QD_dev_rba_add_xml_node(Q_xml_node_t *parent, const char *value, const char *def, size_t width,
                                      uint64_t tag, bool amount) {
    std::string t = !Q_str_isempty(value) ? value : str(def);
    // With neither a value nor a default the node is left out, which is how optional tags
    // disappear from the file.
    if (t.empty() || parent == nullptr) {
        return nullptr;
    }
    // Applies to the default as well, so defaults for amounts are written like "50.00". It must
    // come before the padding, which works on the final digits.
    if (amount) {
        t = std::to_string(Q_atofi100(t.c_str()));
    }
    if (width > 0) {
        if (t.size() < width) {
            // Exactly 30 zeros are still accepted. A one-character text with a width of 32 would
            // need 31, so it gives no node.
            if (width - t.size() > MAX_FILL) {
                return nullptr;
            }
            t = std::string(width - t.size(), '0') + t;
        } else if (t.size() > width) {
            // The low-order end of a number is the part that matters.
            t = t.substr(t.size() - width);
        }
    }
    // Also catches texts with a width of 0 and widths above the limit. Here the front is kept and
    // the end dropped, the opposite of the width step.
    if (t.size() > MAX_TEXT) {
        t.resize(MAX_TEXT);
    }
    return node(parent, tag, t.c_str());
}

Q_xml_node_t *QD_dev_rba_add_xml_node_field(QD_t *h, Q_xml_node_t *parent, uint64_t field_id, const char *aid,
                                            bool cless, const char *def, size_t width, uint64_t tag,
                                            bool amount) {
    // Checked here because field() reads the handle's load straight away. A null AID is fine and
    // stands for the terminal-wide value.
    if (h == nullptr) {
        return nullptr;
    }
    std::string v = field(h, aid, field_id, cless);
    return QD_dev_rba_add_xml_node(parent, v.c_str(), def, width, tag, amount);
}

// Builds the text only, without logging or uploading. The caller owns the returned copy; a null
// handle gives null.
char *QD_dev_rba_emv_contact_xml(QD_t *h) {
    return h != nullptr ? dup(contact_xml(h)) : nullptr;
}

char *QD_dev_rba_emv_cless_xml(QD_t *h, bool pan_retrieval) {
    if (h == nullptr) {
        return nullptr;
    }
    // Has to be set before the text is generated, since gen_mastercard looks at the key while it
    // fills its node. It is removed again right after.
    if (pan_retrieval) {
        Q_hash_multi_u64_insert_bool(st(h), RBA_CLESS_XML, true);
    }
    std::string xml = cless_xml(h);
    Q_hash_multi_u64_remove(st(h), RBA_CLESS_XML);
    return dup(xml);
}

// The states run in the order they are added: generating must precede the upload sub-flow, which
// ct_uploaded then judges.
Q_state_machine_t *QD_dev_rba_flow_upload_emv_contact(void) {
    Q_state_machine_t *m = machine("Upload EMV contact configuration", rba_emv_config::name, FLAGS);
    add(m, rba_emv_config::START, "Starting EMV contact configuration upload", ct_start);
    add(m, rba_emv_config::GENERATE, "Generating EMV contact configuration", ct_generate);
    add_sub(m, rba_emv_config::UPLOAD, "Uploading", QD_dev_rba_flow_upload(), nullptr, ct_uploaded);
    return m;
}

// Two rounds of generate and upload, first the normal file and then the one for reading card
// numbers. cl_uploaded closes both, so a failed first upload ends the flow before the second file
// is generated, and both failures are reported as "cless".
Q_state_machine_t *QD_dev_rba_flow_upload_emv_cless(void) {
    Q_state_machine_t *m = machine("Upload EMV contactless configuration", rba_emv_config::name, FLAGS);
    add(m, rba_emv_config::START, "Starting EMV contactless configuration upload", cl_start);
    add(m, rba_emv_config::GENERATE, "Generating EMV contactless configuration", cl_generate_main);
    add_sub(m, rba_emv_config::UPLOAD, "Uploading", QD_dev_rba_flow_upload(), nullptr, cl_uploaded);
    add(m, rba_emv_config::GENERATE_PAN, "Generating EMV contactless pan retrieval configuration",
        cl_generate_pr);
    add_sub(m, rba_emv_config::UPLOAD_PAN, "Uploading", QD_dev_rba_flow_upload(), nullptr, cl_uploaded);
    return m;
}

} // extern "C"
