// Enumerations for the host's device set-up: the device types, and the
// attached or nearby devices of the kinds that can be looked for (USB HID,
// paired Bluetooth, Bluetooth LE, accessories), each matched to the types
// whose id tables name it.
#include "qd_drivers.h"
#include "qd_handle.h"
#include "testlinks.h"

#include <cstdlib>
#include <strings.h>

// Builds lists of device types and of devices found, for callers of the C interface to read by
// index. Each create function allocates a list, and its destroy function frees it along with the
// text that the string getters point into. The USB HID, Bluetooth, LE and accessory lists copy the
// current source's function table, call one function for text, cut that into rows and keep the
// rows a type's id table names. The types and LE service lists come from fixed tables instead.
// Test links are added to the HID, paired Bluetooth and accessory lists.
struct QD_enumerate_types {
    std::vector<QD_dev_type_t> types;
};
// One entry is one match between a row and a type's id table, so a device named by two types
// appears once under each.
struct QD_enumerate_hid {
    struct Dev {
        QD_dev_type_t type;
        std::string product, serial, path;
    };
    std::vector<Dev> devs;
};
// No type is kept here: the match against the types' tables only decides whether a row is listed.
struct QD_enumerate_bluetooth {
    struct Dev {
        std::string name, mac, service_name, service_uuid;
    };
    std::vector<Dev> devs;
};
struct QD_enumerate_ble {
    struct Dev {
        QD_dev_type_t type;
        std::string name, identifier;
    };
    std::vector<Dev> devs;
};
struct QD_enumerate_blesrv {
    struct Dev {
        QD_dev_type_t type;
        std::string name, uuid;
    };
    std::vector<Dev> devs;
};
struct QD_enumerate_mfi {
    struct Dev {
        QD_dev_type_t type;
        // The position is the column in the source's row and also the number given to QD_MFI_FIELD
        // below, so all three must change together.
        std::string f[7]; // name protocol serial manufacturer model firmware hardware
    };
    std::vector<Dev> devs;
};

namespace qd {
namespace {

// Null when BlueZ cannot be asked, which the list then shows.
char *platform_bluetooth() {
    char *found = nullptr;
    return Q_io_bt_paired(&found, nullptr, 0) ? found : nullptr;
}
char *platform_ble(uint64_t scan_ms) {
    char *found = nullptr;
    if (!Q_io_ble_scan(scan_ms, &found, nullptr, 0)) {
        return nullptr;
    }
    return found;
}
char *platform_mfi() {
    return Q_io_iap_enumerate();
}

// Guards source only while it is copied or replaced. The source functions are called on a copy
// after the lock is released, so a long scan does not hold up a change of source.
std::mutex source_mutex;
// QD_test_set_enum_source spells out these same defaults to restore them, so a change here must be
// made there too.
QD_enum_source_t source{Q_io_hid_enumerate, platform_bluetooth, platform_ble, platform_mfi};

QD_enum_source_t get_source() {
    std::lock_guard<std::mutex> lk(source_mutex);
    return source;
}

// The non-empty lines of a new string from a source, which is freed.
std::vector<std::vector<std::string>> rows(char *text, char sep) {
    // Takes ownership of text, so callers must not use it afterwards. With a tab as sep,
    // "a\tb\n\nc\n" gives {a, b} and {c}: the blank line and the empty piece after the last
    // newline are both skipped.
    std::vector<std::vector<std::string>> out;
    if (text == nullptr) {
        return out;
    }
    for (const std::string &line : split(text, '\n')) {
        if (!line.empty()) {
            out.push_back(split(line, sep));
        }
    }
    Q_free(text);
    return out;
}

// The list ends at a null pointer, and a null list matches nothing, so a type without such a table
// can return null. Case is ignored, as ids may be written in either case.
bool in_list(const char *const *list, const std::string &s) {
    for (; list != nullptr && *list != nullptr; ++list) {
        if (strcasecmp(*list, s.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// A row shorter than expected reads as empty fields. The static string keeps the returned
// reference valid after the call; a local one would dangle.
const std::string &field(const std::vector<std::string> &row, size_t i) {
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

const char *type_model(int t) {
    const type_desc_t *d = type_desc(t);
    return d != nullptr ? d->model() : "Unknown";
}
const char *type_manuf(int t) {
    const type_desc_t *d = type_desc(t);
    return d != nullptr ? d->manuf() : "Unknown";
}

// How a linked device shows in a list: its link's far end.
std::string link_product(const test_link_t &l) {
    return "TEST LINK (" + std::string(l.tcp ? "tcp " : "pty ") + l.target + ")";
}

// The rest of a link's key after its kind's word.
std::string link_rest(const test_link_t &l) {
    // For the key "HID:abc" this gives "abc". Without a colon, npos + 1 wraps to 0 and the whole
    // key is returned.
    return l.key.substr(l.key.find(':') + 1);
}

// Covers a null list as well as an index past the end. It needs a devs member, which is why the
// types list has type_at instead.
template <typename L> bool in_range(const L *l, size_t i) {
    return l != nullptr && i < l->devs.size();
}

} // namespace
} // namespace qd

// Every list's destroy and length functions, named after its kind.
#define QD_ENUM_DESTROY_LEN(kind)                                                                            \
    void QD_enumerate_##kind##_destroy(QD_enumerate_##kind##_t *l) {                                         \
        delete l;                                                                                            \
    }                                                                                                        \
    size_t QD_enumerate_##kind##_len(const QD_enumerate_##kind##_t *l) {                                     \
        return l != nullptr ? l->devs.size() : 0;                                                            \
    }

extern "C" {

void QD_test_set_enum_source(const QD_enum_source_t *src) {
    std::lock_guard<std::mutex> lk(qd::source_mutex);
    // The defaults go in first, so passing null restores them. A given table is copied and
    // replaces all four functions, so it must fill in each one that will be used.
    qd::source =
        QD_enum_source_t{Q_io_hid_enumerate, qd::platform_bluetooth, qd::platform_ble, qd::platform_mfi};
    if (src != nullptr) {
        qd::source = *src;
    }
}

// ---- types ----

QD_enumerate_types_t *QD_enumerate_types_create(bool include_extra) {
    static const QD_dev_type_t order[] = {
        QD_DEV_TYPE_INGENICO_RBA,    QD_DEV_TYPE_INGENICO_UPP, QD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
        QD_DEV_TYPE_IDTECH_AUGUSTA,  QD_DEV_TYPE_BBPOS_CROS,   QD_DEV_TYPE_INGENICO_TCPX,
        QD_DEV_TYPE_EPSON_ESC,       QD_DEV_TYPE_STAR_LINE,    QD_DEV_TYPE_SEIKO,
        QD_DEV_TYPE_GENERIC_BARCODE, QD_DEV_TYPE_INATECK,      QD_DEV_TYPE_EQUINOX_EPE,
        QD_DEV_TYPE_IDTECH_NEO};
    auto *l = new QD_enumerate_types;
    l->types.assign(std::begin(order), std::end(order));
    // The extra types go after the 13 fixed ones, at indexes 13 and 14, so the other indexes are
    // the same with or without them.
    if (include_extra) {
        l->types.push_back(QD_DEV_TYPE_PAX);
        l->types.push_back(QD_DEV_TYPE_XPI);
    }
    return l;
}
void QD_enumerate_types_destroy(QD_enumerate_types_t *l) {
    delete l;
}
size_t QD_enumerate_types_len(const QD_enumerate_types_t *l) {
    return l != nullptr ? l->types.size() : 0;
}
// Shared by the getters below: a null list or an index past the end becomes type 0, so their
// fallbacks for an unknown type also cover bad indexes.
static int type_at(const QD_enumerate_types_t *l, size_t i) {
    return l != nullptr && i < l->types.size() ? l->types[i] : 0;
}
QD_dev_type_t QD_enumerate_types_type(const QD_enumerate_types_t *l, size_t i) {
    return static_cast<QD_dev_type_t>(type_at(l, i));
}
const char *QD_enumerate_types_model(const QD_enumerate_types_t *l, size_t i) {
    return qd::type_model(type_at(l, i));
}
const char *QD_enumerate_types_manuf(const QD_enumerate_types_t *l, size_t i) {
    return qd::type_manuf(type_at(l, i));
}
uint32_t QD_enumerate_types_generic_caps(const QD_enumerate_types_t *l, size_t i) {
    const qd::type_desc_t *d = qd::type_desc(type_at(l, i));
    return d != nullptr ? d->caps() : 0;
}
// A mask of connection kinds: QD_open tests the handle's own kind against the same type_conns
// value.
uint32_t QD_enumerate_types_conns(const QD_enumerate_types_t *l, size_t i) {
    return qd::type_conns(type_at(l, i));
}

// ---- USB HID ----

QD_enumerate_hid_t *QD_enumerate_hid_create(void) {
    // The outer loop runs over types, so the result is grouped by type in this order, not by
    // device.
    static const QD_dev_type_t order[] = {QD_DEV_TYPE_INGENICO_RBA,   QD_DEV_TYPE_IDTECH_SPECTRUM_PRO,
                                          QD_DEV_TYPE_IDTECH_AUGUSTA, QD_DEV_TYPE_BBPOS_CROS,
                                          QD_DEV_TYPE_IDTECH_NEO,     QD_DEV_TYPE_GENERIC_BARCODE,
                                          QD_DEV_TYPE_INATECK};
    QD_enum_source_t src = qd::get_source();
    auto *l = new QD_enumerate_hid;
    for (QD_dev_type_t t : order) {
        // An entry with vendor id 0 ends the table. The descriptor is used without a null check,
        // so a type added to the order above must have one, with a HID table.
        for (const qd::hid_ids_t *e = qd::type_desc(t)->hid_ids(); e->vid != 0; ++e) {
            // The source is asked once for each table entry, with that entry's vendor id, so one
            // vendor may be asked for several times.
            for (const auto &row : qd::rows(src.hid(e->vid), ':')) {
                // Ids are hexadecimal text. A missing or unreadable one becomes 0, which cannot
                // equal the entry's vendor id because the loop stops at 0.
                unsigned long vid = std::strtoul(qd::field(row, 0).c_str(), nullptr, 16);
                unsigned long pid = std::strtoul(qd::field(row, 1).c_str(), nullptr, 16);
                // The vendor is checked again because a replaced source may return rows for other
                // vendors.
                bool match = vid == e->vid;
                bool pid_ok = false;
                for (size_t i = 0; i < e->count; ++i) {
                    pid_ok = pid_ok || e->pids[i] == pid;
                }
                if (!match || !pid_ok) {
                    continue;
                }
                char path[16];
                // Pads ids to four lower-case digits, so the path does not depend on how the
                // source wrote them. The row "0B00:80:A1:Pad:2" gives the path "0b00:0080/A1", or
                // just "0b00:0080" if the serial is empty.
                std::snprintf(path, sizeof path, "%04lx:%04lx", vid, pid);
                std::string p = path;
                if (!qd::field(row, 2).empty()) {
                    p += "/" + qd::field(row, 2);
                }
                // The product text is the rest of the line, ":" and all.
                std::string product = qd::field(row, 3);
                // The split also cut the product text at its colons, so the pieces are joined
                // again: "Pad" and "2" become "Pad:2".
                for (size_t k = 4; k < row.size(); ++k) {
                    product += ":" + row[k];
                }
                l->devs.push_back({t, product, qd::field(row, 2), p});
            }
        }
    }
    // Linked devices answer to any type that speaks HID: the list cannot
    // tell which.
    for (const qd::test_link_t &k : qd::test_links_with("HID:")) {
        // The path is the link's whole key, prefix included, while the serial is only the part
        // after the prefix.
        l->devs.push_back({QD_DEV_TYPE_UNKNOWN, qd::link_product(k), qd::link_rest(k), k.key});
    }
    // Finding nothing gives null here, not an empty list. The length function and the getters
    // accept null, so a caller may still use the result.
    if (l->devs.empty()) {
        delete l;
        return nullptr;
    }
    return l;
}
QD_ENUM_DESTROY_LEN(hid)
QD_dev_type_t QD_enumerate_hid_type(const QD_enumerate_hid_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].type : QD_DEV_TYPE_UNKNOWN;
}
const char *QD_enumerate_hid_model(const QD_enumerate_hid_t *l, size_t i) {
    return qd::type_model(qd::in_range(l, i) ? l->devs[i].type : 0);
}
const char *QD_enumerate_hid_manuf(const QD_enumerate_hid_t *l, size_t i) {
    return qd::type_manuf(qd::in_range(l, i) ? l->devs[i].type : 0);
}
// Null means a bad index, while a device that reported no text gives an empty string. The pointer
// is valid until the list is destroyed.
const char *QD_enumerate_hid_product(const QD_enumerate_hid_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].product.c_str() : nullptr;
}
const char *QD_enumerate_hid_serialnum(const QD_enumerate_hid_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].serial.c_str() : nullptr;
}
const char *QD_enumerate_hid_path(const QD_enumerate_hid_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].path.c_str() : nullptr;
}

// ---- paired Bluetooth ----

QD_enumerate_bluetooth_t *QD_enumerate_bluetooth_create(void) {
    static const QD_dev_type_t types[] = {QD_DEV_TYPE_INGENICO_RBA, QD_DEV_TYPE_INGENICO_UPP,
                                          QD_DEV_TYPE_BBPOS_CROS};
    char *paired = qd::get_source().bluetooth();
    std::vector<qd::test_link_t> links = qd::test_links_with("BT:");
    // Null text means the query failed; empty text means it worked and found nothing, which gives
    // an empty list. If there are links, a list is made even after a failed query.
    if (paired == nullptr && links.empty()) {
        return nullptr; // nothing could be asked
    }
    auto *l = new QD_enumerate_bluetooth;
    for (const auto &row : qd::rows(paired, '\t')) {
        for (QD_dev_type_t t : types) {
            if (qd::in_list(qd::type_desc(t)->bluetooth_uuids(), qd::field(row, 3))) {
                l->devs.push_back(
                    {qd::field(row, 0), qd::field(row, 1), qd::field(row, 2), qd::field(row, 3)});
                // Stops at the first type that names the service, so a row is listed once even if
                // several types share the id.
                break;
            }
        }
    }
    for (const qd::test_link_t &k : links) {
        l->devs.push_back({qd::link_product(k), qd::link_rest(k), "", ""});
    }
    return l;
}
QD_ENUM_DESTROY_LEN(bluetooth)
const char *QD_enumerate_bluetooth_name(const QD_enumerate_bluetooth_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].name.c_str() : nullptr;
}
const char *QD_enumerate_bluetooth_mac(const QD_enumerate_bluetooth_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].mac.c_str() : nullptr;
}
const char *QD_enumerate_bluetooth_service_name(const QD_enumerate_bluetooth_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].service_name.c_str() : nullptr;
}
const char *QD_enumerate_bluetooth_service_uuid(const QD_enumerate_bluetooth_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].service_uuid.c_str() : nullptr;
}

// ---- Bluetooth LE ----

QD_enumerate_ble_t *QD_enumerate_ble_create(uint64_t scan_ms) {
    static const QD_dev_type_t types[] = {QD_DEV_TYPE_BBPOS_CROS, QD_DEV_TYPE_INATECK, QD_DEV_TYPE_IDTECH_NEO,
                                          QD_DEV_TYPE_EQUINOX_EPE};
    auto *l = new QD_enumerate_ble;
    // A failed scan gives null text and so no rows: the caller gets an empty list and cannot tell
    // that from a scan that found nothing.
    for (const auto &row : qd::rows(qd::get_source().ble(scan_ms), '\t')) {
        bool added = false;
        for (const std::string &uuid : qd::split(qd::field(row, 2), ',')) {
            for (QD_dev_type_t t : types) {
                // A break would leave only the inner loop, so the flag is what limits a device to
                // one entry. The ids are tried in the order the device gives them, and the order
                // of types matters only when two share an id.
                if (!added && qd::in_list(qd::type_desc(t)->ble_uuids(), uuid)) {
                    l->devs.push_back({t, qd::field(row, 1), qd::field(row, 0)});
                    added = true;
                }
            }
        }
    }
    return l;
}
QD_ENUM_DESTROY_LEN(ble)
QD_dev_type_t QD_enumerate_ble_type(const QD_enumerate_ble_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].type : QD_DEV_TYPE_UNKNOWN;
}
const char *QD_enumerate_ble_name(const QD_enumerate_ble_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].name.c_str() : nullptr;
}
const char *QD_enumerate_ble_identifier(const QD_enumerate_ble_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].identifier.c_str() : nullptr;
}

// ---- Bluetooth LE by service ----

QD_enumerate_blesrv_t *QD_enumerate_blesrv_create(void) {
    static const struct {
        QD_dev_type_t type;
        const char *name;
    } fixed[] = {{QD_DEV_TYPE_BBPOS_CROS, "BBPos"},
                 {QD_DEV_TYPE_EQUINOX_EPE, "EPE"},
                 {QD_DEV_TYPE_IDTECH_NEO, "NEO"},
                 {QD_DEV_TYPE_INATECK, "Inateck"}};
    auto *l = new QD_enumerate_blesrv;
    for (const auto &f : fixed) {
        // Takes the first id of each type's table, so a type added above must have at least one LE
        // id.
        l->devs.push_back({f.type, f.name, qd::type_desc(f.type)->ble_uuids()[0]});
    }
    return l;
}
QD_ENUM_DESTROY_LEN(blesrv)
QD_dev_type_t QD_enumerate_blesrv_type(const QD_enumerate_blesrv_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].type : QD_DEV_TYPE_UNKNOWN;
}
const char *QD_enumerate_blesrv_name(const QD_enumerate_blesrv_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].name.c_str() : nullptr;
}
const char *QD_enumerate_blesrv_service_uuid(const QD_enumerate_blesrv_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].uuid.c_str() : nullptr;
}

// ---- accessories ----

QD_enumerate_mfi_t *QD_enumerate_mfi_create(void) {
    // The order matters: if several types name a protocol, the first one here becomes the device's
    // type.
    static const QD_dev_type_t types[] = {QD_DEV_TYPE_INGENICO_RBA, QD_DEV_TYPE_INGENICO_UPP,
                                          QD_DEV_TYPE_EPSON_ESC,    QD_DEV_TYPE_STAR_LINE,
                                          QD_DEV_TYPE_SEIKO,        QD_DEV_TYPE_BBPOS_CROS};
    auto *l = new QD_enumerate_mfi;
    for (const auto &row : qd::rows(qd::get_source().mfi(), '\t')) {
        for (QD_dev_type_t t : types) {
            if (qd::in_list(qd::type_desc(t)->mfi_protocols(), qd::field(row, 1))) {
                QD_enumerate_mfi::Dev d{t, {}};
                // The limit must equal the size of f. Columns absent from a short row are stored
                // as empty strings.
                for (size_t k = 0; k < 7; ++k) {
                    d.f[k] = qd::field(row, k);
                }
                l->devs.push_back(d);
                break;
            }
        }
    }
    for (const qd::test_link_t &k : qd::test_links_with("MFI:")) {
        // Only the name and protocol are set; the other five fields stay empty.
        QD_enumerate_mfi::Dev d{QD_DEV_TYPE_UNKNOWN, {qd::link_product(k), qd::link_rest(k)}};
        for (QD_dev_type_t t : types) {
            // The text after "MFI:" is treated as a protocol name, and the test for an unknown
            // type keeps the first match. Unlike an accessory from the source, a link that matches
            // no type is still listed, as unknown.
            if (d.type == QD_DEV_TYPE_UNKNOWN && qd::in_list(qd::type_desc(t)->mfi_protocols(), d.f[1])) {
                d.type = t;
            }
        }
        l->devs.push_back(d);
    }
    return l;
}
QD_ENUM_DESTROY_LEN(mfi)
QD_dev_type_t QD_enumerate_mfi_type(const QD_enumerate_mfi_t *l, size_t i) {
    return qd::in_range(l, i) ? l->devs[i].type : QD_DEV_TYPE_UNKNOWN;
}
#define QD_MFI_FIELD(fn, k)                                                                                  \
    const char *QD_enumerate_mfi_##fn(const QD_enumerate_mfi_t *l, size_t i) {                               \
        return qd::in_range(l, i) ? l->devs[i].f[k].c_str() : nullptr;                                       \
    }
QD_MFI_FIELD(name, 0)
QD_MFI_FIELD(protocol, 1)
QD_MFI_FIELD(serialnum, 2)
QD_MFI_FIELD(manufacturer, 3)
QD_MFI_FIELD(model_number, 4)
QD_MFI_FIELD(firmware_revision, 5)
QD_MFI_FIELD(hardware_revision, 6)

} // extern "C"

#undef QD_ENUM_DESTROY_LEN
#undef QD_MFI_FIELD
