// Chip data: hex BER-TLV text read into a tag set of libtelvar (tag as
// upper-case hex to value as upper-case hex).  The set wipes its values when
// it goes, since chip data carry the account and track 2 data.
#ifndef PANVY_CHIP_TLV_H
#define PANVY_CHIP_TLV_H

#include <corlane/dict.h>

#include <memory>
#include <string>
#include <string_view>

namespace panvy {

class TagMap {
  public:
    // Blanks are ignored; EMV templates are opened.  False with the
    // parser's message.
    bool parse(std::string_view hex, std::string &err);
    // The value of a tag, empty when absent.
    std::string get(const char *tag) const;

  private:
    struct Deleter {
        void operator()(Q_hash_dict_t *d) const { Q_hash_dict_destroy(d); }
    };
    std::unique_ptr<Q_hash_dict_t, Deleter> set_;
};

inline bool parse_chip_tlv(std::string_view hex, TagMap &out, std::string &err) {
    return out.parse(hex, err);
}
inline std::string tag_value(const TagMap &m, const char *tag) {
    return m.get(tag);
}

} // namespace panvy

#endif
