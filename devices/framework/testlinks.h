// Test links: with ORDANEL_TEST_LINKS naming a JSON file, a handle opened
// over USB HID, Bluetooth classic or an accessory reaches a simulated
// terminal on a TCP port or a pseudo-terminal instead of a device.
//
// The file is one object; each key is what a device's o_device reads up to
// its first comma ("HID:", "HID:<serial>", "BT:<address>",
// "MFI:<protocol>") and each value {"tcp": "HOST:PORT"} or
// {"pty": "PATH"}; HID keys may add "report_size" (default 64), the size of
// the whole reports the link carries both ways.
//
// The public header declares the load (QD_test_links_load); the table and
// its look-ups are internal to the library.
#ifndef KESTRIX_TESTLINKS_H
#define KESTRIX_TESTLINKS_H

#include <kestrix/kestrix.h>

#include <corlane/io.h>

#include <cstddef>
#include <string>
#include <vector>

namespace qd {

struct test_link_t {
    std::string key;    // "HID:...", "BT:..." or "MFI:..."
    bool tcp = false;   // else a pty
    std::string target; // "HOST:PORT" or the pty's path
    size_t report_size = 0;
};

// The links of the file ORDANEL_TEST_LINKS names whose keys begin with
// prefix ("HID:", "BT:", "MFI:"); none without the variable or with a file
// that cannot be read.
std::vector<test_link_t> test_links_with(const char *prefix);

// When a test link names the handle's device: true, with a new connection
// in *io (not on a loop yet), or null and the reason in err.  False when
// no link applies and the device is opened as usual.
bool test_link_open(QD_t *h, Q_io_t **io, std::string &err);

} // namespace qd

#endif
