// The terminal side of EPEMUX: how an EPE terminal that connects in to a
// device server carries its web service.  It sends its HELLO first (op 0,
// version 1, its buffer length), takes the host's HELLO, acknowledges each
// DATA request (op 1) by its id, and answers in DATA responses (op 2) with
// the id of the request being answered (an answer held back keeps it).  The host's acknowledgements of
// those answers are read and dropped.
#include "epe.h"

#include <strings.h>

namespace termsim::epe {

namespace {

enum : uint8_t { OP_HELLO = 0, OP_DATA_REQ = 1, OP_DATA_RESP = 2, OP_CLOSE = 3, OP_ACK = 4 };

void put32(std::string &s, uint32_t v) {
    for (int k = 3; k >= 0; --k) {
        s.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
    }
}

uint32_t get32(const std::string &s, size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
        v = v << 8 | static_cast<uint8_t>(s[at + k]);
    }
    return v;
}

// The path after "/cgi-bin/" of a request's first line ("" when it has
// none).
std::string path_of(const std::string &first_chunk) {
    size_t sp = first_chunk.find(' ');
    if (sp == std::string::npos) {
        return "";
    }
    size_t end = first_chunk.find_first_of(" ?\r\n", sp + 1);
    std::string target =
        first_chunk.substr(sp + 1, end == std::string::npos ? std::string::npos : end - sp - 1);
    if (strncasecmp(target.c_str(), "/cgi-bin/", 9) == 0) {
        target.erase(0, 9);
    }
    return target;
}

std::string hello_bytes(const Mux &m) {
    std::string h;
    h.push_back(static_cast<char>(m.hello == "bad_op" ? OP_DATA_REQ : OP_HELLO));
    h.push_back(static_cast<char>(m.hello == "bad_version" ? 2 : 1));
    put32(h, m.hello == "zero" ? 0 : static_cast<uint32_t>(m.buffer));
    if (m.hello == "long") {
        h.push_back('\0');
    }
    return h;
}

class MuxTransport : public Transport {
  public:
    MuxTransport(std::unique_ptr<Transport> inner, const Mux &m, std::function<Fault(const std::string &)> f)
        : inner_(std::move(inner)), fault_of_(std::move(f)) {
        if (m.hello != "none") {
            inner_->write(hello_bytes(m));
        }
    }
    int fd() const override { return inner_->fd(); }
    void close() override { inner_->close(); }

    bool read(std::string &into) override {
        bool open = inner_->read(in_);
        // The host's HELLO answers ours before anything else.
        if (!hello_in_) {
            if (in_.size() < 6) {
                return open;
            }
            in_.erase(0, 6);
            hello_in_ = true;
        }
        // One request's bytes at a time: the answers the session makes for
        // them are labelled with its id.  A further request waits for the
        // next read (pending() says it is there).
        bool handed_up = false;
        for (;;) {
            if (in_.empty()) {
                break;
            }
            auto op = static_cast<uint8_t>(in_[0]);
            if (op == OP_ACK) {
                if (in_.size() < 2) {
                    break;
                }
                in_.erase(0, 2);
                continue;
            }
            if (op != OP_DATA_REQ) {
                // Nothing else comes from a host: the terminal aborts.
                inner_->write(std::string{static_cast<char>(OP_CLOSE), static_cast<char>(id_), 3});
                in_.clear();
                break;
            }
            if (in_.size() < 6 || in_.size() < 6 + get32(in_, 2)) {
                break;
            }
            uint32_t len = get32(in_, 2);
            auto id = static_cast<uint8_t>(in_[1]);
            if (handed_up && id != id_) {
                break;
            }
            std::string payload = in_.substr(6, len);
            in_.erase(0, 6 + len);
            if (!started_ || id != id_) {
                // A new request: its path says how it is taken.
                started_ = true;
                id_ = id;
                fault_ = fault_of_(path_of(payload));
            }
            if (fault_.mux_close != 0) {
                inner_->write(std::string{static_cast<char>(OP_CLOSE), static_cast<char>(id),
                                          static_cast<char>(fault_.mux_close)});
                continue;
            }
            if (!fault_.no_ack) {
                inner_->write(std::string{static_cast<char>(OP_ACK), static_cast<char>(id)});
            }
            into += payload;
            handed_up = true;
        }
        return open;
    }

    bool pending() const override {
        if (!hello_in_ || in_.empty()) {
            return false;
        }
        auto op = static_cast<uint8_t>(in_[0]);
        if (op == OP_ACK) {
            return in_.size() >= 2;
        }
        return op != OP_DATA_REQ || (in_.size() >= 6 && in_.size() >= 6 + get32(in_, 2));
    }

    // An answer carries the id of the request it answers, which is not the
    // latest one when it was held back past the next request.
    uint64_t answer_label() const override { return id_; }
    bool write(const std::string &bytes) override { return write_labelled(bytes, id_); }
    bool write_labelled(const std::string &bytes, uint64_t label) override {
        std::string msg(1, static_cast<char>(OP_DATA_RESP));
        msg.push_back(static_cast<char>(label));
        put32(msg, static_cast<uint32_t>(bytes.size()));
        return inner_->write(msg + bytes);
    }

  private:
    std::unique_ptr<Transport> inner_;
    std::function<Fault(const std::string &)> fault_of_;
    std::string in_;
    bool hello_in_ = false;
    bool started_ = false;
    uint8_t id_ = 0;
    Fault fault_;
};

} // namespace

std::unique_ptr<Transport> mux_transport(std::unique_ptr<Transport> inner, const Mux &m,
                                         std::function<Fault(const std::string &path)> fault_of) {
    return std::make_unique<MuxTransport>(std::move(inner), m, std::move(fault_of));
}

} // namespace termsim::epe
