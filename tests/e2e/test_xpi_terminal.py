"""The road of an XPI terminal: a real ordanel and payment_server, and
termsim's XPI terminal over TCP (and a serial line).  The terminal's
identity, the first sale that uploads its CA key files and stores the load
id, a second sale that loads nothing, the cards a customer brings, and the
device server that takes no XPI terminal connecting in."""

import hashlib
import os
import unittest

from harness import BIN, PS_BIN, TERMSIM, Ordanel, free_port, main, shared_keys
from terminals import Road, _tlv_items, XPI_KIND

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))


def d50_files(term):
    """The files the host uploaded, put together from its D50 requests:
    {name: (bytes, digest of the last piece)}."""
    files = {}
    for m in term.received("D50"):
        data = m[3:].encode("latin-1")
        items = dict(_tlv_items(data[2:]))
        name = items["DFE001"].decode("latin-1")
        if items["DFE002"] == b"\x01":
            files[name] = [b"", b""]
        files[name][0] += items["DFE006"]
        files[name][1] = items.get("DFE003", files[name][1])
    return {k: tuple(v) for k, v in files.items()}


def index_of(received, prefix):
    at = [i for i, m in enumerate(received) if m.startswith(prefix)]
    return at[0] if at else -1


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class XpiRoad(Road):
    prefix = "ordanel_xpi_"
    kind = "xpi"

    def test_deviceinfo_names_the_terminal(self):
        # Over TCP, TLS and a serial line.
        for mode, tls in (("ip", None), ("ip", shared_keys()[:2]), ("ser", None)):
            with self.subTest(mode=mode, tls=tls is not None):
                term = self.terminal(mode=mode, tls=tls)
                a = self.request("deviceinfo", term)
                got = {k: a.get(k) for k in ("device_manuf", "device_app", "device_model", "serialnum")}
                self.assertEqual(got, {"device_manuf": "Verifone", "device_app": "XPI", "device_model": "v400c",
                                       "serialnum": "123-456-789"}, (a, self.svc.log_tail(30)))

    def test_first_sale_loads_and_the_second_does_not(self):
        term = self.terminal()
        a = self.sale(term)
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, self.svc.log_tail(40)))
        self.assertEqual(XPI_KIND.loads(term), 1)
        # Both key files, each whole as its digest says, and nothing else.
        files = d50_files(term)
        self.assertEqual(sorted(files), ["flash/CAPKDATA.INI", "flash/CTLSCAPKDATA.INI"], files.keys())
        for name, (text, digest) in files.items():
            self.assertEqual(hashlib.sha1(text).digest(), digest, name)
            self.assertTrue(text.startswith(b"[CAPUBLICKEYS]\r\n"), text[:40])

        # The amount prompt, the card entry with its amount, both passes.
        got = term.received()
        d30, c30, c32, c34 = (index_of(got, p) for p in ("D30", "C30", "C32", "C34"))
        self.assertTrue(0 <= d30 < c30 < c32 < c34, [m[:3] for m in got])
        self.assertIn("$12.34", got[d30])
        self.assertIn(b"\xc1\x02\x04\xd2", got[c30].encode("latin-1"))
        c34_data = got[c34][3:].encode("latin-1")
        self.assertEqual(c34_data[2:5], b"\xc1\x01\x00", c34_data.hex())

        b = self.sale(term, amount="5.00")
        self.assertEqual((b.get("o_errorcode"), b.get("code")), ("SUCCESS", "AUTH"), (b, self.svc.log_tail(40)))
        self.assertEqual(XPI_KIND.loads(term), 1)
        # The terminal keeps the files as sent and the load id it was given.
        state = term.state()
        self.assertEqual(state["files"]["flash/CAPKDATA.INI"].encode("latin-1"), files["flash/CAPKDATA.INI"][0])
        self.assertTrue(XPI_KIND.held_loadid(state).startswith("72890"), state.get("params"))

    def test_card_roads(self):
        """Each card on a terminal: what the sale answers, what it was asked."""
        cases = [
            ("tap", {"kind": "tap"}, "AUTH", ("C30",), ()),
            # A stripe read at the chip prompt.
            ("swipe", {"kind": "swipe", "pan": "4111111111111111", "exp": "2712"}, "AUTH", ("C30",), ()),
            ("pin", {"kind": "chip", "cvm": "pin"}, "AUTH", ("C30", "C32"), ()),
            ("declined", {"kind": "chip", "outcome": "D"}, None, ("C30", "C32"), ()),
            ("cancel", {"kind": "cancel"}, None, ("C30",), ("C32",)),
        ]
        for name, card, code, sent, not_sent in cases:
            with self.subTest(name):
                term = self.terminal({"cards": [card]})
                a = self.sale(term, amount="3.00")
                got = term.received()
                heads = [m[:3] for m in got]
                if code is not None:
                    self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", code), (a, heads))
                else:
                    self.assertNotEqual(a.get("code"), "AUTH", (a, heads))
                for c in sent:
                    self.assertIn(c, heads, (a, heads))
                for c in not_sent:
                    self.assertNotIn(c, heads, (a, heads))
                if name == "cancel":
                    # The terminal is sent back to its idle screen.
                    self.assertIn("S00", heads[index_of(got, "C30"):], heads)

    def test_device_server_takes_no_xpi_terminal(self):
        port = free_port()
        o = Ordanel(wait=False, sections={"device_server": {"ipserver": "xpi:%d" % port}})
        try:
            self.assertEqual(o.wait_exit(60), 2)
            self.assertIn("xpi does not support IP Client connections", o.log_text())
        finally:
            o.close()


if __name__ == "__main__":
    main()
