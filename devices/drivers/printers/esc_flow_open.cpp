// The open flow ("Open printer"): reset the printer, stop the status it
// sends unasked, ask what it is, and find its model in the table.  Epson and
// Seiko printers answer GS I queries; a Star printer names itself in its
// firmware text.
#include "printers/esc_int.h"

#include <corlane/dict.h>
#include <corlane/parser.h>

#include <cstring>
#include <string>

namespace {

using qd::kit::add;
using qd::kit::machine;

using escd::D;
using escd::dev;
using escd::discard;

// Replies of a query text are at most this long.
constexpr size_t text_max = 63;

// The states every family's open may have; the GS I queries (Epson and
// Seiko) take the ids from 10 on, one pair each in the order they are asked,
// so the two families name those ids apart.
#define OPEN_STATES(S)                                                                                       \
    S(RESET, 1)                                                                                              \
    S(RESET_REPLY, 2)                                                                                        \
    S(DISABLE, 3)                                                                                            \
    S(DISABLE_REPLY, 4)                                                                                      \
    S(STAR_MANUF, 5)                                                                                         \
    S(STAR_FW, 6)                                                                                            \
    S(STAR_FW_REPLY, 7)                                                                                      \
    S(STAR_DISABLE, 8)                                                                                       \
    S(STAR_DISABLE_REPLY, 9)                                                                                 \
    S(SET_MODEL, 100)
// Epson has four query pairs, so its ids run from 10 to 17 and end well below SET_MODEL at 100. A
// further pair would take 18 and 19.
#define EPSON_OPEN_STATES(S)                                                                                 \
    OPEN_STATES(S)                                                                                           \
    S(SERIAL, 10)                                                                                            \
    S(SERIAL_REPLY, 11)                                                                                      \
    S(FIRMWARE, 12)                                                                                          \
    S(FIRMWARE_REPLY, 13)                                                                                    \
    S(MANUF, 14)                                                                                             \
    S(MANUF_REPLY, 15)                                                                                       \
    S(MODEL, 16)                                                                                             \
    S(MODEL_REPLY, 17)
// Seiko is not asked for a serial number, so every pair sits two lower than for Epson: FIRMWARE is
// 10 here and 12 there. Using the other family's enumerator would register a query under the wrong
// id.
#define SEIKO_OPEN_STATES(S)                                                                                 \
    OPEN_STATES(S)                                                                                           \
    S(FIRMWARE, 10)                                                                                          \
    S(FIRMWARE_REPLY, 11)                                                                                    \
    S(MANUF, 12)                                                                                             \
    S(MANUF_REPLY, 13)                                                                                       \
    S(MODEL, 14)                                                                                             \
    S(MODEL_REPLY, 15)
// All three lists include OPEN_STATES, so a shared state has the same number in each. That is why
// the code can use Open::RESET or Open::SET_MODEL whatever the family is.
Q_SM_STATES(Open, OPEN_STATES)
Q_SM_STATES(EpsonOpen, EPSON_OPEN_STATES)
Q_SM_STATES(SeikoOpen, SEIKO_OPEN_STATES)
#undef SEIKO_OPEN_STATES
#undef EPSON_OPEN_STATES
#undef OPEN_STATES

int reset(void *d, uint64_t *) {
    // This is ESC @, the ESC/POS command that initializes the printer.
    static const uint8_t cmd[] = {0x1B, 0x40};
    return esc_send_cmd(dev(d), cmd, sizeof cmd, "Reset printer settings");
}

int disable(void *d, uint64_t *) {
    // The array holds three commands back to back, of 3, 7 and 3 bytes. The one that is shared
    // with Seiko has to stay first, since the length alone selects what is sent.
    static const uint8_t epson[] = {0x1D, 0x61, 0x00, 0x1C, 0x28, 0x65, 0x02,
                                    0x00, 0x33, 0x00, 0x1D, 0x6A, 0x00};
    // Seiko printers take the first of the three.
    bool is_epson = D(d)->family == ESC_FAMILY_EPSON;
    // Epson gets all 13 bytes, any other family just the first 3.
    return esc_send_cmd(dev(d), epson, is_epson ? sizeof epson : 3, "Disable auto-status");
}

// ---- GS I queries (Epson, Seiko) ----

struct Query {
    // One row describes a whole question: the three bytes sent, the name shown for the step, and
    // where the answer is stored.
    const char *descr;
    uint8_t cmd[3];
    const char *key;  // in the device information
    const char *what; // in the log lines
};

// These values index the queries table, so both must keep the same order. Swapping two rows alone
// would store an answer under another query's key.
enum { Q_SERIAL, Q_FIRMWARE, Q_MANUF, Q_MODEL };

const Query queries[] = {
    {"Get serial number", {0x1D, 0x49, 0x44}, "serialnum", "serial number"},
    {"Get firmware version", {0x1D, 0x49, 0x41}, "device_fwver", "firmware version"},
    {"Get manufacturer", {0x1D, 0x49, 0x42}, "device_manuf", "manufacturer"},
    {"Get model", {0x1D, 0x49, 0x43}, "device_model", "model"},
};

// The row number is a template argument because a state function receives only the handle and the
// next id. Each instantiation is therefore a separate function bound to one row.
template <int N> int query(void *d, uint64_t *) {
    return esc_send_cmd(dev(d), queries[N].cmd, sizeof queries[N].cmd, queries[N].descr);
}

// The answer: 0x5F (Epson) or 0x02 (Seiko), the text, NUL.
template <int N> int query_reply(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // The first byte of the answer is the only difference between the families here, so one
    // function reads both.
    const uint8_t header = D(d)->family == ESC_FAMILY_SEIKO ? 0x02 : 0x5F;
    const uint8_t nul = 0x00;
    char text[text_max + 1] = "";
    // The text has no fixed length, so 0 is passed and the NUL trailer ends it. Any result other
    // than Q_SM_NEXT is handed on unchanged, which lets the state wait for more bytes or fail.
    int r = esc_read_msg(h, text, sizeof text, 0, &header, 1, &nul, 1);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // An empty answer does not stop the open; the key is just not written. Only the model matters
    // later: with no device_model text, set_model finds no row and ends the flow with an error.
    if (text[0] == '\0') {
        QD_dev_log(h, QD_LOG_INFO, "No %s returned from device", queries[N].what);
    } else {
        Q_hash_dict_insert(h->info, queries[N].key, text);
        QD_dev_log(h, QD_LOG_INFO, "Printer %s: %s", queries[N].what, text);
    }
    return Q_SM_NEXT;
}

// Registers the request and its reply as a pair for the same row N, so the two cannot get out of
// step. The ids are parameters because they differ between Epson and Seiko.
template <int N> void add_query(Q_state_machine_t *m, uint64_t ask, uint64_t reply) {
    add(m, ask, queries[N].descr, query<N>);
    add(m, reply, "Receive reply", query_reply<N>);
}

// ---- Star ----

const uint8_t star_fw_header[] = {0x1B, 0x23, 0x2A, 0x2C};
// The trailer is two bytes, so a reply has the form 1B 23 2A 2C, the text, 0A 00.
const uint8_t star_fw_trailer[] = {0x0A, 0x00};

// Nothing is sent in this step: belonging to the Star family already settles the manufacturer.
int star_manuf(void *d, uint64_t *) {
    QD_t *h = dev(d);
    Q_hash_dict_insert(h->info, "device_manuf", "Star Micronics");
    QD_dev_log(h, QD_LOG_INFO, "Device manufacturer: Star Micronics");
    return Q_SM_NEXT;
}

// The request shares its first three bytes with star_fw_header but has 0A where the reply has 2C,
// so the two can be told apart.
int star_fw(void *d, uint64_t *) {
    static const uint8_t cmd[] = {0x1B, 0x23, 0x2A, 0x0A, 0x00};
    return esc_send_cmd(dev(d), cmd, sizeof cmd, "Get firmware version");
}

// Whether a whole automatic-status block is buffered ahead of the firmware
// reply (the reply's own bytes are not looked at).
bool autostatus_ahead(QD_t *h) {
    const uint8_t *data = Q_parser_data(h->read_parser);
    size_t len = Q_parser_len(h->read_parser);
    // Cuts the searched range at the firmware reply: with its header at offset 9, only bytes 0 to
    // 8 are examined. Without a header the whole buffer is searched. Writing the bound as i plus
    // the header size avoids an unsigned underflow when fewer than four bytes are buffered.
    for (size_t i = 0; i + sizeof star_fw_header <= len; ++i) {
        if (std::memcmp(data + i, star_fw_header, sizeof star_fw_header) == 0) {
            len = i;
            break;
        }
    }
    size_t off = 0, block = 0;
    // Only the kind of block found counts here, so the offset and size that esc_star_block reports
    // are dropped.
    return esc_star_block(data, len, &off, &block) == ESC_STAR_BLOCK;
}

int star_fw_reply(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The look ahead has to come before esc_read_msg, which may take the bytes out of the buffer.
    // The finding is kept in driver_state rather than in a local because this state can return to
    // wait and be entered again, by which time the block may be gone.
    if (autostatus_ahead(h)) {
        Q_hash_multi_u64_insert_bool(h->driver_state, ESC_AUTOSTATUS_SEEN, true);
    }
    char text[text_max + 1] = "";
    int r = esc_read_msg(h, text, sizeof text, 0, star_fw_header, sizeof star_fw_header, star_fw_trailer,
                         sizeof star_fw_trailer);
    if (r != Q_SM_NEXT) {
        return r;
    }
    // A missing version is only logged here, but set_model matches Star printers by device_fwver,
    // so without that text the open fails there.
    if (text[0] == '\0') {
        QD_dev_log(h, QD_LOG_INFO, "No firmware version returned from device");
    } else {
        Q_hash_dict_insert(h->info, "device_fwver", text);
        QD_dev_log(h, QD_LOG_INFO, "Device firmware version: %s", text);
    }
    bool seen = false;
    // A missing flag leaves seen false. When it is set, the flow simply goes on to STAR_DISABLE.
    if (Q_hash_multi_u64_get_bool(h->driver_state, ESC_AUTOSTATUS_SEEN, &seen) && seen) {
        QD_dev_log(h, QD_LOG_INFO, "Found auto-status message; requesting disable");
        return Q_SM_NEXT;
    }
    // With no block seen there is nothing to turn off, so the flow jumps over STAR_DISABLE and
    // STAR_DISABLE_REPLY.
    QD_dev_log(h, QD_LOG_INFO, "No auto-status message found");
    *next = Open::SET_MODEL;
    return Q_SM_NEXT;
}

int star_disable(void *d, uint64_t *) {
    static const uint8_t cmd[] = {0x1B, 0x1E, 0x61, 0x00};
    return esc_send_cmd(dev(d), cmd, sizeof cmd, "Disable auto-status");
}

// ---- model ----

int set_model(void *d, uint64_t *) {
    QD_t *h = dev(d);
    QD_esc_data_t *dd = D(d);
    // For Star the text compared is the firmware version: one that starts with "S7" gives id 5,
    // the SP700.
    std::string text = escd::info(h, dd->family == ESC_FAMILY_STAR ? "device_fwver" : "device_model");
    const QD_esc_model_t *row = esc_find_model(dd->family, text.c_str());
    // This also catches a query that went unanswered, since escd::info then returns an empty text.
    if (row == nullptr) {
        esc_error(h, QD_RESULT_GENERICFAIL, "Could not determine printer model");
        return Q_SM_ERROR;
    }
    // From here on esc_caps reports the capabilities of this model, and the print flow picks its
    // mode step and trailer by the same id.
    dd->model = row->id;
    // The table's name replaces what the printer said, so "SII MP-B20" becomes "MP-B20". A Star
    // printer gets its device_model entry here.
    Q_hash_dict_insert(h->info, "device_model", row->name);
    QD_dev_log(h, QD_LOG_INFO, "Determined printer model as %s", row->name);
    // A row without a line length, as for the TSP100III, leaves the line_len entry as it was.
    if (row->line_len != nullptr) {
        Q_hash_dict_insert(h->info, "line_len", row->line_len);
        QD_dev_log(h, QD_LOG_DEBUG, "Setting recommended line length to %s characters", row->line_len);
    }
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *esc_flow_open(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return nullptr;
    }
    // The name function must belong to the family's own list, because ids from 10 on mean
    // different states for Epson and Seiko.
    Q_state_machine_t *m = machine("Open printer", d->family == ESC_FAMILY_EPSON   ? EpsonOpen::name
                                                   : d->family == ESC_FAMILY_SEIKO ? SeikoOpen::name
                                                                                   : Open::name);
    add(m, Open::RESET, "Reset printer settings", reset);
    add(m, Open::RESET_REPLY, "Receive reset", discard);
    switch (d->family) {
    case ESC_FAMILY_STAR:
        add(m, Open::STAR_MANUF, "Set manufacturer", star_manuf);
        add(m, Open::STAR_FW, "Get firmware version", star_fw);
        add(m, Open::STAR_FW_REPLY, "Receive firmware version", star_fw_reply);
        add(m, Open::STAR_DISABLE, "Disable auto-status", star_disable);
        add(m, Open::STAR_DISABLE_REPLY, "Receive disable", discard);
        break;
    case ESC_FAMILY_EPSON:
    case ESC_FAMILY_SEIKO:
        add(m, Open::DISABLE, "Disable auto-status", disable);
        add(m, Open::DISABLE_REPLY, "Receive disable", discard);
        if (d->family == ESC_FAMILY_EPSON) {
            add_query<Q_SERIAL>(m, EpsonOpen::SERIAL, EpsonOpen::SERIAL_REPLY);
            add_query<Q_FIRMWARE>(m, EpsonOpen::FIRMWARE, EpsonOpen::FIRMWARE_REPLY);
            add_query<Q_MANUF>(m, EpsonOpen::MANUF, EpsonOpen::MANUF_REPLY);
            add_query<Q_MODEL>(m, EpsonOpen::MODEL, EpsonOpen::MODEL_REPLY);
        } else {
            add_query<Q_FIRMWARE>(m, SeikoOpen::FIRMWARE, SeikoOpen::FIRMWARE_REPLY);
            add_query<Q_MANUF>(m, SeikoOpen::MANUF, SeikoOpen::MANUF_REPLY);
            add_query<Q_MODEL>(m, SeikoOpen::MODEL, SeikoOpen::MODEL_REPLY);
        }
        break;
    // A family outside the three would only be reset and then fail in set_model, as no table row
    // carries it.
    default:
        break;
    }
    // Added last, since every path ends here: Epson and Seiko after the model reply, Star after
    // the disable reply or by the jump from star_fw_reply.
    add(m, Open::SET_MODEL, "Set model", set_model);
    return m;
}

} // extern "C"
