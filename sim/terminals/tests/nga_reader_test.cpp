// The simulated NGA readers: their profile members (unknown ones refused),
// the frame codec's resynchronisation, and answers played over a socket
// pair with the host's side pumped by the test (no thread, no timing).
#include "nga.h"
#include "termsim_test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace nga = termsim::nga;

namespace {
using termsim_test::bytes;

// Each refusal is checked by its message, which has to name the full path of the offending member,
// so a profile refused for some other reason does not pass.
TEST(NgaProfile, MembersAndRefusals) {
    struct Case {
        const char *json;
        const char *err; // "" when it reads
    };
    // The first entry is applied again after the loop to check the values it sets, so it has to
    // stay first.
    const Case cases[] = {
        {R"({"serial": "X1", "pinpad": "absent", "terminal_data": false, "loadid_hex": "01FF", "keys": ["F1", "E"],
             "faults": {"754609": {"nak": "0100", "times": 2}}})",
         ""},
        {R"({"serail": "X1"})", "profile: unknown member \"serail\""},
        {R"({"pinpad": "maybe"})", "profile.pinpad: not \"absent\", \"connected\" or \"paired\""},
        {R"({"faults": {"7546": {"garble": "lrc"}}})",
         "profile.faults.7546.garble: not \"xor\", \"sum\" or \"etx\""},
        {R"({"faults": {"7546": {"nak": "01"}}})", "profile.faults.7546.nak: not a four-digit hex code"},
        {R"({"faults": {"zz": {}}})", "profile.faults.zz: not a command in hex"},
        {R"({"loadid_hex": "0G"})", "profile.loadid_hex: not hex bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        // A new reader for each case, so that no case builds on members an earlier one set.
        nga::Reader r;
        std::string err;
        EXPECT_EQ(termsim::apply_profile(c.json, r, err), *c.err == '\0');
        if (*c.err != '\0') {
            EXPECT_NE(err.find(c.err), std::string::npos) << err;
        }
    }
    nga::Reader r;
    std::string err;
    ASSERT_TRUE(termsim::apply_profile(cases[0].json, r, err)) << err;
    EXPECT_EQ(r.profile().serial, "X1");
    EXPECT_EQ(r.profile().pinpad, nga::Pinpad::ABSENT);
    // The hex text "01FF" arrives as two raw bytes.
    EXPECT_EQ(r.profile().loadid, std::string("\x01\xFF", 2));
    EXPECT_FALSE(r.profile().terminal_data);
    EXPECT_EQ(r.profile().keys, (std::vector<std::string>{"F1", "E"}));
}

// Noise, a frame with a wrong sum and the start of a good frame arrive in one piece. The codec has
// to drop the first two without eating into the third, then deliver exactly one message once the
// rest is in.
TEST(NgaCodec, SkipsWhatIsNoFrame) {
    auto c = termsim::make_codec("nga");
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->binary());
    EXPECT_FALSE(c->acknowledges());
    // The explicit length keeps the two trailing zero bytes, which a plain literal would lose.
    std::string good = nga::frame(std::string("\x76\x46\x25\x00\x00", 5));
    std::string bad = good;
    // The sum is the last byte but one. Flipping a single bit spoils it and leaves the frame's
    // length and end byte intact.
    bad[bad.size() - 2] ^= 1; // the sum
    c->feed("\xFF\x13" + bad + good.substr(0, 4));
    termsim::Msg m;
    EXPECT_FALSE(c->next(m));
    c->feed(good.substr(4));
    ASSERT_TRUE(c->next(m));
    EXPECT_EQ(m.payload, std::string("\x76\x46\x25\x00\x00", 5));
    // The wire bytes are those of the good frame alone, with none of the skipped ones in front.
    EXPECT_EQ(m.wire, good);
    EXPECT_FALSE(c->next(m));
}

// The reader on one end of a socket pair, pumped by the test.
class NgaHost {
  public:
    // sv_[1] is the reader's end and sv_[0] the host's. The reader is held by reference, so it has
    // to be declared before the host in each test.
    explicit NgaHost(nga::Reader &r) : reader_(r) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        link_ = termsim::fd_transport(sv_[1]);
        codec_ = termsim::make_codec("nga");
        session_ = std::make_unique<termsim::Session>(*link_, *codec_, reader_, nullptr);
        host_ = termsim::fd_transport(sv_[0]);
        // The host's direction has a codec of its own, kept between requests so that a frame split
        // over several reads is still put together.
        back_ = termsim::make_codec("nga");
    }
    // The reply payloads to one request, and the raw bytes that came.
    std::vector<std::string> ask(const std::string &req, std::string *raw = nullptr) {
        EXPECT_TRUE(host_->write(nga::frame(req)));
        std::vector<std::string> got;
        // Runs all five rounds even after a reply has come, so a reply too many shows up in the
        // result as well.
        for (int i = 0; i < 5; ++i) {
            session_->pump(20);
            std::string bytes;
            host_->read(bytes);
            if (raw != nullptr) {
                *raw += bytes;
            }
            back_->feed(bytes);
            termsim::Msg m;
            while (back_->next(m)) {
                got.push_back(m.payload);
            }
        }
        return got;
    }

  private:
    nga::Reader &reader_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<termsim::Transport> link_, host_;
    std::unique_ptr<termsim::Codec> codec_, back_;
    // Declared last and so destroyed first, before the link and codec it was built on.
    std::unique_ptr<termsim::Session> session_;
};

// The requests build on each other: passthrough stays on once set, and the single key in the
// profile is used up by the first "75460B", so the second gets only "WFP".
TEST(NgaReader, PinpadOnlyBehindPassthroughAndFaultsOnDemand) {
    nga::Profile p = nga::Profile::spectrum_pro();
    p.keys = {"F2"};
    nga::Reader r(p);
    NgaHost host(r);
    // The PIN pad's serial number is the reader's to refuse until
    // passthrough is on.
    EXPECT_EQ(host.ask(bytes("784602")), std::vector<std::string>{bytes("159031")});
    EXPECT_EQ(host.ask(bytes("724620010001")), std::vector<std::string>{bytes("06274620")});
    EXPECT_EQ(host.ask(bytes("784602")), std::vector<std::string>{"\x06PP98765432"});
    // The literal is split because F and 2 are hex digits and would otherwise be taken into the
    // \x06 escape.
    EXPECT_EQ(host.ask(bytes("75460B")), (std::vector<std::string>{"\x06WFP", "\x06"
                                                                              "F2"}));
    EXPECT_EQ(host.ask(bytes("75460B")), std::vector<std::string>{"\x06WFP"});
    nga::Fault full;
    full.nak = "0100";
    // These bytes come as a frame of their own ahead of the refusal, "15" followed by the nak
    // code. With no "times" set the fault plays once, and the next request gets its normal answer.
    full.unsolicited_hex = "6246A301";
    r.fault("754609", full);
    EXPECT_EQ(host.ask(bytes("754609")), (std::vector<std::string>{bytes("6246A301"), bytes("150100")}));
    EXPECT_EQ(host.ask(bytes("754609")), std::vector<std::string>{bytes("06574609")});
    // A spoiled end byte: the bytes come, no frame does.
    nga::Fault etx;
    etx.garble = "etx";
    r.fault("8A4601FF", etx);
    // The raw bytes prove that the reader did answer; an empty list alone could also mean silence.
    std::string raw;
    EXPECT_TRUE(host.ask(bytes("8A4601FF"), &raw).empty());
    EXPECT_EQ(raw.size(), 7u);
    // Counts by prefix: two "75460B" and two "754609", the refused one included.
    EXPECT_EQ(r.count_received("7546"), 4u);
}

// The same probe is sent twice: refused while the transaction is open, then answered with the
// serial number once "724606" has been acknowledged.
TEST(NgaReader, AugustaRefusesTheProbeInsideAnOrphanedTransaction) {
    nga::Profile p = nga::Profile::augusta();
    p.orphaned = true;
    nga::Reader r(p);
    NgaHost host(r);
    EXPECT_EQ(host.ask(bytes("784602")), std::vector<std::string>{bytes("156A01")});
    EXPECT_EQ(host.ask(bytes("724606")), std::vector<std::string>{"\x06"});
    EXPECT_EQ(host.ask(bytes("784602")), std::vector<std::string>{"\x06"
                                                                  "AU000001"});
}

} // namespace
