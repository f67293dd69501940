// The table of device types: names, and for each type its driver's create
// function and descriptors.  Tests may put a fake driver in place of a
// type's own.
#include "fake/fake.h"
#include "qd_drivers.h"
#include "qd_handle.h"

#include <mutex>

namespace qd {
namespace {

// Resolves a device type to its driver and lets a test override part of it. type_create and
// type_conns first need a row in the constant table, then take a snapshot of the type's slot in
// fakes: a slot with a create function wins, an empty one falls through to the row's own
// functions. The slots are the only mutable state here, shared under fake_mutex. QD_TYPE pastes s
// onto six function names, so a row builds only if all six are declared with that suffix.
#define QD_TYPE(t, s, hid, bt, ble, mfi)                                                                     \
    type_desc_t {                                                                                            \
        t, QD_dev_create_##s, QD_dev_messaging_type_##s, QD_dev_conns_##s, QD_dev_model_##s,                 \
            QD_dev_manuf_##s, QD_dev_generic_capabilities_##s, hid, bt, ble, mfi                             \
    }

const type_desc_t types[] = {
    QD_TYPE(QD_DEV_TYPE_INGENICO_RBA, rba, QD_dev_hid_ids_rba, QD_dev_bluetooth_uuids_rba, nullptr,
            QD_dev_mfi_protocols_rba),
    QD_TYPE(QD_DEV_TYPE_INGENICO_UPP, upp, nullptr, QD_dev_bluetooth_uuids_upp, nullptr,
            QD_dev_mfi_protocols_upp),
    QD_TYPE(QD_DEV_TYPE_INGENICO_TCPX, tcpx, nullptr, nullptr, nullptr, nullptr),
    QD_TYPE(QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, spectrum_pro, QD_dev_hid_ids_spectrum_pro, nullptr, nullptr,
            nullptr),
    QD_TYPE(QD_DEV_TYPE_IDTECH_AUGUSTA, augusta, QD_dev_hid_ids_augusta, nullptr, nullptr, nullptr),
    QD_TYPE(QD_DEV_TYPE_BBPOS_CROS, cros, QD_dev_hid_ids_cros, QD_dev_bluetooth_uuids_cros,
            QD_dev_ble_uuids_cros, QD_dev_mfi_protocols_cros),
    QD_TYPE(QD_DEV_TYPE_EQUINOX_EPE, epe, nullptr, nullptr, QD_dev_ble_uuids_epe, nullptr),
    QD_TYPE(QD_DEV_TYPE_IDTECH_NEO, neo, QD_dev_hid_ids_neo, nullptr, QD_dev_ble_uuids_neo, nullptr),
    QD_TYPE(QD_DEV_TYPE_EPSON_ESC, epson_esc, nullptr, nullptr, nullptr, QD_dev_mfi_protocols_epson_esc),
    QD_TYPE(QD_DEV_TYPE_STAR_LINE, star_line, nullptr, nullptr, nullptr, QD_dev_mfi_protocols_star_line),
    QD_TYPE(QD_DEV_TYPE_SEIKO, seiko, nullptr, nullptr, nullptr, QD_dev_mfi_protocols_seiko),
    QD_TYPE(QD_DEV_TYPE_GENERIC_BARCODE, generic_barcode, QD_dev_hid_ids_generic_barcode, nullptr, nullptr,
            nullptr),
    QD_TYPE(QD_DEV_TYPE_INATECK, inateck, QD_dev_hid_ids_inateck, nullptr, QD_dev_ble_uuids_inateck, nullptr),
    QD_TYPE(QD_DEV_TYPE_PAX, pax, nullptr, nullptr, nullptr, nullptr),
    QD_TYPE(QD_DEV_TYPE_XPI, xpi, nullptr, nullptr, nullptr, nullptr),
    // The scripted terminal: its create refuses until it is enabled.
    QD_TYPE(QD_DEV_TYPE_FAKE, fake, nullptr, nullptr, nullptr, nullptr),
};

struct Fake {
    bool (*create)(QD_t *h) = nullptr;
    uint32_t conns = 0;
};
std::mutex fake_mutex;
// Indexed by the type value itself, hence the extra element; slot 0 stays empty because the setter
// rejects types below 1.
Fake fakes[QD_DEV_TYPE_MAX + 1];

// Returns a copy, so the lock is released before the caller runs create, and create and conns come
// from the same call to the setter. An out-of-range type yields an empty Fake, which reads as no
// override.
Fake fake_of(int type) {
    if (type < 1 || type > QD_DEV_TYPE_MAX) {
        return Fake{};
    }
    std::lock_guard<std::mutex> lk(fake_mutex);
    return fakes[type];
}

} // namespace

const type_desc_t *type_desc(int type) {
    for (const auto &t : types) {
        if (t.type == type) {
            return &t;
        }
    }
    return nullptr;
}

bool type_create(QD_t *h) {
    const type_desc_t *d = type_desc(h->type);
    // Checked before the fake: an override replaces a listed type's driver but cannot add a type
    // that has no row.
    if (d == nullptr) {
        return false;
    }
    Fake f = fake_of(h->type);
    return f.create != nullptr ? f.create(h) : d->create(h);
}

uint32_t type_conns(int type) {
    const type_desc_t *d = type_desc(type);
    if (d == nullptr) {
        return 0;
    }
    Fake f = fake_of(type);
    return f.create != nullptr ? f.conns : d->conns();
}

} // namespace qd

extern "C" {

void QD_test_set_driver(QD_dev_type_t type, bool (*create)(QD_t *h), uint32_t conns) {
    if (type < 1 || type > QD_DEV_TYPE_MAX) {
        return;
    }
    std::lock_guard<std::mutex> lk(qd::fake_mutex);
    // A null create empties the slot, which brings the type's own driver back.
    qd::fakes[type] = qd::Fake{create, create != nullptr ? conns : 0};
}

uint32_t QD_supported_conns(QD_dev_type_t type) {
    return qd::type_conns(type);
}

} // extern "C"

#undef QD_TYPE
