// Feeds arbitrary input to the TLV reader.  The first byte chooses how the
// rest is read: even as hex text, odd as binary data (hex-encoded first, and
// also walked object by object through a parser).  Whatever parses must write
// out and read back to the same text.
#include <telvar/tlv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check_round_trip(const char *hex, unsigned flags) {
    char err[128];
    Q_hash_dict_t *set = Q_tlv_parse_tlv(hex, err, sizeof err, flags);
    if (set == nullptr) {
        return;
    }
    char *out = Q_tlv_output_tlv(0, set, err, sizeof err);
    if (out == nullptr) {
        std::fprintf(stderr, "parsed set does not write out: %s\n", err);
        std::abort();
    }
    Q_hash_dict_t *again = Q_tlv_parse_tlv(out, err, sizeof err, flags);
    if (again == nullptr) {
        std::fprintf(stderr, "written text does not parse: %s\n", err);
        std::abort();
    }
    char *out2 = Q_tlv_output_tlv(0, again, err, sizeof err);
    if (out2 == nullptr || std::string(out) != out2) {
        std::fprintf(stderr, "round trip changed the data\n");
        std::abort();
    }
    Q_buf_t *dump = Q_buf_create(0);
    Q_tlv_dump_tags_hex(set, dump);
    Q_tlv_dump_tags_log(set, dump);
    Q_buf_destroy(dump);
    char *some = Q_tlv_output_tlv_pattern("9F26|71!|72!", set, err, sizeof err);
    Q_free(some);
    char *merged = Q_tlv_merge_tlv(hex, out, err, sizeof err);
    Q_free(merged);
    Q_free(out2);
    Q_free(out);
    Q_hash_dict_destroy(again);
    Q_hash_dict_destroy(set);
}

void walk(Q_parser_t *p, int depth) {
    char tag[16];
    while (Q_parser_t *value = Q_tlv_parser_read_tag(p, tag, sizeof tag)) {
        if (depth < 8 && Q_tlv_tag_is_constructed(tag)) {
            walk(value, depth + 1);
        }
        Q_parser_destroy(value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    bool binary = (data[0] & 1) != 0;
    ++data;
    --size;
    std::string hex;
    if (binary) {
        static const char digits[] = "0123456789ABCDEF";
        for (size_t i = 0; i < size; ++i) {
            hex += digits[data[i] >> 4];
            hex += digits[data[i] & 0x0F];
        }
        Q_parser_t *p = Q_parser_create_data(data, size);
        walk(p, 0);
        Q_parser_destroy(p);
    } else {
        hex.assign(reinterpret_cast<const char *>(data), size);
    }
    check_round_trip(hex.c_str(), 0);
    check_round_trip(hex.c_str(), Q_TLV_PARSE_KEEP_TEMPLATES | Q_TLV_PARSE_SECRET);
    return 0;
}
