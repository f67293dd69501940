// The EMV configuration of a PAX terminal: the CA public keys (capk.xml),
// the contact parameters (emvparam.xml) and the contactless ones
// (clssparam.xml), built from the handle's load data, packed into a ZIP and
// sent in Base64 chunks ("A18"/"A19"); then the load id is stamped into the
// terminal variable "Trailer" ("A04"), where the get-load-id flow reads it
// back ("A02"/"A03").
#include "pax/pax_int.h"

#include <corlane/codec.h>
#include <corlane/text.h>
#include <corlane/xml.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using qd::kit::add;
using qd::kit::add_sub;

// The states of the device-load machine.
#define PAX_LOAD_STATES(S)                                                                                   \
    S(DISPLAY_WAIT, 1)                                                                                       \
    S(SETUP, 2)                                                                                              \
    S(GEN_CAPKS, 3)                                                                                          \
    S(GEN_CONTACT, 4)                                                                                        \
    S(GEN_CLESS, 5)                                                                                          \
    S(FINISH_PACKAGE, 6)                                                                                     \
    S(UPLOAD_SEND, 7)                                                                                        \
    S(UPLOAD_PROCESS, 8)                                                                                     \
    S(STORE_LOADID, 9)                                                                                       \
    S(FINISH, 10)
// The machine runs these states in order, apart from one loop: upload_process goes back to
// UPLOAD_SEND while the package still holds bytes.
Q_SM_STATES(pax_load, PAX_LOAD_STATES)
#undef PAX_LOAD_STATES

constexpr size_t CHUNK = 3000;
// upload_send picks between the two: the chunk flagged as last gets 30 s to be answered, each
// earlier one 5 s.
constexpr uint64_t CHUNK_TIMEOUT_MS = 5000, LAST_CHUNK_TIMEOUT_MS = 30000;
// The load id is kept in five pieces of the terminal variable.
constexpr size_t LOADID_PIECE = 32, LOADID_PIECES = 5, LOADID_READ_MAX = 255;
// Written by set_loadid_send and read by get_loadid_send. Both must name the same variable, or the
// id that was stored is not the one read back.
const char *const LOADID_VARIABLE = "Trailer";
constexpr unsigned XML_FLAGS = Q_XML_WRITE_DECLARATION | Q_XML_WRITE_INDENT;

// Load fields.
enum Field : uint64_t {
    // These numbers are passed as they are to QD_load_get_emvfield, so they must match the
    // numbering of the load data. Renumbering one would silently read another field.
    F_COUNTRY = 2,
    F_CURRENCY = 3,
    F_EXPONENT = 4,
    F_FLOOR = 5,
    F_CLESS_TXN_LIMIT = 6,
    F_CLESS_CVM_LIMIT = 7,
    F_TERMTYPE = 8,
    F_TERMCAPS = 9,
    F_ADDL_TERMCAPS = 10,
    F_TDOL = 11,
    F_DDOL = 12,
    F_TARGET = 13,
    F_THRESHOLD = 14,
    F_MAX_TARGET = 15,
    F_TAC_DEFAULT = 16,
    F_TAC_ONLINE = 17,
    F_TAC_DENIAL = 18,
    F_PARTIAL_AID = 19,
    F_APP_VERSION = 20,
    F_LOADID = 31,
    F_DRL = 32,
};

// How add_element_default turns a load value into element text: TEXT goes in unchanged, BOOL
// becomes "1" or "0", and AMOUNT becomes a whole number of hundredths.
enum class Kind { TEXT, BOOL, AMOUNT };

struct ListFree {
    void operator()(Q_list_str_t *l) const { Q_list_str_destroy(l); }
};
using List = std::unique_ptr<Q_list_str_t, ListFree>;

// Takes ownership of the list and copies its strings out, so callers can loop over the result
// without freeing anything. A null list gives an empty vector, which lets the generators skip a
// load that is not there.
std::vector<std::string> strings(Q_list_str_t *raw) {
    List l(raw);
    std::vector<std::string> out;
    for (size_t i = 0; l != nullptr && i < Q_list_str_count(l.get()); ++i) {
        out.emplace_back(Q_list_str_get(l.get(), i));
    }
    return out;
}

// An absent field, a null value and a handle without load data all come back as "", so callers
// cannot tell them apart. An empty key asks for the terminal-wide value, and cless selects the
// contactless value over the contact one.
std::string emvfield(QD_t *h, const std::string &key, uint64_t field, bool cless) {
    const char *v = h->load != nullptr ? QD_load_get_emvfield(h->load, key.c_str(), field, cless) : nullptr;
    return v != nullptr ? v : "";
}

// Shares its name with the state-adding function brought in from qd::kit; the argument types
// decide which one is called. Unlike add_element_default, it writes the element even when the text
// is empty.
void add(Q_xml_node_t *parent, const char *name, const std::string &text) {
    Q_xml_node_add_child(parent, name, text.c_str());
}

// The element of a load field for the AID ("" terminal-wide) and
// interface: the field's value, else the default; no element when both
// are empty, so the terminal keeps its own.
void add_element_default(QD_t *h, Q_xml_node_t *parent, const char *name, const std::string &key,
                         uint64_t field, bool cless, const char *def, Kind kind) {
    std::string v = emvfield(h, key, field, cless);
    // The default replaces an empty value before any conversion, so it must be written in the same
    // form as a load value: an AMOUNT default is "50.00", not "5000".
    if (v.empty()) {
        v = def != nullptr ? def : "";
    }
    if (v.empty()) {
        return;
    }
    if (kind == Kind::BOOL) {
        v = Q_str_istrue(v.c_str()) ? "1" : "0";
    } else if (kind == Kind::AMOUNT) {
        // Two decimals are kept and the point disappears: "50.00" becomes 5000, and a default of
        // "0" stays 0.
        int64_t hundredths = 0;
        // An unreadable amount costs this one element and a warning. The rest of the document is
        // still built and the load goes on.
        if (!Q_atofi_prec_ex(v.c_str(), 2, &hundredths)) {
            QD_dev_log(h, QD_LOG_WARN, "load field %llu of '%s' is not an amount: %s left out",
                       static_cast<unsigned long long>(field), key.c_str(), name);
            return;
        }
        v = std::to_string(hundredths);
    }
    add(parent, name, v);
}

// Bytes a builder appended, as hex text.
template <class Fn> std::string built_hex(Fn fn) {
    // The builder reports success through its return value. A builder that fails or appends
    // nothing gives "", and the callers here then add an element with empty text.
    Q_buf_t *b = Q_buf_create(0);
    std::string out;
    if (b != nullptr && fn(b) && Q_buf_len(b) > 0) {
        char *hex = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, Q_buf_data(b), Q_buf_len(b), 0);
        out = hex != nullptr ? hex : "";
        Q_free(hex);
    }
    Q_buf_destroy(b);
    return out;
}

std::string aid_type(const std::string &aid) {
    // The US common debit test has to come first: an AID that both tests accept must end up as
    // "B", not "C".
    if (QD_icc_is_us_common_debit_aid(aid.c_str())) {
        return "B";
    }
    return QD_icc_is_debit_aid(aid.c_str()) ? "C" : "A";
}

// The kernel configuration the terminal starts from, by terminal type and
// the second byte of the terminal capabilities.
std::string default_kernel_config(const std::string &termtype, const std::string &termcaps) {
    // Two hex digits make a byte, so the second byte starts at position 2: "E0B8C8" gives "B8".
    // Text of fewer than four digits becomes "00", which is in neither table and so leads to the
    // fallback at the end.
    std::string c = termcaps.size() >= 4 ? termcaps.substr(2, 2) : "00";
    for (char &ch : c) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    struct Row {
        const char *caps, *config;
    };
    static const Row attended[] = {{"B0", "2"}, {"B8", "3"}, {"F0", "4"}, {"20", "5"},
                                   {"08", "6"}, {"D8", "7"}, {"28", "8"}};
    static const Row unattended[] = {{"D0", "10"}, {"40", "11"}, {"B8", "12"}};
    // Anything but these three types, an empty field included, is looked up in the unattended
    // table.
    bool att = termtype == "21" || termtype == "22" || termtype == "23";
    // The two tables differ in length, so each is copied into a vector to give the conditional a
    // single type. The same byte can mean different things in each: "B8" gives "3" when attended
    // and "12" when not.
    for (const Row &r : att ? std::vector<Row>(std::begin(attended), std::end(attended))
                            : std::vector<Row>(std::begin(unattended), std::end(unattended))) {
        if (c == r.caps) {
            return r.config;
        }
    }
    // No row matched: "1" is the attended fallback and "9" the unattended one.
    return att ? "1" : "9";
}

struct DocFree {
    void operator()(Q_xml_doc_t *d) const { Q_xml_doc_destroy(d); }
};
using Doc = std::unique_ptr<Q_xml_doc_t, DocFree>;

// Writes the document, logs it and adds it to the package.
bool pack(QD_t *h, const Doc &doc, const char *what, const char *file) {
    // The zip comes from setup and stays in the flow's state until finish_package takes it, so the
    // three generators must run between those two states.
    QD_zip_t *zip = static_cast<QD_zip_t *>(Q_hash_multi_u64_get_ptr_direct(paxd::st(h), PAX_LOAD_ZIP));
    // A null document is accepted on purpose. It leaves text null, which ends in the common error
    // below, so a generator that could not create its document calls this just to have the result
    // set.
    char *text = doc != nullptr ? Q_xml_write(doc.get(), XML_FLAGS) : nullptr;
    bool ok = text != nullptr && zip != nullptr;
    if (ok) {
        QD_dev_log(h, QD_LOG_DETAIL, "%s (%s):\n%s", what, file, text);
        ok = QD_zip_add(zip, file, text, std::strlen(text));
    }
    Q_free(text);
    if (!ok) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
    }
    return ok;
}

// ---- states ----

// A load id the terminal cannot keep whole would never match the server's,
// and every transaction would load again: refused before anything is sent.
bool check_loadid(void *d, int *status, uint64_t *) {
    QD_t *h = paxd::dev(d);
    std::string id = emvfield(h, "", F_LOADID, false);
    // The limit is 32 * 5 = 160 bytes: an id of 160 passes, one of 161 ends the load. The error
    // status goes out through the pointer, together with the false return.
    if (id.size() > LOADID_PIECE * LOADID_PIECES) {
        QD_dev_pax_set_result(h, QD_RESULT_PARAMNOTSUPPORTED, "Load id too long");
        *status = Q_SM_ERROR;
        return false;
    }
    return true;
}

// Stored along with the zip so that it can be released with the flow's state if the load ends
// before finish_package has taken it.
void zip_free(void *p) {
    QD_zip_cancel(static_cast<QD_zip_t *>(p));
}

// The package is a C++ string held as a plain pointer, so it has to be released with delete on the
// right type, not with Q_free.
void package_free(void *p) {
    delete static_cast<std::string *>(p);
}

// Creates the two objects the later states share: the zip that pack fills, and the string that
// finish_package fills and upload_send empties. The flow's state owns each one once its insert has
// succeeded.
int setup(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    QD_zip_t *zip = QD_zip_create();
    auto *package = new std::string();
    if (zip == nullptr || !Q_hash_multi_u64_insert_ptr(paxd::st(h), PAX_LOAD_ZIP, zip, zip_free)) {
        // Neither object has been handed over at this point, so both are released here.
        QD_zip_cancel(zip);
        delete package;
        QD_dev_pax_set_result(h, QD_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
        return Q_SM_ERROR;
    }
    // The zip already belongs to the flow's state by now. Only the package is deleted here;
    // cancelling the zip as well would release it twice.
    if (!Q_hash_multi_u64_insert_ptr(paxd::st(h), PAX_LOAD_PARSER, package, package_free)) {
        delete package;
        return Q_SM_ERROR;
    }
    // The offset counts raw package bytes already sent. It must start from 0 for each load because
    // upload_send only adds to it.
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_LOAD_OFFSET, 0);
    return Q_SM_NEXT;
}

// Writes one CAPK element for each key index of each RID. A load without keys still produces a
// capk.xml, with an empty CAPKLIST.
int gen_capks(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Doc doc(Q_xml_create_doc("EMVPARAM"));
    Q_xml_node_t *list =
        doc != nullptr ? Q_xml_node_add_child(Q_xml_doc_root(doc.get()), "CAPKLIST", nullptr) : nullptr;
    // Without load data there are no RIDs, so the loop body, which uses h->load unchecked, is
    // never entered.
    for (const std::string &rid : strings(h->load != nullptr ? QD_load_capks_rids(h->load) : nullptr)) {
        for (const std::string &index : strings(QD_loaddata_capk_key_indexes(h->load, rid.c_str()))) {
            // Calls one of the load's key getters for the current RID and index, turning a null
            // answer into "" so that a string can be built from it.
            auto get = [&](const char *(*fn)(const QD_load_t *, const char *, const char *)) {
                const char *v = fn(h->load, rid.c_str(), index.c_str());
                return std::string(v != nullptr ? v : "");
            };
            std::string modulus = get(QD_load_capk_modulus), exponent = get(QD_load_capk_exponent);
            Q_xml_node_t *k = Q_xml_node_add_child(list, "CAPK", nullptr);
            add(k, "RID", rid);
            add(k, "KeyID", index);
            add(k, "HashArithmeticIndex", "1");
            add(k, "RSAArithmeticIndex", "1");
            // Lengths are in bytes while the values are hex text, hence the halving: an exponent
            // of "010001" has 6 digits and a length of 3.
            add(k, "ModuleLength", std::to_string(modulus.size() / 2));
            add(k, "Module", modulus);
            add(k, "ExponentLength", std::to_string(exponent.size() / 2));
            add(k, "Exponent", exponent);
            add(k, "CheckSum", get(QD_load_capk_checksum));
        }
    }
    return pack(h, doc, "EMV CAPKs XML", "capk.xml") ? Q_SM_NEXT : Q_SM_ERROR;
}

int gen_contact(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Doc doc(Q_xml_create_doc("EMVPARAM"));
    // Returns before the root is used, since there is no document to take it from. With a null
    // document, pack fails and sets the result code.
    if (doc == nullptr) {
        return pack(h, doc, "", "") ? Q_SM_NEXT : Q_SM_ERROR;
    }
    Q_xml_node_t *root = Q_xml_doc_root(doc.get());
    Q_xml_node_t *list = Q_xml_node_add_child(root, "AIDLIST", nullptr);
    // The AIDs come from the load itself, RID by RID, whereas gen_cless starts from a fixed list
    // and asks the load about each entry.
    for (const std::string &rid : strings(h->load != nullptr ? QD_load_get_rids(h->load) : nullptr)) {
        for (const std::string &aid : strings(QD_load_get_aids(h->load, rid.c_str(), 1))) {
            Q_xml_node_t *a = Q_xml_node_add_child(list, "AID", nullptr);
            add(a, "ApplicationID", aid);
            add(a, "IfUseLocalAIDName", "0");
            add(a, "LocalAIDName", "");
            add(a, "TerminalRiskManagementData", "");
            struct Row {
                const char *name;
                uint64_t field;
                const char *def;
                Kind kind;
            };
            // A null default means the element is left out when the load has no value, as with the
            // TACs. Rows with a default always have something to write, so PartialAIDSelection,
            // FloorLimit and Threshold do not depend on the load filling them in.
            static const Row rows[] = {
                {"PartialAIDSelection", F_PARTIAL_AID, "1", Kind::BOOL},
                {"TerminalAIDVersion", F_APP_VERSION, nullptr, Kind::TEXT},
                {"TACDenial", F_TAC_DENIAL, nullptr, Kind::TEXT},
                {"TACOnline", F_TAC_ONLINE, nullptr, Kind::TEXT},
                {"TACDefault", F_TAC_DEFAULT, nullptr, Kind::TEXT},
                {"FloorLimit", F_FLOOR, "0", Kind::AMOUNT},
                {"Threshold", F_THRESHOLD, "0", Kind::TEXT},
                {"TargetPercentage", F_TARGET, nullptr, Kind::TEXT},
                {"MaxTargetPercentage", F_MAX_TARGET, nullptr, Kind::TEXT},
                {"TerminalDefaultTDOL", F_TDOL, nullptr, Kind::TEXT},
                {"TerminalDefaultDDOL", F_DDOL, nullptr, Kind::TEXT},
            };
            for (const Row &r : rows) {
                add_element_default(h, a, r.name, aid, r.field, false, r.def, r.kind);
            }
            add(a, "AIDType", aid_type(aid));
        }
    }
    Q_xml_node_t *tc = Q_xml_node_add_child(root, "TERMINALCONFIGURATION", nullptr);
    // The empty key reads terminal-wide values. The reference currency and its exponent use the
    // same load fields and defaults as the terminal's own, so the two pairs always agree. 840 is
    // the ISO code of both the United States and the US dollar.
    add_element_default(h, tc, "TerminalCountryCode", "", F_COUNTRY, false, "840", Kind::TEXT);
    add_element_default(h, tc, "TerminalCurrencyCode", "", F_CURRENCY, false, "840", Kind::TEXT);
    add_element_default(h, tc, "ReferenceCurrencyCode", "", F_CURRENCY, false, "840", Kind::TEXT);
    add_element_default(h, tc, "TerminalCurrencyExponent", "", F_EXPONENT, false, "2", Kind::TEXT);
    add_element_default(h, tc, "ReferenceCurrencyExponent", "", F_EXPONENT, false, "2", Kind::TEXT);
    // The type and capabilities are passed as the load gives them, without a default. When both
    // are empty the result is "9", the unattended fallback.
    add(tc, "DefaultEMVKernelConfiguration",
        default_kernel_config(emvfield(h, "", F_TERMTYPE, false), emvfield(h, "", F_TERMCAPS, false)));
    add(tc, "AIDSelectionType", "M");
    add(tc, "CreditAIDFilterRule", "B.AC");
    add(tc, "DebitAIDFilterRule", "B.AC");
    return pack(h, doc, "EMV Contact XML", "emvparam.xml") ? Q_SM_NEXT : Q_SM_ERROR;
}

// The contactless brands: their element, their AIDs and what follows each
// AID's common part.
enum Brand { PAYPASS, PAYWAVE, EXPRESSPAY, DPAS, JCB, UNIONPAY };
// The brand value selects the branch in add_brand_aid and the extra elements in gen_cless; the
// element name and AIDs drive the loop there.
struct BrandRow {
    Brand brand;
    const char *element;
    std::vector<const char *> aids;
};
// The table sets both the order of the brand elements and which AIDs can appear at all: a
// contactless AID in the load that is not listed here is not written. A new brand also needs its
// own case in add_brand_aid.
const BrandRow BRANDS[] = {
    {PAYPASS, "PAYPASSPARAM", {"A0000000041010", "A0000000042203", "A0000000043060"}},
    {PAYWAVE, "PAYWAVEPARAM", {"A0000000031010", "A0000000032010", "A0000000033010", "A0000000980840"}},
    {EXPRESSPAY, "EXPRESSPAYPARAM", {"A00000002501"}},
    {DPAS, "DPASPARAM", {"A0000001523010", "A0000001524010", "A0000003241010"}},
    {JCB, "JCBPARAM", {"A0000000651010"}},
    {UNIONPAY,
     "UNIONPAYPARAM",
     {"A000000333010101", "A000000333010102", "A000000333010103", "A000000333010108"}},
};

// Reads the contactless values, which are separate from the ones gen_contact writes. There are no
// defaults, so a TAC the load lacks gets no element.
void add_tacs(QD_t *h, Q_xml_node_t *a, const std::string &aid) {
    add_element_default(h, a, "TACDenial", aid, F_TAC_DENIAL, true, nullptr, Kind::TEXT);
    add_element_default(h, a, "TACOnline", aid, F_TAC_ONLINE, true, nullptr, Kind::TEXT);
    add_element_default(h, a, "TACDefault", aid, F_TAC_DEFAULT, true, nullptr, Kind::TEXT);
}

// The default is in currency units and is converted like a load value: "99999.99" is written as
// 9999999.
void add_limit(QD_t *h, Q_xml_node_t *a, const std::string &aid, const char *def) {
    add_element_default(h, a, "ContactlessTransactionLimit", aid, F_CLESS_TXN_LIMIT, true, def, Kind::AMOUNT);
}

void add_ttq(QD_t *h, Q_xml_node_t *a, const std::string &aid) {
    add(a, "ReaderTTQ", built_hex([&](Q_buf_t *b) { return QD_icc_gen_9F66(h, aid.c_str(), b); }));
}

// Byte n (from 0) of a hex text as two upper-case digits ("%02X" of the
// byte, whatever case the load gave), "" when it is shorter.
std::string hex_byte(const std::string &hex, size_t n) {
    // Byte n needs 2n + 2 digits. With "E0B8C8", n = 1 needs 4 and gives "B8", and n = 2 needs all
    // 6 and gives "C8". Anything shorter yields "" instead of a partial byte.
    std::string b = hex.size() >= 2 * n + 2 ? hex.substr(2 * n, 2) : "";
    for (char &c : b) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return b;
}

// Adds what differs by brand, after gen_cless has written the common elements for the AID. The
// capabilities are the contactless ones for this AID; PAYPASS splits them into single bytes, while
// other brands write them whole.
void add_brand_aid(QD_t *h, Brand brand, Q_xml_node_t *a, const std::string &aid) {
    std::string caps = emvfield(h, aid, F_TERMCAPS, true);
    char text[64] = "";
    switch (brand) {
    case PAYPASS: {
        add_tacs(h, a, aid);
        add(a, "CardDataInput", hex_byte(caps, 0));
        // Added directly, without the AMOUNT conversion, so the figure is already in hundredths:
        // 99999.99.
        add(a, "ContactlessTransactionLimit_OnDevice", "9999999");
        // The helper chooses which load field holds this limit and also fills in a default. Both
        // go on to add_element_default, so a value in the load still wins over the default.
        char def[32] = "";
        int field = QD_icc_get_nodcvm_cless_limit(h, aid.c_str(), def, sizeof def);
        add_element_default(h, a, "ContactlessTransactionLimit_NoOnDevice", aid, static_cast<uint64_t>(field),
                            true, def, Kind::AMOUNT);
        // Two sets of capabilities are generated, and the second byte of each is used: the "above"
        // set for when a CVM is required, the "below" set for when it is not.
        char above[16] = "", below[16] = "";
        QD_icc_gen_mc_termcaps_above_below(h, aid.c_str(), above, sizeof above, below, sizeof below);
        add(a, "CVMCapability_CVMRequired", hex_byte(above, 1));
        add(a, "CVMCapability_NoCVMRequired", hex_byte(below, 1));
        add(a, "MagneticCVM", "00");
        add(a, "MageticNoCVM", "00");
        add(a, "SecurityCapability", hex_byte(caps, 2));
        QD_icc_gen_mc_9F1D(h, aid.c_str(), text, sizeof text);
        add(a, "TerminalRisk", text);
        QD_icc_gen_mc_kernel_config(h, aid.c_str(), text, sizeof text);
        add(a, "KernelConfiguration", text);
        break;
    }
    case PAYWAVE:
        add_ttq(h, a, aid);
        add_limit(h, a, aid, "9999999999.99");
        add(a, "StatusCheckSupport", "0");
        add(a, "ZeroAmountAllowed", "1");
        break;
    case EXPRESSPAY:
        add_tacs(h, a, aid);
        add_limit(h, a, aid, "99999.99");
        add(a, "TerminalCapability", caps);
        break;
    // These two brands get the same elements, and no TACs.
    case DPAS:
    case UNIONPAY:
        add_limit(h, a, aid, "99999.99");
        add(a, "TerminalCapability", caps);
        add_ttq(h, a, aid);
        break;
    case JCB:
        add_tacs(h, a, aid);
        add_limit(h, a, aid, "99999.99");
        add(a, "TerminalCapability", caps);
        add(a, "TerminalInterchangeProfile",
            built_hex([&](Q_buf_t *b) { return QD_icc_gen_9F53_JCB(h, aid.c_str(), b); }));
        add(a, "CombinationOptions", "6700");
        // With "0" as default all three elements are always written here, while gen_contact leaves
        // the two percentages out when the load has none.
        add_element_default(h, a, "Threshold", aid, F_THRESHOLD, true, "0", Kind::TEXT);
        add_element_default(h, a, "TargetPercentage", aid, F_TARGET, true, "0", Kind::TEXT);
        add_element_default(h, a, "MaxTargetPercentage", aid, F_MAX_TARGET, true, "0", Kind::TEXT);
        break;
    }
}

// A dynamic reader limit set: each limit followed by its flag.
void add_drl(Q_xml_node_t *list, const char *id_name, const char *id, const char *cvm, const char *txn,
             const char *floor, bool paywave) {
    // The limits are written as given, with no conversion, so callers pass hundredths: "5000" is
    // 50.00. The name of the id element varies by brand, and so do the two extra elements at the
    // end.
    Q_xml_node_t *drl = Q_xml_node_add_child(list, "DRL", nullptr);
    add(drl, id_name, id);
    add(drl, "ContactlessCVMLimit", cvm);
    add(drl, "ContactlessCVMLimitFlag", "1");
    add(drl, "ContactlessTransactionLimit", txn);
    add(drl, "ContactlessTransactionLimitFlag", "1");
    add(drl, "ContactlessFloorLimit", floor);
    add(drl, "ContactlessFloorLimitFlag", "1");
    if (paywave) {
        add(drl, "StatusCheckSupport", "0");
        add(drl, "ZeroAmountAllowed", "1");
    }
}

// Uses h->load without a check, so the caller must test it first, as gen_cless does in the same
// condition.
bool has_cless_rid(QD_t *h, const char *rid) {
    return !strings(QD_load_get_aids(h->load, rid, 2)).empty();
}

int gen_cless(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Doc doc(Q_xml_create_doc("CLSSPARAM"));
    if (doc == nullptr) {
        return pack(h, doc, "", "") ? Q_SM_NEXT : Q_SM_ERROR;
    }
    Q_xml_node_t *root = Q_xml_doc_root(doc.get());
    // Read once, terminal-wide, and used for both brands that can carry reader limit sets.
    bool drl = Q_str_istrue(emvfield(h, "", F_DRL, true).c_str());
    for (const BrandRow &b : BRANDS) {
        // Every brand gets its element, AID list and configuration, even when the load enables
        // none of its AIDs.
        Q_xml_node_t *el = Q_xml_node_add_child(root, b.element, nullptr);
        Q_xml_node_t *list = Q_xml_node_add_child(el, "AIDLIST", nullptr);
        for (const char *aid : b.aids) {
            if (h->load == nullptr || !QD_load_has_cless(h->load, aid)) {
                continue;
            }
            Q_xml_node_t *a = Q_xml_node_add_child(list, "AID", nullptr);
            // No default here, unlike the contact file, which falls back to "1": the element
            // appears when the load has a value for this AID.
            add_element_default(h, a, "PartialAIDSelection", aid, F_PARTIAL_AID, true, nullptr, Kind::BOOL);
            add(a, "ApplicationID", aid);
            add_element_default(h, a, "TerminalAIDVersion", aid, F_APP_VERSION, true, nullptr, Kind::TEXT);
            add_element_default(h, a, "ContactlessCVMLimit", aid, F_CLESS_CVM_LIMIT, true, "50.00",
                                Kind::AMOUNT);
            add_element_default(h, a, "ContactlessFloorLimit", aid, F_FLOOR, true, "0.00", Kind::AMOUNT);
            add(a, "AIDType", aid_type(aid));
            add_brand_aid(h, b.brand, a, aid);
        }
        // The order of the tests matters: has_cless_rid and the Europe check both use the load, so
        // the null test must come before them. A000000003 is the RID that most of the PAYWAVE AIDs
        // above begin with.
        if (b.brand == PAYWAVE && drl && h->load != nullptr && has_cless_rid(h, "A000000003") &&
            QD_icc_is_europe(h->load)) {
            Q_xml_node_t *drls = Q_xml_node_add_child(el, "DRLLIST", nullptr);
            // The four programs differ only in their id. Each gets a CVM limit of 50.00, a
            // transaction limit of 99999.99 and a floor limit of 0.
            for (const char *id : {"1", "2", "3", "4"}) {
                add_drl(drls, "ProgramID", id, "5000", "9999999", "0", true);
            }
        }
        // Here the flag alone decides; neither the region nor the AIDs in the load are looked at.
        // In hundredths, set "06" has a CVM limit of 2.00, a transaction limit of 7.00 and a floor
        // limit of 4.00.
        if (b.brand == EXPRESSPAY && drl) {
            Q_xml_node_t *drls = Q_xml_node_add_child(el, "DRLLIST", nullptr);
            add_drl(drls, "DynamicLimitSetID", "06", "200", "700", "400", false);
            add_drl(drls, "DynamicLimitSetID", "0B", "200", "300", "100", false);
        }
        Q_xml_node_t *conf = Q_xml_node_add_child(el, "CONFIGURATION", nullptr);
        add_element_default(h, conf, "AdditionalTerminalCapability", "", F_ADDL_TERMCAPS, true, nullptr,
                            Kind::TEXT);
        if (b.brand == PAYWAVE) {
            add(conf, "CandidateListMethod", "Y");
        } else if (b.brand == EXPRESSPAY) {
            add(conf, "ContactlessReaderCapabilities", "C0");
            // This belongs to the brand's configuration and not to an AID, so the value is
            // generated for the one AID the brand has in BRANDS. If that entry changes, this
            // literal must follow.
            add(conf, "EnhancedContactlessReaderCapabilities",
                built_hex([&](Q_buf_t *buf) { return QD_icc_gen_amex_9F6E(h, "A00000002501", buf); }));
        } else if (b.brand == UNIONPAY) {
            add(conf, "CandidateListMethod", "N");
        }
    }
    Q_xml_node_t *other = Q_xml_node_add_child(root, "OTHERCONFIGURATION", nullptr);
    // These read the contact side of the load (cless is false), with the same defaults as
    // gen_contact, so both files state the same country and currency.
    add_element_default(h, other, "CountryCode", "", F_COUNTRY, false, "840", Kind::TEXT);
    add_element_default(h, other, "CurrencyCode", "", F_CURRENCY, false, "840", Kind::TEXT);
    add_element_default(h, other, "CurrencyExponent", "", F_EXPONENT, false, "2", Kind::TEXT);
    add_element_default(h, other, "ReferenceCurrencyExponent", "", F_EXPONENT, false, "2", Kind::TEXT);
    add(other, "ReferenceCurrenceConverRate", "1000");
    add_element_default(h, other, "TerminalType", "", F_TERMTYPE, false, "2", Kind::TEXT);
    add(other, "CreditAIDFilterRule", "B.AC");
    add(other, "DebitAIDFilterRule", "B.AC");
    return pack(h, doc, "EMV Cless XML", "clssparam.xml") ? Q_SM_NEXT : Q_SM_ERROR;
}

// The string stays owned by the flow's state; callers change it in place and must not delete it.
// It is null if setup has not stored it.
std::string *package(QD_t *h) {
    return static_cast<std::string *>(Q_hash_multi_u64_get_ptr_direct(paxd::st(h), PAX_LOAD_PARSER));
}

int finish_package(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // Taking the pointer, not just reading it, moves ownership out of the flow's state, so
    // zip_free no longer applies to it. From here on pack would find no zip, which is why this
    // state follows all the generators.
    auto *zip = static_cast<QD_zip_t *>(Q_hash_multi_u64_take_ptr(paxd::st(h), PAX_LOAD_ZIP));
    size_t len = 0;
    uint8_t *bytes = zip != nullptr ? QD_zip_finish(zip, &len) : nullptr;
    std::string *pkg = package(h);
    if (bytes != nullptr && pkg != nullptr) {
        pkg->append(reinterpret_cast<const char *>(bytes), len);
    }
    Q_free(bytes);
    // Covers a missing zip, a failed finish and an empty archive alike. It also ensures that
    // upload_send starts with a package that exists and holds data, which that state relies on
    // without checking.
    if (pkg == nullptr || pkg->empty()) {
        QD_dev_pax_set_result(h, QD_RESULT_DEVICENOTLOADED, "Could not generate EMV loading data");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Sends the front of the package as one message: offset, Base64 data and a flag that is "1" while
// more follows. A 7000-byte package goes out as offsets 0, 3000 and 6000, with 3000, 3000 and 1000
// bytes and flags 1, 1 and 0.
int upload_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    std::string *pkg = package(h);
    uint64_t offset = paxd::get_uint(h, PAX_LOAD_OFFSET);
    // CHUNK is a multiple of 3, so a full chunk encodes to exactly 4000 Base64 characters with no
    // padding. Only the last chunk can end in "=".
    size_t n = std::min(CHUNK, pkg->size());
    char *b64 = Q_bincodec_encode_alloc(Q_BINCODEC_BASE64, pkg->data(), n, 0);
    // Must be worked out before the erase below. A package of exactly one chunk counts as the
    // last: 3000 > 3000 is false.
    bool more = pkg->size() > n;
    std::string data = std::to_string(offset) + static_cast<char>(PAX_FS) + (b64 != nullptr ? b64 : "") +
                       static_cast<char>(PAX_FS) + (more ? "1" : "0");
    Q_free(b64);
    // The bytes are dropped before the terminal has answered, so a chunk cannot be sent again; a
    // failed answer ends the whole load. What remains is what upload_process tests to decide
    // whether to loop.
    pkg->erase(0, n);
    // Advances by raw bytes, not by the longer Base64 text.
    Q_hash_multi_u64_insert_uint(paxd::st(h), PAX_LOAD_OFFSET, offset + n);
    QD_dev_pax_send(h, "A18", data.data(), data.size(), more ? CHUNK_TIMEOUT_MS : LAST_CHUNK_TIMEOUT_MS);
    return Q_SM_NEXT;
}

int upload_process(void *d, uint64_t *next) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A19");
    // No answer yet: the state is kept and the timer goes on running, so it must not be stopped
    // before this point.
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    bool ok = QD_dev_pax_process_generic_response(h, p, "Upload EMV Config");
    Q_parser_destroy(p);
    if (!ok) {
        return Q_SM_ERROR;
    }
    // Anything left in the package sends the machine back for another chunk. Once it is empty,
    // next is left alone and the load goes on to store its id.
    if (!package(h)->empty()) {
        *next = pax_load::UPLOAD_SEND;
    }
    return Q_SM_NEXT;
}

// ---- load id ----

int set_loadid_send(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    // Without a load id the formatter returns null, and the variable is then written with an empty
    // value, so an id from an earlier load does not remain.
    char *pieces = QD_pax_format_loadid_for_save(emvfield(h, "", F_LOADID, false).c_str());
    std::string data = paxd::variable_write(LOADID_VARIABLE, pieces != nullptr ? pieces : "");
    Q_free(pieces);
    QD_dev_pax_send(h, "A04", data.data(), data.size(), PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int set_loadid_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A05");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    bool ok = QD_dev_pax_process_generic_response(h, p, "Set loadid");
    Q_parser_destroy(p);
    // DONE ends this small flow. Inside a device load, sub_end turns it into a step to the next
    // state.
    return ok ? Q_SM_DONE : Q_SM_ERROR;
}

int get_loadid_send(void *d, uint64_t *) {
    // The four added separators leave the remaining fields of the request empty.
    std::string data = paxd::fields({"1", LOADID_VARIABLE}) + std::string(4, PAX_FS);
    QD_dev_pax_send(paxd::dev(d), "A02", data.data(), data.size(), PAX_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int get_loadid_process(void *d, uint64_t *) {
    QD_t *h = paxd::dev(d);
    Q_parser_t *p = QD_dev_pax_get_response(h, "A03");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    Q_event_timer_stop(h->op_timer);
    bool ok = QD_dev_pax_process_generic_response(h, p, "Get loadid");
    // The field has to be copied out before the parser is destroyed. An id as this driver stores
    // it needs at most 5 * 32 + 4 separators = 164 characters, well under the cap of 255.
    std::string read = ok ? paxd::take_field(p, nullptr).substr(0, LOADID_READ_MAX) : std::string();
    Q_parser_destroy(p);
    if (!ok) {
        return Q_SM_ERROR;
    }
    char *id = QD_pax_format_loadid_from_read(read.c_str());
    // The result is set even when the variable was empty, so a caller finds "loadid" as "" after a
    // successful read.
    Q_hash_dict_insert(qd::result_dict(h), "loadid", id != nullptr ? id : "");
    Q_free(id);
    return Q_SM_DONE;
}

// Each sub-flow's failure ends the load with its code.
int sub_end(void *, int sub_status, uint64_t *) {
    return sub_status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
}

// Gives callers across the C interface a buffer of their own, which the flows here release with
// Q_free. The size includes the closing zero. It returns null when memory runs out, which those
// flows treat as an empty text.
char *c_copy(const std::string &s) {
    auto *out = static_cast<char *>(std::malloc(s.size() + 1));
    if (out != nullptr) {
        std::memcpy(out, s.c_str(), s.size() + 1);
    }
    return out;
}

} // namespace

namespace paxd {
// Builds the body of an "A04" write for one named variable; the eight added separators leave the
// remaining fields empty.
std::string variable_write(const char *name, const std::string &value) {
    return fields({"01", name, value}) + std::string(8, PAX_FS);
}
} // namespace paxd

extern "C" {

// Splits the id into five pieces joined by four unit separators. An id of 40 characters gives
// pieces of 32 and 8 and then three empty ones. Null or empty text returns null, and the caller
// frees the result.
char *QD_pax_format_loadid_for_save(const char *text) {
    std::string t = text != nullptr ? text : "";
    if (t.empty()) {
        return nullptr;
    }
    std::string out;
    for (size_t i = 0; i < LOADID_PIECES; ++i) {
        // The separator is added even when the piece is empty, so the stored value always has five
        // positions.
        if (i > 0) {
            out += static_cast<char>(PAX_US);
        }
        // Keeps substr within the text, as a start beyond its end would throw. Text after the
        // fifth piece would be dropped, which is why check_loadid refuses longer ids first.
        if (i * LOADID_PIECE < t.size()) {
            out += t.substr(i * LOADID_PIECE, LOADID_PIECE);
        }
    }
    return c_copy(out);
}

// The reverse of the save format: the pieces are joined without their separators, and empty ones
// add nothing, so 32 + 8 characters become the 40 of the original id. Null or empty text gives an
// empty string, not null.
char *QD_pax_format_loadid_from_read(const char *text) {
    std::string out;
    for (const std::string &piece : qd::split(text != nullptr ? text : "", static_cast<char>(PAX_US))) {
        out += piece;
    }
    return c_copy(out);
}

Q_state_machine_t *QD_dev_pax_flow_set_loadid(void) {
    return paxd::request_flow("Set load id", set_loadid_send, set_loadid_process);
}

Q_state_machine_t *QD_dev_pax_flow_get_loadid(void) {
    return paxd::request_flow("Get load id", get_loadid_send, get_loadid_process);
}

// The order carries the dependencies: SETUP creates the zip, the three generators fill it, and
// FINISH_PACKAGE closes it before the first chunk is sent. The load id is stored after the last
// chunk has been accepted, so a load that breaks off during the upload does not stamp its id on
// the terminal.
Q_state_machine_t *QD_dev_pax_flow_load(void) {
    Q_state_machine_t *m = paxd::machine("Device load", pax_load::name);
    // check_loadid is attached to the first sub-flow, so an id that is too long is refused before
    // the wait message is shown.
    add_sub(m, pax_load::DISPLAY_WAIT, "Display wait message", QD_dev_pax_flow_display_string(), check_loadid,
            sub_end);
    add(m, pax_load::SETUP, "Setting up loading parameters", setup);
    add(m, pax_load::GEN_CAPKS, "Generating CAPks", gen_capks);
    add(m, pax_load::GEN_CONTACT, "Generating EMV Contact", gen_contact);
    add(m, pax_load::GEN_CLESS, "Generating EMV Contactless", gen_cless);
    add(m, pax_load::FINISH_PACKAGE, "Preparing to upload configuration data", finish_package);
    add(m, pax_load::UPLOAD_SEND, "Sending configuration data to device", upload_send);
    add(m, pax_load::UPLOAD_PROCESS, "Processing configuration data send response", upload_process);
    add_sub(m, pax_load::STORE_LOADID, "Storing Load id", QD_dev_pax_flow_set_loadid(), nullptr, sub_end);
    add_sub(m, pax_load::FINISH, "Finishing operation", QD_dev_pax_flow_reset(), nullptr, sub_end);
    return m;
}

} // extern "C"
