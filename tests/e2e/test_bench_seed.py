"""A bench's next terminal holds what its last one held (terminals.Bench.keep):
each kind's seed, built from a stopped termsim's --state, is a profile that
gives a new termsim of the kind the same state.  Real termsim processes."""
import os
import shutil
import tempfile
import unittest

from harness import TERMSIM, Termsim
from terminals import KINDS

# What a terminal of each kind that keeps files and variables starts with.
HELD = {
    "pax": {"variables": {"Trailer": "LD1"}, "files": {"EMVCONF.XML": "<emv/>", "CAPK.INI": "[A0]\nK=1\n"}},
}


@unittest.skipUnless(os.path.exists(TERMSIM), "termsim is not built")
class BenchSeed(unittest.TestCase):
    def test_the_next_terminal_holds_what_the_last_one_held(self):
        for kind, profile in HELD.items():
            with self.subTest(kind=kind):
                dir = tempfile.mkdtemp(prefix="ordanel_e2e_seed_")
                try:
                    held = Termsim(dir, profile=profile, kind=KINDS[kind].sim).state()
                    for member in profile:
                        self.assertEqual(held.get(member), profile[member], held)
                    seed = KINDS[kind].seed(held)
                    next_dir = os.path.join(dir, "next")
                    os.makedirs(next_dir)
                    self.assertEqual(Termsim(next_dir, profile=seed, kind=KINDS[kind].sim).state(), held)
                finally:
                    shutil.rmtree(dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
