// The RBA terminal a profile describes: what the file sets, and the queue
// of cards as card requests meet it over a real socket.
#include "rba.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace rba = termsim::rba;

namespace {

// The terminal on one end of a socket pair; the test is the host on the
// other and pumps the terminal's session itself (no thread, no timing).
class RbaHost {
  public:
    explicit RbaHost(rba::Terminal &t) : term_(t) {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        link_ = termsim::fd_transport(sv_[1]);
        codec_ = termsim::stx_codec();
        session_ = std::make_unique<termsim::Session>(*link_, *codec_, term_, nullptr);
        host_ = termsim::fd_transport(sv_[0]);
        reader_ = termsim::stx_codec();
    }

    // Sends one message; answers the messages the terminal sent back at once.
    std::vector<std::string> ask(const std::string &payload) {
        EXPECT_TRUE(host_->write(reader_->encode(payload)));
        std::vector<std::string> got;
        for (int i = 0; i < 5; ++i) {
            session_->pump(20);
            std::string bytes;
            host_->read(bytes);
            reader_->feed(bytes);
            termsim::Msg m;
            while (reader_->next(m)) {
                if (m.kind == termsim::Msg::DATA) {
                    got.push_back(m.payload);
                }
            }
        }
        return got;
    }

  private:
    rba::Terminal &term_;
    int sv_[2] = {-1, -1};
    std::unique_ptr<termsim::Transport> link_, host_;
    std::unique_ptr<termsim::Codec> codec_, reader_;
    std::unique_ptr<termsim::Session> session_;
};

rba::Profile parse(const std::string &json, std::map<std::string, rba::Fault> *faults = nullptr) {
    rba::Profile p = rba::sale_profile();
    std::map<std::string, rba::Fault> f;
    std::string err;
    EXPECT_TRUE(rba::parse_profile(json, p, faults != nullptr ? *faults : f, err)) << err;
    return p;
}

} // namespace

TEST(RbaProfile, FileSetsIdentityStoresPromptsAndFaults) {
    std::map<std::string, rba::Fault> faults;
    rba::Profile p =
        parse(R"({"model": "iPP320", "serial": "87654321", "encryption": "None", "language": "fr",
        "config": {"7.46": "0400"}, "files": {"/HOST/A.TXT": "x"}, "prompts": {"24": ["0A", ""]},
        "faults": {"00": {"no_answer": true}, "23": {"split": true, "late": "09.000000X", "late_ms": 50},
                   "11": {"drop_link": true}}})",
              &faults);
    EXPECT_EQ(p.model, "iPP320");
    EXPECT_EQ(p.serial, "87654321");
    EXPECT_EQ(p.version, "2310"); // what the file does not name stays as the default terminal has it
    EXPECT_EQ(p.encryption, "0");
    EXPECT_EQ(p.variables["000409"], "3");
    EXPECT_EQ(p.variables["000410"], "3");
    EXPECT_EQ(p.config["7.46"], "0400");
    EXPECT_EQ(p.files["/HOST/A.TXT"], "x");
    EXPECT_EQ(p.prompts["24"], (std::vector<std::string>{"0A", ""}));
    ASSERT_EQ(faults.size(), 3u);
    EXPECT_TRUE(faults["00"].no_reply);
    EXPECT_FALSE(faults["00"].no_ack);
    EXPECT_TRUE(faults["23"].byte_by_byte);
    EXPECT_EQ(faults["23"].late, "09.000000X");
    EXPECT_EQ(faults["23"].late_ms, 50);
    EXPECT_TRUE(faults["11"].hang_up);
}

TEST(RbaProfile, CardsComeInTurnThenTheTerminalsOwn) {
    rba::Terminal t(parse(R"({"cards": [{"kind": "swipe", "pan": "4111111111111111", "exp": "2712"},
        {"kind": "cancel"}, {"kind": "fallback", "pan": "5454545454545454"}, {"kind": "none"}]})"));
    RbaHost host(t);
    std::vector<std::string> got = host.ask("23.Insert card");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 5), "23.0M");
    EXPECT_NE(got[0].find("4111111111111111^CARD/TEST^2712"), std::string::npos) << got[0];
    EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.2M"});
    // A fallback is a chip that fails, then the same card swiped.
    EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.1S"});
    got = host.ask("23.Swipe card");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].substr(0, 5), "23.0M");
    EXPECT_NE(got[0].find("5454545454545454"), std::string::npos);
    EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{}); // nobody comes
    // The queue is spent: the default terminal's chip card again, as often as asked.
    EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.0S"});
    EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.0S"});
}

// The RBA and the UPP terminal agree: once the profile's cards are spent,
// each presents its own chip card.
TEST(RbaProfile, RbaAndUppPresentTheirOwnChipOnceTheCardsAreSpent) {
    for (const char *type : {"rba", "upp"}) {
        SCOPED_TRACE(type);
        std::unique_ptr<termsim::Handler> h = termsim::make_behaviour(type);
        auto *t = dynamic_cast<rba::Terminal *>(h.get());
        ASSERT_NE(t, nullptr);
        std::string err;
        ASSERT_TRUE(termsim::apply_profile(R"({"cards": [{"kind": "cancel"}]})", *t, err)) << err;
        RbaHost host(*t);
        EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.2M"});
        EXPECT_EQ(host.ask("23.Insert card"), std::vector<std::string>{"23.0S"});
    }
}

TEST(RbaProfile, ChipOutcomeAndCvmReachTheKernelData) {
    rba::Profile p =
        parse(R"({"cards": [{"kind": "chip", "outcome": "D", "cvm": "pin", "pan": "476173900101001"}]})");
    ASSERT_EQ(p.queue.size(), 1u);
    const rba::Card &c = p.queue[0];
    EXPECT_EQ(c.entry, 'S');
    EXPECT_EQ(c.complete_set.back(), "D1003:01:aD");
    EXPECT_EQ(c.set02[1], "T5A:08:h476173900101001F"); // an odd PAN is padded with F
    EXPECT_EQ(c.set02[2], "T57:12:h476173900101001D29121010000000000000");
    EXPECT_EQ(c.set02.back(), "T9F34:03:h020300");
}

TEST(RbaProfile, RefusedProfilesNameTheFault) {
    struct Case {
        const char *json;
        const char *fault;
    } cases[] = {
        {R"([])", "profile: not an object"},
        {R"({"cards": {}})", "profile.cards: not an array"},
        {R"({"cards": [{"pan": "41x1"}]})", "profile.cards[0].pan: not 12 to 19 digits"},
        {R"({"cards": [{"exp": "271"}]})", "profile.cards[0].exp: not YYMM"},
        {R"({"cards": [{"cvm": "face"}]})", "profile.cards[0].cvm: neither"},
        {R"({"cards": [{"aid": "a0000000031010"}]})", "profile.cards[0].aid: not upper-case hex bytes"},
        {R"({"cards": [{"polls": -1}]})", "profile.cards[0].polls: not a whole number"},
        {R"({"faults": {"23": {"nak": "yes"}}})", "profile.faults.23.nak: not true or false"},
        {R"({"faults": {"23": {"nack": true}}})", "profile.faults.23: unknown member \"nack\""},
        {R"({"config": {"91.1": 0}})", "profile.config.91.1: not a string"},
        {R"({"language": "xx"})", "profile.language: unknown language \"xx\""},
        {R"({"prompts": {"24": "0A"}})", "profile.prompts.24: not an array"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.json);
        rba::Profile p = rba::sale_profile();
        std::map<std::string, rba::Fault> f;
        std::string err;
        EXPECT_FALSE(rba::parse_profile(c.json, p, f, err));
        EXPECT_EQ(err.rfind(c.fault, 0), 0u) << err;
    }
}
