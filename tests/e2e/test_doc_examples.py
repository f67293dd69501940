"""The examples of docs/flows.md that show a request and its answer, run as
they are written: scripts/pos_client.py against a real ordanel, a real
payment_server and termsim's RBA terminal.  Every line the document shows of
an answer must be in the real one (values that change from run to run, such
as a ttid, only as keys), so an example cannot drift from what the service
answers."""

import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, main
from test_flows_quorvan import ask

ROOT = os.environ.get("Q_SOURCE_DIR") or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
HAVE_BINS = all(os.path.exists(b) for b in (BIN, PS_BIN, TERMSIM))
# Answer keys whose values differ from run to run: only their presence is checked.
VARYING = {"auth", "ttid", "item", "timestamp", "rcpt_host_ts"}


def examples(section):
    """(command, answer lines) of each pos_client example in a section of
    docs/flows.md: an indented block that runs scripts/pos_client.py, then
    the indented block of its answer."""
    with open(os.path.join(ROOT, "docs", "flows.md"), encoding="utf-8") as f:
        text = f.read()
    body = text.split("\n## %s\n" % section, 1)[1].split("\n## ", 1)[0]
    blocks, cur = [], []
    for line in body.split("\n") + [""]:
        if line.startswith("    "):
            cur.append(line[4:])
        elif cur:
            blocks.append(cur)
            cur = []
    found = []
    for block, nxt in zip(blocks, blocks[1:] + [[]]):
        if block[0].startswith("python3 scripts/pos_client.py") and nxt and nxt[0].startswith("STD answer"):
            found.append((" ".join(l.rstrip("\\").strip() for l in block), nxt))
    return found


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class DocExamples(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_docexamples_")
        cls.ps = PaymentServer(cls.dir)
        # The return's customer inserts the terminal's chip card; the status
        # example's customer never comes.
        profile = os.path.join(cls.dir, "profile.json")
        with open(profile, "w") as f:
            f.write('{"cards": [{"kind": "chip"}, {"kind": "none"}]}')
        cls.term = subprocess.Popen([TERMSIM, "--listen", "127.0.0.1:0", "--type", "rba", "--profile", profile],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        cls.term_port = cls.term.stdout.readline().strip()
        cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir),
                          sections={"payment_server": {"host": "127.0.0.1", "port": cls.ps.port}})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.term.terminate()
        cls.term.wait(20)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_example(self, command, svc=None):
        svc = svc or self.svc
        command = (command.replace("$(cat $T/term.port)", self.term_port).replace("$T/server.cert", svc.cert)
                   .replace(" 8443 ", " %d " % svc.port))
        args = shlex.split(command)
        run = subprocess.run([sys.executable] + args[1:], cwd=ROOT, capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run.stdout.splitlines()

    def assert_shows(self, shown, got):
        for line in shown:
            if line.strip() == "...":
                continue
            key = re.match(r"  (\w+)=", line)
            if key and key.group(1) in VARYING:
                self.assertTrue(any(g.startswith(key.group(0)) for g in got), (line, got))
            else:
                self.assertIn(line, got)

    def sale(self, **extra):
        pairs = {"o_action": "txnrequest", "action": "sale", "amount": "3.00", "username": "clerk",
                 "password": "pw", "o_device": "IP:127.0.0.1:" + self.term_port, "o_devicetype": "ingenico_rba",
                 "o_flags": "delayresponse"}
        pairs.update(extra)
        return ask(self.svc, pairs, timeout=300)

    def status(self, o_id):
        return ask(self.svc, {"o_action": "status", "o_id": o_id, "username": "clerk", "password": "pw"})

    def test_examples(self):
        # In the order of the terminal's customers (profile above).
        (ret,) = examples("Returns and refunds")
        self.assert_shows(ret[1], self.run_example(ret[0]))

        (st,) = examples("Cancel, status and selections")
        answer = {}
        t = threading.Thread(target=lambda: answer.update(self.sale(o_id="lane1-1")))
        t.start()
        try:
            deadline = time.time() + 120
            while time.time() < deadline and not self.status("lane1-1").get("o_status", "").startswith("CARD"):
                time.sleep(0.1)
            self.assert_shows(st[1], self.run_example(st[0]))
            c = ask(self.svc, {"o_action": "cancel", "o_id": "lane1-1", "username": "clerk", "password": "pw"})
            self.assertEqual((c.get("o_errorcode"), c.get("verbiage")), ("SUCCESS", "Canceling transaction"), c)
        finally:
            t.join(120)
        self.assertEqual(answer.get("o_errorcode"), "CANCELED", answer)
        gone = self.status("lane1-1")
        self.assertEqual((gone.get("o_errorcode"), gone.get("verbiage")),
                         ("UID_NOT_FOUND", "No outstanding transaction found"), gone)

    def test_modifyconfig_example(self):
        # A service of its own, local only as the README's settings file has it: the example changes its settings.
        svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir),
                      sections={"payment_server": {"host": "127.0.0.1", "port": self.ps.port},
                                "ordanel": {"localonly": "true"}})
        self.addCleanup(svc.close)
        (mc,) = examples("modifyconfig and shutdown")
        self.assert_shows(mc[1], self.run_example(mc[0], svc))


if __name__ == "__main__":
    main()
