// Firmware for the Spectrum Pro: the reader's application (its hub or its
// secure processor, told by the file name) in a first block of 256 bytes
// and then blocks of 4 KiB; and the PIN pad's image through its bootloader,
// reached in command passthrough, which is switched off again however the
// upload ends.
#include "idtech_nga/sppro.h"

#include <corlane/common.h>
#include <corlane/text.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The states of the reader firmware-update machine.
#define SPPRO_UPDATE_FW_STATES(S)                                                                            \
    S(START_REQUEST, 1)                                                                                      \
    S(START_ACK, 2)                                                                                          \
    S(BLOCK_REQUEST, 3)                                                                                      \
    S(BLOCK_ACK, 4)                                                                                          \
    S(FINISH_REQUEST, 5)                                                                                     \
    S(FINISH_ACK, 6)                                                                                         \
    S(FINISH_WAIT, 7)
// BLOCK_REQUEST and BLOCK_ACK form a loop: block_ack names BLOCK_REQUEST again while the file has
// bytes left, and otherwise lets FINISH_REQUEST follow.
Q_SM_STATES(sppro_update_fw, SPPRO_UPDATE_FW_STATES)
#undef SPPRO_UPDATE_FW_STATES

// The states of the PIN pad firmware-update machine.
#define SPPRO_PINPAD_UPDATE_FW_STATES(S)                                                                     \
    S(START_REQUEST, 1)                                                                                      \
    S(START_ACK, 2)                                                                                          \
    S(STATUS_REQUEST, 3)                                                                                     \
    S(STATUS_REPLY, 4)                                                                                       \
    S(BLOCK_REQUEST, 5)                                                                                      \
    S(BLOCK_ACK, 6)                                                                                          \
    S(PASSTHROUGH, 7)                                                                                        \
    S(PASSTHROUGH_CLEANUP, 8)
Q_SM_STATES(sppro_pinpad_update_fw, SPPRO_PINPAD_UPDATE_FW_STATES)
#undef SPPRO_PINPAD_UPDATE_FW_STATES

using qd::kit::add;
using qd::kit::dev;
using qd::kit::machine;

// The first block has its own size, so the block arithmetic below takes 256 bytes off the length
// before dividing by 4096.
constexpr size_t FIRST_BLOCK = 256, BLOCK = 4096;
// The block index travels as two bytes. Index 0 is the 256-byte block and the 4 KiB blocks count
// from 1, so 65535 of them is the most that can be numbered.
constexpr uint64_t MAX_BLOCKS = 65535;

Q_parser_t *file(QD_t *h) {
    // The image is borrowed from the state and must not be destroyed by callers. For the reader's
    // upload its read position is the progress: block_request consumes what it sends, so the
    // length is what remains.
    return static_cast<Q_parser_t *>(Q_hash_multi_u64_get_ptr_direct(sp::st(h), SP_FW_DATA));
}

std::string le16(size_t v) {
    // Gives four hex digits, low byte first: 4096 is 0x1000 and becomes "0010", 256 becomes
    // "0001". Bits above the lower sixteen are dropped, so callers have to keep the value in
    // range.
    char b[8];
    std::snprintf(b, sizeof b, "%02X%02X", static_cast<unsigned>(v & 0xFF),
                  static_cast<unsigned>((v >> 8) & 0xFF));
    return b;
}

std::string le32(size_t v) {
    // The low half goes first, each half low byte first: 70000 is 0x00011170 and becomes "7011"
    // followed by "0100".
    return le16(v & 0xFFFF) + le16((v >> 16) & 0xFFFF);
}

std::string prefix(QD_t *h) {
    // The first command byte, as chosen by start_request for the processor being updated; "72"
    // stands in until one is stored.
    const char *p = Q_hash_multi_u64_get_str_direct(sp::st(h), SP_FW_CMD_PREFIX);
    return p != nullptr ? p : "72";
}

uint8_t reply_cmd(QD_t *h) {
    // Goes with prefix(): a reply byte is the command byte with its two hex digits swapped, 72
    // answered by 0x27 and 76 by 0x67. Both are stored together, and they must stay a pair or the
    // acknowledgements would not match.
    uint64_t v = 0x27;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_FW_REPLY_CMD, &v);
    return static_cast<uint8_t>(v);
}

// ---- the reader's application ----

int start_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *f = file(h);
    size_t len = f != nullptr ? Q_parser_len(f) : 0;
    const char *name_c = Q_hash_multi_u64_get_str_direct(sp::st(h), SP_FW_NAME);
    std::string name = name_c != nullptr ? name_c : "";
    // A file of exactly 256 bytes is refused too: at least one byte has to be left for a 4 KiB
    // block after the first one.
    if (len <= FIRST_BLOCK) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE, "invalid firmware file, file is partial or empty");
        return Q_SM_ERROR;
    }
    // Rounds the bytes after the first block up to whole 4 KiB blocks: 257 bytes give 4096 / 4096
    // = 1, 4352 give 8191 / 4096 = 1, and 4353 give 8192 / 4096 = 2.
    if ((len + BLOCK - FIRST_BLOCK - 1) / BLOCK > MAX_BLOCKS) {
        QD_idtech_log_error(h, QD_RESULT_INVALIDUSE,
                            "invalid firmware file, file too large (too many 4KiB blocks)");
        return Q_SM_ERROR;
    }
    // rfind with position 0 can match at the very start alone, which makes it a prefix test. It is
    // case-sensitive, and the rest of the name is not checked.
    bool k21 = name.rfind("SP K21 APP V", 0) == 0, max = name.rfind("SP MAX APP V", 0) == 0;
    if (!k21 && !max) {
        QD_idtech_log_error(
            h, QD_RESULT_INVALIDUSE,
            "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, where [targ] "
            "is K21 or MAX");
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "%s",
               k21 ? "Updating firmware for K21 Hub (Spectrum Pro)"
                   : "Updating firmware for Maxq1050 processor (Spectrum Pro)");
    // Stored before the request is built, because prefix() reads it back a few lines below and the
    // later states depend on all four values. Setting the index to 0 also makes block_request
    // begin with the 256-byte block.
    Q_hash_multi_u64_insert_str(sp::st(h), SP_FW_CMD_PREFIX, k21 ? "72" : "76");
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_FW_REPLY_CMD, k21 ? 0x27 : 0x67);
    Q_hash_multi_u64_insert_int(sp::st(h), SP_FW_BLOCK_INDEX, 0);
    Q_hash_multi_u64_insert_uint(sp::st(h), SP_FW_TOTAL, (len + BLOCK - FIRST_BLOCK - 1) / BLOCK);
    // Cuts the name at ".BIN"; without a match find gives npos and the whole name is sent. The
    // length in front counts characters, not hex digits: "SP K21 APP V1.00.001.BIN" is sent as 20
    // characters, with length "1400".
    std::string sent = name.substr(0, name.find(".BIN"));
    std::string body = le16(sent.size()) + nga::hex(sent) + "01000000000400" + le32(len);
    // Unlike the payment requests this one may be resent, up to 3 times at 1000 ms. The 4000 ms
    // limit leaves room for the first send and the three repeats, and the other firmware requests
    // keep the same ratio of four.
    return QD_spectrum_pro_send_standard_request_ex(h, next, (prefix(h) + "4680").c_str(), body.c_str(), 3,
                                                    1000, 4000);
}

int start_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // The acknowledgement is matched by the stored reply byte and 0x80, the sub-command just sent;
    // its body does not matter.
    return QD_spectrum_pro_receive_response_ignore_body(h, next, reply_cmd(h), 0x80,
                                                        "receive start update ack", nullptr, 0, nullptr,
                                                        sppro_update_fw::START_ACK);
}

int block_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *f = file(h);
    int64_t index = 0;
    Q_hash_multi_u64_get_int(sp::st(h), SP_FW_BLOCK_INDEX, &index);
    size_t left = f != nullptr ? Q_parser_len(f) : 0;
    // start_request has already made sure of more than 256 bytes, so this guards against a missing
    // image or one whose position no longer fits the index.
    if (left == 0 || (index == 0 && left < FIRST_BLOCK)) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL, "File upload ended unexpectedly (probable bug in kxl)");
        return Q_SM_ERROR;
    }
    // For a file of 5000 bytes the blocks are 256, 4096 and 648 bytes with indexes 0, 1 and 2.
    // SP_FW_TOTAL is then 2, as it leaves out the first block, so the last log line reads 2 of 2.
    size_t n = index == 0 ? FIRST_BLOCK : std::min(left, BLOCK);
    uint64_t total = 0;
    Q_hash_multi_u64_get_uint(sp::st(h), SP_FW_TOTAL, &total);
    QD_dev_log(h, QD_LOG_INFO, "Sending firmware data block %d of %d", static_cast<int>(index),
               static_cast<int>(total));
    // Index, size and data, the numbers low byte first: a full second block starts with "0100" and
    // "0010". The text has to be built before the consume below, which moves the data pointer past
    // these bytes.
    std::string body = le16(static_cast<size_t>(index)) + le16(n) + nga::hex(Q_parser_data(f), n);
    Q_parser_consume(f, n);
    Q_hash_multi_u64_insert_int(sp::st(h), SP_FW_BLOCK_INDEX, index + 1);
    return QD_spectrum_pro_send_standard_request_ex(h, next, (prefix(h) + "4681").c_str(), body.c_str(), 3,
                                                    1500, 6000);
}

int block_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    *next = Q_SM_DEFAULT_SUCCESSOR;
    int r = QD_spectrum_pro_receive_empty_response(h, next, reply_cmd(h), 0x81, "receive send block ack",
                                                   nullptr, 0, sppro_update_fw::BLOCK_ACK);
    // Loops while bytes remain, but not on an interim frame, for which *next already points back
    // to BLOCK_ACK; overriding that would send the next block before this one was acknowledged.
    if (r == Q_SM_NEXT && *next != sppro_update_fw::BLOCK_ACK && !Q_parser_is_empty(file(h))) {
        *next = sppro_update_fw::BLOCK_REQUEST;
    }
    return r;
}

int finish_request(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    // Carries no body. The reader gets far longer here than for a block: 60 seconds before a
    // resend and 240 seconds in all.
    return QD_spectrum_pro_send_standard_request_ex(h, next, (prefix(h) + "4682").c_str(), nullptr, 3, 60000,
                                                    240000);
}

int finish_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    *next = Q_SM_DEFAULT_SUCCESSOR;
    int r = QD_spectrum_pro_receive_empty_response(h, next, reply_cmd(h), 0x82, "receive finish update ack",
                                                   nullptr, 0, sppro_update_fw::FINISH_ACK);
    // The 1.5 seconds start at the final acknowledgement and not at an interim frame. Starting the
    // timer here leaves finish_wait to do nothing but poll, so entering it again cannot lengthen
    // the wait.
    if (r == Q_SM_NEXT && *next != sppro_update_fw::FINISH_ACK) {
        Q_event_timer_start(sp::data(h)->delay_timer, 1500);
    }
    return r;
}

int finish_wait(void *arg, uint64_t *) {
    return QD_spectrum_pro_timer_running(sp::data(dev(arg))->delay_timer) ? Q_SM_WAIT : Q_SM_NEXT;
}

// ---- the PIN pad's bootloader ----

nga::BootloaderCursor *cursor(QD_t *h) {
    // Null until pinpad_status_reply has stored it, so the block states may run only after that
    // one.
    return static_cast<nga::BootloaderCursor *>(Q_hash_multi_u64_get_ptr_direct(sp::st(h), SP_FW_CURSOR));
}

int pinpad_start_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_parser_t *f = file(h);
    std::string version;
    // The image is checked before anything is sent, so a wrong file is turned down while the PIN
    // pad's bootloader is still untouched.
    if (f == nullptr ||
        !nga::check_bootloader_image(h, Q_parser_data(f), Q_parser_len(f), "SmartPIN L100", &version)) {
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Loading SmartPIN L100 firmware: %s", version.c_str());
    QD_spectrum_pro_send_raw(h, "78467A495246570000000000000000", 3, 1000, 4000);
    return Q_SM_NEXT;
}

// An ACK'd reply of the bootloader: -1 with *out its rest.
int bootloader_ack(QD_t *h, uint64_t *next, uint64_t self, const char *name, Q_parser_t **out) {
    // Results other than -1 are for the state machine, and the states return them unchanged. After
    // -1 the caller owns *out and has to destroy it.
    return QD_spectrum_pro_take_ack(h, next, self, name, out);
}

int pinpad_start_ack(void *arg, uint64_t *next) {
    Q_parser_t *p = nullptr;
    int r =
        bootloader_ack(dev(arg), next, sppro_pinpad_update_fw::START_ACK, "receiving start update ack", &p);
    // The rest of the reply is not needed, so it is freed before the result is looked at, and -1
    // is turned into Q_SM_NEXT.
    Q_parser_destroy(p);
    return r == -1 ? Q_SM_NEXT : r;
}

int pinpad_status_request(void *arg, uint64_t *) {
    QD_spectrum_pro_send_raw(dev(arg), "784601", 3, 1000, 4000);
    return Q_SM_NEXT;
}

int pinpad_status_reply(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = bootloader_ack(h, next, sppro_pinpad_update_fw::STATUS_REPLY, "receive bootloader status", &p);
    if (r != -1) {
        return r;
    }
    Q_parser_t *f = file(h);
    std::string version;
    // The cursor belongs to this function until it is stored below, hence the delete when the
    // status cannot be used. The status supplies its block size and the image its first address.
    auto *c = new nga::BootloaderCursor;
    bool ok = nga::read_bootloader_status(h, p, Q_parser_len(f), &version, &c->block_size);
    Q_parser_destroy(p);
    if (!ok) {
        delete c;
        return Q_SM_ERROR;
    }
    QD_dev_log(h, QD_LOG_INFO, "Loading SmartPIN L100 using bootloader version %s", version.c_str());
    c->address = nga::bootloader_first_address(Q_parser_data(f));
    // Ownership passes to the state, which is given the matching destroy function; from here on
    // cursor() hands out a borrowed pointer.
    Q_hash_multi_u64_insert_ptr(sp::st(h), SP_FW_CURSOR, c, nga::destroy_bootloader_cursor);
    return Q_SM_NEXT;
}

int pinpad_block_request(void *arg, uint64_t *) {
    QD_t *h = dev(arg);
    Q_parser_t *f = file(h);
    // The image is not consumed here, unlike in the reader's upload: data and length describe the
    // whole file each time, and progress lives in the cursor. pinpad_block_ack relies on this call
    // to move the position and to mark the footer as sent.
    std::string block = nga::next_bootloader_block(h, Q_parser_data(f), Q_parser_len(f), *cursor(h));
    QD_spectrum_pro_send_raw(h, block.c_str(), 3, 3000, 12000);
    return Q_SM_NEXT;
}

int pinpad_block_ack(void *arg, uint64_t *next) {
    QD_t *h = dev(arg);
    Q_parser_t *p = nullptr;
    int r = bootloader_ack(h, next, sppro_pinpad_update_fw::BLOCK_ACK, "receiving send block ack", &p);
    Q_parser_destroy(p);
    if (r != -1) {
        return r;
    }
    nga::BootloaderCursor *c = cursor(h);
    // The footer, not the end of the data, ends the loop: until it has gone out, each acknowledged
    // block leads to another request.
    if (!c->footer_sent) {
        *next = sppro_pinpad_update_fw::BLOCK_REQUEST;
        return Q_SM_NEXT;
    }
    // A cross-check on the cursor: with the footer sent, its position must equal the full file
    // length, which still holds because these states do not consume the image.
    if (c->position != Q_parser_len(file(h))) {
        QD_idtech_log_error(h, QD_RESULT_GENERICFAIL,
                            "size inconsistency after final firmware block, possible software bug");
        return Q_SM_ERROR;
    }
    // Ends the machine as a success; the clean-up that switches passthrough off still runs,
    // because the flow is built with Q_SM_FLAG_CLEANUP_ON_DONE.
    return Q_SM_DONE;
}

} // namespace

extern "C" {

Q_state_machine_t *QD_spectrum_pro_flow_update_fw(void) {
    // The order of the calls is the default path. The block loop is not visible here, as block_ack
    // sets it up through *next.
    Q_state_machine_t *m =
        machine("update firmware", sppro_update_fw::name, Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK, 80);
    add(m, sppro_update_fw::START_REQUEST, "Sending start update command", start_request);
    add(m, sppro_update_fw::START_ACK, "Receiving start update ack", start_ack);
    add(m, sppro_update_fw::BLOCK_REQUEST, "Sending data block", block_request);
    add(m, sppro_update_fw::BLOCK_ACK, "Receiving send data block ack", block_ack);
    add(m, sppro_update_fw::FINISH_REQUEST, "Sending finish update command", finish_request);
    add(m, sppro_update_fw::FINISH_ACK, "Receiving finish update command ack", finish_ack);
    add(m, sppro_update_fw::FINISH_WAIT, "Waiting for update to finish processing", finish_wait);
    return m;
}

Q_state_machine_t *QD_spectrum_pro_flow_pinpad_update_fw(void) {
    // Q_SM_FLAG_CLEANUP_ON_DONE is what makes a successful upload leave passthrough too; without
    // it the PIN pad could stay in that mode after the last block.
    Q_state_machine_t *m = machine("update pinpad firmware", sppro_pinpad_update_fw::name,
                                   Q_SM_FLAG_FLOW | Q_SM_FLAG_MARK | Q_SM_FLAG_CLEANUP_ON_DONE, 81);
    // Added ahead of START_REQUEST in spite of its higher state numbers, since the bootloader
    // commands that follow need passthrough to be on already.
    QD_spectrum_pro_add_passthrough_subm(m, sppro_pinpad_update_fw::PASSTHROUGH,
                                         sppro_pinpad_update_fw::PASSTHROUGH_CLEANUP,
                                         sppro_pinpad_update_fw::name);
    add(m, sppro_pinpad_update_fw::START_REQUEST, "sending start update command", pinpad_start_request);
    add(m, sppro_pinpad_update_fw::START_ACK, "receiving start update ack", pinpad_start_ack);
    add(m, sppro_pinpad_update_fw::STATUS_REQUEST, "requesting bootloader status", pinpad_status_request);
    add(m, sppro_pinpad_update_fw::STATUS_REPLY, "receiving bootloader status", pinpad_status_reply);
    add(m, sppro_pinpad_update_fw::BLOCK_REQUEST, "sending data block", pinpad_block_request);
    add(m, sppro_pinpad_update_fw::BLOCK_ACK, "receiving data block ack", pinpad_block_ack);
    return m;
}

} // extern "C"
