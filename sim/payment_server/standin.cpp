// Standin keys of the simulated payment server: an RSA pair for the data
// keys of stored transactions, AES-256-CBC field decryption, and the e_id
// memory that makes a resent upload a duplicate.
#include "standin.hpp"

#include <corlane/json.h>
#include <corlane/text.h>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace sim {

namespace {

// Strict about length: empty input, or a length that is not a multiple of four, is refused before
// OpenSSL sees it.
bool base64_decode(const std::string &in, std::vector<unsigned char> *out) {
    if (in.empty() || in.size() % 4 != 0) {
        return false;
    }
    out->assign(in.size() / 4 * 3 + 1, 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char *>(in.data()),
                            static_cast<int>(in.size()));
    if (n < 0) {
        return false;
    }
    // EVP_DecodeBlock counts each '=' as a zero byte, so its result is a multiple of three and the
    // padding has to be taken off. "QUI=" decodes to n = 3 with pad = 1, which leaves the two
    // bytes of "AB".
    size_t pad = 0;
    for (size_t i = in.size(); i > 0 && in[i - 1] == '='; --i) {
        ++pad;
    }
    out->resize(static_cast<size_t>(n) - pad);
    return true;
}

struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives a null Pkey when the text does not parse, so callers test the result before using it. The
// BIO only reads from pem's own memory and is freed before the return.
Pkey read_private(const std::string &pem) {
    BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Pkey k(PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr));
    BIO_free(b);
    return k;
}

// Copies the text out, because the pointer belongs to the BIO: call this before BIO_free.
std::string bio_text(BIO *b) {
    char *p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    return std::string(p, static_cast<size_t>(n));
}

} // namespace

std::string sha256_hex(const std::string &text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
    std::string out;
    // Two hex digits and the terminating NUL that snprintf writes.
    char h[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(h, sizeof h, "%02x", md[i]);
        out += h;
    }
    return out;
}

// Private keys are held as PEM text in four places, and each is wiped here before its memory is
// released. A new member that holds a private key needs the same.
Standin::~Standin() {
    for (auto &pem : ahead_) {
        OPENSSL_cleanse(pem.data(), pem.size());
    }
    OPENSSL_cleanse(priv_pem_.data(), priv_pem_.size());
    for (auto &kv : merchant_keys_) {
        OPENSSL_cleanse(kv.second.data(), kv.second.size());
    }
    for (auto &kv : given_) {
        OPENSSL_cleanse(kv.second.data(), kv.second.size());
    }
}

// The id is the first 16 hex digits of the SHA-256 of the public PEM, so it depends on the key
// alone. Adding the same key again gives the same id and overwrites its entry in given_ with the
// same text, which merchant_key() relies on.
bool Standin::add_key(const std::string &private_pem, std::string *public_pem, std::string *id) {
    Pkey k = read_private(private_pem);
    if (!k || EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA) {
        return false;
    }
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k.get());
    *public_pem = bio_text(b);
    BIO_free(b);
    *id = sha256_hex(*public_pem).substr(0, 16);
    // decrypt() looks the private key up here by the id that an e_id carries.
    given_[*id] = private_pem;
    return true;
}

bool Standin::open(const std::string &path, std::string *error) {
    // Set before the file is tried, so that on a first run save() knows where to create it.
    path_ = path;
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        return true; // first run
    }
    std::fclose(f);
    char err[256] = "";
    size_t line = 0, pos = 0;
    Q_json_t *doc = Q_json_read_file(path.c_str(), 0, 0, err, sizeof err, &line, &pos);
    if (doc == nullptr || Q_json_type(doc) != Q_JSON_OBJECT) {
        *error = path + ": not a state file: " + err;
        Q_json_destroy(doc);
        return false;
    }
    const char *priv = Q_json_get_text(doc, "standin_private_key");
    if (priv != nullptr) {
        priv_pem_ = priv;
        // With text in priv_pem_, ensure_key() makes no new key: it parses this one and derives
        // pub_pem_ and id_ from it.
        if (!ensure_key()) {
            *error = path + ": the standin key does not parse";
            Q_json_destroy(doc);
            return false;
        }
    }
    Q_json_t *acc = Q_json_get(doc, "accepted");
    for (size_t i = 0; i < Q_json_count(acc); ++i) {
        Q_json_t *v = Q_json_at(acc, i);
        if (Q_json_text(v) != nullptr) {
            accepted_[Q_json_key(v)] = Q_json_text(v);
        }
    }
    Q_json_t *keys = Q_json_get(doc, "merchant_keys");
    for (size_t i = 0; i < Q_json_count(keys); ++i) {
        Q_json_t *v = Q_json_at(keys, i);
        std::string pub, id;
        // add_key() also puts the key into given_, so uploads encrypted to a merchant's key can
        // still be decrypted after a restart. pub and id are not needed here.
        if (Q_json_text(v) == nullptr || !add_key(Q_json_text(v), &pub, &id)) {
            *error = path + ": the standin key of merchant " + Q_json_key(v) + " does not parse";
            Q_json_destroy(doc);
            return false;
        }
        merchant_keys_[Q_json_key(v)] = Q_json_text(v);
    }
    Q_json_t *rev = Q_json_get(doc, "reversed");
    for (size_t i = 0; i < Q_json_count(rev); ++i) {
        if (Q_json_text(Q_json_at(rev, i)) != nullptr) {
            reversed_.insert(Q_json_text(Q_json_at(rev, i)));
        }
    }
    uint64_t n = 0;
    const char *nt = Q_json_get_text(doc, "next_ttid");
    // A missing or unreadable number leaves next_ttid_ as it was.
    if (nt != nullptr && Q_str_to_uint64(nt, &n)) {
        next_ttid_ = n;
    }
    Q_json_destroy(doc);
    return true;
}

namespace {

// An empty string means that no key could be made. The PEM is written without a passphrase.
std::string new_private_pem() {
    Pkey k(EVP_RSA_gen(2048));
    if (!k) {
        return "";
    }
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::string pem = bio_text(b);
    BIO_free(b);
    return pem;
}

} // namespace

// All or nothing: when the file is refused, the keys already taken from it are dropped again,
// while those from earlier pools stay. A file without a single key is refused too.
bool Standin::add_pool(const std::string &path, std::string *error) {
    BIO *b = BIO_new_file(path.c_str(), "r");
    if (b == nullptr) {
        *error = "cannot read the key pool " + path;
        return false;
    }
    size_t before = ahead_.size();
    while (Pkey k{PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr)}) {
        if (EVP_PKEY_base_id(k.get()) != EVP_PKEY_RSA) {
            break;
        }
        BIO *out = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(out, k.get(), nullptr, nullptr, 0, nullptr, nullptr);
        ahead_.push_back(bio_text(out));
        BIO_free(out);
    }
    // What stopped the reading: the end of the file, or a key that is not one.
    bool at_end = BIO_eof(b) != 0;
    BIO_free(b);
    // The loop ends on a failed PEM read even at a normal end of file, and that leaves an entry in
    // OpenSSL's error queue.
    ERR_clear_error();
    if (!at_end || ahead_.size() == before) {
        ahead_.resize(before);
        *error = path + " is not a file of RSA private keys (PEM)";
        return false;
    }
    return true;
}

// Counts the keys still lacking, one for the standin itself and one per merchant without a stored
// key, and fills ahead_ up to that number. With no standin key, three merchants of which one is
// stored, and two pool keys, n is 3 and one key is made. Call it after open() and add_pool(), or
// keys already at hand are not counted.
void Standin::prepare_keys(const std::set<std::string> &merchants) {
    size_t n = priv_pem_.empty() ? 1 : 0;
    for (const std::string &m : merchants) {
        n += merchant_keys_.count(m) == 0 ? 1 : 0;
    }
    for (size_t i = ahead_.size(); i < n; ++i) {
        std::string pem = new_private_pem();
        // A failed generation is passed over; fresh_key() tries again when the key is needed.
        if (!pem.empty()) {
            ahead_.push_back(std::move(pem));
        }
    }
}

// Takes from the front, so pool keys go out in file order and each entry is handed out once. With
// nothing waiting, the key is made on the spot, and an empty result means failure.
std::string Standin::fresh_key() {
    if (ahead_.empty()) {
        return new_private_pem();
    }
    std::string pem = std::move(ahead_.front());
    ahead_.pop_front();
    return pem;
}

// Fills priv_pem_ if it is empty, then derives pub_pem_ and id_ from it. It does not save;
// public_key() does that after a new key.
bool Standin::ensure_key() {
    Pkey k;
    if (priv_pem_.empty()) {
        priv_pem_ = fresh_key();
        if (priv_pem_.empty()) {
            return false;
        }
    }
    k = read_private(priv_pem_);
    if (!k) {
        return false;
    }
    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(b, k.get());
    pub_pem_ = bio_text(b);
    BIO_free(b);
    id_ = sha256_hex(pub_pem_).substr(0, 16);
    return true;
}

bool Standin::public_key(std::string *pem, std::string *id) {
    // An empty pub_pem_ marks the pair as not set up yet, so the key is made and saved on the
    // first request for it only.
    if (pub_pem_.empty()) {
        if (!ensure_key()) {
            return false;
        }
        save();
    }
    *pem = pub_pem_;
    *id = id_;
    return true;
}

bool Standin::merchant_key(const std::string &merchant, std::string *pem, std::string *id) {
    auto it = merchant_keys_.find(merchant);
    if (it != merchant_keys_.end()) {
        // A known merchant keeps its key; add_key() is used here to work out the public PEM and
        // the id again.
        return add_key(it->second, pem, id);
    }
    std::string priv = fresh_key();
    if (priv.empty()) {
        return false;
    }
    bool ok = add_key(priv, pem, id);
    // Stored only once add_key() has accepted it, and saved at once so that the merchant gets the
    // same key after a restart.
    if (ok) {
        merchant_keys_[merchant] = priv;
        save();
    }
    OPENSSL_cleanse(priv.data(), priv.size());
    return ok;
}

// Two layers: the third part of e_id is an AES key encrypted with RSA-OAEP to the public key named
// by the second part, and value is Base64 of a 16-byte IV followed by the AES-256-CBC ciphertext.
// On failure why is set and plain is left untouched.
bool Standin::decrypt(const std::string &e_id, const std::string &value, std::string *plain,
                      std::string *why) {
    // For "FERROLATCH|ab12|QUJD", a is 10 and b is 15, so kid is the four characters from 11,
    // "ab12". Without a first bar b is npos as well, and the test below refuses the text.
    size_t a = e_id.find('|'), b = a == std::string::npos ? a : e_id.find('|', a + 1);
    if (e_id.compare(0, a, "FERROLATCH") != 0 || b == std::string::npos) {
        *why = "e_id is not FERROLATCH|id|key";
        return false;
    }
    std::string kid = e_id.substr(a + 1, b - a - 1);
    const std::string *priv = nullptr;
    // id_ is empty until the pair exists; without the test of pub_pem_, an e_id with an empty id
    // would match it.
    if (!pub_pem_.empty() && kid == id_) {
        priv = &priv_pem_;
    } else if (given_.count(kid) != 0) {
        priv = &given_[kid];
    } else {
        *why = "e_id names an unknown standin key";
        return false;
    }
    std::vector<unsigned char> wrapped, data;
    // 32 bytes is the least possible: the IV and one block, since CBC padding fills even an empty
    // field up to a whole block.
    if (!base64_decode(e_id.substr(b + 1), &wrapped) || !base64_decode(value, &data) || data.size() < 32 ||
        data.size() % 16 != 0) {
        *why = "not Base64 of the expected size";
        return false;
    }
    Pkey k = read_private(*priv);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(k.get(), nullptr);
    unsigned char key[512];
    // Goes in as the room available, enough for an RSA key of up to 4096 bits, and comes back as
    // the length of the data key, which must be 32 for AES-256.
    size_t klen = sizeof key;
    bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_decrypt(ctx, key, &klen, wrapped.data(), wrapped.size()) > 0 && klen == 32;
    EVP_PKEY_CTX_free(ctx);
    if (!ok) {
        OPENSSL_cleanse(key, sizeof key);
        *why = "the data key does not decrypt";
        return false;
    }
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    // One block more than the data, as EVP_DecryptUpdate asks for spare room in its output.
    std::vector<unsigned char> out(data.size() + 16);
    int n1 = 0, n2 = 0;
    ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, data.data()) > 0 &&
         EVP_DecryptUpdate(c, out.data(), &n1, data.data() + 16, static_cast<int>(data.size() - 16)) > 0 &&
         EVP_DecryptFinal_ex(c, out.data() + n1, &n2) > 0;
    EVP_CIPHER_CTX_free(c);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        *why = "a field does not decrypt";
        return false;
    }
    plain->assign(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n1 + n2));
    OPENSSL_cleanse(out.data(), out.size());
    return true;
}

// An empty string means that this e_id has not been accepted.
std::string Standin::accepted(const std::string &e_id) const {
    auto it = accepted_.find(e_id);
    return it == accepted_.end() ? std::string() : it->second;
}

void Standin::accept(const std::string &e_id, const std::string &ttid) {
    // emplace leaves an existing entry alone, so an e_id keeps the ttid it was first accepted
    // with.
    accepted_.emplace(e_id, ttid);
    save();
}

uint64_t Standin::take_ttid() {
    uint64_t n = next_ttid_++;
    // Written before the number is handed out.
    save();
    return n;
}

void Standin::reverse(const std::string &ttid) {
    reversed_.insert(ttid);
    save();
}

// Rewrites the whole state after each change; without a path the state lives in memory only. Keys
// still waiting in ahead_ are not written.
void Standin::save() {
    if (path_.empty()) {
        return;
    }
    Q_json_t *doc = Q_json_node_create(Q_JSON_OBJECT);
    // Left out while there is no key, because open() treats an entry that is present as a key to
    // be parsed.
    if (!priv_pem_.empty()) {
        Q_json_set_str(doc, "standin_private_key", priv_pem_.c_str());
    }
    Q_json_set_int(doc, "next_ttid", static_cast<int64_t>(next_ttid_));
    Q_json_t *acc = Q_json_node_create(Q_JSON_OBJECT);
    for (auto &kv : accepted_) {
        Q_json_set_str(acc, kv.first.c_str(), kv.second.c_str());
    }
    Q_json_set(doc, "accepted", acc);
    if (!merchant_keys_.empty()) {
        Q_json_t *keys = Q_json_node_create(Q_JSON_OBJECT);
        for (auto &kv : merchant_keys_) {
            Q_json_set_str(keys, kv.first.c_str(), kv.second.c_str());
        }
        Q_json_set(doc, "merchant_keys", keys);
    }
    Q_json_t *rev = Q_json_node_create(Q_JSON_ARRAY);
    for (auto &t : reversed_) {
        Q_json_append_str(rev, t.c_str());
    }
    Q_json_set(doc, "reversed", rev);
    // Written beside and renamed, so a crash never leaves half a state; it
    // holds the standin private key, so it is its owner's alone from the
    // first byte.
    Q_json_write_file(doc, path_.c_str(), Q_JSON_WRITE_PRIVATE);
    Q_json_destroy(doc);
}

} // namespace sim
