// Card data fixtures for both dialects: a handle whose decoders run on its
// loop with a chosen encryption, the tag conversion, and keyed entry
// against the simulated terminal.
#ifndef KESTRIX_RBA_CARD_FIXTURE_H
#define KESTRIX_RBA_CARD_FIXTURE_H

#include "rba/rba_card.h"
#include "rba_term_fixture.h"
#include "support/ber_tlv.h"

#include <cstring>
#include <map>

namespace rbat {

using Dict = std::map<std::string, std::string>;

inline const std::string FSs = fs();

// The operation's result dictionary, made when missing.
inline Q_hash_dict_t *result_of(QD_t *h) {
    // on_handle sets the pointer to null before the decoder runs, so one that stored nothing
    // leaves no dictionary; making it here gives the copy loop an empty one to walk.
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    return h->result_dict;
}

class RbaCard : public RbaTerm {
  protected:
    // Runs fn on the handle's loop with a fresh result and the encryption
    // given; answers the result keys.
    Dict on_handle(uint32_t enc, const std::function<void()> &fn, uint64_t verify = 0) {
        Dict out;
        on_loop(h, [&] {
            // The pointer has to be cleared after the destroy, because result_of makes a new
            // dictionary only when it is null. Starting empty lets a test read an absent key as
            // not set by this run.
            Q_hash_dict_destroy(h->result_dict);
            h->result_dict = nullptr;
            h->result = QD_RESULT_SUCCESS;
            QD_dev_rba_data(h)->encryption = enc;
            // Written even when 0: driver state is not cleared between runs, so an earlier case's
            // setting would otherwise carry over.
            Q_hash_multi_u64_insert_uint(h->driver_state, RBA_KEYED_VERIFY, verify);
            fn();
            Q_hash_dict_t *d = result_of(h);
            for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
                out[Q_hash_dict_key_at(d, i)] = Q_hash_dict_value_at(d, i);
            }
        });
        return out;
    }
    // parse_enc over field with the two masked tracks; err gets the text.
    Dict parse_enc(uint32_t enc, const std::string &field, const std::string &t1, const std::string &t2,
                   std::string &err, bool &ok) {
        return on_handle(enc, [&] {
            char e[256] = "";
            Q_parser_t *p = Q_parser_create_data(field.data(), field.size());
            ok = QD_dev_rba_parse_enc(h, p, t1.c_str(), t2.c_str(), e, sizeof e);
            Q_parser_destroy(p);
            err = e;
        });
    }
    Dict onguard(const std::string &field, bool swipe, uint64_t verify, std::string &err, bool &ok) {
        return on_handle(
            4,
            [&] {
                char e[256] = "";
                Q_parser_t *p = Q_parser_create_data(field.data(), field.size());
                ok = QD_dev_rba_parse_enc_onguard(h, p, swipe, e, sizeof e);
                Q_parser_destroy(p);
                err = e;
            },
            verify);
    }
};

// A missing key gives a marker instead of an empty string, so a table can tell "not set" from "set
// to nothing".
inline std::string val(const Dict &d, const char *k) {
    auto it = d.find(k);
    return it == d.end() ? "<absent>" : it->second;
}

inline const std::string T1 = "%B476173******0010^CARD/TEST^2512?";
inline const std::string T2 = ";476173******0010=2512?";

// 24 characters. The On-Guard strings put the next length count right behind it with no separator,
// so another length would shift what follows.
inline const std::string KSN = "FFFF9876543210E000010000";

// ---- tags ----

struct TagResult {
    QD_result_t code;
    std::string tlv, err;
    uint32_t cvm;
    Dict dict;
};

class RbaTags : public RbaCard {
  protected:
    // Joins the items with FS, as one message field, and converts them on the loop. An empty list
    // gives an empty field; a last item of "" gives a trailing FS.
    TagResult convert(const std::vector<std::string> &items, bool complete = false, bool tap = false,
                      bool quick = false, uint32_t enc = 1) {
        TagResult r{};
        std::string list;
        for (size_t i = 0; i < items.size(); ++i) {
            list += (i ? FSs : "") + items[i];
        }
        r.dict = on_handle(enc, [&] {
            // Has to be set inside the callback, since on_handle drops the old result dictionary
            // just before calling it.
            if (tap) {
                Q_hash_dict_insert(result_of(h), "rfid", "yes");
            }
            Q_hash_multi_u64_insert_bool(h->driver_state, RBA_CLESS_EMV, tap);
            Q_hash_multi_u64_insert_bool(h->driver_state, RBA_ENTRY_Q, quick);
            Q_parser_t *p = Q_parser_create_data(list.data(), list.size());
            char *out = nullptr;
            char err[128] = "";
            r.code = QD_dev_rba_tags_to_tlv(h, p, &out, &r.cvm, complete, err, sizeof err);
            Q_parser_destroy(p);
            // The TLV is handed over to the caller, so it is copied first and then freed; a null
            // result reads as "".
            r.tlv = out != nullptr ? out : "";
            Q_free(out);
            r.err = err;
        });
        return r;
    }
};

inline bertlv::Items items_of(const std::string &tlv) {
    bertlv::Items it;
    EXPECT_TRUE(bertlv::decode(tlv, it)) << tlv;
    return it;
}

// ---- keyed entry against the terminal ----

class RbaKeyed : public RbaCard {
  protected:
    // Opens a terminal with the encryption setting given.
    void open_with(const std::string &enc, const std::function<void(rba::Profile &)> &edit = nullptr) {
        // The edit runs after the encryption is set, so it can still override it.
        restart([&](rba::Profile &p) {
            p.config["91.1"] = enc;
            if (edit) {
                edit(p);
            }
        });
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    }
    // The amount is in cents (1234 is $12.34). The verify bits are 1 for expiry, 2 for cvv and 4
    // for zip.
    Calls::Call keyed(uint32_t verify, uint64_t amount = 1234) {
        Calls c;
        EXPECT_EQ(QD_dev_keyed(h, 1, amount, verify, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, 200000);
    }
};

} // namespace rbat

#endif
