// The EPE terminal's codec: each whole HTTP/1.1 request is one message;
// what the terminal writes is already a whole response.
#include "epe.h"

#include <corlane/http.h>

namespace termsim::epe {

namespace {

class HttpCodec : public Codec {
  public:
    const char *name() const override { return "epe"; }
    void feed(const std::string &bytes) override { buf_ += bytes; }
    bool next(Msg &out) override {
        if (buf_.empty()) {
            return false;
        }
        Q_http_msg_t *msg = nullptr;
        size_t used = 0;
        Q_http_result_t r =
            Q_http_read(buf_.data(), buf_.size(), Q_HTTP_READ_REQUEST, nullptr, &msg, &used, nullptr, 0);
        Q_http_msg_destroy(msg);
        if (r == Q_HTTP_INCOMPLETE) {
            return false;
        }
        if (r == Q_HTTP_ERROR) {
            out = Msg{Msg::BAD, buf_, buf_};
            buf_.clear();
            return true;
        }
        out = Msg{Msg::DATA, buf_.substr(0, used), buf_.substr(0, used)};
        buf_.erase(0, used);
        return true;
    }
    std::string encode(const std::string &payload) const override { return payload; }
    bool acknowledges() const override { return false; }
    std::string ack(bool) const override { return ""; }
    std::string garble(const std::string &wire, bool) const override {
        std::string g = wire;
        if (!g.empty()) {
            g[g.size() / 2] = static_cast<char>(g[g.size() / 2] ^ 0x20);
        }
        return g;
    }

  private:
    std::string buf_;
};

} // namespace

std::unique_ptr<Codec> codec() {
    return std::make_unique<HttpCodec>();
}

} // namespace termsim::epe
