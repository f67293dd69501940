// File pushes, printing and the driver's own forms on an RBA terminal: the
// "Upload file" sub-flow every push runs, the upload-file and print
// operations, and "Upload forms", which asks the terminal for each form of
// its model and pushes the ones it lacks.
#include "rba/rba_flows.h"

#include "messaging.h"

#include <corlane/text.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

// Implements the steps of four state machines, whose callbacks keep their progress in the device's
// keyed state, st(h), and so can return to wait and be called again. Upload and print share one
// block-transfer machine: it sends a block, waits for its acknowledgement and loops until the last
// block, then reads the terminal's verdict. The upload-file operation checks the name and wraps
// that transfer between a wait message and a reboot step. The forms machine builds a string of
// form types, then takes one type at a time, finds its bytes by model and runs the same transfer
// until the string is empty.
struct QD_rba_form_file {
    const char *path;
    const uint8_t *data;
    size_t size;
};
// The table ends with an entry whose path is null; find_file has no other stop condition.
extern const QD_rba_form_file QD_rba_form_files[];

using namespace rbaf;

namespace {

// The states of the upload-file machine.
#define RBA_UPLOAD_FILE_STATES(S)                                                                            \
    S(START, 1)                                                                                              \
    S(WAIT_MESSAGE, 2)                                                                                       \
    S(UPLOAD, 3)                                                                                             \
    S(REBOOT, 4)
Q_SM_STATES(rba_upload_file, RBA_UPLOAD_FILE_STATES)
#undef RBA_UPLOAD_FILE_STATES

// The states of a file-transfer machine (upload, print).
#define RBA_TRANSFER_STATES(S)                                                                               \
    S(START, 1)                                                                                              \
    S(BLOCKS, 2)                                                                                             \
    S(BLOCK_ACK, 3)                                                                                          \
    S(LAST, 4)
Q_SM_STATES(rba_transfer, RBA_TRANSFER_STATES)
#undef RBA_TRANSFER_STATES

// The states of the upload-forms machine.
#define RBA_UPLOAD_FORMS_STATES(S)                                                                           \
    S(START, 1)                                                                                              \
    S(REQUEST, 2)                                                                                            \
    S(RESPONSE, 3)                                                                                           \
    S(DECIDE, 4)                                                                                             \
    S(PREPARE, 5)                                                                                            \
    S(UPLOAD, 6)
Q_SM_STATES(rba_upload_forms, RBA_UPLOAD_FORMS_STATES)
#undef RBA_UPLOAD_FORMS_STATES

constexpr uint32_t FORM_TYPES = 7;
// Both limits must match the length of their name table, because the lookups below check a type
// against them and then index the table with type - 1.
constexpr uint32_t UPP_FORM_TYPES = 12;

// Pairs the path used to ask the terminal whether it has a form with the bare name the form is
// pushed under.
struct FormName {
    const char *find;
    const char *upload;
};

// Position matters: a form type is its index here plus one, so HWCNF.PAR at index 6 is type 7.
// QD_rba_form_data and fm_decide test types by number, so reordering or inserting entries means
// changing them too.
const FormName rba_form_filenames[] = {
    {"/HOST/VQCSEL.K3Z", "VQCSEL.K3Z"}, {"/HOST/VQASEL.K3Z", "VQASEL.K3Z"},
    {"/HOST/VQCCOD.K3Z", "VQCCOD.K3Z"}, {"/HOST/VQAMTV.K3Z", "VQAMTV.K3Z"},
    {"/HOST/VQAD.K3Z", "VQAD.K3Z"},     {"/HOST/VQAD.PNG", "VQAD.PNG"},
    {"/HOST/HWCNF.PAR", "HWCNF.PAR"},
};

// The UPP terminals have no hardware parameters form; they add the
// approval forms and videos their approval display shows.
const FormName upp_form_filenames[] = {
    {"/HOST/VQCSEL.K3Z", "VQCSEL.K3Z"},       {"/HOST/VQASEL.K3Z", "VQASEL.K3Z"},
    {"/HOST/VQCCOD.K3Z", "VQCCOD.K3Z"},       {"/HOST/VQAMTV.K3Z", "VQAMTV.K3Z"},
    {"/HOST/VQAD.K3Z", "VQAD.K3Z"},           {"/HOST/VQAD.PNG", "VQAD.PNG"},
    {"/HOST/VQAPPRMC.K3Z", "VQAPPRMC.K3Z"},   {"/HOST/VQAPPRVI.K3Z", "VQAPPRVI.K3Z"},
    {"/HOST/VQAPPRDI.K3Z", "VQAPPRDI.K3Z"},   {"/HOST/VQAPPRMC.WEBM", "VQAPPRMC.WEBM"},
    {"/HOST/VQAPPRVI.WEBM", "VQAPPRVI.WEBM"}, {"/HOST/VQAPPRDI.WEBM", "VQAPPRDI.WEBM"},
};

// The folder of a UPP model's forms, one per model class.
const char *upp_form_class(uint32_t model) {
    // A null result also tells QD_rba_form_data that the model is not a UPP one and sends it on to
    // the RBA folders.
    switch (model) {
    case UPP_MODEL_L8000:
    case UPP_MODEL_L7000:
        return "upp/l7000";
    case UPP_MODEL_L5000:
        return "upp/l5000";
    case UPP_MODEL_L3000:
        return "upp/l3000";
    case UPP_MODEL_MOVE:
        return "upp/m5000";
    case UPP_MODEL_LK2500:
        return "upp/lk2500";
    case UPP_MODEL_S2000:
    case UPP_MODEL_S5000:
        return "upp/s5000";
    case UPP_MODEL_S4000:
        return "upp/s4000";
    default:
        return nullptr;
    }
}

// The table chosen here follows QD_dev_rba_is_upp, while QD_rba_form_data chooses by model. The
// two must agree, or a type would be checked against one table and named from the other.
const FormName *form_names(QD_t *h) {
    return QD_dev_rba_is_upp(h) ? upp_form_filenames : rba_form_filenames;
}

// The screen class (folder of the form files) of a model.
const char *form_class(uint32_t model) {
    // A model without a folder gets null, which makes every form lookup for it fail, so the forms
    // machine finds nothing to ask about or push.
    switch (model) {
    case RBA_MODEL_IPP320:
        return "c128";
    case RBA_MODEL_IPP350:
    case RBA_MODEL_IWL25:
        return "c320";
    case RBA_MODEL_ISC250:
        return "c480";
    case RBA_MODEL_ISC350:
        return "c640";
    case RBA_MODEL_ISC480:
        return "c800";
    case RBA_MODEL_IMP350:
    case RBA_MODEL_IMP352:
    case RBA_MODEL_ICM122:
        return "c128p";
    case RBA_MODEL_IMP657:
        return "c320img";
    case RBA_MODEL_IUP250:
        return "c128u";
    case RBA_MODEL_IUC285:
        return "c128c";
    default:
        return nullptr;
    }
}

// The match is exact and case-sensitive over the whole path. The result points into the form
// table, so callers must not free it, and *len is written only when a file is found.
const uint8_t *find_file(const std::string &path, size_t *len) {
    for (const QD_rba_form_file *f = QD_rba_form_files; f->path != nullptr; ++f) {
        if (path == f->path) {
            *len = f->size;
            return f->data;
        }
    }
    return nullptr;
}

// ---- "Upload file" ----

bool upload_data_left(QD_t *h) {
    // The parser still belongs to the state hash here. Once it has run empty its key is removed,
    // so a missing key and a drained parser both read as nothing left to send.
    auto *p = static_cast<Q_parser_t *>(Q_hash_multi_u64_get_ptr_direct(st(h), RBA_SEND_DATA));
    if (p == nullptr || Q_parser_is_empty(p)) {
        Q_hash_multi_u64_remove(st(h), RBA_SEND_DATA);
        return false;
    }
    return true;
}

// The result is in milliseconds. It serves twice: as the timer started with the last block, and as
// the delay that up_final runs after the acknowledgement.
uint64_t final_wait_ms(QD_t *h) {
    return key_bool(h, RBA_UPLOAD_OGZ) ? QD_dev_rba_dialect(h)->ogz_final_ms : 15000;
}

int up_verify(void *d, uint64_t *) {
    QD_t *h = dev(d);
    // A forms run passes through this machine once per form. A flag left from the previous file
    // would let up_final accept silence for this one before its last block was acknowledged.
    Q_hash_multi_u64_remove(st(h), RBA_UPLOAD_ACKED);
    return upload_data_left(h) ? Q_SM_NEXT : Q_SM_DONE;
}

int up_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // A true result means the last block was just added, so the machine skips BLOCK_ACK and
    // up_final takes both the acknowledgement and the final answer. Any other block falls through
    // to BLOCK_ACK, which loops back here.
    if (QD_dev_rba_add_file_upload_message(h)) {
        Q_event_timer_start(h->op_timer, final_wait_ms(h));
        *next = rba_transfer::LAST;
    }
    return Q_SM_NEXT;
}

int up_block_ack(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    if (!QD_dev_rba_get_ack(h)) {
        return Q_SM_WAIT;
    }
    stop_timer(h);
    *next = rba_transfer::BLOCKS;
    return Q_SM_NEXT;
}

// Null means the code has no text of its own; up_final then reports the raw character instead.
const char *upload_error(char c) {
    switch (c) {
    case '1':
        return "Request out of order";
    case '2':
        return "File input/output error";
    case '3':
        return "Data error";
    case '4':
        return "Software activation error. The .OGZ package loaded, but it could not be activated due to an "
               "internal error";
    case '7':
        return "Disallowed while performing transaction";
    case '8':
        return "Error unzipping file";
    case '9':
        return "Abort current file";
    default:
        return nullptr;
    }
}

int up_final(void *d, uint64_t *) {
    QD_t *h = dev(d);
    bool ack = false;
    Q_parser_t *p = QD_dev_rba_get_response(h, 62, &ack);
    // The acknowledgement and the answer may arrive in different calls, so the acknowledgement is
    // kept in the state rather than in a local variable.
    if (ack) {
        Q_hash_multi_u64_insert_bool(st(h), RBA_UPLOAD_ACKED, true);
    }
    if (p != nullptr) {
        stop_timer(h);
        QD_op_delay_reset(h);
        uint8_t c = 0;
        bool have = Q_parser_peek_byte(p, 0, &c);
        Q_parser_destroy(p);
        // Only '0' is success. An empty answer leaves c at zero and ends as an error, even though
        // the terminal did reply.
        if (have && c == '0') {
            return Q_SM_DONE;
        }
        const char *text = upload_error(static_cast<char>(c));
        if (text != nullptr) {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "%s", text);
        } else {
            QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to upload file - %c",
                                  static_cast<char>(c));
        }
        return Q_SM_ERROR;
    }
    // Silence counts as success only after the acknowledgement. Until then the machine keeps
    // waiting and starts no delay.
    if (!key_bool(h, RBA_UPLOAD_ACKED)) {
        return Q_SM_WAIT;
    }
    // The last block was taken: a terminal that never sends its final
    // answer has the file once the wait is over.
    if (h->delay_running && h->delay_expired) {
        QD_op_delay_reset(h);
        QD_dev_log(h, QD_LOG_INFO, "No final upload answer: the file counts as uploaded");
        return Q_SM_DONE;
    }
    // An interrupted delay proves nothing about the file, so it is reset without finishing the
    // upload; if none is running after that, the block below starts a full wait again.
    if (h->delay_running && h->delay_interrupted) {
        QD_op_delay_reset(h);
    }
    if (!h->delay_running) {
        // The operation timer gives way to a delay of the same length, because running out of the
        // delay is a normal end here. It is started once, and later calls find it running and just
        // wait.
        stop_timer(h);
        QD_op_delay(h, final_wait_ms(h));
    }
    return Q_SM_WAIT;
}

// ---- upload-file operation ----

bool nocase_suffix(const std::string &s, const char *suffix) {
    // The size test comes first because a name shorter than the suffix would make the pointer
    // start before the string.
    size_t n = std::strlen(suffix);
    return s.size() >= n && Q_str_caseeq(s.c_str() + s.size() - n, suffix);
}

int uf_start(void *d, uint64_t *) {
    QD_t *h = dev(d);
    const char *n = Q_hash_multi_u64_get_str_direct(st(h), RBA_UPLOAD_NAME);
    std::string name = n != nullptr ? n : "";
    // The first dot splits the name, so "a.b.tgz" has the extension "b.tgz" of five characters and
    // is refused. The limit of 12 applies to the part before the dot, so a full name can reach 16
    // characters.
    size_t dot = name.find('.');
    if (dot == std::string::npos) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Filename is missing extension");
        return Q_SM_ERROR;
    }
    if (dot > 12) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Filename cannot exceed 12 characters");
        return Q_SM_ERROR;
    }
    if (name.size() - dot - 1 != 3) {
        QD_dev_rba_set_result(h, QD_RESULT_INVALIDUSE, "Filename extension must be 3 characters");
        return Q_SM_ERROR;
    }
    // Case is ignored, so "PKG.OGZ" counts as well. This is set before any data is sent, so the
    // restart is already expected when it comes.
    if (nocase_suffix(name, ".ogz") || Q_str_caseeq(name.c_str(), "comm.ini")) {
        // The terminal restarts by itself to take the package: the next
        // open is a full one.
        QD_dev_rba_data(h)->opened_once = 0;
        QD_mark_auto_reboot(h, nullptr, nullptr);
    }
    return Q_SM_NEXT;
}

// Fills RBA_TEXT before the display sub-flow runs, using the built-in English words when there is
// no message 50 for the device.
bool please_wait_pre(void *d, int *, uint64_t *) {
    QD_t *h = dev(d);
    const char *text = QD_msg_to_string_dev(h, 50);
    Q_hash_multi_u64_insert_str(st(h), RBA_TEXT, text != nullptr ? text : "PLEASE WAIT");
    return true;
}

// Ties the reboot step to the RBA_UPLOAD_TGZ key, unlike the .ogz and comm.ini cases, where
// uf_start marks a restart the terminal makes by itself.
bool reboot_after_pre(void *d, int *, uint64_t *) {
    return key_bool(dev(d), RBA_UPLOAD_TGZ);
}

// ---- print ----

int pr_start(void *d, uint64_t *) {
    // Printing reads the same RBA_SEND_DATA key as an upload. With no data the operation ends as
    // done without sending anything.
    return upload_data_left(dev(d)) ? Q_SM_NEXT : Q_SM_DONE;
}

int pr_send(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // Works as up_send does: true marks the last block and jumps to LAST, otherwise up_block_ack
    // handles the reply and comes back for the next block.
    if (QD_dev_rba_add_print_message(h)) {
        *next = rba_transfer::LAST;
    }
    return Q_SM_NEXT;
}

int pr_final(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 91, body)) {
        return Q_SM_WAIT;
    }
    // An empty reply becomes a zero character, which matches no known code and so ends as "Failed
    // to print".
    char c = body.empty() ? '\0' : body[0];
    if (c == '0' || c == '1') {
        return Q_SM_DONE;
    }
    if (c == '3') {
        QD_dev_rba_set_result(h, QD_RESULT_NOPAPER, "No paper");
    } else {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Failed to print");
    }
    return Q_SM_ERROR;
}

// ---- forms ----

std::string form_list(QD_t *h) {
    // Returns a copy, so callers can change the list and store it again without holding a pointer
    // into the state. A missing key reads as an empty list.
    const char *l = Q_hash_multi_u64_get_str_direct(st(h), RBA_FORM_LIST);
    return l != nullptr ? l : "";
}

void set_form_list(QD_t *h, const std::string &l) {
    Q_hash_multi_u64_insert_str(st(h), RBA_FORM_LIST, l.c_str());
}

// Tells whether the driver carries this form for the connected model, not whether the terminal has
// it.
bool has_form(QD_t *h, uint32_t type) {
    size_t len = 0;
    return QD_rba_form_data(type, QD_dev_rba_data(h)->model, &len) != nullptr;
}

uint32_t form_types(QD_t *h) {
    return QD_dev_rba_dialect(h)->form_types;
}

// A form type as one character of the list of forms to push ('1'..'<').
char type_char(uint32_t type) {
    // Types above 9 run on past the digits, so 10 is ':' and 12 is '<'. One character per type
    // lets fm_prepare turn it back by subtracting '0'.
    return static_cast<char>('0' + type);
}

int fm_start(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    Q_hash_multi_u64_insert_uint(st(h), RBA_FORM_INDEX, 0);
    std::string list;
    // A full load lists each form the driver has for the model and jumps straight to PREPARE,
    // without asking the terminal and without the check in fm_decide. Otherwise the list starts
    // empty and the REQUEST and RESPONSE loop fills it.
    if (key_bool(h, RBA_FULL_LOAD)) {
        for (uint32_t t = 1; t <= form_types(h); ++t) {
            if (has_form(h, t)) {
                list += type_char(t);
            }
        }
        *next = rba_upload_forms::PREPARE;
    }
    set_form_list(h, list);
    return Q_SM_NEXT;
}

int fm_request(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    // The index counts from 0 and the types from 1, so index 6 asks about type 7.
    uint64_t index = key_uint(h, RBA_FORM_INDEX);
    if (index >= form_types(h)) {
        *next = rba_upload_forms::DECIDE;
        return Q_SM_NEXT;
    }
    // A form the driver does not carry could not be pushed, so it is passed over by returning to
    // this same state with the next index. If it was the last one, the test above then leads to
    // DECIDE.
    if (!has_form(h, static_cast<uint32_t>(index + 1))) {
        Q_hash_multi_u64_insert_uint(st(h), RBA_FORM_INDEX, index + 1);
        *next = rba_upload_forms::REQUEST;
        return Q_SM_NEXT;
    }
    send(h, std::string("63.") + form_names(h)[index].find, RBA_TIMEOUT_DEFAULT);
    return Q_SM_NEXT;
}

int fm_response(void *d, uint64_t *next) {
    QD_t *h = dev(d);
    std::string body;
    if (!reply(h, 63, body)) {
        return Q_SM_WAIT;
    }
    // Only a leading digit is a usable answer; anything else stops the whole run rather than being
    // taken for a missing form.
    if (body.empty() || body[0] < '0' || body[0] > '9') {
        QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Device settings read failure: %llu", 0ull);
        return Q_SM_ERROR;
    }
    uint64_t index = key_uint(h, RBA_FORM_INDEX);
    // '0' means the terminal has the form. Each other digit puts it on the list, so replies of '1'
    // for types 1 and 3 and '0' for the rest give "13".
    if (body[0] != '0') {
        set_form_list(h, form_list(h) + type_char(static_cast<uint32_t>(index + 1)));
        QD_dev_log(h, QD_LOG_INFO, "Need to upload form %s", form_names(h)[index].upload);
    }
    Q_hash_multi_u64_insert_uint(st(h), RBA_FORM_INDEX, index + 1);
    if (index + 1 < form_types(h)) {
        *next = rba_upload_forms::REQUEST;
    }
    return Q_SM_NEXT;
}

int fm_decide(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string l = form_list(h);
    // UPP is tested first because type 7 is an approval form in its table, so a list of just "7"
    // must be pushed there.
    if (QD_dev_rba_is_upp(h)) {
        return l.empty() ? Q_SM_DONE : Q_SM_NEXT;
    }
    // The hardware parameters alone do not make a push worth its reboot.
    return l.empty() || l == "7" ? Q_SM_DONE : Q_SM_NEXT;
}

int fm_prepare(void *d, uint64_t *) {
    QD_t *h = dev(d);
    std::string l = form_list(h);
    // This is the normal end of the run: fm_uploaded returns here after each form until the list
    // is used up.
    if (l.empty()) {
        return Q_SM_DONE;
    }
    // Forms are taken from the end, so the highest type goes first. From "137", '7' gives type 7,
    // named by index 6, and "13" is stored for the next round. The data exists because only types
    // that passed has_form are listed.
    uint32_t type = static_cast<uint32_t>(l.back() - '0');
    l.pop_back();
    set_form_list(h, l);
    size_t len = 0;
    const uint8_t *data = QD_rba_form_data(type, QD_dev_rba_data(h)->model, &len);
    QD_dev_rba_prepare_file_upload_data(h, data, len, form_names(h)[type - 1].upload);
    return Q_SM_NEXT;
}

// Runs when the upload sub-flow ends. Success loops back to PREPARE for the next form; a failure
// ends the run and leaves the remaining forms unsent.
int fm_uploaded(void *d, int status, uint64_t *next) {
    QD_t *h = dev(d);
    if (status == Q_SM_DONE) {
        // The reboot is only noted here, so several forms can be pushed before a single restart.
        if (QD_dev_rba_dialect(h)->forms_need_reboot) {
            h->needs_reboot = true;
        }
        *next = rba_upload_forms::PREPARE;
        return Q_SM_NEXT;
    }
    const char *err = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, "error") : nullptr;
    // The text belongs to the result dictionary, so it is copied before a new result is set.
    std::string why = err != nullptr ? err : "";
    QD_dev_rba_set_result(h, QD_RESULT_DEVICE_ERROR, "Form upload failed: %s", why.c_str());
    return Q_SM_ERROR;
}

// A block transfer: its first step, the blocks, then the terminal's answer
// to each block and to the whole.
Q_state_machine_t *transfer(const char *name, const char *first, Q_state_machine_cb start,
                            Q_state_machine_cb blocks, Q_state_machine_cb last) {
    Q_state_machine_t *m = machine(name, rba_transfer::name, FLAGS);
    add(m, rba_transfer::START, first, start);
    add(m, rba_transfer::BLOCKS, "Sending data", blocks);
    add(m, rba_transfer::BLOCK_ACK, "Parsing fast response", up_block_ack);
    add(m, rba_transfer::LAST, "Parsing final response", last);
    return m;
}

} // namespace

extern "C" {

// Types count from 1; 0 or anything above the table gives null.
const char *QD_rba_form_upload_name(uint32_t type) {
    return type >= 1 && type <= FORM_TYPES ? rba_form_filenames[type - 1].upload : nullptr;
}

const char *QD_upp_form_upload_name(uint32_t type) {
    return type >= 1 && type <= UPP_FORM_TYPES ? upp_form_filenames[type - 1].upload : nullptr;
}

const uint8_t *QD_rba_form_data(uint32_t type, uint32_t model, size_t *len) {
    // The UPP folders are tried first, and a model found there never reaches the RBA rules below,
    // where types 6 and 7 have special cases.
    if (const char *upp = upp_form_class(model); upp != nullptr) {
        if (type < 1 || type > UPP_FORM_TYPES) {
            return nullptr;
        }
        // The large Lane models share one set of videos.
        std::string cls = upp;
        // Types 10 to 12 are the .WEBM files. For UPP_MODEL_L7000, type 10 is
        // "upp/lane/VQAPPRMC.WEBM", while type 9 stays in the model's own folder as
        // "upp/l7000/VQAPPRDI.K3Z".
        if (type >= 10 &&
            (model == UPP_MODEL_L5000 || model == UPP_MODEL_L7000 || model == UPP_MODEL_L8000)) {
            cls = "upp/lane";
        }
        return find_file(cls + "/" + upp_form_filenames[type - 1].upload, len);
    }
    const char *cls = form_class(model);
    if (cls == nullptr || type < 1 || type > FORM_TYPES) {
        return nullptr;
    }
    if (type == 7) {
        const uint32_t with_hwcnf =
            RBA_MODEL_IWL25 | RBA_MODEL_IMP350 | RBA_MODEL_IMP352 | RBA_MODEL_ICM122 | RBA_MODEL_IMP657;
        // HWCNF.PAR sits at the top of the table, without a folder. The mask test relies on each
        // model constant having its own bit. Models outside the mask get null, so the forms
        // machine never asks them for this file.
        return (model & with_hwcnf) != 0 ? find_file("HWCNF.PAR", len) : nullptr;
    }
    if (type == 6 && model == RBA_MODEL_ISC480) {
        cls = "c480"; // the two share one image
    }
    return find_file(std::string(cls) + "/" + rba_form_filenames[type - 1].upload, len);
}

Q_state_machine_t *QD_dev_rba_flow_upload(void) {
    // The same machine serves the upload-file operation and each form push, so it takes everything
    // from the device state, starting with RBA_SEND_DATA.
    return transfer("Upload file", "Verifying data", up_verify, up_send, up_final);
}

Q_state_machine_t *QD_dev_rba_flow_upload_file(void) {
    Q_state_machine_t *m = machine("Upload file", rba_upload_file::name, FLAGS);
    // The name is checked before the wait message and the transfer, so a bad one is refused with
    // nothing shown or sent.
    add(m, rba_upload_file::START, "Starting file upload", uf_start);
    add_sub(m, rba_upload_file::WAIT_MESSAGE, "Display wait message", QD_dev_rba_flow_display_string(),
            please_wait_pre, nullptr);
    add_sub(m, rba_upload_file::UPLOAD, "Uploading", QD_dev_rba_flow_upload(), nullptr, nullptr);
    add_sub(m, rba_upload_file::REBOOT, "Rebooting", QD_dev_rba_flow_reboot(), reboot_after_pre, nullptr);
    return m;
}

Q_state_machine_t *QD_dev_rba_flow_print(void) {
    return transfer("Print", "Starting print", pr_start, pr_send, pr_final);
}

Q_state_machine_t *QD_dev_rba_flow_upload_forms(void) {
    Q_state_machine_t *m = machine("Upload forms", rba_upload_forms::name, FLAGS);
    add(m, rba_upload_forms::START, "Starting form upload", fm_start);
    add(m, rba_upload_forms::REQUEST, "Requesting existing forms", fm_request);
    add(m, rba_upload_forms::RESPONSE, "Parsing response", fm_response);
    add(m, rba_upload_forms::DECIDE, "Determining what forms need uploading", fm_decide);
    add(m, rba_upload_forms::PREPARE, "Preparing form data", fm_prepare);
    // PREPARE and UPLOAD form a loop through fm_uploaded, and PREPARE is the state that ends it.
    add_sub(m, rba_upload_forms::UPLOAD, "Uploading", QD_dev_rba_flow_upload(), nullptr, fm_uploaded);
    return m;
}

} // extern "C"
