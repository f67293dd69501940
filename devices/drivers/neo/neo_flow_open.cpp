// The NEO device-management flows: open (identify the reader and fill the
// device information), ping (heartbeat, and after a reboot), remove card
// (ask until the card has left), and the EMV cancel the open runs first to
// drop whatever transaction the reader still holds.
#include "neo/neo_int.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The states of the open machine and of its sub-machines (one numbering).
#define NEO_OPEN_STATES(S)                                                                                   \
    S(RESET_EMV_STATUS, 1)                                                                                   \
    S(PRODUCT_REQUEST, 2)                                                                                    \
    S(PRODUCT_REPLY, 3)                                                                                      \
    S(STATIC_PARAMS, 4)                                                                                      \
    S(FIRMWARE_REQUEST, 5)                                                                                   \
    S(FIRMWARE_REPLY, 6)                                                                                     \
    S(SERIAL_REQUEST, 7)                                                                                     \
    S(SERIAL_REPLY, 8)                                                                                       \
    S(KERNEL_TYPE, 9)                                                                                        \
    S(KERNEL_TYPE_REQUEST, 10)                                                                               \
    S(KERNEL_TYPE_REPLY, 11)                                                                                 \
    S(KERNEL_TYPE_SET, 12)                                                                                   \
    S(KERNEL_TYPE_SET_REPLY, 13)                                                                             \
    S(KERNEL_VERSION, 14)                                                                                    \
    S(KERNVER_REQUEST, 15)                                                                                   \
    S(KERNVER_REPLY, 16)                                                                                     \
    S(LOAD_ID, 17)                                                                                           \
    S(LOADID_REQUEST, 18)                                                                                    \
    S(LOADID_REPLY, 19)                                                                                      \
    S(KEY_INFO, 20)                                                                                          \
    S(KEYS_REQUEST, 21)                                                                                      \
    S(KEYS_REPLY, 22)                                                                                        \
    S(KSN_REQUEST, 23)                                                                                       \
    S(KSN_REPLY, 24)                                                                                         \
    S(KEYINFO_REQUEST, 25)                                                                                   \
    S(KEYINFO_REPLY, 26)                                                                                     \
    S(BATTERY_LEVEL, 27)                                                                                     \
    S(BATTERY_REQUEST, 28)                                                                                   \
    S(BATTERY_REPLY, 29)
// The numbers identify states and do not give the order of the flow: neo_flow_open adds
// KERNEL_TYPE (9) and its steps between PRODUCT_REPLY (3) and STATIC_PARAMS (4). Parent and
// sub-machine states share this one table, so a number must stay unique across all of them.
Q_SM_STATES(neo_open, NEO_OPEN_STATES)
#undef NEO_OPEN_STATES

// The states of the remove-card machine.
#define NEO_REMOVE_CARD_STATES(S) S(CHECK, 1) S(PAUSE, 2) S(REQUEST, 3) S(REPLY, 4)
Q_SM_STATES(neo_remove_card, NEO_REMOVE_CARD_STATES)
#undef NEO_REMOVE_CARD_STATES

// The states of the EMV cancel machine.
#define NEO_EMV_CANCEL_STATES(S) S(REQUEST, 1) S(REPLY, 2)
Q_SM_STATES(neo_emv_cancel, NEO_EMV_CANCEL_STATES)
#undef NEO_EMV_CANCEL_STATES

// The states of the ping machine.
#define NEO_PING_STATES(S) S(REQUEST, 1) S(REPLY, 2)
Q_SM_STATES(neo_ping, NEO_PING_STATES)
#undef NEO_PING_STATES

using qd::kit::add_coded;
using qd::kit::add_sub_coded;
using qd::kit::machine;
using qd::neo::data;
using qd::neo::dev;

// There is one operation timer per device, so the limit covers a single request and its reply, not
// a whole flow. The request handlers start it just before they send, and receive() stops it.
void start_timer(QD_t *h, uint64_t ms = NEO_TIMEOUT_DEFAULT) {
    Q_event_timer_start(h->op_timer, ms);
}

// Reads one reply as a "Receive" state does: waits while none is there,
// stops the operation timer otherwise.  Q_SM_NEXT with *payload (freed by
// the caller) or the status to answer.
int receive(QD_t *h, uint8_t expected, Q_parser_t **payload, const char *what) {
    // The expected byte is the high byte of the command that was sent: 0x0901 is answered under
    // 0x09, and 0x6017 and 0x6018 both under 0x60. A changed command group must therefore be
    // changed in the matching reply handler too.
    int r = neo_receive_strict(h, expected, payload, what);
    if (r != Q_SM_WAIT) {
        // A failed receive stops the timer as well, so it cannot fire after the exchange is over.
        // During a wait it keeps running, and the limit still counts from the request.
        Q_event_timer_stop(h->op_timer);
    }
    return r;
}

// Strips white space and NUL bytes from both ends and leaves inner ones alone: " 1.02\r\n\0"
// becomes "1.02". Text made only of such bytes gives an empty string, which firmware_reply tests
// for.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    // The cast matters because isspace is undefined for negative values, which a plain char can
    // hold for bytes of 0x80 and above.
    while (a < b && (std::isspace(static_cast<unsigned char>(s[a])) || s[a] == '\0')) {
        ++a;
    }
    while (b > a && (std::isspace(static_cast<unsigned char>(s[b - 1])) || s[b - 1] == '\0')) {
        --b;
    }
    return s.substr(a, b - a);
}

// The value is handed over as a C string, so whatever follows an embedded NUL is not stored. The
// entries in h->info outlive a single state: serial_reply and keyinfo_reply read back what was
// written earlier.
void info_set(QD_t *h, const char *key, const std::string &value) {
    Q_hash_dict_insert(h->info, key, value.c_str());
}

// ---- EMV cancel ----

int cancel_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // The entry is dropped before the request goes out, so it is gone even when the cancel itself
    // fails.
    Q_hash_dict_remove(h->info, "icc");
    start_timer(h);
    return neo_send_request(h, 0x0501, "cancel");
}

int cancel_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x05, &p.p, "cancel");
    // The in-EMV mark is cleared only once the reader has answered the cancel. On an error it
    // stays, since the reader may still hold the transaction.
    if (r == Q_SM_NEXT) {
        Q_hash_multi_u64_remove(h->driver_state, NEO_KEY_IN_EMV);
    }
    return r;
}

// ---- open ----

int product_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0x0901, "get product type");
}

// Works out which reader is attached and stores its model and protocol in the driver data. The
// later states choose their commands, text markers and preconditions from these two values, so
// this reply has to be handled before them.
int product_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x09, &p.p, "get product type");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get product type: response was empty");
        return Q_SM_ERROR;
    }
    Q_hash_dict_t *sd = nullptr, *pd = nullptr;
    char err[256] = "";
    if (!neo_tlv_read_tlvs(h, p.data(), p.len(), &sd, &pd, err, sizeof err)) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to read product type TLV data: %s", err);
        return Q_SM_ERROR;
    }
    // The two dictionaries are owned from here on, so each return below frees them. The code
    // pointer taken next points into one of them and is valid only while they live.
    std::unique_ptr<Q_hash_dict_t, void (*)(Q_hash_dict_t *)> s(sd, Q_hash_dict_destroy),
        pr(pd, Q_hash_dict_destroy);
    // DFEE60 is looked up in the second dictionary and wins; DF60 from the first is used only when
    // it is absent.
    const char *code = Q_hash_dict_get(pd, "DFEE60");
    if (code == nullptr) {
        code = Q_hash_dict_get(sd, "DF60");
    }
    if (code == nullptr) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Missing product type data (tag DFEE60/DF60)");
        return Q_SM_ERROR;
    }
    uint8_t bytes[3] = {};
    size_t n = 0;
    // The value must be exactly six hex digits, which fill the three bytes: "0A1B2C" becomes 0x0A,
    // 0x1B, 0x2C. The length is tested first, so a longer value is refused before it is decoded.
    if (std::strlen(code) != 6 || !Q_bincodec_decode(Q_BINCODEC_HEX, code, 6, bytes, sizeof bytes, &n) ||
        n != 3) {
        neo_log_error(h, QD_RESULT_GENERICFAIL, "Failed to decode product type data");
        return Q_SM_ERROR;
    }
    uint32_t model = 0;
    const char *name = nullptr;
    if (!neo_product_find(bytes, &model, &name)) {
        neo_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unknown model");
        return Q_SM_ERROR;
    }
    // Model, protocol and the device_model entry are written before the support check below, so
    // they stay set even when the open then ends as unsupported.
    neo_data_t &d = data(h);
    d.model = model;
    d.protocol = neo_model_to_protocol(model);
    QD_dev_log(h, QD_LOG_DEBUG, "Device found: %s", name);
    info_set(h, "device_model", neo_model_to_string(d.model));
    QD_dev_log(h, QD_LOG_DEBUG, "Marking device model: %s", neo_model_to_string(d.model));
    QD_dev_log(h, QD_LOG_DEBUG, "Marking device protocol: %s", neo_protocol_to_string(d.protocol));
    // A product can be found in the table and still be refused here, when it has no model or its
    // model maps to no protocol.
    if (d.model == NEO_MODEL_NONE || d.protocol == NEO_PROTO_NONE) {
        neo_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model");
        return Q_SM_ERROR;
    }
    return Q_SM_NEXT;
}

// Gate of the kernel type sub-flow: it holds for NEO2 readers other than the VP3350BT. It reads
// what product_reply stored and is meaningless before that.
bool kernel_type_pre(void *arg, int *, uint64_t *) {
    neo_data_t &d = data(dev(arg));
    return d.model != NEO_MODEL_VP3350BT && d.protocol == NEO_PROTO_NEO2;
}

int kernel_type_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0x6017, "get kernel type");
}

// Decides whether the set step is needed. Q_SM_DONE ends the sub-flow and so passes over the set
// request, while Q_SM_NEXT goes on to it.
int kernel_type_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x60, &p.p, "get kernel type");
    if (r == Q_SM_WAIT) {
        return r;
    }
    if (r == Q_SM_ERROR) {
        // Readers that do not know the query refuse it: not a failure.
        h->result = QD_RESULT_SUCCESS;
        // The error text goes together with the result code; otherwise an open that later succeeds
        // would still carry the message of this query.
        Q_hash_dict_remove(qd::result_dict(h), "error");
        return Q_SM_DONE;
    }
    // Exactly one byte is accepted. 0x01 ends the sub-flow, 0x00 leads to kernel_type_set, and
    // another value, such as 0x02, fails the open as unsupported.
    if (p.len() != 1) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Invalid kernel type response");
        return Q_SM_ERROR;
    }
    if (p.data()[0] == 0x01) {
        QD_dev_log(h, QD_LOG_DEBUG, "Using correct kernel");
        return Q_SM_DONE;
    }
    if (p.data()[0] == 0x00) {
        QD_dev_log(h, QD_LOG_WARN, "Using wrong kernel type, correcting issue now");
        return Q_SM_NEXT;
    }
    neo_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "Invalid kernel type");
    return Q_SM_ERROR;
}

// Sends the value 0x01, the same one that kernel_type_reply takes as the correct kernel, so the
// next open finds nothing to set.
int kernel_type_set(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    const uint8_t one = 0x01;
    start_timer(h);
    return neo_send(h, 0x6018, &one, 1, "set kernel type");
}

// The content of the answer is not looked at: an accepted reply is enough, and the kernel type is
// not asked for again.
int kernel_type_set_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    return receive(h, 0x60, &p.p, "set kernel type");
}

// Sends nothing to the reader. The application name is derived from the protocol, so the product
// reply must have been handled already.
int static_params(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    const char *app = neo_protocol_to_string(data(h).protocol);
    info_set(h, "device_manuf", "ID Tech");
    info_set(h, "device_app", app);
    QD_dev_log(h, QD_LOG_DEBUG, "Device manufacturer: ID Tech");
    QD_dev_log(h, QD_LOG_DEBUG, "Device application: %s", app);
    return Q_SM_NEXT;
}

int firmware_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0x2900, "get firmware version");
}

// The text after marker, or all of it when the marker is not there.
std::string after(const std::string &text, const char *marker) {
    // The first occurrence of the marker counts. With "FW v", the text "Reader FW v1.02" gives
    // "1.02", while "1.02" comes back whole, so a reply without the marker still yields a version.
    size_t at = text.find(marker);
    return at == std::string::npos ? text : text.substr(at + std::strlen(marker));
}

// Extracts the version, stores it, and then holds it against the minimum for the model. A reader
// below the minimum fails the open.
int firmware_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x29, &p.p, "get firmware version");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get firmware version: no response");
        return Q_SM_ERROR;
    }
    neo_data_t &d = data(h);
    // The marker depends on the protocol, and "AR " serves whatever is neither NEO1 nor NEO2. A
    // wrong choice would leave the marker inside the version that is compared below.
    const char *prefix = d.protocol == NEO_PROTO_NEO1   ? "NEO v"
                         : d.protocol == NEO_PROTO_NEO2 ? "FW v"
                                                        : "AR ";
    std::string version = trim(after(p.text(), prefix));
    // A reply can have bytes and still hold no version: "NEO v" followed by blanks or NULs is
    // reduced to nothing by after() and trim().
    if (version.empty()) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to receive firmware version from device");
        return Q_SM_ERROR;
    }
    // One string fills both the firmware and the application version. Both are stored before the
    // minimum check, so the installed version can still be read after a refusal.
    info_set(h, "device_fwver", version);
    info_set(h, "device_appver", version);
    QD_dev_log(h, QD_LOG_DEBUG, "Device firmware: %s", version.c_str());
    QD_dev_log(h, QD_LOG_DEBUG, "Device application version: %s", version.c_str());
    const char *minimum = neo_min_firmware(d.model);
    // A model without a minimum is accepted with whatever version it reports.
    if (minimum == nullptr) {
        QD_dev_log(h, QD_LOG_DEBUG, "No minimum version specified for %s", neo_model_to_string(d.model));
        return Q_SM_NEXT;
    }
    if (!neo_firmware_ok(version.c_str(), minimum)) {
        neo_log_error(h, QD_RESULT_VERSIONNOTSUPPORTED, "Must use firmware %s or higher but %s installed",
                      minimum, version.c_str());
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_DEBUG, "Firmware check passed");
    return Q_SM_NEXT;
}

int serial_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0x1201, "get serial number");
}

// Stores the serial number and detects that another reader has been attached since the last one
// was recorded in h->info.
int serial_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x12, &p.p, "get serial number");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get serial number: response was empty");
        return Q_SM_ERROR;
    }
    std::string serial = trim(p.text());
    const char *old = Q_hash_dict_get(h->info, "serialnum");
    // No stored number, or an empty one, means a first open and not a swap. Case is ignored, so
    // "80t123" and "80T123" are the same reader.
    bool swapped = old != nullptr && *old != '\0' && neo_lower(old) != neo_lower(serial);
    if (swapped) {
        // The old pointer comes from h->info, so it has to be used before info_set below writes
        // over the same key.
        Q_hash_dict_insert(qd::result_dict(h), "serialnum_previous", old);
        neo_log_error(h, QD_RESULT_DEVICE_SWAPPED, "Device swapped");
    }
    // The new reader's number is kept either way, so the next open passes.
    info_set(h, "serialnum", serial);
    Q_hash_dict_insert(qd::result_dict(h), "serialnum", serial.c_str());
    QD_dev_log(h, QD_LOG_DEBUG, "Device serial number: %s\n", serial.c_str());
    // The swap is answered only after the new number is in both dictionaries, so the caller of the
    // failed open gets the previous and the current number.
    return swapped ? Q_SM_ERROR : Q_SM_NEXT;
}

int kernver_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    // AR3 readers use another sub-command, but both share the high byte 0x29, so kernver_reply
    // needs no case of its own.
    return neo_send_request(h, data(h).protocol == NEO_PROTO_AR3 ? 0x2906 : 0x2907,
                            "get EMV L2 kernel version");
}

int kernver_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x29, &p.p, "get EMV L2 kernel version");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        neo_log_error(h, QD_RESULT_DEVICE_ERROR, "Failed to get EMV L2 kernel version: response was empty");
        return Q_SM_ERROR;
    }
    // Keeps what follows " L2 V": "EMV L2 V1.10" is stored as "1.10". Without the marker the whole
    // trimmed reply is stored.
    std::string v = trim(after(p.text(), " L2 V"));
    info_set(h, "device_kernver", v);
    QD_dev_log(h, QD_LOG_DEBUG, "Device kernel version: %s", v.c_str());
    return Q_SM_NEXT;
}

int loadid_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    // Refused before the timer is started, so no timer is left running for a request that was
    // never sent.
    if (data(h).model == NEO_MODEL_VP8800) {
        neo_log_error(h, QD_RESULT_DEVICE_UNSUPPORTED, "VP8800 not supported yet");
        return Q_SM_ERROR;
    }
    start_timer(h);
    return neo_send_request(h, 0x6004, "get load id");
}

// The load ID is optional. An empty reply or unreadable records are only logged and the open goes
// on; an error from the receive itself still ends it.
int loadid_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = neo_receive(h, 0x60, nullptr, nullptr, &p.p, "get load id");
    if (r == Q_SM_WAIT) {
        return r;
    }
    // This handler calls neo_receive directly and not receive(), so it must stop the timer itself
    // once the wait is over.
    Q_event_timer_stop(h->op_timer);
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        QD_dev_log(h, QD_LOG_DEBUG, "Failed to get load ID: no records");
        return Q_SM_NEXT;
    }
    char err[256] = "";
    // The records start after two leading bytes. The skip is capped at the reply length: a
    // one-byte reply gives skip 1 and a rest of 0, where a fixed 2 would make the unsigned length
    // wrap round.
    size_t skip = p.len() < 2 ? p.len() : 2;
    if (!neo_tlv_read_tlvs(h, p.data() + skip, p.len() - skip, nullptr, nullptr, err, sizeof err)) {
        QD_dev_log(h, QD_LOG_INFO, "load id not found on device: %s", err);
    }
    return Q_SM_NEXT;
}

int keys_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    uint32_t proto = data(h).protocol;
    // Other protocols have no key slot query here. Q_SM_DONE ends the sub-flow before anything is
    // sent or timed.
    if (proto != NEO_PROTO_NEO1 && proto != NEO_PROTO_NEO2) {
        return Q_SM_DONE;
    }
    start_timer(h);
    return neo_send_request(h, proto == NEO_PROTO_NEO1 ? 0x8102 : 0x810C, "get key slots");
}

// Builds the list of slots that the KSN states then work through from the front. The text of an
// entry depends on the protocol, and it is sent back to the reader as hex in the requests that
// follow.
int keys_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x81, &p.p, "get key slots");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        return Q_SM_DONE;
    }
    neo_data_t &d = data(h);
    // The list is rebuilt from scratch, so slots left over from an earlier open are not asked for
    // again.
    Q_list_str_destroy(d.key_slots);
    d.key_slots = Q_list_str_create(0);
    if (d.protocol == NEO_PROTO_NEO1) {
        // In NEO1 replies the position is the slot and the byte a flag: 00 01 00 01 gives the
        // entries "01" and "03". Positions are written in hex, so slot 10 becomes "0A".
        for (size_t i = 0; i < p.len(); ++i) {
            if (p.data()[i] == 1) {
                Q_list_str_add_fmt(d.key_slots, "%02X", static_cast<unsigned>(i));
                QD_dev_log(h, QD_LOG_DEBUG, "Found key in slot %d", static_cast<int>(i));
            }
        }
    } else {
        // In NEO2 replies a key takes three bytes, or six hex digits: two for the index and four
        // for the slot. "020000050001" gives "020000" and "050001". An incomplete group at the end
        // is dropped by the loop condition.
        std::string hex = p.hex();
        for (size_t at = 0; at + 6 <= hex.size(); at += 6) {
            std::string entry = hex.substr(at, 6);
            Q_list_str_add(d.key_slots, entry.c_str());
            QD_dev_log(h, QD_LOG_DEBUG, "Found key: Index %.2s, Slot %s", entry.c_str(), entry.c_str() + 2);
        }
    }
    // Ending here on an empty list lets ksn_request take entry 0 without a check.
    return Q_list_str_count(d.key_slots) == 0 ? Q_SM_DONE : Q_SM_NEXT;
}

// Asks about the first entry of the list, which next_slot removes once it is dealt with. NEO1 thus
// sends one byte and NEO2 the three bytes of index and slot.
int ksn_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_data_t &d = data(h);
    start_timer(h);
    return neo_send_hex(h, d.protocol == NEO_PROTO_NEO1 ? 0x810A : 0x810B, Q_list_str_get(d.key_slots, 0),
                        "get key serial number");
}

// Maps the first two digits of a NEO2 entry. The comparison is on text with capital hex digits, so
// "0a" would come out as unknown.
const char *key_type(const std::string &t) {
    return t == "01"   ? "PIN"
           : t == "02" ? "Data"
           : t == "05" ? "MAC DUKPT"
           : t == "0A" ? "PCI Pairing"
           : t == "14" ? "LCL-KEK"
                       : "Unknown type";
}

// Maps the first byte of a NEO2 KSN reply. Unlisted values get a text as well, so a new state does
// not fail the open.
const char *key_state(int s) {
    switch (s) {
    case 0:
        return "Unused";
    case 1:
        return "In use";
    case 2:
        return "End of life";
    case 255:
        return "Not available";
    default:
        return "Unknown state";
    }
}

// Drops the first key slot; answers the next state: the KSN of the next
// slot, or the end of the sub-flow.
int next_slot(neo_data_t &d, uint64_t *next) {
    // The list must not be empty on entry. With "01" and "03" listed, the first call leaves "03"
    // and jumps back to the KSN request; the second empties the list and ends the sub-flow.
    Q_list_str_remove(d.key_slots, 0);
    if (Q_list_str_count(d.key_slots) == 0) {
        return Q_SM_DONE;
    }
    *next = neo_open::KSN_REQUEST;
    return Q_SM_NEXT;
}

// The protocols part here. NEO1 stores the bare KSN and goes on to the key info request, while
// NEO2 gets the state and encryption in this same reply and moves straight to the next slot.
int ksn_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x81, &p.p, "get key serial number");
    if (r != Q_SM_NEXT) {
        return r;
    }
    neo_data_t &d = data(h);
    // Copied into a string of its own, because next_slot removes the list entry.
    std::string entry = Q_list_str_get(d.key_slots, 0);
    if (d.protocol == NEO_PROTO_NEO1) {
        std::string v = p.hex();
        info_set(h, ("ksn_" + entry).c_str(), v.empty() ? "Missing" : v);
        // The slot stays in the list: keyinfo_request and keyinfo_reply still need it, and the
        // latter drops it.
        return Q_SM_NEXT;
    }
    // Index and slot are split by a dash, so entry "020001" is stored under "ksn_02-0001".
    std::string key = "ksn_" + entry.substr(0, 2) + "-" + entry.substr(2);
    const char *type = key_type(entry.substr(0, 2));
    const char *state = p.len() > 0 ? key_state(p.data()[0]) : "Unknown state";
    // A reply too short for the encryption byte gives -1, which matches neither 10 nor 12 and so
    // reads as unknown.
    int enc = p.len() > 1 ? p.data()[1] : -1;
    // Byte 0 is the state, byte 1 the encryption, and the KSN follows from offset 2. For index 02,
    // a reply of 01 0A and then the KSN ends in "(Data, In use, TDES)". With nothing after the two
    // bytes, "Missing" takes the place of the KSN.
    std::string v = p.hex(2);
    if (v.empty()) {
        v = "Missing";
    }
    v += std::string(" (") + type + ", " + state + ", " +
         (enc == 10   ? "TDES"
          : enc == 12 ? "AES"
                      : "Unknown encryption") +
         ")";
    info_set(h, key.c_str(), v);
    return next_slot(d, next);
}

// Reached for NEO1 only, since ksn_reply sends NEO2 to the next slot or ends the sub-flow.
int keyinfo_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_hex(h, 0x8104, Q_list_str_get(data(h).key_slots, 0), "get key info");
}

// Adds a description to the KSN that ksn_reply stored under the same key. A reply of six bytes or
// fewer leaves that entry as it was, and the loop still goes on.
int keyinfo_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x81, &p.p, "get key info");
    if (r != Q_SM_NEXT) {
        return r;
    }
    neo_data_t &d = data(h);
    std::string key = std::string("ksn_") + Q_list_str_get(d.key_slots, 0);
    if (d.protocol == NEO_PROTO_NEO1 && p.len() > 6) {
        // The stored KSN is copied into v before info_set replaces the entry, so the description
        // is added to it and does not take its place.
        const char *old = Q_hash_dict_get(h->info, key.c_str());
        std::string t = p.text();
        std::string v = old != nullptr ? old : "";
        // Characters 2 and 3 give the usage, 4 the algorithm, 6 and 7 the version. "00K0TB01" adds
        // " (PIN Key, TDES, Version 01)". Another algorithm letter adds no text.
        v += t.compare(2, 2, "K0") == 0 ? " (PIN Key" : " (Data Key";
        v += t[4] == 'A' ? ", AES" : t[4] == 'T' ? ", TDES" : t[4] == 'D' ? ", DES" : "";
        // Seven bytes pass the outer test but hold no full version, hence the second length check.
        // Version "00" is left out.
        if (t.size() >= 8 && t.compare(6, 2, "00") != 0) {
            v += ", Version " + t.substr(6, 2);
        }
        v += ")";
        info_set(h, key.c_str(), v);
    }
    return next_slot(d, next);
}

// Gate of the battery sub-flow, open for one model only; like the kernel type gate, it needs the
// model from product_reply.
bool battery_pre(void *arg, int *, uint64_t *) {
    return data(dev(arg)).model == NEO_MODEL_VP3300BT;
}

int battery_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0xF002, "get battery level");
}

int battery_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0xF0, &p.p, "get battery level");
    if (r != Q_SM_NEXT) {
        return r;
    }
    if (p.len() == 0) {
        // A reader that reports no level is opened as one without a battery.
        Q_hash_dict_remove(h->info, "battery_level");
        QD_dev_log(h, QD_LOG_INFO, "Battery level not reported (the reply was empty)");
        return Q_SM_NEXT;
    }
    uint8_t b = p.data()[0];
    // The bounds are inclusive and tested in rising order: up to 192 is "low", 193 to 197 "25",
    // 198 to 203 "50", 204 to 209 "75", and from 210 on "full". A raw value of 200 is thus
    // reported as "50".
    const char *level = b <= 192 ? "low" : b <= 197 ? "25" : b <= 203 ? "50" : b <= 209 ? "75" : "full";
    info_set(h, "battery_level", level);
    QD_dev_log(h, QD_LOG_DEBUG, "Battery level: %s", level);
    return Q_SM_NEXT;
}

// ---- ping ----

int ping_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    start_timer(h);
    return neo_send_request(h, 0x1801, "ping device");
}

// An accepted reply proves that the reader is alive, so its content is not examined.
int ping_reply(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    return receive(h, 0x18, &p.p, "ping device");
}

// ---- remove card ----

int remove_check(void *, uint64_t *next) {
    *next = neo_remove_card::PAUSE;
    return Q_SM_NEXT;
}

// Keeps the state waiting while QD_op_delay answers true, then lets the request go out. It spaces
// the status requests, so the reader is not asked without a break.
int remove_pause(void *arg, uint64_t *) {
    return QD_op_delay(dev(arg), NEO_REMOVE_POLL_MS) ? Q_SM_WAIT : Q_SM_NEXT;
}

// Status 2 is posted before each request, so it is in place from the first round on; remove_reply
// posts 0 when the card has left.
int remove_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    QD_emvstatus_update(h, 2);
    const uint8_t what = 0x20;
    start_timer(h);
    return neo_send(h, 0x6014, &what, 1, "get reader status");
}

// Closes the polling loop: back to the pause while a card is seen, done when it has left. No count
// limits the rounds here.
int remove_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    neo_payload_t p;
    int r = receive(h, 0x60, &p.p, "get reader status");
    if (r != Q_SM_NEXT) {
        return r;
    }
    // A reply of another length is passed over and the next one awaited, without a new request.
    // receive() has already stopped the timer, so it must be started again, or this wait would
    // have no limit.
    if (p.len() != 1) {
        start_timer(h);
        return Q_SM_WAIT;
    }
    // Either of the bits 0x02 and 0x04 means that the card is still there. 0x04 leads to another
    // round, while 0x01 masks to 0 and ends the flow.
    if ((p.data()[0] & 0x06) != 0) {
        QD_dev_log(h, QD_LOG_DETAIL, "%s", QD_msg_to_string_dev(h, 123));
        QD_emvstatus_update(h, 2);
        *next = neo_remove_card::PAUSE;
        return Q_SM_NEXT;
    }
    QD_emvstatus_update(h, 0);
    return Q_SM_DONE;
}

} // namespace

extern "C" {

// The machine keeps its own state numbers and name table, so it can run alone or, as in
// neo_flow_open, inside another machine without clashing with that one's numbers.
Q_state_machine_t *neo_flow_emv_cancel(void) {
    Q_state_machine_t *m = machine("EMV cancel", neo_emv_cancel::name, Q_SM_FLAG_FLOW);
    add_coded(m, neo_emv_cancel::REQUEST, "Reset transaction status", cancel_request);
    add_coded(m, neo_emv_cancel::REPLY, "Receive reset response", cancel_reply);
    return m;
}

// The order of the calls matters. The product states must stay ahead of all that reads model or
// protocol: both gates, the static parameters, the firmware marker, and the kernel version, load
// ID and key slot requests.
Q_state_machine_t *neo_flow_open(void) {
    Q_state_machine_t *m = machine("Device open", neo_open::name, Q_SM_FLAG_FLOW);
    add_sub_coded(m, neo_open::RESET_EMV_STATUS, "Reset EMV status", neo_flow_emv_cancel());
    add_coded(m, neo_open::PRODUCT_REQUEST, "Request product type", product_request);
    add_coded(m, neo_open::PRODUCT_REPLY, "Receive product type", product_reply);

    // The sub-machine takes the shared name table and the parent state it stands under. That same
    // state is used when it is added to the open machine below.
    Q_state_machine_t *kt = machine("Kernel type", neo_open::name, Q_SM_FLAG_FLOW, neo_open::KERNEL_TYPE);
    add_coded(kt, neo_open::KERNEL_TYPE_REQUEST, "Request kernel type", kernel_type_request);
    add_coded(kt, neo_open::KERNEL_TYPE_REPLY, "Receive kernel type", kernel_type_reply);
    add_coded(kt, neo_open::KERNEL_TYPE_SET, "Set kernel type", kernel_type_set);
    add_coded(kt, neo_open::KERNEL_TYPE_SET_REPLY, "Receive set response", kernel_type_set_reply);
    add_sub_coded(m, neo_open::KERNEL_TYPE, "Kernel type", kt, kernel_type_pre);

    add_coded(m, neo_open::STATIC_PARAMS, "Set static parameters", static_params);
    add_coded(m, neo_open::FIRMWARE_REQUEST, "Request firmware version", firmware_request);
    add_coded(m, neo_open::FIRMWARE_REPLY, "Receive firmware version", firmware_reply);
    add_coded(m, neo_open::SERIAL_REQUEST, "Request serial number", serial_request);
    add_coded(m, neo_open::SERIAL_REPLY, "Receive serial number", serial_reply);

    Q_state_machine_t *kv =
        machine("Kernel version", neo_open::name, Q_SM_FLAG_FLOW, neo_open::KERNEL_VERSION);
    add_coded(kv, neo_open::KERNVER_REQUEST, "Request EMV L2 kernel version", kernver_request);
    add_coded(kv, neo_open::KERNVER_REPLY, "Receive EMV L2 kernel version", kernver_reply);
    add_sub_coded(m, neo_open::KERNEL_VERSION, "Kernel version", kv);

    Q_state_machine_t *li = machine("Load ID", neo_open::name, Q_SM_FLAG_FLOW, neo_open::LOAD_ID);
    add_coded(li, neo_open::LOADID_REQUEST, "Request load id", loadid_request);
    add_coded(li, neo_open::LOADID_REPLY, "Receive load id", loadid_reply);
    add_sub_coded(m, neo_open::LOAD_ID, "Load ID", li);

    // The two machines built with Q_SM_FLAG_MARK, this one and remove card, are those whose
    // handlers jump back to an earlier state. The KSN and key info states run once per NEO1 slot;
    // for NEO2 the KSN pair repeats alone.
    Q_state_machine_t *ki =
        machine("Key info", neo_open::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, neo_open::KEY_INFO);
    add_coded(ki, neo_open::KEYS_REQUEST, "Request key slots", keys_request);
    add_coded(ki, neo_open::KEYS_REPLY, "Receive key slots", keys_reply);
    add_coded(ki, neo_open::KSN_REQUEST, "Request KSN", ksn_request);
    add_coded(ki, neo_open::KSN_REPLY, "Receive KSN", ksn_reply);
    add_coded(ki, neo_open::KEYINFO_REQUEST, "Request key info", keyinfo_request);
    add_coded(ki, neo_open::KEYINFO_REPLY, "Receive key info", keyinfo_reply);
    add_sub_coded(m, neo_open::KEY_INFO, "Key info", ki);

    Q_state_machine_t *bl = machine("Battery level", neo_open::name, Q_SM_FLAG_FLOW, neo_open::BATTERY_LEVEL);
    add_coded(bl, neo_open::BATTERY_REQUEST, "Request battery level", battery_request);
    add_coded(bl, neo_open::BATTERY_REPLY, "Receive battery level", battery_reply);
    // Added last, with its gate, so on other models the open has no battery step to wait for.
    add_sub_coded(m, neo_open::BATTERY_LEVEL, "Battery level", bl, battery_pre);
    return m;
}

Q_state_machine_t *neo_flow_ping(void) {
    Q_state_machine_t *m = machine("Device ping", neo_ping::name, Q_SM_FLAG_FLOW);
    add_coded(m, neo_ping::REQUEST, "Ping device", ping_request);
    add_coded(m, neo_ping::REPLY, "Receive ping response", ping_reply);
    return m;
}

// Runs check, pause, request and reply, then returns to the pause while a card is seen. The check
// goes to the pause as well, so even the first request comes after a delay.
Q_state_machine_t *neo_flow_remove_card(void) {
    Q_state_machine_t *m = machine("Remove card", neo_remove_card::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK);
    add_coded(m, neo_remove_card::CHECK, "Check device", remove_check);
    add_coded(m, neo_remove_card::PAUSE, "Pause", remove_pause);
    add_coded(m, neo_remove_card::REQUEST, "Request reader status", remove_request);
    add_coded(m, neo_remove_card::REPLY, "Receive reader status response", remove_reply);
    return m;
}

} // extern "C"
