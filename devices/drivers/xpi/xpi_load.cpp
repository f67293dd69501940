// The XPI driver's parameter load: the CA public keys of the load object
// written as one INI file per card interface, each uploaded into the
// terminal's flash in checked chunks ("D50"), then the load id stored in
// the terminal's parameters ("M44") and the display reset.  The load id is
// read back with "M40".
#include "xpi/xpi_sm.h"

#include "qd_drivers.h"
#include "qd_format.h"

#include <corlane/codec.h>
#include <openssl/evp.h>
#include <telvar/tlv.h>

#include <algorithm>
#include <string>
#include <strings.h>

namespace {

// The states of the INI-upload machine.
#define XPI_UPLOAD_INI_STATES(S)                                                                             \
    S(SETUP, 1)                                                                                              \
    S(SEND, 2)                                                                                               \
    S(REPLY, 3)
// Builds and installs state machines whose steps are the small functions below. The steps share no
// arguments but the device handle, so they pass their data on through keyed entries of the
// driver's state: a generating step leaves an INI text and a file name, and the upload steps read
// them back along with a running offset. The upload alternates between sending a piece and reading
// its reply until the offset reaches the end of the text. A reply step that finds nothing yet
// returns the wait code and keeps its state. The two public calls at the end check that the device
// is ready before they build a machine.
Q_SM_STATES(xpi_upload_ini, XPI_UPLOAD_INI_STATES)
#undef XPI_UPLOAD_INI_STATES

// The states of the set-load-id and get-load-id machines.
#define XPI_LOADID_STATES(S)                                                                                 \
    S(SEND, 1)                                                                                               \
    S(REPLY, 2)
Q_SM_STATES(xpi_loadid, XPI_LOADID_STATES)
#undef XPI_LOADID_STATES

// The states of the load machine.
#define XPI_LOAD_STATES(S)                                                                                   \
    S(DISPLAY_WAIT, 1)                                                                                       \
    S(GEN_CAPK, 2)                                                                                           \
    S(UPLOAD_CAPK, 3)                                                                                        \
    S(GEN_CTLS_CAPK, 4)                                                                                      \
    S(UPLOAD_CTLS_CAPK, 5)                                                                                   \
    S(GEN_EMVTABLES, 6)                                                                                      \
    S(GEN_CTLSCONFIG, 8)                                                                                     \
    S(STORE_LOADID, 10)                                                                                      \
    S(FINISH, 11)
Q_SM_STATES(xpi_load, XPI_LOAD_STATES)
#undef XPI_LOAD_STATES

using namespace xpi;

// The terminal takes a file in pieces of at most this many bytes.
constexpr size_t CHUNK_MAX = 3000;
// The modulus goes into lines of this many hex digits.
constexpr size_t MOD_LINE = 32;
constexpr int MSG_LOADING = 64;

// Both names travel to the terminal in tag DFE001; nothing is opened under them on this side.
const char *const CAPK_FILE = "flash/CAPKDATA.INI";
const char *const CTLS_CAPK_FILE = "flash/CTLSCAPKDATA.INI";

// A list of the load's, freed with its owner.
struct Strs {
    // Owned: the destructor hands it to Q_list_str_destroy. Copying is deleted because two owners
    // would free the same list twice.
    Q_list_str_t *l;
    explicit Strs(Q_list_str_t *list) : l(list) {}
    ~Strs() { Q_list_str_destroy(l); }
    Strs(const Strs &) = delete;
    Strs &operator=(const Strs &) = delete;
    // A null list counts as empty, so loops bounded by size() need no check of their own.
    size_t size() const { return l != nullptr ? Q_list_str_count(l) : 0; }
    // There is no range check here; i must stay below size().
    const char *operator[](size_t i) const { return Q_list_str_get(l, i); }
};

// Building a std::string from a null pointer is undefined, so absent load fields pass through here
// and become empty text.
std::string text_of(const char *t) {
    return t != nullptr ? t : "";
}

// ---- device load ----

bool loading_text(void *d, int *, uint64_t *) {
    // The display machine of the load's first state is added together with this function, which
    // supplies the text under XPI_TEXT.
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_str(st(h), XPI_TEXT, msg(h, MSG_LOADING).c_str());
    return true;
}

// Leaves the INI text and the file name the upload sends next.
void stage(QD_t *h, const std::string &text, const char *name) {
    // There is one pair of keys for both files, so a staged file has to be uploaded before the
    // next one is staged.
    Q_hash_multi_u64_insert_str(st(h), XPI_INI_TEXT, text.c_str());
    Q_hash_multi_u64_insert_str(st(h), XPI_INI_NAME, name);
}

// With no load object the generator returns an empty text, and the upload that follows then ends
// without sending anything.
int gen_capk(void *d, uint64_t *) {
    QD_t *h = dev(d);
    stage(h, QD_dev_xpi_capk_ini(h->load, 1), CAPK_FILE);
    return Q_SM_NEXT;
}

// Differs from gen_capk in the interface value, 2 instead of 1, and so in which RIDs pass the AID
// test of QD_dev_xpi_capk_ini.
int gen_ctls_capk(void *d, uint64_t *) {
    QD_t *h = dev(d);
    stage(h, QD_dev_xpi_capk_ini(h->load, 2), CTLS_CAPK_FILE);
    return Q_SM_NEXT;
}

// The EMV tables and the contactless configuration are files this driver
// has no content for: the terminal keeps its own rather than getting the
// key file a second time.
int skip_emvtables(void *d, uint64_t *) {
    QD_dev_log(dev(d), QD_LOG_INFO, "EMVTABLES.INI: content not defined, not uploaded");
    return Q_SM_NEXT;
}

// Like skip_emvtables it reports success, so the load goes on to storing the load id.
int skip_ctlsconfig(void *d, uint64_t *) {
    QD_dev_log(dev(d), QD_LOG_INFO, "CTLSCONFIG.INI: content not defined, not uploaded");
    return Q_SM_NEXT;
}

// ---- uploading an INI file ----

int upload_setup(void *d, uint64_t *) {
    // The offset outlives one upload. Without this reset, a first file of 7000 bytes would leave
    // 7000 behind and a second one of 5000 would count as already sent.
    Q_hash_multi_u64_insert_uint(st(dev(d)), XPI_INI_SENT, 0);
    return Q_SM_NEXT;
}

// Writes v as four bytes, high byte first: 3000 is 0x0BB8 and goes out as 00 00 0B B8. Only the
// low 32 bits are kept.
void add_u32(Q_buf_t *b, const char *tag, uint64_t v) {
    const unsigned char be[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    Q_tlv_add(b, tag, be, sizeof be);
}

// Sends one piece per call and also decides when the file is finished. A text of 7000 bytes goes
// out as 3000, 3000 and 1000; the fourth call finds 7000 sent and ends the machine. An empty text
// ends it on the first call.
int upload_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const std::string text = get_str(h, XPI_INI_TEXT);
    const std::string name = get_str(h, XPI_INI_NAME);
    const uint64_t sent = get_uint(h, XPI_INI_SENT);
    if (sent >= text.size()) {
        return Q_SM_DONE;
    }
    // The subtraction cannot wrap, because the test above has returned for an offset at or past
    // the end.
    const size_t chunk = std::min(CHUNK_MAX, text.size() - static_cast<size_t>(sent));
    const bool last = sent + chunk == text.size();
    // The extra 128 bytes hold what surrounds the piece: tags, lengths, the file name, the
    // counters and the digest.
    Q_buf_t *b = Q_buf_create(chunk + 128);
    Q_tlv_add(b, "DFE001", name.data(), name.size());
    // 1 marks the first piece and 2 each later one. A file that fits in one piece is sent with 1
    // and carries the digest too.
    Q_tlv_add_byte(b, "DFE002", sent == 0 ? 1 : 2);
    add_u32(b, "DFE004", chunk);
    // DFE004 is the size of this piece, while DFE005 repeats the size of the whole file in every
    // request.
    add_u32(b, "DFE005", text.size());
    Q_tlv_add(b, "DFE006", text.data() + sent, chunk);
    if (last) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The SHA-1 covers the whole text, not the last piece, and gives 20 bytes.
        EVP_Digest(text.data(), text.size(), md, &n, EVP_sha1(), nullptr);
        Q_tlv_add(b, "DFE003", md, n);
    }
    // The explicit length matters: the counters contain zero bytes, which would end a C string
    // early. The copy is made before the buffer is freed.
    const std::string data(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    // The offset moves before the reply is known. That does no harm, since a refused piece ends
    // the upload with an error and is not sent again.
    Q_hash_multi_u64_insert_uint(st(h), XPI_INI_SENT, sent + chunk);
    // The request's own two-byte length ahead of the TLVs is the message
    // layer's length.
    send(h, "D50", data, XPI_TIMEOUT_DEFAULT, true);
    return Q_SM_NEXT;
}

int upload_reply(void *d, uint64_t *next) {
    // The reader stops the operation timer and records the error result itself, so neither is done
    // here. A good reply leads back to SEND even after the last piece, because the end test is
    // there.
    switch (QD_dev_xpi_response_upload(dev(d), "D50")) {
    case XPI_REPLY_WAIT:
        return Q_SM_WAIT;
    case XPI_REPLY_OK:
        *next = xpi_upload_ini::SEND;
        return Q_SM_NEXT;
    default:
        return Q_SM_ERROR;
    }
}

// ---- load id ----

int set_loadid_send(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // A missing load object or field gives an empty id, and the request then carries the parameter
    // name with no value.
    const std::string id =
        text_of(h->load != nullptr ? QD_load_get_emvfield(h->load, "", 31, false) : nullptr);
    std::string data = "MLOADID=";
    // The id is sent as the hex of its characters: "A1" becomes 4131 and the data reads
    // MLOADID=4131.
    char *hexed = Q_bincodec_encode_alloc(Q_BINCODEC_HEX, id.data(), id.size(), 0);
    data += text_of(hexed);
    Q_free(hexed);
    send(h, "M44", data, XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int set_loadid_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "M44");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    // QD_dev_xpi_get_response leaves the timer running, unlike the readers used for D50, so it is
    // stopped here once the reply is in.
    stop_timer(h);
    const long long code = QD_dev_xpi_reply_code(p);
    Q_parser_destroy(p);
    // The catch-all row has to stay last, because the lookup falls back to the final row. A reply
    // without a two-digit code counts as -1 and ends there as well, giving "Unrecognized response
    // code -1".
    static const QD_xpi_code_row_t rows[] = {
        {0, QD_RESULT_SUCCESS, nullptr},
        {1, QD_RESULT_DEVICE_ERROR, "Parameter cannot be updated"},
        {3, QD_RESULT_DEVICE_ERROR, "Read Only params file cannot be read"},
        {XPI_ANY_CODE, QD_RESULT_DEVICE_ERROR, "Unrecognized response code %lld"},
    };
    return QD_dev_xpi_apply_code(h, rows, code) ? Q_SM_DONE : Q_SM_ERROR;
}

int get_loadid_send(void *d, uint64_t *) {
    // The parameter name follows a field separator, and the reply is likewise read with one
    // character ahead of the name.
    send(dev(d), "M40", std::string(1, XPI_FS) + "MLOADID", XPI_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int get_loadid_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_parser_t *p = QD_dev_xpi_get_response(h, "M40");
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    std::string rest = rest_of(p);
    Q_parser_destroy(p);
    std::string id;
    static const char head[] = "MLOADID";
    const size_t head_len = sizeof head - 1;
    // The first character is skipped without being compared, and the name matches in either case.
    if (rest.size() >= 1 + head_len && strncasecmp(rest.c_str() + 1, head, head_len) == 0) {
        // The name, then one character ('='), then the value.
        std::string hexed = rest.substr(std::min(rest.size(), 1 + head_len + 1), 255);
        size_t n = 0;
        void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hexed.data(), hexed.size(), &n);
        // The decoder's block is copied with its length and then freed. If decoding fails, id
        // stays empty.
        if (bytes != nullptr) {
            id.assign(static_cast<const char *>(bytes), n);
            Q_free(bytes);
        }
    }
    // The result is set in every case: a reply without the name, or with a value that does not
    // decode, gives an empty "loadid".
    result_set(h, "loadid", id);
    return Q_SM_DONE;
}

} // namespace

std::string QD_dev_xpi_capk_ini(const QD_load_t *l, uint32_t interfaces) {
    if (l == nullptr) {
        return "";
    }
    // The numbered list and the key sections grow side by side in one pass and are joined at the
    // end, list first. The entry number runs on across RIDs, so a skipped RID leaves no gap in it.
    std::string list, keys;
    size_t entry = 0;
    Strs rids(QD_load_capks_rids(l));
    for (size_t r = 0; r < rids.size(); ++r) {
        const char *rid = rids[r];
        // A RID goes into the file of an interface only when an AID of it
        // is read there.
        if (Strs(QD_load_get_aids(l, rid, interfaces)).size() == 0) {
            continue;
        }
        Strs indexes(QD_loaddata_capk_key_indexes(l, rid));
        for (size_t k = 0; k < indexes.size(); ++k) {
            const std::string stem = qd::format("%s%02zX", rid, k);
            const std::string modulus = text_of(QD_load_capk_modulus(l, rid, indexes[k]));
            list += qd::format("%zu=%s.%02zX\r\n", entry++, rid, k);
            keys += "[" + stem + ".Data]\r\n";
            // Two hex digits make a byte, and an odd digit counts as a whole one. A 1984-bit
            // modulus has 496 digits, so the length is 248; the last of its Mod lines holds 16
            // digits.
            keys += qd::format("ModulusLen=%zu\r\n", (modulus.size() + 1) / 2);
            keys += "Exponent=" + text_of(QD_load_capk_exponent(l, rid, indexes[k])) + "\r\n";
            keys += "Hash=" + text_of(QD_load_capk_checksum(l, rid, indexes[k])) + "\r\n";
            keys += "[" + stem + ".Modulus]\r\n";
            // As many lines as the modulus takes: a 1984-bit key needs 16.
            for (size_t at = 0, line = 0; at < modulus.size(); at += MOD_LINE, ++line) {
                keys += qd::format("Mod%zu=", line) + modulus.substr(at, MOD_LINE) + "\r\n";
            }
        }
    }
    // Without any key the result is empty rather than a bare heading, which the upload takes as
    // nothing to send.
    return entry == 0 ? std::string() : "[CAPUBLICKEYS]\r\n" + list + keys;
}

extern "C" {

// SETUP runs once per file, since REPLY jumps back to SEND and not to the start.
Q_state_machine_t *QD_dev_xpi_flow_upload_ini(void) {
    Q_state_machine_t *m = machine("Uploading INI file", xpi_upload_ini::name, SM_FLAGS);
    add(m, xpi_upload_ini::SETUP, "Setting up INI file upload", upload_setup);
    add(m, xpi_upload_ini::SEND, "Sending D50 request", upload_send);
    add(m, xpi_upload_ini::REPLY, "Waiting D50 response", upload_reply);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_set_loadid(void) {
    Q_state_machine_t *m = machine("Set load id", xpi_loadid::name, SM_FLAGS);
    add(m, xpi_loadid::SEND, "Sending request", set_loadid_send);
    add(m, xpi_loadid::REPLY, "Processing response", set_loadid_reply);
    return m;
}

Q_state_machine_t *QD_dev_xpi_flow_get_loadid(void) {
    Q_state_machine_t *m = machine("Get load id", xpi_loadid::name, SM_FLAGS);
    add(m, xpi_loadid::SEND, "Sending request", get_loadid_send);
    add(m, xpi_loadid::REPLY, "Processing response", get_loadid_reply);
    return m;
}

// Each key file is generated directly before its own upload machine, as both uploads read the same
// staged entries. The load id is placed after the two uploads, so it is not stored ahead of the
// keys it stands for.
Q_state_machine_t *QD_dev_xpi_flow_load(void) {
    Q_state_machine_t *m = machine("Device load", xpi_load::name, SM_FLAGS);
    add_sub(m, xpi_load::DISPLAY_WAIT, "Display wait message", QD_dev_xpi_flow_display_string(),
            loading_text);
    add(m, xpi_load::GEN_CAPK, "Generate CAPKDATA.INI", gen_capk);
    add_sub(m, xpi_load::UPLOAD_CAPK, "Uploading CAPKDATA.INI", QD_dev_xpi_flow_upload_ini());
    add(m, xpi_load::GEN_CTLS_CAPK, "Generate CTLSCAPKDATA.INI", gen_ctls_capk);
    add_sub(m, xpi_load::UPLOAD_CTLS_CAPK, "Uploading CTLSCAPKDATA.INI", QD_dev_xpi_flow_upload_ini());
    add(m, xpi_load::GEN_EMVTABLES, "Generate EMVTABLES.INI", skip_emvtables);
    add(m, xpi_load::GEN_CTLSCONFIG, "Generate CTLSCONFIG.INI", skip_ctlsconfig);
    add_sub(m, xpi_load::STORE_LOADID, "Storing Load id", QD_dev_xpi_flow_set_loadid());
    add_sub(m, xpi_load::FINISH, "Finishing operation", QD_dev_xpi_flow_reset());
    return m;
}

// The second argument is ignored.
QD_result_t QD_dev_xpi_load(QD_t *h, bool) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_load()));
}

// The id is not returned here; the reply step leaves it in the results as "loadid".
QD_result_t QD_dev_xpi_get_loadid(QD_t *h) {
    if (!ready(h, Clear::FULL)) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, QD_dev_xpi_flow_sm(QD_dev_xpi_flow_get_loadid()));
}

} // extern "C"
