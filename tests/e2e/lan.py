"""A shop's LAN for black-box tests: a second network namespace joined to
this one by a veth pair.  This side holds <net>.1, the LAN side the host
addresses asked for; programs run there with Lan.command.  Sockets of the
LAN are not this machine's (the service finds no local owner for them), so
each address counts as a machine of its own.  Needs root and ip(8)."""

import os
import random
import shutil
import subprocess


def _ip(*args, ns=None, check=True):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + ["ip", *args]
    return subprocess.run(cmd, capture_output=True, text=True, check=check, timeout=30)


def lan_missing():
    """Why no LAN can be staged here ("" when one can)."""
    if os.geteuid() != 0:
        return "a LAN namespace needs root"
    if shutil.which("ip") is None:
        return "ip(8) is not installed"
    return ""


class Lan:
    """The LAN, with hosts addresses on its side (Lan.addrs); the service's
    address as the LAN reaches it is Lan.host.  close() takes it down."""

    def __init__(self, hosts):
        tag = "%04x%04x" % (os.getpid() & 0xFFFF, random.getrandbits(16))
        self.ns = "oq-lan-" + tag
        self.here, self.there = "oqh" + tag, "oql" + tag
        routes = _ip("-4", "route").stdout
        for _ in range(200):
            net = "10.%d.%d" % (random.randint(160, 250), random.randint(0, 255))
            if net + "." not in routes:
                break
        self.host = net + ".1"
        self.addrs = ["%s.%d" % (net, 2 + i) for i in range(hosts)]
        try:
            _ip("netns", "add", self.ns)
            _ip("link", "add", self.here, "type", "veth", "peer", "name", self.there)
            _ip("link", "set", self.there, "netns", self.ns)
            # This side reaches the LAN's hosts through the first of them,
            # not each on its own link: one entry of this machine's
            # neighbour table (1,024 at most, shared by every test) per LAN,
            # however many addresses it has.
            gate = self.addrs[0] if self.addrs else None
            _ip("addr", "add", self.host + "/24", "dev", self.here, *(["noprefixroute"] if gate else []))
            _ip("link", "set", self.here, "up")
            if gate:
                _ip("route", "add", gate + "/32", "dev", self.here)
                _ip("route", "add", net + ".0/24", "via", gate, "dev", self.here)
            for a in self.addrs:
                _ip("addr", "add", a + "/24", "dev", self.there, ns=self.ns)
            _ip("link", "set", self.there, "up", ns=self.ns)
            _ip("link", "set", "lo", "up", ns=self.ns)
        except BaseException:
            self.close()
            raise

    def command(self, *args):
        """args run on the LAN."""
        return ["ip", "netns", "exec", self.ns, *args]

    def close(self):
        _ip("link", "del", self.here, check=False)
        _ip("netns", "del", self.ns, check=False)
