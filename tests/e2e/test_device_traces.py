"""Device link traces keep card data and typed digits out of every file.

A real ordanel that logs its devices at level IO as well ("logging/device"
= "file|io"), a payment server, and termsim's NEO, Spectrum Pro and Augusta
readers: after a sale on each (and, on the Spectrum Pro, digits the customer
types on its PIN pad), the device logs hold the link traces, and no file the
service wrote holds the card's number (as text, or in hex as BCD or ASCII)
or the typed digits.  The terminals' own records are theirs, not the
service's, and are not searched."""

import os
import shutil
import tempfile
import unittest

import harness
from harness import BIN, PS_BIN, TERMSIM, Ordanel, PaymentServer, Termsim, env_set, main
from terminals import KINDS, link_terminal, test_links
from test_flows_quorvan import ask

HAVE_BINS = all(os.path.exists(p) for p in (BIN, PS_BIN, TERMSIM))

# The card numbers termsim's readers give, and the digits the customer types.
NGA_PAN = "4111111111111111"
NEO_PAN = "4761739001010010"
TYPED = "8675309"
# The NEO card's expiry, and how it stands in its tracks: after the account
# number in the chip's track 2 equivalent (BCD, service code 201), and on a
# stripe.
NEO_EXP = "3107"
NEO_TRACKS = ["D3 10 72 01", "=" + NEO_EXP + "1"]


def scenario_of(kind):
    """The payment server's scenario for the kind's readers."""
    saved = dict(harness.SERVER_DEFAULTS)
    harness.SERVER_DEFAULTS.clear()
    harness.SERVER_DEFAULTS.update(KINDS[kind].server)
    try:
        return harness.with_server_defaults(None)
    finally:
        harness.SERVER_DEFAULTS.clear()
        harness.SERVER_DEFAULTS.update(saved)


def forms(digits):
    """The ways a digit string can stand in a log: as text, as ASCII in hex
    (with and without spaces between the bytes) and as BCD in hex with
    spaces (an odd count padded with F; without spaces BCD reads as the
    text)."""
    ascii_hex = ["%02X" % ord(c) for c in digits]
    bcd = digits + ("F" if len(digits) % 2 else "")
    return {digits, "".join(ascii_hex), " ".join(ascii_hex), " ".join(bcd[i:i + 2] for i in range(0, len(bcd), 2))}


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class TracesKeepSecretsOut(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_traces_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def run_kind(self, kind, reader, secrets):
        """A service and payment server for the kind; reader(dir) starts its
        terminal and answers it with its o_device; a sale on it, then (for
        the Spectrum Pro) a phone number typed on the PIN pad.  Answers
        every file the service wrote, as bytes, once it stopped."""
        ps = PaymentServer(self.dir, log=True, scenario=scenario_of(kind))
        self.addCleanup(ps.stop)
        term, device = reader(self.dir)
        self.addCleanup(term.stop)
        svc_dir = tempfile.mkdtemp(dir=self.dir)
        with env_set({"ORDANEL_TEST_LINKS": test_links()}):
            svc = Ordanel(dir=svc_dir, sections={"payment_server": {"host": "127.0.0.1", "port": ps.port},
                                                 "standin": {"enabled": "no"},
                                                 "logging": {"device": "file|io"}})
        try:
            base = {"o_device": device, "o_devicetype": KINDS[kind].devicetype, "username": "clerk",
                    "password": "pw", "o_flags": "delayresponse"}
            a = ask(svc, dict(base, o_action="txnrequest", action="sale", amount="12.34"))
            self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), (a, svc.log_tail(40)))
            if kind == "spectrum_pro":
                b = ask(svc, dict(base, o_action="reqinput", o_inputtype="phonenum"))
                self.assertEqual((b.get("o_errorcode"), b.get("o_input")), ("SUCCESS", TYPED),
                                 (b, svc.log_tail(40)))
        finally:
            svc.close(remove=False)
        written = {}
        for root, _, names in os.walk(svc_dir):
            for name in names:
                with open(os.path.join(root, name), "rb") as f:
                    written[os.path.join(root, name)] = f.read()
        traces = [p for p, b in written.items() if os.sep + "device" + os.sep in p and b"READ:" in b]
        self.assertTrue(traces, "no device log holds a link trace: " + ", ".join(sorted(written)))
        for path, data in written.items():
            text = data.decode("latin-1").upper()
            for secret in secrets:
                for form in forms(secret) if secret.isdigit() else {secret}:
                    self.assertFalse(form in text, "%s holds %r" % (path, form))

    def test_neo_sale(self):
        def reader(d):
            t = Termsim(d, "ip", dict(KINDS["neo"].profile, cards=[{"kind": "chip", "exp": NEO_EXP}]), kind="neo")
            return t, link_terminal("HID:", "trace-neo", t.first)
        self.run_kind("neo", reader, [NEO_PAN] + NEO_TRACKS)

    def test_spectrum_pro_sale_and_typed_digits(self):
        def reader(d):
            t = Termsim(d, "ser", {"input": TYPED}, kind="spectrum_pro")
            return t, t.device
        self.run_kind("spectrum_pro", reader, [NGA_PAN, TYPED])

    def test_augusta_sale(self):
        def reader(d):
            t = Termsim(d, "ip", dict(KINDS["augusta"].profile), kind="augusta")
            return t, link_terminal("HID:", "trace-augusta", t.first, KINDS["augusta"].link_members)
        self.run_kind("augusta", reader, [NGA_PAN])


if __name__ == "__main__":
    main()
