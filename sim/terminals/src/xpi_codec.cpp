// The XPI codec: the "stx" framing (its LRC, the XOR of the data and ETX,
// is the one XPI terminals check), with payloads that may carry binary
// TLVs, so a record keeps each payload as hex, byte for byte.
#include "xpi.h"

namespace termsim::xpi {

namespace {

class XpiCodec : public Codec {
  public:
    XpiCodec() : stx_(stx_codec()) {}
    const char *name() const override { return "xpi"; }
    void feed(const std::string &bytes) override { stx_->feed(bytes); }
    bool next(Msg &out) override { return stx_->next(out); }
    std::string encode(const std::string &payload) const override { return stx_->encode(payload); }
    bool acknowledges() const override { return true; }
    std::string ack(bool positive) const override { return stx_->ack(positive); }
    std::string garble(const std::string &wire, bool check) const override {
        return stx_->garble(wire, check);
    }
    bool binary() const override { return true; }

  private:
    std::unique_ptr<Codec> stx_;
};

} // namespace

std::unique_ptr<Codec> codec() {
    return std::make_unique<XpiCodec>();
}

std::string command_of(const std::string &payload) {
    if (payload.compare(0, 2, "Z8") == 0) {
        return "Z8";
    }
    return payload.substr(0, 3);
}

} // namespace termsim::xpi
