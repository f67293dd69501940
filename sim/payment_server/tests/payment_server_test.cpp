// The simulated payment server's merchant answers, standin uploads and
// counters, with the server run as a real process and reached through the
// client library.
#include <quorvan/quorvan.h>

#include <corlane/codec.h>
#include <corlane/json.h>

#include "sim_process.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

struct Reply {
    int event = -1;
    int type = LQ_RESP_NONE;
    std::map<std::string, std::string> pairs;
    std::string raw;
};

// One connection on its own loop thread; ask() sends one request and waits for it.
struct Link {
    Q_event_t *el = Q_event_create(0);
    std::thread th{[this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); }};
    LQ_conn_t *conn = nullptr;
    std::mutex m;
    std::condition_variable cv;
    std::map<int, Reply> replies;
    int next = 0;

    Link(const Sim &sim) {
        conn = LQ_conn_init(el, cb, "localhost", sim.port);
        LQ_conn_set_userdata(conn, this);
        Q_tls_clientctx_t *ctx = Q_tls_clientctx_create();
        Q_tls_clientctx_set_trust_ca_file(ctx, sim.cert.c_str());
        Q_tls_clientctx_set_verify(ctx, Q_TLS_VERIFY_FULL);
        EXPECT_TRUE(LQ_conn_set_tls_clientctx(conn, ctx));
        Q_tls_clientctx_destroy(ctx);
        EXPECT_TRUE(LQ_conn_connect(conn));
    }
    ~Link() {
        LQ_conn_destroy(conn);
        Q_event_done(el);
        th.join();
        Q_event_destroy(el);
    }

    static void cb(LQ_conn_t *, void *arg, int event, LQ_trans_t *t) {
        if (t == nullptr) {
            return;
        }
        auto *self = static_cast<Link *>(arg);
        Reply r;
        r.event = event;
        r.type = LQ_trans_response_type(t);
        if (const Q_hash_dict_t *d = LQ_trans_response_dict(t)) {
            for (size_t i = 0; i < Q_hash_dict_count(d); ++i) {
                r.pairs[Q_hash_dict_key_at(d, i)] = Q_hash_dict_value_at(d, i);
            }
        }
        if (const char *raw = LQ_trans_response_raw(t)) {
            r.raw = raw;
        }
        int tag = static_cast<int>(reinterpret_cast<intptr_t>(LQ_trans_get_userdata(t)));
        LQ_trans_delete(t);
        std::lock_guard<std::mutex> lk(self->m);
        self->replies[tag] = std::move(r);
        self->cv.notify_all();
    }

    Reply ask(const Params &params) {
        LQ_trans_t *t = LQ_trans_new(conn);
        int tag;
        {
            std::lock_guard<std::mutex> lk(m);
            tag = ++next;
        }
        LQ_trans_set_userdata(t, reinterpret_cast<void *>(static_cast<intptr_t>(tag)));
        for (auto &kv : params) {
            EXPECT_TRUE(LQ_trans_set_param(t, kv.first.c_str(), kv.second.c_str()));
        }
        EXPECT_TRUE(LQ_trans_send(t));
        std::unique_lock<std::mutex> lk(m);
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return replies.count(tag) != 0; });
        return replies[tag];
    }
};

Params with_user(const std::string &user, Params p) {
    p.insert(p.begin(), {{"username", user}, {"password", "pw"}});
    return p;
}

std::string first_line(const std::string &text) {
    return text.substr(0, text.find("\r\n"));
}

// Runs a shell command, answers its exit status and standard output.
int run(const std::string &cmd, std::string *out) {
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out->append(buf, n);
    }
    return pclose(p);
}

std::string b64(const unsigned char *p, size_t n) {
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(len));
    return out;
}

// Encrypts as a terminal-side store does: RSA-OAEP (SHA-1) of a fresh AES
// key into e_id, and each field as Base64(IV || AES-256-CBC).
struct Sealer {
    unsigned char key[32];
    std::string e_id;

    Sealer(const std::string &pem, const std::string &id) {
        RAND_bytes(key, sizeof key);
        BIO *b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY *pk = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        EXPECT_NE(pk, nullptr);
        EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(pk, nullptr);
        unsigned char wrapped[512];
        size_t wlen = sizeof wrapped;
        EXPECT_GT(EVP_PKEY_encrypt_init(ctx), 0);
        EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING), 0);
        EXPECT_GT(EVP_PKEY_encrypt(ctx, wrapped, &wlen, key, sizeof key), 0);
        EVP_PKEY_CTX_free(ctx);
        EVP_PKEY_free(pk);
        e_id = "FERROLATCH|" + id + "|" + b64(wrapped, wlen);
    }
    std::string seal(const std::string &plain) const {
        unsigned char buf[256];
        RAND_bytes(buf, 16);
        int n1 = 0, n2 = 0;
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key, buf);
        EVP_EncryptUpdate(c, buf + 16, &n1, reinterpret_cast<const unsigned char *>(plain.data()),
                          static_cast<int>(plain.size()));
        EVP_EncryptFinal_ex(c, buf + 16 + n1, &n2);
        EVP_CIPHER_CTX_free(c);
        return b64(buf, static_cast<size_t>(16 + n1 + n2));
    }
};

} // namespace

TEST(PaymentServer, MerchantTablesPasswordCheckAndCounters) {
    TempDir dir;
    std::string counters = dir.path + "/counters.json";
    // This server makes its own certificate: the client trusts the one it wrote out.
    Sim sim(dir, "", 0, {"--counters", counters}, true);
    ASSERT_NE(sim.port, 0);
    Link link(sim);

    Reply perms = link.ask(with_user("alice", {{"action", "admin"}, {"admin", "getperms"}}));
    EXPECT_EQ(perms.type, LQ_RESP_CSV);
    EXPECT_EQ(first_line(perms.raw), "username,obscure,trantypes,admintypes");
    // Every permission a payment request is checked for (read by Python's csv module).
    std::ofstream(dir.path + "/perms.csv") << perms.raw;
    std::string words;
    EXPECT_EQ(run("python3 -c \"import csv,sys\n"
                  "r=list(csv.DictReader(open(sys.argv[1])))\n"
                  "t=r[0]['trantypes'].split()\n"
                  "print(len(r), r[0]['obscure'], [w for w in sys.argv[2:] if w not in t])\" " +
                      dir.path +
                      "/perms.csv termload admin cardtype emvcomplete interacmac reversal void sale "
                      "ebtfssale ebtcbsale ebtfsreturn ebtfsbalance preauthcomplete",
                  &words),
              0);
    EXPECT_EQ(words, "1 1 []\n");

    Reply cp = link.ask(
        with_user("alice", {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}));
    EXPECT_EQ(cp.type, LQ_RESP_CSV);
    EXPECT_EQ(first_line(cp.raw).rfind("cardtype,rid_or_aid,is_contactless,emv,mac_required,can_standin,", 0),
              0u)
        << cp.raw;
    for (const char *aid : {"VISA,A0000000031010,true", "MC,A0000000041010,false", "AMEX,A00000002501,true",
                            "DISC,A0000001523010,true", "OTHERDEBIT,"}) {
        EXPECT_NE(cp.raw.find(aid), std::string::npos) << aid;
    }

    // The password check accepts AUTH only.
    EXPECT_EQ(link.ask(with_user("alice", {{"action", "chkpwd"}})).pairs["code"], "AUTH");

    // Every CA key's checksum is SHA-1 over RID, index, modulus and exponent
    // (checked here by Python, not by the server's own code).
    Reply capks = link.ask(with_user("alice", {{"action", "termload"}, {"termload", "capks"}}));
    EXPECT_EQ(first_line(capks.raw), "rid,key_index,modulus,exponent,checksum");
    std::ofstream(dir.path + "/capks.csv") << capks.raw;
    std::string out;
    EXPECT_EQ(run("python3 -c \"import csv,hashlib,sys\n"
                  "rows=list(csv.DictReader(open(sys.argv[1])))\n"
                  "ok=[hashlib.sha1(bytes.fromhex(r['rid']+r['key_index']+r['modulus']+r['exponent']))"
                  ".hexdigest().upper()==r['checksum'] for r in rows]\n"
                  "print(len(rows), all(ok))\" " +
                      dir.path + "/capks.csv",
                  &out),
              0);
    EXPECT_EQ(out, "4 True\n");

    Reply bins = link.ask(with_user("alice", {{"action", "termload"}, {"termload", "binranges"}}));
    EXPECT_NE(bins.raw.find("4000000000-4999999999:13-19:VISA\n"), std::string::npos) << bins.raw;

    link.ask(with_user("alice", {{"action", "admin"}, {"admin", "getperms"}}));
    link.ask(with_user("alice", {{"action", "sale"}, {"amount", "1.00"}}));

    // Counters are keyed by action and sub-actions, and each log line names its key.
    ASSERT_TRUE(sim.logged("\"key\":\"admin/merchinfo/cardparams\""));
    char err[128];
    Q_json_t *doc = Q_json_read_file(counters.c_str(), 0, 0, err, sizeof err, nullptr, nullptr);
    ASSERT_NE(doc, nullptr) << err;
    std::map<std::string, std::string> got;
    for (size_t i = 0; i < Q_json_count(doc); ++i) {
        got[Q_json_key(Q_json_at(doc, i))] = Q_json_text(Q_json_at(doc, i));
    }
    Q_json_destroy(doc);
    std::map<std::string, std::string> want = {
        {"admin/getperms", "2"}, {"admin/merchinfo/cardparams", "1"}, {"chkpwd", "1"},
        {"termload/capks", "1"}, {"termload/binranges", "1"},         {"sale", "1"}};
    EXPECT_EQ(got, want);
}

TEST(PaymentServer, LoadIdIsStablePerUserAndLoaText) {
    TempDir dir;
    Sim sim(dir);
    Link link(sim);
    auto loadid = [&](const std::string &user, const std::string &loa) {
        Reply r = link.ask(with_user(user, {{"action", "termload"}, {"termload", "loadid"}, {"loa", loa}}));
        EXPECT_EQ(r.pairs["code"], "SUCCESS");
        return r.pairs["id"];
    };
    std::string a = loadid("alice", "A0000000031010|A0000000041010");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_EQ(loadid("alice", "A0000000031010|A0000000041010"), a);
    EXPECT_NE(loadid("alice", "A0000000031010"), a);
    EXPECT_NE(loadid("bob", "A0000000031010|A0000000041010"), a);

    // The same LOA gives the same id after a restart.
    sim.stop();
    Sim again(dir);
    Link link2(again);
    Reply r = link2.ask(with_user(
        "alice", {{"action", "termload"}, {"termload", "loadid"}, {"loa", "A0000000031010|A0000000041010"}}));
    EXPECT_EQ(r.pairs["id"], a);
}

TEST(PaymentServer, StoredUploadDecryptsAndAResendIsADuplicateAfterARestart) {
    TempDir dir;
    std::string state = dir.path + "/state.json";
    auto sim = std::make_unique<Sim>(dir, "", 0, std::vector<std::string>{"--state", state});
    auto link = std::make_unique<Link>(*sim);
    Reply key = link->ask(with_user("alice", {{"action", "admin"},
                                              {"admin", "ferrolatchprovision"},
                                              {"ferrolatchprovision", "standinkey"},
                                              {"keytype", "rsa-aes"}}));
    ASSERT_EQ(key.pairs["code"], "SUCCESS");
    std::string pem = key.pairs["key"], id = key.pairs["id"];
    ASSERT_FALSE(id.empty());
    // The state now holds the private key: nobody else may read it.
    struct stat st {};
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << (st.st_mode & 0777);

    // openssl reads it as a 2048-bit RSA public key.
    std::ofstream(dir.path + "/pub.pem") << pem;
    std::string out;
    EXPECT_EQ(run("openssl rsa -pubin -in " + dir.path + "/pub.pem -noout -text 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Public-Key: (2048 bit)"), std::string::npos) << out;

    const std::string pan = "4111111111111111";
    Sealer s(pem, id);
    // A field the service stored empty comes without cipher text.
    Params upload = with_user("alice", {{"action", "sale"},
                                        {"standin", "yes"},
                                        {"amount", "12.00"},
                                        {"e_id", s.e_id},
                                        {"e_account", s.seal(pan)},
                                        {"e_expdate", s.seal("1230")},
                                        {"e_loadid", ""}});
    Reply first = link->ask(upload);
    EXPECT_EQ(first.pairs["code"], "AUTH");
    EXPECT_EQ(first.pairs["account"], "XXXXXXXXXXXX1111"); // it read the decrypted number
    EXPECT_EQ(first.pairs["cardtype"], "VISA");
    ASSERT_FALSE(first.pairs["ttid"].empty());

    // Garbage in an encrypted field is refused, not approved.
    Sealer other(pem, id);
    Params bad = upload;
    for (auto &kv : bad) {
        if (kv.first == "e_id") {
            kv.second = other.e_id;
        } else if (kv.first == "e_account") {
            kv.second = b64(reinterpret_cast<const unsigned char *>("0123456789abcdef0123456789abcdef"), 32);
        }
    }
    EXPECT_EQ(link->ask(bad).pairs["code"], "FAIL");

    link.reset();
    EXPECT_EQ(sim->stop(), 0);
    // The log never shows the clear number or expiry.
    for (auto &line : sim->log_lines()) {
        EXPECT_EQ(line.find(pan), std::string::npos) << line;
        EXPECT_EQ(line.find("\"expdate\":\"1230\""), std::string::npos) << line;
    }

    sim = std::make_unique<Sim>(dir, "", 0, std::vector<std::string>{"--state", state});
    link = std::make_unique<Link>(*sim);
    Reply again = link->ask(upload);
    EXPECT_EQ(again.pairs["code"], "DUPL");
    EXPECT_EQ(again.pairs["ttid"], first.pairs["ttid"]);
    // The key survived the restart too.
    Reply key2 = link->ask(with_user(
        "alice",
        {{"action", "admin"}, {"admin", "ferrolatchprovision"}, {"ferrolatchprovision", "standinkey"}}));
    EXPECT_EQ(key2.pairs["key"], pem);
    EXPECT_EQ(key2.pairs["id"], id);
    // A new transaction's ttid does not repeat an earlier one.
    Reply next = link->ask(with_user("alice", {{"action", "sale"}, {"amount", "1.00"}}));
    EXPECT_GT(std::stoull(next.pairs["ttid"]), std::stoull(first.pairs["ttid"]));
}

// Every ttid taken is written at once: a server restarted (twice, with no
// upload or reversal in between to save its state) never hands one out again,
// and still knows the ones it gave.
TEST(PaymentServer, TtidIsNeverGivenTwiceAcrossRestarts) {
    TempDir dir;
    const std::vector<std::string> state = {"--state", dir.path + "/state.json"};
    std::vector<std::string> given;
    for (const char *action : {"sale", "sale", "force"}) {
        Sim sim(dir, "", 0, state);
        Link link(sim);
        given.push_back(link.ask(with_user("alice", {{"action", action}, {"amount", "1.00"}})).pairs["ttid"]);
        ASSERT_FALSE(given.back().empty()) << action;
    }
    EXPECT_LT(std::stoull(given[0]), std::stoull(given[1]));
    EXPECT_LT(std::stoull(given[1]), std::stoull(given[2]));
    Sim sim(dir, "", 0, state);
    Link link(sim);
    EXPECT_EQ(link.ask(with_user("alice", {{"action", "reversal"}, {"ttid", given[0]}})).pairs["code"],
              "AUTH");
}

TEST(PaymentServer, RuleAfterSkipsTheFirstMatches) {
    TempDir dir;
    Sim sim(dir, R"({"rules": [{"action": "sale", "after": 1, "times": 1, "answer": {"code": "DENY"}}]})");
    Link link(sim);
    Params sale = with_user("alice", {{"action", "sale"}, {"amount", "1.00"}});
    EXPECT_EQ(link.ask(sale).pairs["code"], "AUTH");
    EXPECT_EQ(link.ask(sale).pairs["code"], "DENY");
    EXPECT_EQ(link.ask(sale).pairs["code"], "AUTH");
}

// A reversal refused by a rule leaves the transaction open for the void
// that follows; an approved one closes it, also across a restart.
TEST(PaymentServer, RefusedReversalLeavesTheVoid) {
    TempDir dir;
    const std::string scenario =
        R"({"rules": [{"action": "reversal", "times": 1, "answer": {"code": "DENY", "phard_code": "DECLINE"}}]})";
    const std::vector<std::string> state = {"--state", dir.path + "/state.json"};
    auto sim = std::make_unique<Sim>(dir, scenario, 0, state);
    auto link = std::make_unique<Link>(*sim);
    std::string ttid = link->ask(with_user("alice", {{"action", "sale"}, {"amount", "1.00"}})).pairs["ttid"];
    Params reversal = with_user("alice", {{"action", "reversal"}, {"ttid", ttid}});
    Params void_ = with_user("alice", {{"action", "void"}, {"ttid", ttid}});
    EXPECT_EQ(link->ask(reversal).pairs["code"], "DENY");
    EXPECT_EQ(link->ask(void_).pairs["code"], "AUTH");
    link.reset();
    sim->stop();
    sim = std::make_unique<Sim>(dir, "", 0, state);
    link = std::make_unique<Link>(*sim);
    Reply again = link->ask(reversal);
    EXPECT_EQ(again.pairs["code"], "DENY");
    EXPECT_EQ(again.pairs["verbiage"], "Transaction already reversed");
}

TEST(PaymentServer, TestAmountsAndCardType) {
    TempDir dir;
    Sim sim(dir);
    Link link(sim);
    struct Case {
        const char *amount, *code, *phard, *extra_key, *extra_value;
    };
    const Case cases[] = {
        {"10.00", "AUTH", "SUCCESS", "authamount", nullptr},
        {"5.10", "AUTH", "SUCCESS", "authamount", "5.00"},
        {"5.06", "DENY", "DECLINE", "issuer_decline", "true"},
        {"5.21", "DENY", "RETRY", nullptr, nullptr},
        {"5.22", "DENY", "RETRY_FORCE_INSERT", nullptr, nullptr},
        {"5.23", "DENY", "BAD_PIN", nullptr, nullptr},
        {"5.24", "DENY", "NOREPLY", nullptr, nullptr},
        {"5.25", "DENY", "SYSTEM_ERROR", nullptr, nullptr},
        {"5.26", "DENY", "INSUFFICIENT_FUNDS", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        Reply r = link.ask(
            with_user("alice", {{"action", "sale"}, {"amount", c.amount}, {"account", "4111111111111111"}}));
        EXPECT_EQ(r.pairs["code"], c.code) << c.amount;
        EXPECT_EQ(r.pairs["phard_code"], c.phard) << c.amount;
        EXPECT_FALSE(r.pairs["ttid"].empty()) << c.amount;
        if (c.extra_key != nullptr) {
            EXPECT_EQ(r.pairs.count(c.extra_key) ? r.pairs[c.extra_key] : "<absent>",
                      c.extra_value ? c.extra_value : "<absent>")
                << c.amount;
        }
    }

    Reply t = link.ask(
        with_user("alice", {{"action", "cardtype"}, {"account", "5454545454545454"}, {"tokenize", "yes"}}));
    EXPECT_EQ(t.pairs["cardtype"], "MC");
    EXPECT_EQ(t.pairs["emv_capable"], "true");
    EXPECT_EQ(t.pairs["mac_required"], "false");
    EXPECT_EQ(t.pairs["token"].rfind("TKN", 0), 0u);
    EXPECT_EQ(t.pairs["token"].find("5454545454545454"), std::string::npos);
}

TEST(PaymentServer, ScenarioMerchantsReplaceTheBuiltInOne) {
    TempDir dir;
    Sim sim(dir, R"({"merchants": {
        "bob": {"getperms": "username,obscure,trantypes,admintypes\r\nbob,,sale,\r\n",
                "binranges": "6000000000-6999999999:16:GIFT\n",
                "termparams": {"merch_name": "Bob's", "merch_msr_nosig_limit": "25.00"},
                "carddenylist": ["4000300011112220"], "tpk": "11111111111111112222222222222222"},
        "K9": {"cardparams": "cardtype,rid_or_aid\r\nVISA,A0000000031010\r\n"}}})");
    ASSERT_NE(sim.port, 0);
    Link link(sim);
    EXPECT_EQ(link.ask(with_user("bob", {{"action", "admin"}, {"admin", "getperms"}})).raw,
              "username,obscure,trantypes,admintypes\r\nbob,,sale,\r\n");
    EXPECT_EQ(link.ask(with_user("bob", {{"action", "termload"}, {"termload", "binranges"}})).raw,
              "6000000000-6999999999:16:GIFT\n");
    Reply tp = link.ask(
        with_user("bob", {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}}));
    EXPECT_EQ(tp.pairs["merch_name"], "Bob's");
    EXPECT_EQ(tp.pairs["merch_msr_nosig_limit"], "25.00");
    // The deny list answers a row only for a listed card, a header alone otherwise.
    auto denied = [&](const std::string &user, const std::string &account) {
        return link
            .ask(with_user(user, {{"action", "admin"},
                                  {"admin", "carddenylist"},
                                  {"carddenylist", "list"},
                                  {"account", account}}))
            .raw;
    };
    EXPECT_EQ(denied("bob", "4000300011112220"), "account\r\nXXXXXXXXXXXX2220\r\n");
    EXPECT_EQ(denied("bob", "4111111111111111"), "account\r\n");
    EXPECT_EQ(denied("alice", "4000300011112220"), "account\r\n");
    Reply keys = link.ask(with_user("bob", {{"action", "termload"}, {"termload", "interackeys"}}));
    EXPECT_EQ(keys.pairs["tpk"], "11111111111111112222222222222222");
    EXPECT_FALSE(keys.pairs["tak"].empty());
    EXPECT_FALSE(link.ask(with_user("bob", {{"action", "termload"}, {"termload", "e2ekeys"}}))
                     .pairs["keyblock"]
                     .empty());
    Reply mac =
        link.ask(with_user("bob", {{"action", "interacmac"}, {"interacmac", "sale"}, {"amount", "1.00"}}));
    EXPECT_FALSE(mac.pairs["sequenceid"].empty());
    EXPECT_EQ(mac.pairs["macdata"].size(), 32u);
    Reply img = link.ask(with_user("bob", {{"action", "admin"},
                                           {"admin", "imageadd"},
                                           {"ttid", "100123"},
                                           {"image_type", "signature"},
                                           {"image", "iVBORw0KGgo="}}));
    EXPECT_EQ(img.pairs["code"], "SUCCESS");
    EXPECT_EQ(img.pairs["ttid"], "100123");

    // By API key id; what it does not give stays built-in.
    Params key = {{"auth_apikey_id", "K9"}, {"auth_apikey_secret", "s"}};
    Params cp = key;
    cp.insert(cp.end(), {{"action", "termload"}, {"termload", "cardparams"}});
    EXPECT_EQ(link.ask(cp).raw, "cardtype,rid_or_aid\r\nVISA,A0000000031010\r\n");
    Params perms = key;
    perms.insert(perms.end(), {{"action", "admin"}, {"admin", "getperms"}});
    EXPECT_EQ(first_line(link.ask(perms).raw), "username,obscure,trantypes,admintypes");
    EXPECT_NE(link.ask(perms).raw, "username,obscure,trantypes,admintypes\r\nbob,,sale,\r\n");

    // A member it does not know stops it at start.
    TempDir dir2;
    Sim wrong(dir2, R"({"merchants": {"bob": {"getperm": "x"}}})");
    EXPECT_EQ(wrong.port, 0);
    EXPECT_NE(wrong.stop(), 0);
}

TEST(PaymentServer, ScenarioMerchantStandinKey) {
    TempDir dir;
    std::string priv, out;
    ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null", &priv), 0);
    std::string pub;
    ASSERT_EQ(run("printf '%s' '" + priv + "' | openssl pkey -pubout 2>/dev/null", &pub), 0);
    std::string json;
    for (char ch : priv) {
        json += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    const std::string scenario = R"({"merchants": {"bob": {"standin_key": ")" + json + R"("}, "carol": {}}})";
    const std::vector<std::string> state = {"--state", dir.path + "/state.json"};
    auto sim = std::make_unique<Sim>(dir, scenario, 0, state);
    ASSERT_NE(sim->port, 0);
    auto link = std::make_unique<Link>(*sim);
    Params ask = {
        {"action", "admin"}, {"admin", "ferrolatchprovision"}, {"ferrolatchprovision", "standinkey"}};
    Reply bob = link->ask(with_user("bob", ask));
    EXPECT_EQ(bob.pairs["key"], pub); // the given key, as openssl writes its public half
    Reply alice = link->ask(with_user("alice", ask));
    Reply carol = link->ask(with_user("carol", ask));
    // Without a key of its own a scenario merchant gets one, not the built-in merchant's.
    std::set<std::string> keys = {bob.pairs["key"], alice.pairs["key"], carol.pairs["key"]};
    EXPECT_EQ(keys.size(), 3u);
    EXPECT_EQ(carol.pairs["code"], "SUCCESS");

    for (const char *user : {"bob", "carol"}) {
        Reply &k = std::string(user) == "bob" ? bob : carol;
        Sealer s(k.pairs["key"], k.pairs["id"]);
        Reply r = link->ask(with_user(user, {{"action", "sale"},
                                             {"queued", "yes"},
                                             {"amount", "2.00"},
                                             {"e_id", s.e_id},
                                             {"e_account", s.seal("5454545454545454")}}));
        EXPECT_EQ(r.pairs["code"], "AUTH") << user;
        EXPECT_EQ(r.pairs["cardtype"], "MC") << user;
    }

    // The generated pair is the merchant's after a restart too.
    link.reset();
    sim->stop();
    sim = std::make_unique<Sim>(dir, scenario, 0, state);
    link = std::make_unique<Link>(*sim);
    EXPECT_EQ(link->ask(with_user("carol", ask)).pairs["key"], carol.pairs["key"]);
}

// Keys given beforehand are taken in order: the built-in merchant's first,
// then one for each scenario merchant without a key of its own.  A file that
// holds no RSA private key is refused at start.
TEST(PaymentServer, StandinKeysComeFromTheKeyPoolInOrder) {
    TempDir dir;
    std::string pool, pubs[2];
    for (std::string &pub : pubs) {
        std::string priv;
        ASSERT_EQ(run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 2>/dev/null", &priv), 0);
        ASSERT_EQ(run("printf '%s' '" + priv + "' | openssl pkey -pubout 2>/dev/null", &pub), 0);
        pool += priv;
    }
    std::ofstream(dir.path + "/pool.pem") << pool;
    Sim sim(dir, R"({"merchants": {"carol": {}}})", 0, {"--key-pool", dir.path + "/pool.pem"});
    ASSERT_NE(sim.port, 0);
    Link link(sim);
    Params ask = {
        {"action", "admin"}, {"admin", "ferrolatchprovision"}, {"ferrolatchprovision", "standinkey"}};
    EXPECT_EQ(link.ask(with_user("alice", ask)).pairs["key"], pubs[0]);
    EXPECT_EQ(link.ask(with_user("carol", ask)).pairs["key"], pubs[1]);

    std::ofstream(dir.path + "/bad.pem")
        << "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n";
    for (const char *file : {"bad.pem", "missing.pem"}) {
        std::string out;
        int status =
            run(q_binary_dir() + "/bin/payment_server --port 0 --key-pool " + dir.path + "/" + file + " 2>&1",
                &out);
        EXPECT_NE(status, 0) << file;
        EXPECT_NE(out.find(file), std::string::npos) << out;
    }
}

namespace {

// Whether a value is what a table cell asks for: "-" absent, "*" present and
// not empty, "hex:N" N hex digits, "b64:N" Base64 of N bytes, "^text" begins
// with text, anything else exactly that value.
::testing::AssertionResult value_is(const std::map<std::string, std::string> &pairs, const std::string &key,
                                    const std::string &want) {
    auto it = pairs.find(key);
    bool has = it != pairs.end();
    std::string v = has ? it->second : "";
    bool ok;
    if (want == "-") {
        ok = !has;
    } else if (want == "*") {
        ok = !v.empty();
    } else if (want.rfind("hex:", 0) == 0) {
        ok = v.size() == std::stoul(want.substr(4)) &&
             v.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
    } else if (want.rfind("b64:", 0) == 0) {
        size_t n = 0;
        void *bytes = Q_bincodec_decode_alloc(Q_BINCODEC_BASE64, v.c_str(), v.size(), &n);
        ok = bytes != nullptr && n == std::stoul(want.substr(4));
        Q_free(bytes);
    } else if (want[0] == '^') {
        ok = v.rfind(want.substr(1), 0) == 0;
    } else {
        ok = v == want;
    }
    if (ok) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << key << " is " << (has ? "'" + v + "'" : "absent") << ", want " << want;
}

// The chip data of a Visa card as a terminal sends it (CVM results, PAN,
// expiry, cryptogram information and cryptogram).
const char kVisaIcc[] = "9F34031E03005A0847617300000000195F24032512319F2701809F260812345678ABCDEF01";

} // namespace

TEST(PaymentServer, BuiltInAnswersByRequest) {
    TempDir dir;
    Sim sim(dir);
    Link link(sim);
    std::string approved =
        link.ask(with_user("alice", {{"action", "sale"}, {"amount", "3.00"}})).pairs["ttid"];
    ASSERT_FALSE(approved.empty());
    struct Case {
        const char *name;
        Params request;
        std::vector<std::pair<std::string, std::string>> want; // key, value_is() form
    };
    const Case cases[] = {
        {"merchant information",
         {{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "termparams"}},
         {{"code", "SUCCESS"},
          {"merch_name", "*"},
          {"merch_addr1", "*"},
          {"currencycode", "840"},
          {"countrycode", "840"},
          {"merch_lang", "en"},
          {"e2ekeys", "false"},
          {"merch_tippercent", "-"}}},
        {"EMV terminal parameters",
         {{"action", "termload"}, {"termload", "termparams"}, {"loa", "L1"}},
         {{"countrycode", "840"},
          {"currencycode", "840"},
          {"currencyexp", "2"},
          {"termcaps", "hex:6"},
          {"addltermcaps", "hex:10"},
          {"termtype", "22"},
          {"loa_id", "2C"},
          {"merch_name", "-"}}},
        {"load id with its configuration keys",
         {{"action", "termload"}, {"termload", "loadid"}, {"loa", "L1"}},
         {{"id", "*"},
          {"termcaps", "hex:6"},
          {"termcaps_loa", "*"},
          {"addltermcaps", "*"},
          {"addltermcaps_loa", "*"},
          {"termtype", "22"},
          {"loa_id", "2C"},
          {"mon_id", "*"},
          {"pinbypass", "*"},
          {"pinbypass_loa", "*"},
          {"altered_termload", "*"}}},
        {"E2E keys",
         {{"action", "termload"}, {"termload", "e2ekeys"}},
         {{"code", "SUCCESS"}, {"keyblock", "*"}}},
        {"Interac master keys",
         {{"action", "termload"}, {"termload", "interackeys"}},
         {{"tpk", "hex:16"}, {"tak", "hex:16"}}},
        // Card type from each place a card number can come from.
        {"card type from track 2 of a chip card",
         {{"action", "cardtype"}, {"trackdata", ";4111111111111111=25122011234567890?"}},
         {{"code", "SUCCESS"},
          {"msoft_code", "INT_SUCCESS"},
          {"cardtype", "VISA"},
          {"emv_capable", "true"},
          {"emv_fallback_allowed", "false"},
          {"mac_required", "false"},
          {"pclevel", "2"},
          {"account", "XXXXXXXXXXXX1111"},
          {"card_funding_source", "-"}}},
        {"card type from track 1 of a magnetic-stripe card",
         {{"action", "cardtype"}, {"trackdata", "%B371449635398431^CARDHOLDER/TEST ^2512101123456789?"}},
         {{"cardtype", "AMEX"},
          {"emv_capable", "false"},
          {"pclevel", "0"},
          {"cardholdername", "CARDHOLDER/TEST"}}},
        {"card type from chip data",
         {{"action", "cardtype"}, {"icc", kVisaIcc}},
         {{"cardtype", "VISA"}, {"emv_capable", "true"}, {"account", "XXXXXXXXXXXX0019"}}},
        {"card holder from chip data",
         {{"action", "cardtype"}, {"icc", "5A0847617300000000195F200D43415244484F4C4445522F4100"}},
         {{"cardtype", "VISA"}, {"cardholdername", "CARDHOLDER/A"}}},
        {"a chip card the merchant does not know",
         {{"action", "cardtype"}, {"icc", "5A089999000000000019"}},
         {{"code", "FAIL"}, {"msoft_code", "SETUP_CARDTYPE"}, {"verbiage", "*"}, {"cardtype", "-"}}},
        {"unreadable track data",
         {{"action", "cardtype"}, {"trackdata", ";garbage?"}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_TRACKDATA"}}},
        {"a card without number", {{"action", "cardtype"}}, {{"code", "SUCCESS"}, {"cardtype", "UNKNOWN"}}},
        // The issuer's chip data: approval, partial approval, decline.
        {"chip sale",
         {{"action", "sale"}, {"amount", "4.00"}, {"icc", kVisaIcc}},
         {{"code", "AUTH"},
          {"icc", "^8A023030910A"},
          {"cardtype", "VISA"},
          {"account", "XXXXXXXXXXXX0019"},
          {"tpk", "-"},
          {"mac", "-"}}},
        {"chip partial approval",
         {{"action", "sale"}, {"amount", "5.10"}, {"icc", kVisaIcc}},
         {{"code", "AUTH"}, {"authamount", "5.00"}, {"icc", "^8A023130"}}},
        {"chip decline",
         {{"action", "sale"}, {"amount", "5.05"}, {"icc", kVisaIcc}},
         {{"code", "DENY"}, {"icc", "^8A023035"}}},
        {"swiped sale",
         {{"action", "sale"}, {"amount", "4.00"}, {"account", "4111111111111111"}},
         {{"icc", "-"}}},
        // MAC sales: new session keys and a MAC over Base64 MAC data.
        {"MAC sale",
         {{"action", "sale"}, {"amount", "4.00"}, {"sequenceid", "100002"}, {"mac", "1234ABCD"}},
         {{"code", "AUTH"}, {"tpk", "hex:16"}, {"tak", "hex:16"}, {"mac", "hex:8"}, {"macdata", "b64:24"}}},
        {"MAC sale asked to retry with new keys",
         {{"action", "sale"}, {"amount", "5.21"}, {"sequenceid", "100002"}, {"mac", "1234ABCD"}},
         {{"code", "DENY"}, {"phard_code", "RETRY"}, {"tpk", "hex:16"}, {"tak", "hex:16"}}},
        {"MAC data",
         {{"action", "interacmac"}, {"interacmac", "sale"}, {"amount", "4.00"}},
         {{"sequenceid", "*"}, {"macdata", "b64:24"}, {"enhanced_macdata", "-"}}},
        {"enhanced MAC data",
         {{"action", "interacmac"}, {"interacmac", "sale"}, {"interacmac_type", "enhanced"}},
         {{"enhanced_macdata", "^[{\"type\":\"plain\""}, {"macdata", "-"}}},
        // Reversal and void of a transaction, once.
        {"reversal", {{"action", "reversal"}, {"ttid", approved}}, {{"code", "AUTH"}, {"ttid", approved}}},
        {"reversal again",
         {{"action", "reversal"}, {"ttid", approved}},
         {{"code", "DENY"}, {"phard_code", "*"}}},
        {"void after the reversal", {{"action", "void"}, {"ttid", approved}}, {{"code", "DENY"}}},
        {"void of a ttid never given",
         {{"action", "void"}, {"ttid", "99999999"}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_INVALIDTTID"}}},
        {"reversal of a local id (a stored transaction's, never sent)",
         {{"action", "reversal"}, {"ttid", "O17"}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_INVALIDTTID"}}},
        {"reversal without ttid",
         {{"action", "reversal"}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_MISSINGTTID"}}},
        // Changes to a transaction name it.
        {"field edit",
         {{"action", "admin"}, {"admin", "fieldedit"}, {"ttid", approved}, {"amount", "3.50"}},
         {{"code", "SUCCESS"}, {"ttid", approved}}},
        {"field edit without ttid",
         {{"action", "admin"}, {"admin", "fieldedit"}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_MISSINGTTID"}}},
        {"signature without image",
         {{"action", "admin"}, {"admin", "imageadd"}, {"image_type", "signature"}, {"ttid", approved}},
         {{"code", "FAIL"}, {"msoft_code", "DATA_MISSINGIMAGE"}}},
        {"other actions the flows send",
         {{"action", "preauthcomplete"}, {"amount", "1.00"}, {"ttid", approved}},
         {{"code", "AUTH"}}},
    };
    for (const Case &c : cases) {
        Reply r = link.ask(with_user("alice", c.request));
        ASSERT_EQ(r.type, LQ_RESP_KV) << c.name;
        for (auto &w : c.want) {
            EXPECT_TRUE(value_is(r.pairs, w.first, w.second)) << c.name;
        }
    }

    // The EMV load tables come with their headers.
    Reply cp =
        link.ask(with_user("alice", {{"action", "termload"}, {"termload", "cardparams"}, {"loa", "L1"}}));
    EXPECT_EQ(cp.type, LQ_RESP_CSV);
    EXPECT_EQ(first_line(cp.raw).rfind("cardtype,rid_or_aid,is_contactless,", 0), 0u) << cp.raw;
}

TEST(PaymentServer, ScenarioMerchantLoadDataAndCardSetUp) {
    const std::string scenario = R"({"merchants": {"bob": {
        "cardparams": "cardtype,rid_or_aid,mac_required\r\nINTERAC,A0000002771010,true\r\nVISA,A0000000031010,false\r\n",
        "emv_cardparams": "cardtype,rid_or_aid,is_contactless,tac_default\r\nINTERAC,A0000002771010,false,0000000000\r\n",
        "binranges": "4506440000-4506449999:16:INTERAC\n4:16:VISA\n",
        "emv_termparams": {"countrycode": "124", "currencycode": "124"},
        "load_config": {"termcaps": "E0B8C8"},
        "carddenylist": ["4761730000000019"]}}})";
    TempDir dir;
    auto sim = std::make_unique<Sim>(dir, scenario);
    ASSERT_NE(sim->port, 0);
    auto link = std::make_unique<Link>(*sim);
    auto bob = [&](Params p) { return link->ask(with_user("bob", std::move(p))); };

    // A given member replaces the built-in one whole.
    Reply tp = bob({{"action", "termload"}, {"termload", "termparams"}});
    EXPECT_EQ(tp.pairs, (std::map<std::string, std::string>{{"code", "SUCCESS"},
                                                            {"msoft_code", "INT_SUCCESS"},
                                                            {"phard_code", "SUCCESS"},
                                                            {"verbiage", "Success"},
                                                            {"countrycode", "124"},
                                                            {"currencycode", "124"}}));
    Reply id = bob({{"action", "termload"}, {"termload", "loadid"}, {"loa", "L1"}});
    EXPECT_EQ(id.pairs["termcaps"], "E0B8C8");
    EXPECT_EQ(id.pairs.count("mon_id"), 0u);
    EXPECT_EQ(
        bob({{"action", "termload"}, {"termload", "cardparams"}}).raw,
        "cardtype,rid_or_aid,is_contactless,tac_default\r\nINTERAC,A0000002771010,false,0000000000\r\n");
    EXPECT_EQ(first_line(bob({{"action", "admin"}, {"admin", "merchinfo"}, {"merchinfo", "cardparams"}}).raw),
              "cardtype,rid_or_aid,mac_required");

    // Card typing reads the merchant's ranges and card parameters.
    Reply interac = bob({{"action", "cardtype"}, {"account", "4506445006931933"}});
    EXPECT_EQ(interac.pairs["cardtype"], "INTERAC");
    EXPECT_EQ(interac.pairs["mac_required"], "true");
    EXPECT_EQ(interac.pairs["card_funding_source"], "debit");
    Reply visa = bob({{"action", "cardtype"}, {"account", "4111111111111111"}});
    EXPECT_EQ(visa.pairs["cardtype"], "VISA");
    EXPECT_EQ(visa.pairs["mac_required"], "false");
    // A chip card on the deny list is found by its chip data alone.
    EXPECT_EQ(
        bob({{"action", "admin"}, {"admin", "carddenylist"}, {"carddenylist", "list"}, {"icc", kVisaIcc}})
            .raw,
        "account\r\nXXXXXXXXXXXX0019\r\n");

    // The load id follows the load data: the same scenario gives the same id
    // after a restart, other terminal parameters another.
    link.reset();
    sim->stop();
    sim = std::make_unique<Sim>(dir, scenario);
    link = std::make_unique<Link>(*sim);
    EXPECT_EQ(bob({{"action", "termload"}, {"termload", "loadid"}, {"loa", "L1"}}).pairs["id"],
              id.pairs["id"]);
    link.reset();
    sim->stop();
    std::string changed = scenario;
    changed.replace(changed.find("\"124\"}"), 5, "\"840\"");
    sim = std::make_unique<Sim>(dir, changed);
    link = std::make_unique<Link>(*sim);
    EXPECT_NE(bob({{"action", "termload"}, {"termload", "loadid"}, {"loa", "L1"}}).pairs["id"],
              id.pairs["id"]);

    // Member values the server could not answer stop it at start.
    for (const char *bad : {R"({"merchants": {"bob": {"getperms": "user=bob"}}})",
                            R"({"merchants": {"bob": {"capks": "just one column"}}})",
                            R"({"merchants": {"bob": {"emv_termparams": {"termcaps": {}}}}})"}) {
        TempDir d;
        Sim wrong(d, bad);
        EXPECT_EQ(wrong.port, 0) << bad;
        EXPECT_NE(wrong.stop(), 0) << bad;
    }
}

// The terminal configuration a terminal is loaded with: "2C" unless the
// merchant names another, in both places a load reads it from.
TEST(PaymentServer, LoaIdIsATerminalConfigurationPerMerchant) {
    TempDir dir;
    Sim sim(dir, R"({"merchants": {
        "carol": {"loa_id": "4C"},
        "bob": {"loa_id": "1C", "emv_termparams": {"countrycode": "124"}}}})");
    ASSERT_NE(sim.port, 0);
    Link link(sim);
    auto load = [&](const char *user, const char *what) {
        return link.ask(with_user(user, {{"action", "termload"}, {"termload", what}, {"loa", "L1"}})).pairs;
    };
    struct Case {
        const char *user, *loa_id;
    };
    for (const Case &c : {Case{"alice", "2C"}, Case{"carol", "4C"}, Case{"bob", "1C"}}) {
        EXPECT_EQ(load(c.user, "termparams")["loa_id"], c.loa_id) << c.user;
        EXPECT_EQ(load(c.user, "loadid")["loa_id"], c.loa_id) << c.user;
    }
    // Over the built-in sets where the merchant gave none, over its own
    // (even one given after the member) where it did.
    EXPECT_EQ(load("carol", "termparams")["termcaps"], "E0F8C8");
    EXPECT_EQ(load("carol", "loadid")["mon_id"], "SIM01");
    auto bob = load("bob", "termparams");
    EXPECT_EQ(bob["countrycode"], "124");
    EXPECT_EQ(bob.count("termcaps"), 0u);
    // The configuration is part of the load data its id digests.
    TempDir dir2;
    Sim other(dir2, R"({"merchants": {"carol": {"loa_id": "3C"}}})");
    Link link2(other);
    EXPECT_NE(link2.ask(with_user("carol", {{"action", "termload"}, {"termload", "loadid"}, {"loa", "L1"}}))
                  .pairs["id"],
              load("carol", "loadid")["id"]);

    for (const char *bad :
         {R"({"merchants": {"bob": {"loa_id": "SIMLOA01"}}})", R"({"merchants": {"bob": {"loa_id": "6C"}}})",
          R"({"merchants": {"bob": {"loa_id": 2}}})"}) {
        TempDir d;
        Sim wrong(d, bad);
        EXPECT_EQ(wrong.port, 0) << bad;
        EXPECT_NE(wrong.stop(), 0) << bad;
    }
}

// setlogging: "buffer" keeps the request log for the user who started it
// (one buffer a user), "getbuffer" hands the lines over and ends it; a full
// buffer drops its oldest lines.
TEST(PaymentServer, SetloggingBufferHoldsTheLogLinesUntilFetched) {
    TempDir dir;
    Sim sim(dir);
    Link link(sim);
    auto admin = [&](Params p) { return link.ask(with_user("qadmin", p)); };
    const Params start = {{"action", "setlogging"},
                          {"setlogging", "buffer"},
                          {"buffer_size", "20971520"},
                          {"debug", "WARN|INFO|TRAN"}};
    const Params fetch = {{"action", "setlogging"}, {"setlogging", "getbuffer"}};

    Reply none = admin(fetch);
    EXPECT_EQ(none.pairs["code"], "FAIL");
    EXPECT_EQ(none.pairs["verbiage"], "No current buffer");
    EXPECT_EQ(none.pairs.count("buffer"), 0u);

    EXPECT_EQ(admin(start).pairs["code"], "AUTH");
    EXPECT_EQ(admin(start).pairs["verbiage"], "A buffer already exists");
    EXPECT_EQ(link.ask(with_user("other", fetch)).pairs["verbiage"], "No current buffer"); // not other's
    EXPECT_EQ(link.ask(with_user("clerk", {{"action", "sale"}, {"amount", "1.00"}, {"custref", "r1"}}))
                  .pairs["code"],
              "AUTH");

    Reply got = admin(fetch);
    EXPECT_EQ(got.pairs["code"], "AUTH");
    const std::string &buffer = got.pairs["buffer"];
    std::vector<std::string> lines;
    std::istringstream in(buffer);
    for (std::string l; std::getline(in, l);) {
        lines.push_back(l);
    }
    // From the start on: the start itself, the second start, other's fetch,
    // the sale; each a request log line, secrets hidden.
    ASSERT_EQ(lines.size(), 4u) << buffer;
    EXPECT_NE(lines[0].find("\"setlogging\":\"buffer\""), std::string::npos);
    EXPECT_NE(lines[3].find("\"custref\":\"r1\""), std::string::npos);
    EXPECT_NE(lines[3].find("\"password\":\"<hidden>\""), std::string::npos);
    EXPECT_EQ(buffer.find("\"password\":\"pw\""), std::string::npos);
    EXPECT_EQ(buffer.back(), '\n');
    EXPECT_TRUE(sim.logged("\"custref\":\"r1\""));                  // the log file has it too
    EXPECT_EQ(admin(fetch).pairs["verbiage"], "No current buffer"); // the fetch ended it

    // A small buffer keeps the newest lines.
    Params small = start;
    small[2].second = "600";
    ASSERT_EQ(admin(small).pairs["code"], "AUTH");
    for (const char *ref : {"r2", "r3", "r4", "r5"}) {
        link.ask(with_user("clerk", {{"action", "sale"}, {"amount", "1.00"}, {"custref", ref}}));
    }
    std::string kept = admin(fetch).pairs["buffer"];
    EXPECT_LE(kept.size(), 600u);
    EXPECT_NE(kept.find("\"custref\":\"r5\""), std::string::npos) << kept;
    EXPECT_EQ(kept.find("\"custref\":\"r2\""), std::string::npos) << kept;

    Params bad = start;
    bad[2].second = "lots";
    Reply refused = admin(bad);
    EXPECT_EQ(refused.pairs["code"], "FAIL");
    EXPECT_EQ(refused.pairs["verbiage"], "Invalid buffer_size");
    EXPECT_EQ(admin(fetch).pairs["verbiage"], "No current buffer");
}
