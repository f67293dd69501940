// Every device type's descriptor and the link settings its create function
// makes, in one table; and the enumerations built from them.
#include "qd_drivers.h"
#include "qd_handle.h"

#include <corlane/event.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Checks a table of expected device descriptors against what the library reports, then checks the
// device lists built from those descriptors. The Drivers tests take each row through the type
// lookups, the type enumeration, the HID id table and a newly created handle, and need QD_init
// with an event loop first. The Enumerate tests need neither: they swap in functions returning
// canned device text through QD_test_set_enum_source, create a list, read it by index and destroy
// it. That source is shared by the whole process, so each test that sets it resets it to null at
// its end.
struct Hid {
    uint16_t vid;
    size_t count;
};

// Rows are filled by position, so a field added or moved here has to be added or moved in every
// row too. Neighbours of one type, such as interval and attempts, would still compile if their
// values were swapped.
struct Row {
    QD_dev_type_t type;
    const char *name;
    int messaging;
    // Connection kinds as a bit mask, compared whole. It is checked twice for each row: against
    // QD_supported_conns and against the type enumeration.
    uint32_t conns;
    const char *model, *manuf;
    uint32_t caps;
    // One entry for each vendor id, in the order of the driver's own table, with the number of
    // product ids listed under it. An empty list means the type is expected to have no HID ids.
    std::vector<Hid> hid;
    // Reconnect settings: the interval is in milliseconds, so RBA's 1000 with 210 attempts spans
    // about 210 seconds. Rows with after_reboot false all hold 100 and 1.
    uint64_t interval, attempts;
    bool after_reboot;
    uint64_t first_delay;
    uint32_t baud, mode, serial_flags;
    bool separate;
    uint64_t resend;
};

// clang-format off
const Row rows[] = {
    {QD_DEV_TYPE_INGENICO_RBA, "ingenico_rba", 3, 0x167, "Ingenico iSC/iPP/iUN/iSMP (RBA)", "Ingenico", 0x1ffffe7,
     {{0x0B00, 5}}, 1000, 210, true, 0, 115200, 0, 0, false, 3000},
    {QD_DEV_TYPE_INGENICO_UPP, "ingenico_upp", 3, 0x1e6, "Ingenico Lane/Move/Link (UPP)", "Ingenico", 0x1fffff7,
     {}, 1000, 600, true, 0, 115200, 0, 0, false, 3000},
    {QD_DEV_TYPE_INGENICO_TCPX, "ingenico_tcpx", 3, 0x42, "Ingenico iPP/iUN (TCPX-Canada)", "Ingenico", 0x65b30f,
     {}, 1000, 120, true, 0, 9600, 17, 0, false, 2000},
    {QD_DEV_TYPE_IDTECH_SPECTRUM_PRO, "idtech_spectrum_pro", 0, 0x3, "ID TECH Spectrum Pro", "ID TECH", 0x6db205,
     {{0x0ACD, 1}}, 1000, 60, true, 0, 115200, 0, 0, true, 0},
    {QD_DEV_TYPE_IDTECH_AUGUSTA, "idtech_augusta", 0, 0x1, "ID TECH Augusta", "ID TECH", 0x680005,
     {{0x0ACD, 3}}, 1000, 60, true, 0, 0, 0, 0, true, 0},
    {QD_DEV_TYPE_BBPOS_CROS, "bbpos_cros", 1, 0x3d, "BBPos Chipper 2X BT / WisePad 2/3S", "BBPos", 0x45e107,
     {{0x2C69, 1}, {0x15A2, 1}}, 100, 1, false, 0, 115200, 0, 0, true, 0},
    {QD_DEV_TYPE_EQUINOX_EPE, "equinox_epe", 2, 0x1c0, "Equinox LUXE 6200m/8500i", "Equinox", 0x1fff387,
     {}, 1000, 30, true, 15000, 0, 0, 0, true, 0},
    {QD_DEV_TYPE_IDTECH_NEO, "idtech_neo", 1, 0x9, "ID Tech VP3300/VP5300", "ID Tech", 0x600007,
     {{0x0ACD, 9}}, 500, 60, true, 3000, 115200, 0, 0, false, 0},
    {QD_DEV_TYPE_EPSON_ESC, "epson_esc", 1, 0x66, "Epson POS Printer", "Epson", 0x4100000,
     {}, 100, 1, false, 0, 19200, 0, 1, false, 0},
    {QD_DEV_TYPE_STAR_LINE, "star_line", 1, 0x66, "Star POS Printer", "Star Micronics", 0x6100000,
     {}, 100, 1, false, 0, 19200, 0, 1, false, 0},
    {QD_DEV_TYPE_SEIKO, "seiko", 1, 0x66, "Seiko POS Printer", "Seiko", 0x4100000,
     {}, 100, 1, false, 0, 19200, 0, 1, false, 0},
    {QD_DEV_TYPE_GENERIC_BARCODE, "generic_barcode", 1, 0x47, "Generic Barcode Scanner", "Generic", 0x2000000,
     {{0x0581, 1}, {0x0483, 1}, {0x0C2E, 2}}, 100, 1, false, 0, 115200, 0, 1, false, 0},
    {QD_DEV_TYPE_INATECK, "inateck", 1, 0x1f, "Inateck Barcode Scanner", "Inateck", 0x2000000,
     {{0x0581, 1}, {0x0483, 1}}, 100, 1, false, 0, 115200, 0, 1, false, 0},
    {QD_DEV_TYPE_PAX, "pax", 1, 0xc2, "PAX Q30/A60 BroadPOS P2PE", "PAX Technology", 0xf5f787,
     {}, 1000, 60, true, 0, 9600, 0, 0, true, 0},
    {QD_DEV_TYPE_XPI, "xpi", 1, 0xc2, "Verifone XPI", "Verifone", 0x65ff07,
     {}, 1000, 60, true, 0, 115200, 0, 0, true, 0},
};
// clang-format on

// The HID id tables of the types that have one.
const qd::hid_ids_t *hid_ids_of(QD_dev_type_t t) {
    switch (t) {
    case QD_DEV_TYPE_INGENICO_RBA:
        return QD_dev_hid_ids_rba();
    case QD_DEV_TYPE_IDTECH_SPECTRUM_PRO:
        return QD_dev_hid_ids_spectrum_pro();
    case QD_DEV_TYPE_IDTECH_AUGUSTA:
        return QD_dev_hid_ids_augusta();
    case QD_DEV_TYPE_BBPOS_CROS:
        return QD_dev_hid_ids_cros();
    case QD_DEV_TYPE_IDTECH_NEO:
        return QD_dev_hid_ids_neo();
    case QD_DEV_TYPE_GENERIC_BARCODE:
        return QD_dev_hid_ids_generic_barcode();
    case QD_DEV_TYPE_INATECK:
        return QD_dev_hid_ids_inateck();
    // Types that land here must have an empty hid list in their row. A type given HID ids needs
    // its own case above; without one the walk collects nothing and the size check against its row
    // fails.
    default:
        return nullptr;
    }
}

// Gives each test a library initialised on its own loop. The fixture starts no thread for that
// loop, so a test has to turn it itself through pump().
class Drivers : public ::testing::Test {
  protected:
    Q_event_t *loop = nullptr;
    void SetUp() override {
        // Made before the assertion below: when SetUp fails fatally, gtest skips the test body but
        // still runs TearDown, which destroys this loop.
        loop = Q_event_create(0);
        ASSERT_TRUE(QD_init(loop, "drivers test"));
    }
    void TearDown() override {
        // The library goes down before the loop it was initialised with, the reverse of SetUp.
        QD_deinit();
        Q_event_destroy(loop);
    }
    // Lets a destroy that was handed to the loop run to its end.
    void pump() {
        // Several passes rather than one, so that work which queues more work while it runs also
        // gets its turn.
        for (int i = 0; i < 10; ++i) {
            Q_event_loop(loop, 0);
        }
    }
};

// EXPECT failures let the remaining rows run, while a failed ASSERT ends the whole test at that
// row. The ASSERTs therefore guard what later lines depend on: a found index, equal list sizes and
// a non-null handle.
TEST_F(Drivers, EveryTypeAgainstItsDescriptor) {
    // Catches a device type added without a row: the 15 rows must equal QD_DEV_TYPE_MAX. It
    // compares counts only, so a type entered twice in place of another would pass here.
    ASSERT_EQ(sizeof rows / sizeof rows[0], static_cast<size_t>(QD_DEV_TYPE_MAX));
    // The argument true is needed to find every row: this list holds 15 types, the one made with
    // false only 13.
    QD_enumerate_types_t *types = QD_enumerate_types_create(true);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(QD_dev_type_to_str(r.type), r.name);
        EXPECT_EQ(QD_supported_conns(r.type), r.conns);
        // The enumeration of types answers the same descriptors.
        size_t i = 0;
        // Linear search by type, because the enumeration has its own order, not the order of the
        // rows. A missing type leaves i equal to the length, which the assertion after the loop
        // turns into a failure before i is used as an index.
        while (i < QD_enumerate_types_len(types) && QD_enumerate_types_type(types, i) != r.type) {
            ++i;
        }
        ASSERT_LT(i, QD_enumerate_types_len(types));
        EXPECT_STREQ(QD_enumerate_types_model(types, i), r.model);
        EXPECT_STREQ(QD_enumerate_types_manuf(types, i), r.manuf);
        EXPECT_EQ(QD_enumerate_types_generic_caps(types, i), r.caps);
        EXPECT_EQ(QD_enumerate_types_conns(types, i), r.conns);

        std::vector<Hid> hid;
        if (const qd::hid_ids_t *ids = hid_ids_of(r.type)) {
            // The id table has no length; an entry with vendor id 0 ends it. A table without that
            // entry would be read past its end.
            for (const qd::hid_ids_t *e = ids; e->vid != 0; ++e) {
                hid.push_back({e->vid, e->count});
            }
        }
        // Must be fatal, since the loop below indexes both vectors with k up to hid.size(). For a
        // type without a table both sizes are 0 and the loop does not run.
        ASSERT_EQ(hid.size(), r.hid.size());
        for (size_t k = 0; k < hid.size(); ++k) {
            EXPECT_EQ(hid[k].vid, r.hid[k].vid);
            EXPECT_EQ(hid[k].count, r.hid[k].count);
        }

        // The handle as the create function leaves it.
        QD_t *h = QD_create(QD_CONN_SERIAL, r.type, "/dev/null", nullptr, 0);
        // The handle is never opened here, so the values below are those left by creation alone,
        // before any connection could change them.
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->messaging_type, r.messaging);
        EXPECT_EQ(h->reconnect_interval_ms, r.interval);
        EXPECT_EQ(h->reconnect_attempts, r.attempts);
        EXPECT_EQ(h->reconnect_after_reboot, r.after_reboot);
        EXPECT_EQ(h->first_reconnect_delay_ms, r.first_delay);
        EXPECT_EQ(h->baud, r.baud);
        // Zero for every type, which is why it is a constant here and not a column of the table.
        EXPECT_EQ(h->flow_control, 0u);
        EXPECT_EQ(h->serial_mode, r.mode);
        EXPECT_EQ(h->serial_flags, r.serial_flags);
        EXPECT_EQ(h->separate_writes, r.separate);
        // Non-zero only in the three rows with messaging 3: 3000 for RBA and UPP, 2000 for TCPX.
        EXPECT_EQ(h->fan_resend_ms, r.resend);
        // The RBA driver has flows, and its core runs UPP terminals too (they
        // alone show an approval); the NEO driver takes payments and loads;
        // the TCPX and NGA drivers manage their terminals (the Augusta takes
        // a swipe); the CROS driver opens, takes payments and completes; the
        // others' operations end FUNCNOTSUPPORTED.
        if (r.type == QD_DEV_TYPE_INGENICO_RBA) {
            EXPECT_NE(h->slots.payment_start, nullptr);
            // Paired with the UPP branch below, which expects this slot filled. Together they show
            // that the shared core still gives the two types different slot tables.
            EXPECT_EQ(h->slots.display_approval, nullptr);
        } else if (r.type == QD_DEV_TYPE_INGENICO_UPP) {
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.display_approval, nullptr);
            EXPECT_NE(h->slots.reboot, nullptr);
        } else if (r.type == QD_DEV_TYPE_INGENICO_TCPX) {
            // The TCPX driver takes payments through to their completion.
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.payment_complete, nullptr);
            EXPECT_NE(h->slots.reboot, nullptr);
        } else if (r.type == QD_DEV_TYPE_IDTECH_SPECTRUM_PRO || r.type == QD_DEV_TYPE_IDTECH_AUGUSTA) {
            // Device management first (the NGA readers open and reboot): the
            // payment slots come later, but for the NGA readers' card entry.
            EXPECT_EQ(h->slots.payment_start != nullptr, r.type != QD_DEV_TYPE_INGENICO_TCPX) << r.name;
            EXPECT_NE(h->slots.reboot, nullptr);
        } else if (r.type == QD_DEV_TYPE_BBPOS_CROS) {
            // The CROS driver opens, takes payments, completes and prompts.
            EXPECT_NE(h->slots.open, nullptr);
            EXPECT_NE(h->slots.confirm, nullptr);
            EXPECT_NE(h->slots.select_amount, nullptr);
            EXPECT_NE(h->slots.setup_io, nullptr);
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.keyed, nullptr);
        } else if (r.type == QD_DEV_TYPE_IDTECH_NEO) {
            // The NEO readers take payments and loads; they are not rebooted.
            EXPECT_NE(h->slots.open, nullptr);
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.load, nullptr);
            EXPECT_EQ(h->slots.reboot, nullptr);
        } else if (r.type == QD_DEV_TYPE_XPI) {
            // The XPI driver takes payments, prompts, reboots and loads; it
            // has no printer.
            EXPECT_NE(h->slots.open, nullptr);
            EXPECT_NE(h->slots.setup_io, nullptr);
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.reboot, nullptr);
            EXPECT_NE(h->slots.load, nullptr);
            EXPECT_NE(h->slots.get_loadid, nullptr);
            EXPECT_EQ(h->slots.print, nullptr);
        } else if (r.type == QD_DEV_TYPE_PAX) {
            // The PAX driver opens, resets, frames its link, reads cards,
            // prompts, signs, reboots, completes and loads.
            EXPECT_NE(h->slots.open, nullptr);
            EXPECT_NE(h->slots.setup_io, nullptr);
            EXPECT_NE(h->slots.reboot, nullptr);
            EXPECT_NE(h->slots.payment_begin, nullptr);
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.payment_continue, nullptr);
            EXPECT_NE(h->slots.payment_complete, nullptr);
            EXPECT_NE(h->slots.nonfinancial_swipe, nullptr);
            EXPECT_NE(h->slots.keyed, nullptr);
            EXPECT_NE(h->slots.load, nullptr);
            EXPECT_NE(h->slots.get_loadid, nullptr);
        } else if (r.type == QD_DEV_TYPE_EQUINOX_EPE) {
            // The EPE driver fills its slot table; the slots left empty stay so.
            EXPECT_NE(h->slots.payment_start, nullptr);
            EXPECT_NE(h->slots.setup_io_ipclient, nullptr);
            EXPECT_NE(h->slots.trace, nullptr);
            EXPECT_EQ(h->slots.set_lang, nullptr);
            EXPECT_EQ(h->slots.payment_continue, nullptr);
        } else if (r.type == QD_DEV_TYPE_EPSON_ESC || r.type == QD_DEV_TYPE_STAR_LINE ||
                   r.type == QD_DEV_TYPE_SEIKO) {
            // The printer driver prints, reports and opens the drawer.
            EXPECT_NE(h->slots.open, nullptr);
            EXPECT_NE(h->slots.print, nullptr);
            EXPECT_NE(h->slots.cashdrawer_open, nullptr);
            EXPECT_EQ(h->slots.payment_start, nullptr);
            EXPECT_EQ(h->slots.reboot, nullptr);
        } else {
            // Only the two barcode scanner types reach this branch. A new type without a branch of
            // its own also lands here, and fails as soon as its driver fills one of these three
            // slots.
            EXPECT_EQ(h->slots.payment_start, nullptr);
            EXPECT_EQ(h->slots.reboot, nullptr);
            EXPECT_EQ(h->slots.open, nullptr) << r.name;
        }
        EXPECT_TRUE(QD_destroy(h, nullptr, nullptr));
        // Finishes this handle's destroy before the next row creates another, and before TearDown
        // destroys the loop that the destroy may have been handed to.
        pump();
    }
    QD_enumerate_types_destroy(types);
}

TEST_F(Drivers, IdListsAndThePaxSdk) {
    EXPECT_STREQ(QD_dev_bluetooth_uuids_rba()[0], "00001101-0000-1000-8000-00805F9B34FB");
    // The UUID list is ended by a null pointer, so the RBA list holds exactly one entry.
    EXPECT_EQ(QD_dev_bluetooth_uuids_rba()[1], nullptr);
    EXPECT_STREQ(QD_dev_ble_uuids_neo()[1], "0783B03E-8535-B5A0-7140-A304D2495CB7");
    EXPECT_STREQ(QD_dev_ble_uuids_cros()[0], "FFA0");
    EXPECT_STREQ(QD_dev_ble_uuids_epe()[2], "0003");
    EXPECT_STREQ(QD_dev_ble_uuids_inateck()[0], "FEE7");
    // Index 8 is the last of the nine product ids that the NEO row counts for vendor 0x0ACD.
    EXPECT_EQ(QD_dev_hid_ids_neo()[0].pids[8], 0x4650);
    // TCPX has a table, but its first entry is already the terminator, so it lists no devices.
    // This agrees with its empty hid list in the rows.
    EXPECT_EQ(QD_dev_hid_ids_tcpx()[0].vid, 0);

    EXPECT_FALSE(QD_dev_pax_can_sdk());
    // Starts as a non-null value that is never dereferenced, so the null check below proves that
    // the failed create wrote the output and did not just leave it alone.
    Q_io_t *io = reinterpret_cast<Q_io_t *>(&io);
    EXPECT_NE(QD_dev_pax_sdk_create(&io), 0);
    EXPECT_EQ(io, nullptr);
}

// Three ways to get no handle: the unknown type, a number beyond the last type (16, where
// QD_DEV_TYPE_MAX is 15), and a known type whose create function returns false.
TEST_F(Drivers, CreateRefusals) {
    EXPECT_EQ(QD_create(QD_CONN_IP, QD_DEV_TYPE_UNKNOWN, "h:1", nullptr, 0), nullptr);
    EXPECT_EQ(QD_create(QD_CONN_IP, static_cast<QD_dev_type_t>(16), "h:1", nullptr, 0), nullptr);
    EXPECT_EQ(QD_supported_conns(QD_DEV_TYPE_UNKNOWN), 0u);
    // Keeps the connection mask of the XPI row, 0xc2, so that what differs from the normal driver
    // is the create function, which refuses.
    QD_test_set_driver(
        QD_DEV_TYPE_XPI, [](QD_t *) { return false; }, 0xc2);
    EXPECT_EQ(QD_create(QD_CONN_IP, QD_DEV_TYPE_XPI, "h:1", nullptr, 0), nullptr);
    // Takes the refusing create function out again, as other tests need a working XPI driver.
    QD_test_set_driver(QD_DEV_TYPE_XPI, nullptr, 0);
}

// The list has its own fixed order, not the numeric order of the types: type 3 comes sixth, and 7
// and 8 come last. Each of 1 to 13 appears once; the list made with true adds two more and ends
// with XPI.
TEST(Enumerate, TypesInTheirListOrder) {
    QD_enumerate_types_t *l = QD_enumerate_types_create(false);
    const int order[] = {1, 2, 4, 5, 6, 3, 9, 10, 11, 12, 13, 7, 8};
    ASSERT_EQ(QD_enumerate_types_len(l), 13u);
    for (size_t i = 0; i < 13; ++i) {
        EXPECT_EQ(QD_enumerate_types_type(l, i), order[i]);
    }
    // Index 13 is one past the end of 13 entries. Reading out of range, or from a null list, gives
    // a neutral answer (0 or "Unknown") instead of failing, so callers may probe without checking
    // the length.
    EXPECT_EQ(QD_enumerate_types_type(l, 13), 0);
    EXPECT_STREQ(QD_enumerate_types_model(l, 13), "Unknown");
    EXPECT_STREQ(QD_enumerate_types_manuf(nullptr, 0), "Unknown");
    EXPECT_EQ(QD_enumerate_types_conns(l, 99), 0u);
    QD_enumerate_types_destroy(l);
    l = QD_enumerate_types_create(true);
    EXPECT_EQ(QD_enumerate_types_len(l), 15u);
    EXPECT_EQ(QD_enumerate_types_type(l, 14), QD_DEV_TYPE_XPI);
    QD_enumerate_types_destroy(l);
}

// Device lists as a platform backend would give them.
char *hid_list(uint16_t vid) {
    // Answers for one vendor id at a time, one device a line, as vendor:product:serial:text. The
    // text is a heap copy because the result is a plain char pointer that the tests never free.
    switch (vid) {
    case 0x0B00:
        // The second line has a known vendor id but a product id outside the RBA table, so it must
        // be dropped. A match on vendor alone would let it through.
        return strdup("0b00:0073:RBA1:iPP350\n0b00:0999:X:not ours\n");
    case 0x0ACD:
        // An Augusta and a NEO: the same maker, told apart by product.
        return strdup("0acd:3820:AUG7:Augusta\n0acd:4450:NEO9:VP3300\n");
    default:
        return strdup("");
    }
}
char *bt_list() {
    // The first service UUID equals the RBA one except for the case of its letters, so finding it
    // needs a comparison that ignores case. The headset's UUID belongs to no listed type.
    return strdup("Lane 3000\t00:11:22:33:44:55\tSerial Port\t00001101-0000-1000-8000-00805f9b34fb\n"
                  "Headset\t66:77:88:99:AA:BB\tAudio\t0000110b-0000-1000-8000-00805f9b34fb\n");
}
char *ble_list(uint64_t) {
    // The third field is a comma-separated list of services. The first device matches only through
    // its second entry, 1820, the second needs fee7 to equal FEE7, and the third matches nothing.
    return strdup("id-1\tVP3300 BT\t180A,1820\n"
                  "id-2\tScanner\tfee7\n"
                  "id-3\tWatch\t180D\n"
                  "id-4\tWisePad\tFFA0,0001\n");
}
char *mfi_list() {
    return strdup("Printer\tcom.epson.escpos-printer\tSN5\tEpson\tTM-m30\t1.0\t2.0\n"
                  "Other\tcom.example.nothing\tSN6\tX\tY\t1\t2\n");
}

TEST(Enumerate, AttachedDevicesMatchedToTheirTypes) {
    // Filled by position: HID, Bluetooth, BLE, then accessories.
    QD_enum_source_t src{hid_list, bt_list, ble_list, mfi_list};
    QD_test_set_enum_source(&src);

    QD_enumerate_hid_t *hid = QD_enumerate_hid_create();
    ASSERT_NE(hid, nullptr);
    // Four lines are offered over the two vendor ids and three survive. Spectrum Pro shares vendor
    // 0x0ACD with Augusta and NEO, yet claims neither line, because product ids decide.
    ASSERT_EQ(QD_enumerate_hid_len(hid), 3u);
    // Types in the HID order: RBA, Spectrum Pro, Augusta, ..., NEO.
    EXPECT_EQ(QD_enumerate_hid_type(hid, 0), QD_DEV_TYPE_INGENICO_RBA);
    EXPECT_STREQ(QD_enumerate_hid_serialnum(hid, 0), "RBA1");
    EXPECT_STREQ(QD_enumerate_hid_path(hid, 0), "0b00:0073/RBA1");
    EXPECT_STREQ(QD_enumerate_hid_product(hid, 0), "iPP350");
    EXPECT_EQ(QD_enumerate_hid_type(hid, 1), QD_DEV_TYPE_IDTECH_AUGUSTA);
    EXPECT_EQ(QD_enumerate_hid_type(hid, 2), QD_DEV_TYPE_IDTECH_NEO);
    EXPECT_STREQ(QD_enumerate_hid_model(hid, 2), "ID Tech VP3300/VP5300");
    EXPECT_STREQ(QD_enumerate_hid_manuf(hid, 1), "ID TECH");
    // One past the end: the path is null, while the model falls back to a printable text.
    EXPECT_EQ(QD_enumerate_hid_path(hid, 3), nullptr);
    EXPECT_STREQ(QD_enumerate_hid_model(hid, 3), "Unknown");
    QD_enumerate_hid_destroy(hid);

    QD_enumerate_bluetooth_t *bt = QD_enumerate_bluetooth_create();
    ASSERT_EQ(QD_enumerate_bluetooth_len(bt), 1u);
    EXPECT_STREQ(QD_enumerate_bluetooth_name(bt, 0), "Lane 3000");
    EXPECT_STREQ(QD_enumerate_bluetooth_mac(bt, 0), "00:11:22:33:44:55");
    EXPECT_STREQ(QD_enumerate_bluetooth_service_name(bt, 0), "Serial Port");
    EXPECT_EQ(QD_enumerate_bluetooth_service_uuid(bt, 1), nullptr);
    QD_enumerate_bluetooth_destroy(bt);

    QD_enumerate_ble_t *ble = QD_enumerate_ble_create(100);
    // Four devices less the watch. The entries stay in the order the devices were reported, NEO
    // before CROS, although the type order puts CROS first; that order only settles which type a
    // device with several matching services gets.
    ASSERT_EQ(QD_enumerate_ble_len(ble), 3u);
    EXPECT_EQ(QD_enumerate_ble_type(ble, 0), QD_DEV_TYPE_IDTECH_NEO);
    EXPECT_STREQ(QD_enumerate_ble_identifier(ble, 0), "id-1");
    EXPECT_EQ(QD_enumerate_ble_type(ble, 1), QD_DEV_TYPE_INATECK);
    // FFA0 (CROS) comes before 0001 (EPE) in the type order.
    EXPECT_EQ(QD_enumerate_ble_type(ble, 2), QD_DEV_TYPE_BBPOS_CROS);
    EXPECT_STREQ(QD_enumerate_ble_name(ble, 2), "WisePad");
    QD_enumerate_ble_destroy(ble);

    QD_enumerate_mfi_t *mfi = QD_enumerate_mfi_create();
    // Only the Epson line is kept. The model number is the fifth tab-separated field and the
    // hardware revision the seventh.
    ASSERT_EQ(QD_enumerate_mfi_len(mfi), 1u);
    EXPECT_EQ(QD_enumerate_mfi_type(mfi, 0), QD_DEV_TYPE_EPSON_ESC);
    EXPECT_STREQ(QD_enumerate_mfi_model_number(mfi, 0), "TM-m30");
    EXPECT_STREQ(QD_enumerate_mfi_hardware_revision(mfi, 0), "2.0");
    EXPECT_EQ(QD_enumerate_mfi_name(mfi, 1), nullptr);
    QD_enumerate_mfi_destroy(mfi);

    // Without this reset the later test of a machine with no backends would still see these lists,
    // and count one Bluetooth device where it expects none.
    QD_test_set_enum_source(nullptr);
}

// Only the product text comes last: it keeps every ":" it holds.
char *scanner_list(uint16_t vid) {
    // Only the first three colons separate fields. The second line has an empty serial between two
    // colons, and its text "Xenon: 1902: HID" holds two more that must survive.
    return strdup(vid == 0x0C2E ? "0c2e:0cd3:S12:Honeywell: Voyager 1250g\n0c2e:0ccf::Xenon: 1902: HID\n"
                                : "");
}

TEST(Enumerate, HidProductTextKeepsItsColons) {
    QD_enum_source_t src{scanner_list, bt_list, ble_list, mfi_list};
    QD_test_set_enum_source(&src);
    QD_enumerate_hid_t *hid = QD_enumerate_hid_create();
    ASSERT_EQ(QD_enumerate_hid_len(hid), 2u);
    EXPECT_EQ(QD_enumerate_hid_type(hid, 0), QD_DEV_TYPE_GENERIC_BARCODE);
    EXPECT_STREQ(QD_enumerate_hid_product(hid, 0), "Honeywell: Voyager 1250g");
    EXPECT_STREQ(QD_enumerate_hid_serialnum(hid, 0), "S12");
    EXPECT_STREQ(QD_enumerate_hid_path(hid, 0), "0c2e:0cd3/S12");
    EXPECT_STREQ(QD_enumerate_hid_product(hid, 1), "Xenon: 1902: HID");
    // With no serial the path is just vendor and product, without the slash that S12 gets above.
    EXPECT_STREQ(QD_enumerate_hid_path(hid, 1), "0c2e:0ccf");
    QD_enumerate_hid_destroy(hid);
    QD_test_set_enum_source(nullptr);
}

TEST(Enumerate, FixedBleServiceListAndEmptyPlatform) {
    QD_enumerate_blesrv_t *l = QD_enumerate_blesrv_create();
    ASSERT_EQ(QD_enumerate_blesrv_len(l), 4u);
    // The three arrays run in parallel, one index for each service. CROS stands before EPE here,
    // the same precedence that decides the WisePad's type in the BLE matching test.
    const QD_dev_type_t types[] = {QD_DEV_TYPE_BBPOS_CROS, QD_DEV_TYPE_EQUINOX_EPE, QD_DEV_TYPE_IDTECH_NEO,
                                   QD_DEV_TYPE_INATECK};
    const char *names[] = {"BBPos", "EPE", "NEO", "Inateck"};
    const char *uuids[] = {"FFA0", "0001", "1820", "FEE7"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(QD_enumerate_blesrv_type(l, i), types[i]);
        EXPECT_STREQ(QD_enumerate_blesrv_name(l, i), names[i]);
        EXPECT_STREQ(QD_enumerate_blesrv_service_uuid(l, i), uuids[i]);
    }
    QD_enumerate_blesrv_destroy(l);

    // This machine has no Bluetooth, BLE or accessory backend.
    QD_enumerate_bluetooth_t *bt = QD_enumerate_bluetooth_create();
    EXPECT_EQ(QD_enumerate_bluetooth_len(bt), 0u);
    QD_enumerate_bluetooth_destroy(bt);
    QD_enumerate_ble_t *ble = QD_enumerate_ble_create(10);
    EXPECT_EQ(QD_enumerate_ble_len(ble), 0u);
    QD_enumerate_ble_destroy(ble);
}

} // namespace
