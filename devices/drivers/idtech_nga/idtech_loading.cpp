// EMV load data of the NGA readers: what both drivers read back of the
// terminal data a reader holds.
#include "idtech_nga/idtech_nga.h"

#include <corlane/common.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cstring>
#include <string>

extern "C" {

QD_API bool QD_idtech_get_loadid_from_terminal_tags(QD_t *md, Q_parser_t *tlvs, char **loadid) {
    if (md == nullptr || tlvs == nullptr || loadid == nullptr) {
        QD_idtech_log_error(md, QD_RESULT_INVALIDUSE,
                            "NULL params passed to get_loadid_from_terminal_tags()");
        return false;
    }
    *loadid = nullptr;
    while (!Q_parser_is_empty(tlvs)) {
        char tag[16] = "";
        Q_parser_t *value = Q_tlv_parser_read_tag(tlvs, tag, sizeof tag);
        if (value == nullptr) {
            if (Q_parser_is_empty(tlvs)) {
                break; // only padding was left
            }
            QD_idtech_log_error(md, QD_RESULT_GENERICFAIL, "get loadid failed: couldn't read TLV tag");
            return false;
        }
        if (std::strncmp(tag, "9F4E", 4) != 0) {
            Q_parser_destroy(value);
            continue;
        }
        std::string text(reinterpret_cast<const char *>(Q_parser_data(value)), Q_parser_len(value));
        Q_parser_destroy(value);
        bool printable = !text.empty();
        for (unsigned char c : text) {
            printable = printable && c >= 0x20 && c < 0x7F;
        }
        if (printable) {
            *loadid = Q_strdup_printf("%s", text.c_str());
        }
        return true;
    }
    return true;
}

} // extern "C"
