// Card data on UPP terminals: On-Guard SDE data decoded with the TDESDUKPT
// layout, amounts without a sign, the UPP tag conversion (its log texts,
// 'D' forms only, 9F34 of a tap) and keyed entry on an SDE terminal
// against the simulator's UPP profile over TCP.
#include "rba/rba_card_fixture.h"
#include "upp/upp.h"

using namespace rbat;

namespace {

class UppCard : public RbaCard {
  public:
    UppCard() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

TEST_F(UppCard, EncryptedSwipeFields) {
    serve();
    const std::string fail = "Failed to parse data: Encrypted parse failure";
    struct Case {
        const char *name;
        uint32_t enc;
        bool ok;
        std::string trackdata, id, err;
    } cases[] = {
        {"on-guard sde as tdesdukpt", 6, true, T2 + "|BLOB", "Ferrolatch|KSN1", ""},
        {"tdesdukpt", 5, true, T2 + "|BLOB", "Ferrolatch|KSN1", ""},
        {"on-guard fpe has its own decoder", 4, false, "<absent>", "<absent>", fail},
        {"unknown scheme", 7, false, "<absent>", "<absent>", fail},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string err;
        bool ok = false;
        Dict d = parse_enc(c.enc, "KSN1:x200:00:BLOB", T1, T2, err, ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(val(d, "e_trackdata"), c.trackdata);
        EXPECT_EQ(val(d, "e_id"), c.id);
    }
}

// A credit's amount never carries '-', whatever the firmware.
TEST_F(UppCard, AmountsHaveNoSign) {
    serve();
    struct Case {
        uint64_t type, amount;
        uint32_t fw;
        const char *msg;
    } cases[] = {
        {2, 500, 50400, "13.500"},
        {2, 500, 219999, "13.500"},
        {9, 0, 60600, "13.123"},
        {3, 0, 60600, "13.000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.msg);
        std::string got;
        on_loop(h, [&] {
            QD_dev_rba_data(h)->fw = c.fw;
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_TRANTYPE, c.type);
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_AMOUNT, c.amount);
            Q_buf_t *b = Q_buf_create(16);
            EXPECT_TRUE(QD_dev_upp_format_amount_message(h, b));
            got.assign(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
            Q_buf_destroy(b);
        });
        EXPECT_EQ(got, c.msg);
    }
}

class UppTags : public RbaTags {
  public:
    UppTags() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

// 9F34 of a tap left to the host: flag 8 takes its result from D101E.
TEST_F(UppTags, ContactlessCvmResults) {
    serve();
    struct Case {
        const char *name;
        std::vector<std::string> items;
        std::string cvm9f34;
    } cases[] = {
        {"4+8, result unknown", {"D101C:01:a1", "D101D:01:a1", "D101E:01:a2"}, "1F0302"},
        {"4+8, successful", {"D101C:01:a1", "D101D:01:a1", "D101E:01:a1"}, "1F0301"},
        {"2+8", {"D1002:01:a1", "D101D:01:a1"}, "1E0300"},
        {"8, on-device", {"D101D:01:a1", "D101E:01:a3"}, "040301"},
        {"4 alone", {"D101C:01:a1"}, "1F0302"},
        {"2 alone", {"D1002:01:a1"}, "1E0300"},
        {"none", {"T95:05:h0000000000"}, "3F0000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TagResult r = convert(c.items, true, true);
        ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.err;
        EXPECT_EQ(bertlv::value(items_of(r.tlv), "9F34"), c.cvm9f34);
    }
}

// The AID's padding: only an even run of at most four characters before
// its 'A' goes.
TEST_F(UppTags, AidPadding) {
    serve();
    struct Aid {
        const char *len, *data, *want;
    } aids[] = {{"07", "00A0000000031010", "A0000000031010"},
                {"07", "0000A0000000031010", "A0000000031010"},
                {"07", "000000A0000000031010", "000000A0000000031010"},
                {"07", "0B0012345678A001", "0B0012345678A001"},
                {"05", "B012345678", "B012345678"}};
    for (const Aid &a : aids) {
        TagResult x = convert({std::string("T9F06:") + a.len + ":h" + a.data});
        EXPECT_EQ(bertlv::value(items_of(x.tlv), "9F06"), a.want) << a.data;
    }
}

TEST_F(UppTags, EncryptedDataOnlyInDForms) {
    serve();
    TagResult t =
        convert({"TFF1E:10:a" + T1, "TFF1F:10:a" + T2, "TFF21:0A:aBLOB:2xTA1"}, false, false, false, 3);
    ASSERT_EQ(t.code, QD_RESULT_SUCCESS) << t.err;
    EXPECT_EQ(val(t.dict, "e_id"), "<absent>") << "'T' forms are not card data";
    TagResult d = convert({"DFF1E:10:a" + T1, "DFF1F:10:a" + T2, "DFF21:10:aKSN1:x200:00:BLOB"}, false, false,
                          false, 6);
    ASSERT_EQ(d.code, QD_RESULT_SUCCESS) << d.err;
    EXPECT_EQ(val(d.dict, "e_id"), "Ferrolatch|KSN1");
    EXPECT_EQ(val(d.dict, "e_trackdata"), T2 + "|BLOB");

    TagResult bad = convert({"T82"}, false, false, false, 1);
    EXPECT_EQ(bad.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_NE(log().find("UPP TLV parse error: Could not read tag name"), std::string::npos) << log();
}

class UppKeyed : public RbaKeyed {
  public:
    UppKeyed() { dev_type = QD_DEV_TYPE_INGENICO_UPP; }
};

// On-Guard SDE: "23.", the terminal asks for the code itself, and the
// expiry is kept as the terminal sends it.
TEST_F(UppKeyed, OnGuardSde) {
    open_with("19");
    ASSERT_EQ(QD_dev_rba_data(h)->encryption, 6u);
    size_t mark = term->received().size();
    Calls::Call k = keyed(3);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log();
    // The terminal keys the card's 2512 (YYMM) as 1225: not swapped back.
    EXPECT_EQ(value_of(k, "expdate"), "1225");
    EXPECT_EQ(value_of(k, "e_datafieldfmt"), "account|expdate|cvv2");
    EXPECT_EQ(value_of(k, "e_datafieldmasked"), "476173******0010");
    EXPECT_EQ(value_of(k, "e_datafield"), "ENCTDES");
    EXPECT_EQ(value_of(k, "e_id"), "Ferrolatch|KSN0001");
    std::string why;
    EXPECT_TRUE(in_order(received_from(mark),
                         {std::string("60.0007") + gs() + "0029" + gs() + "1",
                          "23." + fs() + "VQCCOD.K3Z" + fs() + "1" + fs() + "H"},
                         &why))
        << why;
    EXPECT_EQ(term->count_received("87."), 0u);
    EXPECT_EQ(term->count_received("21.00304155"), 0u) << "no CVV prompt of the driver's own";
}

TEST_F(UppKeyed, OddDataAndUnknownScheme) {
    // Data without '%': one byte skipped, read as clear data.
    open_with("19");
    rba::Fault odd;
    odd.reply = "23.0Hx4761739001010010^KEYED=2512";
    term->fault("23", odd);
    Calls::Call k = keyed(1);
    ASSERT_EQ(k.code, QD_RESULT_SUCCESS) << k.error << log();
    EXPECT_EQ(value_of(k, "account"), "4761739001010010");
    EXPECT_EQ(value_of(k, "expdate"), "1225");
    term->clear_faults();

    // A scheme the terminal does not name.
    on_loop(h, [&] { QD_dev_rba_data(h)->encryption = 7; });
    Calls::Call u = keyed(0);
    EXPECT_EQ(u.code, QD_RESULT_DEVICE_ERROR);
    EXPECT_EQ(u.error, "track encryption failure (7)");
}

// A late answer of the reset reaching the account wait is dropped.
TEST_F(UppKeyed, LateMessageIsDropped) {
    open_with("19");
    rba::Fault stray;
    stray.stray = "00.0000";
    term->fault("23", stray);
    Calls::Call k = keyed(0);
    EXPECT_EQ(k.code, QD_RESULT_SUCCESS) << k.error;
    EXPECT_EQ(value_of(k, "e_id"), "Ferrolatch|KSN0001");
    EXPECT_NE(log().find("Received unexpected response type '0'"), std::string::npos);
}

} // namespace
