// The CROS payment start's pieces: the card data of a check-card result
// (the reader's result byte, the expiry, the account data of a keyed entry,
// and the swipe record with every field it can lack), and the Start EMV
// and Set Amount data the host sends.
#include "cros_fixture.h"

#include <corlane/clock.h>
#include <corlane/codec.h>

#include <algorithm>
#include <ctime>
#include <mutex>

namespace {
using kt::has;

using crost::Calls;
using crost::CrosTerm;

std::string tlv(const std::string &tag, const std::string &v) {
    std::string t;
    for (size_t i = 0; i + 1 < tag.size(); i += 2) {
        t += static_cast<char>(std::stoi(tag.substr(i, 2), nullptr, 16));
    }
    if (v.size() > 0xFF) {
        t += '\x82';
        t += static_cast<char>(v.size() >> 8);
    } else if (v.size() > 0x7F) {
        t += '\x81';
    }
    return t + static_cast<char>(v.size() & 0xFF) + v;
}

const std::string NAME = "TEST/CARD                 "; // 26 bytes

// A swipe record with the fields its bitmap names, cut to cut bytes
// before its CRC-8.
std::string record(unsigned bits, size_t cut = std::string::npos) {
    std::string b(5, '\x01');
    b += static_cast<char>(bits >> 8);
    b += static_cast<char>(bits & 0xFF);
    if (bits & 0x8000) {
        b += std::string(2, '\0');
    }
    if (bits & 0x4000) {
        b += std::string("\x10\x47\x61\x73\x00\x10", 6);
    }
    if (bits & 0x2000) {
        b += "\x25\x12";
    }
    if (bits & 0x1000) {
        b += NAME;
    }
    if (bits & 0x800) {
        b += "\x10\x1F";
    }
    if (bits & 0x400) {
        b += std::string("\x14\xFF\xFF\x98\x76\x54\x32\x10\xE0\x00\x01", 11);
    }
    if (bits & 0x200) {
        b += '\0' + std::string(80, '\xAA');
    }
    if (bits & 0x100) {
        b += '\0' + std::string(40, '\xBB');
    }
    b = b.substr(0, cut);
    b += static_cast<char>(Q_mem_calc_crc8_ccitt(reinterpret_cast<const uint8_t *>(b.data()), b.size()));
    return b;
}

constexpr unsigned ALL = 0xFF00;

class CrosCard : public CrosTerm {
  protected:
    struct Got {
        int status;
        QD_result_t code;
        std::string error, trackdata, id, expdate, fmt;
    };
    Got card(const std::string &data) {
        Got g{};
        on_loop(h, [&] {
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            h->result = QD_RESULT_SUCCESS;
            g.status = QD_cros_card_data(h, reinterpret_cast<const uint8_t *>(data.data()), data.size());
            g.code = h->result;
            Q_hash_dict_t *r = h->result_dict;
            g.error = Q_hash_dict_get_def(r, "error", "");
            g.trackdata = Q_hash_dict_get_def(r, "e_trackdata", "");
            g.id = Q_hash_dict_get_def(r, "e_id", "");
            g.expdate = Q_hash_dict_get_def(r, "expdate", "");
            g.fmt = Q_hash_dict_get_def(r, "e_datafieldfmt", "");
        });
        return g;
    }
};

TEST_F(CrosCard, SwipeRecordBothTracks) {
    serve();
    Got g = card(tlv("5F24", "\x25\x12\x31") + tlv("DF41", record(ALL)));
    EXPECT_EQ(g.status, Q_SM_DONE) << g.error;
    EXPECT_EQ(g.expdate, "1225");
    EXPECT_EQ(g.id, "Ferrolatch|FFFF9876543210E00001");
    std::string want = "%B476173******0010^" + NAME + "^2512101?" + ";476173******0010=2512101?" + "|" +
                       std::string(160, 'A') + "|" + std::string(80, 'B');
    EXPECT_EQ(g.trackdata, want);
    // The track data stay out of the log.
    EXPECT_EQ(log().find("476173"), std::string::npos);
}

TEST_F(CrosCard, SwipeRecordFaults) {
    serve();
    std::string full = record(ALL);
    struct Case {
        std::string data;
        const char *error;
    } cases[] = {
        {tlv("5F24", "\x25\x12\x31"), "swipe data tag missing entirely"},
        {tlv("DF41", full.substr(0, full.size() - 1) + '\x00'), "swipe data fails internal CRC check"},
        {tlv("DF41", record(ALL, 6)), "swipe data missing field bitmap"},
        {tlv("DF41", record(0xFC00)), "swipe data no track1 or track2"},
        {tlv("DF41", record(ALL & ~0x4000u)), "swipe data missing masked PAN"},
        {tlv("DF41", record(ALL & ~0x2000u)), "swipe data missing expiration date"},
        {tlv("DF41", record(ALL & ~0x1000u)), "swipe data missing cardholder name"},
        {tlv("DF41", record(ALL & ~0x800u)), "swipe data missing service code"},
        {tlv("DF41", record(ALL & ~0x400u)), "swipe data missing KSN"},
        {tlv("DF41", record(ALL, 9 + 6 + 2 + 26 + 2 + 11 + 40)),
         "encrypted track 1 data missing or truncated"},
        {tlv("DF41", record(ALL, 9 + 6 + 2 + 26 + 2 + 11 + 81 + 20)),
         "encrypted track 2 data missing or truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Got g = card(c.data);
        EXPECT_EQ(g.status, Q_SM_ERROR);
        EXPECT_EQ(g.code, QD_RESULT_BADREAD);
        EXPECT_EQ(g.error, c.error);
        EXPECT_EQ(g.trackdata, "");
    }
    // Track 2 alone needs no name.
    Got t2 = card(tlv("DF41", record(0xEF00 & ~0x1200u)));
    EXPECT_EQ(t2.status, Q_SM_DONE) << t2.error;
    EXPECT_EQ(t2.trackdata, ";476173******0010=2512101?|" + std::string(80, 'B'));
}

// The reader's result byte and its device error end the card read before
// the swipe record is looked at; a keyed entry ends it without one.
TEST_F(CrosCard, ResultBytes) {
    serve();
    struct Case {
        std::string data;
        int status;
        QD_result_t code;
        const char *error, *fmt;
    } cases[] = {
        {tlv("DF50", "\x04") + tlv("C9", "\x12\x34"), Q_SM_DONE, QD_RESULT_SUCCESS, "", "account"},
        {tlv("DF50", "\xF9"), Q_SM_ERROR, QD_RESULT_GENERICFAIL, "Keyed entry error", ""},
        {tlv("DF50", "\xFE"), Q_SM_ERROR, QD_RESULT_BADREAD, "Bad swipe", ""},
        {tlv("DF50", "\xFF"), Q_SM_ERROR, QD_RESULT_FAILURE_ICC, "Not ICC card inserted", ""},
        {tlv("DF822D", "\x01") + tlv("DF41", record(ALL)), Q_SM_ERROR, QD_RESULT_DEVICE_ERROR,
         "Device error while waiting for card data", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        Got g = card(c.data);
        EXPECT_EQ(g.status, c.status);
        EXPECT_EQ(g.code, c.code);
        EXPECT_EQ(g.error, c.error);
        EXPECT_EQ(g.fmt, c.fmt);
    }
}

} // namespace

namespace {

class CrosStart : public CrosTerm {
  protected:
    // What a builder writes with the keys set first, as hex.
    std::string build(void (*fn)(QD_t *, std::string *),
                      const std::function<void(Q_hash_multi_u64_t *)> &keys) {
        std::string out;
        on_loop(h, [&] {
            QD_cros_clear_state(h, true);
            keys(h->driver_state);
            fn(h, &out);
        });
        return to_hex(out);
    }
    static std::string now_tlv() {
        time_t now = static_cast<time_t>(Q_time_ms() / 1000);
        struct tm t {};
        localtime_r(&now, &t);
        char b[32];
        std::snprintf(b, sizeof b, "DF0406%02X%02X%02X%02X%02X%02X", t.tm_year % 100, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
        return b;
    }
};

// The transaction type, the card entries allowed and the reader's time-out
// in whole seconds (rounded up, at most 9999), then the fixed time-outs and
// the date and time.
TEST_F(CrosStart, StartEmvData) {
    serve();
    struct Case {
        int64_t type, timeout;
        uint64_t ifaces;
        bool keyed;
        const char *head;
    } cases[] = {
        {-1, -2, 7, false, "9C0104DF0E0107DF60020150"},   {4, 30000, 2, false, "9C0106DF0E0102DF60020030"},
        {2, 32001, 1, false, "9C0114DF0E0101DF60020033"}, {11, 10000000, 4, false, "DF0E0104DF60029999"},
        {10, 0, 9, false, "9C0104DF0E0101DF60020000"},    {0, 5000, 7, true, "9C0104DF0E0109DF60020005"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.head);
        std::string got = build(QD_cros_start_emv_data, [&](Q_hash_multi_u64_t *k) {
            if (c.type >= 0) {
                Q_hash_multi_u64_insert_int(k, CROS_TRANTYPE, c.type);
            }
            if (c.timeout != -2) {
                Q_hash_multi_u64_insert_int(k, CROS_TIMEOUT, c.timeout);
            }
            Q_hash_multi_u64_insert_uint(k, CROS_INTERFACES, c.ifaces);
            if (c.keyed) {
                Q_hash_multi_u64_insert_uint(k, CROS_KEYED, 0);
            }
        });
        EXPECT_EQ(got,
                  std::string(c.head) + "DF61029999DF64029999DF65029999DF67029999DF68029999" + now_tlv());
    }
}

// An amount of zero goes as 1.23, which the reader takes; the currency
// comes from the load data, padded to whole bytes.
TEST_F(CrosStart, SetAmountData) {
    serve();
    struct Case {
        uint64_t amount;
        const char *want;
    } cases[] = {
        {0, "9F0206000000000123"},
        {1050, "9F0206000000001050"},
    };
    for (const Case &c : cases) {
        std::string got = build(QD_cros_set_amount_data, [&](Q_hash_multi_u64_t *k) {
            Q_hash_multi_u64_insert_uint(k, CROS_AMOUNT, c.amount);
        });
        EXPECT_EQ(got, std::string(c.want) + "9F0306000000000000" + "5F2A020840" + "5F360102");
    }
    QD_load_t *l = QD_load_create();
    QD_load_set_emvfield(l, "", 3, "124", false);
    // The handle is not open: its load data are set in place.
    on_loop(h, [&] { std::swap(h->load, l); });
    std::string cad = build(QD_cros_set_amount_data, [](Q_hash_multi_u64_t *) {});
    on_loop(h, [&] { std::swap(h->load, l); });
    QD_load_destroy(l);
    EXPECT_EQ(cad, "9F0206000000000123"
                   "9F0306000000000000"
                   "5F2A020124"
                   "5F360102");
}

} // namespace

namespace {

std::string app(const std::string &aid_hex, const std::string &name, int prio, const std::string &iin_hex) {
    auto bytes = [](const std::string &x) {
        std::string b;
        for (size_t i = 0; i + 1 < x.size(); i += 2) {
            b += static_cast<char>(std::stoi(x.substr(i, 2), nullptr, 16));
        }
        return b;
    };
    std::string v =
        tlv("4F", bytes(aid_hex)) + tlv("50", name) + tlv("87", std::string(1, static_cast<char>(prio)));
    if (!iin_hex.empty()) {
        v += tlv("42", bytes(iin_hex));
    }
    return tlv("61", v);
}

void offered(const char *json, void *thunk) {
    if (json != nullptr) {
        *static_cast<std::string *>(thunk) = json;
    }
}

// A US common debit application stands for the other applications of its
// card; several left go to the host when it takes the choice, else the first
// that needs no confirmation is taken.
TEST_F(CrosStart, ApplicationSelection) {
    serve();
    const std::string credit = app("A0000000031010", "VISA CREDIT", 0x01, "476173");
    const std::string debit = app("A0000000980840", " US DEBIT ", 0x02, "476173");
    const std::string other = app("A0000000041010", "MASTERCARD", 0x81, "545454");
    struct Case {
        std::string list;
        bool host;
        int status;
        uint64_t next, app;
    } cases[] = {
        {credit + debit, false, Q_SM_NEXT, 7, 1},
        {other + credit, false, Q_SM_NEXT, 7, 1},
        {other + app("A0000000031010", "VISA", 0x82, ""), false, Q_SM_NEXT, 7, 0},
        {other + credit + debit, true, Q_SM_NEXT, 6, 99},
        {tlv("6F", "x"), false, Q_SM_ERROR, 0, 99},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        std::string data = tlv("BF0C", c.list), json;
        int status = 0;
        uint64_t next = 0, chosen = 99;
        on_loop(h, [&] {
            QD_cros_clear_state(h, true);
            h->extselect_cb = c.host ? offered : nullptr;
            h->extselect_thunk = &json;
            status =
                QD_cros_select_app(h, reinterpret_cast<const uint8_t *>(data.data()), data.size(), &next);
            Q_hash_multi_u64_get_uint(h->driver_state, CROS_APP, &chosen);
            h->extselect_cb = nullptr;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(chosen, c.app);
        if (c.host) {
            EXPECT_NE(json.find("MASTERCARD"), std::string::npos) << json;
            EXPECT_NE(json.find("US DEBIT"), std::string::npos) << json;
            EXPECT_EQ(json.find("VISA CREDIT"), std::string::npos) << json;
        }
    }
}

} // namespace

namespace {

std::string hexbytes(const std::string &x) {
    std::string b;
    for (size_t i = 0; i + 1 < x.size(); i += 2) {
        b += static_cast<char>(std::stoi(x.substr(i, 2), nullptr, 16));
    }
    return b;
}

// The reader's request to go online: the chip data go to "icc" without the
// reader's encrypted containers, which give "e_id" and "e_trackdata"; a
// magnetic-stripe tap completes itself, batch and reversal data wait for
// the transaction result.
TEST_F(CrosStart, GoOnline) {
    serve();
    const std::string emv = tlv("9F06", hexbytes("A0000000031010")) + tlv("9F39", hexbytes("05")) +
                            tlv("5F24", hexbytes("251231")) + tlv("C4", hexbytes("476173FFFFFF0010")) +
                            tlv("C7", hexbytes("FFFF01")) + tlv("C8", hexbytes("AABB"));
    const std::string msd = tlv("9F06", hexbytes("A0000000031010")) + tlv("9F39", hexbytes("91")) +
                            tlv("9F33", hexbytes("E0F8C8"));
    const std::string mc = tlv("9F06", hexbytes("A0000000041010")) + tlv("9F39", hexbytes("05"));
    struct Case {
        std::string data;
        int status;
        uint64_t next;
        std::string goonline, needcomplete, id, trackdata, rfid;
        bool icc_nonemv, card_in, has_9F53;
    } cases[] = {
        {tlv("DF3B", emv), Q_SM_DONE, 0, "yes", "yes", "Ferrolatch|FFFF01", "476173******0010=2512|AABB", "",
         false, true, false},
        {tlv("DF3B", msd), Q_SM_NEXT, 11, "yes", "", "", "", "yes", true, false, false},
        {tlv("DF3D", emv), Q_SM_NEXT, 13, "", "", "Ferrolatch|FFFF01", "476173******0010=2512|AABB", "",
         false, true, false},
        {tlv("DF3B", mc), Q_SM_DONE, 0, "yes", "yes", "", "", "", false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.next);
        int status = 0;
        uint64_t next = 0;
        std::string icc, nonemv, online, goonline, needcomplete, id, trackdata, rfid;
        bool card_in = false;
        on_loop(h, [&] {
            QD_cros_clear_state(h, true);
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            status =
                QD_cros_go_online(h, reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), &next);
            Q_hash_dict_t *r = h->result_dict;
            icc = Q_hash_dict_get_def(r, "icc", "");
            nonemv = Q_hash_dict_get_def(r, "icc_nonemv", "");
            goonline = Q_hash_dict_get_def(r, "goonline", "");
            needcomplete = Q_hash_dict_get_def(r, "needcomplete", "");
            id = Q_hash_dict_get_def(r, "e_id", "");
            trackdata = Q_hash_dict_get_def(r, "e_trackdata", "");
            rfid = Q_hash_dict_get_def(r, "rfid", "");
            const char *o = Q_hash_multi_u64_get_str_direct(h->driver_state, CROS_ONLINE_DATA);
            online = o != nullptr ? o : "";
            Q_hash_multi_u64_get_bool(h->driver_state, CROS_CARD_IN, &card_in);
            QD_dev_cros_data(h)->contactless = false;
        });
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(next, c.next);
        EXPECT_EQ(goonline, c.goonline);
        EXPECT_EQ(needcomplete, c.needcomplete);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(trackdata, c.trackdata);
        EXPECT_EQ(rfid, c.rfid);
        EXPECT_EQ(card_in, c.card_in);
        EXPECT_EQ(!nonemv.empty(), c.icc_nonemv);
        EXPECT_EQ(online, c.icc_nonemv ? "8A023030" : "");
        const std::string &chip = c.icc_nonemv ? nonemv : icc;
        EXPECT_NE(chip.find("9F0607A0000000"), std::string::npos) << chip;
        for (const char *gone : {"C408", "C703", "C802"}) {
            EXPECT_EQ(chip.find(gone), std::string::npos) << chip;
        }
        EXPECT_EQ(chip.find("9F3303"), std::string::npos) << chip;
        EXPECT_EQ(chip.find("9F53") != std::string::npos, c.has_9F53) << chip;
    }
    std::string none = tlv("9F06", hexbytes("A0000000031010"));
    on_loop(h, [&] {
        uint64_t next = 0;
        EXPECT_EQ(QD_cros_go_online(h, reinterpret_cast<const uint8_t *>(none.data()), none.size(), &next),
                  Q_SM_ERROR);
        EXPECT_STREQ(Q_hash_dict_get_def(h->result_dict, "error", ""),
                     "Device request to send data to server was empty");
    });
}

} // namespace

namespace {

namespace sim = termsim::cros;

// Whole payments against the simulated reader: the reader leads the
// dialogue for each card, the host answers; then the completion with the
// host's online result and the card's removal.
class CrosPay : public CrosTerm {
  protected:
    // The done and the selection callbacks of a payment share one thunk.
    struct Payment {
        Calls calls;
        std::mutex m;
        std::string offered;
        static void done(QD_result_t code, Q_hash_dict_t *d, void *thunk) {
            Calls::cb(code, d, &static_cast<Payment *>(thunk)->calls);
        }
        static void offer(const char *json, void *thunk) {
            auto *p = static_cast<Payment *>(thunk);
            std::lock_guard<std::mutex> lk(p->m);
            if (json != nullptr) {
                p->offered = json;
            }
        }
        std::string json() {
            std::lock_guard<std::mutex> lk(m);
            return offered;
        }
    };

    // An open reader whose profile holds cards.
    void ready(const std::vector<sim::Card> &cards = {},
               const std::function<void(sim::Profile &)> &edit = nullptr) {
        reader->edit([&](sim::Profile &p) {
            p.cards = cards;
            if (edit) {
                edit(p);
            }
        });
        serve();
        ASSERT_EQ(open().code, QD_RESULT_SUCCESS);
    }
    Calls::Call pay(uint64_t amount = 1234, uint32_t ifaces = 7, int64_t timeout_ms = 30000) {
        Payment p;
        start(p, amount, ifaces, timeout_ms);
        return settle(p.calls);
    }
    void start(Payment &p, uint64_t amount = 1234, uint32_t ifaces = 7, int64_t timeout_ms = 30000,
               bool host = false) {
        EXPECT_EQ(QD_dev_payment_start(h, 0, amount, false, ifaces, timeout_ms, nullptr,
                                       host ? Payment::offer : nullptr, Payment::done, &p),
                  QD_RESULT_SUCCESS);
    }
    Calls::Call complete(const char *icc = "8A023030") {
        Calls c;
        EXPECT_EQ(QD_dev_payment_complete(h, icc, nullptr, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c);
    }
    // The commands the reader received since the open.
    std::vector<uint16_t> since_open() {
        std::vector<uint16_t> all = reader->received();
        auto at = std::find(all.begin(), all.end(), 0x8270);
        return std::vector<uint16_t>(at == all.end() ? all.begin() : at + 1, all.end());
    }
    static sim::Card card(const char *kind) {
        sim::Card c;
        c.kind = kind;
        return c;
    }
};

TEST_F(CrosPay, ChipSaleGoesOnlineThenCompletes) {
    ready();
    Calls::Call r = pay(0);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(value_of(r, "goonline"), "yes");
    EXPECT_EQ(value_of(r, "needcomplete"), "yes");
    EXPECT_EQ(value_of(r, "e_id"), "Ferrolatch|FFFF9876543210E00002");
    EXPECT_EQ(value_of(r, "e_trackdata").substr(0, 22), "476173******0010=2512|");
    std::string icc = value_of(r, "icc");
    EXPECT_NE(icc.find("9F0607A0000000031010"), std::string::npos) << icc;
    std::vector<uint16_t> want = {0x8009, 0x8200, 0x823F, 0x8111, 0x8114,
                                  0x8241, 0x8206, 0x8229, 0x822A, 0x8249};
    // The last acknowledgement may still be on its way.
    EXPECT_TRUE(rbat::until([&] { return since_open().size() >= want.size(); }, std::chrono::seconds(20)));
    EXPECT_EQ(since_open(), want);
    // The reader's own time-out in seconds; an amount of zero goes as 1.23.
    EXPECT_EQ(sent_last(0x8200).substr(0, 24), "9C0104DF0E0107DF60020030");
    EXPECT_EQ(sent_last(0x8206).substr(0, 18), "9F0206000000000123");

    Calls::Call c = complete();
    EXPECT_EQ(c.code, QD_RESULT_SUCCESS) << c.error;
    EXPECT_EQ(sent_last(0x8218), "DF3B048A023030");
    // The reader's "Card Removed" is acknowledged too.
    EXPECT_TRUE(rbat::until([&] { return since_open().size() >= 14; }, std::chrono::seconds(20)));
    std::vector<uint16_t> tail = since_open();
    tail.erase(tail.begin(), tail.begin() + 10);
    EXPECT_EQ(tail, (std::vector<uint16_t>{0x8218, 0x8249, 0x8227, 0x8009}));
    // The card left: the removal wait ended with the reader's word.
    std::string l = log();
    EXPECT_TRUE(has(l, "Device says: Card Removed")) << l;
    EXPECT_FALSE(rbat::log_shows(l, "4761739001010010"));
    // A payment complete outside an EMV payment is refused again.
    EXPECT_EQ(complete().code, QD_RESULT_CANNOTRUN);
}

// Each kind of card the reader can meet, on a fresh payment each.
TEST_F(CrosPay, CardRoads) {
    sim::Card declined = card("chip");
    declined.online = false;
    declined.result = 2;
    const std::vector<sim::Card> cards = {card("swipe"),     card("tap"),     card("msd"),
                                          card("bad_swipe"), card("bad_tap"), card("not_chip"),
                                          card("cancel"),    declined};
    ready(cards);
    struct Want {
        QD_result_t code;
        const char *error, *key, *value;
    } wants[] = {
        {QD_RESULT_SUCCESS, "", "e_id", "Ferrolatch|FFFF9876543210E00003"},
        {QD_RESULT_SUCCESS, "", "rfid", "yes"},
        {QD_RESULT_SUCCESS, "", "rfid", "yes"},
        {QD_RESULT_BADREAD, "Bad swipe", "", ""},
        {QD_RESULT_FAILURE_CLESS, "Bad tap", "", ""},
        {QD_RESULT_FAILURE_ICC, "Not ICC card inserted", "", ""},
        {QD_RESULT_CANCEL, "Transaction canceled", "", ""},
        {QD_RESULT_CARDDECLINE, "Declined", "", ""},
    };
    for (size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(cards[i].kind);
        size_t before = reader->received().size();
        Calls::Call r = pay(1000, 7, 30000);
        EXPECT_EQ(r.code, wants[i].code) << r.error;
        EXPECT_EQ(r.error, wants[i].error);
        if (*wants[i].key != '\0') {
            EXPECT_EQ(value_of(r, wants[i].key), wants[i].value) << r.dict;
        }
        std::vector<uint16_t> got = reader->received();
        got.erase(got.begin(), got.begin() + static_cast<long>(before));
        bool msd_completed = std::find(got.begin(), got.end(), 0x8218) != got.end();
        EXPECT_EQ(msd_completed, cards[i].kind == "msd");
        if (cards[i].kind == "swipe") {
            // The result's text joins its pairs with ";", which track 2 begins with.
            std::string a1, b2;
            for (int k = 0; k < 80; ++k) {
                a1 += "A1";
                b2 += k < 40 ? "B2" : "";
            }
            EXPECT_TRUE(has(r.dict, "e_trackdata=%B476173******0010^TEST/CARD                 ^2512101?"
                                    ";476173******0010=2512101?|" +
                                        a1 + "|" + b2 + ";"))
                << r.dict;
        }
        if (cards[i].kind == "msd") {
            EXPECT_EQ(sent_last(0x8218), "DF3B048A023030");
            EXPECT_NE(value_of(r, "icc_nonemv"), "");
        }
    }
    EXPECT_FALSE(rbat::log_shows(log(), "4761739001010010"));
}

// Several applications: one US common debit application stands for the
// card's others; different cards' applications go to the host when it
// takes the choice, and the one it picks is the one that goes online.
TEST_F(CrosPay, ApplicationChoice) {
    sim::Card debit = card("chip"), two = card("chip");
    debit.apps = {sim::App{"A0000000031010", "VISA CREDIT", "476173", 1},
                  sim::App{"A0000000980840", "US DEBIT", "476173", 2}};
    two.apps = {sim::App{"A0000000031010", "VISA CREDIT", "476173", 1},
                sim::App{"A0000000041010", "MASTERCARD", "545454", 2}};
    ready({debit, two});
    Payment p;
    start(p, 1000, 7, 30000, true);
    Calls::Call r = settle(p.calls);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(p.json(), "");
    EXPECT_EQ(sent_last(0x820C), "DF240101");
    EXPECT_TRUE(has(value_of(r, "icc"), "9F0607A0000000980840")) << r.dict;
    ASSERT_EQ(complete().code, QD_RESULT_SUCCESS);

    Payment q;
    start(q, 1000, 7, 30000, true);
    ASSERT_TRUE(until_moving([&] { return !q.json().empty(); }));
    EXPECT_TRUE(has(q.json(), "MASTERCARD")) << q.json();
    EXPECT_EQ(q.calls.count(), 0u);
    Calls u;
    ASSERT_EQ(QD_dev_update_extselect(h, "1", Calls::cb, &u), QD_RESULT_SUCCESS);
    r = settle(q.calls);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(sent_last(0x820C), "DF240101");
    // A Mastercard application gets the terminal's 9F53.
    std::string icc = value_of(r, "icc");
    EXPECT_TRUE(has(icc, "9F0607A0000000041010")) << icc;
    EXPECT_TRUE(has(icc, "9F5301")) << icc;
}

// A keyed entry: the reader takes the account on its keys after the
// amount; the result carries the encrypted account data, no track.
TEST_F(CrosPay, KeyedEntry) {
    ready();
    Calls c;
    ASSERT_EQ(QD_dev_keyed(h, 0, 2500, 0, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(c);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    EXPECT_EQ(sent_last(0x8200).substr(0, 14), "9C0104DF0E0109");
    EXPECT_EQ(sent_last(0x8206).substr(0, 18), "9F0206000000002500");
    EXPECT_EQ(value_of(r, "e_datafieldfmt"), "account");
    EXPECT_EQ(value_of(r, "e_datafieldmasked"), "476173FFFFFF0010");
    std::string cipher;
    for (int k = 0; k < 16; ++k) {
        cipher += "C9";
    }
    EXPECT_EQ(value_of(r, "e_datafield"), cipher);
    EXPECT_EQ(value_of(r, "expdate"), "1225");
    EXPECT_EQ(value_of(r, "e_trackdata"), "");
}

// The end of a previous transaction the reader still sends is taken and
// dropped before the payment starts.
TEST_F(CrosPay, DrainsThePreviousTransaction) {
    ready({}, [](sim::Profile &p) { p.after["8009"] = "0226:DF2A0100"; });
    Calls::Call r = pay();
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error;
    std::vector<uint16_t> got = since_open();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(std::vector<uint16_t>(got.begin(), got.begin() + 3),
              (std::vector<uint16_t>{0x8009, 0x8227, 0x8200}));
    EXPECT_TRUE(has(log(), "ignoring results from cleanly ending previous buggy transaction"));
}

// The host's cancel while the reader waits for a card cancels the card
// request; a reader that never sees a card ends the payment by its overall
// timer, the reader's own time-out plus 3 s.
TEST_F(CrosPay, CancelAndTimeOut) {
    ready({card("none"), card("none")});
    Payment p;
    start(p);
    ASSERT_TRUE(until_moving([&] { return reader->count(0x823F) > 0; }));
    Calls c;
    ASSERT_EQ(QD_cancel(h, Calls::cb, &c), QD_RESULT_SUCCESS);
    Calls::Call r = settle(p.calls);
    EXPECT_EQ(r.code, QD_RESULT_CANCEL) << r.error;
    EXPECT_EQ(sent_last(0x8010), "DF59028100");

    int64_t began = Q_time_ms();
    Payment q;
    start(q, 1000, 7, 30000);
    r = settle(q.calls, 200000, 500);
    EXPECT_EQ(r.code, QD_RESULT_TIMEOUT) << r.error;
    EXPECT_GE(Q_time_ms() - began, 33000);
    EXPECT_TRUE(has(sent_last(0x8010), "DF59028100"));
}

// A payment begun without a time-out gives the reader its own 150 s; the
// reader's requests of its own in the middle of a payment are answered
// and the payment goes on.
TEST_F(CrosPay, BeginAnswersTheReadersOwnRequests) {
    ready({}, [](sim::Profile &p) { p.after["8200"] = "0006 030A 000A 0008:00000031"; });
    Payment p;
    ASSERT_EQ(QD_dev_payment_begin(h, 0, 1000, 7, nullptr, nullptr, Payment::done, &p), QD_RESULT_SUCCESS);
    Calls::Call r = settle(p.calls);
    ASSERT_EQ(r.code, QD_RESULT_SUCCESS) << r.error << "\n" << log();
    EXPECT_EQ(sent_last(0x8200).substr(0, 24), "9C0104DF0E0107DF60020150");
    for (uint16_t ack : {0x8007, 0x830B, 0x800B}) {
        EXPECT_EQ(reader->count(ack), 1u) << std::hex << ack;
    }
    EXPECT_TRUE(has(log(), "Device says: Not ICC Card"));
}

} // namespace
