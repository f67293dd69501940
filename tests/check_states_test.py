#!/usr/bin/env python3
"""The state check finds every numeric jump and every state inserted by
number in a small tree, in each spelling, and nothing else (the tests' own
machines may number their states); a pending file is passed over while it still
jumps by number and reported once it does not."""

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
        "    *next = 0;\n"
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


class CheckStates(unittest.TestCase):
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
