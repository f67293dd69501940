"""More of the card sale end to end, through the real ordanel, payment_server,
fake terminal and SQLite file: the chip sale read, sent and completed."""

import os
import shutil
import tempfile
import unittest

from harness import PaymentServer, main
from test_card_requests import start
import test_sale
from test_sale import HAVE_BINS

# A Visa chip read whose data carry the track 2 equivalent (tag 57), as a
# real kernel's first data set does.
CHIP_ICC = ("4F07A0000000031010" "9F34031E0300" "57124761730000000011D2712201000000000000"
            "5A0847617300000000115F2403271231" "9F2701809F26081234567890ABCDEF")


@unittest.skipUnless(HAVE_BINS, "ordanel or payment_server is not built")
class ChipSale(unittest.TestCase):
    terminal = test_sale.Sale.terminal
    calls = test_sale.Sale.calls
    sale = test_sale.Sale.sale
    sales_sent = test_sale.Sale.sales_sent

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_salemore_")
        cls.scripts = os.path.join(cls.dir, "terminals")
        os.mkdir(cls.scripts)
        cls.ps = PaymentServer(cls.dir, log=True)
        cls.svc = start(tempfile.mkdtemp(dir=cls.dir), cls.scripts, cls.ps, {})

    @classmethod
    def tearDownClass(cls):
        cls.svc.close(remove=False)
        cls.ps.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_chip_sale_continues_and_completes(self):
        name = self.terminal("chip", {"QD_dev_payment_start": [{"data": {"card": "chip", "icc": CHIP_ICC}}]})
        before = len(self.ps.requests("sale"))
        a = self.sale(name, "12.34")
        self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
        sent = self.sales_sent(before)
        self.assertEqual(len(sent), 1, sent)
        self.assertTrue(sent[0].get("icc"), sent[0])
        self.assertEqual(len(self.calls(name, "QD_dev_payment_continue")), 1)
        done = [r["request"] for r in self.ps.requests("emvcomplete")]
        self.assertEqual([d.get("ttid") for d in done], [a["ttid"]], done)
        self.assertTrue(done[0].get("icc"), done)


if __name__ == "__main__":
    main()
