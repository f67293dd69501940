#!/usr/bin/python3
"""Another program on the machine that holds a Bluetooth profile: it
registers a client profile for a UUID with org.bluez on the bus given, and
keeps it until it is stopped.

    hold_profile.py --bus ADDRESS --uuid UUID

It prints "held" once org.bluez took the registration, or the error it gave.
"""
import argparse
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib


class Profile(dbus.service.Object):
    @dbus.service.method("org.bluez.Profile1", in_signature="oha{sv}")
    def NewConnection(self, device, fd, props):
        fd.take()

    @dbus.service.method("org.bluez.Profile1", in_signature="o")
    def RequestDisconnection(self, device):
        pass

    @dbus.service.method("org.bluez.Profile1")
    def Release(self):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bus", required=True)
    ap.add_argument("--uuid", required=True)
    a = ap.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(a.bus)
    path = "/org/example/serial"
    Profile(bus, path)
    manager = dbus.Interface(bus.get_object("org.bluez", "/org/bluez"), "org.bluez.ProfileManager1")
    try:
        manager.RegisterProfile(path, a.uuid, {"Role": "client", "Name": "serial tool"})
    except dbus.DBusException as e:
        print("%s: %s" % (e.get_dbus_name(), e.get_dbus_message()), flush=True)
        sys.exit(1)
    print("held", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


if __name__ == "__main__":
    main()
