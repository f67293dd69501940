// What the NGA reader tests share: frames built by the test's own hand, a
// handle of either reader type on a test link, and one request and reply
// run as the drivers' flows run them.
#ifndef KESTRIX_NGA_TEST_UTIL_H
#define KESTRIX_NGA_TEST_UTIL_H

#include "idtech_nga/augusta.h"
#include "idtech_nga/sppro.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>
#include <corlane/codec.h>
#include <corlane/common.h>

#include <string>

namespace ngat {

using kthex::bytes;
using kthex::hex;

// STX, length (LE), data, XOR, sum, ETX.
inline std::string frame(const std::string &data) {
    unsigned char x = 0, sum = 0;
    for (unsigned char c : data) {
        x ^= c;
        sum = static_cast<unsigned char>(sum + c);
    }
    std::string f = "\x02";
    f += static_cast<char>(data.size() & 0xFF);
    f += static_cast<char>(data.size() >> 8);
    return f + data + static_cast<char>(x) + static_cast<char>(sum) + "\x03";
}

inline std::string text_of(Q_parser_t *p) {
    return std::string(reinterpret_cast<const char *>(Q_parser_data(p)), Q_parser_len(p));
}

inline bool until(const std::function<bool()> &pred) {
    return rbat::until(pred, std::chrono::seconds(10));
}

// One request sent through the handle's messenger and its first reply (as
// hex under "reply"), as a driver's request and reply states do it.
struct Exchange {
    std::string request_hex;
    QD_messaging_idtech_t *messenger = nullptr;
};
inline Exchange &exchange() {
    static Exchange e;
    return e;
}
inline int exchange_send(void *, uint64_t *) {
    QD_messaging_idtech_send_message_hex(exchange().messenger, exchange().request_hex.c_str());
    return Q_SM_NEXT;
}
inline int exchange_reply(void *arg, uint64_t *) {
    auto *h = static_cast<QD_t *>(arg);
    Q_parser_t *p = QD_idtech_read_message(h);
    if (p == nullptr) {
        return Q_SM_WAIT;
    }
    QD_messaging_idtech_stop_resending(exchange().messenger);
    if (h->result_dict == nullptr) {
        h->result_dict = Q_hash_dict_create(16, 75, 0);
    }
    Q_hash_dict_insert(h->result_dict, "reply", hex(text_of(p)).c_str());
    Q_parser_destroy(p);
    return Q_SM_DONE;
}

inline std::string reply_of(const kt::Calls::Call &c) {
    size_t at = c.dict.find("reply=");
    return at == std::string::npos ? "" : c.dict.substr(at + 6, c.dict.find(';', at) - at - 6);
}

// A handle of an NGA type on the in-memory test pair, opened without the
// driver's open flow; the far end is the test's.
class NgaPair : public kt::LoopTest {
  protected:
    QD_t *h = nullptr;
    Q_io_pair_t *peer = nullptr;
    Q_io_kind_t kind_ = Q_IO_KIND_HID;
    size_t report_in = 0, report_out = 0;

    static void backend_cb(Q_io_t *, Q_io_pair_t *p, void *arg) {
        auto *self = static_cast<NgaPair *>(arg);
        Q_io_pair_set_report_sizes(p, self->report_in, self->report_out);
        self->peer = p;
    }
    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
    }
    void TearDown() override {
        if (h != nullptr) {
            EXPECT_TRUE(rbat::destroy_handle(h));
        }
        rbat::handles_freed(loop);
        if (peer != nullptr) {
            Q_io_pair_destroy(peer);
        }
        Q_io_test_backend_set(kind_, nullptr, nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    // Opens a handle of type over conn; the pair answers the report-size
    // query with in and out.
    void make(QD_dev_type_t type, QD_conn_t conn, size_t in = 0, size_t out = 0) {
        kind_ = conn == QD_CONN_HID ? Q_IO_KIND_HID : Q_IO_KIND_SERIAL;
        report_in = in;
        report_out = out;
        Q_io_test_backend_set(kind_, nullptr, backend_cb, this);
        h = QD_create(conn, type, conn == QD_CONN_HID ? "" : "/dev/ttyNGA", nullptr, 0);
        ASSERT_NE(h, nullptr);
        // Neither the driver's open nor its close runs: the far end is
        // the test's.
        h->slots.open = nullptr;
        h->slots.close = nullptr;
        kt::Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, kt::Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
    }
    QD_messaging_idtech_t *messenger() {
        return h->type == QD_DEV_TYPE_IDTECH_AUGUSTA ? QD_augusta_data(h)->messenger
                                                     : QD_spectrum_pro_data(h)->messenger;
    }
    void start(const std::string &request_hex, kt::Calls *calls) {
        exchange().request_hex = request_hex;
        exchange().messenger = messenger();
        on_loop(h, [&] {
            ASSERT_EQ(QD_op_start(h, true, "exchange", nullptr), QD_RESULT_SUCCESS);
            h->sm = Q_state_machine_create(1, "exchange", 0);
            Q_state_machine_insert_state(h->sm, 1, "send", exchange_send);
            Q_state_machine_insert_state(h->sm, 2, "reply", exchange_reply);
            QD_op_run(h, kt::Calls::cb, calls);
        });
    }
    // The writes the handle made so far, one string each.
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        size_t len = 0;
        while (char *w = Q_io_pair_take_write(peer, &len, nullptr)) {
            out.emplace_back(w, len);
            Q_free(w);
        }
        return out;
    }
    void feed(const std::string &b) { Q_io_pair_feed(peer, b.data(), b.size(), nullptr); }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return s;
    }
};

} // namespace ngat

#endif
