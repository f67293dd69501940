// The link trace of the rba and upp types.  The bytes a terminal and the
// host exchange carry card data, PIN blocks, keys and stored credentials;
// whatever level a device log is set to, the trace shows none of them.
// Messages are known by their id: the bodies that are secrets as a whole
// are masked, a chip data set is masked item by item, and while credentials
// or a key package cross the link only the sizes are logged.  Card numbers
// anywhere else are masked by the framework's dump as on every link.
#include "rba/rba_int.h"

#include <telvar/tlv.h>

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace {

constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;

enum State : uint8_t { OUTSIDE, ID1, ID2, DOT, BODY, LRC };
enum Rule : uint8_t { SHOW, HIDE, TAGS };
enum ItemPart : uint8_t { HEAD, PREFIX, NAME, LENGTH, TYPE, DATA };

Rule rule_of(const char id[2]) {
    static const char *const hidden[] = {
        "21", // numeric entry: a keyed card's security code, a clear PIN
        "23", // card read: tracks, keyed account
        "87", // card read on On-Guard terminals
        "31", // PIN entry: the account asked with, the PIN block answered
        "80", // MAC generation: key and data
        "81", // MAC verification: key and data
    };
    for (const char *h : hidden) {
        if (id[0] == h[0] && id[1] == h[1]) {
            return HIDE;
        }
    }
    return id[0] == '3' && id[1] == '3' ? TAGS : SHOW;
}

// Card data among a chip data set's items: the tags the TLV library masks,
// and what the terminal adds beside them (cardholder name and its extension,
// expiry, and the masked and encrypted tracks, in their 'T' and 'D' forms).
bool secret_item(char prefix, const char *name, size_t len) {
    static const char *const more[] = {"5F20", "5F24", "9F0B", "FF1E", "FF1F", "FF21"};
    if (len >= sizeof QD_rba_trace_scan_t{}.name) {
        return true; // no tag is that long: shown as nothing
    }
    char tag[sizeof QD_rba_trace_scan_t{}.name + 1];
    std::memcpy(tag, name, len);
    tag[len] = '\0';
    for (const char *m : more) {
        if (std::strcmp(tag, m) == 0) {
            return true;
        }
    }
    return prefix == 'T' && Q_tlv_tag_is_sensitive(tag);
}

// One byte of a "33." body: the data of card-data items become '*'.
uint8_t tag_byte(QD_rba_trace_scan_t &s, uint8_t c) {
    if (c == RBA_FS) {
        s.item = PREFIX;
        return c;
    }
    switch (s.item) {
    case PREFIX:
        s.prefix = static_cast<char>(c);
        s.name_len = 0;
        s.item = NAME;
        return c;
    case NAME:
        if (c == ':') {
            s.secret = secret_item(s.prefix, s.name, s.name_len);
            s.item = LENGTH;
        } else if (s.name_len < sizeof s.name) {
            s.name[s.name_len++] = static_cast<char>(c);
        } else {
            s.name_len = sizeof s.name; // too long for a tag
        }
        return c;
    case LENGTH:
        if (c == ':') {
            s.item = TYPE;
        }
        return c;
    case TYPE:
        s.item = DATA;
        return c;
    case DATA:
        return s.secret ? '*' : c;
    default:
        return c;
    }
}

} // namespace

extern "C" {

void QD_dev_rba_trace_mask(QD_rba_trace_scan_t *scan, uint8_t *data, size_t len) {
    if (scan == nullptr || data == nullptr) {
        return;
    }
    QD_rba_trace_scan_t &s = *scan;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t c = data[i];
        if (c == STX) {
            // Upload data is escaped, so this only ever starts a frame.
            s = QD_rba_trace_scan_t{};
            s.state = ID1;
            continue;
        }
        switch (s.state) {
        case ID1:
        case ID2:
            if (c < '0' || c > '9') {
                s.state = OUTSIDE;
                break;
            }
            s.id[s.state == ID1 ? 0 : 1] = static_cast<char>(c);
            s.state = s.state == ID1 ? ID2 : DOT;
            break;
        case DOT:
            s.rule = rule_of(s.id);
            s.item = HEAD;
            s.state = BODY;
            break;
        case BODY:
            if (c == ETX) {
                s.state = LRC;
            } else if (s.rule == HIDE) {
                data[i] = c == RBA_FS || c == RBA_GS ? c : '*';
            } else if (s.rule == TAGS) {
                data[i] = tag_byte(s, c);
            }
            break;
        case LRC:
            s.state = OUTSIDE;
            break;
        default:
            break;
        }
    }
}

void QD_dev_rba_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || (type != 1 && type != 2)) {
        QD_trace_io(h, type, data, len);
        return;
    }
    const char *dir = type == 1 ? "READ:" : "WRITE:";
    QD_rba_t *d = h->freeing ? nullptr : QD_dev_rba_data(h);
    if (d == nullptr) {
        QD_dev_log(h, QD_LOG_IO, "%s %zu bytes (not shown)", dir, len);
        return;
    }
    std::vector<uint8_t> shown;
    if (data != nullptr) {
        shown.assign(data, data + len);
    }
    // Always scanned, so the place in the frames holds when a hidden
    // exchange ends in the middle of one.
    QD_dev_rba_trace_mask(&d->trace_scan[type - 1], shown.data(), shown.size());
    if (const char *what = d->hide_io.load(); what != nullptr) {
        QD_dev_log(h, QD_LOG_IO, "%s %zu bytes (%s, not shown)", dir, len, what);
    } else {
        QD_trace_io(h, type, data != nullptr ? shown.data() : nullptr, len);
    }
    OPENSSL_cleanse(shown.data(), shown.size());
}

} // extern "C"
