// Helpers shared by the request-intake tests: the STD frame bytes, a real
// event loop on a thread of its own that runs work on its thread, reading
// answers back, polling, and state machines built from a list of states.
#ifndef ORDANEL_TESTS_COMM_FIXTURE_H
#define ORDANEL_TESTS_COMM_FIXTURE_H

#include "core/txn.h"

#include <corlane/event.h>
#include <corlane/sm.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace commtest {

inline const std::string STX = "\x02";
inline const std::string ETX = "\x03";
inline const std::string FS = "\x1c";

// An event loop (a pool of `threads` members when more than one) run by a
// thread of its own until the loop goes.
struct Loop {
    Q_event_t *el;
    std::vector<std::thread> th;
    explicit Loop(uint32_t threads = 1) {
        el = threads > 1 ? Q_event_pool_create(threads) : Q_event_create(0);
        th.emplace_back([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
    }
    ~Loop() {
        Q_event_done(el);
        for (auto &t : th) {
            t.join();
        }
        Q_event_destroy(el);
    }
    Loop(const Loop &) = delete;
    Loop &operator=(const Loop &) = delete;
    // Runs fn on a member's thread (the single loop's for one thread) and
    // returns once it ran.
    void run(std::function<void()> fn, Q_event_t *on = nullptr) {
        std::promise<void> done;
        struct Ctx {
            std::function<void()> *fn;
            std::promise<void> *done;
        } ctx{&fn, &done};
        Q_event_queue_task(
            on != nullptr ? on : el,
            [](Q_event_t *, Q_event_type_t, Q_io_t *, void *a) {
                auto *c = static_cast<Ctx *>(a);
                (*c->fn)();
                c->done->set_value();
            },
            &ctx);
        done.get_future().wait();
    }
};

// The inner texts of the STX...ETX frames in bytes, in order; an
// unfinished last frame is left out.
inline std::vector<std::string> std_answers(const std::string &bytes) {
    std::vector<std::string> out;
    size_t i = 0;
    while ((i = bytes.find(STX, i)) != std::string::npos) {
        size_t e = bytes.find(ETX, i);
        if (e == std::string::npos) {
            break;
        }
        out.push_back(bytes.substr(i + 1, e - i - 1));
        i = e + 1;
    }
    return out;
}

// True when an answer's body holds the line key=value.
inline bool has(const std::string &answer, const std::string &pair) {
    return answer.find(pair + "\r\n") != std::string::npos;
}

// Polls cond until it holds (true) or the seconds pass (false).
inline bool wait_for(const std::function<bool()> &cond, int seconds = 20) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A machine named descr whose states, numbered from 1, run in the order given.
inline Q_state_machine_t *flow(const char *descr,
                               std::initializer_list<std::pair<const char *, Q_state_machine_cb>> states) {
    Q_state_machine_t *sm = Q_state_machine_create(0, descr, 0);
    uint64_t id = 1;
    for (const auto &s : states) {
        Q_state_machine_insert_state(sm, id++, s.first, s.second);
    }
    return sm;
}

inline int st_pass(void *, uint64_t *) {
    return Q_SM_DONE;
}

// A flow that is done at once.
inline Q_state_machine_t *pass_flow() {
    return flow("Test pass", {{"Pass", st_pass}});
}

// Merchant information that permits every action the tests send.
inline int st_merchinfo(void *data, uint64_t *) {
    auto *txn = static_cast<o_txn_t *>(data);
    Q_hash_dict_destroy(txn->merchinfo->perms);
    txn->merchinfo->perms = o_merchinfo_explode_perms("sale|return|balanceinq|void|reversal");
    return Q_SM_DONE;
}

inline Q_state_machine_t *merchinfo_flow() {
    return flow("Test merchant info", {{"Merchant info", st_merchinfo}});
}

} // namespace commtest

#endif
