"""Black-box tests of the device-list actions: a real ordanel answers
devicetypes, hidlist, usblist, seriallist, bluetoothlist, blelist and mfilist
with CSV reports, read here by Python's csv module."""

import csv
import io
import os
import unittest

from harness import BIN, FS, STX, ETX, Ordanel, main, read_frames


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DeviceLists(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = Ordanel(sharedsecret=None)

    @classmethod
    def tearDownClass(cls):
        cls.svc.close()

    def report(self, action):
        """The rows of the CSV answer to a list action (header first)."""
        body = f"o_action={action}".encode()
        with self.svc.connect() as s:
            s.sendall(STX + b"id-7" + FS + body + ETX)
            frame = read_frames(s, 1)[0]
        ident, _, text = frame.partition(FS)
        self.assertEqual(ident, b"id-7")
        return list(csv.reader(io.StringIO(text.decode())))

    def test_every_list_answers_its_columns(self):
        headers = {
            "devicetypes": ["devicetype", "manufacturer", "model", "connectivity", "functionality"],
            "hidlist": ["devicetype", "manufacturer", "model", "product", "serialnum", "path"],
            "usblist": ["devicetype", "manufacturer", "model", "product", "serialnum", "path"],
            "seriallist": ["port", "desc"],
            "bluetoothlist": ["name", "mac", "uuid"],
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


@unittest.skipUnless(os.path.exists(BIN), "ordanel is not built")
class DeviceLogFolder(unittest.TestCase):
    def test_file_logging_makes_the_device_folder_beside_the_settings(self):
        svc = Ordanel(sharedsecret=None, sections={"logging": {"device": "console|file"}})
        try:
            self.assertTrue(os.path.isdir(os.path.join(svc.dir, "device")), os.listdir(svc.dir))
        finally:
            svc.close()


if __name__ == "__main__":
    main()
