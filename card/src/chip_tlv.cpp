/*
 * Strips blanks from hex text, has libtelvar parse it into a set the map owns, and answers tag
 * lookups from that set.
 */
#include "chip_tlv.h"

#include "text_util.h"

#include <telvar/tlv.h>

namespace panvy {

bool TagMap::parse(std::string_view hex, std::string &err) {
    // Dropped before parsing, so after a failure get() returns empty strings, not the previous
    // values.
    set_.reset();
    std::string clean;
    clean.reserve(hex.size());
    for (char c : hex) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            clean.push_back(c);
        }
    }
    char msg[256] = "";
    set_.reset(Q_tlv_parse_tlv(clean.c_str(), msg, sizeof msg, Q_TLV_PARSE_SECRET));
    wipe(clean);
    if (!set_) {
        err = msg;
        return false;
    }
    return true;
}

std::string TagMap::get(const char *tag) const {
    const char *v = set_ ? Q_tlv_tag_get_data_raw(set_.get(), tag) : nullptr;
    return v == nullptr ? std::string() : std::string(v);
}

} // namespace panvy
