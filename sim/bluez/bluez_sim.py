#!/usr/bin/python3
"""A simulated BlueZ (org.bluez) on a D-Bus bus of the caller's choosing,
whose links carry bytes to and from simulated terminals on TCP ports.

    bluez_sim.py --bus ADDRESS --config FILE

The config file is JSON:
  {"adapter": {"present": true, "powered": true,
               "setup_s": 0, "power_s": 0},    # optional: a daemon slow to start
   "devices": [
     {"address": "00:11:22:33:44:01", "name": "RBA", "paired": true,
      "serial": "127.0.0.1:PORT",              # a Serial Port device
      "services": {"UUID": "127.0.0.1:PORT"},  # other RFCOMM services
      "refuse": "connect" | "timeout" | "key" | "busy" | "notready" | "absent" | "page"},
                                               # optional: how a connect fails ("key": the
                                               # device lost its pairing with this machine;
                                               # "page": its BR/EDR page goes unanswered)
     {"address": "00:11:22:33:44:02", "name": "NEO", "rssi": -48,
      "ble": {"target": "127.0.0.1:PORT", "service": "1820",
              "write": ["2ad0"], "notify": "2ad1", "mtu": 23},
      "resolve_s": 0.05,                       # optional: Connect to ServicesResolved
      "advertised": ["1820"],                  # optional: the UUIDs its adverts name (all it offers)
      "gatt_fail": 1,                          # optional: GATT discoveries that fail first
      "dual": true, "bonded": "le"}]}          # optional: a dual-mode device

A Serial Port connect hands one end of a socket pair to the profile
registered first for the UUID (NewConnection, with the device's path),
whichever client asked, as bluetoothd does with one service per registered
profile; the other end is bridged to the device's TCP port.  A client's
profiles go when it leaves the bus.  ConnectProfile of a service the device
does not offer, or that no profile serves, answers NotAvailable
("br-connection-profile-unavailable"), or BREDR.ProfileUnavailable as the
newest daemons do when the config's top-level "bredr_profile_unavailable" is
true.  A device's "page_s" holds its ConnectProfile that many seconds, as a
device slow to answer a page.  A RegisterProfile of a UUID already
registered, by any client, is refused NotPermitted "UUID already
registered"; as bluetoothd 5.66 does, the check compares the string as sent
with the UUIDs as kept: a 128-bit one exactly as it was sent, a name or a
short form ("spp", "1101") as the lower-case long form.  So the same UUID in
upper case and in lower case gives two registrations, a short form is
accepted whatever was registered before (even the same short form), and
every connection of the UUID goes to the one registered first.  A
ConnectProfile (or a Connect over BR/EDR) of a "dual" device with an LE side
whose page goes unanswered ("refuse": "page") connects it over LE instead,
as 5.66 does, and answers success without a socket for anyone (logged
"LeFallback <address>"); that LE link stays up until someone disconnects
it.

After the first profile connected on a new link the device's services are
browsed for "browse_s" seconds (a top-level key, 1 by default); until then
ConnectProfile answers InProgress "br-connection-busy", as it does while
another connect runs.  A service whose profile was asked to let it go
(RequestDisconnection) and has not answered yet answers Failed
"br-connection-busy"; a service still connected answers success and hands
over no socket.  The daemon keeps its own copy of a handed socket until the
service is disconnected (DisconnectProfile, Disconnect and RemoveDevice ask
the profile with RequestDisconnection first), so a client that only closes
its copy leaves the link up; the link itself goes "acl_idle_s" seconds (a
top-level key, 2 by default) after its last service.  A device's
"late_disconnect_s" has its DisconnectProfile calls take effect that many
seconds late, as a closing link's call that reaches the daemon after the
next link's ConnectProfile.

Killed (SIGKILL) it releases nothing, as a crashed bluetoothd: its name goes
from the bus and a new one started on the same bus knows none of the
clients' profiles, and has the config's devices again as bluetoothd reloads
its stored ones.  It says "ready" only once org.bluez is its own, so a new
one may start while the bus still drops the killed one.  Stopped (SIGTERM)
it goes as bluetoothd stopped cleanly: the adapter is powered down (every
link drops), then every registered profile gets Release.

Discovery runs per client session; devices with an "rssi" show it while
any session runs, and when the last one stops the property goes (is
invalidated), as bluetoothd forgets what it heard.  A session's filter
(Transport, UUIDs) decides what it hears, paired devices too; its UUIDs
match those a device's adverts name ("advertised", all it offers unless
given), not those it offers once connected, as bluetoothd matches them, so
a reader that does not advertise its service is never heard by it.  A BLE
device that is neither "paired" nor "trusted" is temporary: it has no
objects until a discovery whose filter it passes hears it (its UUIDs are
then those it advertises, until its services are resolved), and they go
(InterfacesRemoved) "temporary_timeout" seconds (a top-level config key,
30 by default) after discovery ends, or after it disconnects, unless it is
connected.
A BLE device that Connect reached is stored for good, as bluetoothd stores
every LE device it connected; "stored": true gives one stored earlier.  A
device that is "absent" (out of range, never heard: give it no "rssi")
answers Connect with Failed only after "le_connect_timeout" seconds (a
top-level key, 20 by default), as an LE connect waits for the device.
Disconnect keeps the link up "disconnect_delay" seconds (a top-level key,
2 by default, as bluetoothd's disconnect timer) with Connected still true,
and answers only once the link is gone; Connect of an LE device whose link
is still up answers at once without a new link.
A BLE device's writes (WriteValue on a "write" characteristic) go to its
TCP port; what comes back is sent as notifications of the "notify"
characteristic, MTU-sized, once the client turned them on (until then it is
held).  Its GATT service and characteristics are there only while it is
connected with its services resolved.  A device's "gatt_fail" has that
many GATT discoveries fail first, as a failed discovery ends in
bluetoothd 5.66: ServicesResolved true with no service or characteristic
(logged "GattDiscoveryFailed <address>").  Each WriteValue and
notification is logged on stderr when
BLUEZ_SIM_TRACE is set.

An LE connect answers Failed "br-connection-canceled" (a br- reason for an
LE connect, as 5.66 gives it) when it is cut short: a device's "att_drop"
has that many connects bring the link up and lose it again before the GATT
channel opens (Connected true, then false; logged "AttDropped <address>"),
and a Disconnect or RemoveDevice of a device whose LE connect is under way
("connect_s": seconds its connect takes, or an "absent" one) cancels it.

Test controls, on "/" interface org.ordanel.BluezSim: AddDevice(json) adds
a device as the config's entries are; Drop(address) ends a device's link as
a lost radio link would; Power(bool) powers the adapter off (every link
drops, and a ConnectProfile still paging its device answers Failed
"br-connection-aborted-by-local", "br-connection-canceled" when the link was
up already, or a device's "power_off_reason"; the Powered change comes after
those answers) or on again; Log() answers what was done
(one line per call: "WriteValue <char> <hex> <type>", "StartNotify <char>",
"ConnectProfile <address> <uuid>", "RequestDisconnection <address>", ...,
and "Held <address> <bytes>" when a device holds what it would notify until
it is subscribed).
Adapter1.RemoveDevice(path) is bluetoothctl remove: a connected device is
disconnected first as Disconnect does (its profiles asked to let go, the
link kept "disconnect_delay" seconds, Connected false), the call answered,
then its objects go (InterfacesRemoved); an unconnected one goes at once.

bluetoothd takes org.bluez (and serves ProfileManager1) before it has set
up its adapters: with the adapter's "setup_s", Adapter1 and the devices
appear (InterfacesAdded) that many seconds after the name is taken, and with
"power_s" the adapter is powered off at first and powered that much later.
While it is not powered, StartDiscovery answers NotReady and ConnectProfile
NotReady "br-connection-adapter-not-powered".

Connect of an LE device answers once the ATT channel is up; ServicesResolved
turns true "resolve_s" seconds later (a device's own or the top-level key,
0.05 by default), and never if the link dropped in between.  Connect picks a
bearer as bluetoothd does: a "dual" device (dual-mode, public address) goes
over BR/EDR once heard, as its LE adverts count for BR/EDR too, unless it is
bonded over LE ("bonded": "le"; "paired" alone is a bond over BR/EDR); over
BR/EDR it answers NotAvailable "br-connection-profile-unavailable", as does
Connect of a classic device.  Refusals carry the reasons of bluetoothd 5.66
(its src/error.h): a classic device that lost its pairing
"br-connection-unknown" (5.66 has no "br-connection-key-missing"), every LE
connect that fails "le-connection-abort-by-local" whatever the cause, an LE
connect already under way Failed "Operation already in progress", a busy
BR/EDR one InProgress "br-connection-busy".  While discovering, devices advertise again
and again, and a temporary device goes "temporary_timeout" seconds after
its last advert.  StartNotify is answered after the first notification of
what the device held, before the rest: bluetoothd passes on a notification
that comes before the subscription's answer.

It prints "ready" on stdout once it owns org.bluez.
"""
import argparse
import json
import os
import re
import socket
import sys
import threading
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BLUEZ = "org.bluez"
PROPS = "org.freedesktop.DBus.Properties"
SPP = "00001101-0000-1000-8000-00805f9b34fb"
TRACE = bool(os.environ.get("BLUEZ_SIM_TRACE"))


def long_uuid(u):
    u = u.lower()
    if len(u) == 4:
        return "0000" + u + "-0000-1000-8000-00805f9b34fb"
    if len(u) == 8:
        return u + "-0000-1000-8000-00805f9b34fb"
    return u


# The names bluetoothd takes for a service besides its UUID.
SERVICE_NAMES = {"spp": SPP}


def kept_uuid(u):
    """A UUID as bluetoothd 5.66 keeps a registration's (bt_name2string): a
    128-bit one exactly as sent, a name or a short form as the lower-case
    long form."""
    if u.lower() in SERVICE_NAMES:
        return SERVICE_NAMES[u.lower()]
    if len(u) in (4, 8):
        return long_uuid(u)
    return u


def connect_tcp(target):
    host, port = target.rsplit(":", 1)
    return socket.create_connection((host, int(port)), timeout=5)


class Failed(dbus.DBusException):
    def __init__(self, name, text):
        super().__init__(text)
        self._dbus_error_name = name


class Obj(dbus.service.Object):
    """An object with properties per interface, answering Properties."""

    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.path = path
        self.props = {}

    def set(self, iface, **changed):
        self.props.setdefault(iface, {}).update(changed)
        self.PropertiesChanged(iface, changed, [])

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, iface, name):
        return self.props[iface][name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return self.props.get(iface, {})

    @dbus.service.signal(PROPS, signature="sa{sv}as")
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Sim:
    def __init__(self, bus, config):
        self.bus = bus
        self.config = config
        self.objects = {}
        # Seconds an unconnected temporary device stays after discovery.
        self.temporary_timeout = float(config.get("temporary_timeout", 30))
        # Seconds Disconnect keeps the link up before it goes and is answered.
        self.disconnect_delay = float(config.get("disconnect_delay", 2))
        # Seconds an LE connect to a device out of range takes to fail.
        self.le_connect_timeout = float(config.get("le_connect_timeout", 20))
        # Seconds from Connect's answer to ServicesResolved (a device's own
        # "resolve_s" holds).
        self.resolve_s = float(config.get("resolve_s", 0.05))
        # Seconds the browse of a classic device's services takes, after the
        # first profile connected on a new link.
        self.browse_s = float(config.get("browse_s", 1))
        # Seconds a classic link stays up after its last service went.
        self.acl_idle_s = float(config.get("acl_idle_s", 2))
        # Registered profiles in registration order: [owner, path, uuid],
        # the UUID as kept (kept_uuid).  Each is one service on every device
        # offering its UUID (compared without regard to case), and a connect
        # takes the first that matches, as bluetoothd does.
        self.profiles = []
        self.log = []
        self.root = Root(self)
        # What a client registered goes when it leaves the bus.
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged", "org.freedesktop.DBus",
                                "org.freedesktop.DBus", "/org/freedesktop/DBus")
        ad = config.get("adapter", {})
        self.adapter = None
        self.devices = {}
        if not ad.get("present", True):
            return
        # bluetoothd owns org.bluez (and serves ProfileManager1) before it has
        # set up its adapters: "setup_s" seconds after the name is taken
        # Adapter1 and its stored devices appear, powered off when "power_s"
        # is given, and powered that much later.
        ProfileManager(self)
        setup_s = float(ad.get("setup_s", 0))
        if setup_s > 0:
            GLib.timeout_add(int(setup_s * 1000), self.set_up_adapter, True)
        else:
            self.set_up_adapter(False)

    def set_up_adapter(self, late):
        ad = self.config.get("adapter", {})
        power_s = float(ad.get("power_s", 0))
        self.adapter = Adapter(self, "/org/bluez/hci0", ad.get("powered", True) and power_s <= 0)
        self.objects[self.adapter.path] = self.adapter
        for d in self.config.get("devices", []):
            self.devices[d["address"].upper()] = Device(self, d)
        if late:
            for path, obj in list(self.objects.items()):
                self.root.InterfacesAdded(dbus.ObjectPath(path), obj.props)
        if power_s > 0 and ad.get("powered", True):
            def power_on():
                self.adapter.set("org.bluez.Adapter1", Powered=dbus.Boolean(True))
                return False
            GLib.timeout_add(int(power_s * 1000), power_on)
        return False

    def powered(self):
        return self.adapter is not None and bool(self.adapter.props["org.bluez.Adapter1"]["Powered"])

    def power(self, on):
        """The adapter powered off (bluetoothctl power off, or a reset): the
        connects under way are aborted and every link drops; or on again."""
        self.log.append("Power " + ("on" if on else "off"))
        if not on:
            for dev in list(self.devices.values()):
                dev.abort_pages()
                dev.close_link()
        self.adapter.set("org.bluez.Adapter1", Powered=dbus.Boolean(on))

    def owner_changed(self, name, old, new):
        if old and not new:
            self.profiles = [p for p in self.profiles if p[0] != old]
            if self.adapter is not None and old in self.adapter.sessions:
                self.adapter.end_session(old)

    def shutdown(self):
        """Stopped cleanly: the adapter is powered down (every link drops),
        then each registered profile is told it was released."""
        for dev in list(self.devices.values()):
            dev.close_link()
        if self.adapter is not None:
            self.adapter.set("org.bluez.Adapter1", Powered=dbus.Boolean(False))
        for owner, path, _ in self.profiles:
            msg = dbus.lowlevel.MethodCallMessage(owner, path, "org.bluez.Profile1", "Release")
            msg.set_no_reply(True)
            self.bus.send_message(msg)
        self.profiles = []
        self.bus.flush()

    def profile_for(self, uuid):
        """The first profile registered for this UUID (in any spelling), or
        None."""
        for owner, path, u in self.profiles:
            if long_uuid(u) == long_uuid(uuid):
                return owner, path
        return None

    def managed(self):
        out = {}
        for path, obj in self.objects.items():
            out[dbus.ObjectPath(path)] = obj.props
        return out


class Root(dbus.service.Object):
    def __init__(self, sim):
        super().__init__(sim.bus, "/")
        self.sim = sim

    @dbus.service.method("org.freedesktop.DBus.ObjectManager", out_signature="a{oa{sa{sv}}}")
    def GetManagedObjects(self):
        return self.sim.managed()

    @dbus.service.signal("org.freedesktop.DBus.ObjectManager", signature="oa{sa{sv}}")
    def InterfacesAdded(self, path, ifaces):
        pass

    @dbus.service.signal("org.freedesktop.DBus.ObjectManager", signature="oas")
    def InterfacesRemoved(self, path, ifaces):
        pass

    @dbus.service.method("org.ordanel.BluezSim", in_signature="s")
    def Drop(self, address):
        self.sim.devices[address.upper()].drop()

    @dbus.service.method("org.ordanel.BluezSim", in_signature="b")
    def Power(self, on):
        self.sim.power(bool(on))

    @dbus.service.method("org.ordanel.BluezSim", in_signature="s")
    def AddDevice(self, conf):
        d = json.loads(conf)
        self.sim.devices[d["address"].upper()] = Device(self.sim, d)
        if self.sim.adapter.sessions:
            self.sim.adapter.hear()

    @dbus.service.method("org.ordanel.BluezSim", out_signature="as")
    def Log(self):
        return self.sim.log


class ProfileManager(dbus.service.Object):
    def __init__(self, sim):
        super().__init__(sim.bus, "/org/bluez")
        self.sim = sim

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="osa{sv}", sender_keyword="sender")
    def RegisterProfile(self, path, uuid, options, sender=None):
        self.sim.log.append("RegisterProfile " + uuid.lower())
        if any(p[0] == sender and p[1] == path for p in self.sim.profiles):
            raise Failed("org.bluez.Error.AlreadyExists", "Already Exists")
        # A UUID already registered, by any client, is refused; but the
        # string as sent is compared with the kept ones: the same UUID in
        # another case, or a short form or a name (kept as the long form),
        # is another registration.
        if any(p[2] == str(uuid) for p in self.sim.profiles):
            raise Failed("org.bluez.Error.NotPermitted", "UUID already registered")
        self.sim.profiles.append([sender, str(path), kept_uuid(str(uuid))])

    @dbus.service.method("org.bluez.ProfileManager1", in_signature="o", sender_keyword="sender")
    def UnregisterProfile(self, path, sender=None):
        self.sim.log.append("UnregisterProfile")
        kept = [p for p in self.sim.profiles if not (p[0] == sender and p[1] == path)]
        if len(kept) == len(self.sim.profiles):
            raise Failed("org.bluez.Error.DoesNotExist", "Does Not Exist")
        self.sim.profiles = kept


class Adapter(Obj):
    def __init__(self, sim, path, powered):
        super().__init__(sim.bus, path)
        self.sim = sim
        self.props["org.bluez.Adapter1"] = {
            "Address": "00:AA:BB:CC:DD:EE", "Name": "sim", "Alias": "sim",
            "Powered": dbus.Boolean(powered), "Discovering": dbus.Boolean(False)}
        # Discovery sessions and their filters, by client, as bluetoothd
        # keeps them; a client that leaves the bus ends its session.
        self.sessions = set()
        self.filters = {}

    @dbus.service.method("org.bluez.Adapter1", in_signature="a{sv}", sender_keyword="sender")
    def SetDiscoveryFilter(self, f, sender=None):
        self.filters[sender] = dict(f)
        self.sim.log.append(" ".join(["SetDiscoveryFilter", str(f.get("Transport", ""))] +
                                     [long_uuid(str(u)) for u in f.get("UUIDs", [])]))

    @dbus.service.method("org.bluez.Adapter1", sender_keyword="sender")
    def StartDiscovery(self, sender=None):
        self.sim.log.append("StartDiscovery")
        if not self.sim.powered():
            raise Failed("org.bluez.Error.NotReady", "Resource Not Ready")
        if sender in self.sessions:
            raise Failed("org.bluez.Error.InProgress", "Operation already in progress")
        self.sessions.add(sender)
        if len(self.sessions) == 1:
            self.set("org.bluez.Adapter1", Discovering=dbus.Boolean(True))
            # Devices advertise again and again while a discovery runs.
            period = min(0.25, self.sim.temporary_timeout / 4)
            self.adverts = GLib.timeout_add(max(10, int(period * 1000)), self.advertise)
        self.hear()

    adverts = None

    def advertise(self):
        if not self.sessions:
            self.adverts = None
            return False
        self.hear()
        return True

    def hear(self):
        """Devices are seen on the air during a discovery: those a session's
        filter lets through are heard (temporary ones appear, all get a
        signal); the others are not reported, known ones included."""
        for dev in self.sim.devices.values():
            if dev.conf.get("refuse") == "absent":
                continue  # out of range: nothing to hear
            if not any(self.passes(f, dev) for f in (self.filters.get(s, {}) for s in self.sessions)):
                continue
            dev.appear()
            dev.advert()
            if "rssi" in dev.conf and dev.props["org.bluez.Device1"].get("RSSI") != dev.conf["rssi"]:
                dev.set("org.bluez.Device1", RSSI=dbus.Int16(dev.conf["rssi"]))

    @staticmethod
    def passes(f, dev):
        transport = str(f.get("Transport", "auto"))
        if transport == "bredr" and dev.conf.get("ble"):
            return False
        # bluetoothd matches a filter's UUIDs against those the adverts
        # name, not those the device offers once connected.
        return dev.advertises([str(u) for u in f.get("UUIDs", [])])

    @dbus.service.method("org.bluez.Adapter1", sender_keyword="sender")
    def StopDiscovery(self, sender=None):
        self.sim.log.append("StopDiscovery")
        if sender not in self.sessions:
            raise Failed("org.bluez.Error.Failed", "No discovery started")
        self.end_session(sender)

    def end_session(self, sender):
        self.sessions.discard(sender)
        self.filters.pop(sender, None)
        if self.sessions:
            return
        if self.adverts is not None:
            GLib.source_remove(self.adverts)
            self.adverts = None
        self.set("org.bluez.Adapter1", Discovering=dbus.Boolean(False))
        # The last session gone, bluetoothd forgets every signal it heard:
        # RSSI is no longer a property of any device.
        for dev in self.sim.devices.values():
            if dev.props["org.bluez.Device1"].pop("RSSI", None) is not None:
                dev.PropertiesChanged("org.bluez.Device1", {}, ["RSSI"])
            dev.expire()

    @dbus.service.method("org.bluez.Adapter1", in_signature="o", async_callbacks=("ok", "err"))
    def RemoveDevice(self, path, ok, err):
        self.sim.log.append("RemoveDevice " + str(path))
        dev = next((d for d in self.sim.devices.values() if d.path == path and d.exported), None)
        if dev is None:
            err(Failed("org.bluez.Error.DoesNotExist", "Does Not Exist"))
            return
        dev.remove(ok)


class Device(Obj):
    def __init__(self, sim, conf):
        self.sim = sim
        self.conf = conf
        addr = conf["address"].upper()
        path = sim.adapter.path + "/dev_" + addr.replace(":", "_")
        super().__init__(sim.bus, path)
        uuids = list(conf.get("uuids", []))
        # RFCOMM services by long UUID: where each one's bytes go.
        self.rfcomm = {long_uuid(u): t for u, t in conf.get("services", {}).items()}
        if "serial" in conf:
            self.rfcomm[SPP] = conf["serial"]
        uuids += [u for u in self.rfcomm if u not in uuids]
        ble = conf.get("ble")
        if ble:
            uuids.append(long_uuid(ble["service"]))
        # What its adverts name (all it offers unless "advertised" says
        # otherwise): a discovery filter's UUIDs match these only, and an LE
        # device bluetoothd knows only from adverts shows these as its UUIDs
        # until its services were resolved.
        self.offered = [long_uuid(u) for u in uuids]
        self.advertised = [long_uuid(u) for u in conf.get("advertised", uuids)]
        self.temporary = bool(ble) and not any(conf.get(k) for k in ("paired", "trusted", "stored"))
        self.props["org.bluez.Device1"] = {
            "Address": addr, "Name": conf.get("name", ""), "Alias": conf.get("name", addr),
            "Adapter": dbus.ObjectPath(sim.adapter.path),
            "Paired": dbus.Boolean(conf.get("paired", False)),
            "Connected": dbus.Boolean(False), "ServicesResolved": dbus.Boolean(False),
            "UUIDs": dbus.Array(self.advertised if self.temporary else self.offered, signature="s")}
        self.own = [self]  # this device's objects
        # Its GATT service and characteristics, there only while it is
        # connected and its services were resolved.
        self.gatt = []
        self.gatt_failures = 0  # discoveries failed so far ("gatt_fail")
        self.att_drops = 0  # LE connects whose link went before the ATT channel opened ("att_drop")
        self.link = None  # the TCP socket to the terminal (BLE)
        # Bluetooth classic: the RFCOMM services connected through a profile,
        # by UUID, and the baseband link they share.
        self.conns = {}
        self.acl = False
        self.connecting = False  # a ConnectProfile is being served
        self.browse = None  # the service browse that follows a new connection
        self.refreshed = False  # services browsed on this connection
        self.idle = None  # ends the link once no service is left on it
        self.disconnect_call = None  # the DisconnectProfile being served
        self.pages = {}  # ConnectProfile calls paging the device ("page_s"): their error answers
        self.chars = {}
        self.notify_char = None
        self.held = b""
        if ble:
            svc = Obj(sim.bus, path + "/service0001")
            svc.props["org.bluez.GattService1"] = {
                "UUID": long_uuid(ble["service"]), "Device": dbus.ObjectPath(path), "Primary": True}
            self.gatt.append(svc)
            names = list(ble.get("write", [])) + [ble["notify"]]
            for i, u in enumerate(dict.fromkeys(names)):
                c = Characteristic(self, svc.path + "/char%04x" % (i + 1), long_uuid(u), svc.path,
                                   ble.get("mtu", 23))
                self.chars[long_uuid(u)] = c
                self.gatt.append(c)
            self.notify_char = self.chars[long_uuid(ble["notify"])]
            for o in self.gatt:
                o.remove_from_connection()
        # An LE device that is neither paired nor trusted is temporary:
        # bluetoothd has an object for it only once a discovery heard it,
        # and removes it a while after discovery ends unless it is connected.
        self.disconnecting = []  # the answers of Disconnect calls waiting for the link to go
        self.seen_at = None  # when a discovery last heard it
        self.disconnect_timer = None
        self.exported = True
        self.removal = None
        if self.temporary:
            for o in self.own:
                o.remove_from_connection()
            self.exported = False
        else:
            for o in self.own:
                sim.objects[o.path] = o

    def advertises(self, uuids):
        return not uuids or any(long_uuid(u) in self.advertised for u in uuids)

    def gatt_up(self, up):
        """Its GATT objects come with resolved services and go with the link."""
        if up == self.gatt_exported:
            return
        self.gatt_exported = up
        for o in (self.gatt if up else reversed(self.gatt)):
            if up:
                o.add_to_connection(self.sim.bus, o.path)
                self.sim.objects[o.path] = o
                self.sim.root.InterfacesAdded(dbus.ObjectPath(o.path), o.props)
            else:
                self.sim.objects.pop(o.path, None)
                self.sim.root.InterfacesRemoved(dbus.ObjectPath(o.path), dbus.Array(list(o.props), signature="s"))
                o.remove_from_connection()

    gatt_exported = False

    def appear(self):
        """A discovery heard it: its objects are there (again)."""
        self.keep()
        if self.exported:
            return
        self.exported = True
        for o in self.own:
            o.add_to_connection(self.sim.bus, o.path)
            self.sim.objects[o.path] = o
            self.sim.root.InterfacesAdded(dbus.ObjectPath(o.path), o.props)

    def keep(self):
        if self.removal is not None:
            GLib.source_remove(self.removal)
            self.removal = None

    def advert(self):
        """Heard on the air: a temporary device's time counts from its last
        advert, while discovering too.  An LE advert of a dual-mode device
        that does not say BR/EDR is unsupported counts for both bearers."""
        self.seen_at = time.monotonic()
        if self.temporary and self.exported and not self.props["org.bluez.Device1"]["Connected"]:
            self.keep()
            self.removal = GLib.timeout_add(int(self.sim.temporary_timeout * 1000), self.vanish)

    def expire(self):
        """Discovery ended or the link went: removed after the timeout."""
        if not self.temporary or not self.exported or self.removal is not None:
            return
        if self.props["org.bluez.Device1"]["Connected"] or self.sim.adapter.sessions:
            return
        self.removal = GLib.timeout_add(int(self.sim.temporary_timeout * 1000), self.vanish)

    def vanish(self):
        self.removal = None
        if self.props["org.bluez.Device1"]["Connected"]:
            return False
        self.exported = False
        for o in reversed(self.own):
            self.sim.objects.pop(o.path, None)
            self.sim.root.InterfacesRemoved(dbus.ObjectPath(o.path), dbus.Array(list(o.props), signature="s"))
            o.remove_from_connection()
        self.sim.log.append("Removed " + self.conf["address"])
        return False

    # How a connect fails, with the errors and reasons bluetoothd 5.66's
    # Connect and ConnectProfile return (Failed carries its br-/le-connection-*
    # reason); Pair's authentication errors never come from them.  A classic
    # device that lost its pairing is "br-connection-unknown" (the
    # "br-connection-key-missing" of later daemons is not in 5.66).  Every LE
    # connect that fails is "le-connection-abort-by-local", whatever the
    # cause, but one already under way is refused as the daemon's own attempt
    # is, with the error's text ("Operation already in progress"); a BR/EDR
    # one while the device is busy with another connect or a browse is
    # InProgress "br-connection-busy".
    LE_FAILED = ("org.bluez.Error.Failed", "le-connection-abort-by-local")
    REFUSALS = {
        "connect": (("org.bluez.Error.Failed", "br-connection-refused"), LE_FAILED),
        "timeout": (("org.bluez.Error.Failed", "br-connection-page-timeout"), LE_FAILED),
        "key": (("org.bluez.Error.Failed", "br-connection-unknown"), LE_FAILED),
        "busy": (("org.bluez.Error.InProgress", "br-connection-busy"),
                 ("org.bluez.Error.Failed", "Operation already in progress")),
        "notready": (("org.bluez.Error.NotReady", "br-connection-adapter-not-powered"), LE_FAILED),
    }

    def refuse(self, le):
        if not self.sim.powered():
            if le:
                raise Failed(*self.LE_FAILED)
            raise Failed("org.bluez.Error.NotReady", "br-connection-adapter-not-powered")
        how = self.conf.get("refuse")
        if how in self.REFUSALS:
            raise Failed(*self.REFUSALS[how][1 if le else 0])

    def bearer(self):
        """The bearer Connect takes, as bluetoothd chooses it: the bonded one,
        else LE for a device heard on no bearer lately; a dual-mode device
        with a public address heard lately goes over BR/EDR, as its LE adverts
        count for both bearers at once and BR/EDR wins a tie."""
        if not self.conf.get("ble"):
            return "bredr"
        if not self.conf.get("dual"):
            return "le"
        bonded = self.conf.get("bonded") or ("bredr" if self.conf.get("paired") else None)
        if bonded:
            return bonded
        if self.seen_at is None or time.monotonic() - self.seen_at > 300:
            return "le"
        return "bredr"

    def unreachable(self, le):
        return Failed("org.bluez.Error.Failed", "le-connection-abort-by-local" if le else "br-connection-page-timeout")

    @dbus.service.method("org.bluez.Device1", in_signature="s", async_callbacks=("ok", "err"))
    def ConnectProfile(self, uuid, ok, err):
        self.sim.log.append("ConnectProfile %s %s" % (self.conf["address"], long_uuid(uuid)))
        if self.conf.get("page_s"):
            def paged():
                self.pages.pop(source, None)
                self.connect_profile(uuid, ok, err)
                return False
            source = GLib.timeout_add(int(self.conf["page_s"] * 1000), paged)
            self.pages[source] = err
            return
        self.connect_profile(uuid, ok, err)

    def abort_pages(self):
        """The adapter went off while paging: each connect under way is
        aborted by this side ("br-connection-aborted-by-local"), or
        "br-connection-canceled" when the link was up already; a device's
        "power_off_reason" gives another (5.66 answers
        "br-connection-unknown" for a kernel error outside its table)."""
        pages, self.pages = self.pages, {}
        reason = self.conf.get("power_off_reason") or (
            "br-connection-canceled" if self.acl else "br-connection-aborted-by-local")
        for source, err in pages.items():
            GLib.source_remove(source)
            err(Failed("org.bluez.Error.Failed", reason))
        self.cancel_le_connect(None)

    def connect_profile(self, uuid, ok, err):
        try:
            # One connect, or the browse of services that follows the first
            # connect of each new link, at a time: InProgress.
            if self.connecting or self.browse is not None:
                raise Failed("org.bluez.Error.InProgress", "br-connection-busy")
            self.refuse(False)
            if self.conf.get("refuse") == "page":
                # Its page goes unanswered: a dual-mode device is connected
                # over LE instead, and the call answers success without a
                # socket for anyone.
                if not self.le_fallback(ok):
                    raise Failed("org.bluez.Error.Failed", "br-connection-page-timeout")
                return
            uuid = long_uuid(uuid)
            route = self.sim.profile_for(uuid)
            if not re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", uuid):
                raise Failed("org.bluez.Error.InvalidArguments", "Invalid arguments in method call")
            if route is None or uuid not in self.rfcomm:
                # No profile, or the device does not offer it: no service to
                # connect.
                raise self.profile_unavailable()
            conn = self.conns.get(uuid)
            if conn is not None and conn.state == "connected":
                # Connected already: success, and no new socket for anyone.
                ok()
                return
            if conn is not None:
                # Its profile was asked to let go and has not answered yet.
                raise Failed("org.bluez.Error.Failed", "br-connection-busy")
            link = connect_tcp(self.rfcomm[uuid])
        except Failed as e:
            err(e)
            return
        except OSError:
            err(self.unreachable(False))
            return
        ours, theirs = socket.socketpair()
        # The profile registered first for the UUID gets the socket, whichever
        # client asked for the connection; the device argument says whose.
        owner, ppath = route
        conn = Rfcomm(owner, ppath, link, ours, theirs)
        self.conns[uuid] = conn
        self.connecting = True
        self.link_up()
        prof = self.sim.bus.get_object(owner, ppath, introspect=False)

        def handed(*_):
            self.connecting = False
            if self.conns.get(uuid) is not conn:
                err(Failed("org.bluez.Error.Failed", "br-connection-canceled"))
                return
            # The daemon keeps its own copy of the socket (theirs) until the
            # service is disconnected: a client that only closes its copy
            # leaves the RFCOMM link up.
            conn.state = "connected"
            self.bridge(uuid, conn)
            if not self.refreshed and self.sim.browse_s > 0:
                self.browse = GLib.timeout_add(int(self.sim.browse_s * 1000), self.browsed)
            elif not self.refreshed:
                self.browsed()
            ok()

        def refused(e):
            self.connecting = False
            if self.conns.get(uuid) is conn:
                self.service_gone(uuid, conn)
            err(Failed("org.bluez.Error.Failed", "br-connection-refused"))

        prof.NewConnection(dbus.ObjectPath(self.path), dbus.types.UnixFd(theirs), dbus.Dictionary({}, signature="sv"),
                           dbus_interface="org.bluez.Profile1", reply_handler=handed, error_handler=refused)

    def link_up(self):
        """The baseband link is up (again): a new connection, whose services
        are browsed after its first profile connects."""
        if self.idle is not None:
            GLib.source_remove(self.idle)
            self.idle = None
        if not self.acl:
            self.acl = True
            self.refreshed = False
            self.set("org.bluez.Device1", Connected=dbus.Boolean(True))

    def browsed(self):
        self.browse = None
        self.refreshed = True
        if self.acl:
            self.set("org.bluez.Device1", ServicesResolved=dbus.Boolean(True))
        return False

    def service_gone(self, uuid, conn):
        """A service's connection ended: the daemon drops its copy of the
        socket, and the link itself a while after its last service."""
        if self.conns.get(uuid) is not conn:
            return
        del self.conns[uuid]
        conn.state = "disconnected"
        conn.close_daemon_copy()
        if not self.conns and self.acl and self.idle is None:
            self.idle = GLib.timeout_add(int(self.sim.acl_idle_s * 1000), self.link_idle)

    def link_idle(self):
        self.idle = None
        if not self.conns:
            self.close_link()
        return False

    def request_disconnection(self, uuid, conn, done=None):
        """Asks the profile that holds a service to let it go; the service is
        disconnecting until it answers."""
        conn.state = "disconnecting"
        prof = self.sim.bus.get_object(conn.owner, conn.ppath, introspect=False)

        def answered(*_):
            self.service_gone(uuid, conn)
            if done is not None:
                done()

        self.sim.log.append("RequestDisconnection " + self.conf["address"])
        prof.RequestDisconnection(dbus.ObjectPath(self.path), dbus_interface="org.bluez.Profile1",
                                  reply_handler=answered, error_handler=answered)

    def profile_unavailable(self):
        """bluetoothd's answer when no service of the device matches the UUID:
        NotAvailable from 5.50, BREDR.ProfileUnavailable in the newest."""
        if self.sim.config.get("bredr_profile_unavailable"):
            return Failed("org.bluez.Error.BREDR.ProfileUnavailable",
                          "Exhausted the list of BR/EDR profiles to connect to")
        return Failed("org.bluez.Error.NotAvailable", "br-connection-profile-unavailable")

    @dbus.service.method("org.bluez.Device1", in_signature="s", async_callbacks=("ok", "err"))
    def DisconnectProfile(self, uuid, ok, err):
        if self.conf.get("late_disconnect_s"):
            GLib.timeout_add(int(self.conf["late_disconnect_s"] * 1000), self.disconnect_profile, uuid, ok, err)
            return
        self.disconnect_profile(uuid, ok, err)

    def disconnect_profile(self, uuid, ok, err):
        self.sim.log.append("DisconnectProfile " + self.conf["address"])
        uuid = long_uuid(uuid)
        if self.sim.profile_for(uuid) is None or uuid not in self.rfcomm:
            err(Failed("org.bluez.Error.InvalidArguments", "Invalid arguments in method call"))
            return
        if self.disconnect_call is not None:
            err(Failed("org.bluez.Error.InProgress", "In Progress"))
            return
        conn = self.conns.get(uuid)
        if conn is None or conn.state != "connected":
            ok()
            return
        self.disconnect_call = ok

        def done():
            self.disconnect_call = None
            ok()

        self.request_disconnection(uuid, conn, done)

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Connect(self, ok, err):
        self.sim.log.append("Connect " + self.conf["address"])
        if self.conf.get("ble") and self.link is not None:
            # The LE link is still up (a Disconnect may be taking it down):
            # nothing to connect.
            ok()
            return
        le = self.bearer() == "le"
        if le and self.le_connecting is not None:
            err(Failed("org.bluez.Error.Failed", "Operation already in progress"))
            return
        if le and self.conf.get("refuse") == "absent":
            self.le_connecting = (GLib.timeout_add(int(self.sim.le_connect_timeout * 1000), self.not_reached),
                                  err)
            return
        if le and self.conf.get("connect_s"):
            # A device slow to answer: the LE connect is under way a while.
            def answered():
                self.le_connecting = None
                self.connect_le(ok, err)
                return False
            self.le_connecting = (GLib.timeout_add(int(self.conf["connect_s"] * 1000), answered), err)
            return
        if not le and self.conf.get("refuse") == "page" and self.sim.powered():
            if not self.le_fallback(ok):
                err(Failed("org.bluez.Error.Failed", "br-connection-page-timeout"))
            return
        self.connect_le(ok, err, le)

    le_connecting = None  # an LE connect under way: (its source, its error answer)

    def cancel_le_connect(self, reason="br-connection-canceled"):
        """An LE connect under way is cut short (Disconnect, RemoveDevice,
        the adapter powering off): 5.66 answers it with a br- reason."""
        if self.le_connecting is None:
            return
        source, err = self.le_connecting
        self.le_connecting = None
        GLib.source_remove(source)
        err(Failed("org.bluez.Error.Failed", reason or "le-connection-abort-by-local"))

    def le_fallback(self, ok):
        """A page of a dual-mode device went unanswered: bluetoothd 5.66
        connects it over LE instead and answers success; the LE link stays
        up until someone disconnects it.  False when it has no LE side."""
        if not (self.conf.get("dual") and self.conf.get("ble")):
            return False
        self.sim.log.append("LeFallback " + self.conf["address"])
        if self.link is None:
            self.connect_le(lambda: None, lambda e: None)
        ok()
        return True

    def connect_le(self, ok, err, le=True):
        try:
            self.refuse(le)
            if not le:
                # Over BR/EDR Connect connects the device's classic profiles
                # that connect on their own; a client's Serial Port profile
                # does not, and the GATT services are not there: nothing.
                raise Failed("org.bluez.Error.NotAvailable", "br-connection-profile-unavailable")
            if self.att_drops < int(self.conf.get("att_drop", 0)):
                # The link came up and went again before the GATT (ATT)
                # channel opened: 5.66 answers the LE connect with a br-
                # reason.
                self.att_drops += 1
                self.sim.log.append("AttDropped " + self.conf["address"])
                self.set("org.bluez.Device1", Connected=dbus.Boolean(True))
                self.set("org.bluez.Device1", Connected=dbus.Boolean(False))
                raise Failed("org.bluez.Error.Failed", "br-connection-canceled")
            self.link = connect_tcp(self.conf["ble"]["target"])
        except Failed as e:
            err(e)
            return
        except OSError:
            err(self.unreachable(True))
            return
        self.held = b""
        self.store()
        # Connect answers once the ATT channel is up; the services are
        # resolved later, and only if the device is still connected then.
        self.set("org.bluez.Device1", Connected=dbus.Boolean(True))
        link = self.link
        threading.Thread(target=self.pump_ble, args=(link,), daemon=True).start()
        resolve_s = float(self.conf.get("resolve_s", self.sim.resolve_s))
        GLib.timeout_add(int(resolve_s * 1000), self.resolved, link)
        ok()

    def resolved(self, link):
        if link is not self.link:
            return False
        # A failed GATT discovery ("gatt_fail": that many of them) still
        # ends in ServicesResolved, with no service or characteristic.
        if self.gatt_failures < int(self.conf.get("gatt_fail", 0)):
            self.gatt_failures += 1
            self.sim.log.append("GattDiscoveryFailed " + self.conf["address"])
        else:
            self.gatt_up(True)
            if list(self.props["org.bluez.Device1"]["UUIDs"]) != self.offered:
                self.set("org.bluez.Device1", UUIDs=dbus.Array(self.offered, signature="s"))
        self.set("org.bluez.Device1", ServicesResolved=dbus.Boolean(True))
        return False

    def not_reached(self):
        _, err = self.le_connecting
        self.le_connecting = None
        err(Failed("org.bluez.Error.Failed", "le-connection-abort-by-local"))
        return False

    def store(self):
        """bluetoothd stores an LE device it connected: no longer temporary."""
        self.temporary = False
        self.keep()

    @dbus.service.method("org.bluez.Device1", async_callbacks=("ok", "err"))
    def Disconnect(self, ok, err):
        self.sim.log.append("Disconnect " + self.conf["address"])
        self.disconnect(ok)

    def disconnect(self, ok):
        # An LE connect under way is cut short.
        self.cancel_le_connect()
        if self.link is None and not self.acl:
            ok()
            return
        # bluetoothd asks each profile to let its service go at once, keeps
        # the link up a while (Connected still true) and answers once it has
        # gone.
        for uuid, conn in list(self.conns.items()):
            if conn.state == "connected":
                self.request_disconnection(uuid, conn)
        self.disconnecting.append(ok)
        if self.disconnect_timer is None:
            self.disconnect_timer = GLib.timeout_add(int(self.sim.disconnect_delay * 1000), self.disconnect_now)

    def disconnect_now(self):
        self.disconnect_timer = None
        self.close_link()
        return False

    def disconnected(self):
        """The link went: every Disconnect waiting for it is answered."""
        if self.disconnect_timer is not None:
            GLib.source_remove(self.disconnect_timer)
            self.disconnect_timer = None
        waiting, self.disconnecting = self.disconnecting, []
        for ok in waiting:
            ok()

    def drop(self):
        self.sim.log.append("Drop " + self.conf["address"])
        self.close_link()

    def remove(self, ok):
        """Removed (bluetoothctl remove): a connected device is disconnected
        first (its profiles asked to let go, the link kept 2 s, Connected
        false), the call answered, then its objects go and it is forgotten."""
        def gone():
            ok()
            self.keep()
            self.vanish()
            self.sim.devices.pop(self.conf["address"].upper(), None)

        self.disconnect(gone)

    def close_link(self):
        """The radio link went: every connection on it ends at once."""
        if self.link is not None:
            try:
                self.link.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.link.close()
        for conn in self.conns.values():
            conn.cut()
            conn.close_daemon_copy()
        for t in (self.browse, self.idle):
            if t is not None:
                GLib.source_remove(t)
        was = self.link is not None or self.acl
        self.link = self.browse = self.idle = None
        self.conns = {}
        self.acl = self.connecting = self.refreshed = False
        for c in self.chars.values():
            c.notifying = False
        self.gatt_up(False)
        if was:
            gone = {"Connected": dbus.Boolean(False)}
            if self.props["org.bluez.Device1"]["ServicesResolved"]:
                gone["ServicesResolved"] = dbus.Boolean(False)
            self.set("org.bluez.Device1", **gone)
            self.expire()
        self.disconnected()

    # A Serial Port link: bytes both ways between the socket pair and TCP,
    # until either end closes (the client's end closes once neither the
    # client nor the daemon holds it).
    def bridge(self, uuid, conn):
        def copy(src, dst):
            try:
                while True:
                    b = src.recv(65536)
                    if not b:
                        break
                    dst.sendall(b)
            except OSError:
                pass
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            GLib.idle_add(ended)

        def ended():
            # The RFCOMM link closed: the service is disconnected, no
            # profile asked.
            conn.cut()
            self.service_gone(uuid, conn)
            return False

        conn.link.settimeout(None)
        threading.Thread(target=copy, args=(conn.ours, conn.link), daemon=True).start()
        threading.Thread(target=copy, args=(conn.link, conn.ours), daemon=True).start()

    # A BLE link: what the terminal sends becomes notifications.
    def pump_ble(self, link):
        link.settimeout(None)
        try:
            while True:
                b = link.recv(65536)
                if not b:
                    break
                GLib.idle_add(self.from_terminal, link, b)
        except OSError:
            pass
        GLib.idle_add(self.terminal_gone, link)

    def from_terminal(self, link, data):
        if link is self.link:
            self.held += data
            if self.notify_char is not None and not self.notify_char.notifying:
                self.sim.log.append("Held %s %d" % (self.conf["address"], len(self.held)))
            self.flush()
        return False

    def terminal_gone(self, link):
        if link is self.link:
            self.close_link()
        return False

    def flush(self, most=None):
        """What it holds, notified MTU-sized (at most `most` notifications)."""
        c = self.notify_char
        if c is None or not c.notifying or not self.held:
            return
        size = c.mtu - 3
        while self.held and most != 0:
            most = None if most is None else most - 1
            part, self.held = self.held[:size], self.held[size:]
            if TRACE:
                print("notify", c.uuid, part.hex(), file=sys.stderr, flush=True)
            c.set("org.bluez.GattCharacteristic1", Value=dbus.Array(part, signature="y"))


class Rfcomm:
    """One service connected through a profile: the TCP link to the
    terminal, the daemon's end of the socket pair, and the end it handed the
    profile (its copy of which it keeps while the service is connected)."""

    def __init__(self, owner, ppath, link, ours, theirs):
        self.owner, self.ppath = owner, ppath
        self.link, self.ours, self.theirs = link, ours, theirs
        self.state = "connecting"

    def close_daemon_copy(self):
        if self.theirs is not None:
            self.theirs.close()
            self.theirs = None

    def cut(self):
        for s in (self.link, self.ours):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


class Characteristic(Obj):
    def __init__(self, dev, path, uuid, service, mtu):
        super().__init__(dev.sim.bus, path)
        self.dev = dev
        self.uuid = uuid
        self.mtu = mtu
        self.notifying = False
        self.props["org.bluez.GattCharacteristic1"] = {
            "UUID": uuid, "Service": dbus.ObjectPath(service), "MTU": dbus.UInt16(mtu),
            "Notifying": dbus.Boolean(False), "Value": dbus.Array([], signature="y"),
            "Flags": dbus.Array(["read", "write", "write-without-response", "notify"], signature="s")}

    @dbus.service.method("org.bluez.GattCharacteristic1", in_signature="aya{sv}")
    def WriteValue(self, value, options):
        data = bytes(value)
        kind = str(options.get("type", "request"))
        self.dev.sim.log.append("WriteValue %s %s %s" % (self.uuid, data.hex(), kind))
        if TRACE:
            print("write", self.uuid, data.hex(), kind, file=sys.stderr, flush=True)
        if len(data) > self.mtu - 3:
            raise Failed("org.bluez.Error.InvalidValueLength", "Invalid Length")
        if self.dev.link is None:
            raise Failed("org.bluez.Error.NotConnected", "Not Connected")
        try:
            self.dev.link.sendall(data)
        except OSError:
            raise Failed("org.bluez.Error.Failed", "Not Connected")

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StartNotify(self):
        self.dev.sim.log.append("StartNotify " + self.uuid)
        if self.dev.link is None:
            raise Failed("org.bluez.Error.NotConnected", "Not Connected")
        self.notifying = True
        self.set("org.bluez.GattCharacteristic1", Notifying=dbus.Boolean(True))
        # The device notifies as soon as it took the subscription, and
        # bluetoothd passes on a notification that comes before the
        # subscription's answer: one of what it had waiting goes before the
        # answer, the rest after.
        if self is self.dev.notify_char:
            self.dev.flush(1)

        def flush():
            self.dev.flush()
            return False
        GLib.idle_add(flush)

    @dbus.service.method("org.bluez.GattCharacteristic1")
    def StopNotify(self):
        self.dev.sim.log.append("StopNotify " + self.uuid)
        self.notifying = False
        self.set("org.bluez.GattCharacteristic1", Notifying=dbus.Boolean(False))


def own_name(bus):
    """org.bluez, waited for while a daemon killed a moment ago still holds
    it (the bus queues the request until it drops that one)."""
    name = dbus.service.BusName(BLUEZ, bus)
    for _ in range(500):
        try:
            if bus.get_name_owner(BLUEZ) == bus.get_unique_name():
                return name
        except dbus.DBusException:
            pass
        time.sleep(0.02)
    sys.exit("org.bluez stays another's")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bus", required=True)
    ap.add_argument("--config", required=True)
    a = ap.parse_args()
    with open(a.config) as f:
        config = json.load(f)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(a.bus)
    sim = Sim(bus, config)
    if not config.get("absent"):
        name = own_name(bus)  # noqa: F841 (kept while running)
    print("ready", flush=True)
    loop = GLib.MainLoop()

    def stop():
        sim.shutdown()
        loop.quit()
        return False

    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, stop)
    loop.run()
    # Straight out: nothing to release on a bus that goes away with us.
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
