// USB HID devices through hidapi (hidraw).  A reader thread waits on the
// device and hands each input report to the object's event thread.
#include "hid_descriptor.h"
#include "io_internal.h"

#include <hidapi.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

using namespace corlane::io;
namespace ev = corlane::event;

namespace {

std::once_flag hid_once;
bool hid_ok = false;

// Initialises the library on the first call from any thread and keeps the result, so a failed
// hid_init is not tried again.
bool hid_ready() {
    std::call_once(hid_once, [] { hid_ok = hid_init() == 0; });
    return hid_ok;
}

// A null pointer gives an empty string, and each character outside ASCII becomes one '?'.
std::string narrow(const wchar_t *w) {
    std::string out;
    for (; w != nullptr && *w != 0; ++w) {
        out += *w < 128 ? static_cast<char>(*w) : '?';
    }
    return out;
}

// The device's report descriptor, empty when it cannot be had.
std::vector<uint8_t> report_descriptor(hid_device *dev) {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 14, 0)
    std::vector<uint8_t> buf(HID_API_MAX_REPORT_DESCRIPTOR_SIZE);
    int n = hid_get_report_descriptor(dev, buf.data(), buf.size());
    buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return buf;
#elif HID_API_VERSION >= HID_API_MAKE_VERSION(0, 13, 0)
    // hidraw: the kernel shows the descriptor beside the device node.
    hid_device_info *info = hid_get_device_info(dev);
    if (info == nullptr || info->path == nullptr) {
        return {};
    }
    std::string node = info->path;
    // "/dev/hidraw3" becomes "hidraw3". With no slash, rfind gives npos, adding 1 wraps it to 0,
    // and the whole string is kept. A file that does not open then reads as an empty descriptor.
    node = node.substr(node.rfind('/') + 1);
    std::ifstream f("/sys/class/hidraw/" + node + "/device/report_descriptor", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
#else
    (void)dev;
    return {};
#endif
}

// The device node the HID library opened ("" when it cannot tell).
std::string node_path(hid_device *dev) {
#if HID_API_VERSION >= HID_API_MAKE_VERSION(0, 13, 0)
    hid_device_info *info = hid_get_device_info(dev);
    return info != nullptr && info->path != nullptr ? info->path : "";
#else
    (void)dev;
    return "";
#endif
}

// Two threads meet here. The reader waits in hid_read_timeout and touches only dev, stop, in_size
// and rx; it posts everything else to the event thread. The mutex m guards rx, and dev and in_size
// must stay unchanged while the reader runs.
struct Hid : Transport {
    uint16_t vid = 0;
    std::vector<uint16_t> pids;
    std::string serial;
    // Sizes asked at creation (0: the device's), and those in use while
    // open (0: unknown).
    size_t asked_in = 0, asked_out = 0;
    size_t in_size = 0, out_size = 0;
    hid_device *dev = nullptr;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::string rx;
    bool open = false;

    ~Hid() override { shut(); }

    void start() override {
        std::string why;
        if (!hid_ready()) {
            why = "HID support could not start";
        } else {
            std::wstring wserial(serial.begin(), serial.end());
            for (uint16_t pid : pids) {
                // Product ids are tried in the caller's order and the first that opens wins. A
                // null serial lets hidapi take the first device with that vendor and product.
                dev = hid_open(vid, pid, serial.empty() ? nullptr : wserial.c_str());
                if (dev != nullptr) {
                    break;
                }
            }
            if (dev == nullptr) {
                char b[64];
                std::snprintf(b, sizeof b, "no HID device %04x found", vid);
                why = b;
            }
        }
        // The node is known only once the library has opened it, so the account check comes after
        // the open and a refusal has to close the device here.
        if (dev != nullptr && !opened_path(io, node_path(dev), &why)) {
            hid_close(dev);
            dev = nullptr;
        }
        // Library failure, no device and refusal all end here, with the reason in why.
        if (dev == nullptr) {
            set_error(io, why);
            transport_closed(io);
            raise(io, Q_EVENT_ERROR);
            return;
        }
        in_size = asked_in;
        out_size = asked_out;
        // Each size is settled on its own: asked sizes of 64 and 0 keep 64 for input and take only
        // the output size from the descriptor.
        if (in_size == 0 || out_size == 0) {
            std::vector<uint8_t> d = report_descriptor(dev);
            HidReportSizes declared = hid_descriptor_report_sizes(d.data(), d.size());
            in_size = in_size != 0 ? in_size : declared.in;
            out_size = out_size != 0 ? out_size : declared.out;
        }
        open = true;
        // An earlier shut() leaves stop true, and a new reader would then end at once after a
        // reconnect.
        stop = false;
        // The thread holds its own reference, so the object outlives the loop. It gets core by
        // value because io may be cleared while it runs.
        auto s = std::static_pointer_cast<Hid>(shared_from_this());
        ev::Core *core = io->core;
        reader = std::thread([s, core] { s->read_loop(core); });
        raise(io, Q_EVENT_CONNECTED);
    }

    void read_loop(ev::Core *core) {
        std::vector<unsigned char> buf(in_size != 0 ? in_size : kMaxHidReport);
        while (!stop.load()) {
            // The 100 ms limit bounds how long shut() waits in join before the loop sees stop.
            int n = hid_read_timeout(dev, buf.data(), buf.size(), 100);
            if (n < 0) {
                std::string e = narrow(hid_error(dev));
                auto s = std::static_pointer_cast<Hid>(shared_from_this());
                ev::core_post(core, [s, e] {
                    // The handler may run after a close or after the object went away; the open
                    // test keeps a second DISCONNECTED from being raised.
                    if (s->io != nullptr && s->open) {
                        s->shut();
                        set_error(s->io, "HID read failed: " + e);
                        transport_closed(s->io);
                        raise(s->io, Q_EVENT_DISCONNECTED);
                    }
                });
                return;
            }
            if (n == 0) {
                continue;
            }
            {
                // One lock covers the data and its padding, so read() never sees half a report.
                // With in_size 64, a 10-byte read gains 54 zeros; with in_size 0 nothing is added.
                std::lock_guard<std::mutex> lk(m);
                rx.append(reinterpret_cast<const char *>(buf.data()), static_cast<size_t>(n));
                // Whole reports only: short reads are padded to the report
                // size (when it is known).
                rx.append(in_size > static_cast<size_t>(n) ? in_size - static_cast<size_t>(n) : 0, '\0');
            }
            auto s = std::static_pointer_cast<Hid>(shared_from_this());
            ev::core_post(core, [s] {
                if (s->io != nullptr && s->open) {
                    raise(s->io, Q_EVENT_READ);
                }
            });
        }
    }

    // rx is a plain byte queue without report boundaries: with two 64-byte reports waiting, a read
    // of 100 returns 100 bytes and leaves 28.
    int read(uint8_t *buf, size_t len, size_t *got, Q_io_meta_t *) override {
        std::lock_guard<std::mutex> lk(m);
        if (rx.empty()) {
            // Queued bytes are handed out first, even after a close; only an empty queue reports
            // DISCONNECT.
            return open ? Q_IO_WOULDBLOCK : Q_IO_DISCONNECT;
        }
        size_t n = rx.size() < len ? rx.size() : len;
        std::memcpy(buf, rx.data(), n);
        rx.erase(0, n);
        *got = n;
        return Q_IO_SUCCESS;
    }

    int write(const uint8_t *data, size_t len, const Q_io_meta_t *) override {
        if (!open) {
            return Q_IO_DISCONNECT;
        }
        // Without a known size each write is one report as the caller made it.
        size_t size = out_size != 0 ? out_size : len;
        // With out_size 64, 150 bytes go out as three reports, the last holding 22 bytes and 42
        // zeros. hidapi takes the first byte of each as the report number. If one fails, those
        // before it have already been sent. A len of 0 sends nothing.
        for (size_t off = 0; off < len; off += size) {
            std::vector<unsigned char> report(size, 0);
            size_t n = len - off < size ? len - off : size;
            std::memcpy(report.data(), data + off, n);
            if (hid_write(dev, report.data(), report.size()) < 0) {
                set_error(io, "HID write failed: " + narrow(hid_error(dev)));
                return Q_IO_ERROR;
            }
        }
        return Q_IO_SUCCESS;
    }

    void shut() {
        open = false;
        stop = true;
        if (reader.joinable()) {
            // The last reference can be dropped by the reader itself as it ends, which runs the
            // destructor on that thread; joining itself would fail, so it detaches.
            if (reader.get_id() == std::this_thread::get_id()) {
                reader.detach();
            } else {
                reader.join();
            }
        }
        // Closed only after the join, since the reader uses dev until then. Clearing it makes a
        // repeated shut() harmless.
        if (dev != nullptr) {
            hid_close(dev);
            dev = nullptr;
        }
    }

    void close_graceful() override {
        if (!open) {
            return;
        }
        shut();
        auto s = shared_from_this();
        // Posted, so DISCONNECTED arrives from the loop and not inside the caller's close call.
        ev::core_post(io->core, [s] {
            if (s->io != nullptr) {
                transport_closed(s->io);
                raise(s->io, Q_EVENT_DISCONNECTED);
            }
        });
    }
    void close_now() override { shut(); }
    bool reconnect() override {
        shut();
        start();
        // True means only that this kind can reconnect; a failed open shows as an ERROR event.
        return true;
    }
    bool is_open() const override { return open; }
    bool report_sizes(size_t *in, size_t *out) const override {
        *in = open ? in_size : asked_in;
        *out = open ? out_size : asked_out;
        return true;
    }
};

} // namespace

extern "C" {

Q_API Q_io_t *Q_io_hid_create(uint16_t vid, const uint16_t *pids, size_t npids, const char *serial,
                              size_t in_report_size, size_t out_report_size) {
    if (pids == nullptr || npids == 0) {
        return nullptr;
    }
    char loc[64];
    // The location names only the first product id, as in "1234:5678/AB1", though start() tries
    // them all.
    std::snprintf(loc, sizeof loc, "%04x:%04x", vid, pids[0]);
    std::string location = loc;
    if (serial != nullptr && *serial != '\0') {
        location += std::string("/") + serial;
    }
    if (Q_io_t *test = backend_create(Q_IO_KIND_HID, location, in_report_size, out_report_size)) {
        return test;
    }
    auto t = std::make_shared<Hid>();
    t->vid = vid;
    t->pids.assign(pids, pids + npids);
    t->serial = serial ? serial : "";
    t->asked_in = in_report_size;
    t->asked_out = out_report_size;
    return new_io(Q_IO_KIND_HID, t, location);
}

Q_API char *Q_io_hid_enumerate(uint16_t vid) {
    std::string out;
    if (hid_ready()) {
        // Product 0 matches every product of the vendor.
        hid_device_info *list = hid_enumerate(vid, 0);
        for (hid_device_info *d = list; d != nullptr; d = d->next) {
            char b[32];
            std::snprintf(b, sizeof b, "%04x:%04x:", d->vendor_id, d->product_id);
            out += b + narrow(d->serial_number) + ":" + narrow(d->product_string) + "\n";
        }
        hid_free_enumeration(list);
    }
    // The caller owns the string and releases it with free; it is empty when nothing was found or
    // the library did not start.
    return strdup(out.c_str());
}

} // extern "C"
