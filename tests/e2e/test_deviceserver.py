"""The device server of the running ordanel: terminals that connect in to a
device_server listener are identified by their driver, and a listener that
cannot serve its device type stops start-up."""
import shutil
import socket
import unittest

from harness import Ordanel, free_port, main


class DeviceServer(unittest.TestCase):
    def test_terminal_without_serial_is_closed(self):
        port = free_port()
        # A terminal that connects in and never answers the driver's hello
        # cannot be identified: the server must close it, not park it.
        o = Ordanel(sections={"device_server": {"ipserver": "equinox_epe:%d" % port}})
        try:
            self.assertTrue(o.wait_log("Started IP device server on port %d" % port), o.log_tail())
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                local = s.getsockname()[1]
                self.assertEqual(s.recv(16), b"", "the server keeps a terminal it could not identify")
            line = "(CLOSE) 127.0.0.1:%d UNCLEAN" % local
            self.assertTrue(o.wait_log(line), o.log_tail())
            failure = [l for l in o.log_text().splitlines() if line in l]
            self.assertIn("0 heartbeats - Timeout during OP_HELLO initialization", failure[0])
            # The listener still takes the next terminal, and shutdown with
            # one connected is clean.
            with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                self.assertEqual(s.recv(16), b"")
            # A terminal on IPv6 reaches the same port and is judged the same.
            with socket.create_connection(("::1", port), timeout=20) as s:
                local6 = s.getsockname()[1]
                self.assertEqual(s.recv(16), b"")
            self.assertTrue(o.wait_log("(CLOSE) [::1]:%d UNCLEAN" % local6), o.log_tail())
            idle = socket.create_connection(("127.0.0.1", port), timeout=20)
        finally:
            o.close(remove=False)
        idle.close()
        try:
            self.assertEqual(o.proc.returncode, 0, o.log_tail())
            self.assertIn("Stopped IP device server on port %d" % port, o.log_text())
        finally:
            shutil.rmtree(o.dir, ignore_errors=True)

    def test_type_without_ip_client_support_stops_startup(self):
        port = free_port()
        o = Ordanel(wait=False, sections={"device_server": {"ipserver": "ingenico_tcpx:%d" % port}})
        try:
            self.assertEqual(o.wait_exit(60), 2)
            self.assertIn("Failed to start IP Device Server: ingenico_tcpx does not support IP Client connections",
                          o.log_text())
        finally:
            o.close()

    def test_bad_listener_settings_stop_startup(self):
        port = free_port()
        cases = [
            ({"ipserver": "equinox_epe"}, "Failed to start Device Server: server config invalid"),
            # The first listener is up when the second fails: it is closed
            # before the loop goes.
            ({"ipserver": "equinox_epe:%d" % port, "sslserver": "equinox_epe:%d" % free_port()},
             "Failed to start TLS Device Server: key or cert not configured"),
        ]
        for settings, message in cases:
            with self.subTest(message):
                o = Ordanel(wait=False, sections={"device_server": settings})
                try:
                    self.assertEqual(o.wait_exit(60), 2, o.log_tail())
                    self.assertIn(message, o.log_text())
                finally:
                    o.close()

if __name__ == "__main__":
    main()
