// The NEO frame codec of the simulated reader, and the two NEO links that
// are not a plain byte stream: USB HID reports with lead bytes (1 the whole
// message, 2 first, 3 middle, 4 last) and a Bluetooth LE test pair.
#include "neo.h"

#include <corlane/codec.h>

#include <algorithm>

namespace termsim::neo {

namespace {

// The explicit length keeps the closing zero, which belongs to the header: nine characters and the
// zero make 10 bytes.
const std::string header("ViVOtech2\0", 10);
// Ten header bytes, two of command, two of length and two of CRC make the 16 around the data.
// max_len bounds the data, so that a spoiled length cannot keep next() waiting for bytes that
// never come.
constexpr size_t fixed = 16, max_len = 1500;

// A message is a whole frame as it crossed; its checks are the reader's
// business, so a frame with a bad CRC still comes out (and is answered).
class NeoCodec : public Codec {
  public:
    const char *name() const override { return "neo"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    bool next(Msg &out) override {
        for (;;) {
            // Anything before the header is dropped, so the buffer starts at a header once one is
            // found and the fixed offsets below hold.
            size_t at = buf_.find(header);
            if (at == std::string::npos) {
                // Keep what could still be the start of a header.
                if (buf_.size() > header.size()) {
                    buf_.erase(0, buf_.size() - header.size());
                }
                return false;
            }
            buf_.erase(0, at);
            // The length field ends at byte 14. Until then the partial frame stays in buf_ for the
            // next feed.
            if (buf_.size() < 14) {
                return false;
            }
            size_t len = static_cast<uint8_t>(buf_[12]) << 8 | static_cast<uint8_t>(buf_[13]);
            // The length is high byte first: 01 2C is 300. When it is over the limit only the
            // header is dropped, not the claimed length, so a good frame close behind is still
            // found.
            if (len > max_len) {
                buf_.erase(0, header.size());
                continue;
            }
            if (buf_.size() < len + fixed) {
                return false;
            }
            // Payload and wire are the same bytes here. The reader needs the header, command and
            // CRC as well as the data, and encode() likewise passes finished frames through.
            out = Msg{Msg::DATA, buf_.substr(0, len + fixed), buf_.substr(0, len + fixed)};
            buf_.erase(0, len + fixed);
            return true;
        }
    }
    std::string encode(const std::string &payload) const override { return payload; }
    bool acknowledges() const override { return false; }
    std::string ack(bool) const override { return ""; }
    std::string garble(const std::string &wire, bool check) const override {
        std::string w = wire;
        if (w.size() < fixed) {
            return w;
        }
        // With check the last CRC byte is spoiled, otherwise the high byte of the command, just
        // after the 10-byte header. XOR with a nonzero value changes the byte whatever it was.
        size_t at = check ? w.size() - 1 : 10;
        w[at] = static_cast<char>(w[at] ^ 0x5A);
        return w;
    }
    bool binary() const override { return true; }

  private:
    std::string buf_;
};

class HidLink : public Transport {
  public:
    HidLink(std::unique_ptr<Transport> inner, size_t size) : inner_(std::move(inner)), size_(size) {}
    int fd() const override { return inner_->fd(); }
    bool read(std::string &into) override {
        // raw_ keeps an incomplete report between calls. The inner link's result is returned only
        // after the loop, so whole reports that came with its end are still delivered.
        bool open = inner_->read(raw_);
        while (raw_.size() >= size_) {
            auto lead = static_cast<uint8_t>(raw_[0]);
            std::string data = raw_.substr(1, size_ - 1);
            raw_.erase(0, size_);
            // A first or single report replaces msg_, so a message whose last report never came is
            // forgotten instead of being joined to the next one.
            if (lead == 1 || lead == 2) {
                msg_ = data;
            } else {
                msg_ += data;
            }
            if (lead == 1 || lead == 4) {
                // The padding after the frame goes too: the codec only
                // looks for headers.
                into += msg_;
                msg_.clear();
            }
        }
        return open;
    }
    bool write(const std::string &bytes) override {
        std::string reports;
        bool first = true;
        size_t off = 0;
        // The body runs at least once, so an empty write still sends one report: lead 1 and zeros.
        do {
            size_t left = bytes.size() - off;
            // A report carries size_ - 1 bytes after its lead. With size_ 64, 63 bytes go out as
            // one report with lead 1, while 64 bytes become lead 2 with 63 bytes and lead 4 with
            // the last one.
            uint8_t lead = left >= size_ ? (first ? 2 : 3) : (first ? 1 : 4);
            size_t take = std::min(left, size_ - 1);
            std::string r(1, static_cast<char>(lead));
            r += bytes.substr(off, take);
            r.resize(size_, '\0');
            reports += r;
            off += take;
            first = false;
        } while (off < bytes.size());
        return inner_->write(reports);
    }
    void close() override { inner_->close(); }

  private:
    std::unique_ptr<Transport> inner_;
    size_t size_;
    std::string raw_, msg_;
};

const char *const ble_service = "0783B03E-8535-B5A0-7140-A304D2495CB7";
const char *const ble_write_char = "0783B03E-8535-B5A0-7140-A304D2495CBA";
const char *const ble_notify_char = "0783B03E-8535-B5A0-7140-A304D2495CB8";

class BleLink : public Transport {
  public:
    explicit BleLink(Q_io_pair_t *p) : p_(p) {}
    int fd() const override { return Q_io_pair_wait_fd(p_); }
    bool read(std::string &into) override {
        if (closed_) {
            return false;
        }
        size_t len = 0;
        Q_io_meta_t meta{};
        while (char *got = Q_io_pair_take_write(p_, &len, &meta)) {
            std::string chr = meta.characteristic_uuid;
            // A write of metadata alone on the notify characteristic switches notifications. The
            // new state is fed back first and the held bytes after it, so the host sees the
            // confirmation before any data.
            if (meta.meta_only && chr == ble_notify_char) {
                notify_ = meta.notify;
                Q_io_meta_t answer = route(ble_notify_char);
                answer.meta_only = true;
                answer.notify = notify_;
                answer.read_type = Q_IO_BLE_READ_NOTIFY_STATE;
                Q_io_pair_feed(p_, "", 0, &answer);
                flush();
            } else if (chr == ble_write_char && meta.write_type == Q_IO_BLE_WRITE_WITH_RESPONSE) {
                into.append(got, len);
            }
            // Bytes written anywhere else never reach the reader.
            Q_free(got);
        }
        return true;
    }
    bool write(const std::string &bytes) override {
        if (closed_) {
            return false;
        }
        // Each write passes through held_, so bytes written before the host subscribed go out
        // ahead of later ones, joined into one notification.
        held_ += bytes;
        flush();
        return true;
    }
    void close() override {
        // The flag makes a second close do nothing, so the host gets a single disconnect event.
        // Later reads and writes return false.
        if (!closed_) {
            closed_ = true;
            Q_io_pair_inject(p_, Q_EVENT_DISCONNECTED, nullptr);
        }
    }

  private:
    static Q_io_meta_t route(const char *chr) {
        Q_io_meta_t m{};
        std::snprintf(m.service_uuid, sizeof m.service_uuid, "%s", ble_service);
        std::snprintf(m.characteristic_uuid, sizeof m.characteristic_uuid, "%s", chr);
        return m;
    }
    // Notifications wait until the host turned them on.
    void flush() {
        if (!notify_ || held_.empty()) {
            return;
        }
        Q_io_meta_t m = route(ble_notify_char);
        m.read_type = Q_IO_BLE_READ_DATA;
        Q_io_pair_feed(p_, held_.data(), held_.size(), &m);
        held_.clear();
    }
    Q_io_pair_t *p_;
    bool notify_ = false, closed_ = false;
    std::string held_;
};

} // namespace

uint16_t crc16(const std::string &bytes) {
    return Q_mem_calc_crc16_ccitt(bytes.data(), bytes.size());
}

std::string frame(uint16_t cmd, const std::string &data, bool crc_low_first) {
    std::string f = header;
    f += static_cast<char>(cmd >> 8);
    f += static_cast<char>(cmd & 0xFF);
    f += static_cast<char>(data.size() >> 8 & 0xFF);
    f += static_cast<char>(data.size() & 0xFF);
    f += data;
    // The CRC covers header, command, length and data, so it must be taken before its own two
    // bytes are added. on_message() checks the same range.
    uint16_t crc = crc16(f);
    char hi = static_cast<char>(crc >> 8), lo = static_cast<char>(crc & 0xFF);
    f += crc_low_first ? lo : hi;
    f += crc_low_first ? hi : lo;
    return f;
}

std::unique_ptr<Codec> codec() {
    return std::make_unique<NeoCodec>();
}

std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t report_size) {
    return std::make_unique<HidLink>(std::move(inner), report_size);
}

std::unique_ptr<Transport> ble_transport(Q_io_pair_t *peer) {
    return std::make_unique<BleLink>(peer);
}

} // namespace termsim::neo
