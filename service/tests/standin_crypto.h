// Reading stored standin fields back the way the payment server does: the
// data key out of an "e_id" value (RSA-OAEP with the server's private key)
// and a field's Base64(IV || AES-256-CBC) value with that key.
#ifndef ORDANEL_TESTS_STANDIN_CRYPTO_H
#define ORDANEL_TESTS_STANDIN_CRYPTO_H

#include <corlane/codec.h>
#include <corlane/common.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <string>

namespace standin_crypto {

inline std::string unb64(const std::string &text) {
    size_t len = 0;
    void *raw = Q_bincodec_decode_alloc(0, text.data(), text.size(), &len);
    std::string out = raw != nullptr ? std::string(static_cast<char *>(raw), len) : "";
    Q_free(raw);
    return out;
}

/* The data key of an "e_id" value ("<type>|<key id>|<wrapped key>"), or ""
 * when it does not unwrap with key. */
inline std::string unwrap(EVP_PKEY *key, const std::string &e_id) {
    size_t bar1 = e_id.find('|');
    size_t bar2 = bar1 == std::string::npos ? std::string::npos : e_id.find('|', bar1 + 1);
    if (bar2 == std::string::npos) {
        return "";
    }
    std::string wrapped = unb64(e_id.substr(bar2 + 1));
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    EVP_PKEY_decrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    size_t outlen = 512;
    std::string out(outlen, '\0');
    int ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outlen,
                              reinterpret_cast<const unsigned char *>(wrapped.data()), wrapped.size());
    EVP_PKEY_CTX_free(ctx);
    out.resize(ok > 0 ? outlen : 0);
    return out;
}

/* A field's clear value, or "<bad>". */
inline std::string aes_decrypt(const std::string &key, const std::string &b64) {
    std::string raw = unb64(b64);
    if (raw.size() < 32 || key.size() != 32) {
        return "<bad>";
    }
    std::string out(raw.size(), '\0');
    int l1 = 0;
    int l2 = 0;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    const auto *k = reinterpret_cast<const unsigned char *>(key.data());
    const auto *iv = reinterpret_cast<const unsigned char *>(raw.data());
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, k, iv) == 1 &&
              EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &l1, iv + 16,
                                static_cast<int>(raw.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? out.substr(0, static_cast<size_t>(l1 + l2)) : "<bad>";
}

} // namespace standin_crypto

#endif
