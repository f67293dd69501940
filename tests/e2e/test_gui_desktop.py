"""The operator dialog on a desktop: a real ordanel on a private X server with
a window manager (run under tests/support/xsession), beside another window
that stands for the point-of-sale program the operator works in.  What is
in front and active is read with xdotool, as the window manager sees it;
screenshots come from the X server and go to ORDANEL_SHOTS_DIR (or
screenshots/ in the build folder) as gui-desktop-<what>.png."""

import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BIN, PS_BIN, Ordanel, PaymentServer, main, shared_keys
from terminals import Bench
from test_flows_quorvan import ask

POS_TITLE = "Point of Sale"


def shots_dir():
    env = os.environ.get("ORDANEL_SHOTS_DIR")
    if env:
        return env
    return os.path.join(os.environ.get("Q_BIN_DIR", os.path.dirname(BIN)), os.pardir, "screenshots")


def xdo(*args):
    """xdotool's output lines; none when it found nothing (exit code 1)."""
    run = subprocess.run(["xdotool"] + [str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, timeout=30)
    return run.stdout.split() if run.returncode == 0 else []


def active_window():
    got = xdo("getactivewindow")
    return int(got[0]) if got else None


def window_name(wid):
    run = subprocess.run(["xdotool", "getwindowname", str(wid)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         text=True, timeout=30)
    return run.stdout.strip() if run.returncode == 0 else None


def visible_windows(pid):
    """The mapped windows of a process (Qt names its windows' _NET_WM_PID)."""
    return [int(w) for w in xdo("search", "--onlyvisible", "--pid", pid)]


def until(check, what, seconds=30, poll=0.02):
    deadline = time.time() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(poll)


def screenshot(name):
    """The whole X screen as the operator sees it; fails on a picture of one colour."""
    os.makedirs(shots_dir(), exist_ok=True)
    path = os.path.join(shots_dir(), "gui-desktop-%s.png" % name)
    subprocess.run(["import", "-window", "root", path], check=True, timeout=60)
    colours = subprocess.run(["identify", "-format", "%k", path], stdout=subprocess.PIPE, text=True, check=True,
                             timeout=60).stdout.strip()
    assert int(colours) > 1, "%s holds a single colour" % path
    return path


@unittest.skipUnless(os.environ.get("DISPLAY") and shutil.which("xdotool"), "needs an X server (tests/support/xsession)")
@unittest.skipUnless(os.path.exists(BIN) and os.path.exists(PS_BIN), "ordanel or payment_server is not built")
class Desktop(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_gui_desktop_")
        self.saved = os.environ.pop("ORDANEL_FAKE_GUI", None)
        self.procs = []
        self.pos = self.point_of_sale()

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if self.saved is not None:
            os.environ["ORDANEL_FAKE_GUI"] = self.saved
        shutil.rmtree(self.dir, ignore_errors=True)

    def point_of_sale(self):
        """Another program's window, in front and active."""
        p = subprocess.Popen(["xmessage", "-title", POS_TITLE, "-geometry", "+40+40",
                              "The point-of-sale program, where the operator works"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        # xmessage names no _NET_WM_PID: found by its title.
        wid = int(until(lambda: xdo("search", "--onlyvisible", "--name", "^%s$" % POS_TITLE),
                        "the point-of-sale window")[0])
        subprocess.run(["xdotool", "windowactivate", "--sync", str(wid)], check=True, timeout=30)
        until(lambda: active_window() == wid, "the point-of-sale window to be active")
        return wid

    def test_an_idle_service_leaves_the_desktop_alone(self):
        svc = Ordanel(dir=self.dir, platform=None)
        try:
            # A few looks over a second: the dialog would have pulled itself
            # in front within a few of its 20 ms rounds.
            for _ in range(5):
                self.assertEqual(active_window(), self.pos, window_name(active_window()))
                self.assertEqual(visible_windows(svc.proc.pid), [])
                self.assertEqual(xdo("search", "--onlyvisible", "--name", "^Ordanel$"), [])
                time.sleep(0.2)
            self.assertIsNone(svc.proc.poll(), svc.output())
        finally:
            svc.close(remove=False)

    def test_a_keyed_entry_takes_the_front_and_the_keys_then_gives_them_back(self):
        ps = PaymentServer(self.dir, log=True)
        bench = Bench(self.dir, kind="fake")
        svc = None
        try:
            svc = bench.service(dir=tempfile.mkdtemp(dir=self.dir), platform=None,
                                sections={"payment_server": {"host": "127.0.0.1", "port": ps.port},
                                          "standin": {"enabled": "no"}})
            box = {}
            sale = threading.Thread(target=lambda: box.update(a=ask(svc, {
                "o_action": "txnrequest", "action": "sale", "username": "clerk", "password": "pw",
                "amount": "1.00", "o_flags": "GUIONLY|KEY", "o_id": "keyed"})))
            sale.start()
            pid = svc.proc.pid
            dialog = until(lambda: [w for w in visible_windows(pid)
                                    if window_name(w) == "Enter Card Information..."], "the keyed page")[0]
            until(lambda: active_window() == dialog, "the dialog to be the active window", seconds=10)

            # Keys typed now go where the window manager sends them: the card number field.
            subprocess.run(["xdotool", "type", "--delay", "15", "4111111111111111"], check=True, timeout=60)
            subprocess.run(["xdotool", "key", "Tab"], check=True, timeout=30)
            subprocess.run(["xdotool", "type", "--delay", "15", "1230"], check=True, timeout=60)
            screenshot("keyed")
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)
            sale.join(60)
            a = box.get("a", {})
            self.assertEqual((a.get("o_errorcode"), a.get("code")), ("SUCCESS", "AUTH"), a)
            sales = ps.requests("sale")
            self.assertEqual(len(sales), 1, sales)
            # The payment server's record masks the number: its length and
            # last digits show the sixteen typed digits reached the card field.
            self.assertEqual((sales[0]["request"].get("account"), sales[0]["request"].get("expdate")),
                             ("*" * 12 + "1111", "1230"), sales[0])

            # The transaction is over: the dialog goes, and the operator's
            # program has the front again.
            until(lambda: visible_windows(pid) == [], "the dialog to go")
            until(lambda: active_window() == self.pos, "the point-of-sale window to be active again")
        finally:
            bench.close()
            if svc is not None:
                svc.close(remove=False)
            ps.stop()

    def test_a_failed_start_shows_its_error_in_front(self):
        # A certificate without its key: the service cannot start.
        shutil.copy(shared_keys()[0], os.path.join(self.dir, "server.cert"))
        svc = Ordanel(dir=self.dir, platform=None, silent=False, wait=False)
        try:
            pid = svc.proc.pid
            error = until(lambda: [w for w in visible_windows(pid) if window_name(w) == "ERROR"], "the error box")[0]
            until(lambda: active_window() == error, "the error box to be the active window", seconds=10)
            # Nothing of the service's stands beside it, and it takes the
            # front back from the operator's program until it is closed.
            self.assertEqual(visible_windows(pid), [error])
            subprocess.run(["xdotool", "windowactivate", str(self.pos)], check=True, timeout=30)
            until(lambda: active_window() == error, "the error box to be active again", seconds=10)
            screenshot("startup-error")
            subprocess.run(["xdotool", "key", "Return"], check=True, timeout=30)
            self.assertEqual(svc.proc.wait(60), 2, svc.output())
            self.assertIn("Cannot start: Both ssl cert and ssl key must exist", svc.log_text())
        finally:
            svc.close(remove=False)


if __name__ == "__main__":
    main()
