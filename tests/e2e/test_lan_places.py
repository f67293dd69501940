"""Machines of the shop's LAN against root's ordanel: a few hosts that open
connection after connection do not keep the merchant's terminal off the
device server or the merchant's lanes off the request port, and a PROXY
header is believed only from a relay the settings name.

The LAN is a second network namespace (lan.py) with several addresses, each
a machine of its own to the service.  The deny list's connection count is
off (deny_list/max_connect = 0), as a shop with many terminals may set it:
the places themselves must hold."""

import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, Termsim, free_port, main
from peers import HOLDER, RBA_CROWD, PeersBed
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class LanPlaces(PeersBed, unittest.TestCase):
    def setUp(self):
        self.skip_without_lan()
        self.start_bed("ordanel_lan_")

    # ---- the device server ----

    def sale(self, svc, term):
        a = ask(svc, {"o_action": "txnrequest", "action": "sale", "amount": "4.00", "username": "clerk",
                      "password": "pw", "o_flags": "delayresponse", "o_devicetype": "ingenico_rba",
                      "o_device": term.device})
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(60)))

    def terminal(self, lan, port):
        # The LAN's first address is its hosts' own when they pick none.
        term = Termsim(self.dir, "connect", port=port, host=lan.host, prefix=lan.command())
        self.addCleanup(term.stop)
        return term

    def test_the_merchants_terminal_gets_a_place_among_made_up_terminals(self):
        """Four LAN addresses open 250 connections each, every one an RBA
        terminal with a made-up serial number; the merchant's terminal, at a
        fifth address, connects in and sells: named in the settings under the
        default limit, or known for having served here under a limit the
        crowd fills."""
        cases = (("named", {"terminals": Termsim.serial}, 0), ("served", {"max_conns": "8"}, 8))
        for name, settings, limit in cases:
            with self.subTest(name):
                lan = self.lan(5)
                port = free_port()
                svc = self.start({"device_server": dict(settings, ipserver="ingenico_rba:%d" % port)})
                self.assertTrue(svc.wait_log("Started IP device server on port %d" % port), svc.log_tail())
                opened = "Device opened: Serial number '%s'" % Termsim.serial
                if name == "served":
                    term = self.terminal(lan, port)
                    self.assertTrue(svc.wait_log(opened, 60), svc.log_tail())
                    self.sale(svc, term)
                    term.stop()
                    # Each of its connections has closed.
                    self.assertTrue(svc.wait_log_count("s): serial number '%s'" % Termsim.serial,
                                                       svc.log_text().count(opened), 30), svc.log_tail())
                for n, source in enumerate(lan.addrs[1:]):
                    self.on_lan(lan, RBA_CROWD, lan.host, port, source, 250, "FAKE%d" % n, "once")
                # The crowd is identified (those it holds), so every place it
                # may take is taken.
                if limit:
                    self.assertTrue(svc.wait_log_count("Device opened: Serial number 'FAKE", limit, 120),
                                    svc.log_tail())
                # (A terminal that served may have been identified more than
                # once: its first sale may reboot it.)
                before = svc.log_text().count(opened)
                term = self.terminal(lan, port)
                self.assertTrue(svc.wait_log_count(opened, before + 1, 90), svc.log_tail(60))
                self.sale(svc, term)
                term.stop()
                self.end_procs()
                svc.close()

    # ---- the request port ----

    def test_a_lane_that_authenticated_keeps_a_place(self):
        """With ordanel/max_conns 40, nine LAN addresses hold all they may;
        the lane whose clerk's credentials passed earlier is still served,
        and so is a LAN address new to the service: the address holding most
        makes way for it."""
        lan = self.lan(11)
        svc = self.start({}, localonly="false", sharedsecret="lan-secret", max_conns=40, idle_conn_timeout=0)
        sale = {"o_action": "passthrough", "action": "sale", "amount": "1.00", "username": "clerk",
                "password": "pw"}
        lane, newcomer, crowd = lan.addrs[0], lan.addrs[1], lan.addrs[2:]
        first = self.lane(lan, lane, svc.port, sale)[1]
        self.assertEqual((first or {}).get("o_errorcode"), "SUCCESS", (first, svc.log_tail()))
        held = [int(self.on_lan(lan, HOLDER, lan.host, svc.port, source, 10, "settle")[1][0]) for source in crowd]
        # One address holds a tenth of the port at most (an address that
        # came later took the places of those holding most, whose counts
        # here were read before); those that never authenticated leave the
        # lanes' reserve (the lane is served below).
        self.assertLessEqual(max(held), 4, (held, svc.log_tail()))
        self.assertIn("Exceeds the connections", svc.log_text())
        for _ in range(3):
            again = self.lane(lan, lane, svc.port, sale)[1]
            self.assertEqual((again or {}).get("o_errorcode"), "SUCCESS", (again, svc.log_tail()))
        got = self.lane(lan, newcomer, svc.port, {"o_action": "ping"})[1]
        self.assertEqual((got or {}).get("verbiage"), "PONG", svc.log_tail())
        self.assertTrue(svc.wait_log("(MAKE WAY DISCONNECT)"), svc.log_tail())
        # Root's point of sale is served too.
        self.assertEqual(svc.ask({"o_action": "ping"}).get("verbiage"), "PONG", svc.log_tail())

    # ---- PROXY headers ----

    def test_a_proxy_header_is_believed_only_from_a_named_relay(self):
        """A PROXY port: a LAN host that the settings do not name as a relay
        claims to relay 127.0.0.1 (on every allow list): its connection is
        refused, whatever it claims.  The named relay's header is believed."""
        lan = self.lan(2)
        relay, other = lan.addrs
        svc = self.start({}, localonly="false", proxy_relays=relay)
        port = svc.proxy_port

        def header(src):
            return ("PROXY TCP4 %s %s 40000 %d\r\n" % (src, lan.host, port)).encode()
        self.assertIsNone(self.lane(lan, other, port, {"o_action": "ping"}, before=header("127.0.0.1"))[1],
                          svc.log_tail())
        self.assertTrue(svc.wait_log("(PROXY REFUSED) %s:" % other), svc.log_tail())
        self.assertIsNone(self.lane(lan, other, port, {"o_action": "ping"}, before=header("10.9.9.9"))[1],
                          svc.log_tail())
        # The named relay's client is the one it names.
        got = self.lane(lan, relay, port, {"o_action": "ping"}, before=header("10.9.9.9"))[1]
        self.assertEqual((got or {}).get("verbiage"), "PONG", svc.log_tail())
        self.assertTrue(svc.wait_log("10.9.9.9:40000 PROXIED through %s:" % relay), svc.log_tail())


if __name__ == "__main__":
    main()
