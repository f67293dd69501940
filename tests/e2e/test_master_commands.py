"""Who may run the master commands (modifyconfig, ipclientlist, sysinfo) of a
service that listens on loopback only: unsigned, only a program of the
service's own account or root; any other account of the machine only with a
request signed with ordanel/sharedsecret_mc.

Real ordanel processes, run as root and as an account of no user (a numeric
uid through setpriv); the clients are real processes of other accounts, and
the settings file is compared byte for byte."""

import os
import shutil
import tempfile
import unittest

from harness import (BIN, FS, SYSTEM_PYTHON, Ordanel, ServiceAs, ask_as_account, frame_pairs, main, public_copy, signed,
                     skip_unless_other_accounts)

# Accounts no user of this machine has.
OTHER, THIRD = 54321, 54322
MC_SECRET = "e2e-master-secret"


GUIMODE = {"o_action": "modifyconfig", "ordanel/guimode": "normal"}
MASTER = [GUIMODE, {"o_action": "ipclientlist"}, {"o_action": "sysinfo", "o_sysinfo": "stats"}]
# What each answers when it is taken: the change, the (empty) CSV report of
# terminals connected in, the statistics.
TAKEN = {
    "modifyconfig": lambda body, kv: kv.get("verbiage") == "Configuration modified",
    "ipclientlist": lambda body, kv: body.startswith(b"devicetype,serialnum,ipaddr,port"),
    "sysinfo": lambda body, kv: kv.get("o_errorcode") == "SUCCESS" and "txn_running" in kv,
}



@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class MasterCommands(unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        # The clients of other accounts read the service's certificate here.
        self.public = tempfile.mkdtemp(prefix="ordanel_e2e_public_")
        os.chmod(self.public, 0o755)
        self.addCleanup(shutil.rmtree, self.public, True)
        self.svc = None

    def tearDown(self):
        if self.svc is not None:
            self.svc.close()

    def serve(self, uid=None, **ordanel):
        # Without ordanel/sharedsecret the service listens on loopback only.
        ordanel.setdefault("sharedsecret", None)
        self.svc = ServiceAs(uid, **ordanel) if uid is not None else Ordanel(**ordanel)
        self.cert = public_copy(self, self.svc.cert, self.public, "server-%d.cert" % self.svc.port)
        return self.svc

    def ask_as(self, uid, pairs):
        """One request from a process of account uid: the answer's pairs."""
        return frame_pairs(self.ask_raw_as(uid, pairs))[1]

    def ask_raw_as(self, uid, pairs):
        """The same: the inside of the answer frame."""
        return ask_as_account(uid, self.svc.port, self.cert, pairs, timeout=50)

    def settings_bytes(self):
        with open(self.svc.ini, "rb") as f:
            return f.read()

    def assert_refused(self, answer, what):
        self.assertEqual((answer.get("o_errorcode"), answer.get("verbiage")), ("FAILURE", "Operation not allowed"),
                         "%s: %s" % (what, answer))

    def assert_taken(self, inside, pairs, what):
        body = inside.partition(FS)[2]
        self.assertTrue(TAKEN[pairs["o_action"]](body, frame_pairs(inside)[1]), "%s: %r" % (what, inside))

    def test_unsigned_only_from_the_services_account_or_root(self):
        # A service run as root, and one run as an ordinary account (its own
        # account, root and a third account as callers).
        # Listening on every address with ordanel/sharedsecret set does not
        # change that while ordanel/sharedsecret_mc is not set.
        public = {"localonly": "false", "sharedsecret": "e2e-secret"}
        for uid, allowed, refused, settings in ((None, [0], [OTHER], {}), (OTHER, [OTHER, 0], [THIRD], {}),
                                                (None, [0], [OTHER], public)):
            with self.subTest(service=uid or "root", listening="public" if settings else "loopback"):
                self.serve(uid, **settings)
                before = self.settings_bytes()
                for caller in refused:
                    for pairs in MASTER:
                        self.assert_refused(self.ask_as(caller, pairs), "%s from %d" % (pairs["o_action"], caller))
                self.assertEqual(self.settings_bytes(), before)
                # Other requests of that account are served as before.
                self.assertEqual(self.ask_as(refused[0], {"o_action": "ping"}).get("verbiage"), "PONG")
                for caller in allowed:
                    for pairs in MASTER:
                        self.assert_taken(self.ask_raw_as(caller, pairs), pairs,
                                          "%s from %d" % (pairs["o_action"], caller))
                self.assertRegex(self.settings_bytes().decode(), r"guimode *= *normal")
                self.svc.close()
                self.svc = None

    def test_relayed_loopback_client_must_sign(self):
        # A PROXY header is the relay's word: whoever runs the relay, the
        # client it names by a loopback address is no proven operator.
        svc = self.serve()
        before = self.settings_bytes()
        header = b"PROXY TCP4 127.0.0.1 127.0.0.1 40000 443\r\n"
        for pairs in MASTER:
            self.assert_refused(svc.ask(pairs, port=svc.proxy_port, before=header), pairs["o_action"])
        self.assertEqual(self.settings_bytes(), before)
        # Not relayed, the same root client is let in.
        answer = svc.ask(GUIMODE)
        self.assertEqual((answer.get("o_errorcode"), answer.get("verbiage")), ("SUCCESS", "Configuration modified"),
                         answer)

    def test_another_account_with_a_signed_request(self):
        self.serve(sharedsecret_mc=MC_SECRET)
        before = self.settings_bytes()
        unsigned = self.ask_as(OTHER, GUIMODE)
        self.assertEqual((unsigned.get("o_errorcode"), unsigned.get("verbiage")),
                         ("MISSING_PARAM", "Missing parameter: o_req_hmacsha256"), unsigned)
        wrong = self.ask_as(OTHER, signed(GUIMODE, "not-the-secret"))
        self.assertEqual(wrong.get("verbiage"), "HMAC AUTHENTICATION FAILED", wrong)
        self.assertEqual(self.settings_bytes(), before)
        for pairs in MASTER:
            self.assert_taken(self.ask_raw_as(OTHER, signed(pairs, MC_SECRET)), pairs, pairs["o_action"])
        self.assertRegex(self.settings_bytes().decode(), r"guimode *= *normal")


if __name__ == "__main__":
    main()
