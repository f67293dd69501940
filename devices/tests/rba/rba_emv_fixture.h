// A chip sale's terminal for the EMV tests of both dialects: a handle
// opened on the simulated terminal at a firmware, its load, and the calls
// of the sale (start, continue, complete, cancel) on the manual clock.
#ifndef KESTRIX_RBA_EMV_FIXTURE_H
#define KESTRIX_RBA_EMV_FIXTURE_H

#include "rba/rba_card.h"
#include "rba/rba_prompt.h"
#include "rba_term_fixture.h"

#include <mutex>

namespace rbat {

inline std::mutex status_mutex;
inline std::vector<int> statuses;

inline void status_cb(int status, void *) {
    std::lock_guard<std::mutex> lk(status_mutex);
    statuses.push_back(status);
}

inline std::vector<int> seen_statuses() {
    std::lock_guard<std::mutex> lk(status_mutex);
    return statuses;
}

inline const std::string F(1, rba::FS);
inline const char *const HOST = "8A023030910A0102030405060708090A";

class RbaEmv : public RbaTerm {
  protected:
    // A terminal with a chip card ('S') at the firmware given, its load
    // holding a 25.00 no-CVM limit for the card's AID.
    // With cless the load also has contactless data.
    void open_at(uint32_t fw, const std::function<void(rba::Profile &)> &edit = nullptr, bool cless = false) {
        restart([&](rba::Profile &p) {
            p.card.entry = 'S';
            p.card.continue_steps = "HNP";
            if (edit) {
                edit(p);
            }
        });
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
        on_loop(h, [&] {
            QD_dev_rba_data(h)->fw = fw;
            QD_dev_rba_data(h)->can_run_trans = 1;
        });
        QD_load_t *l = QD_load_create();
        QD_load_set_emvfield(l, "A0000000031010", 7, "25.00", false);
        if (cless) {
            QD_load_set_emvfield(l, "A000000003", 9, "E068C8", true);
        }
        Calls s;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1));
        QD_load_destroy(l);
        std::lock_guard<std::mutex> lk(status_mutex);
        statuses.clear();
    }
    Calls::Call start(int type, uint64_t amount, bool quick_remove = false) {
        Calls c;
        EXPECT_EQ(
            QD_dev_payment_start(h, type, amount, quick_remove, 7, 60000, status_cb, nullptr, Calls::cb, &c),
            QD_RESULT_SUCCESS);
        return settle(c);
    }
    Calls::Call begin(int type, uint64_t amount) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_begin(h, type, amount, 7, status_cb, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c);
    }
    Calls::Call cont(uint64_t amount, bool debit, int64_t max_ms = 30000, int64_t step_ms = 100) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_continue(h, amount, debit, status_cb, nullptr, Calls::cb, &c),
                  QD_RESULT_SUCCESS);
        return settle(c, max_ms, step_ms);
    }
    Calls::Call complete(const char *icc, int64_t max_ms = 30000, int64_t step_ms = 100) {
        Calls c;
        EXPECT_EQ(QD_dev_payment_complete(h, icc, status_cb, Calls::cb, &c), QD_RESULT_SUCCESS);
        return settle(c, max_ms, step_ms);
    }
    Calls::Call cancel() {
        Calls c;
        QD_result_t r = QD_dev_payment_start_cancel(h, Calls::cb, &c);
        if (r != QD_RESULT_SUCCESS) {
            return Calls::Call{r, "", ""};
        }
        return settle(c);
    }
    bool in_emv() {
        bool v = false;
        on_loop(h, [&] { v = QD_dev_rba_in_emv(h); });
        return v;
    }
    std::string last(const std::string &prefix) {
        std::vector<std::string> r = term->received(prefix);
        return r.empty() ? "" : r.back();
    }
};

} // namespace rbat

#endif
