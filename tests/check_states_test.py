#!/usr/bin/env python3
"""The state check finds every numeric jump and every state inserted by
number in a small tree, in each spelling, and nothing else (the tests' own
machines may number their states); each further form (a state handed to a
helper, the next id compared or written as 0, the payment's outcome as a
number) fails it and passes by name; a pending file is passed over while it
still jumps by number and reported once it does not."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_states  # noqa: E402

# (file, its text); the lines marked JUMP must be reported, no other.
TREE = {
    "service/flows/a.cpp": (
        "    return go(next, 33); // JUMP\n"
        "    return go(next, corrected(txn) ? Txn::Reset : 10); // JUMP\n"
        "    return go(next, Txn::Finish);\n"
        "    return next_to(next, 20); // JUMP\n"
        "    *next = 5; // JUMP\n"
        "    if (x) *next_id = y ? 2 : 3; // JUMP\n"
        "    *next = 0; // JUMP\n"
        "    *next = Card::Retry;\n"
        "    *next = ids[1];\n"
        "    *next = (flags & 0x3) != 0 ? Card::Retry : Card::Done;\n"
        "    *next = ecid(h, 12); // JUMP\n"
        "    return post_map_online(X(data), status, next, 5); // JUMP\n"
        "    return start_db(up, db_pull, next, Upload::AwaitPick);\n"
        "    return post_message(data, status, next, 15, \"\"); // JUMP\n"
        "    return send_raw(h, next, 4, path, 0);\n"
        "    sub(sm, 13, 0, \"PIN\", pin(), nullptr, post_prompt<11>); // JUMP\n"
        "    sub(sm, 9, 0, \"Type\", type(), nullptr, to33); // JUMP\n"
        "    add_sub(sm, 8, 0, \"Delay\", delay(), nullptr, post_next10); // JUMP\n"
        "    sub(sm, 9, 0, \"Type\", type(), nullptr, post_to<Txn::Finish>);\n"
        "    const void *next = end > 1 ? find(data + 1) : nullptr;\n"
        "    std::bitset<8> bits; hashed<4>(x); token2 = 3;\n"
        "    // go(next, 33) in a comment\n"
        "    log(\"*next = 5\");\n"
        "    /* *next = 5;\n"
        "       go(next, 3) */\n"
    ),
    "service/comm/b.h": "inline int go(uint64_t *next, uint64_t id) { *next = id; return 1; }\n",
    "devices/drivers/x/x_flow.cpp": "    *next = 4; // JUMP\n",
    "devices/drivers/x/x_build.cpp": (
        "    add(m, 3, \"Sending request\", reset_send); // JUMP\n"
        "    ok = ok && sm_add_sub(m, 7, \"dynamic info\", info(false)); // JUMP\n"
        "    Q_state_machine_insert_state(sm, 1, O_STAGE_X, \"Start\", start, nullptr, nullptr); // JUMP\n"
        "    add(m, Reset::SEND, \"Sending request\", reset_send);\n"
        "    Q_state_machine_cleanup_insert_sub_state_machine(cm, X::Remove, 16, \"remove\", r, nullptr);\n"
        "    s.insert(0, 1, '0');\n"
        "    add_load_states(m, 0);\n"
    ),
    "service/tests/t_test.cpp": "    Q_state_machine_insert_state(sm, 1, \"Busy\", busy);\n",
    "devices/drivers/x/x_done.cpp": "    *next = X::Done;\n",
    "devices/other/y.cpp": "    *next = 4;\n",
}


# The helpers the calls below go to, declared in the checked tree: by the
# name of a state parameter, or by what the helper does with one (writes it
# to the next id, hands it on as another helper's state).
HELPERS = (
    "int receive_empty(QD_t *h, uint64_t *next, const char *name, const uint16_t *ok, size_t n,\n"
    "                  uint64_t wait_state);\n"
    "int matched(QD_t *h, long group, uint64_t skip, uint64_t write, uint64_t *next) {\n"
    "    *next = same(h, group) ? skip : write;\n"
    "    return Q_SM_NEXT;\n"
    "}\n"
    "int ack(QD_t *h, uint64_t *next, uint64_t back, uint64_t ms) {\n"
    "    return receive_empty(h, next, \"ack\", nullptr, 0, back);\n"
    "}\n"
)

# Each further form the check reports: (what, file, a text it reports on its
# first line, the same by name, which it passes[, files beside it that it
# passes too]).
FORMS = [
    (
        "a state right after next and a text",
        "devices/drivers/x/x_open.cpp",
        'int r = identity(h, next, "get serial number", 8, text);',
        'int r = identity(h, next, "get serial number", Open::Serial, text);',
    ),
    (
        "a helper's wait state, the call over two lines",
        "devices/drivers/x/x_fw.cpp",
        'return receive_empty(dev(arg), next, "block ack", nullptr, 0,\n                     6);',
        'return receive_empty(dev(arg), next, "block ack", nullptr, 0,\n                     Fw::BlockAck);',
    ),
    (
        "states the helper writes to the next id",
        "devices/drivers/x/x_load.cpp",
        "return matched(H(d), 91, 6, 4, next);",
        "return matched(H(d), 91, Load::Skip, Load::Write, next);",
    ),
    (
        "a state the helper hands on as another's",
        "devices/drivers/x/x_ack.cpp",
        "return ack(h, next, 3, 5000);",
        "return ack(h, next, Ack::Again, 5000);",
    ),
    (
        "the default successor handed to a qualified helper",
        "service/flows/x/x_close.cpp",
        "return tab::matched(h, 1, 0, Close::Write, next);",
        "return tab::matched(h, 1, Q_SM_DEFAULT_SUCCESSOR, Close::Write, next);",
    ),
    (
        "the next id compared with a number",
        "devices/drivers/x/x_emv.cpp",
        "if (r == Q_SM_NEXT && *next != 2) {",
        "if (r == Q_SM_NEXT && *next != Emv::CancelAck) {",
    ),
    (
        "a number compared with the next id",
        "devices/drivers/x/x_emv.cpp",
        "if (r != Q_SM_NEXT || 3 == *next_id) {",
        "if (r != Q_SM_NEXT || Emv::Reply == *next_id) {",
    ),
    (
        "the default successor written as 0",
        "devices/drivers/x/x_pin.cpp",
        "*next = 0;",
        "*next = Q_SM_DEFAULT_SUCCESSOR;",
    ),
    (
        "the outcome compared with a number (a driver's own outcome is not the payment's)",
        "service/flows/x/x_mac.cpp",
        "if (txn->outcome != 2 || !txn->mac_required) {",
        "if (txn->outcome != O_OUTCOME_APPROVED || !txn->mac_required) {",
        {"devices/drivers/x/x_cmd.cpp": "    if (outcome == 2) {\n"},
    ),
    (
        "the outcome set by number",
        "service/flows/x/x_send.cpp",
        'txn->outcome = Q_str_caseeq(code, "auth") ? 2 : 1;',
        'txn->outcome = Q_str_caseeq(code, "auth") ? O_OUTCOME_APPROVED : O_OUTCOME_DECLINED;',
    ),
    (
        "the outcome checked by number in a test",
        "service/tests/x_test.cpp",
        "EXPECT_EQ(txn->outcome, 2);",
        "EXPECT_EQ(txn->outcome, O_OUTCOME_APPROVED);",
    ),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


class CheckStates(unittest.TestCase):
    def test_each_further_form_fails_and_its_named_form_passes(self):
        for what, rel, numbered, named, *beside in FORMS:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                body = "int step(void *arg, uint64_t *next) {\n    %s\n}\n"
                others = beside[0] if beside else {}
                write_tree(root, {"devices/drivers/x/helpers.h": HELPERS, rel: body % numbered, **others})
                found = [(r, n) for r, hits in check_states.scan(root).items() for n, _ in hits]
                self.assertEqual(found, [(rel, 2)])
                write_tree(root, {rel: body % named})
                self.assertEqual(check_states.scan(root), {})

    def test_reports_each_numeric_jump_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as root:
            want = []
            for rel, text in TREE.items():
                path = os.path.join(root, rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
                want += [(rel, n) for n, line in enumerate(text.splitlines(), 1) if "// JUMP" in line]

            got = [(rel, n) for rel, hits in check_states.scan(root).items() for n, _ in hits]
            self.assertEqual(sorted(got), sorted(want))

            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                self.assertEqual(check_states.main(["check_states.py", root]), 1)
            self.assertIn("service/flows/a.cpp:1: a state by number: return go(next, 33);", out.getvalue())

            # Pending files are passed over; one without a numeric jump left
            # must come off the list.
            pending = {"service/flows/a.cpp", "devices/drivers/x/x_flow.cpp", "devices/drivers/x/x_build.cpp"}
            self.assertEqual(check_states.problems(root, pending), [])
            self.assertEqual(
                check_states.problems(root, pending | {"devices/drivers/x/x_done.cpp"}),
                ["devices/drivers/x/x_done.cpp: no numeric jump left: take it off the pending list"],
            )


if __name__ == "__main__":
    unittest.main()
