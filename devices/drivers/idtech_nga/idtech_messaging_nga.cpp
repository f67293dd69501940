// The NGA frame, the ID TECH messenger (one command at a time, resent on a
// timer until a reply comes or the resends run out), the judges of the
// replies, the NAK code texts and results, length fields, the error
// routine and the I/O trace.
#include "idtech_nga/idtech_nga.h"
#include "qd_format.h"

#include <corlane/text.h>

#include <corlane/codec.h>
#include <corlane/common.h>
#include <corlane/dict.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// STX and ETX bound a frame, while ACK and NAK are the first data byte of a reply and are tested
// only after the frame is taken off.
constexpr uint8_t STX = 0x02, ETX = 0x03, ACK = 0x06, NAK = 0x15;

Q_event_t *loop_of(QD_t *h) {
    return h->loop != nullptr ? h->loop : qd::lib_loop();
}

// The judges take whatever message comes next as the answer to the current command, so a late
// reply to an earlier send must be gone before new bytes are written.
void discard_unread(QD_t *h, const char *text) {
    if (h->read_parser != nullptr && !Q_parser_is_empty(h->read_parser)) {
        QD_dev_log(h, QD_LOG_WARN, "%s", text);
        Q_parser_clear(h->read_parser);
    }
}

// Sends the kept frame once more, for the timer and for the judges alike, so both draw on one
// count. With max_resends 3, the first and second resend start the timer again and the third does
// not, as nothing would be left for it to do.
void resend(QD_messaging_idtech_t *m) {
    // A resend asked for by a judge may come while the timer runs. Stopping it first gives the new
    // copy a full interval before the next one.
    Q_event_timer_stop(m->timer);
    if (m->resend_count >= m->max_resends) {
        return;
    }
    QD_t *h = m->device;
    QD_dev_log(h, QD_LOG_INFO, "IDTECH messenger - RESEND!");
    // With nothing kept to send, the call ends without using up a resend.
    if (Q_buf_len(m->send_buf) == 0) {
        return;
    }
    discard_unread(h, "IDTECH message resend - unexpected messages received, discarding before next resend");
    QD_idtech_reset_layers(h);
    // An earlier copy may still be queued for writing; without this the reader could get the
    // command twice in a row.
    QD_dev_clear_write_data(h);
    ++m->resend_count;
    QD_dev_add_write(h, Q_buf_data(m->send_buf), Q_buf_len(m->send_buf), 0);
    if (m->resend_count < m->max_resends) {
        Q_event_timer_start(m->timer, m->resend_interval_ms);
    }
}

void resend_cb(Q_event_t *, Q_event_type_t type, Q_io_t *, void *arg) {
    auto *m = static_cast<QD_messaging_idtech_t *>(arg);
    // The timer can fire while the device is being torn down, and nothing may be queued on it
    // then.
    if (type != Q_EVENT_TIMER || m->device == nullptr || m->device->freeing) {
        return;
    }
    resend(m);
}

bool in_list(uint16_t code, const uint16_t *list, size_t n) {
    // A null list counts as empty, whatever n says.
    for (size_t i = 0; list != nullptr && i < n; ++i) {
        if (list[i] == code) {
            return true;
        }
    }
    return false;
}

// A notification the reader sends on its own while a command waits.
bool unsolicited(Q_parser_t *msg) {
    const uint8_t *d = Q_parser_data(msg);
    size_t n = Q_parser_len(msg);
    // The third byte is looked at below, so shorter messages cannot be tested. It also means that
    // a bare ACK, or a NAK with one byte after it, goes to the judge.
    if (n <= 2) {
        return false;
    }
    return (d[0] == 0x62 && d[1] == 0x46 && (d[2] == 0xA3 || d[2] == 0xA4)) || d[0] == 0x4E;
}

// Ends a command on a NAK: the one code gives both the result and the text, and the device type
// picks the wording where the Augusta differs.
void fail_nak(QD_t *md, const char *what, uint16_t code) {
    QD_idtech_log_error(md, QD_nga_err_code_to_result(code), "%s failed: %s", what,
                        QD_nga_err_code_to_string(code, md->type));
}

// One row for each NAK code. The lookup walks the rows and stops at the first match, so a code
// entered twice would show only its first text. A null augusta means that text serves both models.
struct NakText {
    uint16_t code;
    const char *text;
    const char *augusta; // the Augusta's own text, or NULL
};

// clang-format off
const NakText nak_texts[] = {
    {0x0100, "[General] Pinpad logs full, need to clear removal records", nullptr},
    {0x0300, "[General] Key type (TDES) of Session Key is not the same as the related Master Key", nullptr},
    {0x0400, "[General] Data encryption key or TransArmor certificate was not loaded", nullptr},
    {0x0410, "[General] Non-SRED device needs Load Manufacture Key and Firmware Key", nullptr},
    {0x0500, "[General] Key same / duplicate key detected", nullptr},
    {0x0501, "[General] Key is all zeros", nullptr},
    {0x0502, "[General] TR-31 format error", nullptr},
    {0x0700, "[General] Missing BDK for pairing MSR key", nullptr},
    {0x0701, "[General] Have BDK of pairing MSR key, but still can't pair due to missing PAN encryption key", nullptr},
    {0x0702, "[General] PAN is error", nullptr},
    {0x0703, "[General] Pairing failed", nullptr},
    {0x0704, "[General] MSR pairing key other error", nullptr},
    {0x0705, "[General] No internal MSR PAN (or internal MSR PAN is erased by timeout)", nullptr},
    {0x0F00, "[General] Encryption or decryption failed", nullptr},
    {0x1800, "[Data Err] Cancelled (programmatic)", nullptr},
    {0x1900, "[Data Err] Cancelled (button press)", nullptr},
    {0x2C02, "[ICC Err] No microprocessor ICC seated", nullptr},
    {0x2C06, "[ICC Err] No card seated", nullptr},
    {0x3005, "[Data Err] Pinpad removal detection not active", nullptr},
    {0x30FF, "[Data Err] Pinpad slave chip is not connected", nullptr},
    {0x5030, "[Bootloader] Timeout in work state 1, exiting bootloader mode", nullptr},
    {0x5031, "[Bootloader] Timeout in work state 2 (PCI device)", nullptr},
    {0x5032, "[Bootloader] Data error, resend current package data", nullptr},
    {0x5034, "[Bootloader] Application version error", nullptr},
    {0x5035, "[Bootloader] Erase or write flash failed", nullptr},
    {0x5036, "[Bootloader] Firmware checksum mismatch", nullptr},
    {0x5037, "[Bootloader] Device name error", nullptr},
    {0x5038, "[Bootloader] Encryption mode error (no firmware key loaded, only plaintext upgrades allowed)", nullptr},
    {0x5039, "[Bootloader] Firmware address error", nullptr},
    {0x5500, "[General] No RKI-KEK", nullptr},
    {0x5501, "[General] RKI-KEK STOP", nullptr},
    {0x5504, "[General] Validate authentication code error", nullptr},
    {0x5505, "[General] Encrypt or decrypt data failed", nullptr},
    {0x5506, "[General] New key type is not supported", nullptr},
    {0x5507, "[General] New key index is invalid", nullptr},
    {0x5508, "[General] Step error", nullptr},
    {0x5509, "[General] Remote key injection timeout (latest command)", nullptr},
    {0x550A, "[General] MAC error", nullptr},
    {0x550B, "[General] Key usage error", nullptr},
    {0x550C, "[General] Mode of use error", nullptr},
    {0x550F, "[General] Other error", nullptr},
    {0x6000, "[General] Save or config failed / or read config error, flash error", nullptr},
    {0x6200, "[General] No serial number", nullptr},
    {0x6201, "[General] No white list", nullptr},
    {0x6900, "[General] Invalid command - protocol is right, but task ID is invalid", nullptr},
    {0x6A00, "[General] Command unsupported by this device", nullptr},
    {0x6A01, "[General] Command unsupported when device is in its current state", nullptr},
    {0x6B00, "[General] Unknown/invalid parameter in command", nullptr},
    {0x6B10, "[General] ASN.1 data error", nullptr},
    {0x6C00, "[General] Unknown parameter (body of command longer than expected)", nullptr},
    {0x6D01, "[General] LED control error", nullptr},
    {0x7200, "[General] MKSK suspend or press passwords Error Suspend", nullptr},
    {0x7300, "[General] DUKPT exhausted (21 bit is 1)", nullptr},
    {0x7400, "[General] Device is busy", nullptr},
    {0x7500, "[General] Device is in diagnose mode", nullptr},
    {0x7600, "[General] Device is in transparent transmission mode", nullptr},
    {0x8031, "[EMV-L2 Err] Bad insert: wrong orientation or no chip", nullptr},
    {0x8100, "[Data Err] Timeout", nullptr},
    {0x8200, "[Data Err] Wrong operate step", nullptr},
    {0x8300, "[Data Err] Decode MSR error", nullptr},
    {0x8500, "[Data Err] No swipe MSR card", nullptr},
    {0x8B10, "[ICC Err] Error on power up: card inserted with wrong orientation or no chip", nullptr},
    {0x9031, "[General] Unknown command", nullptr},
    {0x9032, "[General] Wrong parameter", nullptr},
    {0x903A, "[General] Number of retries over limit", nullptr},
    {0x9040, "[State Err] Invalid manufacturing system data", nullptr},
    {0x9041, "[State Err] Not authenticated", nullptr},
    {0x9042, "[State Err] Invalid master DUKPT key", "[State Err] Invalid LCL-KEK"},
    {0x9043, "[State Err] Invalid MAC key", nullptr},
    {0x9044, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9045, "[State Err] Unknown (code reserved for future use)", nullptr},
    {0x9046, "[State Err] Invalid data DUKPT key", nullptr},
    {0x9047, "[State Err] Invalid pin pairing DUKPT key", "[State Err] Do not support this key"},
    {0x9048, "[State Err] Invalid data pairing DUKPT key", nullptr},
    {0x9049, "[State Err] No nonce generated", nullptr},
    {0x904A, "[State Err] Not ready", nullptr},
    {0x904B, "[State Err] MSR data failed (no card data)", nullptr},
    {0x9050, "[Data Err] Invalid certificate", nullptr},
    {0x9051, "[Data Err] Duplicate detected", nullptr},
    {0x9052, "[Data Err] AT checks failed", "[Data Err] Invalid RKI-KEK"},
    {0x9053, "[Data Err] TR34 checks failed", nullptr},
    {0x9054, "[Data Err] TR31 checks failed", nullptr},
    {0x9055, "[Data Err] MAC checks failed", nullptr},
    {0x9056, "[Data Err] Firmware download failed", nullptr},
    {0x9057, "[Data Err] LCL-KEK exists", nullptr},
    {0x9060, "[Data Err] Log is full", nullptr},
    {0x9061, "[Data Err] Removal sensor unengaged", nullptr},
    {0x9062, "[Data Err] General hardware problem", nullptr},
    {0x9070, "[ICC Err] ICC communication timeout", nullptr},
    {0x9071, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0x9072, "[ICC Err] Smart card not powered up", nullptr},
    {0xE313, "[ICC Err] IO line low - card error after session start", nullptr},
    {0xF002, "[ICC Err] ICC communication timeout", nullptr},
    {0xF003, "[ICC Err] ICC data error (could be check sum failure)", nullptr},
    {0xF005, "[ICC Err] ICC encrypted C-APDU data structure length or format error", nullptr},
    {0xF200, "[EMV-L2 Err] No AID or no application data", nullptr},
    {0xF201, "[EMV-L2 Err] No terminal data", nullptr},
    {0xF202, "[EMV-L2 Err] Wrong TLV format", nullptr},
    {0xF203, "[EMV-L2 Err] AID list is full (max is 16)", nullptr},
    {0xF204, "[EMV-L2 Err] No CA keys", nullptr},
    {0xF205, "[EMV-L2 Err] invalid or missing RID for CA key", nullptr},
    {0xF206, "[EMV-L2 Err] invalid or missing index for CA key", nullptr},
    {0xF207, "[EMV-L2 Err] CA key list is full (max is 16)", nullptr},
    {0xF208, "[EMV-L2 Err] Wrong CA key hash", nullptr},
    {0xF209, "[EMV-L2 Err] Wrong transaction command format", nullptr},
    {0xF20A, "[EMV-L2 Err] Unexpected command", nullptr},
    {0xF20B, "[EMV-L2 Err] No CRL", nullptr},
    {0xF20C, "[EMV-L2 Err] CRL list is full (max is 90)", nullptr},
    {0xF20D, "[EMV-L2 Err] Tags 9F02, 9F03 and 9C are required to start EMV transaction, and some are missing", nullptr},
    {0xF20E, "[EMV-L2 Err] Invalid CA hash or encryption algorithm", nullptr},
    {0xF20F, "[EMV-L2 Err] No financial card", nullptr},
    {0xF210, "[EMV-L2 Err] Invalid CRL length",
     "[EMV-L2 Err] In encrypt result state, TLV total length exceeds maximum length"},
    {0xF211, "[EMV-L2 Err] ICC L2 is not in idle state", nullptr},
    {0xF212, "[EMV-L2 Err] Transaction type error",
     "[EMV-L2 Err] Transaction type error (you might've enabled quick chip KB mode by accident)"},
    {0xF213, "[EMV-L2 Err] Can't modify major bits in terminal configuration", nullptr},
};
// clang-format on

} // namespace

extern "C" {

// ---- messenger ----

QD_messaging_idtech_t *QD_messaging_idtech_create(QD_t *md) {
    auto *m = new QD_messaging_idtech_t;
    m->device = md;
    m->send_buf = Q_buf_create(64);
    // The timer gets the messenger as its argument, so the messenger must outlive it. Without a
    // device there is no timer, and the send functions return before they would touch one.
    if (md != nullptr) {
        m->timer = Q_event_timer_add(loop_of(md), resend_cb, m);
    }
    return m;
}

void QD_messaging_idtech_destroy(QD_messaging_idtech_t *m) {
    if (m == nullptr) {
        return;
    }
    // The timer goes first because its callback uses the messenger and the send buffer freed
    // below.
    if (m->timer != nullptr) {
        Q_event_timer_remove(m->timer);
    }
    Q_buf_destroy(m->send_buf);
    delete m;
}

// A timer belongs to one loop, so moving to another loop means making a new one. It is not started
// here: a resend that was pending on the old timer is no longer due, while the kept frame and the
// resend count stay as they were.
void QD_messaging_idtech_reinit_timer(QD_messaging_idtech_t *m, Q_event_t *loop) {
    if (m == nullptr || loop == nullptr) {
        return;
    }
    if (m->timer != nullptr) {
        Q_event_timer_remove(m->timer);
    }
    m->timer = Q_event_timer_add(loop, resend_cb, m);
}

// Starts a new command and gives up the previous one: its timer is stopped, its unread replies are
// dropped and its frame is overwritten. The new frame is kept in send_buf, so that a resend
// repeats the same bytes without building them again.
void QD_messaging_idtech_send_message(QD_messaging_idtech_t *m, const uint8_t *data, size_t len) {
    if (m == nullptr || m->device == nullptr) {
        return;
    }
    QD_t *h = m->device;
    Q_event_timer_stop(m->timer);
    // Calling with no data still has an effect, as the timer of the previous command has been
    // stopped by now.
    if (data == nullptr || len == 0) {
        return;
    }
    discard_unread(h, "IDTECH message send - unexpected messages received, discarding before next send");
    // Half a reply left in a composer would otherwise be joined to the start of the next one.
    QD_idtech_reset_layers(h);
    m->resend_count = 0;
    Q_buf_clear(m->send_buf);
    QD_nga_parser_wrap_message(h, m->send_buf, data, len);
    QD_dev_add_write(h, Q_buf_data(m->send_buf), Q_buf_len(m->send_buf), 0);
    // With no resends allowed the timer is left alone, and the command goes out just once.
    if (m->max_resends != 0) {
        Q_event_timer_start(m->timer, m->resend_interval_ms);
    }
}

void QD_messaging_idtech_send_message_hex(QD_messaging_idtech_t *m, const char *hex) {
    if (m == nullptr || m->device == nullptr) {
        return;
    }
    size_t n = 0;
    // Hex text needs two digits for each byte, so text of odd length is turned away before
    // decoding. A refused text leaves the previous command and its timer untouched, because
    // send_message is not reached.
    void *bytes = hex != nullptr && *hex != '\0' && std::strlen(hex) % 2 == 0
                      ? Q_bincodec_decode_alloc(Q_BINCODEC_HEX, hex, std::strlen(hex), &n)
                      : nullptr;
    if (bytes == nullptr) {
        QD_dev_log(m->device, QD_LOG_WARN,
                   "IDTECH message send - programmer error, badly-encoded HEX input!");
        return;
    }
    QD_messaging_idtech_send_message(m, static_cast<const uint8_t *>(bytes), n);
    Q_free(bytes);
}

// Only the timer stops. The frame and the count remain, so a judge can still trigger a resend, and
// that starts the timer again unless it was the last one allowed.
void QD_messaging_idtech_stop_resending(QD_messaging_idtech_t *m) {
    if (m != nullptr) {
        Q_event_timer_stop(m->timer);
    }
}

// True tells the judge to go on waiting for a reply to the new copy; false means that the resends
// are used up, or that there is no messenger, and the NAK has to be reported.
bool QD_messaging_idtech_trigger_resend(QD_messaging_idtech_t *m) {
    if (m == nullptr || m->resend_count >= m->max_resends) {
        return false;
    }
    resend(m);
    return true;
}

bool QD_messaging_idtech_has_more_resends(QD_messaging_idtech_t *m) {
    return m != nullptr && m->resend_count < m->max_resends;
}

uint32_t QD_messaging_idtech_get_max_resends(QD_messaging_idtech_t *m) {
    return m != nullptr ? m->max_resends : 0;
}

// A running timer is not touched. If the new limit is at or below the resends already made, the
// timer still fires once, and resend then returns without sending.
void QD_messaging_idtech_set_max_resends(QD_messaging_idtech_t *m, uint32_t n) {
    if (m != nullptr) {
        m->max_resends = n;
    }
}

uint64_t QD_messaging_idtech_get_resend_interval_ms(QD_messaging_idtech_t *m) {
    return m != nullptr ? m->resend_interval_ms : 0;
}

// The interval is read when the timer is started, so a wait already running keeps its old length.
void QD_messaging_idtech_set_resend_interval_ms(QD_messaging_idtech_t *m, uint64_t ms) {
    if (m != nullptr) {
        m->resend_interval_ms = ms;
    }
}

// ---- frames ----

bool QD_nga_parser_wrap_message(QD_t *md, Q_buf_t *out, const uint8_t *data, size_t len) {
    // The length field has two bytes, which sets the limit of 65535.
    if (md == nullptr || out == nullptr || len > 65535) {
        return false;
    }
    // Empty data counts as success but adds nothing to out, not even an empty frame.
    if (data == nullptr || len == 0) {
        return true;
    }
    // Both check bytes cover the data alone, without STX or the length. For the data 78 46 01 the
    // XOR is 3F and the sum, kept to eight bits, is BF.
    uint8_t x = 0, sum = 0;
    for (size_t i = 0; i < len; ++i) {
        x ^= data[i];
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    Q_buf_add_byte(out, STX);
    Q_buf_add_uintbin(out, len, 2, 1);
    Q_buf_add(out, data, len);
    Q_buf_add_byte(out, x);
    Q_buf_add_byte(out, sum);
    Q_buf_add_byte(out, ETX);
    return true;
}

// Takes one frame from in and appends its bare data to out. On success only that frame is consumed
// and any frames behind it stay for the next call. On a damaged frame all unread input is dropped,
// as there is no telling where the next frame begins. Bad arguments return NGA_READ_SHORT and
// consume nothing.
int QD_nga_parser_read_message(Q_parser_t *in, Q_parser_t *out) {
    if (in == nullptr || out == nullptr || in == out) {
        return NGA_READ_SHORT;
    }
    size_t n = Q_parser_len(in);
    const uint8_t *d = Q_parser_data(in);
    auto discard = [&](int code) {
        Q_parser_consume(in, n);
        return code;
    };
    // This comes before any indexing: a frame has six bytes around its data, and the lines below
    // read the first three.
    if (n < NGA_FRAME_OVERHEAD) {
        return discard(NGA_READ_SHORT);
    }
    if (d[0] != STX) {
        return discard(NGA_READ_NO_STX);
    }
    // The low byte comes first. In 02 03 00 78 46 01 3F BF 03 the length is 3, the data start at
    // index 3, the XOR is at index 6, the sum at 7 and ETX at 8.
    size_t len = d[1] | (static_cast<size_t>(d[2]) << 8);
    // A frame that is not all there is dropped, not kept for later bytes, so the layers below have
    // to deliver frames whole.
    if (n < len + NGA_FRAME_OVERHEAD) {
        return discard(NGA_READ_SHORT);
    }
    uint8_t x = 0, sum = 0;
    for (size_t i = 0; i < len; ++i) {
        x ^= d[3 + i];
        sum = static_cast<uint8_t>(sum + d[3 + i]);
    }
    if (d[3 + len] != x || d[4 + len] != sum) {
        return discard(NGA_READ_CHECK);
    }
    if (d[5 + len] != ETX) {
        return discard(NGA_READ_NO_ETX);
    }
    // The data must be copied out before the input is consumed, because d points into it.
    Q_parser_append(out, d + 3, len);
    Q_parser_consume(in, len + NGA_FRAME_OVERHEAD);
    return NGA_READ_OK;
}

// Returns the data of one frame in a new parser, which the caller must destroy. Null means either
// that nothing was waiting or that the input was dropped, and only the second is logged.
Q_parser_t *QD_idtech_read_message(QD_t *md) {
    if (md == nullptr || md->read_parser == nullptr || Q_parser_is_empty(md->read_parser)) {
        return nullptr;
    }
    Q_parser_t *out = Q_parser_create();
    int code = QD_nga_parser_read_message(md->read_parser, out);
    if (code == NGA_READ_OK) {
        return out;
    }
    // A short frame has no text of its own and gets the last one.
    const char *text = code == NGA_READ_NO_STX   ? "Message dropped, missing start character (STX)."
                       : code == NGA_READ_NO_ETX ? "Message dropped, missing end character (ETX)."
                       : code == NGA_READ_CHECK  ? "Message dropped, LRC/CKSUM verification failed."
                                                 : "Message dropped, unknown error.";
    QD_dev_log(md, QD_LOG_WARN, "%s", text);
    Q_parser_destroy(out);
    return nullptr;
}

// Clears both composers whichever way the device is connected; the HID one does nothing if its
// layer is absent. It takes io_mutex, which is not recursive, so neither this nor the send and
// resend functions that call it may run with that mutex held.
void QD_idtech_reset_layers(QD_t *md) {
    if (md == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lk(md->io_mutex);
    if (md->io == nullptr) {
        return;
    }
    QD_idtech_hid_composer_reset(md->io);
    QD_idtech_serial_composer_reset(md->io);
}

// ---- replies ----

uint16_t QD_nga_nak_err_code(Q_parser_t *msg) {
    uint64_t v = 0;
    // The judge has already read the NAK byte, so the code is next in line. A reply too short to
    // hold one gives 0, which has no row in the table, maps to the generic failure and counts as a
    // retry for swipes.
    if (msg == nullptr || Q_parser_len(msg) < 2 || !Q_parser_read_uint(msg, 1, 2, &v)) {
        return 0;
    }
    return static_cast<uint16_t>(v);
}

// The texts are constants that the caller must not free. Unknown devices and unknown codes get a
// text as well, so the result can be printed without a null check.
const char *QD_nga_err_code_to_string(uint16_t code, int dev_type) {
    if (dev_type != QD_DEV_TYPE_IDTECH_SPECTRUM_PRO && dev_type != QD_DEV_TYPE_IDTECH_AUGUSTA) {
        return "unknown device, err_code_to_string() only supports ID TECH Spectrum Pro and Augusta";
    }
    for (const NakText &t : nak_texts) {
        if (t.code == code) {
            return dev_type == QD_DEV_TYPE_IDTECH_AUGUSTA && t.augusta != nullptr ? t.augusta : t.text;
        }
    }
    return "unrecognized NAK error code";
}

const char *QD_nga_nak_to_string(Q_parser_t *msg, int dev_type) {
    return QD_nga_err_code_to_string(QD_nga_nak_err_code(msg), dev_type);
}

// Codes with no case of their own give the generic failure even where the table has a text for
// them, as with 0x7400, device busy.
QD_result_t QD_nga_err_code_to_result(uint16_t code) {
    switch (code) {
    case 0x1900:
        return QD_RESULT_CANCEL;
    case 0x7300:
    case 0xF203:
    case 0xF207:
        return QD_RESULT_DEVICE_ERROR;
    case 0x8100:
        return QD_RESULT_TIMEOUT;
    case 0x8200:
    case 0xF211:
        return QD_RESULT_CANNOTRUN;
    case 0x8300:
    case 0x8500:
    case 0x904B:
        return QD_RESULT_BADREAD;
    case 0x2C02:
    case 0x8031:
    case 0x8B10:
    case 0x9070:
    case 0x9071:
    case 0x9072:
    case 0xE313:
    case 0xF002:
    case 0xF003:
    case 0xF005:
        return QD_RESULT_FAILURE_ICC;
    case 0xF200:
    case 0xF201:
    case 0xF204:
        return QD_RESULT_DEVICENOTLOADED;
    default:
        return QD_RESULT_GENERICFAIL;
    }
}

// Sorts NAK codes for the swipe judges: no card read yet, no use in asking again, or worth another
// try. The last is the default, so a code nobody listed costs a limited number of tries and does
// not end the swipe at once.
NgaSwipeClass QD_nga_swipe_class(uint16_t code) {
    switch (code) {
    case 0x8500:
    case 0x904B:
        return NGA_SWIPE_WAIT;
    case 0x7300:
    case 0x8100:
    case 0x8200:
    case 0x8300:
    case 0x9041:
    case 0x9042:
    case 0x9043:
    case 0x9046:
    case 0x9047:
    case 0x9048:
        return NGA_SWIPE_FAIL;
    default:
        return NGA_SWIPE_RETRY;
    }
}

// Judges the reply to a command that is answered with ACK or NAK. A NAK code is looked up in
// ok_codes first, then in fail_codes; a code in neither list uses up a resend and fails once none
// are left. With max_resends 3 and one made, a 0x7400 outside both lists sends the command again
// and waits; after the third it is reported as an error.
int QD_nga_handle_acknak_byte_ext(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m,
                                  const uint16_t *ok_codes, size_t n_ok, const uint16_t *fail_codes,
                                  size_t n_fail, uint16_t *code_out) {
    if (code_out != nullptr) {
        *code_out = 0;
    }
    if (msg == nullptr || Q_parser_is_empty(msg)) {
        return Q_SM_WAIT;
    }
    // Such a notification is not an answer, so it uses up no resend and the wait goes on. The test
    // only peeks and consumes nothing.
    if (unsolicited(msg)) {
        return Q_SM_WAIT;
    }
    uint8_t b = 0;
    Q_parser_read_byte(msg, &b);
    // Only the ACK byte has been read, so data behind it are still in msg for the next step. The
    // resend timer is not stopped here; a new send or stop_resending does that.
    if (b == ACK) {
        return Q_SM_NEXT;
    }
    if (b != NAK) {
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s failed: could not interpret response message",
                            what);
        return Q_SM_ERROR;
    }
    uint16_t code = QD_nga_nak_err_code(msg);
    if (code_out != nullptr) {
        *code_out = code;
    }
    if (in_list(code, ok_codes, n_ok)) {
        return Q_SM_NEXT;
    }
    // The order matters: a code in fail_codes must not reach the resend call, which would write to
    // the device. A null messenger has no resends, so any NAK outside ok_codes fails at once.
    if (!in_list(code, fail_codes, n_fail) && QD_messaging_idtech_trigger_resend(m)) {
        return Q_SM_WAIT;
    }
    fail_nak(md, what, code);
    return Q_SM_ERROR;
}

// With both lists empty, every NAK is answered with a resend as long as one is left.
int QD_nga_handle_acknak_byte(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m) {
    return QD_nga_handle_acknak_byte_ext(msg, md, what, m, nullptr, 0, nullptr, 0, nullptr);
}

// The swipe judges test the first reply byte with this. 0x06 is on the list, so there it counts as
// a card data type and not as an ACK, while 0x15 is absent and stays a NAK.
bool QD_idtech_msr_format_valid(uint8_t type) {
    return type == 0x00 || type == 0x01 || type == 0x06 || type == 0x80 || type == 0x81;
}

// Judges the reply to a swipe command that the messenger repeats. Only the type byte is consumed,
// so the card data behind it remain in msg for the next step.
int QD_nga_handle_swipe_response(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m) {
    if (msg == nullptr || Q_parser_is_empty(msg)) {
        return Q_SM_WAIT;
    }
    uint8_t b = 0;
    Q_parser_read_byte(msg, &b);
    if (b != NAK) {
        if (QD_idtech_msr_format_valid(b)) {
            return Q_SM_NEXT;
        }
        QD_idtech_log_error(md, QD_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)",
                            what, b);
        return Q_SM_ERROR;
    }
    uint16_t code = QD_nga_nak_err_code(msg);
    switch (QD_nga_swipe_class(code)) {
    case NGA_SWIPE_WAIT:
        // No card has been read yet, so the judge sends nothing itself and leaves the next request
        // to the resend timer. This paces the polling at the resend interval. When the count has
        // reached its limit no further request will go out, and waiting on would be pointless.
        if (QD_messaging_idtech_has_more_resends(m)) {
            return Q_SM_WAIT;
        }
        QD_idtech_log_error(md, QD_nga_err_code_to_result(code), "%s failed: %s", what,
                            "card removed prematurely");
        return Q_SM_ERROR;
    // Unlike the case above, the command is sent again at once and does not wait for the timer.
    case NGA_SWIPE_RETRY:
        if (QD_messaging_idtech_trigger_resend(m)) {
            return Q_SM_WAIT;
        }
        break;
    case NGA_SWIPE_FAIL:
        break;
    }
    fail_nak(md, what, code);
    return Q_SM_ERROR;
}

// For a swipe reply whose content does not matter. Card data, a missing card and a final failure
// all let the sequence go on; only codes worth another try use up resends, and they become an
// error when none are left. So 0x8500 moves on at once while 0x7400 is tried again.
int QD_nga_ignore_swipe_response(Q_parser_t *msg, QD_t *md, const char *what, QD_messaging_idtech_t *m) {
    if (msg == nullptr || Q_parser_is_empty(msg)) {
        return Q_SM_WAIT;
    }
    uint8_t b = 0;
    Q_parser_read_byte(msg, &b);
    if (b != NAK) {
        return Q_SM_NEXT;
    }
    uint16_t code = QD_nga_nak_err_code(msg);
    if (QD_nga_swipe_class(code) != NGA_SWIPE_RETRY) {
        return Q_SM_NEXT;
    }
    if (QD_messaging_idtech_trigger_resend(m)) {
        return Q_SM_WAIT;
    }
    fail_nak(md, what, code);
    return Q_SM_ERROR;
}

// Swipe judge for callers that poll with their own timer and not with the messenger. Q_SM_NEXT
// asks for another poll and Q_SM_DONE means that card data came. The counter holds the failed
// polls since the last good sign: with max 2, two silent polls in a row are repeated and the third
// ends in an error.
int QD_nga_handle_acknak_byte_swipe(Q_parser_t *msg, QD_t *md, const char *what, Q_event_timer_t *poll,
                                    uint32_t *counter, uint32_t max) {
    uint32_t dummy = 0;
    // Without a counter each call starts from 0, so silence and retry codes are not added up from
    // one call to the next.
    uint32_t &c = counter != nullptr ? *counter : dummy;
    if (msg == nullptr || Q_parser_is_empty(msg)) {
        // Silence counts as a failed poll only after the poll timer has stopped running. Without a
        // timer it counts at once.
        if (poll != nullptr && Q_event_timer_get_status(poll)) {
            return Q_SM_WAIT;
        }
        ++c;
        if (c <= max) {
            QD_dev_log(md, QD_LOG_WARN, "%s repolling due to lack of response from device", what);
            return Q_SM_NEXT;
        }
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s failed: no response from device", what);
        return Q_SM_ERROR;
    }
    uint8_t b = 0;
    Q_parser_read_byte(msg, &b);
    if (b != NAK) {
        if (QD_idtech_msr_format_valid(b)) {
            c = 0;
            return Q_SM_DONE;
        }
        QD_idtech_log_error(md, QD_RESULT_UNSUPPORTEDCARD, "%s failed: card data type unsupported (0x%02X)",
                            what, b);
        return Q_SM_ERROR;
    }
    uint16_t code = QD_nga_nak_err_code(msg);
    switch (QD_nga_swipe_class(code)) {
    case NGA_SWIPE_WAIT:
        // The reader did answer, it just has no card yet, so this wait may last as long as it
        // takes.
        c = 0;
        break;
    case NGA_SWIPE_RETRY:
        ++c;
        break;
    case NGA_SWIPE_FAIL:
        // Going straight past the limit makes the shared test below report the error. The caller's
        // counter stays above max until card data or a no-card reply sets it back to 0.
        c = max + 1;
        break;
    }
    const char *text = QD_nga_err_code_to_string(code, md != nullptr ? md->type : 0);
    if (c <= max) {
        // Only the no-card case gets here with 0, since a retry has just added one.
        if (c == 0) {
            QD_dev_log(md, QD_LOG_DEBUG, "%s wait: card not swiped yet", what);
        } else {
            QD_dev_log(md, QD_LOG_WARN, "%s repolling due to unexpected error: %s (code 0x%04X)", what, text,
                       code);
        }
        return Q_SM_NEXT;
    }
    QD_idtech_log_error(md, QD_nga_err_code_to_result(code), "%s failed: %s (code 0x%04X)", what, text, code);
    return Q_SM_ERROR;
}

// ---- lengths ----

bool QD_nga_read_len(Q_parser_t *p, uint32_t *out) {
    if (out == nullptr) {
        return false;
    }
    *out = 0;
    uint64_t v = 0;
    // On failure the output has already been set to 0, whereas QD_nga_read_len_ex leaves it as it
    // was.
    if (p == nullptr || Q_parser_len(p) < 2 || !Q_parser_read_uint(p, 2, 2, &v)) {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Reads n raw bytes, low byte first: 34 12 00 with n 3 gives 0x1234. Eight bytes are the most that
// fit the result. On failure nothing is consumed, and n 0 gives the value 0.
bool QD_nga_read_len_ex(Q_parser_t *p, uint64_t *out, unsigned n) {
    if (p == nullptr || out == nullptr || n > 8 || n > Q_parser_len(p)) {
        return false;
    }
    uint64_t v = 0;
    const uint8_t *d = Q_parser_data(p);
    for (unsigned i = 0; i < n; ++i) {
        v |= static_cast<uint64_t>(d[i]) << (8 * i);
    }
    Q_parser_consume(p, n);
    *out = v;
    return true;
}

// Writes the length as hex text, not raw bytes, low byte first and two digits for each: 300 is
// 0x012C and with count 2 becomes "2C01". This is the form that
// QD_messaging_idtech_send_message_hex takes.
bool QD_nga_write_len_ex(Q_buf_t *buf, uint32_t len, unsigned count) {
    if (buf == nullptr) {
        return false;
    }
    // A length that does not fit is refused before anything is written: 256 with count 1 leaves 1
    // after the shift. From four bytes on a 32-bit length fits in any case, and shifting by 32 or
    // more is avoided for larger counts; their extra bytes come out as 00.
    if (count >= 1 && count <= 3 && (static_cast<uint64_t>(len) >> (8 * count)) != 0) {
        return false;
    }
    uint64_t v = len;
    for (unsigned i = 0; i < count; ++i) {
        Q_buf_add_fmt(buf, "%02X", static_cast<unsigned>(v & 0xFF));
        v >>= 8;
    }
    return true;
}

bool QD_nga_write_len(Q_buf_t *buf, uint32_t len) {
    return QD_nga_write_len_ex(buf, len, 2);
}

// ---- errors and tracing ----

void QD_idtech_log_error(QD_t *md, QD_result_t code, const char *fmt, ...) {
    if (md == nullptr) {
        return;
    }
    // The result is set before the text is looked at, so a call without a text still changes it.
    md->result = code;
    if (fmt == nullptr || *fmt == '\0') {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    std::string text = qd::vformat(fmt, ap);
    va_end(ap);
    nga::set_result(md, "error", text);
    // The finished text goes in as an argument, so a percent sign inside it is not taken for a
    // format.
    QD_dev_log(md, QD_LOG_INFO, "ID TECH error message: %s", text.c_str());
}

// Type 1 is data read from the device and type 2 data written to it; other types are ignored.
// Reads are walked frame by frame, as one call may carry several.
void QD_idtech_trace_io(QD_t *md, int type, const uint8_t *data, size_t len) {
    if (md == nullptr || (type != 1 && type != 2)) {
        return;
    }
    QD_dev_log(md, QD_LOG_IO, "%s %s (%zu bytes)", QD_conn_to_string(md->conn),
               type == 1 ? "READ:" : "WRITE:", len);
    if (type == 2) {
        // The host's own requests: the dump masks any card number.
        QD_dev_log_hexdump(md, QD_LOG_IO, data, len);
        return;
    }
    // What the reader sends carries card data, PIN blocks and the digits a
    // customer types: each frame shows only its kind, a NAK's code, and the
    // command an answer echoes ("06 cmd 46 sub"), never its data.
    size_t off = 0;
    // Six bytes must remain before the length field is read, and a frame announcing more data than
    // there are ends the walk.
    while (data != nullptr && off + 6 <= len && data[off] == 0x02) {
        size_t n = data[off + 1] | (static_cast<size_t>(data[off + 2]) << 8);
        if (off + n + 6 > len) {
            break;
        }
        const uint8_t *p = data + off + 3;
        // One byte, the kind of message, is the default, and an empty frame shows nothing. For 06
        // 78 46 01 and more data the first four bytes are shown; an ACK without 46 in third place
        // shows only the 06.
        size_t shown = n == 0 ? 0 : 1;
        if (n >= 3 && p[0] == 0x15) {
            shown = 3;
        } else if (n >= 4 && p[0] == 0x06 && p[2] == 0x46) {
            shown = 4;
        }
        QD_dev_log(md, QD_LOG_IO, "frame %s, %zu data bytes (%zu not shown)", nga::hex(p, shown).c_str(), n,
                   n - shown);
        off += n + 6;
    }
    // What is left over, such as a frame cut short or bytes without STX in front, is reported by
    // its size alone. With null data that is the whole length.
    if (off < len) {
        QD_dev_log(md, QD_LOG_IO, "%zu bytes of no whole frame not shown", len - off);
    }
}

void QD_idtech_lowlevel_trace_io_cb(QD_t *md, int trace_type, int event_type, const uint8_t *data,
                                    size_t len) {
    if (md == nullptr) {
        return;
    }
    const char *conn = QD_conn_to_string(md->conn);
    if (trace_type == 3) {
        // The position in this list is the event_type number, so the order must not change.
        static const char *const names[] = {"CONNECTED EVENT",    "ACCEPT EVENT", "READ EVENT",
                                            "DISCONNECTED EVENT", "ERROR EVENT",  "WRITE EVENT"};
        // This event is left out of the log on purpose, while numbers outside the list are logged
        // as unknown.
        if (event_type == 6) {
            return;
        }
        const char *name = event_type >= 0 && event_type <= 5 ? names[event_type] : "unknown";
        QD_dev_log(md, QD_LOG_IO, "%s --> %s", conn, name);
        return;
    }
    if (trace_type == 1 || trace_type == 2) {
        QD_idtech_trace_io(md, trace_type, data, len);
        return;
    }
    // Nothing is known about the content of other trace types, so only the size is logged.
    QD_dev_log(md, QD_LOG_IO, "%s UNKNOWN (%zu bytes not shown)", conn, len);
}

} // extern "C"

// ---- shared helpers ----
namespace nga {

// Replaces the whole result with a copy of the stored device info, so results set earlier, an
// error text included, are gone. As it is a copy, later changes to the result do not reach the
// info.
QD_result_t report_info(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    return QD_RESULT_SUCCESS;
}

QD_result_t report_loadid(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    set_result(h, "loadid", get_info(h, "loadid"));
    return QD_RESULT_SUCCESS;
}

// Takes over the table and frees it on both paths, even without a device, so the caller must not
// use or free it afterwards.
QD_result_t report_loas(QD_t *h, char *table) {
    if (h == nullptr) {
        Q_free(table);
        return QD_RESULT_INVALIDUSE;
    }
    set_result(h, "loa", table != nullptr ? table : "");
    Q_free(table);
    return QD_RESULT_SUCCESS;
}

// The length is passed along, so the bytes need no ending zero and may contain zeros. Nothing is
// consumed.
std::string rest_text(Q_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
}

// Looks for the first marker: with the text "SN=123" and the marker "SN=" the answer is "123". A
// missing marker and a marker at the very end both give an empty string.
std::string after(const std::string &text, const std::string &marker) {
    size_t at = text.find(marker);
    return at == std::string::npos ? std::string() : text.substr(at + marker.size());
}

void set_info(QD_t *h, const char *key, const std::string &value) {
    if (h->info == nullptr) {
        h->info = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert_len(h->info, key, value.data(), value.size());
}

// A missing key and an empty value look the same to the caller. The value is read as a C string,
// so it ends at the first zero byte even if set_info stored more.
std::string get_info(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

void set_result(QD_t *h, const char *key, const std::string &value) {
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert_len(h->result_dict, key, value.data(), value.size());
}

// Ties the stored info to one reader. The first serial number seen, or the same one again, is
// stored. A different one returns false and goes only to the result, beside the previous one; the
// stored number stays, so the next check of that reader fails as well.
bool check_serial(QD_t *h, const std::string &serial) {
    std::string stored = get_info(h, "serialnum");
    if (stored.empty() || stored == serial) {
        set_info(h, "serialnum", serial);
        return true;
    }
    set_result(h, "serialnum_previous", stored);
    set_result(h, "serialnum", serial);
    return false;
}

void store_no_loadid(QD_t *h) {
    QD_dev_log(h, QD_LOG_INFO, "Saving loadid from device: <no terminal data loaded>");
    set_info(h, "loadid", "");
}

// False means that the load id could not be looked up, and the stored one is then left as it was.
bool store_loadid(QD_t *h, Q_parser_t *tlvs) {
    char *id = nullptr;
    if (!QD_idtech_get_loadid_from_terminal_tags(h, tlvs, &id)) {
        return false;
    }
    // Terminal data loaded without a printable load id leave it empty, as a
    // reader without terminal data does: the reader must still open so
    // that a new load can put one there.
    if (id == nullptr) {
        store_no_loadid(h);
        return true;
    }
    QD_dev_log(h, QD_LOG_INFO, "Saving loadid from device: %s", id);
    set_info(h, "loadid", id);
    // The lookup hands over the string, and set_info has made its own from it, so it is freed
    // here.
    Q_free(id);
    return true;
}

bool has_tag(Q_list_u64_t *tags, uint64_t tag, bool last) {
    size_t n = Q_list_u64_count(tags);
    // With last set, only the final tag is compared: of four tags the loop starts at index 3. The
    // test of n keeps an empty list from wrapping below zero, and the answer is then false.
    for (size_t i = last && n > 0 ? n - 1 : 0; i < n; ++i) {
        uint64_t v = 0;
        if (Q_list_u64_get(tags, i, &v) && v == tag) {
            return true;
        }
    }
    return false;
}

// Tells whether the start of a transaction asked to be continued. The flag is removed once it has
// been seen, so a second call returns false until something sets it again.
bool continue_after_start(void *md, int *, uint64_t *) {
    auto *h = static_cast<QD_t *>(md);
    const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "needcontinue") : nullptr;
    if (v == nullptr || !Q_str_istrue(v)) {
        return false;
    }
    Q_hash_dict_remove(h->result_dict, "needcontinue");
    return true;
}

// The true it returns is no test result; the call is made for the status update.
bool report_card_removal(void *md, int *, uint64_t *) {
    QD_emvstatus_update(static_cast<QD_t *>(md), 2);
    return true;
}

} // namespace nga
