"""The ports the black-box tests pick are claimed in one file shared by the
tests running side by side (harness.free_port): a port one process holds is
never given to another, and the file goes with the last process that used it.

Each process here is a real Python process with the harness, in a temporary
folder of its own (TMPDIR), so the file of the run around it is not touched.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# A process that takes a port (or the one named on its command line), prints
# it, and holds it until its input ends.  With "late", it opens the file
# first and claims once told to, as a process does whose claim comes just
# after another removed the file.
HOLDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import harness
if "late" in sys.argv:
    harness._port_claims = open(harness.PORT_CLAIMS, "a+b")
    print("opened", flush=True)
    sys.stdin.readline()
if len(sys.argv) > 2 and sys.argv[2].isdigit():
    print(harness._claim_port(int(sys.argv[2])), flush=True)
else:
    print(harness.free_port(), flush=True)
sys.stdin.read()
"""


class PortClaims(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_e2e_ports_")
        self.env = dict(os.environ, TMPDIR=self.dir)
        self.file = os.path.join(self.dir, "ordanel-e2e-ports.lock")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            p.kill()
            p.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, *args):
        p = subprocess.Popen([sys.executable, "-c", HOLDER, HERE] + [str(a) for a in args], env=self.env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        return p, p.stdout.readline().strip()

    def end(self, p):
        p.stdin.close()
        self.assertEqual(p.wait(timeout=30), 0)
        self.procs.remove(p)

    def test_held_ports_are_not_given_twice_and_the_file_goes_with_the_last(self):
        a, port = self.start()
        self.assertTrue(port.isdigit(), port)
        b, got = self.start(port)
        self.assertEqual(got, "False")
        self.end(b)
        # b ended while a holds a port: the file stays, and so does a's claim.
        self.assertTrue(os.path.exists(self.file))
        c, got = self.start(port)
        self.assertEqual(got, "False")
        self.end(c)
        self.end(a)
        self.assertFalse(os.path.exists(self.file))

    def test_a_claim_in_a_removed_file_is_made_again(self):
        late, said = self.start(20000, "late")
        self.assertEqual(said, "opened")
        # The last user of the file ends and removes it.
        a, _ = self.start()
        self.end(a)
        self.assertFalse(os.path.exists(self.file))
        late.stdin.write("\n")
        late.stdin.flush()
        self.assertEqual(late.stdout.readline().strip(), "True")
        b, got = self.start(20000)
        self.assertEqual(got, "False")
        self.end(b)
        self.end(late)
        self.assertFalse(os.path.exists(self.file))


if __name__ == "__main__":
    unittest.main(verbosity=2)
