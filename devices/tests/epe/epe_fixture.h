// An EPE handle on the manual clock that is never opened: its slots and
// backend calls run on its loop, and what the driver queues for the
// terminal is caught at the messaging operations.  Shared by the EPE test
// programs.
#ifndef KESTRIX_EPE_FIXTURE_H
#define KESTRIX_EPE_FIXTURE_H

#include "epe/epe_int.h"
#include "messaging.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/clock.h>
#include <corlane/sm.h>

#include <string>

namespace epet {

// Everything the driver queued for writing, in order.
inline std::string &written() {
    static std::string w;
    return w;
}

inline void capture_add(QD_t *, const uint8_t *bytes, size_t len) {
    written().append(reinterpret_cast<const char *>(bytes), len);
}

class EpeTest : public kt::LoopTest {
  protected:
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        Q_clock_set_manual(1700000000000);
        written().clear();
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_EQUINOX_EPE, "term:1", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        on_loop(h, [&] {
            static_cast<QD_messaging_ops_t *>(h->messenger)->add = capture_add;
            QD_dev_epe_setup_io(h, nullptr);
        });
        log_.clear();
    }
    void TearDown() override {
        if (h != nullptr) {
            QD_destroy(h, nullptr, nullptr);
            h = nullptr;
            rbat::handles_freed(loop);
        }
        kt::LoopTest::TearDown();
    }
    QD_epe_data_t *d() { return QD_epe_data(h); }
    Q_hash_multi_u64_t *st() { return h->driver_state; }
    std::string result(const char *key) {
        const char *v = h->result_dict != nullptr ? Q_hash_dict_get(h->result_dict, key) : nullptr;
        return v != nullptr ? v : "";
    }
    // Forgets the result, the flow and the operation state.
    void reset() {
        Q_hash_dict_destroy(h->result_dict);
        h->result_dict = nullptr;
        h->result = QD_RESULT_NONE;
        Q_state_machine_destroy(h->sm);
        h->sm = nullptr;
        Q_hash_multi_u64_clear(st());
    }
    // The name of the flow the last slot left, "" for none.
    std::string flow() { return h->sm != nullptr ? Q_state_machine_descr(h->sm) : ""; }
    // Puts a reply into the read buffer as if the terminal had sent it.
    void reply(const std::string &bytes) { Q_parser_append(h->read_parser, bytes.data(), bytes.size()); }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        log_ += t != nullptr ? t : "";
        Q_free(t);
        QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0);
        return log_;
    }
    std::string log_;
};

} // namespace epet

#endif
