"""Sales on termsim's RBA terminal reached over a serial pseudo-terminal
("SER:"): the card roads of the TCP suite, and a reboot that does not end
the line."""

import unittest

import test_rba_terminal as rba
from harness import main


@unittest.skipUnless(rba.HAVE_BINS, "ordanel, payment_server or termsim is not built")
class RbaSaleOverSerial(rba.RbaBed):
    mode = "ser"

    test_sale_roads = rba.RbaSaleOverIp.test_sale_roads

    def test_chip_sale_on_a_serial_line(self):
        term = self.termsim()
        a = self.sale(term, "7.00")
        self.assert_approved(a, term)
        self.assertTrue(term.received("33.04.0000"))
        # The reboot at the end of the first load does not end the line.
        a = self.request(term, "devicereboot")
        self.assertEqual(a.get("o_errorcode"), "SUCCESS", (a, self.svc.log_tail()))
        self.assert_approved(self.sale(term, "2.00"), term)


if __name__ == "__main__":
    main()
