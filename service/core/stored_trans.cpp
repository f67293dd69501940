/* Stored transactions, standin keys, load ids and BIN data. */
#include "core/stored_trans.h"

#include "core/crypto.h"
#include "core/db.h"
#include "core/shared.h"
#include "core/sql_util.h"
#include "core/stored_money.h"
#include "core/txn_money.h"
#include "core/txn_seam.h"
#include "core/util.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/csv.h>
#include <corlane/text.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace {

// Value put in txn->enc_type once the merchant's key turns out to be of type "rsa-aes".
// stored_trans_store_data sets 0 for another type, and enc_get_txn_symkey and enc_val answer an
// empty string unless they see this value.
constexpr int enc_rsa_aes = 1;
// Bytes of a data key, as AES-256 needs (32 * 8 = 256 bits). enc_val refuses another length, so
// the value and the cipher name there must change together.
constexpr size_t symkey_len = 32;
// Retries after the first insert of a meta row: the counter starts at 0 and the loop stops at 100,
// so up to 101 ids are tried.
constexpr int max_id_tries = 100;

using ordanel::sql::Stmt;
using ordanel::sql::stmt;

using ordanel::util::Dict;

/* Wipes a secret string when it goes. */
struct Secret {
    // The destructor wipes the buffer that v holds at that moment. Set the value once and pass it
    // by reference: a copy, or a buffer left behind when the string grows, is not reached.
    std::string v;
    ~Secret() {
        if (!v.empty())
            OPENSSL_cleanse(v.data(), v.size());
    }
};

/* Fills the caller's buffer unless it already holds an error. */
void put_first_err(char *err, size_t errlen, const char *msg) {
    // The first message wins, so a precise text from an inner call survives the general one its
    // caller adds on the way out. The caller must therefore pass a buffer that starts as an empty
    // string; an uninitialised one could be read as already filled.
    if (err != nullptr && errlen > 0 && err[0] == '\0')
        snprintf(err, errlen, "%s", msg);
}

/* Runs a statement in the transaction, or on the pool without one. */
Q_sql_error_t run(Q_sql_trans_t *trans, Q_sql_stmt_t *st) {
    // Operations that go through here accept a null transaction, and each statement then runs on
    // its own through the pool. Those that call Q_sql_trans_execute directly have no such
    // fallback.
    return trans != nullptr ? Q_sql_trans_execute(trans, st) : Q_sql_connpool_execute(db_conn, st);
}

// The transaction's output dictionary, made on first use and kept in txn->db_out. The operations
// hand their results to each other and to the caller through it: the loaded public key, the stored
// fields, "updated", "tab_settled" and the like. Keys ignore letter case, so "Amount" and "amount"
// share one entry.
Q_hash_dict_t *flow(o_txn_t *txn) {
    if (txn->db_out == nullptr)
        txn->db_out = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
    return txn->db_out;
}

// A null text is simply no match, but prefix must not be null because its length is taken first.
bool istarts(const char *text, const char *prefix) {
    size_t n = strlen(prefix);
    return text != nullptr && strlen(text) >= n && strncasecmp(text, prefix, n) == 0;
}

/* Text of the first column of the first row, or nullptr. */
const char *first_text(Q_sql_stmt_t *st) {
    return Q_sql_stmt_fetch(st) ? Q_sql_stmt_result_get_text(st, 0) : nullptr;
}

// Fields stored as readable text under their own name. A field not listed here is encrypted and
// stored as "e_" plus its name, so adding a name puts its values into the database in plain form.
// An entry ending in '*' matches by prefix: "o_*" covers the service's own keys, which field_set
// builds after dropping those the caller sent.
const char *const clear_keys[] = {
    "accttype",
    "action",
    "action_trans",
    "action_admin",
    "action_sys",
    "action_su",
    "admin",
    "advancedeposit",
    "amount",
    "cardpresent",
    "capturecardtype",
    "cardholdername",
    "cashbackamount",
    "clerkid",
    "comments",
    "custref",
    "debtrepayment",
    "examount",
    "expdate",
    "goods",
    "healthcare",
    "laneid",
    "language",
    "noshow",
    "nsf",
    "ordernum",
    "origtype",
    "pclevel",
    "priority",
    "ptrannum",
    "recurring",
    "rfid",
    "sequenceid",
    "serialnum",
    "sid",
    "stationid",
    "surchargeamount",
    "tax",
    "timeout",
    "timestamp",
    "ttid",
    "voidorigtype",
    "device_*",
    "o_*",
};
// 42 full names and 2 prefix entries. An edit of the list does not compile until the count is
// changed too, which makes each change to what is stored unencrypted a deliberate one.
static_assert(sizeof clear_keys / sizeof clear_keys[0] == 44, "the clear list has 44 entries");

// Fields that stored_trans_update_data may set or clear. Each is also in clear_keys, and must be:
// the update reads and writes plain values under the bare name, while a field outside that list
// has its row under "e_" plus the name and would not be found.
const char *const update_keys[] = {"amount",    "cashbackamount",  "clerkid",  "comments",
                                   "custref",   "examount",        "ordernum", "ptrannum",
                                   "stationid", "surchargeamount", "tax"};

/* ---- AES and RSA ------------------------------------------------------- */

std::string b64(const unsigned char *data, size_t len) {
    // A null from the encoder becomes an empty string, which wrap_key and enc_get_txn_symkey treat
    // as failure. The encoder's buffer is copied and then released here.
    char *p = Q_bincodec_encode_alloc(0, data, len, 0);
    std::string out = p != nullptr ? p : "";
    Q_free(p);
    return out;
}

/* "FERROLATCH|<pubkeyid>|Base64(RSA-OAEP(key))"; empty on any failure. */
std::string wrap_key(const std::string &pem, const std::string &pubkeyid, const std::string &key) {
    // The memory BIO reads straight from pem without copying it, so pem has to outlive the BIO;
    // both end with this call. The unique_ptr deleters release the OpenSSL objects on each early
    // return.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  &BIO_free);
    if (!bio)
        return "";
    // Expects a PEM public key in the SubjectPublicKeyInfo form ("BEGIN PUBLIC KEY"); text that
    // does not parse gives null and so an empty result.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!pkey)
        return "";
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    &EVP_PKEY_CTX_free);
    size_t outlen = 0;
    // The padding can be set only after the init call, and must be set before the size is asked
    // for. With a null output buffer EVP_PKEY_encrypt encrypts nothing and just reports the room
    // needed: 256 bytes for a 2048-bit RSA key.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_encrypt(ctx.get(), nullptr, &outlen, reinterpret_cast<const unsigned char *>(key.data()),
                         key.size()) <= 0)
        return "";
    std::vector<unsigned char> out(outlen);
    // This second call does the encryption and sets outlen to the bytes really written, which is
    // why the Base64 step takes outlen and not the size of the vector.
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outlen, reinterpret_cast<const unsigned char *>(key.data()),
                         key.size()) <= 0)
        return "";
    std::string text = b64(out.data(), outlen);
    if (text.empty())
        return "";
    return std::string(O_STORED_KEY_WORD) + "|" + pubkeyid + "|" + text;
}

/* ---- field rows ------------------------------------------------------ */

/* Inserts or replaces one field row.  Field keys are the caller's and may
 * come in any letter case, so lookups ignore it. */
Q_sql_error_t upsert_field(Q_sql_trans_t *trans, int64_t id, int32_t userid, const char *key,
                           const char *val) {
    // Tries the update first and inserts only when no row was changed. A row that exists keeps the
    // letter case of its key; a new one takes the case given here. Both statements go to trans
    // directly, with no fallback to the pool.
    Stmt up = stmt("UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                   "\"key\" = ? COLLATE NOCASE");
    // Values are bound in the order of the placeholders, so val comes first in the update and last
    // in the insert below.
    Q_sql_stmt_bind_text(up.get(), val);
    Q_sql_stmt_bind_int64(up.get(), id);
    Q_sql_stmt_bind_int32(up.get(), userid);
    Q_sql_stmt_bind_text(up.get(), key);
    Q_sql_error_t rc = Q_sql_trans_execute(trans, up.get());
    // Stops on an error as well as on success: an insert after a failed update could add a second
    // row for the field.
    if (Q_sql_error_is_error(rc) || Q_sql_stmt_affected_rows(up.get()) > 0)
        return rc;
    Stmt ins =
        stmt("INSERT INTO \"stored_trans\" (\"o_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, ?, ?)");
    Q_sql_stmt_bind_int64(ins.get(), id);
    Q_sql_stmt_bind_int32(ins.get(), userid);
    Q_sql_stmt_bind_text(ins.get(), key);
    Q_sql_stmt_bind_text(ins.get(), val);
    return Q_sql_trans_execute(trans, ins.get());
}

/* A stored field's value: rc set on SQL failure; found false when absent. */
Q_sql_error_t get_field(Q_sql_trans_t *trans, int64_t id, int32_t userid, const char *key, std::string *val,
                        bool *found) {
    // The value is returned as stored, so a field with an "e_" key comes back still encrypted.
    // When the row is absent *val is left as it was, and the caller has to look at found before
    // using it.
    Stmt st = stmt("SELECT \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" "
                   "= ? COLLATE NOCASE");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), userid);
    Q_sql_stmt_bind_text(st.get(), key);
    Q_sql_error_t rc = Q_sql_trans_execute(trans, st.get());
    *found = false;
    if (Q_sql_error_is_error(rc))
        return rc;
    if (Q_sql_stmt_fetch(st.get())) {
        *found = true;
        // A field row may hold NULL (stored_trans_store_data writes one for an empty value it
        // would have encrypted). It counts as found, with an empty text.
        const char *v = Q_sql_stmt_result_get_text(st.get(), 0);
        *val = v != nullptr ? v : "";
    }
    return rc;
}

/* Sets flow "stored_decline" and its reason and answers 702. */
Q_sql_error_t decline(o_txn_t *txn, const char *why, char *err, size_t errlen) {
    // The reason goes into the flow dictionary for the caller to report, and the return value is a
    // user failure rather than an SQL error. Nothing is undone here: a meta row already inserted
    // stays in the open transaction until the caller rolls it back.
    Q_hash_dict_insert(flow(txn), "stored_decline", "yes");
    Q_hash_dict_insert(flow(txn), "stored_decline_verbiage", why);
    put_first_err(err, errlen, why);
    return Q_SQL_ERROR_USER_FAILURE;
}

/* The plain field set of a transaction to store. */
Dict field_set(o_txn_t *txn) {
    // The fields are laid down in layers, and the order matters: the request, then the terminal's
    // data and the decrypted card data, then the removal of "o_" keys, then the values the service
    // works out itself. The result holds card data in plain form, hence the secret flag;
    // stored_trans_store_data encrypts it field by field.
    Dict f(Q_hash_dict_create(64, 75, Q_DICT_NOCASE | Q_DICT_SECRET));
    Q_hash_dict_copy_into(f.get(), txn->request);
    if (txn->nochipterm)
        Q_hash_dict_insert(f.get(), "emv_fallback", "nochipterm");
    // A passthrough request is stored much as it came: no terminal or card data is added and no
    // card type, amount or receipt field is worked out for it.
    const bool passthrough = txn->action == O_ACTION_PASSTHROUGH;
    if (!passthrough) {
        if (txn->terminfo != nullptr)
            Q_hash_dict_copy_into(f.get(), txn->terminfo);
        Dict card(o_enc_dict_to_unenc(txn->card_data));
        if (card)
            Q_hash_dict_copy_into(f.get(), card.get());
    }
    /* Our own keys come from the transaction, never from the caller. */
    std::vector<std::string> drop;
    // Names are collected first and removed in a second loop, because removing an entry during a
    // walk by index could move others past the index. They are copied into strings since the key
    // text belongs to the dictionary.
    for (size_t i = 0; i < Q_hash_dict_count(f.get()); ++i) {
        const char *k = Q_hash_dict_key_at(f.get(), i);
        if (istarts(k, "o_") || Q_str_caseeq(k, "error"))
            drop.emplace_back(k);
    }
    for (const std::string &k : drop)
        Q_hash_dict_remove(f.get(), k.c_str());
    /* But for the caller's o_id: a point of sale that got no answer (the
     * service stopped before it) finds the row by it (o_standin=list
     * orig_o_id=...).  Without one, the id the service gave the request:
     * every money line of the row names the request that stored it. */
    const char *o_id = Q_hash_dict_get(txn->request, "o_id");
    if (Q_str_isempty(o_id))
        o_id = txn->o_id.c_str();
    if (!Q_str_isempty(o_id))
        Q_hash_dict_insert(f.get(), "o_id", o_id);
    // Copied after the removal above, so "o_" keys among the common keys are kept while those of
    // the request are not.
    if (txn->common_keys != nullptr)
        Q_hash_dict_copy_into(f.get(), txn->common_keys);
    if (!passthrough) {
        const char *cardtype = QC_cardtype_to_str(txn->card_type);
        if (!Q_str_isempty(cardtype))
            Q_hash_dict_insert(f.get(), "o_cardtype", cardtype);
        const char *cardclass = o_cardclass_to_str(txn->card_class);
        if (!Q_str_isempty(cardclass))
            Q_hash_dict_insert(f.get(), "o_cardclass", cardclass);
        const char *exp = txn->card != nullptr ? QC_card_expdate(txn->card) : nullptr;
        if (!Q_str_isempty(exp))
            Q_hash_dict_insert(f.get(), "o_expdate", exp);
        const char *proc = o_txn_get_merch_proc(txn, cardtype);
        if (!Q_str_isempty(proc))
            Q_hash_dict_insert(f.get(), "o_proc", proc);
        if (txn->mac_ms_required)
            Q_hash_dict_insert(f.get(), "o_mac_ms_required", "true");
        if (txn->mac_dukpt_required)
            Q_hash_dict_insert(f.get(), "o_mac_dukpt_required", "true");
        char last4[8];
        // The buffer has room for four digits and the terminator; the field is left out when the
        // function reports no account digits.
        if (o_txn_get_account_last4(txn, last4, sizeof last4))
            Q_hash_dict_insert(f.get(), "o_last4", last4);
        /* The tip and cash back chosen on the terminal (the amount below
         * holds them too); as the online send, only amounts above zero. */
        if (Q_atofi100(txn->tip.c_str()) > 0)
            Q_hash_dict_insert(f.get(), "examount", txn->tip.c_str());
        if (Q_atofi100(txn->cashback.c_str()) > 0)
            Q_hash_dict_insert(f.get(), "cashbackamount", txn->cashback.c_str());
        char amount[32];
        // A transaction that neither carried an amount nor adds up to one gets no amount field at
        // all. Otherwise the computed total replaces the caller's figure: 10.00 with a 2.00 tip is
        // stored as amount 12.00 and examount 2.00.
        if ((Q_hash_dict_has(txn->request, "amount") || o_txn_calc_amount_num(txn) != 0) &&
            o_txn_calc_amount(txn, amount, sizeof amount))
            Q_hash_dict_insert(f.get(), "amount", amount);
        // The "o_" prefix keeps receipt data apart from request fields of the same name and,
        // through the "o_*" entry of clear_keys, has it stored unencrypted.
        for (size_t i = 0; txn->rcpt_data != nullptr && i < Q_hash_dict_count(txn->rcpt_data); ++i) {
            std::string k = std::string("o_") + Q_hash_dict_key_at(txn->rcpt_data, i);
            Q_hash_dict_insert(f.get(), k.c_str(), Q_hash_dict_value_at(txn->rcpt_data, i));
        }
    }
    // Overrides whatever priority the caller sent, so a stored transaction carries "low" in each
    // case.
    Q_hash_dict_insert(f.get(), "priority", "low");
    /* A test switch of the caller; it has no meaning once stored. */
    Q_hash_dict_remove(f.get(), "simulate_toreversal");
    return f;
}

/* A decimal amount with two fraction digits ("-0.50" for -50). */
std::string cents_text(int64_t cents) {
    char buf[32];
    o_txn_format_cents(cents, buf, sizeof buf);
    return buf;
}

// The local form of an id: 123 becomes "O123". The letter sets it apart from a bare number, and
// store_trans_data_update_icc skips that one character to read the id back.
std::string ttid_text(int64_t id) {
    char buf[32];
    snprintf(buf, sizeof buf, "O%" PRId64, id);
    return buf;
}

} // namespace

/* ---- keys -------------------------------------------------------------------- */

bool stored_trans_is_clear_key(const char *key) {
    // An empty name is not a clear one, so in doubt a field is encrypted.
    if (Q_str_isempty(key))
        return false;
    for (const char *c : clear_keys) {
        size_t n = strlen(c);
        // For a prefix entry the '*' is left out of the comparison: "o_*" has 3 characters, 2 are
        // compared, so "o_id" and "O_ID" match and "ordernum" does not match this entry.
        if (c[n - 1] == '*') {
            if (strlen(key) >= n - 1 && strncasecmp(key, c, n - 1) == 0)
                return true;
        } else if (Q_str_caseeq(key, c)) {
            return true;
        }
    }
    return false;
}

// Matches whole names without regard to letter case; unlike clear_keys this list has no prefix
// entries.
bool stored_trans_is_update_key(const char *key) {
    for (const char *c : update_keys)
        if (Q_str_caseeq(key, c))
            return true;
    return false;
}

// Returns the transaction's data key as 32 raw bytes, made on the first call and kept as Base64 in
// the keystore. Later calls return the same key, which lets chip data added after the store be
// read with the key already wrapped in "e_id". An empty string means failure or an encryption type
// that is not set. The bytes may include zeros, so use size(), not C string functions.
std::string enc_get_txn_symkey(o_txn_t *txn) {
    if (txn == nullptr || txn->enc_type != enc_rsa_aes)
        return "";
    if (txn->keystore == nullptr)
        txn->keystore = o_enc_dict_create();
    char *stored = o_enc_dict_get_direct(txn->keystore, "symkey");
    if (stored == nullptr) {
        unsigned char key[symkey_len];
        // A failure of the random generator returns before anything is kept, so a later call
        // starts afresh instead of finding half a key.
        if (RAND_bytes(key, sizeof key) != 1)
            return "";
        Secret text{b64(key, sizeof key)};
        // Wiped before the result is checked, so the raw bytes are gone from the stack on the
        // failing path too.
        OPENSSL_cleanse(key, sizeof key);
        if (text.v.empty() || !o_enc_dict_insert(txn->keystore, "symkey", text.v.c_str()))
            return "";
        // Read back from the keystore so that a new key and an existing one go through the same
        // decoding and release below.
        stored = o_enc_dict_get_direct(txn->keystore, "symkey");
        if (stored == nullptr)
            return "";
    }
    size_t len = 0;
    void *raw = Q_bincodec_decode_alloc(0, stored, strlen(stored), &len);
    Q_free_secret(stored, static_cast<size_t>(-1));
    std::string out;
    // The length check catches a damaged keystore entry: 32 bytes are 44 Base64 characters, and a
    // decoded value of another size gives an empty result. The length is passed to assign because
    // the key may contain zero bytes.
    if (raw != nullptr && len == symkey_len)
        out.assign(static_cast<const char *>(raw), len);
    if (raw != nullptr)
        Q_free_secret(raw, len);
    return out;
}

// Returns Base64 of a 16-byte initialisation vector followed by the AES-256-CBC ciphertext. An
// empty value also gives an empty string, the same as a failure, so the caller has to compare with
// the input to tell them apart.
std::string enc_val(int enc_type, const unsigned char *key, size_t keylen, const char *value) {
    if (enc_type != enc_rsa_aes || key == nullptr || keylen != symkey_len || Q_str_isempty(value))
        return "";
    size_t n = strlen(value);
    // Room for the vector, the text and at most one block of padding. A value of 5 characters
    // becomes 16 bytes of ciphertext, 32 with the vector; one of exactly 16 gets a full padding
    // block, so 32 and 48.
    std::vector<unsigned char> buf(16 + n + 16);
    // A fresh random vector for each value: two equal fields in the database do not show as equal.
    // It is stored in front of the ciphertext because decryption needs it.
    if (RAND_bytes(buf.data(), 16) != 1)
        return "";
    /* Fetched once: an implicit fetch on every field costs more than the
     * encryption itself. */
    static EVP_CIPHER *const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    int l1 = 0;
    int l2 = 0;
    // The static cipher is fetched once for the process, so a null from that one fetch has to be
    // tested on each call. The ciphertext is written from offset 16, behind the vector, and the
    // final block goes after the l1 bytes already out.
    if (!ctx || cipher == nullptr || EVP_EncryptInit_ex2(ctx.get(), cipher, key, buf.data(), nullptr) != 1 ||
        EVP_EncryptUpdate(ctx.get(), buf.data() + 16, &l1, reinterpret_cast<const unsigned char *>(value),
                          static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), buf.data() + 16 + l1, &l2) != 1)
        return "";
    return b64(buf.data(), 16 + static_cast<size_t>(l1 + l2));
}

// Gives the fixed prefix followed by the id decoded and re-encoded as Base64. For an empty id, or
// one that cannot be decoded, the prefix alone is returned, so the result is at no time empty.
std::string o_gen_loadid(const char *hex_loadid) {
    std::string out = "72890";
    if (Q_str_isempty(hex_loadid))
        return out;
    size_t len = 0;
    void *raw = Q_bincodec_decode_alloc(1, hex_loadid, strlen(hex_loadid), &len);
    if (raw == nullptr)
        return out;
    std::string text = b64(static_cast<const unsigned char *>(raw), len);
    Q_free(raw);
    // Limits the encoded part, so the whole result is at most 5 + 511 = 516 characters.
    if (text.size() > 511)
        text.resize(511);
    return out + text;
}

/* ---- operations ------------------------------------------------------------- */

Q_sql_error_t stored_key_load(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    // Puts the merchant's public key, its id and its type into the flow dictionary. Two kinds of
    // failure are kept apart: an SQL error is returned as it is, while a missing row or an empty
    // column is a user failure, which stored_trans_store_data turns into a decline.
    Stmt st =
        stmt("SELECT \"pubkey\", \"pubkeyid\", \"pubkey_type\" FROM \"stored_keys\" WHERE \"userid\" = ?");
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = run(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to load standin keys");
        return rc;
    }
    if (!Q_sql_stmt_fetch(st.get())) {
        put_first_err(err, errlen, "Failed to load standin keys");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    // The names stand in the order of the selected columns, since the loop uses one index for
    // both. All three columns must have a value.
    static const char *const names[] = {"pubkey", "pubkeyid", "pubkey_type"};
    for (size_t i = 0; i < 3; ++i) {
        const char *v = Q_sql_stmt_result_get_text(st.get(), i);
        if (Q_str_isempty(v)) {
            put_first_err(err, errlen, "Failed to load standin keys");
            return Q_SQL_ERROR_USER_FAILURE;
        }
        Q_hash_dict_insert(flow(txn), names[i], v);
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Loads the merchant's key, inserts the meta row, encrypts the fields under a new data key, wraps
// that key with the merchant's and writes the field rows. The row in stored_trans_meta and those
// in stored_trans share o_ttid and userid. Nothing written is taken back here, so after a return
// other than success the caller has to roll back the transaction.
Q_sql_error_t stored_trans_store_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    /* 1. the merchant's key */
    char kerr[256] = "";
    // The key load gets its own message buffer. With err passed in, its general text would be
    // there first and the more exact reason given by decline below would be dropped.
    Q_sql_error_t rc = stored_key_load(sqltrans, txn, kerr, sizeof kerr);
    if (rc != Q_SQL_ERROR_USER_SUCCESS && rc != Q_SQL_ERROR_USER_FAILURE) {
        put_first_err(err, errlen, kerr);
        return rc;
    }
    Q_hash_dict_t *out = flow(txn);
    if (rc == Q_SQL_ERROR_USER_FAILURE)
        return decline(txn, "No standin encryption key on file", err, errlen);
    if (!Q_str_caseeq(Q_hash_dict_get(out, "pubkey_type"), "rsa-aes")) {
        // With type 0 the encryption functions return empty strings, so no later step of this
        // transaction can encrypt under a type left from before.
        txn->enc_type = 0;
        return decline(txn, "Unsupported standin key found", err, errlen);
    }
    if (Q_str_isempty(Q_hash_dict_get(out, "pubkey")))
        return decline(txn, "Invalid offline key data", err, errlen);
    txn->enc_type = enc_rsa_aes;
    // Copied out first, because the text belongs to the dictionary and is gone once removed. The
    // three entries are taken away so that the key does not stay among the results the caller
    // reads.
    std::string pubkey = Q_hash_dict_get(out, "pubkey");
    std::string pubkeyid = Q_hash_dict_get_def(out, "pubkeyid", "");
    Q_hash_dict_remove(out, "pubkey");
    Q_hash_dict_remove(out, "pubkeyid");
    Q_hash_dict_remove(out, "pubkey_type");

    /* 2. the meta row under a fresh id */
    const int64_t now = Q_time();
    // One reading of the clock serves both the stored_ts column and the timestamp in the answer,
    // so the two agree.
    int64_t id = 0;
    Stmt meta =
        stmt("INSERT INTO \"stored_trans_meta\" (\"o_ttid\", \"userid\", \"stored_ts\", \"last_send_ts\", "
             "\"amount\", \"type\") VALUES (?, ?, ?, ?, ?, ?)");
    // A constraint violation is taken to mean that the id is in use, and another is drawn. The
    // statement is reset before each round because its values are bound again from the first
    // placeholder. Other errors, and success, leave the loop at once.
    for (int tries = 0;; ++tries) {
        id = Q_sql_gen_timerand_id(db_conn, 18);
        Q_sql_stmt_reset(meta.get());
        Q_sql_stmt_bind_int64(meta.get(), id);
        Q_sql_stmt_bind_int32(meta.get(), txn->userid);
        Q_sql_stmt_bind_int64(meta.get(), now);
        // Zero stands for not yet sent; stored_trans_verify_unlocked reads it as free.
        Q_sql_stmt_bind_int64(meta.get(), 0);
        // The amount is kept here as a whole number of cents, so that it can be summed and
        // compared in SQL. The "amount" field row holds the same total as decimal text.
        Q_sql_stmt_bind_int64(meta.get(), o_txn_calc_amount_num(txn));
        Q_sql_stmt_bind_int64(meta.get(), o_txn_stored_tran_type(txn));
        rc = Q_sql_trans_execute(sqltrans, meta.get());
        if (rc != Q_SQL_ERROR_CONSTRAINT_VIOLATION || tries >= max_id_tries)
            break;
    }
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to insert stored transaction meta data");
        put_first_err(err, errlen, "Failed to insert stored transaction meta data");
        return Q_SQL_ERROR_USER_FAILURE;
    }

    /* 4. to 6. the fields, sensitive ones encrypted */
    Secret key{enc_get_txn_symkey(txn)};
    // An empty key is how enc_get_txn_symkey reports failure, and the length test covers that too.
    // Going on would leave fields that cannot be encrypted.
    if (key.v.size() != symkey_len)
        return decline(txn, "Key encryption failed", err, errlen);
    const auto *kb = reinterpret_cast<const unsigned char *>(key.v.data());
    Dict fields = field_set(txn);
    std::vector<std::pair<std::string, std::string>> rows;
    rows.reserve(Q_hash_dict_count(fields.get()) + 1);
    // Runs in step with rows: entry i tells whether row i has a value or is stored as NULL. Each
    // row added below must add one entry here as well, or later rows get the wrong flag.
    std::vector<bool> has_value;
    for (size_t i = 0; i < Q_hash_dict_count(fields.get()); ++i) {
        const char *k = Q_hash_dict_key_at(fields.get(), i);
        const char *v = Q_hash_dict_value_at(fields.get(), i);
        // A clear field with no value is stored as an empty text, while an encrypted one with no
        // value is stored as NULL.
        if (stored_trans_is_clear_key(k)) {
            rows.emplace_back(k, v != nullptr ? v : "");
            has_value.push_back(true);
            continue;
        }
        std::string ek = std::string("e_") + k;
        if (Q_str_caseeq(ek.c_str(), "e_id"))
            continue; // the wrapped key's row; a field named "id" cannot take it
        std::string ev = enc_val(txn->enc_type, kb, key.v.size(), v);
        // An empty result is fine for an empty value; for a value that had text it means the
        // encryption failed, and the store is declined rather than the field silently lost.
        if (ev.empty() && !Q_str_isempty(v))
            return decline(txn, "Key encryption failed", err, errlen);
        has_value.push_back(!ev.empty());
        rows.emplace_back(std::move(ek), std::move(ev));
    }

    /* 8. the data key, wrapped for the payment server */
    std::string wrapped = wrap_key(pubkey, pubkeyid, key.v);
    if (wrapped.empty())
        return decline(txn, "Key encryption failed", err, errlen);
    // The row that makes the others readable: it carries the data key, wrapped with the merchant's
    // public key. Without it the "e_" rows could not be decrypted by the receiver.
    rows.emplace_back("e_id", wrapped);
    has_value.push_back(true);
    // A tab gets extra wrappings of its data key, for take_spare_key to swap in after a close was
    // reversed. They are made now because the raw data key is not stored: what is kept in the rows
    // is its wrapped form.
    if (o_txn_stored_tran_type(txn) == O_STORED_TYPE_TAB) {
        /* RSA-OAEP draws new padding each time: the same key, other e_ids */
        for (int n = 1; n <= O_STORED_TAB_SPARE_KEYS; ++n) {
            std::string spare = wrap_key(pubkey, pubkeyid, key.v);
            if (spare.empty())
                return decline(txn, "Key encryption failed", err, errlen);
            rows.emplace_back("o_e_id_spare" + std::to_string(n), std::move(spare));
            has_value.push_back(true);
        }
    }

    /* 9. every field row in one statement */
    Stmt ins =
        stmt("INSERT INTO \"stored_trans\" (\"o_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, ?, ?)");
    for (size_t i = 0; i < rows.size(); ++i) {
        // The separator goes between rows, so the first row has none. Sending them as one
        // statement means either every field is in or none is.
        if (i > 0)
            Q_sql_stmt_bind_newrow(ins.get());
        Q_sql_stmt_bind_int64(ins.get(), id);
        Q_sql_stmt_bind_int32(ins.get(), txn->userid);
        Q_sql_stmt_bind_text(ins.get(), rows[i].first.c_str());
        Q_sql_stmt_bind_text(ins.get(), has_value[i] ? rows[i].second.c_str() : nullptr);
    }
    rc = Q_sql_trans_execute(sqltrans, ins.get());
    if (Q_sql_error_is_error(rc)) {
        o_txn_set_result(txn, O_ERR_DBFAILURE, "Failed to insert stored transaction data");
        put_first_err(err, errlen, "Failed to insert stored transaction data");
        return Q_SQL_ERROR_USER_FAILURE;
    }

    /* 3. the id is handed out only once every row is in */
    txn->ttid = ttid_text(id);
    txn->ttid_from_request = false;
    o_money_answer_ttid(txn, txn->ttid.c_str());
    Q_hash_dict_insert_fmt(txn->result, "timestamp", "%" PRId64, now);
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Adds or replaces the encrypted chip data of a transaction stored earlier in the same flow.
// Having nothing to do is success: no chip data, no ttid in the answer, an id that is not a
// number, or no data key all return quietly and leave the row alone.
Q_sql_error_t store_trans_data_update_icc(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Secret icc;
    {
        // The decrypted value is moved into a Secret and the buffer it came in is released at
        // once, so it is wiped on each of the returns below.
        char *v = o_enc_dict_get_direct(txn->card_data, "icc");
        if (v != nullptr) {
            icc.v = v;
            Q_free_secret(v, static_cast<size_t>(-1));
        }
    }
    const char *ttid = o_money_answer_get(txn, "ttid");
    if (icc.v.empty() || Q_str_isempty(ttid))
        return Q_SQL_ERROR_USER_SUCCESS;
    int64_t id = 0;
    // Skips the leading "O" that ttid_text puts before the number; the empty check above makes
    // sure there is a character to skip.
    if (!Q_str_to_int64(ttid + 1, &id))
        return Q_SQL_ERROR_USER_SUCCESS;
    // Gets the key made when the transaction was stored, as the keystore still holds it. The new
    // value must be under that key, since "e_id" wraps no other.
    Secret key{enc_get_txn_symkey(txn)};
    std::string ev = enc_val(txn->enc_type, reinterpret_cast<const unsigned char *>(key.v.data()),
                             key.v.size(), icc.v.c_str());
    if (ev.empty())
        return Q_SQL_ERROR_USER_SUCCESS;
    /* The chip data may arrive after a store that had none: insert it then. */
    Q_sql_error_t rc = upsert_field(sqltrans, id, txn->userid, "e_icc", ev.c_str());
    if (Q_sql_error_is_error(rc))
        put_first_err(err, errlen, "Failed to update stored chip data");
    return rc;
}

// Turns the ttid of the request into a row id and checks that the row belongs to this user and is
// of the right kind. Type 2 is a tab; types 1 and 3 are what the other actions may touch. So a tab
// action cannot reach a standin, nor a standin action a tab. With responses set, the stored
// answers are searched instead.
Q_sql_error_t stored_trans_verify_o_ttid(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t *id, bool responses,
                                         char *err, size_t errlen) {
    char msg[256] = "";
    int64_t found = 0;
    int code = o_txn_get_uttid(txn, &found, msg, sizeof msg);
    if (code != O_ERR_SUCCESS) {
        // The message is passed as an argument and not as the format, so a percent sign in it is
        // printed as it stands.
        o_txn_set_result(txn, code, "%s", msg);
        put_first_err(err, errlen, msg);
        return Q_SQL_ERROR_USER_FAILURE;
    }
    Stmt st;
    if (responses)
        st = stmt("SELECT \"o_ttid\" FROM \"stored_response_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    else if (txn->action == O_ACTION_TAB)
        st = stmt("SELECT \"o_ttid\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                  "\"type\" = 2");
    else
        st = stmt("SELECT \"o_ttid\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                  "\"type\" IN (1, 3)");
    Q_sql_stmt_bind_int64(st.get(), found);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = run(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to verify ttid");
        return rc;
    }
    if (Q_sql_stmt_result_rows(st.get()) == 0) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "ttid not found for user");
        put_first_err(err, errlen, "ttid not found for user");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    // Written only after the row was found; a caller that needs just the check may pass null.
    if (id != nullptr)
        *id = found;
    return Q_SQL_ERROR_USER_SUCCESS;
}

namespace {

/* Step 1 of an update: increments of a tab, written back into the request
 * as the new totals. */
Q_sql_error_t apply_increments(Q_sql_trans_t *trans, o_txn_t *txn, int64_t id, char *err, size_t errlen) {
    // The arrays here run in step: o_up_amount is index 0 with the target "amount", and so on. An
    // increment is in decimal form and may be negative, but not zero. With none in the request the
    // function changes nothing.
    static const char *const incs[] = {"o_up_amount", "o_up_examount", "o_up_tax"};
    static const char *const zero_msgs[] = {"o_up_amount cannnot be $0", "o_add_examount cannnot be $0",
                                            "o_add_tax cannnot be $0"};
    static const char *const targets[] = {"amount", "examount", "tax"};
    bool any = false;
    for (const char *k : incs)
        any = any || Q_hash_dict_has(txn->request, k);
    if (!any)
        return Q_SQL_ERROR_NONE;
    // The caller's answer gets the exact reason, while err gets one general text for each refusal.
    auto refuse = [&](const std::string &msg) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "%s", msg.c_str());
        put_first_err(err, errlen, "Failed to update amount");
        return Q_SQL_ERROR_USER_FAILURE;
    };
    bool direct = false;
    for (const char *k : targets)
        direct = direct || Q_hash_dict_has(txn->request, k);
    // An increment and a direct total cannot be mixed, because the new totals are written to the
    // same request keys and would replace what the caller sent. This check and the next run over
    // the whole request before the first total is written.
    for (const char *k : incs) {
        if (!Q_hash_dict_has(txn->request, k))
            continue;
        if (direct)
            return refuse(std::string(k) + " cannnot be used with amount/examount/tax");
    }
    for (const char *k : incs) {
        if (Q_hash_dict_has(txn->request, k) && txn->action != O_ACTION_TAB)
            return refuse(std::string(k) + " can only be used with tabs");
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!Q_hash_dict_has(txn->request, incs[i]))
            continue;
        int64_t inc = Q_atofi100(Q_hash_dict_get(txn->request, incs[i]));
        if (inc == 0)
            return refuse(zero_msgs[i]);
        int64_t base = 0;
        Q_sql_error_t rc;
        // The amount is counted from the cents in the meta row, the tip and tax from their field
        // rows. A field not stored yet counts as 0. With a stored tip of 2.00 and o_up_examount
        // 1.50, 200 + 150 = 350, and the request gets examount "3.50".
        if (i == 0) {
            Stmt st =
                stmt("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
            Q_sql_stmt_bind_int64(st.get(), id);
            Q_sql_stmt_bind_int32(st.get(), txn->userid);
            rc = Q_sql_trans_execute(trans, st.get());
            if (!Q_sql_error_is_error(rc) && Q_sql_stmt_fetch(st.get()))
                Q_sql_stmt_result_get_int64(st.get(), 0, &base);
        } else {
            std::string v;
            bool found = false;
            rc = get_field(trans, id, txn->userid, targets[i], &v, &found);
            if (found)
                base = Q_atofi100(v.c_str());
        }
        if (Q_sql_error_is_error(rc)) {
            put_first_err(err, errlen, "Failed to update amount");
            return rc;
        }
        /* The new total must be an amount: one beyond the 64-bit range is
         * refused rather than wrapped, and a tip or tax taken below zero
         * would go to the payment server as a negative amount (the amount
         * itself is refused below $0.01 by the next step). */
        int64_t total = 0;
        if (__builtin_add_overflow(base, inc, &total))
            return refuse(std::string(targets[i]) + " is too large");
        if (i != 0 && total < 0)
            return refuse(std::string(targets[i]) + " cannot be < $0");
        // From here on the request looks as if the caller had sent the new total, and the later
        // steps of stored_trans_update_data store it without knowing of increments.
        Q_hash_dict_insert(txn->request, targets[i], cents_text(total).c_str());
    }
    return Q_SQL_ERROR_NONE;
}

/* A stored standin was approved within the standin limits (the largest
 * amount, and the user's stored amounts together); a raised amount is held
 * to them again, the aggregate counted with the new amount in place of the
 * old.  A lower amount always passes.  Limits compare as the approval does:
 * unsigned, so a negative limit never refuses. */
Q_sql_error_t check_raise_within_standin_limits(Q_sql_trans_t *trans, o_txn_t *txn, int64_t id, int64_t cents,
                                                char *err, size_t errlen) {
    // Runs a query for a single number. The id is bound first because it is the first placeholder
    // where it is used. A sum over no rows is NULL in SQL and gives 0 here.
    auto one_value = [&](const char *sql, bool by_id, int64_t *value) {
        Stmt st = stmt(sql);
        if (by_id)
            Q_sql_stmt_bind_int64(st.get(), id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        Q_sql_error_t rc = Q_sql_trans_execute(trans, st.get());
        *value = 0;
        if (!Q_sql_error_is_error(rc) && Q_sql_stmt_fetch(st.get()) && !Q_sql_stmt_result_isnull(st.get(), 0))
            Q_sql_stmt_result_get_int64(st.get(), 0, value);
        return rc;
    };
    // Reads a limit setting as cents. As an unsigned number -1.00 becomes 2^64 - 100, larger than
    // a sum of real amounts, which is how a negative setting switches the limit off.
    auto limit = [](const char *key) {
        std::string text;
        txn_setting_str(key, &text);
        return static_cast<uint64_t>(Q_atofi100(text.c_str()));
    };
    auto refuse = [&](const char *reason) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Cannot approve standin: %s", reason);
        return Q_SQL_ERROR_USER_FAILURE;
    };
    int64_t old = 0;
    Q_sql_error_t rc = one_value(
        "SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?", true, &old);
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to update transaction data");
        return rc;
    }
    // Returns before either limit is read, so a transaction stored under higher limits can still
    // be lowered after they were cut.
    if (cents <= old)
        return Q_SQL_ERROR_NONE;
    // An amount equal to the limit passes; only one above it is refused.
    if (limit("standin/max_tran_amount") < static_cast<uint64_t>(cents))
        return refuse("Exceeds max amount");
    int64_t total = 0;
    rc = one_value("SELECT SUM(\"amount\") FROM \"stored_trans_meta\" WHERE \"userid\" = ?", false, &total);
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to update transaction data");
        return rc;
    }
    // The total from the database still includes the old amount, so that is taken out first. With
    // 50000 stored in all and one row raised from 1000 to 1500, the sum checked is 50500. The
    // query has no type condition, so the user's open tabs count too.
    const uint64_t sum =
        static_cast<uint64_t>(total) - static_cast<uint64_t>(old) + static_cast<uint64_t>(cents);
    if (limit("standin/max_aggregate_amount") < sum)
        return refuse("Exceeds max aggregate amount");
    return Q_SQL_ERROR_NONE;
}

} // namespace

// Applies the amounts and fields of the request to a stored row. The increments must come first,
// since they turn into ordinary totals in the request which the following steps read. The flow
// entry "updated" starts as "false" and becomes "true" with the first value written, so the caller
// can tell an update from a plain look.
Q_sql_error_t stored_trans_update_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                       size_t errlen) {
    Q_hash_dict_t *out = flow(txn);
    Q_hash_dict_insert(out, "updated", "false");
    Q_sql_error_t rc = apply_increments(sqltrans, txn, id, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    auto sql_fail = [&](Q_sql_error_t e) {
        put_first_err(err, errlen, "Failed to update transaction data");
        return e;
    };

    /* 2. the amount */
    const char *amount = Q_hash_dict_get(txn->request, "amount");
    // A missing amount leaves the stored one alone. An empty one is different: cents stays 0 and
    // it is refused below, so an amount cannot be cleared by an update.
    if (amount != nullptr) {
        // Read whole or not at all: "1,500.00" would read as 1.00 while the
        // field below keeps the text.
        int64_t cents = 0;
        if (!Q_str_isempty(amount) && !Q_atofi_prec_ex(amount, 2, &cents)) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM,
                             "Invalid parameter: amount is not in a monetary format");
            return Q_SQL_ERROR_USER_FAILURE;
        }
        if (cents < 1) {
            o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Amount cannot be <= $0");
            return Q_SQL_ERROR_USER_FAILURE;
        }
        // The standin limits are for transactions approved without the server; a tab's amount is
        // changed without that check.
        if (txn->action != O_ACTION_TAB) {
            rc = check_raise_within_standin_limits(sqltrans, txn, id, cents, err, errlen);
            if (Q_sql_error_is_error(rc))
                return rc;
        }
        // The meta row is what the limits, the increments and stored_trans_tab_load count with.
        // The "amount" text in the field rows is written by the next step, so both steps are
        // needed to keep the two the same.
        Stmt st =
            stmt("UPDATE \"stored_trans_meta\" SET \"amount\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        Q_sql_stmt_bind_int64(st.get(), cents);
        Q_sql_stmt_bind_int64(st.get(), id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        rc = Q_sql_trans_execute(sqltrans, st.get());
        if (Q_sql_error_is_error(rc))
            return sql_fail(rc);
        Q_hash_dict_insert(out, "updated", "true");
    }

    /* 3. the fields an update may set or clear */
    for (const char *k : update_keys) {
        const char *v = Q_hash_dict_get(txn->request, k);
        if (v == nullptr)
            continue;
        std::string old;
        bool found = false;
        rc = get_field(sqltrans, id, txn->userid, k, &old, &found);
        if (Q_sql_error_is_error(rc))
            return sql_fail(rc);
        Stmt st;
        if (found && Q_str_isempty(v)) {
            st = stmt("DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = ? "
                      "COLLATE NOCASE");
            Q_sql_stmt_bind_int64(st.get(), id);
            Q_sql_stmt_bind_int32(st.get(), txn->userid);
            Q_sql_stmt_bind_text(st.get(), k);
        } else if (found) {
            st = stmt("UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                      "\"key\" = ? COLLATE NOCASE");
            Q_sql_stmt_bind_text(st.get(), v);
            Q_sql_stmt_bind_int64(st.get(), id);
            Q_sql_stmt_bind_int32(st.get(), txn->userid);
            Q_sql_stmt_bind_text(st.get(), k);
        } else if (!Q_str_isempty(v)) {
            st = stmt("INSERT INTO \"stored_trans\" (\"o_ttid\", \"userid\", \"key\", \"val\") VALUES (?, ?, "
                      "?, ?)");
            Q_sql_stmt_bind_int64(st.get(), id);
            Q_sql_stmt_bind_int32(st.get(), txn->userid);
            Q_sql_stmt_bind_text(st.get(), k);
            Q_sql_stmt_bind_text(st.get(), v);
        } else {
            continue;
        }
        rc = Q_sql_trans_execute(sqltrans, st.get());
        if (Q_sql_error_is_error(rc))
            return sql_fail(rc);
        Q_hash_dict_insert(out, "updated", "true");
    }

    /* 4. completing a pre-authorisation makes it a sale */
    const char *action = Q_hash_dict_get(txn->request, "action");
    // The action may come under either name; action_trans is read only when action is empty.
    if (Q_str_isempty(action))
        action = Q_hash_dict_get(txn->request, "action_trans");
    if (Q_str_caseeq(action, "force") || Q_str_caseeq(action, "preauthcomplete")) {
        std::string stored;
        bool found = false;
        rc = get_field(sqltrans, id, txn->userid, "action", &stored, &found);
        if (Q_sql_error_is_error(rc))
            return sql_fail(rc);
        // Only a stored "preauth" is changed. A row with another action keeps it, even when the
        // request asks for a completion.
        if (found && Q_str_caseeq(stored.c_str(), "preauth")) {
            rc = upsert_field(sqltrans, id, txn->userid, "action", "sale");
            if (Q_sql_error_is_error(rc))
                return sql_fail(rc);
        }
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Copies the field rows of one stored transaction into the flow dictionary, over entries of the
// same name. Encrypted fields are passed on as stored, together with the "e_id" that wraps their
// key; nothing is decrypted here.
Q_sql_error_t stored_trans_load_data(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                     size_t errlen) {
    Stmt st = stmt("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to load transactiond data");
        return rc;
    }
    Q_hash_dict_t *out = flow(txn);
    while (Q_sql_stmt_fetch(st.get())) {
        const char *k = Q_sql_stmt_result_get_text(st.get(), 0);
        const char *v = Q_sql_stmt_result_get_text(st.get(), 1);
        // Receipt rows are left out of the loaded data, and a NULL value is passed on as an empty
        // text.
        if (Q_str_isempty(k) || istarts(k, "rcpt_"))
            continue;
        Q_hash_dict_insert(out, k, v != nullptr ? v : "");
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Prepares the close of a tab: checks the row, applies the changes in the request, then loads the
// stored fields. Loading after the update is what makes the close carry the new amount and tip.
// The result in the flow dictionary is a sale.
Q_sql_error_t stored_trans_tab_load(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t id = 0;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, false, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    rc = stored_trans_update_data(sqltrans, txn, id, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // The marker was for the caller of an update. Here the dictionary goes on to hold the fields
    // of the close, and the marker is not one of them.
    Q_hash_dict_remove(flow(txn), "updated");
    rc = stored_trans_load_data(sqltrans, txn, id, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    if (Q_hash_dict_has(flow(txn), O_TAB_SPENT_KEY)) {
        /* Nothing goes out: the server would take it as the reversed close. */
        o_txn_set_result(txn, O_ERR_INVALID_USE, "%s", O_TAB_SPENT_TEXT);
        return Q_SQL_ERROR_USER_FAILURE;
    }
    // Read after the update, so an amount or increment in this same request counts. A tab without
    // a stored amount, or with 0, cannot be closed.
    Stmt st = stmt("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to load transactiond data");
        return rc;
    }
    int64_t amount = 0;
    if (Q_sql_stmt_fetch(st.get()))
        Q_sql_stmt_result_get_int64(st.get(), 0, &amount);
    if (amount == 0) {
        o_txn_set_result(txn, O_ERR_INVALID_PARAM, "Amount not set or is $0");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    // Has to come after the load, which would put the tab's stored action back in its place.
    Q_hash_dict_insert(flow(txn), "action", "sale");
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Removes the meta row first and the fields only if a tab was really deleted. The type condition
// is repeated in the delete because the check before it accepts types 1 and 3 when the action is
// not a tab action.
Q_sql_error_t stored_trans_tab_delete(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t id = 0;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, false, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    Stmt meta =
        stmt("DELETE FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"type\" = 2");
    Q_sql_stmt_bind_int64(meta.get(), id);
    Q_sql_stmt_bind_int32(meta.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, meta.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to remove tab");
        return rc;
    }
    /* Only a tab's own fields go: a standin under the same id keeps its. */
    if (Q_sql_stmt_affected_rows(meta.get()) == 0) {
        put_first_err(err, errlen, "Failed to remove tab");
        return Q_SQL_ERROR_USER_FAILURE;
    }
    Stmt fields = stmt("DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(fields.get(), id);
    Q_sql_stmt_bind_int32(fields.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, fields.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to remove tab");
        return rc;
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* Takes the tab's close mark away (O_TAB_CLOSE_OUT_KEY). */
static Q_sql_error_t clear_close_mark(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid) {
    // Deleting a mark that is not there removes no rows and is no error, so callers need not look
    // first.
    Stmt del = stmt("DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    Q_sql_stmt_bind_int64(del.get(), id);
    Q_sql_stmt_bind_int32(del.get(), userid);
    Q_sql_stmt_bind_text(del.get(), O_TAB_CLOSE_OUT_KEY);
    return run(sqltrans, del.get());
}

// Leaves a note on the tab that names the close being sent, so that it can be looked up if no
// answer comes. The mark reads "o_id A1 (e_id ..., ordernum 55, amount 12.00, sent ...)" with "-"
// for what is not known. A second close attempt replaces the first one's mark.
Q_sql_error_t stored_trans_tab_mark_close(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t id = 0;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, false, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // What the server's records find the close by, as an unknown sale's
    // money line names it.
    auto field = [txn](const char *k) {
        // The close's request as it goes out (a force close's is made from
        // the stored fields), else the caller's with the tab's fields.
        const char *v = txn->quorvan_request != nullptr ? Q_hash_dict_get(txn->quorvan_request, k) : nullptr;
        if (Q_str_isempty(v) && txn->request != nullptr)
            v = Q_hash_dict_get(txn->request, k);
        return Q_str_isempty(v) ? "-" : v;
    };
    char amount[40] = "";
    // The computed total, tip included, is preferred; the text of the request is taken only when
    // no total can be worked out.
    if (!o_txn_calc_amount(txn, amount, sizeof amount) || amount[0] == '\0')
        snprintf(amount, sizeof amount, "%s", field("amount"));
    char sent[40] = "-";
    // The time is written in UTC, as the trailing Z says, so that it does not depend on the time
    // zone of the machine. The 20 characters fit the buffer.
    time_t t = static_cast<time_t>(Q_time());
    struct tm tm {};
    gmtime_r(&t, &tm);
    strftime(sent, sizeof sent, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The id of the running transaction comes first; the request's field is used when there is
    // none.
    const char *o_id = !txn->o_id.empty() ? txn->o_id.c_str() : field("o_id");
    // The e_id's head is enough to find it among the day's requests (a
    // settlement listing prints as much); the whole of it is a wrapped key.
    std::string e_id = field("e_id");
    if (e_id.size() > O_TAB_MARK_E_ID_CHARS)
        e_id = e_id.substr(0, O_TAB_MARK_E_ID_CHARS) + "...";
    std::string mark = std::string("o_id ") + (Q_str_isempty(o_id) ? "-" : o_id) + " (e_id " + e_id +
                       ", ordernum " + field("ordernum") + ", amount " + amount + ", sent " + sent + ")";
    // upsert_field keeps a single mark for each tab, whatever the number of attempts.
    rc = upsert_field(sqltrans, id, txn->userid, O_TAB_CLOSE_OUT_KEY, mark.c_str());
    if (Q_sql_error_is_error(rc))
        put_first_err(err, errlen, "Failed to record the tab's close");
    return rc;
}

// Removes the mark without reporting a failure: the result of the delete is not passed on. A mark
// that stays behind is replaced by the next close or removed by stored_trans_tab_convert. An id of
// 0 means that no stored transaction is named, and nothing is done.
Q_sql_error_t stored_trans_tab_clear_close(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *, size_t) {
    int64_t id = o_txn_get_ottid(txn, nullptr, nullptr, 0);
    if (id != 0)
        clear_close_mark(sqltrans, id, txn->userid);
    return Q_SQL_ERROR_USER_SUCCESS;
}

/* The tab's e_id becomes its next spare wrapping of the same data key.
 * With none left the tab is marked spent (O_TAB_SPENT_KEY): its e_id is the
 * one of a close the server reversed, and a close sent with it again would
 * be taken as that one (the server answers it DUPL, naming the reversed
 * ttid).  A spent tab is never closed again (stored_trans_tab_load refuses
 * it); it can only be voided. */
static Q_sql_error_t take_spare_key(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, bool *taken) {
    *taken = false;
    // The order is by text, so "spare10" would come before "spare2". That does no harm, since each
    // spare wraps the same data key and serves equally well.
    Stmt spare =
        stmt("SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
             "\"key\" LIKE 'o_e_id_spare%' ORDER BY \"key\" LIMIT 1");
    Q_sql_stmt_bind_int64(spare.get(), id);
    Q_sql_stmt_bind_int32(spare.get(), userid);
    Q_sql_error_t rc = run(sqltrans, spare.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    // Running out of spares is not an error: the return value tells only of the database, and
    // *taken stays false. Callers have to look at both.
    if (!Q_sql_stmt_fetch(spare.get())) {
        return upsert_field(sqltrans, id, userid, O_TAB_SPENT_KEY, "yes");
    }
    const char *k = Q_sql_stmt_result_get_text(spare.get(), 0);
    const char *v = Q_sql_stmt_result_get_text(spare.get(), 1);
    // The texts are copied because they belong to the result of the select, and two more
    // statements run before the last use.
    const std::string key = k != nullptr ? k : "";
    const std::string val = v != nullptr ? v : "";
    // The spare goes into "e_id" before its own row is deleted, so at no step is the wrapping
    // missing from both. The encrypted fields stay as they are, because the data key inside is
    // unchanged.
    Stmt up =
        stmt("UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = "
             "'e_id'");
    Q_sql_stmt_bind_text(up.get(), val.c_str());
    Q_sql_stmt_bind_int64(up.get(), id);
    Q_sql_stmt_bind_int32(up.get(), userid);
    rc = run(sqltrans, up.get());
    if (Q_sql_error_is_error(rc))
        return rc;
    Stmt del = stmt("DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    Q_sql_stmt_bind_int64(del.get(), id);
    Q_sql_stmt_bind_int32(del.get(), userid);
    Q_sql_stmt_bind_text(del.get(), key.c_str());
    rc = run(sqltrans, del.get());
    *taken = !Q_sql_error_is_error(rc);
    return rc;
}

// Settles a tab whose close was approved but then had to be reversed. The outcome is in the flow
// entry "tab_settled": "gone" when no tab is found, "rekeyed" or "no_spare_key" when the reversal
// was taken and the tab stays open, "charged" when the approval stands and the tab is replaced by
// a stored response.
Q_sql_error_t stored_trans_tab_settle(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *out = flow(txn);
    auto failed = [&](Q_sql_error_t rc) {
        put_first_err(err, errlen, "Failed to record the tab's close");
        return rc;
    };
    int64_t id = o_txn_get_ottid(txn, nullptr, nullptr, 0);
    Stmt meta =
        stmt("SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
             "\"type\" = 2");
    Q_sql_stmt_bind_int64(meta.get(), id);
    Q_sql_stmt_bind_int32(meta.get(), txn->userid);
    Q_sql_error_t rc = run(sqltrans, meta.get());
    if (Q_sql_error_is_error(rc))
        return failed(rc);
    // A missing tab counts as done and not as an error, so settling the same tab again after it
    // was charged ends here with "gone".
    if (id == 0 || !Q_sql_stmt_fetch(meta.get())) {
        Q_hash_dict_insert(out, "tab_settled", "gone");
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    // Binds an optional value before the ids and an optional key after them, which is the order of
    // the placeholders a statement with both would need.
    auto exec = [&](const char *sql, const char *key, const char *val) {
        Stmt st = stmt(sql);
        if (val != nullptr)
            Q_sql_stmt_bind_text(st.get(), val);
        Q_sql_stmt_bind_int64(st.get(), id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        if (key != nullptr)
            Q_sql_stmt_bind_text(st.get(), key);
        return run(sqltrans, st.get());
    };
    // The record: the undo was refused or went unanswered (the approval
    // stands, or may), or it was taken.
    const bool stands = txn->money.fact == O_MONEY_UNDO_REFUSED || txn->money.fact == O_MONEY_UNDO_UNKNOWN;
    // A reversal that was refused or not answered must not lead here: a new wrapping would let the
    // tab be closed a second time while the first approval may still hold. Any other recorded fact
    // is handled as a reversal that was taken.
    if (!stands) {
        /* Reversed: the next close must not be matched to this one. */
        bool taken = false;
        rc = take_spare_key(sqltrans, id, txn->userid, &taken);
        if (!Q_sql_error_is_error(rc))
            rc = clear_close_mark(sqltrans, id, txn->userid);
        if (Q_sql_error_is_error(rc))
            return failed(rc);
        // Both results are success. With "no_spare_key" the tab still exists but is marked spent,
        // and stored_trans_tab_load will refuse to close it.
        Q_hash_dict_insert(out, "tab_settled", taken ? "rekeyed" : "no_spare_key");
        return Q_SQL_ERROR_USER_SUCCESS;
    }
    /* Charged: the close is recorded as the tab's stored response (found by
     * the tab's id, voided at the server by its ttid), and the tab goes. */
    int64_t server_ttid = 0;
    Q_str_to_int64(txn->ttid.c_str(), &server_ttid);
    // Links the tab's own id to the server's ttid. del_tran_resp uses this row to get from the
    // server's number back to the local one.
    Stmt rmeta = stmt("INSERT OR REPLACE INTO \"stored_response_meta\" (\"o_ttid\", \"ttid\", \"userid\", "
                      "\"stored_ts\") VALUES (?, ?, ?, ?)");
    Q_sql_stmt_bind_int64(rmeta.get(), id);
    Q_sql_stmt_bind_int64(rmeta.get(), server_ttid);
    Q_sql_stmt_bind_int32(rmeta.get(), txn->userid);
    Q_sql_stmt_bind_int64(rmeta.get(), Q_time());
    rc = run(sqltrans, rmeta.get());
    if (Q_sql_error_is_error(rc))
        return failed(rc);
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"code", "AUTH"},
        {"ttid", txn->ttid},
        {"action", "sale"},
        {"verbiage",
         txn->money.fact == O_MONEY_UNDO_REFUSED
             ? "Tab closed by its close: its reversal was refused"
             : "Tab closed by its close: its reversal went unanswered (look at the server's records)"}};
    // The approval kept in the money record is used when there is one, since the current answer
    // may by now speak of the reversal. Empty values are left out instead of being stored as
    // blanks.
    const Q_hash_dict_t *approval = txn->money.answer != nullptr ? txn->money.answer.get() : nullptr;
    for (const char *k : {"auth", "amount", "authamount"}) {
        // The approval the record kept, or the answer as it stands.
        const char *v = approval != nullptr ? Q_hash_dict_get(approval, k) : o_money_answer_get(txn, k);
        if (!Q_str_isempty(v))
            pairs.emplace_back(k, v);
    }
    // The request copy: the o_id of the close, and for a reversal that went
    // unanswered the undo mark, so that the row reads as unknown (settled at
    // the server by the close's ttid), as the close's answer says.
    std::vector<std::pair<std::string, std::string>> request_pairs;
    if (!txn->o_id.empty())
        request_pairs.emplace_back(O_STORED_RESP_O_ID_KEY, txn->o_id);
    if (txn->money.fact == O_MONEY_UNDO_UNKNOWN)
        request_pairs.emplace_back(O_STORED_UNDO_KEY, o_stored_undo_mark("reversal of its close", txn->o_id));
    // Type 2 marks the rows of the answer and type 1 those of the request. The same key may appear
    // under both, so the type is needed to tell them apart.
    for (int type : {2, 1}) {
        for (const auto &kv : type == 2 ? pairs : request_pairs) {
            Stmt ins =
                stmt("INSERT OR REPLACE INTO \"stored_response\" (\"o_ttid\", \"userid\", \"key\", \"val\", "
                     "\"type\") VALUES (?, ?, ?, ?, ?)");
            Q_sql_stmt_bind_int64(ins.get(), id);
            Q_sql_stmt_bind_int32(ins.get(), txn->userid);
            Q_sql_stmt_bind_text(ins.get(), kv.first.c_str());
            Q_sql_stmt_bind_text(ins.get(), kv.second.c_str());
            Q_sql_stmt_bind_int32(ins.get(), type);
            rc = run(sqltrans, ins.get());
            if (Q_sql_error_is_error(rc))
                return failed(rc);
        }
    }
    // The tab's rows go last, after the response is fully written. An error further up returns
    // with the tab still in place.
    for (const char *sql : {"DELETE FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?",
                            "DELETE FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ?"}) {
        rc = exec(sql, nullptr, nullptr);
        if (Q_sql_error_is_error(rc))
            return failed(rc);
    }
    Q_hash_dict_insert(out, "tab_settled", "charged");
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Turns a tab whose close did not reach the server into a stored transaction for a later upload.
// The row keeps its id and its encrypted fields; the type goes from 2 to 1, the action becomes
// "sale", and the o_id and amounts become those of the close.
Q_sql_error_t stored_trans_tab_convert(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t id = 0;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, false, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    /* The server holds nothing of the close (the flow converts only
     * then): no close of the tab is out. */
    rc = clear_close_mark(sqltrans, id, txn->userid);
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to convert tab to stored transaction");
        return rc;
    }
    if (Q_str_istrue(Q_hash_dict_get(txn->request, "o_tab_rekey"))) {
        /* The close's approval was reversed (the flow says so): the upload
         * is a new sale, not a duplicate of that one. */
        bool taken = false;
        rc = take_spare_key(sqltrans, id, txn->userid, &taken);
        if (Q_sql_error_is_error(rc))
            return rc;
        // The return value is success although nothing was converted, so the caller has to look at
        // "tab_converted" in the flow dictionary to learn that the tab is still a tab.
        if (!taken) {
            /* No new key: uploaded, it would be taken as the reversed close.
             * The tab stays, marked spent. */
            Q_hash_dict_insert(flow(txn), "tab_converted", "no_spare_key");
            return Q_SQL_ERROR_USER_SUCCESS;
        }
    }
    // With type 1 the row is no longer found by tab actions, and stored_trans_verify_o_ttid
    // accepts it for the others. Each step after this runs only if the one before it succeeded,
    // and a single check at the end reports the failure.
    Stmt meta = stmt("UPDATE \"stored_trans_meta\" SET \"type\" = 1 WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(meta.get(), id);
    Q_sql_stmt_bind_int32(meta.get(), txn->userid);
    rc = Q_sql_trans_execute(sqltrans, meta.get());
    if (!Q_sql_error_is_error(rc))
        rc = upsert_field(sqltrans, id, txn->userid, "action", "sale");
    /* The standin is the close's: its money lines, from its storing to its
     * upload, name the close's o_id (the one a point of sale that got no
     * answer looks for), not the open's. */
    const char *o_id = !txn->o_id.empty() ? txn->o_id.c_str() : Q_hash_dict_get(txn->request, "o_id");
    if (!Q_sql_error_is_error(rc) && !Q_str_isempty(o_id))
        rc = upsert_field(sqltrans, id, txn->userid, "o_id", o_id);
    /* The tip (or cash back) the customer chose on the terminal while the
     * tab was being closed is part of the sale: it goes with the row, and
     * the amount becomes the total the customer agreed to, as for a sale
     * stored when the server could not be reached. */
    if (!Q_sql_error_is_error(rc) && (!txn->tip.empty() || !txn->cashback.empty())) {
        // The total is written twice, as cents in the meta row and as text in the "amount" field,
        // and the two must agree. A tab of 40.00 with a 5.00 tip becomes 4500 in the meta row,
        // amount "45.00" and examount "5.00".
        char total[32];
        if (!o_txn_calc_amount(txn, total, sizeof total)) {
            put_first_err(err, errlen, "Failed to convert tab to stored transaction");
            return Q_SQL_ERROR_USER_FAILURE;
        }
        Stmt amount =
            stmt("UPDATE \"stored_trans_meta\" SET \"amount\" = ? WHERE \"o_ttid\" = ? AND \"userid\" = ?");
        Q_sql_stmt_bind_int64(amount.get(), o_txn_calc_amount_num(txn));
        Q_sql_stmt_bind_int64(amount.get(), id);
        Q_sql_stmt_bind_int32(amount.get(), txn->userid);
        rc = Q_sql_trans_execute(sqltrans, amount.get());
        if (!Q_sql_error_is_error(rc))
            rc = upsert_field(sqltrans, id, txn->userid, "amount", total);
        /* As the online send: only an amount above zero goes as its key. */
        if (!Q_sql_error_is_error(rc) && Q_atofi100(txn->tip.c_str()) > 0)
            rc = upsert_field(sqltrans, id, txn->userid, "examount", txn->tip.c_str());
        if (!Q_sql_error_is_error(rc) && Q_atofi100(txn->cashback.c_str()) > 0)
            rc = upsert_field(sqltrans, id, txn->userid, "cashbackamount", txn->cashback.c_str());
    }
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to convert tab to stored transaction");
        return rc;
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Keeps a standin from being changed while it may be on its way to the server. Other actions pass
// without a look at the database. A row that does not exist counts as unlocked, so the existence
// check belongs to stored_trans_verify_o_ttid.
Q_sql_error_t stored_trans_verify_unlocked(Q_sql_trans_t *sqltrans, o_txn_t *txn, int64_t id, char *err,
                                           size_t errlen) {
    if (txn->action != O_ACTION_STANDIN)
        return Q_SQL_ERROR_USER_SUCCESS;
    Stmt st =
        stmt("SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), txn->userid);
    Q_sql_error_t rc = run(sqltrans, st.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to verify ttid lock status");
        return rc;
    }
    int64_t sent = 0;
    if (Q_sql_stmt_fetch(st.get()))
        Q_sql_stmt_result_get_int64(st.get(), 0, &sent);
    // The lock runs out by itself: a send that ended without clearing last_send_ts blocks the row
    // only for O_STORED_LOCK_S seconds. The comparison is strict, so a row sent exactly that long
    // ago is still locked.
    if (sent == 0 || sent < Q_time() - O_STORED_LOCK_S)
        return Q_SQL_ERROR_USER_SUCCESS;
    o_txn_set_result(txn, O_ERR_INVALID_PARAM, "ttid currently locked");
    return Q_SQL_ERROR_USER_FAILURE;
}

// Only the presence of the row counts, not its value. On an SQL error *yes is false as well, so
// the caller must check the return value before relying on a "no".
Q_sql_error_t stored_trans_unanswered(Q_sql_trans_t *sqltrans, int64_t id, int32_t userid, bool *yes) {
    *yes = false;
    Stmt st = stmt("SELECT 1 FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND \"key\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), userid);
    Q_sql_stmt_bind_text(st.get(), O_STORED_UNANSWERED_KEY);
    Q_sql_error_t rc = run(sqltrans, st.get());
    if (!Q_sql_error_is_error(rc))
        *yes = Q_sql_stmt_fetch(st.get());
    return rc;
}

// Finds the o_id a stored row was made with, in the answers or in the transactions, where it goes
// by a different key. The text is empty when there is no such row, when its value is NULL and on
// an error; the return value tells an error from the rest.
Q_sql_error_t stored_row_o_id(Q_sql_trans_t *sqltrans, bool response, int64_t id, int32_t userid,
                              std::string *o_id) {
    o_id->clear();
    Stmt st =
        stmt(response ? "SELECT \"val\" FROM \"stored_response\" WHERE \"o_ttid\" = ? AND \"userid\" = ? "
                        "AND \"key\" = ?"
                      : "SELECT \"val\" FROM \"stored_trans\" WHERE \"o_ttid\" = ? AND \"userid\" = ? AND "
                        "\"key\" = ?");
    Q_sql_stmt_bind_int64(st.get(), id);
    Q_sql_stmt_bind_int32(st.get(), userid);
    Q_sql_stmt_bind_text(st.get(), response ? O_STORED_RESP_O_ID_KEY : "o_id");
    Q_sql_error_t rc = run(sqltrans, st.get());
    if (!Q_sql_error_is_error(rc) && Q_sql_stmt_fetch(st.get())) {
        const char *v = Q_sql_stmt_result_get_text(st.get(), 0);
        o_id->assign(v != nullptr ? v : "");
    }
    return rc;
}

// Deletes a stored response by the server's ttid or by the local id. A server number is first
// looked up and written into the request as o_ttid, and the ordinary check then finds it there.
Q_sql_error_t del_tran_resp(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    int64_t server_id = 0;
    const char *ttid = Q_hash_dict_get(txn->request, "ttid");
    if (Q_str_to_int64(ttid, &server_id) && stored_ttid_is_server(server_id)) {
        Stmt st =
            stmt("SELECT \"o_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND \"userid\" = ?");
        Q_sql_stmt_bind_int64(st.get(), server_id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        Q_sql_error_t rc = Q_sql_trans_execute(sqltrans, st.get());
        if (Q_sql_error_is_error(rc)) {
            put_first_err(err, errlen, "Failed to delete transaction response");
            return rc;
        }
        int64_t local = 0;
        // When no response has that number the request stays as it was, and the check below
        // decides what to answer.
        if (Q_sql_stmt_fetch(st.get()) && Q_sql_stmt_result_get_int64(st.get(), 0, &local))
            Q_hash_dict_insert(txn->request, "o_ttid", ttid_text(local).c_str());
    }
    int64_t id = 0;
    Q_sql_error_t rc = stored_trans_verify_o_ttid(sqltrans, txn, &id, true, err, errlen);
    if (Q_sql_error_is_error(rc))
        return rc;
    // The ids come from the check above, so only rows of this user are deleted. A failure between
    // the two deletes is left to the caller's rollback.
    for (const char *sql : {"DELETE FROM \"stored_response_meta\" WHERE \"o_ttid\" = ? AND \"userid\" = ?",
                            "DELETE FROM \"stored_response\" WHERE \"o_ttid\" = ? AND \"userid\" = ?"}) {
        Stmt st = stmt(sql);
        Q_sql_stmt_bind_int64(st.get(), id);
        Q_sql_stmt_bind_int32(st.get(), txn->userid);
        rc = Q_sql_trans_execute(sqltrans, st.get());
        if (Q_sql_error_is_error(rc)) {
            put_first_err(err, errlen, "Failed to delete transaction response");
            return rc;
        }
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Collects what is needed to decide whether a terminal has the right load. The terminal's row
// gives its present load id and its "loas" text; the SHA-256 hash of that text, with the user's
// id, then finds the load meant for it.
Q_sql_error_t loadid_info_pull(Q_sql_trans_t *sqltrans, o_txn_t *txn, char *err, size_t errlen) {
    Q_hash_dict_t *out = flow(txn);
    Stmt term = stmt("SELECT \"loadid\", \"loas\", \"userid\" FROM \"terminal\" WHERE \"sid\" = ?");
    Q_sql_stmt_bind_text(term.get(), txn->device_sid.c_str());
    Q_sql_error_t rc = run(sqltrans, term.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to pull loadid information");
        return rc;
    }
    std::string loas;
    // A terminal that is not on record leaves these three entries unset. The function still goes
    // on, with an empty hash.
    if (Q_sql_stmt_fetch(term.get())) {
        static const char *const names[] = {"loaded_loadid", "loas", "last_userid"};
        for (size_t i = 0; i < 3; ++i) {
            const char *v = Q_sql_stmt_result_get_text(term.get(), i);
            Q_hash_dict_insert(out, names[i], v != nullptr ? v : "");
        }
        const char *l = Q_sql_stmt_result_get_text(term.get(), 1);
        loas = l != nullptr ? l : "";
    }
    // No hash is made of an empty text. An empty string is stored and bound in its place, so the
    // lookup matches only a row that was itself saved with an empty hash.
    std::unique_ptr<char, decltype(&Q_free)> hash(loas.empty() ? nullptr : o_sha256(loas.c_str()), &Q_free);
    Q_hash_dict_insert(out, "loas_hash", hash ? hash.get() : "");
    Stmt info = stmt("SELECT \"loadid\", \"load_config\" FROM \"loadid_info\" WHERE \"userid\" = ? AND "
                     "\"loas_hash\" = ?");
    Q_sql_stmt_bind_int32(info.get(), txn->userid);
    Q_sql_stmt_bind_text(info.get(), hash ? hash.get() : "");
    rc = run(sqltrans, info.get());
    if (Q_sql_error_is_error(rc)) {
        put_first_err(err, errlen, "Failed to pull loadid information");
        return rc;
    }
    if (Q_sql_stmt_fetch(info.get())) {
        const char *loadid = Q_sql_stmt_result_get_text(info.get(), 0);
        const char *config = Q_sql_stmt_result_get_text(info.get(), 1);
        // Both forms are passed on: "dev_loadid" is the one built by o_gen_loadid, and "loadid" is
        // the text as stored. Without a matching row neither is set.
        Q_hash_dict_insert(out, "dev_loadid", o_gen_loadid(loadid).c_str());
        Q_hash_dict_insert(out, "loadid", loadid != nullptr ? loadid : "");
        Q_hash_dict_insert(out, "load_config", config != nullptr ? config : "");
    }
    return Q_SQL_ERROR_USER_SUCCESS;
}

// Loads the card ranges for the transaction: the merchant's gift ranges, and the card parameters
// that belong to the terminal's load. Every path returns true; a failed query or missing data just
// leaves the entry out of the flow dictionary, so the caller has to look for the keys.
bool load_bins(o_txn_t *txn) {
    Q_hash_dict_t *out = flow(txn);
    Stmt cmd = stmt("SELECT \"data\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?");
    Q_sql_stmt_bind_int32(cmd.get(), txn->userid);
    Q_sql_stmt_bind_text(cmd.get(), "cardparams");
    if (!Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, cmd.get()))) {
        const char *data = first_text(cmd.get());
        if (!Q_str_isempty(data)) {
            char cerr[128] = "";
            Q_csv_t *csv = Q_csv_parse(data, strlen(data), ',', '"', 0, cerr, sizeof cerr);
            if (csv != nullptr) {
                std::string ranges;
                // Joins the gift_binrange cells of all rows, each followed by a line break; rows
                // with an empty cell are skipped. Cells "A" and "B" give "A", a break, "B", a
                // break.
                for (size_t r = 0; r < Q_csv_num_rows(csv); ++r) {
                    const char *cell = Q_csv_cell_by_name(csv, r, "gift_binrange");
                    if (!Q_str_isempty(cell))
                        ranges += std::string(cell) + "\n";
                }
                // The cells are part of the parsed table, so it is released only after their text
                // was copied into ranges.
                Q_csv_destroy(csv);
                if (!ranges.empty())
                    Q_hash_dict_insert(out, "gift_binrange", ranges.c_str());
            }
        }
    }
    Stmt term = stmt("SELECT \"loas\" FROM \"terminal\" WHERE \"sid\" = ?");
    Q_sql_stmt_bind_text(term.get(), txn->device_sid.c_str());
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, term.get())))
        return true;
    const char *loas = first_text(term.get());
    std::unique_ptr<char, decltype(&Q_free)> hash(Q_str_isempty(loas) ? nullptr : o_sha256(loas), &Q_free);
    // The same lookup by user and hash as in loadid_info_pull; the two must stay alike, or a
    // terminal would get card parameters of a load other than its own.
    Stmt info = stmt("SELECT \"loadid\" FROM \"loadid_info\" WHERE \"userid\" = ? AND \"loas_hash\" = ?");
    Q_sql_stmt_bind_int32(info.get(), txn->userid);
    Q_sql_stmt_bind_text(info.get(), hash ? hash.get() : "");
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, info.get())))
        return true;
    const char *loadid = first_text(info.get());
    // Without a load id there are no card parameters to look for, and a gift range found above is
    // still returned.
    if (Q_str_isempty(loadid))
        return true;
    Stmt ld = stmt("SELECT \"data\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?");
    Q_sql_stmt_bind_text(ld.get(), loadid);
    Q_sql_stmt_bind_text(ld.get(), "cardparams");
    if (Q_sql_error_is_error(Q_sql_connpool_execute(db_conn, ld.get())))
        return true;
    const char *data = first_text(ld.get());
    if (!Q_str_isempty(data))
        Q_hash_dict_insert(out, "cardparams", data);
    return true;
}
