// The NGA frame of ID TECH readers, written apart from the driver's: STX,
// a two-byte little-endian length, the data, the XOR and the sum of the
// data, ETX.  There is no link acknowledgement: the ACK or NAK byte opens
// the reply itself.  Bytes that do not make a good frame are skipped.
#include "nga.h"

#include <algorithm>

namespace termsim {

namespace {

constexpr char NGA_STX = 0x02, NGA_ETX = 0x03;

class NgaCodec : public Codec {
  public:
    const char *name() const override { return "nga"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    bool next(Msg &out) override {
        for (;;) {
            size_t at = buf_.find(NGA_STX);
            if (at == std::string::npos) {
                buf_.clear();
                return false;
            }
            buf_.erase(0, at);
            if (buf_.size() < 6) {
                return false;
            }
            size_t len = static_cast<unsigned char>(buf_[1]) |
                         static_cast<size_t>(static_cast<unsigned char>(buf_[2])) << 8;
            if (buf_.size() < len + 6) {
                return false;
            }
            std::string data = buf_.substr(3, len);
            unsigned char x = 0, sum = 0;
            for (unsigned char c : data) {
                x ^= c;
                sum = static_cast<unsigned char>(sum + c);
            }
            if (static_cast<unsigned char>(buf_[3 + len]) != x ||
                static_cast<unsigned char>(buf_[4 + len]) != sum || buf_[5 + len] != NGA_ETX) {
                buf_.erase(0, 1); // not a frame: look for the next STX
                continue;
            }
            out.kind = Msg::DATA;
            out.payload = data;
            out.wire = buf_.substr(0, len + 6);
            buf_.erase(0, len + 6);
            return true;
        }
    }
    std::string encode(const std::string &payload) const override { return nga::frame(payload); }
    bool acknowledges() const override { return false; }
    std::string ack(bool) const override { return ""; }
    std::string garble(const std::string &wire, bool check) const override {
        std::string w = wire;
        if (w.size() >= 6) {
            size_t at = check ? w.size() - 3 : 3;
            w[at] = static_cast<char>(w[at] ^ 0x01);
        }
        return w;
    }
    bool binary() const override { return true; }

  private:
    std::string buf_;
};

// Reports of the reader's size: the report number, the flag and count
// byte, the bytes.  A report ends where its frame ends; a frame written in
// pieces (a split reply) keeps the more-reports flag on until its last
// byte, so the host joins the pieces as it joins a reader's reports.
class NgaHidTransport : public Transport {
  public:
    NgaHidTransport(std::unique_ptr<Transport> inner, size_t size) : inner_(std::move(inner)), size_(size) {}
    int fd() const override { return inner_->fd(); }
    bool read(std::string &into) override {
        bool open = inner_->read(buf_);
        while (buf_.size() >= size_) {
            size_t n = static_cast<unsigned char>(buf_[1]) & 0x7F;
            if (n <= size_ - 2) {
                into.append(buf_, 2, n);
            }
            buf_.erase(0, size_);
        }
        return open;
    }
    bool write(const std::string &bytes) override {
        std::string reports, chunk;
        const size_t limit = std::min<size_t>(size_ - 2, 0x7F);
        for (size_t i = 0; i < bytes.size(); ++i) {
            chunk += bytes[i];
            bool ends =
                frame_byte(static_cast<unsigned char>(bytes[i]), i + 1 < bytes.size() ? bytes[i + 1] : -1);
            bool last = i + 1 == bytes.size();
            if (ends || last || chunk.size() == limit) {
                std::string r(size_, '\0');
                r[1] = static_cast<char>(chunk.size() | (ends ? 0 : 0x80));
                r.replace(2, chunk.size(), chunk);
                reports += r;
                chunk.clear();
            }
        }
        return inner_->write(reports);
    }
    void close() override { inner_->close(); }

  private:
    // Follows the frames written; true when byte ends one (or is a byte
    // outside any frame that the next STX or the write's end closes).
    bool frame_byte(unsigned char b, int next) {
        if (pos_ == 0) {
            if (b != static_cast<unsigned char>(NGA_STX)) {
                return next < 0 || next == NGA_STX;
            }
            pos_ = 1;
            return false;
        }
        ++pos_;
        if (pos_ == 2) {
            len_ = b;
        } else if (pos_ == 3) {
            len_ |= static_cast<size_t>(b) << 8;
        }
        if (pos_ >= 3 && pos_ == len_ + 6) {
            pos_ = 0;
            return true;
        }
        return false;
    }

    std::unique_ptr<Transport> inner_;
    size_t size_;
    std::string buf_;
    size_t pos_ = 0, len_ = 0;
};

} // namespace

std::unique_ptr<Codec> nga_codec() {
    return std::make_unique<NgaCodec>();
}

namespace nga {

std::string frame(const std::string &payload) {
    unsigned char x = 0, sum = 0;
    for (unsigned char c : payload) {
        x ^= c;
        sum = static_cast<unsigned char>(sum + c);
    }
    std::string f;
    f += NGA_STX;
    f += static_cast<char>(payload.size() & 0xFF);
    f += static_cast<char>((payload.size() >> 8) & 0xFF);
    f += payload;
    f += static_cast<char>(x);
    f += static_cast<char>(sum);
    f += NGA_ETX;
    return f;
}

std::unique_ptr<Transport> hid_transport(std::unique_ptr<Transport> inner, size_t report_size) {
    return std::make_unique<NgaHidTransport>(std::move(inner), report_size);
}

} // namespace nga

} // namespace termsim
