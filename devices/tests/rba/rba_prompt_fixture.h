// A terminal for the prompt tests of both dialects: opened as a model,
// with canned customer answers and the amount lists of its load.
#ifndef KESTRIX_RBA_PROMPT_FIXTURE_H
#define KESTRIX_RBA_PROMPT_FIXTURE_H

#include "rba/rba_prompt.h"
#include "rba_term_fixture.h"

namespace rbat {

class RbaPrompt : public RbaTerm {
  protected:
    void open_as(const std::string &model, const std::function<void(rba::Profile &)> &edit = nullptr) {
        restart([&](rba::Profile &p) {
            p.model = model;
            if (edit) {
                edit(p);
            }
        });
        Calls::Call o = open();
        ASSERT_EQ(o.code, QD_RESULT_SUCCESS) << o.error;
    }
    // Takes the terminal for another firmware; trans forces the permission
    // to run transactions (old firmware never gets it on its own).
    void set_fw(uint32_t fw, bool trans = true) {
        on_loop(h, [&] {
            QD_dev_rba_data(h)->fw = fw;
            QD_dev_rba_data(h)->can_run_trans = trans ? 1 : 0;
        });
    }
    void set_amounts(uint64_t field, const char *value) {
        QD_load_t *l = QD_load_create();
        QD_load_set_configfield(l, field, value);
        Calls s;
        ASSERT_EQ(QD_dev_set_ld(h, l, false, Calls::cb, &s), QD_RESULT_SUCCESS);
        ASSERT_TRUE(s.wait(1));
        QD_load_destroy(l);
    }
    std::string last(const std::string &prefix) {
        std::vector<std::string> r = term->received(prefix);
        return r.empty() ? "" : r.back();
    }
    void canned(const std::string &id, std::vector<std::string> answers) {
        term->edit([&](rba::Profile &p) { p.prompts[id] = answers; });
    }
    void inputs(std::vector<std::string> answers) {
        term->edit([&](rba::Profile &p) { p.card.inputs = answers; });
    }
};

} // namespace rbat

#endif
