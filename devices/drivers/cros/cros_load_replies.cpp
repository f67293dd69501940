// The CROS load commands and the parts of their replies the load reads:
// every reply is a list of BER-TLV objects with a status byte (DE) and, for
// a write, a status per tag.
#include "cros/cros_load_int.h"

#include <corlane/sm.h>
#include <telvar/tlv.h>

#include <string>
#include <utility>
#include <vector>

namespace qd::cros::load {

namespace {

// The top-level TLVs of a reply, in order (tag, value bytes).
std::vector<std::pair<std::string, std::string>> items(const std::string &bytes) {
    return qd::cros::tlv_items(bytes);
}

// The value of the first object tag at the top of a reply, or false.
bool first(const std::string &reply, const char *tag, std::string *value) {
    // Stops at the first match, unlike field, where a later object with the same tag replaces an
    // earlier one.
    for (auto &[t, v] : items(reply)) {
        if (t == tag) {
            *value = v;
            return true;
        }
    }
    return false;
}

// Copies the bytes out and then destroys the parser, so a caller must not use it afterwards. A
// NULL parser gives empty bytes.
std::string bytes_of(Q_parser_t *p) {
    std::string s =
        p != nullptr ? std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p)) : "";
    Q_parser_destroy(p);
    return s;
}

const char *tag_status_text(int s) {
    // The position in the table is the status code. Code 0 has no text because log_statuses does
    // not print it.
    static const char *const texts[] = {"",
                                        "tag not found",
                                        "length incorrect",
                                        "tlv incorrect",
                                        "bootloader doesn't support",
                                        "tag not allowed to change",
                                        "unknown",
                                        "tag not written correctly",
                                        "invalid value"};
    // Codes come straight from a reply byte and may go up to 255, so those past the table are
    // caught here.
    return s >= 0 && s <= 8 ? texts[s] : "unknown";
}

} // namespace

// Goes down one tag of the path at a time. For FF8241 then FF8242, it starts with the top list,
// then holds the contents of each FF8241, then those of each FF8242 inside them. Without a match
// the result is empty.
std::vector<Tlvs> objects(const std::string &reply, std::initializer_list<const char *> path) {
    std::vector<Tlvs> level{items(reply)};
    for (const char *want : path) {
        std::vector<Tlvs> found;
        for (const Tlvs &list : level) {
            for (auto &[tag, v] : list) {
                if (tag == want) {
                    found.push_back(items(v));
                }
            }
        }
        level = std::move(found);
    }
    return level;
}

namespace {

// Whether bytes are a well-formed TLV list; the TLV library's message in
// *err when not.
bool well_formed(const std::string &bytes, std::string *err) {
    char msg[128] = "";
    // The TLV library takes hex text, hence the conversion. Only whether it parses matters here,
    // so the resulting set is dropped at once.
    Q_hash_dict_t *set = Q_tlv_parse_tlv(hex(bytes).c_str(), msg, sizeof msg, Q_TLV_PARSE_KEEP_TEMPLATES);
    if (set == nullptr) {
        *err = msg[0] != '\0' ? msg : "malformed TLV data";
        return false;
    }
    Q_hash_dict_destroy(set);
    return true;
}

} // namespace

bool objects_strict(const std::string &reply, std::initializer_list<const char *> path,
                    std::vector<Tlvs> *out, std::string *err) {
    // The check comes before items splits the bytes, as a list that breaks off must be reported
    // and not read in part.
    if (!well_formed(reply, err)) {
        return false;
    }
    std::vector<Tlvs> level{items(reply)};
    for (const char *want : path) {
        std::vector<Tlvs> found;
        for (const Tlvs &list : level) {
            for (auto &[tag, v] : list) {
                if (tag != want) {
                    continue;
                }
                // Only values on the path are opened and checked; objects with other tags are
                // passed over. A failure returns before *out is touched.
                if (!well_formed(v, err)) {
                    return false;
                }
                found.push_back(items(v));
            }
        }
        level = std::move(found);
    }
    *out = std::move(level);
    return true;
}

std::string field(const Tlvs &list, const char *tag) {
    std::string out;
    for (auto &[t, v] : list) {
        if (t == tag) {
            out = v;
        }
    }
    return out;
}

int status_of(const std::string &reply) {
    std::string v;
    // The cast keeps a status of 0x80 or more positive, so F0 is 240. A missing or empty status
    // becomes 1, which callers testing for non-zero take as a failure.
    return first(reply, "DE", &v) && !v.empty() ? static_cast<uint8_t>(v[0]) : 1;
}

void log_statuses(QD_t *h, const std::string &reply, const char *list_tag, int level) {
    for (const Tlvs &list : objects(reply, {list_tag})) {
        for (auto &[inner, s] : list) {
            // A tag listed without a status byte is reported as "unknown", code 6, rather than
            // passing as a success.
            int code = s.empty() ? 6 : static_cast<uint8_t>(s[0]);
            if (code != 0) {
                QD_dev_log(h, level, "%s status: %s", inner.c_str(), tag_status_text(code));
            }
        }
    }
}

// Uses the first matching template and ignores later ones. The inner loop only logs; the set
// returned is parsed from the template's bytes, belongs to the caller, and is NULL if they do not
// parse.
Q_hash_dict_t *settings_of(QD_t *h, const std::string &reply, const char *title) {
    for (auto &[tag, v] : items(reply)) {
        if (tag == "E3" || tag == "FF8240") {
            std::string x = hex(v);
            QD_dev_log(h, QD_LOG_DEBUG, "%s", title);
            for (auto &[inner, value] : items(v)) {
                QD_dev_log(h, QD_LOG_DEBUG, "  %s (len=%d): %s", inner.c_str(),
                           static_cast<int>(value.size()), hex(value).c_str());
            }
            return Q_tlv_parse_tlv(x.c_str(), nullptr, 0, 0);
        }
    }
    return nullptr;
}

int send_load(QD_t *h, uint64_t *next, uint32_t cmd, const std::string &body, uint64_t ms, const char *name) {
    // Set before sending, so that a cancel arriving while the reply is awaited already refers to
    // this command.
    QD_cros_set_cancel_cmd(h, cmd);
    return QD_cros_send(h, next, cmd, body.data(), body.size(), ms, name);
}

int receive_load(QD_t *h, uint64_t *next, uint32_t cmd, const char *name, std::string *out) {
    Q_parser_t *p = nullptr;
    int r = QD_cros_receive_expected(h, next, cmd, &p, name);
    // The parser is turned into bytes and freed only when a reply has arrived. With other results
    // out stays unchanged, and the caller hands the result back to its machine.
    if (r == Q_SM_NEXT) {
        *out = bytes_of(p);
    }
    return r;
}

} // namespace qd::cros::load
