// Feeds arbitrary bytes to the INI reader under every duplicate mode and
// option set chosen by the first byte; whatever parses is written, read back
// and merged, and must come back the same.
#include <corlane/common.h>
#include <corlane/ini.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    size_t len = size - 1;

    Q_ini_settings_t *s = Q_ini_settings_create();
    Q_ini_settings_set_dup_mode(s, mode & 3);
    Q_ini_settings_set_options(s, (mode >> 2) & 7);
    if ((mode & 0x20) != 0) {
        Q_ini_settings_set_quote(s, '"', '\\');
    }
    Q_ini_settings_set_limits(s, 1 << 20, 4096);

    char err[256];
    Q_ini_t *ini = Q_ini_read_str(s, text, len, err, sizeof err);
    if (ini == nullptr) {
        if (err[0] == '\0') {
            abort(); // a refusal always explains itself
        }
        Q_ini_settings_destroy(s);
        return 0;
    }
    // Unchanged records write back byte for byte.
    char *out = Q_ini_write_str(nullptr, ini, err, sizeof err);
    if (out == nullptr || std::strlen(out) != len || std::memcmp(out, text, len) != 0) {
        abort();
    }
    Q_free(out);

    // Change every key, re-read, and check the values survived.
    Q_ini_t *changed = Q_ini_duplicate(ini);
    Q_hash_dict_t *keys = Q_ini_list(changed, nullptr);
    for (size_t i = 0; i < Q_hash_dict_count(keys); ++i) {
        std::string v = std::string("\"x\" ") + Q_hash_dict_value_at(keys, i) + " ;#";
        Q_ini_set(changed, Q_hash_dict_key_at(keys, i), v.c_str());
    }
    Q_ini_set(changed, "fuzz/new", "\"quoted\"");
    Q_ini_t *merged = Q_ini_merge(changed, ini, ini);
    out = Q_ini_write_str(nullptr, merged, err, sizeof err);
    if (out != nullptr) {
        Q_ini_t *back = Q_ini_read_str(s, out, static_cast<size_t>(-1), err, sizeof err);
        if (back != nullptr) {
            for (size_t i = 0; i < Q_hash_dict_count(keys); ++i) {
                const char *want = Q_ini_get(changed, Q_hash_dict_key_at(keys, i));
                const char *got = Q_ini_get(back, Q_hash_dict_key_at(keys, i));
                if (want != nullptr && (got == nullptr || std::strcmp(want, got) != 0)) {
                    abort();
                }
            }
            Q_ini_destroy(back);
        }
        Q_free(out);
    }
    Q_hash_dict_destroy(keys);
    Q_ini_destroy(merged);
    Q_ini_destroy(changed);
    Q_ini_destroy(ini);
    Q_ini_settings_destroy(s);
    return 0;
}
