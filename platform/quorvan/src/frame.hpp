// Inside view of the frame codec, shared by the connection code.
#ifndef QUORVAN_FRAME_HPP
#define QUORVAN_FRAME_HPP

#include <corlane/dict.h>

#include <string>

namespace quorvan {

// Reads a key/value body into out; false with a reason on a malformed body.
bool parse_pairs(const char *s, size_t n, Q_hash_dict_t *out, std::string *error);
int body_type(const char *s, size_t n);
bool key_ok(const char *key);
bool value_ok(const char *v, size_t len);
bool id_ok(const char *id, size_t len);
// Frame building steps: STX id FS, one pair line, ETX.
void frame_open(std::string &out, const char *id, size_t id_len);
void append_pair(std::string &out, const char *key, const char *v, size_t len);
void frame_close(std::string &out);

} // namespace quorvan

#endif
