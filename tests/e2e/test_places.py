"""Who keeps a place when others fill the ports: the merchant's terminal
among made-up terminals of another account on a stand-alone port, a terminal
that sold here after a restart of the service, and the lanes of the shop's
LAN while eight LAN addresses hold every place they may.

Real processes: root's ordanel from the build, a simulated payment server,
termsim terminals, clients and crowds run as accounts of no user (setpriv
with a numeric uid) or on a LAN namespace (lan.py)."""

import os
import re
import shutil
import socket
import subprocess
import time
import unittest

from harness import (BIN, PS_BIN, SYSTEM_PYTHON, TERMSIM, Termsim, as_account, ask_as_account, frame_pairs,
                     free_port, main, skip_unless_other_accounts)
from peers import HOLDER, RBA_CROWD, PeersBed
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))
# Accounts no user of this machine has.
CROWD = 54361
POS = 54362

SALE = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk", "password": "pw"}


class Bed(PeersBed, unittest.TestCase):
    def setUp(self):
        skip_unless_other_accounts(self, SYSTEM_PYTHON)
        self.start_bed("ordanel_places_", log=True)
        # The other accounts read the service's certificate from here.
        os.chmod(self.dir, 0o755)

    def restart(self, svc):
        """Stops the service and starts it again on its settings file, its
        database and its ports."""
        self.assertEqual(svc.stop(), 0, svc.log_tail())
        with open(svc.out_path, "ab") as out:
            svc.proc = subprocess.Popen([BIN, "-c", svc.ini, "-s"], cwd=svc.dir, env=svc._env, stdout=out,
                                        stderr=subprocess.STDOUT)
        svc.wait_ready()

    def crowd_as(self, uid, port, count, prefix):
        return self.run_bg(as_account(uid, SYSTEM_PYTHON, "-I", "-c", RBA_CROWD, "127.0.0.1", str(port), "-",
                                      str(count), prefix, "redial"), "held")

    def device_server(self, key, port, **settings):
        svc = self.start({"device_server": dict(settings, **{key: "ingenico_rba:%d" % port})})
        self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
        return svc

    def cert_for_others(self, svc):
        path = os.path.join(self.dir, "server-%d.cert" % svc.port)
        shutil.copyfile(svc.cert, path)
        os.chmod(path, 0o644)
        return path


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TerminalPlaces(Bed):
    def test_the_named_terminal_opens_and_sells_beside_ten_made_up_ones(self):
        """A stand-alone port with six places: another account keeps ten
        made-up terminals dialling in (each borrowed by a stand-alone loop
        that never completes a sale).  They hold their account's share only;
        the terminal named in device_server/terminals gets in, is opened and
        sells, and the port goes on taking connections."""
        port = free_port()
        svc = self.device_server("ipserver_standalone", port, terminals=Termsim.serial, max_conns=6)
        self.crowd_as(CROWD, port, 10, "FAKE")
        self.assertTrue(svc.wait_log_count("Device opened: Serial number 'FAKE", 2, 60), svc.log_tail())
        # The crowd's loops borrow what identified, and it dials on: given
        # the time to take every place a borrowed terminal would leave its
        # account's share for.
        self.assertTrue(svc.wait_log("Exceeds the connections one peer may hold", 60), svc.log_tail())
        deadline = time.time() + 20
        while time.time() < deadline and len(set(re.findall(r"Device opened: Serial number '(FAKE\d+)'",
                                                            svc.log_text()))) < 6:
            time.sleep(0.2)
        before = len(self.ps.requests("sale"))
        term = Termsim(self.dir, "connect", port=port, profile={
            "config": {"14.4": "clerk", "14.5": "pw"},
            "cards": [{"kind": "swipe", "pan": "4111111111111111"}],
            "prompts": {"35": ["01", ""], "21": ["01234"]}})
        self.addCleanup(term.stop)
        self.assertTrue(svc.wait_log("Device opened: Serial number '%s'" % Termsim.serial, 60), svc.log_tail(60))
        deadline = time.time() + 90
        while time.time() < deadline and len(self.ps.requests("sale")) == before:
            time.sleep(0.1)
        sales = self.ps.requests("sale")[before:]
        self.assertEqual([(e["request"].get("amount"), e.get("code")) for e in sales], [("12.34", "AUTH")],
                         svc.log_tail(60))
        # The crowd never held more than its share: no connection met the
        # limit in all, the named terminal's first among them.
        self.assertNotIn("Exceeds maximum allowed connections", svc.log_text())
        # The port still takes connections (and answers the crowd's).
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            s.settimeout(10)
            self.assertTrue(s.recv(64), "the device server did not speak to a new terminal")

    def test_a_terminal_that_sold_keeps_its_place_after_a_restart(self):
        """A terminal nobody named sells here; after a restart, four other
        accounts keep made-up terminals dialling into the port's four places:
        they make way for one another, never the terminal that sold."""
        port = free_port()
        svc = self.device_server("ipserver", port, max_conns=4)
        term = Termsim(self.dir, "connect", port=port)
        self.addCleanup(term.stop)
        opened = "Device opened: Serial number '%s'" % Termsim.serial
        self.assertTrue(svc.wait_log(opened, 60), svc.log_tail())
        sale = {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "username": "clerk",
                "password": "pw", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                "o_device": term.device}
        a = ask(svc, sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))
        before = svc.log_text().count(opened)
        self.restart(svc)
        self.assertTrue(svc.wait_log_count(opened, before + 1, 60),
                        (svc.log_tail(), term.output()[-3000:], open(term.record).read()[-3000:]))
        for n in range(4):
            self.crowd_as(CROWD + 10 + n, port, 3, "FAKE%d" % n)
        # The crowd fills the places and makes way for itself a while.
        self.assertTrue(svc.wait_log_count("Closed to make way", 6, 90), svc.log_tail(60))
        made_way = [line for line in svc.log_text().splitlines()
                    if "Closed to make way" in line and "'%s'" % Termsim.serial in line]
        self.assertEqual(made_way, [])
        a = ask(svc, sale)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LanePlaces(Bed):
    def setUp(self):
        super().setUp()
        self.skip_without_lan()
        self.net = self.lan(12)

    def lane_pairs(self, source, port, pairs, wait):
        """The answer's pairs to one request on the LAN from source ({} when
        none came within wait seconds)."""
        return self.lane(self.net, source, port, pairs, wait)[1] or {}

    def pos_of(self, uid, svc, cert, pairs, wait):
        try:
            return frame_pairs(ask_as_account(uid, svc.port, cert, pairs, timeout=wait))[1]
        except (AssertionError, subprocess.TimeoutExpired) as e:
            return {"failed": str(e)}

    def test_known_lanes_and_new_ones_are_served_while_eight_lan_addresses_hold_their_places(self):
        """Forty places: the clerk's lane on the LAN and a point of sale of
        another account pass a password check; eight LAN addresses keep every
        place they may with idle connections.  The lane and the other
        account's point of sale are served within 5 s, a LAN address new to
        the service within 15 s; and again after a restart, once the eight
        have taken their places anew."""
        svc = self.start(localonly="false", sharedsecret="lan-secret", max_conns=40, idle_conn_timeout=0)
        cert = self.cert_for_others(svc)
        lane, crowd, newcomers = self.net.addrs[0], self.net.addrs[1:9], self.net.addrs[9:]
        self.assertEqual(self.lane_pairs(lane, svc.port, SALE, 30).get("o_errorcode"), "SUCCESS",
                         svc.log_tail())
        self.assertEqual(self.pos_of(POS, svc, cert, SALE, 30).get("o_errorcode"), "SUCCESS", svc.log_tail())
        for source in crowd:
            self.on_lan(self.net, HOLDER, self.net.host, svc.port, source, 10, "redial")
        since = 0
        for round_, newcomer in enumerate(newcomers[:2]):
            # The eight hold all they may: each was refused past its share.
            deadline = time.time() + 60
            while time.time() < deadline and not all(
                    "(address %s: " % source in svc.log_text()[since:] for source in crowd):
                time.sleep(0.2)
            self.assertTrue(all("(address %s: " % source in svc.log_text()[since:] for source in crowd),
                            svc.log_tail())
            self.assertEqual(self.lane_pairs(lane, svc.port, SALE, 5).get("o_errorcode"), "SUCCESS",
                             (round_, svc.log_tail()))
            self.assertEqual(self.pos_of(POS, svc, cert, SALE, 5).get("o_errorcode"), "SUCCESS",
                             (round_, svc.log_tail()))
            self.assertEqual(self.lane_pairs(newcomer, svc.port, {"o_action": "ping"}, 15).get("verbiage"),
                             "PONG", (round_, svc.log_tail()))
            if round_ == 0:
                since = len(svc.log_text())
                self.restart(svc)


if __name__ == "__main__":
    main()
