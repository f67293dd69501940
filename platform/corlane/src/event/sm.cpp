// State-machine engine.
//
// A machine definition is a list of states; a run keeps a stack of frames on
// the machine that was run: one frame per machine in progress (the machine
// itself, the sub-machines it is inside, the clean-up machines running).  The
// top frame is the innermost; a wait leaves the stack as it is, so the next
// run continues exactly there.
//
// A run hands over between states without ever leaving the caller's thread
// until something waits: a machine whose states keep handing over to each
// other without waiting would hold that thread (an event loop's, with every
// timer, socket and stop behind it) for ever.  So a run counts its steps and
// stops such a machine after Q_SM_RUN_STEP_LIMIT of them, as a reset would
// (its clean-ups run); clean-ups that keep going as well are cut off at twice
// the limit.
#include <corlane/sm.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds machines from lists of states and runs them step by step. The insert functions copy
// sub-machines and clean-up machines into the state that uses them, so a definition is a tree with
// a single owner. Q_state_machine_run puts a short-lived Runner over the machine; its loop looks
// at the top frame, calls a state or pushes or pops a frame, and apply turns the state's answer
// into a move, an end or a wait. Frames, the reset request and the trace hook are kept in the
// machine that was run, so they outlast a run that returns Q_SM_WAIT.
struct State {
    uint64_t id = 0;
    uint64_t ndescr = 0;
    std::string descr;
    // The insert functions set exactly one of cb, ccb and sub; the run loop relies on that when it
    // picks what to call.
    Q_state_machine_cb cb = nullptr;
    Q_state_machine_cleanup_cb ccb = nullptr;
    std::unique_ptr<Q_state_machine_t> sub;
    Q_state_machine_pre_cb pre = nullptr;
    Q_state_machine_post_cb post = nullptr;
    std::unique_ptr<Q_state_machine_t> cleanup;
    // 0 means no default: the state is then followed by the next one in the list.
    uint64_t default_next = 0;
};

struct Frame {
    // Borrowed: points at the run machine or at a copy owned by one of its states, so it holds
    // only while that tree exists.
    const Q_state_machine_t *m = nullptr;
    size_t cur = 0;
    bool entered = false; // the current state was entered (clean-up armed)
    long from = -1;       // the state that handed over to cur, until cur's start is traced
    bool cleanup_frame = false;
    int reason = 0; // handed to reason-taking states
    // Indexes of entered states that have a clean-up, in order of first entry; they are undone
    // from the back.
    std::vector<size_t> armed;
    // One flag per state, so that a state entered again in a loop does not get its clean-up queued
    // twice.
    std::vector<bool> is_armed;
    bool reset = false; // abandon with reset_reason
    int reset_reason = 0;
    bool ending = false;
    int end_status = 0;
    int end_reason = 0;
    bool run_cleanups = false;
    // Counts clean-ups taken from the back of armed. It is kept in the frame because a clean-up
    // may wait and the next run must carry on with the one after it.
    size_t cleanups_started = 0;
};

} // namespace

struct Q_state_machine {
    uint64_t id = 0;
    uint64_t ndescr = 0;
    std::string descr;
    uint32_t flags = 0;
    bool is_cleanup = false;
    Q_state_machine_namer namer = nullptr;
    // Held by pointer so that a State keeps its address when a callback appends states during a
    // run; the Runner and active hold references to them.
    std::vector<std::unique_ptr<State>> states;

    // Run state of a machine that is run itself (not of copies inside).
    std::vector<Frame> stack;
    // Stops a callback from running the machine it is being called from.
    bool running = false;
    bool reset_pending = false;
    int reset_reason = 0;
    bool overran = false; // the last run was stopped for not waiting
    Q_state_machine_trace_cb trace = nullptr;
    void *trace_arg = nullptr;
    // The state last worked on, possibly one inside a sub-machine or clean-up. It stays set while
    // the machine waits and is null once the run is over.
    std::atomic<const State *> active{nullptr};
};

namespace {

// Deep copy of a definition, sub-machines and clean-ups included. Run state and the trace hook are
// left out: a copy starts with an empty stack and is traced through the machine that is run. Later
// changes to src, such as a new namer or more states, do not reach the copy.
std::unique_ptr<Q_state_machine_t> clone(const Q_state_machine_t &src) {
    auto m = std::make_unique<Q_state_machine_t>();
    m->id = src.id;
    m->ndescr = src.ndescr;
    m->descr = src.descr;
    m->flags = src.flags;
    m->is_cleanup = src.is_cleanup;
    m->namer = src.namer;
    for (const auto &s : src.states) {
        auto c = std::make_unique<State>();
        c->id = s->id;
        c->ndescr = s->ndescr;
        c->descr = s->descr;
        c->cb = s->cb;
        c->ccb = s->ccb;
        c->pre = s->pre;
        c->post = s->post;
        c->default_next = s->default_next;
        if (s->sub) {
            c->sub = clone(*s->sub);
        }
        if (s->cleanup) {
            c->cleanup = clone(*s->cleanup);
        }
        m->states.push_back(std::move(c));
    }
    return m;
}

Q_state_machine_t *make(uint64_t id, uint64_t ndescr, const char *descr, uint32_t flags, bool cleanup) {
    try {
        auto m = std::make_unique<Q_state_machine_t>();
        m->id = id;
        m->ndescr = ndescr;
        m->descr = descr != nullptr ? descr : "";
        m->flags = flags;
        m->is_cleanup = cleanup;
        return m.release();
    } catch (...) {
        return nullptr;
    }
}

// Finishes a state and adds it as the last one. Whatever can throw comes before or in the
// push_back, so on failure sm keeps its old list and the caller's catch answers false. Only the
// first element of next_ids is read, so a non-null array needs at least one entry.
bool append(Q_state_machine_t *sm, std::unique_ptr<State> s, const char *descr,
            const Q_state_machine_t *cleanup, const uint64_t *next_ids) {
    s->descr = descr != nullptr ? descr : "";
    if (cleanup != nullptr) {
        s->cleanup = clone(*cleanup);
    }
    if (next_ids != nullptr) {
        s->default_next = next_ids[0];
    }
    sm->states.push_back(std::move(s));
    return true;
}

// One run of a machine; holds what every step needs.
class Runner {
  public:
    Runner(Q_state_machine_t &root, void *data) : root_(root), data_(data) {}

    int run() {
        root_.overran = false;
        // A reset is acted on only here, at the start of a run. With nothing in progress there is
        // nothing to abandon: the request is used up, this run answers Q_SM_ERROR, and the one
        // after it starts the machine afresh.
        if (root_.reset_pending) {
            root_.reset_pending = false;
            if (root_.stack.empty()) {
                return Q_SM_ERROR;
            }
            mark_reset(root_.reset_reason);
        }
        if (root_.stack.empty()) {
            push(root_, false, 0);
        }
        for (;;) {
            // Counts passes of this loop, pushes and pops of frames included, not just callbacks.
            // The count belongs to the Runner, so it starts again at zero after each wait.
            if (++steps_ > Q_SM_RUN_STEP_LIMIT && overran()) {
                return Q_SM_ERROR;
            }
            // Looked up anew on each pass, since push and pop_back change the stack and a push may
            // move the frames, leaving older references dangling.
            size_t top = root_.stack.size() - 1;
            Frame &f = root_.stack[top];
            if (f.ending) {
                if (f.run_cleanups && f.cleanups_started < f.armed.size()) {
                    // Last entered, first cleaned: with armed = {0, 2}, the first pass takes
                    // armed[1], state 2, and the second takes armed[0], state 0. The counter goes
                    // up before the push because f may be invalid after it.
                    size_t idx = f.armed[f.armed.size() - 1 - f.cleanups_started];
                    ++f.cleanups_started;
                    int reason = f.end_reason;
                    push(*f.m->states[idx]->cleanup, true, reason);
                    continue;
                }
                int status = f.end_status;
                // Copied out, like the status, because pop_back destroys f.
                bool was_cleanup = f.cleanup_frame;
                emit(Q_SM_TRACE_MACHINE_END, top, *f.m, nullptr, status, f.m->descr.c_str());
                root_.stack.pop_back();
                if (root_.stack.empty()) {
                    root_.active = nullptr;
                    return status;
                }
                // The clean-up's own status is dropped here, so a failed clean-up neither stops
                // the remaining ones nor changes how the machine below ends.
                if (was_cleanup) {
                    continue; // the machine below goes on with its next clean-up
                }
                Frame &p = root_.stack.back();
                // The parent was marked by mark_reset while its sub-machine was still ending. It
                // is abandoned now, without asking its post callback where to go.
                if (p.reset) {
                    end(p, Q_SM_ERROR);
                    continue;
                }
                const State &s = *p.m->states[p.cur];
                root_.active = &s;
                uint64_t next = 0;
                int st;
                if (s.post != nullptr) {
                    st = s.post(data_, status, &next);
                } else {
                    // Without a post callback a finished sub-machine acts like a plain state that
                    // answered Q_SM_NEXT, and a failed one fails its parent too.
                    st = status == Q_SM_DONE ? Q_SM_NEXT : Q_SM_ERROR;
                }
                emit(Q_SM_TRACE_STATE_END, top - 1, *p.m, &s, st, s.descr.c_str());
                if (apply(top - 1, st, next)) {
                    return Q_SM_WAIT;
                }
                continue;
            }
            if (f.reset) {
                end(f, Q_SM_ERROR);
                continue;
            }
            if (f.cur >= f.m->states.size()) {
                end(f, Q_SM_DONE); // a machine without states
                continue;
            }
            const State &s = *f.m->states[f.cur];
            root_.active = &s;
            if (!f.entered) {
                f.entered = true;
                if (f.is_armed.size() < f.m->states.size()) {
                    f.is_armed.resize(f.m->states.size(), false); // states appended meanwhile
                }
                // Armed before the state's callback runs, so a state that fails in its very first
                // call still gets its clean-up. For entries 0, 1, 0 armed is {0, 1}, and state 1
                // is cleaned up before state 0.
                if (s.cleanup && !f.is_armed[f.cur]) {
                    f.is_armed[f.cur] = true;
                    f.armed.push_back(f.cur);
                }
            }
            const State *from = f.from >= 0 ? f.m->states[static_cast<size_t>(f.from)].get() : nullptr;
            f.from = -1; // a resume of this state is no transition
            emit(Q_SM_TRACE_STATE_START, top, *f.m, &s, 0, s.descr.c_str(), from);
            uint64_t next = 0;
            int st;
            if (s.sub) {
                if (s.pre != nullptr) {
                    st = Q_SM_NEXT;
                    // A pre callback that returns false skips the sub-machine; the status and next
                    // id it left behind are then applied as this state's own answer.
                    if (!s.pre(data_, &st, &next)) {
                        emit(Q_SM_TRACE_STATE_END, top, *f.m, &s, st, s.descr.c_str());
                        if (apply(top, st, next)) {
                            return Q_SM_WAIT;
                        }
                        continue;
                    }
                }
                // The reason is passed down so that reason-taking states in a sub-machine of a
                // clean-up see the same one as the clean-up itself.
                push(*s.sub, false, f.reason);
                continue;
            }
            st = s.cb != nullptr ? s.cb(data_, &next) : s.ccb(data_, f.reason, &next);
            emit(Q_SM_TRACE_STATE_END, top, *f.m, &s, st, s.descr.c_str());
            if (apply(top, st, next)) {
                return Q_SM_WAIT;
            }
        }
    }

  private:
    // Called once the run went past the step limit: the first time the
    // machine is stopped as by a reset with the error reason (false: go on,
    // its clean-ups run); past twice the limit, with clean-ups still going,
    // the run is dropped outright (true).
    bool overran() {
        // The bounds check covers a machine without states, where cur is 0 and there is no state
        // to name.
        const Frame &f = root_.stack.back();
        const State *s = f.cur < f.m->states.size() ? f.m->states[f.cur].get() : nullptr;
        if (!root_.overran) {
            root_.overran = true;
            char msg[200];
            std::snprintf(msg, sizeof msg,
                          "\"%s\" ran %llu steps without waiting (at state %llu of \"%s\"): stopped",
                          root_.descr.c_str(), static_cast<unsigned long long>(Q_SM_RUN_STEP_LIMIT),
                          static_cast<unsigned long long>(s != nullptr ? s->id : 0), f.m->descr.c_str());
            emit(Q_SM_TRACE_ERROR, root_.stack.size() - 1, *f.m, s, Q_SM_ERROR, msg);
            // The caller's loop goes on after this and finds the top frame either marked for reset
            // or already ending, so clean-ups start through the usual path.
            mark_reset(Q_SM_REASON_ERROR);
            return false;
        }
        // With a limit of L, pass L+1 marks the reset, passes up to 2L are left to the clean-ups,
        // and pass 2L+1 drops the run.
        if (steps_ <= 2 * Q_SM_RUN_STEP_LIMIT) {
            return false;
        }
        // Traced before the stack is cleared, since f lives in it.
        emit(Q_SM_TRACE_ERROR, root_.stack.size() - 1, *f.m, s, Q_SM_ERROR,
             "clean-ups did not end either: dropped");
        root_.stack.clear();
        root_.active = nullptr;
        return true;
    }

    // Starts m on top of the stack. m must outlive the frame, and any Frame reference the caller
    // holds may be invalid afterwards.
    void push(const Q_state_machine_t &m, bool cleanup, int reason) {
        Frame f;
        f.m = &m;
        f.cleanup_frame = cleanup;
        f.reason = reason;
        f.is_armed.assign(m.states.size(), false);
        root_.stack.push_back(std::move(f));
        emit(Q_SM_TRACE_MACHINE_START, root_.stack.size() - 1, m, nullptr, cleanup ? reason : 0,
             m.descr.c_str());
    }

    // Marks the running machines to be abandoned, from the outermost in, up
    // to the first one that is already running its clean-ups.
    void mark_reset(int reason) {
        // For a stack of root, an ending sub-machine and its clean-up, the root is marked, the
        // sub-machine's result becomes Q_SM_ERROR, and the clean-up runs on undisturbed. Once the
        // sub-machine is popped, the root's mark ends it as well.
        for (auto &f : root_.stack) {
            if (f.ending) {
                f.end_status = Q_SM_ERROR;
                return;
            }
            f.reset = true;
            f.reset_reason = reason;
        }
    }

    // Only marks the frame; the run loop then runs the clean-ups and pops it. An error always runs
    // the armed clean-ups, a normal end only with Q_SM_FLAG_CLEANUP_ON_DONE.
    static void end(Frame &f, int status) {
        f.ending = true;
        f.end_status = status;
        f.cleanups_started = 0;
        if (status == Q_SM_ERROR) {
            f.run_cleanups = true;
            // A reset hands its own reason to the clean-ups; a failure of the machine itself hands
            // them Q_SM_REASON_ERROR.
            f.end_reason = f.reset ? f.reset_reason : Q_SM_REASON_ERROR;
        } else {
            f.run_cleanups = (f.m->flags & Q_SM_FLAG_CLEANUP_ON_DONE) != 0;
            f.end_reason = Q_SM_REASON_NORMAL;
        }
    }

    // Ids are not checked for duplicates on insert; the first match in list order wins.
    static long find(const Q_state_machine_t &m, uint64_t id) {
        for (size_t i = 0; i < m.states.size(); ++i) {
            if (m.states[i]->id == id) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    // Applies a state's answer to frame i.  True when the machine waits.
    bool apply(size_t i, int st, uint64_t next) {
        Frame &f = root_.stack[i];
        const State &s = *f.m->states[f.cur];
        switch (st) {
        case Q_SM_WAIT:
            return true;
        case Q_SM_ERROR:
            end(f, Q_SM_ERROR);
            return false;
        case Q_SM_DONE:
            end(f, Q_SM_DONE);
            return false;
        case Q_SM_NEXT:
            // 0 means the callback chose nothing, so a state with id 0 can be reached by list
            // order but not by a jump.
            if (next == 0) {
                next = s.default_next;
            }
            if (next != 0) {
                long to = find(*f.m, next);
                if (to < 0) {
                    char msg[160];
                    std::snprintf(msg, sizeof msg, "state %llu of \"%s\": next state %llu does not exist",
                                  static_cast<unsigned long long>(s.id), f.m->descr.c_str(),
                                  static_cast<unsigned long long>(next));
                    emit(Q_SM_TRACE_ERROR, i, *f.m, &s, Q_SM_ERROR, msg);
                    end(f, Q_SM_ERROR);
                    return false;
                }
                f.from = static_cast<long>(f.cur);
                f.cur = static_cast<size_t>(to);
                // Also cleared when a state names itself as next, which makes it a new entry
                // rather than a resume.
                f.entered = false;
                return false;
            }
            [[fallthrough]];
        // Moves on by list position and ignores default_next. With ids 10, 20, 30 and a default of
        // 30 on state 10, Q_SM_NEXT without an id goes to 30, while this answer goes to 20. Past
        // the last state the machine is done.
        case Q_SM_NEXT_INSERTED:
            if (f.cur + 1 >= f.m->states.size()) {
                end(f, Q_SM_DONE);
            } else {
                f.from = static_cast<long>(f.cur);
                ++f.cur;
                f.entered = false;
            }
            return false;
        default: {
            char msg[160];
            std::snprintf(msg, sizeof msg, "state %llu of \"%s\" answered unknown status %d",
                          static_cast<unsigned long long>(s.id), f.m->descr.c_str(), st);
            emit(Q_SM_TRACE_ERROR, i, *f.m, &s, Q_SM_ERROR, msg);
            end(f, Q_SM_ERROR);
            return false;
        }
        }
    }

    void emit(int type, size_t depth, const Q_state_machine_t &m, const State *s, int status,
              const char *descr, const State *from = nullptr) {
        if (root_.trace == nullptr) {
            return;
        }
        // The record lives on this stack frame, so the trace callback must copy what it wants to
        // keep.
        Q_state_machine_trace_t t{};
        t.type = type;
        t.machine = &m;
        t.machine_descr = m.descr.c_str();
        t.depth = static_cast<unsigned>(depth);
        t.id = s != nullptr ? s->id : 0;
        t.ndescr = s != nullptr ? s->ndescr : m.ndescr;
        t.descr = descr;
        t.status = status;
        // Names come from the namer of the machine that holds the state, not from the root's.
        t.name = s != nullptr && m.namer != nullptr ? m.namer(s->id) : nullptr;
        if (from != nullptr) {
            t.from_id = from->id;
            t.from_name = m.namer != nullptr ? m.namer(from->id) : nullptr;
            t.from_descr = from->descr.c_str();
        }
        root_.trace(&t, data_, root_.trace_arg);
    }

    Q_state_machine_t &root_;
    void *data_;
    uint64_t steps_ = 0;
};

} // namespace

extern "C" {

Q_API Q_state_machine_t *Q_state_machine_create(uint64_t id, uint64_t ndescr, const char *descr,
                                                uint32_t flags) {
    return make(id, ndescr, descr, flags, false);
}

Q_API Q_state_machine_t *Q_state_machine_cleanup_create(uint64_t id, uint64_t ndescr, const char *descr,
                                                        uint32_t flags) {
    return make(id, ndescr, descr, flags, true);
}

// Frees the copies inside as well. It must not be called from one of the machine's own callbacks,
// as the Runner still uses the stack and states afterwards.
Q_API void Q_state_machine_destroy(Q_state_machine_t *sm) {
    delete sm;
}

Q_API bool Q_state_machine_insert_state(Q_state_machine_t *sm, uint64_t id, uint64_t ndescr,
                                        const char *descr, Q_state_machine_cb cb,
                                        const Q_state_machine_t *cleanup, const uint64_t *next_ids) {
    if (sm == nullptr || cb == nullptr) {
        return false;
    }
    try {
        auto s = std::make_unique<State>();
        s->id = id;
        s->ndescr = ndescr;
        s->cb = cb;
        return append(sm, std::move(s), descr, cleanup, next_ids);
    } catch (...) {
        return false;
    }
}

// Both sub and cleanup are copied, so the caller still owns the originals and may destroy them
// after the call.
Q_API bool Q_state_machine_insert_sub_state_machine(Q_state_machine_t *sm, uint64_t id, uint64_t ndescr,
                                                    const char *descr, const Q_state_machine_t *sub,
                                                    Q_state_machine_pre_cb pre, Q_state_machine_post_cb post,
                                                    const Q_state_machine_t *cleanup,
                                                    const uint64_t *next_ids) {
    if (sm == nullptr || sub == nullptr) {
        return false;
    }
    try {
        auto s = std::make_unique<State>();
        s->id = id;
        s->ndescr = ndescr;
        // The copy is taken before the new state joins the list, so inserting a machine into
        // itself nests its present states once instead of recursing without end.
        s->sub = clone(*sub);
        s->pre = pre;
        s->post = post;
        return append(sm, std::move(s), descr, cleanup, next_ids);
    } catch (...) {
        return false;
    }
}

Q_API bool Q_state_machine_cleanup_insert_state(Q_state_machine_t *cm, uint64_t id, uint64_t ndescr,
                                                const char *descr, Q_state_machine_cleanup_cb cb,
                                                const uint64_t *next_ids) {
    if (cm == nullptr || cb == nullptr) {
        return false;
    }
    try {
        auto s = std::make_unique<State>();
        s->id = id;
        s->ndescr = ndescr;
        s->ccb = cb;
        return append(cm, std::move(s), descr, nullptr, next_ids);
    } catch (...) {
        return false;
    }
}

Q_API bool Q_state_machine_cleanup_insert_sub_state_machine(
    Q_state_machine_t *cm, uint64_t id, uint64_t ndescr, const char *descr, const Q_state_machine_t *sub,
    Q_state_machine_pre_cb pre, Q_state_machine_post_cb post, const uint64_t *next_ids) {
    return Q_state_machine_insert_sub_state_machine(cm, id, ndescr, descr, sub, pre, post, nullptr, next_ids);
}

Q_API int Q_state_machine_run(Q_state_machine_t *sm, void *data) {
    if (sm == nullptr || sm->running) {
        return Q_SM_ERROR;
    }
    sm->running = true;
    int rc;
    try {
        rc = Runner(*sm, data).run();
    } catch (...) {
        // A callback that throws loses its progress: the stack is dropped without running
        // clean-ups, and the next run starts from the first state unless a reset is pending.
        sm->stack.clear();
        sm->active = nullptr;
        rc = Q_SM_ERROR;
    }
    sm->running = false;
    return rc;
}

// Only records the request; clean-ups run, and can wait, in the next Q_state_machine_run, which
// the caller still has to make. A second reset before that run replaces the reason.
Q_API bool Q_state_machine_reset(Q_state_machine_t *sm, int reason) {
    if (sm == nullptr) {
        return false;
    }
    sm->reset_pending = true;
    sm->reset_reason = reason;
    return true;
}

Q_API bool Q_state_machine_overran(const Q_state_machine_t *sm) {
    return sm != nullptr && sm->overran;
}

// The text belongs to the state, so the pointer is good only as long as the machine is.
Q_API const char *Q_state_machine_active_state_descr(const Q_state_machine_t *sm) {
    const State *s = sm != nullptr ? sm->active.load() : nullptr;
    return s != nullptr ? s->descr.c_str() : "";
}

Q_API uint64_t Q_state_machine_active_state_ndescr(const Q_state_machine_t *sm) {
    const State *s = sm != nullptr ? sm->active.load() : nullptr;
    return s != nullptr ? s->ndescr : 0;
}

// Applies to this machine's own states. Copies take the namer at insert time, so set it on a
// sub-machine before inserting that one.
Q_API void Q_state_machine_set_state_names(Q_state_machine_t *sm, Q_state_machine_namer name) {
    if (sm != nullptr) {
        sm->namer = name;
    }
}

// Read from the run machine at each event, so it covers sub-machines and clean-ups too; a hook set
// on a machine that was inserted elsewhere has no effect there. A null cb turns tracing off.
Q_API void Q_state_machine_enable_trace(Q_state_machine_t *sm, Q_state_machine_trace_cb cb, void *arg) {
    if (sm != nullptr) {
        sm->trace = cb;
        sm->trace_arg = arg;
    }
}

Q_API uint64_t Q_state_machine_id(const Q_state_machine_t *sm) {
    return sm != nullptr ? sm->id : 0;
}
Q_API uint64_t Q_state_machine_ndescr(const Q_state_machine_t *sm) {
    return sm != nullptr ? sm->ndescr : 0;
}
Q_API const char *Q_state_machine_descr(const Q_state_machine_t *sm) {
    return sm != nullptr ? sm->descr.c_str() : "";
}
Q_API uint32_t Q_state_machine_flags(const Q_state_machine_t *sm) {
    return sm != nullptr ? sm->flags : 0;
}

} // extern "C"
