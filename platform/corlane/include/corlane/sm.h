/* State machines.
 *
 * A machine is a list of states in insertion order.  A state has an id, a
 * stage code (ndescr) and a description, and either a callback or a
 * sub-machine (with optional pre and post callbacks), and optionally a
 * clean-up machine.  Q_state_machine_run runs the machine with the caller's
 * data pointer until a state waits or the machine ends; a later run resumes
 * the waiting state.
 *
 * Statuses that callbacks answer:
 *   1 Q_SM_NEXT           the state whose id was written to *next_id (the
 *                         first inserted state with that id); with no id
 *                         written (*next_id left 0) the state's default
 *                         successor (first of its next ids) or else the next
 *                         inserted state; next from the last state ends the
 *                         machine done.
 *   3 Q_SM_NEXT_INSERTED  the next inserted state whatever id was written
 *                         (done after the last state).
 *   4 Q_SM_ERROR          ends the machine in error.
 *   5 Q_SM_WAIT           pauses the whole machine; run answers 5 and the
 *                         next run calls the same innermost state again.
 *   7 Q_SM_DONE           ends the machine done.
 *   Any other value ends the machine in error (reported through the trace).
 * State id 0 cannot be jumped to (0 means "no id written").  A next id that
 * no state of the machine has ends the machine in error and is reported as
 * a Q_SM_TRACE_ERROR trace event.
 *
 * Duplicate state ids are kept: every state stays in insertion order, so
 * "next inserted" reaches a second state of the same id, and a jump by id
 * goes to the first state with that id.
 *
 * Sub-machines: inserting one copies it (the caller keeps and destroys its
 * own).  Each time the parent state is entered the sub-machine starts at its
 * first state.  The pre callback (if any) is called first with *status
 * preset to 1 and *next_id to 0; answering false skips the sub-machine and
 * the parent state answers that status and next id.  When the sub-machine
 * ends, the post callback gets its end status (4 or 7) and its answer and
 * next id are the parent state's.  Without post, done goes on (status 1, no
 * id) and error ends the parent in error.
 *
 * Clean-up machines: attached to a state (also a sub-machine state; the
 * machine is copied), armed when that state is entered (before its pre
 * callback; once per run of the machine however often the state is
 * entered).  When the machine that armed them ends, the armed clean-ups run,
 * the last armed first:
 *   - end in error: reason 2 (Q_SM_REASON_ERROR);
 *   - reset: the reason given to Q_state_machine_reset (4 for a cancel);
 *   - end done: only when the machine has flag 0x10 (Q_SM_FLAG_CLEANUP_ON_DONE),
 *     with reason 1 (Q_SM_REASON_NORMAL).
 * Every state of a clean-up machine inserted with _cleanup_insert_state gets
 * the reason.  Clean-up states answer like any state; a clean-up state that
 * answers wait makes run answer 5, and the next run resumes it before the
 * machine ends.  A clean-up's own end status does not change the machine's.
 * A sub-machine's clean-ups run when the sub-machine ends, before the
 * parent's post callback.
 *
 * Reset (Q_state_machine_reset): the next run abandons the running states
 * from the innermost out (no post callbacks are called), runs the clean-ups
 * armed by each machine on the way with the reset reason, and answers
 * error.  Clean-ups that are already running when the reset comes go on;
 * the machine then ends in error.  Resetting a machine that is not running
 * makes the next run answer error without running anything.
 *
 * Step limit: a run that makes more than Q_SM_RUN_STEP_LIMIT steps (a step
 * is a state, pre or post called, or a machine started or ended) without
 * any state waiting is stopped as a reset with reason 2 would stop it: the
 * armed clean-ups run and the run answers error; the trace gets a
 * Q_SM_TRACE_ERROR naming the machine and the state it was at, and
 * Q_state_machine_overran answers true until the next run.  Clean-ups that
 * keep going without waiting are dropped at twice the limit (the run
 * answers error at once).  Each run counts afresh: a machine that waits now
 * and then may run for as long as it likes.
 *
 * A machine that ended starts again at its first state on the next run.
 * Runs are not thread-safe: the caller serialises run, reset, insert and
 * destroy on one machine.  Q_state_machine_active_state_descr and _ndescr may
 * be called from any thread while the machine exists.
 *
 * Flags: 0x10 runs clean-ups after a done end; other bits (0x08, 0x80, ...)
 * are kept and have no effect (Q_SM_FLAG_FLOW and Q_SM_FLAG_MARK name two).
 *
 * State names: a machine may be given a function that names its states by
 * id (Q_state_machine_set_state_names); copies of the machine keep it.  The
 * names are for people reading traces: a STATE_START trace carries the
 * state's name and the state of the same machine it came from, so a tracer
 * can log each transition as "machine: From => To".
 */
#ifndef CORLANE_SM_H
#define CORLANE_SM_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_state_machine Q_state_machine_t;

enum { Q_SM_NEXT = 1, Q_SM_NEXT_INSERTED = 3, Q_SM_ERROR = 4, Q_SM_WAIT = 5, Q_SM_DONE = 7 };

/* Steps one run may make without any state waiting (see Step limit). */
#define Q_SM_RUN_STEP_LIMIT UINT64_C(100000)

/* The next id that names no state: written (or left) by a state that
 * answers Q_SM_NEXT, it goes on to the state's default successor; a caller
 * that presets it sees whether a helper chose a state. */
#define Q_SM_DEFAULT_SUCCESSOR UINT64_C(0)

/* Clean-up reasons. */
enum { Q_SM_REASON_NORMAL = 1, Q_SM_REASON_ERROR = 2, Q_SM_REASON_CANCEL = 4 };

#define Q_SM_FLAG_CLEANUP_ON_DONE 0x10u
/* Marks a machine carries unchanged (Q_state_machine_flags answers them);
 * no run reads them.  Every flow's machine of the service and the terminal
 * drivers carries Q_SM_FLAG_FLOW; the stand-alone transaction and many of
 * the drivers' payment, load and removal flows Q_SM_FLAG_MARK as well. */
#define Q_SM_FLAG_FLOW 0x80u
#define Q_SM_FLAG_MARK 0x08u

/* State callback: data is the pointer given to run. */
typedef int (*Q_state_machine_cb)(void *data, uint64_t *next_id);
/* Clean-up state callback: also gets the end reason. */
typedef int (*Q_state_machine_cleanup_cb)(void *data, int reason, uint64_t *next_id);
/* Pre: true runs the sub-machine; false skips it with *status and *next_id. */
typedef bool (*Q_state_machine_pre_cb)(void *data, int *status, uint64_t *next_id);
/* Post: gets the sub-machine's end status, answers the parent state's. */
typedef int (*Q_state_machine_post_cb)(void *data, int sub_status, uint64_t *next_id);

/* Trace events. */
enum {
    Q_SM_TRACE_MACHINE_START =
        1,                      /* a machine (root, sub or clean-up) starts; status = clean-up reason or 0 */
    Q_SM_TRACE_MACHINE_END = 2, /* it ended; status = 4 or 7 */
    Q_SM_TRACE_STATE_START = 3, /* a state is called (again on every resume) */
    Q_SM_TRACE_STATE_END = 4,   /* it answered; status = its answer */
    Q_SM_TRACE_ERROR = 5        /* descr = what went wrong (unknown next id, bad status) */
};

typedef struct {
    int type;
    const Q_state_machine_t *machine; /* the machine the state belongs to */
    const char *machine_descr;
    unsigned depth;  /* 0 for the machine that was run, +1 per nesting */
    uint64_t id;     /* state id (0 for machine events) */
    uint64_t ndescr; /* state stage code (the machine's for machine events) */
    const char *descr;
    int status;
    const char *name; /* the state's name; NULL when the machine names none */
    /* STATE_START only: the state of this machine that handed over to this
     * one; from_descr is NULL (from_id 0) on the machine's first state and
     * on a resume after a wait. */
    uint64_t from_id;
    const char *from_name;
    const char *from_descr;
} Q_state_machine_trace_t;

typedef void (*Q_state_machine_trace_cb)(const Q_state_machine_trace_t *t, void *data, void *arg);

/* Names a state by id for traces; NULL for an id it does not know. */
typedef const char *(*Q_state_machine_namer)(uint64_t id);

/* A new machine.  id is the caller's number for it, ndescr its stage code.
 * NULL only when out of memory. */
Q_API Q_state_machine_t *Q_state_machine_create(uint64_t id, uint64_t ndescr, const char *descr,
                                                uint32_t flags);
/* A new clean-up machine (same arguments). */
Q_API Q_state_machine_t *Q_state_machine_cleanup_create(uint64_t id, uint64_t ndescr, const char *descr,
                                                        uint32_t flags);
/* Frees a machine (NULL is fine).  A waiting machine is dropped without
 * running its clean-ups. */
Q_API void Q_state_machine_destroy(Q_state_machine_t *sm);

/* Appends a state.  next_ids: NULL or a 0-terminated list whose first entry
 * is the default successor; the other entries are not used.  cleanup may be
 * NULL; it is copied (any machine serves as a clean-up machine).  False for
 * a NULL machine or callback. */
Q_API bool Q_state_machine_insert_state(Q_state_machine_t *sm, uint64_t id, uint64_t ndescr,
                                        const char *descr, Q_state_machine_cb cb,
                                        const Q_state_machine_t *cleanup, const uint64_t *next_ids);
/* Appends a state that runs a copy of sub. */
Q_API bool Q_state_machine_insert_sub_state_machine(Q_state_machine_t *sm, uint64_t id, uint64_t ndescr,
                                                    const char *descr, const Q_state_machine_t *sub,
                                                    Q_state_machine_pre_cb pre, Q_state_machine_post_cb post,
                                                    const Q_state_machine_t *cleanup,
                                                    const uint64_t *next_ids);
/* Appends a reason-taking state.  Meant for clean-up machines; in a machine
 * that is not run as a clean-up the state gets reason 0. */
Q_API bool Q_state_machine_cleanup_insert_state(Q_state_machine_t *cm, uint64_t id, uint64_t ndescr,
                                                const char *descr, Q_state_machine_cleanup_cb cb,
                                                const uint64_t *next_ids);
/* Appends a sub-machine state to a clean-up machine. */
Q_API bool Q_state_machine_cleanup_insert_sub_state_machine(
    Q_state_machine_t *cm, uint64_t id, uint64_t ndescr, const char *descr, const Q_state_machine_t *sub,
    Q_state_machine_pre_cb pre, Q_state_machine_post_cb post, const uint64_t *next_ids);

/* Runs until a state waits (5) or the machine ends (4 or 7).  4 for NULL or
 * when called from inside its own run. */
Q_API int Q_state_machine_run(Q_state_machine_t *sm, void *data);

/* Makes the next run end the machine in error after its armed clean-ups ran
 * with reason. */
Q_API bool Q_state_machine_reset(Q_state_machine_t *sm, int reason);

/* True when the last run was stopped for going past the step limit. */
Q_API bool Q_state_machine_overran(const Q_state_machine_t *sm);

/* The innermost running state's description ("" when none) and stage code
 * (0 when none). */
Q_API const char *Q_state_machine_active_state_descr(const Q_state_machine_t *sm);
Q_API uint64_t Q_state_machine_active_state_ndescr(const Q_state_machine_t *sm);

/* Gives the machine its state names (NULL: none); set before the machine
 * is inserted elsewhere as a sub-machine or clean-up, which copies it. */
Q_API void Q_state_machine_set_state_names(Q_state_machine_t *sm, Q_state_machine_namer name);

/* Calls cb for the machine and everything it runs (NULL turns it off). */
Q_API void Q_state_machine_enable_trace(Q_state_machine_t *sm, Q_state_machine_trace_cb cb, void *arg);

/* The machine's own id, stage code, description and flags. */
Q_API uint64_t Q_state_machine_id(const Q_state_machine_t *sm);
Q_API uint64_t Q_state_machine_ndescr(const Q_state_machine_t *sm);
Q_API const char *Q_state_machine_descr(const Q_state_machine_t *sm);
Q_API uint32_t Q_state_machine_flags(const Q_state_machine_t *sm);

Q_END_DECLS

#ifdef __cplusplus
/* How a trace names the two ends of a hand-over: the state's name, or its
 * description where the machine names none. */
inline const char *Q_state_machine_trace_to(const Q_state_machine_trace_t *t) {
    return t->name != nullptr ? t->name : t->descr;
}
inline const char *Q_state_machine_trace_from(const Q_state_machine_trace_t *t) {
    return t->from_name != nullptr ? t->from_name : t->from_descr;
}

/* The shorter spellings: without a machine id (the stage code doubles as
 * it), and without stage codes and next ids (stage code 0, no next ids). */
inline Q_state_machine_t *Q_state_machine_create(uint64_t ndescr, const char *descr, uint32_t flags) {
    return Q_state_machine_create(ndescr, ndescr, descr, flags);
}
inline Q_state_machine_t *Q_state_machine_cleanup_create(uint64_t ndescr, const char *descr, uint32_t flags) {
    return Q_state_machine_cleanup_create(ndescr, ndescr, descr, flags);
}
inline bool Q_state_machine_insert_state(Q_state_machine_t *sm, uint64_t id, const char *descr,
                                         Q_state_machine_cb cb, const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_state(sm, id, 0, descr, cb, cleanup, nullptr);
}
inline bool Q_state_machine_insert_sub_state_machine(Q_state_machine_t *sm, uint64_t id, const char *descr,
                                                     const Q_state_machine_t *sub, Q_state_machine_pre_cb pre,
                                                     Q_state_machine_post_cb post,
                                                     const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_sub_state_machine(sm, id, 0, descr, sub, pre, post, cleanup, nullptr);
}
inline bool Q_state_machine_cleanup_insert_state(Q_state_machine_t *cm, uint64_t id, const char *descr,
                                                 Q_state_machine_cleanup_cb cb) {
    return Q_state_machine_cleanup_insert_state(cm, id, 0, descr, cb, nullptr);
}
inline bool Q_state_machine_cleanup_insert_sub_state_machine(Q_state_machine_t *cm, uint64_t id,
                                                             const char *descr, const Q_state_machine_t *sub,
                                                             Q_state_machine_pre_cb pre,
                                                             Q_state_machine_post_cb post) {
    return Q_state_machine_cleanup_insert_sub_state_machine(cm, id, 0, descr, sub, pre, post, nullptr);
}

/* Building a machine, the one way both the service and the device library
 * use: a machine by name (its states' names for the trace, its flags, and
 * its own stage code where the trace shows one), and its states appended in
 * order.  add_sub and add_cleanup_sub take a fresh machine and destroy it
 * after copying it in, so a builder can pass one inline.  The _coded forms
 * give each state its id as stage code, for machines whose trace shows it. */
namespace q_sm {

inline Q_state_machine_t *machine(const char *name, uint32_t flags = 0, uint64_t stage = 0) {
    return Q_state_machine_create(0, stage, name, flags);
}

inline Q_state_machine_t *machine(const char *name, Q_state_machine_namer names, uint32_t flags = 0,
                                  uint64_t stage = 0) {
    Q_state_machine_t *m = Q_state_machine_create(0, stage, name, flags);
    if (m != nullptr) {
        Q_state_machine_set_state_names(m, names);
    }
    return m;
}

inline bool add(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb,
                const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_state(m, id, 0, descr, cb, cleanup, nullptr);
}

inline bool add(Q_state_machine_t *m, uint64_t id, uint64_t stage, const char *descr, Q_state_machine_cb cb,
                const Q_state_machine_t *cleanup = nullptr) {
    return Q_state_machine_insert_state(m, id, stage, descr, cb, cleanup, nullptr);
}

inline bool add_sub(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_t *sub,
                    Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr,
                    const Q_state_machine_t *cleanup = nullptr) {
    bool ok = Q_state_machine_insert_sub_state_machine(m, id, 0, descr, sub, pre, post, cleanup, nullptr);
    Q_state_machine_destroy(sub);
    return ok;
}

inline bool add_sub(Q_state_machine_t *m, uint64_t id, uint64_t stage, const char *descr,
                    Q_state_machine_t *sub, Q_state_machine_pre_cb pre = nullptr,
                    Q_state_machine_post_cb post = nullptr, const Q_state_machine_t *cleanup = nullptr) {
    bool ok = Q_state_machine_insert_sub_state_machine(m, id, stage, descr, sub, pre, post, cleanup, nullptr);
    Q_state_machine_destroy(sub);
    return ok;
}

inline bool add_cleanup(Q_state_machine_t *cm, uint64_t id, const char *descr,
                        Q_state_machine_cleanup_cb cb) {
    return Q_state_machine_cleanup_insert_state(cm, id, 0, descr, cb, nullptr);
}

inline bool add_cleanup_sub(Q_state_machine_t *cm, uint64_t id, const char *descr, Q_state_machine_t *sub,
                            Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr) {
    bool ok = Q_state_machine_cleanup_insert_sub_state_machine(cm, id, 0, descr, sub, pre, post, nullptr);
    Q_state_machine_destroy(sub);
    return ok;
}

inline bool add_cleanup(Q_state_machine_t *cm, uint64_t id, uint64_t stage, const char *descr,
                        Q_state_machine_cleanup_cb cb) {
    return Q_state_machine_cleanup_insert_state(cm, id, stage, descr, cb, nullptr);
}

inline bool add_cleanup_sub(Q_state_machine_t *cm, uint64_t id, uint64_t stage, const char *descr,
                            Q_state_machine_t *sub, Q_state_machine_pre_cb pre = nullptr,
                            Q_state_machine_post_cb post = nullptr) {
    bool ok = Q_state_machine_cleanup_insert_sub_state_machine(cm, id, stage, descr, sub, pre, post, nullptr);
    Q_state_machine_destroy(sub);
    return ok;
}

inline bool add_coded(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_cb cb,
                      const Q_state_machine_t *cleanup = nullptr) {
    return add(m, id, id, descr, cb, cleanup);
}

inline bool add_sub_coded(Q_state_machine_t *m, uint64_t id, const char *descr, Q_state_machine_t *sub,
                          Q_state_machine_pre_cb pre = nullptr, Q_state_machine_post_cb post = nullptr,
                          const Q_state_machine_t *cleanup = nullptr) {
    return add_sub(m, id, id, descr, sub, pre, post, cleanup);
}

} // namespace q_sm

/* A machine's states by name.  LIST(S) calls S(Name, id) once per state:
 *
 *   #define CARD_STATES(S) S(ReadCard, 1) S(TypeCard, 3)
 *   Q_SM_STATES(Card, CARD_STATES)
 *   #undef CARD_STATES
 *
 * declares namespace Card { enum State : uint64_t { ReadCard = 1, TypeCard
 * = 3 }; const char *name(uint64_t id); }, so jumps read go(next,
 * Card::TypeCard) and Q_state_machine_set_state_names(sm, Card::name) names
 * the states in traces.  Two names for one id do not compile. */
#define Q_SM_STATE_ENUMERATOR_(name, id) name = (id),
#define Q_SM_STATE_NAME_CASE_(name, id)                                                                      \
    case (id):                                                                                               \
        return #name;
#define Q_SM_STATES(Scope, LIST)                                                                             \
    namespace Scope {                                                                                        \
    enum State : uint64_t { LIST(Q_SM_STATE_ENUMERATOR_) };                                                  \
    [[maybe_unused]] inline const char *name(uint64_t id) {                                                  \
        switch (id) {                                                                                        \
            LIST(Q_SM_STATE_NAME_CASE_)                                                                      \
        default:                                                                                             \
            return nullptr;                                                                                  \
        }                                                                                                    \
    }                                                                                                        \
    }
#endif

#endif
