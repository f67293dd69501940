// The simulated RBA terminal in the second half of a chip sale: after its
// first data set the kernel pauses for the host (payment type, amount,
// cardholder verification) and then asks for authorisation, or decides
// offline; the host's answer brings the final data set and the card out;
// a cancel takes the card back.
#include "rba.h"

#include <utility>

namespace termsim::rba {

namespace {

std::string pause_at(char step) {
    return "33.01.00" + std::string(32, '0') + step;
}

bool has_data_set(const std::vector<std::string> &out) {
    for (const std::string &m : out) {
        if (m.compare(0, 5, "33.02") == 0) {
            return true;
        }
    }
    return false;
}

// The card gave its first data set: the second half begins, its first
// pause reported a moment later (a quick-chip card skips it).
void arm_continue(Profile &p, CardRun &run, Later &later) {
    run.in_continue = true;
    run.paid = false;
    run.continue_step = 0;
    const std::string &steps = p.card.continue_steps;
    if (!steps.empty() && p.card.entry != 'Q') {
        later.emplace_back(pause_at(steps[0]), 300);
        run.continue_step = 1;
    } else if (!steps.empty() && steps[0] == 'H') {
        run.continue_step = 1;
    }
}

std::vector<std::string> card_out(const std::vector<std::string> &set) {
    return {data_set("33.05.0000", set), "09.000000X"};
}

// The final data set names the authorisation response code the card was
// given: the host's, when its answer carries one ("Z3": it could not go
// online), else the card's own.
std::vector<std::string> complete_set(const Card &c, const Message &answer) {
    std::vector<std::string> set = c.complete_set;
    for (size_t i = 1; i < answer.fields.size(); i++) {
        if (answer.fields[i].compare(0, 4, "T8A:") != 0) {
            continue;
        }
        for (std::string &t : set) {
            if (t.compare(0, 4, "T8A:") == 0) {
                t = answer.fields[i];
            }
        }
    }
    return set;
}

// The final data set after the host's answer, and the card out: at once, or
// when the customer takes it, removal_ms later (the terminal's timer).
std::vector<std::string> final_data(const Card &c, CardRun &run, const Message &answer) {
    std::vector<std::string> set = complete_set(c, answer);
    if (c.removal_ms <= 0) {
        return card_out(set);
    }
    run.card_in = true;
    return {data_set("33.05.0000", set)};
}

// The kernel goes on once paid: the next pause, or the end of the second
// half.
std::vector<std::string> kernel_next(const Card &c, CardRun &run) {
    if (run.continue_step < c.continue_steps.size()) {
        return {pause_at(c.continue_steps[run.continue_step++])};
    }
    run.in_continue = false;
    return c.continue_offline ? card_out(c.set05) : std::vector<std::string>{data_set("33.03.0000", c.set03)};
}

} // namespace

bool emv_answer(Profile &p, CardRun &run, const Message &m, std::vector<std::string> &out, Later &later) {
    const Card &c = p.card;
    if (m.id == "23" || m.id == "87") {
        if (!card_answer(p, run, m, out)) {
            return false;
        }
        if (has_data_set(out)) {
            arm_continue(p, run, later);
        }
        return true;
    }
    if (m.id == "04") {
        run.paid = true;
        out.push_back("04.0");
        return true;
    }
    if (m.id == "13" && run.in_continue && run.paid) {
        // The final amount lets the kernel go on, a moment after the
        // amount was taken.
        for (std::string &msg : kernel_next(c, run)) {
            later.emplace_back(msg, 100);
        }
        return true;
    }
    if (m.id == "15" && m.body() == "6") {
        run = CardRun{};
        out = {"15.0", "09.000000X"};
        return true;
    }
    if (m.id == "00" && m.body() == "00") {
        run = CardRun{};
        out = {"00.00", "09.000000X"};
        return true;
    }
    if (m.id != "33" || m.fields.empty() || m.fields[0].size() < 2) {
        return false;
    }
    std::string sub = m.fields[0].substr(0, 2);
    char what = m.fields.size() > 1 && !m.fields[1].empty() ? m.fields[1][0] : '\0';
    if (sub == "04") {
        out = c.remove_step ? std::vector<std::string>{pause_at('U')} : final_data(c, run, m);
        return true;
    }
    if (sub != "09") {
        return false;
    }
    switch (what) {
    case 'R':
        if (run.in_kernel && run.awaiting_resume) {
            card_answer(p, run, m, out);
            if (has_data_set(out)) {
                arm_continue(p, run, later);
            }
            return true;
        }
        if (!run.in_continue) {
            return false;
        }
        if (!run.paid) {
            out.push_back("33.09.0000");
            return true;
        }
        if (run.continue_step < c.continue_steps.size()) {
            out.push_back(pause_at(c.continue_steps[run.continue_step++]));
            return true;
        }
        run.in_continue = false;
        out = c.continue_offline ? card_out(c.set05)
                                 : std::vector<std::string>{data_set("33.03.0000", c.set03)};
        return true;
    case 'T':
        out.push_back("33.09.0000");
        return true;
    case 'A':
        // Stopped at the host's word: the kernel ends offline and the card
        // comes out.
        run.in_continue = false;
        out = {"33.09.0000"};
        for (std::string &s : card_out(c.set05)) {
            out.push_back(s);
        }
        return true;
    case 'J':
        out = {"33.09.0000"};
        // The host's quick-removal word: its final data set goes unread.
        for (std::string &s : final_data(c, run, Message{})) {
            out.push_back(s);
        }
        return true;
    default:
        return false;
    }
}

} // namespace termsim::rba
