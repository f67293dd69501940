/*
 * Drives a state machine library with scripted callbacks and compares the order of calls, the
 * returned statuses and the trace events with expected text. A test queues answers in a Script and
 * passes it to the run as user data; the callbacks log their label, take the next answer and
 * return it to the machine. The joined log, such as "A B C", then shows the path taken. Machines
 * are built from the inside out: a sub-machine or clean-up machine is filled first, copied into
 * its parent by the insert, and destroyed by the test afterwards. The step limit test uses a
 * counting struct in place of the Script.
 */
#include <corlane/sm.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

// One scripted reply. next stays 0 when the test names no id; together with Q_SM_NEXT a 0 leaves
// the choice of successor to the machine, so {Q_SM_NEXT} and {Q_SM_NEXT, 3} script two different
// moves.
struct Answer {
    int status;
    uint64_t next = 0;
};

// What the states of a test answer, and what they saw.  Each state, pre,
// post and clean-up state has a one-letter label; its answers are queued per
// label and the last one repeats (no answer: next).
struct Script {
    std::map<std::string, std::deque<Answer>> answers;
    std::vector<std::string> log;
    // The machine being run, for a state that calls back into it. reenter reads it, so it must be
    // set before such a run.
    Q_state_machine_t *self = nullptr;

    // Drops the front answer while another one is queued behind it. With {WAIT, NEXT} the first
    // call returns WAIT and leaves one entry, which later calls keep returning. The lookup adds an
    // empty queue for an unknown label, so the method cannot be const.
    Answer take(const std::string &label) {
        auto &q = answers[label];
        if (q.empty()) {
            return {Q_SM_NEXT};
        }
        Answer a = q.front();
        if (q.size() > 1) {
            q.pop_front();
        }
        return a;
    }
    // The blank goes in front of entries after the first, so a log without entries gives "", which
    // tests use to check that no callback ran.
    std::string joined() const {
        std::string s;
        for (const auto &e : log) {
            s += s.empty() ? e : " " + e;
        }
        return s;
    }
};

// The label is a template argument, so st<'A'> and st<'B'> are separate functions that need no
// data beyond the Script. The call is logged before the answer is taken: a state that waits twice
// and then goes on appears three times in the log.
template <char L> int st(void *d, uint64_t *next) {
    auto *s = static_cast<Script *>(d);
    s->log.push_back(std::string(1, L));
    Answer a = s->take(std::string(1, L));
    *next = a.next;
    return a.status;
}

// Logs the reason along with the label, as in X(2), so a test can see which kind of ending set off
// the clean-up.
template <char L> int cst(void *d, int reason, uint64_t *next) {
    auto *s = static_cast<Script *>(d);
    s->log.push_back(std::string(1, L) + "(" + std::to_string(reason) + ")");
    Answer a = s->take(std::string(1, L));
    *next = a.next;
    return a.status;
}

// Pre: answer status 0 runs the sub-machine; anything else skips with it.
template <char L> bool pre(void *d, int *status, uint64_t *next) {
    auto *s = static_cast<Script *>(d);
    // The machine presets the outputs to Q_SM_NEXT and 0, so a pre that returns false without
    // writing them moves on to the default successor.
    EXPECT_EQ(*status, Q_SM_NEXT);
    EXPECT_EQ(*next, 0u);
    s->log.push_back(std::string("pre") + L);
    // A pre label with no queued answer yields Q_SM_NEXT, not 0, and so skips the sub-machine. A
    // test that wants the sub-machine to run has to queue {0}.
    Answer a = s->take(std::string("pre") + L);
    if (a.status == 0) {
        return true;
    }
    *status = a.status;
    *next = a.next;
    return false;
}

// Logs how the sub-machine ended, postQ=7 for done or postQ=4 for error. Its own answer then takes
// the place of that status as the result of the parent's state.
template <char L> int post(void *d, int sub_status, uint64_t *next) {
    auto *s = static_cast<Script *>(d);
    s->log.push_back(std::string("post") + L + "=" + std::to_string(sub_status));
    Answer a = s->take(std::string("post") + L);
    *next = a.next;
    return a.status;
}

// Builds machines; machines given to insert calls are copies, so helpers
// destroy their own at once, as the flows' builders do.
Q_state_machine_t *sub_ab(uint32_t flags = 0x80) {
    Q_state_machine_t *m = Q_state_machine_create(5, "sub AB", flags);
    Q_state_machine_insert_state(m, 1, "A", st<'A'>);
    Q_state_machine_insert_state(m, 2, "B", st<'B'>);
    return m;
}

// The caller owns the returned machine and destroys it after the insert. Letters other than X and
// Y give the two-state machine Z then W, so cleanup_of('W') starts in Z.
Q_state_machine_t *cleanup_of(char which) {
    Q_state_machine_t *c = Q_state_machine_cleanup_create(9, "clean", 0);
    switch (which) {
    case 'X':
        Q_state_machine_cleanup_insert_state(c, 1, "X", cst<'X'>);
        break;
    case 'Y':
        Q_state_machine_cleanup_insert_state(c, 1, "Y", cst<'Y'>);
        break;
    default:
        Q_state_machine_cleanup_insert_state(c, 1, "Z", cst<'Z'>);
        Q_state_machine_cleanup_insert_state(c, 2, "W", cst<'W'>);
        break;
    }
    return c;
}

struct RunResult {
    std::vector<int> statuses;
    std::string log;
};

// Runs the machine again as long as it answers Q_SM_WAIT and collects the status of each run.
// max_runs bounds the loop: a machine that keeps waiting leaves ten waits in statuses instead of
// hanging the test.
RunResult run_until_end(Q_state_machine_t *m, Script &s, int max_runs = 10) {
    RunResult r;
    s.self = m;
    for (int i = 0; i < max_runs; ++i) {
        int rc = Q_state_machine_run(m, &s);
        r.statuses.push_back(rc);
        if (rc != Q_SM_WAIT) {
            break;
        }
    }
    r.log = s.joined();
    return r;
}

// ---- statuses of plain states --------------------------------------------

TEST(StateMachine, StatusRules) {
    struct Case {
        const char *name;
        std::map<std::string, std::deque<Answer>> answers;
        std::string log;
        int result;
    };
    // Successor list ended by 0: D goes to id 3 when its answer names no id.
    const uint64_t to_c[] = {3, 0};
    // A, B and C have the ids 1, 2 and 3. A leading 3 in a case name is the status
    // Q_SM_NEXT_INSERTED: A writes id 3 with it, which as a jump would lead straight to C, yet B
    // still runs.
    const Case cases[] = {
        {"next goes to the next inserted, done after the last", {}, "A B C", Q_SM_DONE},
        {"next with an id jumps", {{"A", {{Q_SM_NEXT, 3}}}}, "A C", Q_SM_DONE},
        {"jump back loops", {{"B", {{Q_SM_NEXT, 1}, {Q_SM_NEXT}}}}, "A B A B C", Q_SM_DONE},
        {"3 ignores the written id", {{"A", {{Q_SM_NEXT_INSERTED, 3}}}}, "A B C", Q_SM_DONE},
        {"3 from the last state ends done", {{"C", {{Q_SM_NEXT_INSERTED}}}}, "A B C", Q_SM_DONE},
        {"error ends at once", {{"B", {{Q_SM_ERROR}}}}, "A B", Q_SM_ERROR},
        {"done ends at once", {{"A", {{Q_SM_DONE}}}}, "A", Q_SM_DONE},
        {"unknown next id ends in error", {{"A", {{Q_SM_NEXT, 99}}}}, "A", Q_SM_ERROR},
        {"unknown status ends in error", {{"B", {{2}}}}, "A B", Q_SM_ERROR},
        {"default successor from next ids", {{"D", {{Q_SM_NEXT}}}}, "D C", Q_SM_DONE},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Q_state_machine_t *m = Q_state_machine_create(1, 2, "flat", 0x80);
        // D joins the machine just for the case that scripts it, and is inserted first, so it is
        // the starting state. By insertion order its successor would be A; the expected "D C"
        // shows that the successor list takes precedence.
        bool default_case = tc.answers.count("D") != 0;
        if (default_case) {
            Q_state_machine_insert_state(m, 4, 0, "D", st<'D'>, nullptr, to_c);
        }
        Q_state_machine_insert_state(m, 1, 0, "A", st<'A'>, nullptr, nullptr);
        Q_state_machine_insert_state(m, 2, 0, "B", st<'B'>, nullptr, nullptr);
        Q_state_machine_insert_state(m, 3, 0, "C", st<'C'>, nullptr, nullptr);
        Script s;
        s.answers = tc.answers;
        RunResult r = run_until_end(m, s);
        EXPECT_EQ(r.log, tc.log);
        // One entry exactly: none of these cases waits, so a second run would be a failure too.
        EXPECT_EQ(r.statuses, std::vector<int>{tc.result});
        Q_state_machine_destroy(m);
    }
}

// A second state under an id that already exists still runs in order, and a
// jump by id goes to the first of them.
TEST(StateMachine, DuplicateIdsAreKept) {
    Q_state_machine_t *m = Q_state_machine_create(1, "dup", 0x80);
    Q_state_machine_insert_state(m, 1, "A", st<'A'>);
    Q_state_machine_insert_state(m, 3, "B", st<'B'>);
    Q_state_machine_insert_state(m, 3, "C", st<'C'>); // same id as B
    Q_state_machine_insert_state(m, 4, "D", st<'D'>);
    Script s;
    // A's jump to 3 lands on B, and C follows B by insertion order without a lookup of its id. D
    // jumps to 3 once more, again to B, and ends the machine with its second answer.
    s.answers["A"] = {{Q_SM_NEXT, 3}};
    s.answers["D"] = {{Q_SM_NEXT, 3}, {Q_SM_DONE}};
    EXPECT_EQ(run_until_end(m, s).log, "A B C D B C D");
    Q_state_machine_destroy(m);
}

// ---- waiting ---------------------------------------------------------------

TEST(StateMachine, WaitResumesTheInnermostStateOfNestedSubMachines) {
    // Three levels: inner holds C and D, middle holds B and inner, outer holds A, middle and E.
    // Each machine must be complete before it is inserted, because the parent gets a copy.
    Q_state_machine_t *inner = Q_state_machine_create(30, "inner", 0x80);
    Q_state_machine_insert_state(inner, 1, 31, "C", st<'C'>, nullptr, nullptr);
    Q_state_machine_insert_state(inner, 2, 32, "D", st<'D'>, nullptr, nullptr);
    Q_state_machine_t *middle = Q_state_machine_create(20, "middle", 0x80);
    Q_state_machine_insert_state(middle, 1, 21, "B", st<'B'>, nullptr, nullptr);
    Q_state_machine_insert_sub_state_machine(middle, 2, 22, "inner", inner, nullptr, nullptr, nullptr,
                                             nullptr);
    Q_state_machine_destroy(inner);
    Q_state_machine_t *m = Q_state_machine_create(10, "outer", 0x80);
    Q_state_machine_insert_state(m, 1, 11, "A", st<'A'>, nullptr, nullptr);
    Q_state_machine_insert_sub_state_machine(m, 2, 12, "middle", middle, nullptr, nullptr, nullptr, nullptr);
    Q_state_machine_insert_state(m, 3, 13, "E", st<'E'>, nullptr, nullptr);
    Q_state_machine_destroy(middle);

    Script s;
    s.answers["C"] = {{Q_SM_WAIT}, {Q_SM_WAIT}, {Q_SM_NEXT}};
    // Before the first run no state is active, and the description is an empty string rather than
    // null.
    EXPECT_STREQ(Q_state_machine_active_state_descr(m), "");
    // This run goes A, B, C and stops in C, two levels down. The later runs call C again directly,
    // so A and B are logged once and C three times.
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_STREQ(Q_state_machine_active_state_descr(m), "C");
    // The waiting state is reported with its own number 31, not with the 12 or 22 of the
    // sub-machine states around it.
    EXPECT_EQ(Q_state_machine_active_state_ndescr(m), 31u);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    EXPECT_EQ(s.joined(), "A B C C C D E");
    EXPECT_STREQ(Q_state_machine_active_state_descr(m), "");
    // A machine that ended starts over.
    s.log.clear();
    s.answers["C"] = {{Q_SM_NEXT}};
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    EXPECT_EQ(s.joined(), "A B C D E");
    Q_state_machine_destroy(m);
}

TEST(StateMachine, SubMachineStartsOverEachTimeItsStateIsEntered) {
    Q_state_machine_t *sub = sub_ab();
    Q_state_machine_t *m = Q_state_machine_create(1, "loop", 0x80);
    Q_state_machine_insert_sub_state_machine(m, 1, "sub", sub, nullptr, nullptr);
    Q_state_machine_insert_state(m, 2, "C", st<'C'>);
    Q_state_machine_destroy(sub);
    Script s;
    // The first pass leaves the sub-machine waiting in B once; the jump back
    // must start it at A again, not resume B.
    s.answers["B"] = {{Q_SM_WAIT}, {Q_SM_NEXT}};
    // C sends the first pass back to id 1 and ends the second. B's last answer repeats, so B does
    // not wait in the second pass: the first run logs A B, the second B C A B C.
    s.answers["C"] = {{Q_SM_NEXT, 1}, {Q_SM_DONE}};
    RunResult r = run_until_end(m, s);
    EXPECT_EQ(r.log, "A B B C A B C");
    EXPECT_EQ(r.statuses, (std::vector<int>{Q_SM_WAIT, Q_SM_DONE}));
    Q_state_machine_destroy(m);
}

// ---- pre and post -------------------------------------------------------------

TEST(StateMachine, PreAndPostRules) {
    struct Case {
        const char *name;
        bool with_pre, with_post;
        std::map<std::string, std::deque<Answer>> answers;
        std::string log;
        int result;
    };
    // The parent has the sub-machine A B under id 1, D under 2 and C under 3. A default move out
    // of the sub-machine's state lands on D, while a jump to 3 passes it, so D in the log tells
    // the two apart.
    const Case cases[] = {
        {"pre true runs the sub-machine", true, false, {{"preP", {{0}}}}, "preP A B D C", Q_SM_DONE},
        {"pre skips to a written id", true, false, {{"preP", {{Q_SM_NEXT, 3}}}}, "preP C", Q_SM_DONE},
        {"pre skips to the next inserted", true, false, {{"preP", {{Q_SM_NEXT}}}}, "preP D C", Q_SM_DONE},
        {"pre skips with error", true, false, {{"preP", {{Q_SM_ERROR}}}}, "preP", Q_SM_ERROR},
        {"pre skips with done", true, false, {{"preP", {{Q_SM_DONE}}}}, "preP", Q_SM_DONE},
        {"pre waits and is asked again",
         true,
         false,
         {{"preP", {{Q_SM_WAIT}, {0}}}},
         "preP preP A B D C",
         Q_SM_DONE},
        {"post gets done and answers error",
         false,
         true,
         {{"postQ", {{Q_SM_ERROR}}}},
         "A B postQ=7",
         Q_SM_ERROR},
        {"post turns an error into next",
         false,
         true,
         {{"A", {{Q_SM_ERROR}}}, {"postQ", {{Q_SM_NEXT}}}},
         "A postQ=4 D C",
         Q_SM_DONE},
        {"post jumps by id", false, true, {{"postQ", {{Q_SM_NEXT, 3}}}}, "A B postQ=7 C", Q_SM_DONE},
        {"post sees done as its states left it",
         false,
         true,
         {{"A", {{Q_SM_DONE}}}, {"postQ", {{Q_SM_NEXT}}}},
         "A postQ=7 D C",
         Q_SM_DONE},
        {"post sees an unknown next id as error",
         false,
         true,
         {{"A", {{Q_SM_NEXT, 42}}}, {"postQ", {{Q_SM_DONE}}}},
         "A postQ=4",
         Q_SM_DONE},
        {"without post done goes on", false, false, {}, "A B D C", Q_SM_DONE},
        {"without post error ends the parent", false, false, {{"B", {{Q_SM_ERROR}}}}, "A B", Q_SM_ERROR},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Q_state_machine_t *sub = sub_ab();
        Q_state_machine_t *m = Q_state_machine_create(1, "parent", 0x80);
        // A null hook means default handling: the sub-machine's done lets the parent go on, and
        // its error ends the parent.
        Q_state_machine_insert_sub_state_machine(m, 1, "sub", sub, tc.with_pre ? pre<'P'> : nullptr,
                                                 tc.with_post ? post<'Q'> : nullptr);
        Q_state_machine_destroy(sub);
        Q_state_machine_insert_state(m, 2, "D", st<'D'>); // jumps to C
        Q_state_machine_insert_state(m, 3, "C", st<'C'>);
        Script s;
        s.answers = tc.answers;
        // Has to follow the assignment above, which replaces the whole map and would wipe this
        // answer.
        s.answers["D"] = {{Q_SM_NEXT, 3}};
        RunResult r = run_until_end(m, s);
        EXPECT_EQ(r.log, tc.log);
        // The case in which pre waits takes two runs, so the last status is compared and not the
        // whole list.
        EXPECT_EQ(r.statuses.back(), tc.result);
        Q_state_machine_destroy(m);
    }
}

// ---- clean-up machines ------------------------------------------------------

// Machine: A (clean-up X) -> B (clean-up Y) -> C.  How it ends decides which
// clean-ups run and with what reason.
TEST(StateMachine, CleanupRules) {
    struct Case {
        const char *name;
        // 0x90 is 0x80 with 0x10 added; that bit decides whether a done ending runs the clean-ups.
        uint32_t flags;
        std::map<std::string, std::deque<Answer>> answers;
        int reset_after_wait; // 0: no reset; else the reset reason
        std::string log;
        int result;
    };
    // Entering a state arms its clean-up, which stays armed after the state is left: when B fails,
    // A's X runs as well. A's own failure also finds X armed, giving A X(2), while Y of the
    // unentered B stays out.
    const Case cases[] = {
        {"done without flag 0x10 runs none", 0x80, {}, 0, "A B C", Q_SM_DONE},
        {"done with flag 0x10 runs them with reason 1, last armed first",
         0x90,
         {},
         0,
         "A B C Y(1) X(1)",
         Q_SM_DONE},
        {"error runs the armed ones with reason 2",
         0x80,
         {{"B", {{Q_SM_ERROR}}}},
         0,
         "A B Y(2) X(2)",
         Q_SM_ERROR},
        {"states not entered arm nothing", 0x80, {{"A", {{Q_SM_ERROR}}}}, 0, "A X(2)", Q_SM_ERROR},
        {"a state entered twice arms once",
         0x80,
         {{"B", {{Q_SM_NEXT, 1}, {Q_SM_ERROR}}}},
         0,
         "A B A B Y(2) X(2)",
         Q_SM_ERROR},
        {"reset with reason 4", 0x80, {{"B", {{Q_SM_WAIT}}}}, 4, "A B Y(4) X(4)", Q_SM_ERROR},
        {"reset with another reason", 0x80, {{"B", {{Q_SM_WAIT}}}}, 7, "A B Y(7) X(7)", Q_SM_ERROR},
        {"unknown next id runs them as an error",
         0x80,
         {{"C", {{Q_SM_NEXT, 77}}}},
         0,
         "A B C Y(2) X(2)",
         Q_SM_ERROR},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        Q_state_machine_t *x = cleanup_of('X');
        Q_state_machine_t *y = cleanup_of('Y');
        Q_state_machine_t *m = Q_state_machine_create(1, "with clean-ups", tc.flags);
        Q_state_machine_insert_state(m, 1, "A", st<'A'>, x);
        Q_state_machine_insert_state(m, 2, "B", st<'B'>, y);
        Q_state_machine_insert_state(m, 3, "C", st<'C'>);
        Q_state_machine_destroy(x);
        Q_state_machine_destroy(y);
        Script s;
        s.answers = tc.answers;
        int rc = Q_state_machine_run(m, &s);
        // The outcome of a reset comes out of the next run, which returns Q_SM_ERROR and calls no
        // further state. The clean-ups get the reset's own reason, here 4 or 7, in place of the 2
        // of an error.
        if (tc.reset_after_wait != 0) {
            ASSERT_EQ(rc, Q_SM_WAIT);
            Q_state_machine_reset(m, tc.reset_after_wait);
            rc = Q_state_machine_run(m, &s);
        }
        EXPECT_EQ(s.joined(), tc.log);
        EXPECT_EQ(rc, tc.result);
        Q_state_machine_destroy(m);
    }
}

// A clean-up that waits keeps the machine from ending until it is done; a
// reset meanwhile does not cut it short.
TEST(StateMachine, CleanupWaitsAndIsResumed) {
    Q_state_machine_t *zw = cleanup_of('W'); // Z then W
    Q_state_machine_t *m = Q_state_machine_create(1, "m", 0x80);
    Q_state_machine_insert_state(m, 1, "A", st<'A'>, zw);
    Q_state_machine_insert_state(m, 2, "B", st<'B'>);
    Q_state_machine_destroy(zw);
    Script s;
    s.answers["B"] = {{Q_SM_ERROR}};
    s.answers["Z"] = {{Q_SM_WAIT}, {Q_SM_WAIT}, {Q_SM_NEXT}};
    s.answers["W"] = {{Q_SM_DONE}};
    // B's error is held back while Z waits, so this run reports Q_SM_WAIT. The error comes out of
    // the third run, once W has finished too.
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_STREQ(Q_state_machine_active_state_descr(m), "Z");
    // The reason under way stays 2. Had the reset taken over, the log would show Z(4).
    Q_state_machine_reset(m, 4);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_ERROR);
    EXPECT_EQ(s.joined(), "A B Z(2) Z(2) Z(2) W(2)");
    Q_state_machine_destroy(m);
}

// Clean-ups belong to the machine that armed them: a sub-machine's run when
// it ends (before the parent's post), the parent's when the parent ends; a
// reset unwinds from the innermost machine out.
TEST(StateMachine, CleanupsOfSubMachines) {
    // The parent's state 1 is the sub-machine with post Q and clean-up X, and the sub-machine's A
    // arms Y. The parent holds copies, so the parts are destroyed here and the caller has one
    // machine left to destroy. The cases vary the sub-machine's flags; the parent stays without
    // 0x10.
    auto build = [](uint32_t sub_flags) {
        Q_state_machine_t *y = cleanup_of('Y');
        Q_state_machine_t *sub = Q_state_machine_create(2, "sub", sub_flags);
        Q_state_machine_insert_state(sub, 1, "A", st<'A'>, y);
        Q_state_machine_insert_state(sub, 2, "B", st<'B'>);
        Q_state_machine_t *x = cleanup_of('X');
        Q_state_machine_t *m = Q_state_machine_create(1, "parent", 0x80);
        Q_state_machine_insert_sub_state_machine(m, 1, "sub", sub, nullptr, post<'Q'>, x);
        Q_state_machine_insert_state(m, 2, "C", st<'C'>);
        Q_state_machine_destroy(x);
        Q_state_machine_destroy(y);
        Q_state_machine_destroy(sub);
        return m;
    };
    {
        SCOPED_TRACE("sub error mapped to next by post: only the sub's clean-up runs");
        Q_state_machine_t *m = build(0x80);
        Script s;
        s.answers["B"] = {{Q_SM_ERROR}};
        s.answers["postQ"] = {{Q_SM_NEXT}};
        // B fails, Y runs with 2, post gets 4 and answers next, and C ends the parent as done. X
        // was armed too, but done without 0x10 does not run it.
        EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
        EXPECT_EQ(s.joined(), "A B Y(2) postQ=4 C");
        Q_state_machine_destroy(m);
    }
    {
        SCOPED_TRACE("sub done with 0x10, parent done without: only the sub's");
        Q_state_machine_t *m = build(0x90);
        Script s;
        s.answers["postQ"] = {{Q_SM_NEXT}};
        // The bit 0x10 works for the machine that has it: the sub-machine's done runs Y(1), while
        // the parent's done leaves X out.
        EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
        EXPECT_EQ(s.joined(), "A B Y(1) postQ=7 C");
        Q_state_machine_destroy(m);
    }
    {
        SCOPED_TRACE("reset while the sub waits: sub's then parent's, no post");
        Q_state_machine_t *m = build(0x80);
        Script s;
        s.answers["B"] = {{Q_SM_WAIT}};
        EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
        Q_state_machine_reset(m, 4);
        EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_ERROR);
        // The error made by the reset does not pass through post; a call to it would appear
        // between Y and X.
        EXPECT_EQ(s.joined(), "A B Y(4) X(4)");
        Q_state_machine_destroy(m);
    }
}

TEST(StateMachine, ResetOfAMachineNotRunning) {
    Q_state_machine_t *x = cleanup_of('X');
    Q_state_machine_t *m = Q_state_machine_create(1, "m", 0x80);
    Q_state_machine_insert_state(m, 1, "A", st<'A'>, x);
    Q_state_machine_destroy(x);
    Script s;
    // The reset is remembered although nothing is running: the next run uses it up and returns
    // Q_SM_ERROR without calling a state or a clean-up, since none was armed. The run after that
    // starts normally.
    Q_state_machine_reset(m, 4);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_ERROR);
    EXPECT_EQ(s.joined(), "");
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    EXPECT_EQ(s.joined(), "A");
    Q_state_machine_destroy(m);
}

// ---- trace and guards -----------------------------------------------------

struct TraceLog {
    std::vector<std::string> lines;
};

// Writes an event as type:depth:description:status. The unnamed pointer is the run's user data;
// the TraceLog comes through the argument given when the trace was enabled.
void tracer(const Q_state_machine_trace_t *t, void *, void *arg) {
    auto *l = static_cast<TraceLog *>(arg);
    l->lines.push_back(std::to_string(t->type) + ":" + std::to_string(t->depth) + ":" +
                       (t->descr != nullptr ? t->descr : "(null)") + ":" + std::to_string(t->status));
}

TEST(StateMachine, TraceEventsInOrder) {
    Q_state_machine_t *x = cleanup_of('X');
    Q_state_machine_t *sub = sub_ab();
    Q_state_machine_t *m = Q_state_machine_create(1, "top", 0x80);
    Q_state_machine_insert_sub_state_machine(m, 1, "S", sub, nullptr, nullptr, x);
    Q_state_machine_insert_state(m, 2, "C", st<'C'>);
    Q_state_machine_destroy(sub);
    Q_state_machine_destroy(x);
    TraceLog tl;
    Q_state_machine_enable_trace(m, tracer, &tl);
    Script s;
    s.answers["B"] = {{Q_SM_WAIT}, {Q_SM_NEXT}};
    // No state has the id 99, so the second run ends with an error event, the clean-up and then
    // the end of the top machine with status 4.
    s.answers["C"] = {{Q_SM_NEXT, 99}};
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_ERROR);
    // The first run stops at B's status 5, and no machine end follows a wait. The second run
    // therefore begins with B's state start, not with a machine start. S ends with 1 although its
    // sub-machine ended with 7, since done without a post means next for the parent. The clean-up
    // machine is traced at depth 1, and its start event carries the reason 2 as status.
    const std::vector<std::string> want = {
        "1:0:top:0",
        "3:0:S:0",
        "1:1:sub AB:0",
        "3:1:A:0",
        "4:1:A:1",
        "3:1:B:0",
        "4:1:B:5", // wait
        "3:1:B:0",
        "4:1:B:1",
        "2:1:sub AB:7",
        "4:0:S:1",
        "3:0:C:0",
        "4:0:C:1",
        "5:0:state 2 of \"top\": next state 99 does not exist:4",
        "1:1:clean:2",
        "3:1:X:0",
        "4:1:X:1",
        "2:1:clean:7",
        "2:0:top:4",
    };
    EXPECT_EQ(tl.lines, want);
    Q_state_machine_destroy(m);
}

// S is applied to each pair of name and id. From the list Q_SM_STATES makes Named, with the
// constants Named::Alpha and Named::Beta and a Named::name that maps an id to its text, or to null
// for an id outside the list.
#define TEST_STATES(S) S(Alpha, 1) S(Beta, 2)
Q_SM_STATES(Named, TEST_STATES)
#undef TEST_STATES

void transitions(const Q_state_machine_trace_t *t, void *, void *arg) {
    if (t->type == Q_SM_TRACE_STATE_START) {
        // Puts name and description side by side with a dash for null: Alpha/A in the machine with
        // names, -/C in the one without.
        auto label = [](const char *name, const char *descr) {
            return std::string(name != nullptr ? name : "-") + "/" + (descr != nullptr ? descr : "-");
        };
        static_cast<TraceLog *>(arg)->lines.push_back(t->machine_descr + std::string(": ") +
                                                      label(t->from_name, t->from_descr) + " => " +
                                                      label(t->name, t->descr));
    }
}

TEST(StateMachine, TraceNamesEachTransition) {
    // The sub-machine is named and copied in; the top machine names none.
    // A jump, a next-inserted step and a jump back to the same state are
    // transitions; the first state and a resume after a wait are not.
    Q_state_machine_t *sub = sub_ab();
    // Has to come before the insert, because names given to sub afterwards would not reach the
    // parent's copy.
    Q_state_machine_set_state_names(sub, Named::name);
    Q_state_machine_t *m = Q_state_machine_create(1, "top", 0x80);
    Q_state_machine_insert_sub_state_machine(m, 1, "S", sub, nullptr, nullptr);
    Q_state_machine_insert_state(m, 2, "C", st<'C'>);
    Q_state_machine_destroy(sub);
    TraceLog tl;
    Q_state_machine_enable_trace(m, transitions, &tl);
    Script s;
    s.answers["A"] = {{Q_SM_NEXT, Named::Beta}};
    // B waits, then jumps to itself, then ends the sub-machine. The resume has dashes as its
    // origin and the self-jump has Beta/B, so the trace tells the two apart.
    s.answers["B"] = {{Q_SM_WAIT}, {Q_SM_NEXT, Named::Beta}, {Q_SM_NEXT}};
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_WAIT);
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    const std::vector<std::string> want = {
        "top: -/- => -/S",          "sub AB: -/- => Alpha/A", "sub AB: Alpha/A => Beta/B",
        "sub AB: -/- => Beta/B", // the resume
        "sub AB: Beta/B => Beta/B", "top: -/S => -/C",
    };
    EXPECT_EQ(tl.lines, want);
    EXPECT_STREQ(Named::name(Named::Alpha), "Alpha");
    EXPECT_EQ(Named::name(3), nullptr);
    Q_state_machine_destroy(m);
}

// Runs its own machine from inside a state and logs the status. The inner call must fail with 4,
// which is Q_SM_ERROR, while the outer run goes on and ends with the Q_SM_DONE returned here.
int reenter(void *d, uint64_t *) {
    auto *s = static_cast<Script *>(d);
    s->log.push_back(std::to_string(Q_state_machine_run(s->self, d)));
    return Q_SM_DONE;
}

TEST(StateMachine, Guards) {
    EXPECT_EQ(Q_state_machine_run(nullptr, nullptr), Q_SM_ERROR);
    EXPECT_FALSE(Q_state_machine_insert_state(nullptr, 1, "A", st<'A'>));
    EXPECT_STREQ(Q_state_machine_active_state_descr(nullptr), "");
    Q_state_machine_destroy(nullptr);
    Q_state_machine_t *m = Q_state_machine_create(7, 8, "m", 0x98);
    // Both inserts are refused, for want of a function or a sub-machine, and leave m empty. The
    // check of the empty machine below relies on that.
    EXPECT_FALSE(Q_state_machine_insert_state(m, 1, "A", nullptr));
    EXPECT_FALSE(Q_state_machine_insert_sub_state_machine(m, 1, "S", nullptr, nullptr, nullptr));
    EXPECT_EQ(Q_state_machine_id(m), 7u);
    EXPECT_EQ(Q_state_machine_ndescr(m), 8u);
    EXPECT_STREQ(Q_state_machine_descr(m), "m");
    EXPECT_EQ(Q_state_machine_flags(m), 0x98u);
    Script s;
    // An empty machine is done at once.
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    // Running a machine from inside its own run is refused.
    Q_state_machine_insert_state(m, 1, 0, "R", reenter, nullptr, nullptr);
    s.self = m;
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_DONE);
    EXPECT_EQ(s.joined(), "4");
    Q_state_machine_destroy(m);
}

// A machine whose states hand over to each other for ever without waiting
// is stopped, its clean-ups run with the error reason, and the trace says
// where it was; clean-ups that spin as well are dropped.  A machine that
// waits now and then is never stopped, however long it runs in all.
struct Spin {
    // Counts over the life of the struct, not per run. spin_cleanup_forever adds to it as well,
    // spin_cleanup does not.
    uint64_t calls = 0;
    uint64_t wait_every = 0; // 0: never waits
    std::vector<std::string> cleanups;
    std::vector<std::string> errors;
};

// Serves both states and steers by the parity of the count: call 1 in A names 2, call 2 in B names
// 1, and so on. After a wait, count and state can be out of step, and a state then jumps to
// itself; both ids exist, so the machine keeps going.
int spin_state(void *d, uint64_t *next) {
    auto *s = static_cast<Spin *>(d);
    ++s->calls;
    if (s->wait_every != 0 && s->calls % s->wait_every == 0) {
        return Q_SM_WAIT;
    }
    *next = s->calls % 2 == 0 ? 1 : 2;
    return Q_SM_NEXT;
}

// Finishes in one call, so the clean-up can end after the states were stopped.
int spin_cleanup(void *d, int reason, uint64_t *) {
    static_cast<Spin *>(d)->cleanups.push_back("X(" + std::to_string(reason) + ")");
    return Q_SM_NEXT;
}

// Jumps back to its own id without waiting, so the clean-up machine cannot end by itself.
int spin_cleanup_forever(void *d, int, uint64_t *next) {
    ++static_cast<Spin *>(d)->calls;
    *next = 1;
    return Q_SM_NEXT;
}

// The Spin is the run's user data, not the trace argument, which the tests pass as null. Errors
// thus land in the Spin of the current run.
void spin_trace(const Q_state_machine_trace_t *t, void *d, void *) {
    if (t->type == Q_SM_TRACE_ERROR) {
        static_cast<Spin *>(d)->errors.push_back(t->descr);
    }
}

TEST(StateMachine, ARunThatNeverWaitsIsStopped) {
    Q_state_machine_t *c = Q_state_machine_cleanup_create(9, "clean", 0);
    Q_state_machine_cleanup_insert_state(c, 1, "X", spin_cleanup);
    Q_state_machine_t *sub = Q_state_machine_create(2, "inner", 0x80);
    Q_state_machine_insert_state(sub, 1, "A", spin_state);
    Q_state_machine_insert_state(sub, 2, "B", spin_state);
    Q_state_machine_t *m = Q_state_machine_create(1, "outer", 0x80);
    // The spinning states sit in the sub-machine and the clean-up hangs on the parent's state, so
    // stopping has to unwind to the outer machine for X to run.
    Q_state_machine_insert_sub_state_machine(m, 1, 0, "S", sub, nullptr, nullptr, c, nullptr);
    Q_state_machine_destroy(sub);
    Q_state_machine_destroy(c);
    Q_state_machine_enable_trace(m, spin_trace, nullptr);

    Spin s;
    EXPECT_EQ(Q_state_machine_run(m, &s), Q_SM_ERROR);
    EXPECT_TRUE(Q_state_machine_overran(m));
    EXPECT_LE(s.calls, Q_SM_RUN_STEP_LIMIT);
    EXPECT_EQ(s.cleanups, std::vector<std::string>{"X(2)"});
    ASSERT_EQ(s.errors.size(), 1u);
    EXPECT_NE(s.errors[0].find("\"outer\" ran 100000 steps without waiting"), std::string::npos)
        << s.errors[0];
    EXPECT_NE(s.errors[0].find("of \"inner\""), std::string::npos) << s.errors[0];

    // The count is per run: waiting every 60000 states, three runs go on.
    Spin w;
    // Three runs make 180000 calls, well over the 100000 steps of the message, but each run waits
    // after 60000. The first of them also shows that m can be used again after the stop and that
    // the overrun mark is cleared.
    w.wait_every = 60000;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Q_state_machine_run(m, &w), Q_SM_WAIT);
        EXPECT_FALSE(Q_state_machine_overran(m));
    }
    EXPECT_TRUE(w.errors.empty());
    Q_state_machine_destroy(m);

    // A clean-up that never ends either is dropped at twice the limit.
    Q_state_machine_t *cf = Q_state_machine_cleanup_create(9, "clean forever", 0);
    Q_state_machine_cleanup_insert_state(cf, 1, "Y", spin_cleanup_forever);
    Q_state_machine_t *m2 = Q_state_machine_create(1, "m2", 0x80);
    Q_state_machine_insert_state(m2, 1, "A", spin_state, cf);
    Q_state_machine_insert_state(m2, 2, "B", spin_state);
    Q_state_machine_destroy(cf);
    Q_state_machine_enable_trace(m2, spin_trace, nullptr);
    Spin f;
    EXPECT_EQ(Q_state_machine_run(m2, &f), Q_SM_ERROR);
    EXPECT_TRUE(Q_state_machine_overran(m2));
    EXPECT_LE(f.calls, 2 * Q_SM_RUN_STEP_LIMIT);
    // One error for the stopped states and one for the dropped clean-up.
    ASSERT_EQ(f.errors.size(), 2u);
    EXPECT_STREQ(Q_state_machine_active_state_descr(m2), "");
    // Dropped, it starts afresh on the next run.
    Spin again;
    // With 1 the first state call waits. The clean-up cannot return Q_SM_WAIT, so that status
    // shows that a state ran and the old clean-up was not resumed.
    again.wait_every = 1;
    EXPECT_EQ(Q_state_machine_run(m2, &again), Q_SM_WAIT);
    Q_state_machine_destroy(m2);
}

} // namespace
