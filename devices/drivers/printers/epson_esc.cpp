// Descriptor and creation of the epson_esc device type: Epson receipt printers.
// The operations are added with the driver itself; until then its slots
// stay empty and every operation ends FUNCNOTSUPPORTED.
#include "qd_drivers.h"

extern "C" {

QD_API int QD_dev_messaging_type_epson_esc(void) {
    return 1;
}

QD_API uint32_t QD_dev_conns_epson_esc(void) {
    return 0x66u;
}

QD_API const char *QD_dev_model_epson_esc(void) {
    return "Epson POS Printer";
}

QD_API const char *QD_dev_manuf_epson_esc(void) {
    return "Epson";
}

QD_API uint32_t QD_dev_generic_capabilities_epson_esc(void) {
    return 0x4100000u;
}

QD_API const char *const *QD_dev_mfi_protocols_epson_esc(void) {
    static const char *const list[] = {"com.epson.escpos-printer", nullptr};
    return list;
}

QD_API bool QD_dev_create_epson_esc(QD_t *h) {
    if (h == nullptr) {
        return false;
    }
    h->slots = QD_slots_t{};
    h->baud = 19200;
    h->flow_control = 0;
    h->serial_mode = 0;
    h->serial_flags = 1;
    return true;
}

} // extern "C"
