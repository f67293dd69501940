"""Black-box tests of the device-list actions: a real ordanel answers
devicetypes, hidlist, usblist, seriallist, bluetoothlist, blelist and mfilist
with CSV reports, read here by Python's csv module; with
ORDANEL_TEST_DEVICE_LISTS it answers them from a file."""

import csv
import io
import json
import os
import shutil
import tempfile
import unittest

from harness import BIN, FS, STX, ETX, Ordanel, env_set, main, read_frames


def report(svc, action, **extra):
    """The rows of the CSV answer to a list action (header first)."""
    body = "\r\n".join("%s=%s" % kv for kv in dict(o_action=action, **extra).items()).encode()
    with svc.connect() as s:
        s.sendall(STX + b"id-7" + FS + body + ETX)
        frame = read_frames(s, 1)[0]
    ident, _, text = frame.partition(FS)
    assert ident == b"id-7", frame
    return list(csv.reader(io.StringIO(text.decode())))


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DeviceLists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Bluetooth asks a bus where nothing answers: the lists that need it
        # are empty, and a scan fails saying why.
        with env_set({"ORDANEL_BLUEZ_BUS": "unix:path=/nonexistent/bus"}):
            cls.svc = Ordanel(sharedsecret=None)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def report(self, action, **extra):
        return report(self.svc, action, **extra)

    def test_every_list_answers_its_columns(self):
        headers = {
            "devicetypes": ["devicetype", "manufacturer", "model", "connectivity", "functionality"],
            "hidlist": ["devicetype", "manufacturer", "model", "product", "serialnum", "path"],
            "usblist": ["devicetype", "manufacturer", "model", "product", "serialnum", "path"],
            "seriallist": ["port", "desc"],
            "blelist": ["devicetype", "name", "service"],
            "mfilist": ["devicetype", "name", "protocol", "serialnum", "manufacturer", "model number",
                        "firmware revision", "hardwre revision"],
        }
        for action, header in headers.items():
            with self.subTest(action=action):
                rows = self.report(action)
                self.assertEqual(rows[0], header, rows)
                for row in rows[1:]:
                    self.assertEqual(len(row), len(header), row)

    def test_device_types_name_every_type_with_its_connections(self):
        rows = self.report("devicetypes")
        types = {r[0]: r for r in rows[1:]}
        self.assertEqual(len(types), 15, rows)
        self.assertIn("ingenico_rba", types)
        rba = types["ingenico_rba"]
        self.assertIn("SERIAL", rba[3].split("|"), rba)
        self.assertIn("EMV", rba[4].split("|"), rba)
        for row in rows[1:]:
            self.assertTrue(row[3], row)

    def test_start_up_names_the_system_id(self):
        self.assertTrue(self.svc.wait_log("System ID: 'SYSTEM-%d%d'" % (self.svc.port, self.svc.proxy_port)),
                        self.svc.log_text())

    def test_ports_listed_by_seriallist_exist(self):
        for port, desc in self.report("seriallist")[1:]:
            self.assertTrue(os.path.exists(port), port)
            self.assertEqual(os.path.basename(port), desc)

    def test_bluetooth_lists_ask_the_platform(self):
        # No bus to reach BlueZ on: the scan and the paired list fail saying
        # why instead of listing nothing, over the request protocol and REST.
        from test_rest import Client
        cases = [(b"o_action=blelist\r\no_blelist=scan\r\ntimeout=1",
                  "Could not scan for BLE devices: Bluetooth LE: no bus unix:path=/nonexistent/bus"),
                 (b"o_action=bluetoothlist",
                  "Could not list Bluetooth devices: Bluetooth: no bus unix:path=/nonexistent/bus")]
        for body, why in cases:
            with self.subTest(body), self.svc.connect() as s:
                s.sendall(STX + b"id-8" + FS + body + ETX)
                text = read_frames(s, 1)[0].decode()
                self.assertIn("o_errorcode=DEVICE_ERROR", text)
                self.assertIn(why, text)
        status, _, raw = Client(self.svc).call("GET", "/api/v1/device/list/bluetooth?o_id=pos-1")
        self.assertEqual(status, 200, raw)
        answer = json.loads(raw)
        self.assertEqual(answer.get("o_errorcode"), "DEVICE_ERROR", answer)
        self.assertIn("Bluetooth: no bus unix:path=/nonexistent/bus", answer.get("verbiage", ""), answer)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DeviceLogFolder(unittest.TestCase):
    def test_file_logging_makes_the_device_folder_beside_the_settings(self):
        svc = Ordanel(sharedsecret=None, sections={"logging": {"device": "console|file"}})
        try:
            self.assertTrue(os.path.isdir(os.path.join(svc.dir, "device")), os.listdir(svc.dir))
        finally:
            svc.close()


RBA_BT_UUID = "00001101-0000-1000-8000-00805F9B34FB"
LISTS = {
    "serial": ["/dev/ttyFAKE0", "/tmp/lane/ttyUSB9"],
    "hid": ["0b00:0071:SN1:iPP320", "0b00:0074::Lane, 3000"],
    "bluetooth": ["Desk \"A\"\t00:11:22:33:44:55\tSerial\t" + RBA_BT_UUID],
    "ble": ["AA:BB:CC:DD:EE:FF\tEPE Lane\t0002"],
    "mfi": ["Lane\tcom.ingenico.rba-terminal\tSN9\tIngenico\tLane/3000\t1.0\t2.0"],
}


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DeviceListsFromAFile(unittest.TestCase):
    """ORDANEL_TEST_DEVICE_LISTS: the lists come from the file, with the
    devices ORDANEL_TEST_LINKS links listed beside them."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="ordanel_device_lists_")
        cls.svc = None
        try:
            cls.lists = os.path.join(cls.dir, "lists.json")
            with open(cls.lists, "w") as f:
                json.dump(LISTS, f)
            links = os.path.join(cls.dir, "links.json")
            with open(links, "w") as f:
                json.dump({"BT:00:11:22:33:44:77": {"tcp": "127.0.0.1:9"},
                           "HID:LINKED": {"tcp": "127.0.0.1:9"}}, f)
            with env_set({"ORDANEL_TEST_DEVICE_LISTS": cls.lists, "ORDANEL_TEST_LINKS": links}):
                cls.svc = Ordanel(dir=tempfile.mkdtemp(dir=cls.dir), sharedsecret=None)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.svc is not None:
            cls.svc.close()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_start_up_names_the_file(self):
        self.assertTrue(self.svc.wait_log("TEST BED: device lists from " + self.lists), self.svc.log_tail())

    def test_lists_answer_the_files_devices_and_the_linked_ones(self):
        link = "TEST LINK (tcp 127.0.0.1:9)"
        cases = [
            ("seriallist", {}, [["port", "desc"], ["/dev/ttyFAKE0", "ttyFAKE0"], ["/tmp/lane/ttyUSB9", "ttyUSB9"]]),
            ("hidlist", {}, [["ingenico_rba", "iPP320", "SN1", "0b00:0071/SN1"],
                             ["ingenico_rba", "Lane, 3000", "", "0b00:0074"],
                             ["UNKNOWN", link, "LINKED", "HID:LINKED"]]),
            ("bluetoothlist", {}, [["name", "mac", "uuid"], ['Desk "A"', "00:11:22:33:44:55", RBA_BT_UUID],
                                   [link, "00:11:22:33:44:77", ""]]),
            ("blelist", {"o_blelist": "scan", "timeout": "8"},
             [["devicetype", "name", "identifier"], ["equinox_epe", "EPE Lane", "AA:BB:CC:DD:EE:FF"]]),
            ("mfilist", {}, [["devicetype", "name", "protocol", "serialnum", "manufacturer", "model number",
                              "firmware revision", "hardwre revision"],
                             ["ingenico_rba", "Lane", "com.ingenico.rba-terminal", "SN9", "Ingenico", "Lane/3000",
                              "1.0", "2.0"]]),
        ]
        for action, extra, want in cases:
            with self.subTest(action):
                rows = report(self.svc, action, **extra)
                if action == "hidlist":
                    # devicetype, product, serialnum, path (maker and model are the type's)
                    rows = [[r[0]] + r[3:] for r in rows[1:]]
                self.assertEqual(rows, want)

    def test_blelist_without_scan_still_answers_the_known_services(self):
        rows = report(self.svc, "blelist")
        self.assertEqual(rows[0], ["devicetype", "name", "service"], rows)
        self.assertIn("equinox_epe", [r[0] for r in rows[1:]], rows)
        self.assertNotIn("EPE Lane", [r[1] for r in rows[1:]], rows)


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class BadDeviceListsFiles(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="ordanel_device_lists_bad_")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_a_file_that_cannot_be_read_stops_start_up(self):
        cases = [
            ("missing", None, "cannot open"),
            ("not JSON", '{"serial": [', ""),
            ("not an object", '["/dev/ttyS0"]', "not a JSON object"),
            ("unknown member", '{"usb": []}', 'unknown member "usb"'),
            ("not strings", '{"hid": [1]}', 'member "hid" is not an array of strings'),
        ]
        for what, text, fault in cases:
            with self.subTest(what):
                path = os.path.join(self.dir, what.replace(" ", "_") + ".json")
                if text is not None:
                    with open(path, "w") as f:
                        f.write(text)
                with env_set({"ORDANEL_TEST_DEVICE_LISTS": path}):
                    svc = Ordanel(dir=tempfile.mkdtemp(dir=self.dir), wait=False)
                try:
                    self.assertEqual(svc.wait_exit(), 2, svc.output())
                    self.assertTrue(svc.wait_log("INIT FAILED: Cannot start: device lists file %s: %s"
                                                 % (path, fault)), svc.log_tail())
                finally:
                    svc.close()


if __name__ == "__main__":
    main()
