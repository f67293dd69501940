// The EPE terminal's codec: each whole HTTP/1.1 request is one message;
// what the terminal writes is already a whole response.
#include "epe.h"

#include <corlane/http.h>
#include <corlane/json.h>

#include <algorithm>
#include <vector>

namespace termsim::epe {

namespace {

// Collects incoming bytes in one buffer and cuts them into whole HTTP requests: feed() appends,
// and next() takes one message off the front, so it has to be called until it returns false to
// drain what has arrived. An unfinished request stays buffered until more bytes come. Going out,
// encode() passes the payload through, since it already is a full response. describe() works on
// the payload it is given and touches no parsing state.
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
        // The parsed form is dropped at once: the result and the used count are enough, as the
        // message carries the raw bytes.
        Q_http_msg_destroy(msg);
        if (r == Q_HTTP_INCOMPLETE) {
            return false;
        }
        if (r == Q_HTTP_ERROR) {
            // Input that fails to parse has no known end, so the whole buffer goes out as one BAD
            // message. Left in place it would fail again on the next call.
            out = Msg{Msg::BAD, buf_, buf_};
            buf_.clear();
            return true;
        }
        out = Msg{Msg::DATA, buf_.substr(0, used), buf_.substr(0, used)};
        buf_.erase(0, used);
        return true;
    }
    std::string encode(const std::string &payload) const override { return payload; }
    // A request or response as its start line ("data"), its headers and
    // its body: text, or "body_hex" when the bytes are not UTF-8.
    bool describe(const std::string &payload, Q_json_t *o) const override {
        // Either kind of blank line may end the headers. npos is the largest size_t, so the
        // minimum picks the one that was found, or the earlier of two.
        size_t crlf = payload.find("\r\n\r\n"), lf = payload.find("\n\n");
        size_t end = std::min(crlf, lf);
        if (end == std::string::npos) {
            return false;
        }
        std::string body = payload.substr(end + (end == crlf ? 4 : 2));
        std::vector<std::string> lines;
        for (size_t at = 0; at < end;) {
            size_t nl = payload.find('\n', at);
            // The last header line stops at end even when its newline lies past it: with CRLF, end
            // is the position of the '\r'.
            size_t stop = nl == std::string::npos || nl > end ? end : nl;
            std::string line = payload.substr(at, stop - at);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(line);
            at = stop + 1;
        }
        Q_json_set_str(o, "data", lines.empty() ? "" : lines[0].c_str());
        Q_json_t *headers = Q_json_node_create(Q_JSON_OBJECT);
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            if (colon == std::string::npos) {
                continue;
            }
            size_t v = lines[i].find_first_not_of(" \t", colon + 1);
            Q_json_set_str(headers, lines[i].substr(0, colon).c_str(),
                           v == std::string::npos ? "" : lines[i].substr(v).c_str());
        }
        Q_json_set(o, "headers", headers);
        if (utf8_exact(body)) {
            Q_json_set(o, "body", Q_json_create_str_len(body.data(), body.size()));
        } else {
            Q_json_set_str(o, "body_hex", to_hex(body).c_str());
        }
        return true;
    }
    bool acknowledges() const override { return false; }
    std::string ack(bool) const override { return ""; }
    std::string garble(const std::string &wire, bool) const override {
        std::string g = wire;
        if (!g.empty()) {
            // Flips one bit of the middle byte, so the length stays the same: 'A' there becomes
            // 'a'.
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
