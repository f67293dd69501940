// The receipt printer driver's core: creation for the three families, the
// model table, the capabilities by model, the slots and the link trace.
// Each operation slot checks its arguments and leaves its flow on the
// handle for the framework to run.
#include "printers/esc_int.h"

#include "qd_driver_create.h"

#include <corlane/dict.h>

#include <cstring>
#include <strings.h>

namespace {

// First match wins; Star printers are matched by their firmware text.
const QD_esc_model_t models[] = {
    {"TM-m10", ESC_FAMILY_EPSON, 1, "TM-m10", "42"},
    {"TM-T20II", ESC_FAMILY_EPSON, 2, "TM-T20II", "48"},
    {"TM-T70II", ESC_FAMILY_EPSON, 3, "TM-T70II", "42"},
    {"POP", ESC_FAMILY_STAR, 4, "mPOP", "32"},
    {"SM-S230I", ESC_FAMILY_STAR, 6, "SM-S230i", "32"},
    {"SM-T300I", ESC_FAMILY_STAR, 7, "SM-T300i", "48"},
    {"S7", ESC_FAMILY_STAR, 5, "SP700", "42"},
    {"TSP100III", ESC_FAMILY_STAR, 8, "TSP100III", nullptr},
    {"TSP650II", ESC_FAMILY_STAR, 9, "TSP650II", "48"},
    {"SII RP-F10", ESC_FAMILY_SEIKO, 12, "RP-F10", "48"},
    {"SII MP-B20", ESC_FAMILY_SEIKO, 10, "MP-B20", "32"},
    {"SII MP-B30", ESC_FAMILY_SEIKO, 11, "MP-B30", "48"},
};

// A null handle gives a null record from esc_data, and deleting null does nothing. Clearing
// driver_data afterwards makes esc_data return null, so a later call frees nothing and the
// operation slots answer QD_RESULT_INVALIDUSE.
void printer_destroy_slot(QD_t *h) {
    delete esc_data(h);
    if (h != nullptr) {
        h->driver_data = nullptr;
    }
}

QD_result_t printer_info_slot(QD_t *h) {
    if (h == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    Q_hash_dict_destroy(h->result_dict);
    h->result_dict = h->info != nullptr ? Q_hash_dict_duplicate(h->info) : Q_hash_dict_create(16, 75, 0);
    h->result = QD_RESULT_SUCCESS;
    return QD_RESULT_SUCCESS;
}

using qd::install;

QD_result_t open_slot(QD_t *h) {
    if (esc_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The flag lives in the handle's driver_state and so outlasts one open flow. Without this
    // removal, star_fw_reply would act on a block seen during an earlier open.
    Q_hash_multi_u64_remove(h->driver_state, ESC_AUTOSTATUS_SEEN);
    return install(h, esc_flow_open(h));
}

} // namespace

extern "C" {

bool esc_create(QD_t *h, int family) {
    // This comes before the record is allocated, so the false return leaves nothing to free.
    if (!qd::driver_create(h, {.baud = 19200, .serial_flags = 1})) {
        return false;
    }
    h->flow_control = 0;
    h->serial_mode = 0;
    auto *d = new QD_esc_data_t{};
    d->family = family;
    h->driver_data = d;
    h->slots.caps = esc_caps;
    h->slots.connected = escd::connected_slot;
    h->slots.open = open_slot;
    h->slots.destroy = printer_destroy_slot;
    h->slots.info = printer_info_slot;
    h->slots.trace = esc_trace;
    h->slots.print = esc_print;
    h->slots.condition = esc_condition;
    h->slots.cashdrawer_open = esc_cashdrawer_open;
    h->slots.read_barcode = esc_read_barcode;
    return true;
}

QD_esc_data_t *esc_data(QD_t *h) {
    return h != nullptr ? static_cast<QD_esc_data_t *>(h->driver_data) : nullptr;
}

// Compares only the first strlen(prefix) characters, ignoring case, so a longer text still
// matches: "tm-t20ii x" in the Epson family gives id 2. An empty text matches no row, because no
// prefix is empty.
const QD_esc_model_t *esc_find_model(int family, const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    for (const QD_esc_model_t &m : models) {
        if (m.family == family && strncasecmp(text, m.prefix, std::strlen(m.prefix)) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// The ids are those of the models table: 6 and 7 are Star rows, 10 and 11 Seiko rows. A new
// handheld row must be added here too, since the capabilities, the print mode and the trailer
// depend on it.
bool esc_is_handheld(int model) {
    return model == 6 || model == 7 || model == 10 || model == 11;
}

// Model 4 gets print, cash drawer and barcode reading, model 6 gets print alone, and model 8 only
// the cash drawer. Id 0 means that no model is known.
uint32_t esc_caps_of(int model) {
    if (model == 0 || model == 8) {
        return QD_CAP_CASHDRAWER;
    }
    uint32_t caps = QD_CAP_PRINT;
    if (!esc_is_handheld(model)) {
        caps |= QD_CAP_CASHDRAWER;
    }
    if (model == 4) {
        caps |= QD_CAP_BARCODEREAD;
    }
    return caps;
}

uint32_t esc_caps(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    return esc_caps_of(d != nullptr ? d->model : 0);
}

QD_result_t esc_print(QD_t *h, const uint8_t *data, size_t len) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    if (data == nullptr || len == 0) {
        esc_error(h, QD_RESULT_INVALIDUSE, "Missing text data");
        return QD_RESULT_INVALIDUSE;
    }
    // The data is taken as a text: it ends at its first NUL.
    const char *text = reinterpret_cast<const char *>(data);
    // strnlen stops at len, so the data needs no terminator: "AB", NUL, "CD" with len 5 keeps two
    // bytes. The text is stored in the record because print_request reads it only when the flow
    // runs.
    d->print_text.assign(text, strnlen(text, len));
    d->print_length = d->print_text.size();
    if (d->print_text.empty()) {
        // Swapping with an empty temporary also releases the string's storage, which clear() need
        // not do.
        std::string().swap(d->print_text);
        QD_dev_log(h, QD_LOG_PARAMS, "No text to print");
        return QD_RESULT_CANNOTRUN;
    }
    return install(h, esc_flow_print(h));
}

QD_result_t esc_condition(QD_t *h) {
    if (esc_data(h) == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    return install(h, esc_flow_status(h));
}

QD_result_t esc_cashdrawer_open(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // The flag is kept in the record, so it has to be reset before each new drawer flow or it
    // would carry over from the previous one.
    d->drawer_check_started = false;
    return install(h, esc_flow_open_drawer(h));
}

QD_result_t esc_read_barcode(QD_t *h) {
    QD_esc_data_t *d = esc_data(h);
    if (d == nullptr) {
        return QD_RESULT_INVALIDUSE;
    }
    // Only the Star family has a reader behind the printer.
    if (d->family != ESC_FAMILY_STAR) {
        // Refusing here matters because esc_flow_read_barcode returns a machine without states for
        // the other families.
        return QD_RESULT_FUNCNOTSUPPORTED;
    }
    return install(h, esc_flow_read_barcode(h));
}

void esc_trace(QD_t *h, int type, const uint8_t *data, size_t len) {
    if (h == nullptr || type == 3) {
        return;
    }
    QD_dev_log(h, QD_LOG_IO, "%s %s", QD_conn_to_string(h->conn),
               type == 2   ? "WRITE"
               : type == 1 ? "READ"
                           : "UNKNOWN");
    QD_dev_log_hexdump(h, QD_LOG_IO, data, len);
}

} // extern "C"

namespace escd {

// A missing dictionary and a missing key both come back as an empty string. The returned copy
// stays valid when the entry is replaced later, as set_model does with device_model.
std::string info(QD_t *h, const char *key) {
    const char *v = h->info != nullptr ? Q_hash_dict_get(h->info, key) : nullptr;
    return v != nullptr ? v : "";
}

std::string result(QD_t *h, const char *key) {
    const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
    return v != nullptr ? v : "";
}

} // namespace escd
