"""Made-up terminals of another account of the workstation that each sold
once through the request port, with an account of the outsider's own that
the payment server takes: they become terminals that served here and keep
their places for good.  They must never keep the merchant's named terminal
out of the device server.

Real processes: root's ordanel from the build, a simulated payment server
(which takes any user), termsim terminals and a point of sale run as an
account of no user (setpriv with a numeric uid)."""

import os
import shlex
import shutil
import signal
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, TERMSIM, Termsim, as_account, ask_as_account, for_every_account,
                     frame_pairs, free_port, main, skip_unless_other_accounts)
from peers import RBA_TERMINAL, PeersBed

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
# An account no user of this machine has.
OUTSIDER = 54371
# A port of eight places: another account holds two until its terminals
# served here.
PLACES = 8
MERCHANT = "MERCH0001"
CARD = {"cards": [{"kind": "swipe", "pan": "4111111111111111"}], "prompts": {"35": ["01", ""], "21": ["01234"]}}

# RBA terminals with made-up serial numbers (prefix and a count) dialling
# port two at a time, each closing its connection once the host opened it,
# until standard input closes.  Says "flooding" first.
FLOOD = r"""
import selectors, socket, sys, time
port, prefix = int(sys.argv[1]), sys.argv[2]
""" + RBA_TERMINAL + r"""
CONFIG = {("91", "1"): "0", ("7", "46"): "0300"}
sel = selectors.DefaultSelector()
sel.register(sys.stdin, selectors.EVENT_READ, None)
n = 0

def dial():
    global n
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    sel.register(s, selectors.EVENT_READ, {"buf": b"", "serial": "%s%06d" % (prefix, n), "opened": None})
    n += 1

def done(s):
    sel.unregister(s)
    s.close()
    dial()

print("flooding", flush=True)
dial()
dial()
while True:
    now = time.time()
    for key in list(sel.get_map().values()):
        if key.data is not None and key.data["opened"] is not None and now - key.data["opened"] > 0.005:
            done(key.fileobj)
    for key, _ in sel.select(0.005):
        if key.data is None:
            sys.exit(0)
        s, st = key.fileobj, key.data
        try:
            got = s.recv(4096)
        except OSError:
            got = b""
        if not got:
            done(s)
            continue
        msgs, st["buf"] = frames_in(st["buf"] + got)
        for msg in msgs:
            s.sendall(reply(msg, st["serial"], CONFIG))
            # The configuration is read once the terminal is identified.
            if msg.startswith(("60.", "61.")):
                st["opened"] = time.time()
"""


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class OutsiderTerminals(PeersBed, unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.start_bed("ordanel_outsider_terms_", log=True)
        os.chmod(self.dir, 0o755)
        # The outsider's terminals write their records in a folder of its own.
        self.own = os.path.join(self.dir, "outsider")
        os.mkdir(self.own, 0o755)
        os.chown(self.own, OUTSIDER, OUTSIDER)

    def outsider_terminal(self, serial, port):
        """A termsim terminal of the outsider's, dialling in to port."""
        words = " ".join(shlex.quote(w) for w in for_every_account(TERMSIM))
        # termsim's own path comes next and is $0 here.
        prefix = as_account(OUTSIDER, "/bin/sh", "-c", 'exec %s "$@"' % words)
        term = Termsim(self.own, "connect", port=port, profile=dict(CARD, serial=serial), prefix=prefix)
        self.addCleanup(term.stop)
        return term

    def test_made_up_terminals_that_sold_leave_the_named_terminal_a_place(self):
        """Another account fills a port of eight places with made-up
        terminals, each of which it sells on once through the request port
        with its own account; the terminal named in device_server/terminals
        then dials in and is opened."""
        port = free_port()
        svc = self.start({"device_server": {"ipserver": "ingenico_rba:%d" % port, "terminals": MERCHANT,
                                            "max_conns": str(PLACES)}})
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
        cert = os.path.join(self.dir, "server-%d.cert" % svc.port)
        shutil.copyfile(svc.cert, cert)
        os.chmod(cert, 0o644)
        for n in range(PLACES):
            serial = "FAKE%04d" % n
            self.outsider_terminal(serial, port)
            self.assertTrue(svc.wait_log("Device opened: Serial number '%s'" % serial, 60), svc.log_tail())
            sale = {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "username": "guest",
                    "password": "guest", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                    "o_device": "IPCLIENT:" + serial}
            a = frame_pairs(ask_as_account(OUTSIDER, svc.port, cert, sale, timeout=90))[1]
            self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(40)))
        merchant = Termsim(self.dir, "connect", port=port, profile=dict(CARD, serial=MERCHANT))
        self.addCleanup(merchant.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '%s'" % MERCHANT, 60), svc.log_tail(30))

    def named_terminal_connected(self, port):
        """The service with MERCHANT named on a device port, and its terminal
        (root's) connected and opened."""
        svc = self.start({"device_server": {"ipserver": "ingenico_rba:%d" % port, "terminals": MERCHANT}})
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
        merchant = Termsim(self.dir, "connect", port=port, profile=dict(CARD, serial=MERCHANT))
        self.addCleanup(merchant.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '%s'" % MERCHANT, 60), svc.log_tail())
        return svc, merchant

    def test_a_made_up_terminal_under_the_named_serial_leaves_the_named_terminal_connected(self):
        """The merchant's named terminal is connected and idle; another
        account's terminal identifies under the same serial number, and
        dials again whenever it is closed.  The terminal that is there and
        answers keeps its connection and its sales; the other is refused,
        in few log lines."""
        port = free_port()
        svc, merchant = self.named_terminal_connected(port)
        self.outsider_terminal(MERCHANT, port)
        refused = "Device serial number '%s' refused: the connection from 127.0.0.1:" % MERCHANT
        self.assertTrue(svc.wait_log(refused, 60), svc.log_tail())
        time.sleep(3)
        log = svc.log_text()
        closed = [line for line in log.splitlines() if "(CLOSE)" in line and "serial number '%s'" % MERCHANT in line]
        self.assertEqual(len(closed), 0, "\n".join(closed[:4]))
        self.assertEqual(log.count("Device opened: Serial number '%s'" % MERCHANT), 1, svc.log_tail(30))
        # Summed: one line for the first refusal, the rest counted.
        self.assertEqual(log.count(refused), 1, svc.log_tail(30))
        sale = {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "username": "guest",
                "password": "guest", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                "o_device": "IPCLIENT:" + MERCHANT}
        a = svc.ask(sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(40)))
        self.assertTrue(merchant.received(), "the sale never reached the merchant's terminal")

    def test_a_terminal_back_from_another_peer_replaces_a_connection_that_no_longer_answers(self):
        """The named terminal's connection stays open but its terminal no
        longer answers (stopped); the terminal comes back from another peer
        (here another account).  The old connection fails its probe and is
        closed, and the newcomer is opened in its place without dialling
        again."""
        port = free_port()
        svc, merchant = self.named_terminal_connected(port)
        os.kill(merchant.proc.pid, signal.SIGSTOP)
        self.addCleanup(os.kill, merchant.proc.pid, signal.SIGCONT)
        self.outsider_terminal(MERCHANT, port)
        opened = "Device opened: Serial number '%s'" % MERCHANT
        self.assertTrue(svc.wait_log_count(opened, 2, 60), svc.log_tail(30))
        log = svc.log_text()
        self.assertIn("Heartbeat monitor failed for '%s'" % MERCHANT, log)
        self.assertNotIn("Device serial number '%s' refused" % MERCHANT, log)

    def test_a_rebooting_terminal_keeps_its_serial_number_through_a_flood_of_made_up_terminals(self):
        """The merchant's named terminal reboots (closes its connection and
        comes back 10 s later from the same peer) while another account
        dials in made-up terminals that each close once opened, a few
        thousand a minute; that account's terminal under the merchant's
        serial number dials in meanwhile.  The merchant's terminal gets its
        serial number back and the next sale reaches it, not the other."""
        port = free_port()
        svc, merchant = self.named_terminal_connected(port)
        flood, _ = self.run_bg(as_account(OUTSIDER, SYSTEM_PYTHON, "-I", "-c", FLOOD, str(port), "ZZ"), "flooding")
        started = time.time()
        self.assertTrue(svc.wait_log_count("Device opened: Serial number 'ZZ", 4200, 120), svc.log_tail())
        if time.time() - started > 50:
            self.skipTest("the made-up terminals came too slowly on this machine to fill what the service recalls")
        merchant.stop()
        time.sleep(5)
        flood.stdin.close()
        flood.wait(30)
        impostor = self.outsider_terminal(MERCHANT, port)
        time.sleep(2)
        back = Termsim(self.dir, "connect", port=port, profile=dict(CARD, serial=MERCHANT))
        self.addCleanup(back.stop)
        # The loser of the two is refused within 10 s of its identification.
        self.assertTrue(svc.wait_log("Device serial number '%s' refused" % MERCHANT, 30), svc.log_tail(30))
        before = len(impostor.received()), len(back.received())
        sale = {"o_action": "txnrequest", "action": "sale", "amount": "1.00", "username": "guest",
                "password": "guest", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                "o_device": "IPCLIENT:" + MERCHANT}
        a = svc.ask(sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(40)))
        self.assertEqual(len(impostor.received()), before[0], "the merchant's sale ran on the other account's terminal")
        self.assertGreater(len(back.received()), before[1], "the sale never reached the merchant's terminal")


if __name__ == "__main__":
    main()
