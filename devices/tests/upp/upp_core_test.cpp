// The driver's core under the UPP dialect on a real UPP handle: the model
// table, firmware numbers, the descriptor and the slots a UPP handle gets,
// the kernel table, the upload blocks (the RBA table's UPP column) and the
// MAC request with an empty key.
#include "qd_drivers.h"
#include "rba/rba_core_fixture.h"
#include "upp/upp.h"

using kt::Calls;
using rbat::parse_block;

namespace {

class UppCore : public rbat::RbaCore {
  public:
    UppCore() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

TEST_F(UppCore, ModelTable) {
    struct Case {
        const char *text;
        uint32_t code;
        bool pole;
        bool touch;
        uint32_t buttons;
        bool video;
        uint32_t caps;
    } cases[] = {
        {"L3000", 0x10000, true, false, 4, false, 0x1EFF77F},
        {"s4000", 0x200000, false, false, 0, false, 0x16C007F},
        {"  L8000", 0x2000, true, true, 5, true, 0x1EFF7FF},
        {"m3500", 0x20000, true, true, 4, false, 0x1FFF7FF},
        {"LK2500", 0x40000, true, false, 4, false, 0x1EFF77F},
        {"S2000", 0x100000, true, true, 4, false, 0x16FF77A},
        {"iSC250", 0, false, false, 0, false, 0},
        {"l300", 0, false, false, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t code = QD_upp_model_from_str(c.text);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(QD_rba_model_can_pole(code), c.pole);
        EXPECT_EQ(QD_rba_model_has_touch_screen(code), c.touch);
        EXPECT_EQ(QD_rba_model_num_buttons(code), c.buttons);
        EXPECT_EQ(QD_rba_model_can_video(code), c.video);
        // No capability bit depends on the firmware.
        run([&] {
            d()->model = code;
            d()->fw = 50400;
            EXPECT_EQ(QD_dev_rba_caps(h), c.caps);
            EXPECT_EQ(QD_dev_upp_can_video(h), c.video);
        });
    }
}

TEST_F(UppCore, FirmwareNumberAndAppver) {
    struct Case {
        const char *text;
        uint32_t fw;
    } cases[] = {{"5.4.0", 50400}, {"7.0.12-1", 70012}, {"6.6.0", 60600},    {"05.04.00", 50400},
                 {"5.3.9", 50309}, {"6", 60000},        {"123.4.5", 120405}, {"", 0},
                 {"x.y", 0},       {"-5.4", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(QD_upp_fw_from_version(c.text), c.fw);
    }
    // No refused list: the lowest supported firmware runs transactions.
    run([&] { QD_dev_rba_set_model_fw(h, "L5000", "05.04.00"); });
    EXPECT_STREQ(Q_hash_dict_get(h->info, "device_appver"), "050400");
    EXPECT_EQ(d()->model, 0x8000u);
    EXPECT_EQ(d()->can_run_trans, 1u);
    run([&] { QD_dev_rba_set_model_fw(h, "L5000", "7.0.12-1"); });
    EXPECT_STREQ(Q_hash_dict_get(h->info, "device_appver"), "070012");
}

TEST_F(UppCore, DescriptorAndSlots) {
    EXPECT_EQ(QD_dev_conns_upp(), 0x1E6u);
    EXPECT_STREQ(QD_dev_model_upp(), "Ingenico Lane/Move/Link (UPP)");
    EXPECT_EQ(QD_dev_generic_capabilities_upp(), 0x1FFFFF7u);
    EXPECT_EQ(h->reconnect_attempts, 600u);
    EXPECT_TRUE(QD_dev_rba_is_upp(h));
    EXPECT_EQ(h->slots.setup_io, QD_dev_upp_setup_io);
    EXPECT_EQ(QD_dev_upp_setup_io(h, nullptr), QD_RESULT_SUCCESS);
    EXPECT_NE(h->slots.load, nullptr);
    EXPECT_NE(h->slots.get_credentials, nullptr);
    // Card entry, prompts and the approval run on the core; only a UPP
    // terminal shows an approval.
    EXPECT_NE(h->slots.payment_start, nullptr);
    EXPECT_NE(h->slots.pin, nullptr);
    EXPECT_EQ(h->slots.display_approval, QD_dev_upp_display_approval);
    EXPECT_EQ(h->slots.read_barcode, nullptr);
    // Contactless EMV needs only contactless data in the load, at any
    // firmware.
    d()->fw = 50400;
    EXPECT_FALSE(QD_dev_upp_can_emv_cless(h));
}

TEST_F(UppCore, KernelConfigurations) {
    struct Case {
        const char *kernel;
        std::vector<std::string> ids;
    } cases[] = {
        {"838", {"1C", "3C", "4C", "6C"}},
        {"83800", {"1C", "3C", "4C", "6C"}},
        {"901", {"1C", "2C", "4C", "8C", "10C", "12C", "13C", "14C"}},
        {"90400", {"1C", "3C", "4C", "6C", "8C", "10C"}},
        {"906", {"1C", "2C", "5C", "9C", "10C", "12C", "14C"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kernel);
        run([&] {
            Q_hash_dict_insert(h->info, "device_kernver", c.kernel);
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            ASSERT_EQ(QD_dev_upp_loas(h), QD_RESULT_SUCCESS);
            std::string loa = Q_hash_dict_get_def(h->result_dict, "loa", "");
            ASSERT_EQ(loa.rfind("id,termtype,termcaps,addltermcaps,pinbypass\n", 0), 0u) << loa;
            std::vector<std::string> ids;
            for (size_t pos = loa.find('\n') + 1; pos < loa.size(); pos = loa.find('\n', pos) + 1) {
                ids.push_back(loa.substr(pos, loa.find(',', pos) - pos));
            }
            EXPECT_EQ(ids, c.ids);
        });
    }
    run([&] {
        std::string loa = Q_hash_dict_get_def(h->result_dict, "loa", "");
        EXPECT_NE(loa.find("9C,25,6098C8,6000705001,yes\n"), std::string::npos) << loa;
    });
    // An RBA kernel is not a UPP one.
    Q_hash_dict_insert(h->info, "device_kernver", "526");
    Calls c;
    ASSERT_EQ(QD_dev_loas(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    ASSERT_TRUE(c.wait(1));
    EXPECT_EQ(c.at(0).code, QD_RESULT_DEVICE_UNSUPPORTED);
    EXPECT_EQ(c.at(0).error, "Kernel version is not supported");
}

// The RBA table's UPP column: 8000-byte blocks on every link and firmware,
// every file a package, and a first block that holds everything says so.
TEST_F(UppCore, UploadBlocks) {
    upload_blocks();
}

TEST_F(UppCore, PrintPieces) {
    print_pieces();
}

// A form file is not a package name, yet goes as one.
TEST_F(UppCore, FormFileGoesAsAPackage) {
    std::string form = "<Form/>";
    run([&] {
        ASSERT_TRUE(QD_dev_upp_prepare_file_upload_data(h, reinterpret_cast<const uint8_t *>(form.data()),
                                                        form.size(), "vqad.k3z"));
    });
    std::vector<std::string> msgs = drain(h, [&] { return QD_dev_upp_add_file_upload_message(h); });
    ASSERT_EQ(msgs.size(), 1u);
    rbat::Block b = parse_block(msgs[0]);
    EXPECT_EQ(b.flag, '0');
    EXPECT_EQ(b.kind, '0');
    EXPECT_EQ(b.name, "VQAD.K3Z");
}

} // namespace
