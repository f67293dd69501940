// Reads arbitrary bytes as JSON; whatever reads must write and read back to
// the same text.
#include <corlane/json.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    unsigned flags = size > 0 && (data[0] & 1) != 0 ? Q_JSON_READ_COMMENTS | Q_JSON_READ_FIX_UTF8 : 0;
    char err[128];
    size_t line = 0, pos = 0;
    Q_json_t *j = Q_json_read(text, size, flags, err, sizeof err, &line, &pos);
    if (j == nullptr) {
        if (line == 0 || pos == 0) {
            std::abort(); // every read error has a place
        }
        return 0;
    }
    for (unsigned wflags : {0u, Q_JSON_WRITE_PRETTY}) {
        char *out = Q_json_write(j, wflags);
        Q_json_t *again = Q_json_read(out, std::strlen(out), 0, err, sizeof err, nullptr, nullptr);
        if (again == nullptr) {
            std::abort(); // our own output must always read
        }
        char *out2 = Q_json_write(again, wflags);
        if (std::strcmp(out, out2) != 0) {
            std::abort();
        }
        Q_free(out2);
        Q_free(out);
        Q_json_destroy(again);
    }
    if (Q_json_count(j) > 0) {
        Q_json_destroy(Q_json_take_from_parent(Q_json_at(j, 0)));
    }
    Q_json_destroy(j);
    return 0;
}
