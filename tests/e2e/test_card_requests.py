"""The cardrequest action end to end: a real ordanel reading a card on the
terminal Q_TERMINAL names (see terminals.py) without paying, typing it
against the BIN ranges, and answering with the card data only for a card
that is not a payment card.  A real payment_server checks the password and
gives the merchant's settings."""

import os
import shutil
import tempfile
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, env_set, main
from terminals import FAKE, HAVE_TERMINAL, LOYALTY_TRACK, TERMINAL, Bench, Card, Scenario, needs
from test_flows_quorvan import ask

HAVE_BINS = os.path.exists(BIN) and os.path.exists(PS_BIN) and HAVE_TERMINAL

# A card reader with a display: chip, tap and swipe.
BASE = 0x1 | 0x2 | 0x4 | 0x40000


def start(dir, scripts, ps, ordanel_keys, standin=None):
    with env_set({"ORDANEL_FAKE_TERMINALS": scripts}):
        sections = {"payment_server": {"host": "127.0.0.1", "port": ps.port},
                    "standin": standin or {"enabled": "no"}}
        if ordanel_keys:
            sections["ordanel"] = ordanel_keys
        return Ordanel(dir=dir, sections=sections)


@unittest.skipUnless(HAVE_BINS, "ordanel, payment_server or termsim is not built")
class CardRequests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_cardreq_")
        cls.bench = Bench(cls.dir)
        cls.ps = PaymentServer(cls.dir, log=True)
        cls.svc = None

    @classmethod
    def tearDownClass(cls):
        cls.bench.close()
        if cls.svc is not None:
            cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def tearDown(self):
        if type(self).svc is not None:
            type(self).svc.close(remove=False)
            type(self).svc = None

    def serve(self, **ordanel_keys):
        sub = tempfile.mkdtemp(dir=self.dir)
        type(self).svc = start(sub, self.bench.scripts, self.ps, ordanel_keys)

    def terminal(self, name, card=None, clear=False, profile=None, **step):
        """A terminal whose customer brings card (or, fake only, whose read
        plays step); clear: one that does not encrypt card data (a kind
        with clear_reads); profile: more termsim profile members."""
        fake = {"capabilities": str(BASE)}
        if card is None:
            fake["QD_dev_nonfinancial_swipe"] = [step]
        profile = dict(TERMINAL.clear_reads if clear else {}, **(profile or {}))
        t = self.bench.terminal(name, Scenario(*[c for c in (card,) if c], reads="QD_dev_nonfinancial_swipe",
                                               fake=fake, profile=profile or None))
        self.addCleanup(t.close)
        return t

    def cardrequest(self, term):
        return ask(self.svc, dict(term.pairs(), o_action="cardrequest", username="clerk", password="pw",
                                  o_flags="delayresponse"))

    def assertAnswer(self, a, code, verbiage, term=None):
        self.assertEqual((a.get("o_errorcode"), a.get("verbiage")), (code, verbiage),
                         (a, term.tail() if term else ""))

    def test_not_enabled_without_the_setting(self):
        self.serve()
        term = self.terminal("off", Card("loyalty"))
        self.assertAnswer(self.cardrequest(term), "INVALID_PARAM", "request not enabled")
        self.assertEqual(term.card_reads(), 0)

    @needs("cardread")
    def test_card_request_answers(self):
        self.serve(unsupportedcard="cardreq")
        if TERMINAL.clear_reads is not None:
            self.clear_stripes()
        if FAKE:
            # Only a script makes a read fail.
            bad = self.terminal("badread", result="BADREAD")
            self.assertAnswer(self.cardrequest(bad), "BAD_READ", "Bad read")
        if FAKE or TERMINAL.encrypted_profile is not None:
            # A stripe that comes encrypted only: nothing to give back.
            nodata = self.terminal("encrypted", data={"e_trackdata": "00112233"}) if FAKE else \
                self.terminal("encrypted", Card("loyalty"), profile=TERMINAL.encrypted_profile)
            self.assertAnswer(self.cardrequest(nodata), "CARD_NOT_SUPPORTED", "Missing unencrypted trackdata",
                              nodata)

    def clear_stripes(self):
        """The card data of a stripe read in the clear go back for a card
        that is not a payment card only."""
        # A terminal that leaves stripes in the clear (a UPP one encrypts them).
        loyalty = self.terminal("loyalty", Card("loyalty"), clear=True)
        a = self.cardrequest(loyalty)
        self.assertAnswer(a, "NONFINANCIAL", "non-financial data returned", loyalty)
        if FAKE:
            self.assertEqual(a.get("trackdata"), LOYALTY_TRACK)
        else:
            # The terminal's own stripe of the same card.
            self.assertIn(";7777770000000001=9912", a.get("trackdata", ""), a)
        self.assertEqual(loyalty.card_reads(), 1, loyalty.tail())
        # A card request charges nothing: no approval, no decline, and for a
        # card read as asked no text at all.
        self.assertFalse(loyalty.approval_shown(), loyalty.tail(20))
        self.assertEqual(loyalty.shown(), [], loyalty.tail(20))

        visa = self.terminal("visa", Card("swipe"), clear=True)
        b = self.cardrequest(visa)
        self.assertAnswer(b, "CARD_NOT_SUPPORTED", "financial card", visa)
        self.assertNotIn("trackdata", b, "a payment card's data never goes back")
        self.assertFalse(visa.approval_shown(), visa.tail(20))
        self.assertEqual(visa.shown(), ["CARD NOT SUPPORTED"], visa.tail(20))


if __name__ == "__main__":
    main()
