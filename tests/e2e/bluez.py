"""The simulated BlueZ (sim/bluez/bluez_sim.py) on a private dbus-daemon,
for the black-box tests that reach terminals over Bluetooth."""

import ctypes
import json
import os
import re
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "..", "sim", "bluez", "bluez_sim.py")
HOLDER = os.path.join(HERE, "..", "..", "sim", "bluez", "hold_profile.py")
SYSTEM_PYTHON = "/usr/bin/python3"  # the one with Debian's D-Bus bindings
HAVE_BLUEZ_SIM = all(os.path.exists(p) for p in (SYSTEM_PYTHON, "/usr/bin/dbus-daemon"))


def _die_with_parent():
    """In a child before exec: it ends when this test process does, even
    when a time-out kills the test without a clean-up."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM


class SimBluez:
    """A dbus-daemon of its own with the simulated BlueZ on it."""

    def __init__(self, dir, config):
        self.daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + dir],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=_die_with_parent)
        self.address = self.daemon.stdout.readline().strip()
        self.config = os.path.join(dir, "bluez.json")
        self.base = config
        self.sim = None
        self.restart()

    def restart(self, **changes):
        """Started (again, after kill(): a new daemon on the same bus, from
        the same config, that knows none of its clients' profiles); changes
        replace top-level keys of the config for this start only."""
        self.kill()
        with open(self.config, "w") as f:
            json.dump(dict(self.base, **changes), f)
        self.sim = subprocess.Popen([SYSTEM_PYTHON, SIM, "--bus", self.address, "--config", self.config],
                                    stdout=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
        ready = self.sim.stdout.readline().strip()
        if ready != "ready":
            self.stop()
            raise RuntimeError("the simulated BlueZ did not start")

    def kill(self):
        """Killed, as bluetoothd crashing: it releases nothing."""
        if self.sim is not None and self.sim.poll() is None:
            self.sim.kill()
            self.sim.wait(10)

    def log(self):
        """What it was asked, one call a line."""
        return [l for l in re.split(r"\s{2,}", self.control("Log")) if l.strip() not in ("", "array [", "]")]

    def control(self, method, *args):
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply=literal", "--dest=org.bluez",
                              "/", "org.ordanel.BluezSim." + method] + ["string:" + a for a in args],
                             capture_output=True, text=True, timeout=10)
        return out.stdout

    def known(self, address):
        """Whether BlueZ has an object for the device now."""
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.bluez", "/",
                              "org.freedesktop.DBus.ObjectManager.GetManagedObjects"],
                             capture_output=True, text=True, timeout=10)
        return "/dev_" + address.upper().replace(":", "_") in out.stdout

    def connected(self, address):
        """Whether BlueZ says the device is connected now."""
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply=literal", "--dest=org.bluez",
                              "/org/bluez/hci0/dev_" + address.upper().replace(":", "_"),
                              "org.freedesktop.DBus.Properties.Get", "string:org.bluez.Device1",
                              "string:Connected"], capture_output=True, text=True, timeout=10)
        return out.stdout.split()[-1:] == ["true"]

    def stop(self):
        for p in (self.sim, self.daemon):
            if p is not None:
                p.terminate()
                p.wait(10)

    def add(self, device):
        """One more device (an entry of the config's "devices")."""
        self.control("AddDevice", json.dumps(device))


class ProfileHolder:
    """Another program on the bus that registered a profile for a UUID
    with the simulated BlueZ, and keeps it until stopped."""

    def __init__(self, address, uuid):
        self.proc = subprocess.Popen([SYSTEM_PYTHON, HOLDER, "--bus", address, "--uuid", uuid],
                                     stdout=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
        said = self.proc.stdout.readline().strip()
        if said != "held":
            self.stop()
            raise RuntimeError("the profile could not be held: " + said)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        self.proc.wait(10)
