// A scanner handle over corlane's test pair (serial, or BLE through the test
// backend), the far end played by the test: each feed is one read of the
// driver.  Shared by the scanner driver's tests.
#ifndef KESTRIX_BARCODE_FIXTURE_H
#define KESTRIX_BARCODE_FIXTURE_H

#include "printers/barcode_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>
#include <corlane/dict.h>
#include <corlane/parser.h>

#include <map>
#include <string>

namespace bct {

using kt::Calls;

// The result dictionary of a call, by key.
inline std::map<std::string, std::string> dict_of(const Calls::Call &c) {
    std::map<std::string, std::string> out;
    for (const std::string &kv : qd::split(c.dict, ';')) {
        size_t eq = kv.find('=');
        if (eq != std::string::npos) {
            out[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
    }
    return out;
}

inline Q_io_meta_t route(const char *service, const char *characteristic) {
    Q_io_meta_t m{};
    std::snprintf(m.service_uuid, sizeof m.service_uuid, "%s", service);
    std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", characteristic);
    m.read_type = Q_IO_BLE_READ_DATA;
    return m;
}

class ScanTest : public kt::LoopTest {
  protected:
    kt::Backend backend;
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        Q_io_test_backend_set(Q_IO_KIND_SERIAL, "scan:1", kt::Backend::cb, &backend);
        Q_io_test_backend_set(Q_IO_KIND_BLE, "scan-ble", kt::Backend::cb, &backend);
    }
    void TearDown() override {
        drop();
        Q_io_test_backend_set(Q_IO_KIND_SERIAL, "scan:1", nullptr, nullptr);
        Q_io_test_backend_set(Q_IO_KIND_BLE, "scan-ble", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    void drop() {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
    }
    // An open handle of type to the far end played by the test.
    void opened(QD_dev_type_t type, QD_conn_t conn = QD_CONN_SERIAL) {
        drop();
        h = QD_create(conn, type, conn == QD_CONN_SERIAL ? "scan:1" : "scan-ble", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        size_t before = backend.made();
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        if (conn == QD_CONN_BLE) {
            // A BLE open starts a moment later.
            rbat::after_queued(loop);
            Q_clock_advance_ms(250);
        }
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS) << o.at(0).error;
        peer = backend.peer(before);
        ASSERT_NE(peer, nullptr);
    }
    // One read of the driver: the bytes are on the handle (or in its
    // layers) when it returns.
    void feed(const std::string &bytes, const Q_io_meta_t *meta = nullptr) {
        ASSERT_TRUE(Q_io_pair_feed(peer, bytes.data(), bytes.size(), meta));
        rbat::after_queued(loop);
        rbat::after_queued(loop);
    }
    void start_barcode(Calls *c) { ASSERT_EQ(QD_dev_read_barcode(h, Calls::cb, c), QD_RESULT_SUCCESS); }
    // The name of the state the running operation waits in ("" when none).
    std::string waiting_in() {
        std::string s;
        on_loop(h, [&] { s = h->sm != nullptr ? Q_state_machine_active_state_descr(h->sm) : ""; });
        return s;
    }
    // The bytes the handle holds unread.
    std::string buffered() {
        std::string s;
        on_loop(h, [&] {
            s.assign(reinterpret_cast<const char *>(Q_parser_data(h->read_parser)),
                     Q_parser_len(h->read_parser));
        });
        return s;
    }
    // The device log so far (taking the buffer ends it; it starts again).
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        log_ += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return log_;
    }
    Q_io_pair_t *peer = nullptr;
    std::string log_;
};

} // namespace bct

#endif
