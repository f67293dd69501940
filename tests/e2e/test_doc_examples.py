"""The examples of docs/flows.md that show a request and its answer, run as
they are written: scripts/pos_client.py against a real ordanel, a real
payment_server and termsim's RBA terminal.  Every line the document shows of
an answer must be in the real one (values that change from run to run, such
as a ttid, only as keys), so an example cannot drift from what the service
answers.  The README's sale by hand runs as written too, in bash (only its
request port is another, free one), with the payment server's restart; and
what the README and docs/flows.md say of standin on a fresh service and of
finding a stored sale after a crash is asked of a real service."""

import csv
import io
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, free_port, main, shared_keys
from test_flows_quorvan import ask, ask_raw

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

    def test_tab_close_example(self):
        # The Tabs section's block as written, in bash, with $T holding what
        # the README's folder would (the service's certificate, the terminal's
        # port).  Runs after test_examples: the terminal's own card comes by now.
        t = tempfile.mkdtemp(dir=self.dir)
        os.symlink(self.svc.cert, os.path.join(t, "server.cert"))
        with open(os.path.join(t, "term.port"), "w") as f:
            f.write(self.term_port + "\n")
        (block,) = [b for b in readme_blocks("Tabs", "docs/flows.md") if b.startswith("D=")]
        code, out = run_bash("T=%s\n" % t + block.replace(" 8443 ", " %d " % self.svc.port))
        self.assertEqual(code, 0, out)
        close = std_answers(out).get("t2", {})
        self.assertEqual((close.get("o_errorcode"), close.get("code")), ("SUCCESS", "AUTH"), out)
        self.assertRegex(out, r"(?m)^tab O\d+$")


    @unittest.skipUnless(shutil.which("curl"), "curl is missing")
    def test_rest_example(self):
        # docs/requests.md's REST request as written, in bash, with $T
        # holding the service's certificate; it answers what the text says.
        t = tempfile.mkdtemp(dir=self.dir)
        os.symlink(self.svc.cert, os.path.join(t, "server.cert"))
        (block,) = [b for b in readme_blocks(None, "docs/requests.md") if b.startswith("curl ")]
        code, out = run_bash("T=%s\n" % t + block.replace("localhost:8443/", "localhost:%d/" % self.svc.port))
        self.assertEqual(code, 0, out)
        got = re.search(r"^\{.*\}$", out, re.M)
        self.assertIsNotNone(got, out)
        got = json.loads(got.group(0))
        with open(os.path.join(ROOT, "docs", "requests.md"), encoding="utf-8") as f:
            shown = re.search(r"answers `(\{\"verbiage\":\"<the version>\".*?\})`", f.read())
        self.assertIsNotNone(shown, "docs/requests.md does not show the REST answer")
        self.assertEqual(json.loads(shown.group(1).replace("<the version>", got.get("verbiage", ""))), got)


def readme_blocks(section, doc="README.md"):
    """The indented command blocks of a section of the README (or of another
    document of the tree; section None: the whole document), as written."""
    with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
        body = f.read()
    if section is not None:
        body = body.split("\n## %s\n" % section, 1)[1].split("\n## ", 1)[0]
    blocks, cur = [], []
    for line in body.split("\n") + [""]:
        if line.startswith("    "):
            cur.append(line[4:])
        elif cur:
            blocks.append("\n".join(cur))
            cur = []
    return blocks


def run_bash(script, timeout=600):
    """(exit status, output) of a bash script run from the source tree; its
    process group is killed when it outlives the time-out."""
    proc = subprocess.Popen(["bash", "-c", script], cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, start_new_session=True)
    try:
        out, _ = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        raise AssertionError("the script did not end:\n" + out)
    return proc.returncode, out


def std_answers(out):
    """The pairs of each STD answer pos_client printed, by its identifier
    (the last answer of an identifier sent twice)."""
    answers, cur = {}, None
    for line in out.split("\n"):
        m = re.match(r"STD answer for '([^']*)':$", line)
        if m:
            answers[m.group(1)] = cur = {}
        elif cur is not None and re.match(r"  \w+=", line):
            k, _, v = line[2:].partition("=")
            cur.setdefault(k, v)
    return answers


@unittest.skipUnless(os.path.exists(TERMSIM), "termsim is not built")
class TermsimProfileExamples(unittest.TestCase):
    """The profile examples of docs/termsim.md, as written: each whole JSON
    one (the others show a member's choices, "a|b") is taken by termsim
    with the type its section describes."""

    TYPES = {"Profiles": "rba", "The NEO reader": "neo", "The TCPX terminal": "tcpx", "The XPI terminal": "xpi",
             "The PAX terminal": "pax", "The EPE terminal": "epe", "The printers": "epson_esc",
             "The barcode scanners": "generic_barcode"}

    def test_the_examples_load(self):
        tried = set()
        folder = tempfile.mkdtemp(prefix="ordanel_docprofiles_")
        self.addCleanup(shutil.rmtree, folder, True)
        for title, kind in self.TYPES.items():
            for n, block in enumerate(b for b in readme_blocks(title, "docs/termsim.md") if b.startswith("{")):
                try:
                    json.loads(block)
                except ValueError:
                    continue
                tried.add(title)
                path = os.path.join(folder, "%s-%d.json" % (kind, n))
                with open(path, "w") as f:
                    f.write(block)
                with self.subTest(section=title, example=n):
                    proc = subprocess.Popen([TERMSIM, "--listen", "127.0.0.1:0", "--type", kind, "--profile", path],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                    try:
                        first = proc.stdout.readline().strip()
                    finally:
                        proc.terminate()
                        _, err = proc.communicate(timeout=20)
                    self.assertTrue(first.isdigit(), "%s: %s\n%s" % (title, err, block))
        # The RBA terminal's profile and the TCPX one show every member: both must be among those tried.
        self.assertTrue({"Profiles", "The TCPX terminal"} <= tried, tried)


@unittest.skipUnless(HAVE_BINS and shutil.which("openssl"), "the programs or openssl are missing")
class ReadmeSaleByHand(unittest.TestCase):
    SECTION = "Running a sale by hand"

    def blocks(self, port):
        """The section's blocks by what they do, with the request port and
        the programs' folder of this build."""
        named = {}
        # The payment server's restart and the day's listing are in its own document.
        docs = [readme_blocks("Restarting it", "docs/payment_server.md")[0],
                readme_blocks("Settling a day against it", "docs/payment_server.md")[0]]
        for b in readme_blocks(self.SECTION) + docs:
            b = b.replace(" 8443 ", " %d " % port).replace("port = 8443", "port = %d" % port)
            b = b.replace("B=build/default/bin", "B=" + os.path.dirname(os.path.abspath(BIN)))
            first = b.split("\n", 1)[0]
            kind = ("setup" if first.startswith("B=") else "start" if first.startswith("QT_QPA_PLATFORM=") else
                    "ask" if first.startswith("python3 scripts/pos_client.py") else
                    "restart" if first.startswith("kill -TERM $PS") else
                    "stop" if first.startswith("kill -TERM $OD") else
                    "records" if first.startswith("python3 -c") else None)
            self.assertIsNotNone(kind, b)
            self.assertNotIn(kind, named, b)
            named[kind] = b
        return named

    def run_script(self, *parts):
        script = "\n".join(parts) + '\necho "folder: $T"\n'
        code, out = run_bash(script)
        m = re.search(r"^folder: (/\S+)$", out, re.M)
        if m and m.group(1).startswith(tempfile.gettempdir()):
            self.addCleanup(shutil.rmtree, m.group(1), True)
        return code, out

    def test_the_sale_by_hand_and_a_restart_of_the_payment_server(self):
        b = self.blocks(free_port())
        self.assertEqual(set(b), {"setup", "start", "ask", "restart", "stop", "records"})
        sale = b["ask"].split("\n", 2)[2]  # the sale alone, as the README writes it
        self.assertIn("o_action=txnrequest", sale)
        code, out = self.run_script(b["setup"], b["start"], b["ask"], 'cp $T/ps.state $T/before.state',
                                    b["restart"], sale, 'echo "next: $(cat $T/ps.state)"', b["stop"],
                                    'echo "stopped: $?"', b["records"])
        self.assertEqual(code, 0, out)
        self.assertNotIn("No such process", out)
        self.assertNotIn("ordanel ended", out)
        self.assertNotIn("Traceback", out)
        answers = std_answers(out)
        self.assertEqual((answers["pos-1"].get("o_errorcode"), answers["pos-1"].get("o_state")), ("SUCCESS", "up"),
                         out)
        self.assertIn('"o_errorcode": "SUCCESS"', out)
        # Both sales (the second by the restarted server) answer as the README says.
        sales = re.findall(r"STD answer for 'pos-3':\n((?:  .*\n?)*)", out)
        self.assertEqual(len(sales), 2, out)
        ttids = []
        for text in sales:
            pairs = dict(l[2:].partition("=")[::2] for l in text.split("\n") if re.match(r"  \w+=", l))
            self.assertEqual((pairs.get("o_errorcode"), pairs.get("code")), ("SUCCESS", "AUTH"), text)
            self.assertTrue(pairs.get("auth"), text)
            self.assertTrue(any(k.startswith("o_rcpt_") for k in pairs), text)
            ttids.append(int(pairs["ttid"]))
        # Restarted with its state, the server numbers on: no ttid given twice.
        self.assertGreater(ttids[1], ttids[0], out)
        self.assertIn("stopped: 0", out)
        # The server's request log lists both sales with the ttids they were answered with.
        listed = re.findall(r"^\d\d:\d\d:\d\d sale 12\.34 - - AUTH (\d+)$", out, re.M)
        self.assertEqual(list(map(int, listed)), ttids, out)

    def test_the_wait_ends_quietly_with_the_exit_status_of_a_service_that_ended(self):
        # The request port is taken: the service ends at start (status 2) and
        # says why; the wait names its exit status and nothing else.
        port = free_port()
        b = self.blocks(port)
        with socket.socket() as taken:
            taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            taken.bind(("127.0.0.1", port))
            taken.listen()
            code, out = self.run_script(b["setup"], b["start"], "echo 'loop ended'",
                                        "kill -TERM $PS $TS; wait $PS $TS")
        self.assertEqual(code, 0, out)
        self.assertIn("ordanel ended: exit status 2\nloop ended\n", out)
        self.assertIn("Failed to bind to network on port %d" % port, out)
        self.assertNotIn("No such process", out)
        self.assertNotIn("kill:", out)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class StandinAsDocumented(unittest.TestCase):
    """Standin on a fresh service (docs/flows.md) and a stored sale found
    by its o_id, then its amount (the README's advice after a crash)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_docstandin_")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.ps_port = free_port()
        self.ps = None
        self.addCleanup(self.stop_ps)
        self.term = subprocess.Popen([TERMSIM, "--listen", "127.0.0.1:0", "--type", "rba"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(self.term.stdout.close)
        self.addCleanup(self.term.wait, 20)
        self.addCleanup(self.term.terminate)
        self.term_port = self.term.stdout.readline().strip()
        os.mkdir(os.path.join(self.dir, "svc"))
        self.svc = Ordanel(dir=os.path.join(self.dir, "svc"), sections={
            "payment_server": {"host": "127.0.0.1", "port": self.ps_port},
            "standin": {"enabled": "yes", "max_trans": "10", "max_tran_amount": "50.00",
                        "max_aggregate_amount": "500.00", "max_offline_time": "3"}})
        self.addCleanup(self.svc.close)

    def start_ps(self, state=True):
        """The payment server on its port with its state file, or (state
        False) a fresh one: no state, a standin key of its own."""
        cert, key, pool = shared_keys()
        kept = ["--key-pool", pool, "--state", os.path.join(self.dir, "ps.state")] if state else []
        self.ps = subprocess.Popen([PS_BIN, "--port", str(self.ps_port), "--cert", cert, "--key", key] + kept,
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.assertTrue(self.ps.stdout.readline().strip())

    def stop_ps(self):
        if self.ps is not None:
            if self.ps.poll() is None:
                self.ps.terminate()
                self.ps.wait(20)
            self.ps.stdout.close()

    def sale(self, o_id, amount="3.00"):
        return ask(self.svc, {"o_action": "txnrequest", "action": "sale", "amount": amount, "o_id": o_id,
                              "username": "clerk", "password": "pw", "o_device": "IP:127.0.0.1:" + self.term_port,
                              "o_devicetype": "ingenico_rba", "o_flags": "delayresponse"}, timeout=300)

    def listed(self, **filters):
        rows = list(csv.reader(io.StringIO(ask_raw(self.svc, dict(username="clerk", password="pw",
                                                                   o_action="standin", o_standin="list",
                                                                   **filters)).decode())))
        return [dict(zip(rows[0], r)) for r in rows[1:]]

    def test_a_fresh_service_then_a_stored_sale_found_with_its_amount(self):
        with open(os.path.join(ROOT, "docs", "flows.md"), encoding="utf-8") as f:
            flows = " ".join(f.read().split())
        m = re.search(r'answers `FAILURE` "([^"]+)" with `o_standin=(\w+)`', flows)
        self.assertIsNotNone(m, "docs/flows.md does not say what a fresh service's standin answers")
        fresh = ("FAILURE", m.group(1), m.group(2))
        m = re.search(r'the sale then answers `TRY_AGAIN` "([^"]+)", also with `o_standin=(\w+)`', flows)
        self.assertIsNotNone(m, "docs/flows.md does not say what a password check alone leaves")
        checked_only = ("TRY_AGAIN", m.group(1), m.group(2))
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = " ".join(f.read().split())
        m = re.search(r"`o_action=standin o_standin=list (o_ttid)=<the listed ttid>` shows all its fields", readme)
        self.assertIsNotNone(m, "the README does not say how to see a stored sale's amount")

        # Server down on a fresh service: refused at the password check.
        r = self.sale("lane1-1")
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage"), r.get("o_standin")), fresh, r)
        # A password check alone does not set standin up.
        self.start_ps()
        t = ask(self.svc, {"o_action": "standin", "o_standin": "totals", "username": "clerk", "password": "pw"})
        self.assertEqual(t.get("o_errorcode"), "SUCCESS", t)
        self.stop_ps()
        r = self.sale("lane1-2")
        self.assertEqual((r.get("o_errorcode"), r.get("verbiage"), r.get("o_standin")), checked_only, r)
        # One sale while the server is up: the next one with it down stands in.
        self.start_ps()
        r = self.sale("lane1-3")
        self.assertEqual((r.get("o_errorcode"), r.get("code")), ("SUCCESS", "AUTH"), r)
        self.stop_ps()
        r = self.sale("lane1-4", amount="4.56")
        self.assertEqual((r.get("o_errorcode"), r.get("o_standin")), ("SUCCESS", "yes"), r)

        # Found by its o_id, the row shows that field alone; listed by its id, its amount.
        (by_o_id,) = self.listed(orig_o_id="lane1-4")
        self.assertEqual(by_o_id["ttid"], r["ttid"])
        self.assertEqual(by_o_id["amount"], "")
        (whole,) = self.listed(**{m.group(1): by_o_id["ttid"]})
        self.assertEqual((whole["ttid"], whole["amount"]), (r["ttid"], "4.56"), whole)

        # A server restarted without its state has another standin key: the
        # upload of the standin made under the old one is declined, not
        # charged, and the row dropped (what the README says of a restart
        # without --state).
        self.stop_ps()
        self.start_ps(state=False)
        u = ask(self.svc, {"o_action": "standin", "o_standin": "send", "username": "clerk", "password": "pw"})
        self.assertEqual(u.get("o_errorcode"), "SUCCESS", u)
        money = os.path.join(self.svc.dir, "logs", "money.log")
        deadline = time.time() + 60
        text = ""
        while time.time() < deadline and "not charged" not in text:
            time.sleep(0.2)
            with open(money, errors="replace") as f:
                text = f.read()
        self.assertRegex(text, r"declined by the Payment Server \(FAIL: Cannot decrypt stored fields[^\n]*\): "
                               r"not charged")
        with open(os.path.join(ROOT, "docs", "payment_server.md"), encoding="utf-8") as f:
            restart = " ".join(f.read().split("\n## Restarting it\n", 1)[1].split("\n## ", 1)[0].split())
        self.assertIn("`DATA_INVALID` at its upload and dropped as declined, not charged", restart)
        self.assertEqual(self.listed(orig_o_id="lane1-4"), [])


if __name__ == "__main__":
    main()
