"""The upload survives kill -9: 200 standins of two users are stored while
the payment server does not take the passthroughs that make them; then, round after
round, an upload is started and the service killed at a random moment (after
a random delay, or as soon as one of the upload's log lines appears), started
again on the same files, its locks aged, and the upload started again, until
no stored row is left.

Afterwards the server's memory of stored uploads (its --state file) and its
request log must show every e_id accepted exactly once, the service's file
must hold 200 stored responses each with the ttid the server gave, and no
stored row.  A second run has the server close the connection right after
each answer to an upload.
"""

import json
import os
import random
import signal
import time
import unittest

from harness import BIN, Ordanel, PS_BIN, StandinBed, main, not_taken

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN)
USERS = ("crash1", "crash2")
ROWS = 200
KILL_ROUNDS = 6
# Lines of the upload's road, in the order a row meets them.
KILL_LINES = ("Stored transaction upload found eligible transaction",
              "Stored transaction uploading transaction",
              "Stored transaction upload o_ttid",
              "Stored transaction upload finished")


class CrashBed(StandinBed):
    after_answer = None  # the behaviour of the server after an upload's answer

    def setUp(self):
        rules = [{"action": "*", "match": {"e_id": "*"}, "name": "upload"}]
        if self.after_answer:
            rules[0]["behaviour"] = self.after_answer
        rules.append(not_taken("adjust"))
        self.start_bed("ordanel_upload_crash_", rules,
                       {"max_trans": "1000", "max_tran_amount": "50.00", "max_aggregate_amount": "100000.00"})
        self.rng = random.Random(os.environ.get("UPLOAD_CRASH_SEED", "35"))

    def make_standins(self):
        for i in range(ROWS):
            user = USERS[i % 2]
            a = self.svc.ask({"o_action": "passthrough", "username": user, "password": "pw-" + user,
                              "action": "adjust", "amount": "%d.%02d" % (1 + i // 100, i % 100)})
            self.assertEqual((a.get("o_errorcode"), a.get("o_standin")), ("SUCCESS", "yes"), a)
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0], ROWS)

    def restart(self):
        # Every lock a killed upload left is aged past its 600 seconds.
        self.svc = Ordanel(dir=self.svc.dir, sections=self.sections)
        self.sql('UPDATE "stored_trans_meta" SET "last_send_ts" = "last_send_ts" - 601 WHERE "last_send_ts" != 0')

    def send(self, user):
        return self.svc.ask({"o_action": "standin", "o_standin": "send", "username": user,
                             "password": "pw-" + user})

    def kill_during_upload(self, round_no):
        user = USERS[round_no % 2]
        log = self.svc.log_text()
        if round_no % 2 == 0:
            line = self.rng.choice(KILL_LINES)
            seen = log.count(line)
            self.send(user)
            deadline = time.time() + 10
            while time.time() < deadline and self.svc.log_text().count(line) <= seen:
                time.sleep(0.002)
        else:
            self.send(user)
            time.sleep(self.rng.uniform(0, 0.3))
        self.svc.proc.send_signal(signal.SIGKILL)
        self.svc.proc.wait()

    def left(self):
        return self.sql('SELECT COUNT(*) FROM "stored_trans_meta"')[0][0]

    def drain(self):
        """Uploads as each user in turn until nothing is left."""
        for _ in range(20):
            if self.left() == 0:
                return
            for user in USERS:
                done = self.svc.log_text().count("Stored transaction upload finished")
                self.send(user)
                self.assertTrue(self.svc.wait_log_count("Stored transaction upload finished", done + 1, 60),
                                self.svc.log_tail())
            if self.left() != 0:
                self.svc.stop()
                self.restart()
        self.fail("stored rows left: %d" % self.left())

    def test_every_row_reaches_the_server_once(self):
        self.make_standins()
        for round_no in range(KILL_ROUNDS):
            self.kill_during_upload(round_no)
            self.restart()
        self.drain()

        with open(os.path.join(self.dir, "ps_state.json")) as f:
            accepted = json.load(f)["accepted"]
        self.assertEqual(len(accepted), ROWS)
        first_answers = [e for e in self.ps.requests()
                         if "e_id" in e["request"] and e["rule"] == "upload"]
        self.assertEqual(len(first_answers), ROWS, "an e_id was accepted more than once")
        self.assertEqual(len({e["request"]["e_id"] for e in first_answers}), ROWS)

        meta = self.sql('SELECT "ttid" FROM "stored_response_meta"')
        self.assertEqual(len(meta), ROWS)
        self.assertEqual(sorted(str(r[0]) for r in meta), sorted(accepted.values()))
        self.assertEqual(self.sql('SELECT COUNT(*) FROM "stored_trans"')[0][0], 0)
        self.assertEqual(self.left(), 0)


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class Crash(CrashBed, unittest.TestCase):
    pass


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class CrashServerDropsAfterAnswer(CrashBed, unittest.TestCase):
    after_answer = "answer_drop"


if __name__ == "__main__":
    main()
