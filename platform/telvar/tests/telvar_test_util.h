// Small helpers the telvar tests share.
#pragma once

#include <corlane/dict.h>

#include <cstdio>
#include <memory>
#include <string>

namespace telvar_test {

struct DictFree {
    void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
};
using Set = std::unique_ptr<Q_hash_dict_t, DictFree>;

// One tag, length and value in hex, from the tag and the value's hex.
inline std::string tlv(const std::string &tag, const std::string &value) {
    char len[3];
    snprintf(len, sizeof len, "%02X", static_cast<unsigned>(value.size() / 2));
    return tag + len + value;
}

} // namespace telvar_test
