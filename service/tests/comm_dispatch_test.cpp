// comm_process_action and the verify machine on real transactions: the
// signature check, the refusals and their deny-list events, inline answers
// and the machine each action gets.
#include "comm/ac_validate.h"
#include "comm/comm.h"
#include "comm/comm_dispatch.h"
#include "comm/comm_seam.h"
#include "comm_fixture.h"
#include "core/crypto.h"
#include "core/denylist_allow.h"
#include "core/txn.h"
#include "txn_fixture.h"

#include <corlane/clock.h>

#include <gtest/gtest.h>

#include <cstdint>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

using txntest::setting;
using txntest::settings;

// The clock of these tests stands still at this value, so a signed timestamp is written as an
// offset from it. NOW - 60 is still accepted and NOW - 61 is refused, with no dependence on how
// long a test takes to run.
const int64_t NOW = 1700000000;

// Copies the digest into a std::string and releases the C buffer with Q_free, so callers own
// nothing. A null digest becomes an empty string. Key and text go in as C strings, so a NUL inside
// either would cut it short there.
std::string hmac(const std::string &key, const std::string &text) {
    char *h = o_hmac_sha256(key.c_str(), text.c_str());
    std::string s = h != nullptr ? h : "";
    Q_free(h);
    return s;
}

// What run() saves from a transaction before destroying it. The strings are copies, because the
// pointers they come from belong to the result dictionary or the machine. A missing verbiage or
// o_state is stored as an empty string, so a test cannot tell the two apart.
struct Result {
    bool machine = false;
    std::string machine_name;
    int code = -1;
    std::string verbiage;
    std::string state; // o_state
    std::string csv;
    bool open_for_any = true;
    uint32_t open_for_uid = 0;
};

// Sends requests through comm_process_action without an event loop. SetUp replaces the hooks of
// the dispatch environment, run() builds one transaction, dispatches it and returns a copy of the
// outcome, and the events hook collects deny-list records in order. A test changes a hook or a
// setting between calls to run(), and that change lasts until it is replaced or TearDown resets
// it.
class Dispatch : public ::testing::Test {
  protected:
    // The resets come first so that nothing left by an earlier test is seen, and the hooks are
    // replaced last, after comm_dispatch_init. The defaults chosen here describe a healthy
    // service: settings loaded, not stopping, local-only, and the caller known to run under the
    // service's own account.
    void SetUp() override {
        comm_env_reset();
        txn_seam_reset();
        comm_dispatch_env_reset();
        comm_flow_reset_creators();
        settings().clear();
        o_setting_source_set(setting, nullptr);
        o_txn_init();
        char verr[256] = {0};
        ASSERT_TRUE(ac_validate_init(verr, sizeof verr)) << verr;
        comm_dispatch_init();
        comm_dispatch_env_t &e = comm_dispatch_env();
        // These tests look at the steps around request-key validation; the
        // validator itself has its own tests, and one test below checks that
        // dispatch uses it by default.
        real_validate = e.validate;
        e.validate = [](o_txn_t *, char *, size_t) { return true; };
        e.ini_status = [] { return 0; };
        e.shutting_down = [] { return false; };
        e.localonly = [] { return true; };
        // The test's requests come from a program of the service's account.
        e.peer_uid = [](o_txn_t *, uint32_t *uid) {
            *uid = static_cast<uint32_t>(geteuid());
            return true;
        };
        e.version = [] { return "9.19.0"; };
        e.now = [] { return NOW; };
        e.record_event = [this](const std::string &addr, int event, uint64_t) {
            events.push_back(addr + "/" + std::to_string(event));
            return false;
        };
    }
    // The validator found in the environment before SetUp put the accept-all one in its place.
    // CredentialsValidationSettingsAndShutdown puts it back for one request.
    std::function<bool(o_txn_t *, char *, size_t)> real_validate;
    // Undoes SetUp from the outside in. Each connection is first reported as disconnected, so that
    // intake drops its id, and only then are its handle and the peer end destroyed. The settings
    // source goes last, after the transaction core has been shut down.
    void TearDown() override {
        for (auto &c : conns) {
            comm_disconnected(c.first);
            Q_io_destroy(c.second.first);
            Q_io_pair_destroy(c.second.second);
        }
        comm_dispatch_deinit();
        comm_dispatch_env_reset();
        comm_flow_reset_creators();
        txn_seam_reset();
        comm_env_reset();
        o_txn_deinit();
        o_setting_source_set(nullptr, nullptr);
    }

    // A request from a peer address ("" for in-process).
    Result run(const Pairs &pairs, const std::string &peer = "127.0.0.1") {
        // Keys are matched without regard to letter case. run() still owns this dictionary after
        // o_txn_create and destroys it before the action is processed, so the dispatcher works
        // from the transaction's own request and not from this one.
        Q_hash_dict_t *req = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &p : pairs) {
            Q_hash_dict_insert(req, p.first.c_str(), p.second.c_str());
        }
        comm_state_t *state = comm_state_create();
        state->kind = COMM_KIND_STD;
        if (!peer.empty()) {
            // Connections stay in conns until TearDown, so its size gives an id not used before in
            // this test: the first request gets 100, the second 101. In-process requests add no
            // entry and leave state->conn as comm_state_create set it.
            uint64_t id = 100 + conns.size();
            Q_io_pair_t *pp = nullptr;
            Q_io_t *io = Q_io_pair_create(Q_IO_KIND_PAIR, peer.c_str(), &pp);
            comm_conn_open(id, io, nullptr);
            conns[id] = {io, pp};
            state->conn = id;
        }
        o_txn_t *txn = o_txn_create(nullptr, req, state);
        // Having no connection is not what marks a request as in-process; the flag is set by hand,
        // and it has to be set before comm_process_action, which decides on signature, owner and
        // account checks with it.
        if (peer.empty()) {
            txn->inprocess = true;
        }
        Q_hash_dict_destroy(req);
        // A null machine means the request was answered or refused on the spot, and the outcome is
        // in the transaction's result. A machine that is returned is only asked for its
        // description and then destroyed, never run, so code and verbiage say little about a
        // request that got one.
        Q_state_machine_t *sm = comm_process_action(txn);
        Result r;
        r.machine = sm != nullptr;
        if (sm != nullptr) {
            r.machine_name = Q_state_machine_descr(sm);
            Q_state_machine_destroy(sm);
        }
        r.code = txn->result_code;
        // The pointers returned by Q_hash_dict_get point into txn->result, so everything is copied
        // out before comm_txn_destroy below.
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        r.verbiage = v != nullptr ? v : "";
        const char *o_state = Q_hash_dict_get(txn->result, "o_state");
        r.state = o_state != nullptr ? o_state : "";
        r.csv = txn->result_csv;
        r.open_for_any = txn->open_for_any;
        r.open_for_uid = txn->open_for_uid;
        comm_txn_destroy(txn);
        return r;
    }

    // Builds a version request whose signature covers action, id, sequence and timestamp joined
    // without separators: with sequence 7 at NOW the text is "versionid-171700000000". No other
    // key of the request is covered. With upper set, the same digest is sent in capital letters,
    // which changes its spelling but not its value.
    Pairs signed_version(const std::string &secret, int64_t ts, bool upper = false,
                         const std::string &seq = "7") {
        std::string t = std::to_string(ts);
        std::string h = hmac(secret, "version" + std::string("id-1") + seq + t);
        if (upper) {
            for (char &c : h) {
                c = static_cast<char>(toupper(c));
            }
        }
        // Callers edit this list by position: the action is first, o_id second and the signature
        // last. Keep that order, or tests that replace the action, erase the id or drop the
        // signature will change the wrong key.
        return {{"o_action", "version"},
                {"o_id", "id-1"},
                {"o_req_sequence", seq},
                {"o_req_timestamp", t},
                {"o_req_hmacsha256", h}};
    }

    // Connection id to the service's end and the peer's end of the in-memory pair, in that order;
    // TearDown destroys both.
    std::map<uint64_t, std::pair<Q_io_t *, Q_io_pair_t *>> conns;
    // Only ever appended to by the hook. A test that counts events for a single request clears it
    // first.
    std::vector<std::string> events;
};

TEST_F(Dispatch, VersionWithoutSecretWhenLocalOnly) {
    Result r = run({{"o_action", "version"}});
    EXPECT_FALSE(r.machine);
    EXPECT_EQ(r.code, O_ERR_SUCCESS);
    EXPECT_EQ(r.verbiage, "9.19.0");

    // With no secret configured there is nothing to check a signature against, so sending one is
    // refused instead of being ignored.
    r = run({{"o_action", "version"}, {"o_req_hmacsha256", "ab"}});
    EXPECT_EQ(r.code, O_ERR_INVALID_PARAM);
    EXPECT_EQ(r.verbiage, "HMAC auth not in use");
    // The list was not cleared between the two requests, so this is the total of both.
    EXPECT_EQ(events, (std::vector<std::string>{"127.0.0.1/7", "127.0.0.1/7"}));
    // Local-only exempts this machine only: a client relayed from elsewhere
    // (here a private address the allow list lets in) must sign.
    r = run({{"o_action", "version"}}, "10.1.2.3");
    EXPECT_EQ(r.code, O_ERR_FAILURE);
    EXPECT_EQ(r.verbiage, "Configuration error: Shared secret not set");

    // Without local-only the loopback address loses its exemption as well, and the same unsigned
    // request that succeeded above is refused.
    comm_dispatch_env().localonly = [] { return false; };
    r = run({{"o_action", "version"}});
    EXPECT_EQ(r.verbiage, "Configuration error: Shared secret not set");
    // In-process requests need neither.
    EXPECT_EQ(run({{"o_action", "version"}}, "").code, O_ERR_SUCCESS);
}

// Every row is a separate request against the same memory of used signatures, so the accepted rows
// must differ in sequence or timestamp. That is why the upper-case row uses sequence 8: with 7 it
// would repeat the digest of the first row and be refused as already used.
TEST_F(Dispatch, SignatureCases) {
    settings()["ordanel/sharedsecret"] = "s3cret";
    struct Case {
        const char *name;
        Pairs req;
        int code;
        const char *verbiage;
        size_t events;
    };
    Pairs missing_id = signed_version("s3cret", NOW);
    // Removes o_id, the second pair. The signature was made with the id, but the missing key is
    // reported before any comparison.
    missing_id.erase(missing_id.begin() + 1);
    Pairs unsigned_req = signed_version("s3cret", NOW);
    unsigned_req.pop_back();
    // The window is inclusive on both sides: 60 seconds off passes, 61 does not. The two extreme
    // timestamps guard the arithmetic: NOW minus INT64_MIN does not fit in a signed 64-bit
    // integer, and neither does INT64_MAX plus 60, yet both must come out as out of range.
    const Case cases[] = {
        {"good", signed_version("s3cret", NOW), O_ERR_SUCCESS, "9.19.0", 0},
        {"upper-case hex", signed_version("s3cret", NOW, true, "8"), O_ERR_SUCCESS, "9.19.0", 0},
        {"60 s old", signed_version("s3cret", NOW - 60), O_ERR_SUCCESS, "9.19.0", 0},
        {"60 s ahead", signed_version("s3cret", NOW + 60), O_ERR_SUCCESS, "9.19.0", 0},
        {"61 s old", signed_version("s3cret", NOW - 61), O_ERR_INVALID_PARAM, "Timestamp out of range", 1},
        {"61 s ahead", signed_version("s3cret", NOW + 61), O_ERR_INVALID_PARAM, "Timestamp out of range", 1},
        {"most negative", signed_version("s3cret", INT64_MIN), O_ERR_INVALID_PARAM, "Timestamp out of range",
         1},
        {"largest", signed_version("s3cret", INT64_MAX), O_ERR_INVALID_PARAM, "Timestamp out of range", 1},
        {"wrong key", signed_version("other", NOW), O_ERR_FAILURE, "HMAC AUTHENTICATION FAILED", 2},
        {"no o_id", missing_id, O_ERR_MISSING_PARAM, "Missing parameter: o_id", 1},
        {"unsigned", unsigned_req, O_ERR_MISSING_PARAM, "Missing parameter: o_req_hmacsha256", 2},
    };
    // Clearing the list for each row makes the events column a count for that request alone; a
    // wrong or absent signature costs two, the other refusals one.
    for (const Case &c : cases) {
        events.clear();
        Result r = run(c.req);
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.verbiage, c.verbiage) << c.name;
        EXPECT_EQ(events.size(), c.events) << c.name;
    }
    // The master-command actions use their own secret and list.
    Result r = run({{"o_action", "sysinfo"}, {"o_sysinfo", "stats"}});
    // Passes unsigned although the general secret is set: sharedsecret_mc is still empty at this
    // point and the caller is this machine's own account.
    EXPECT_EQ(r.code, O_ERR_SUCCESS) << r.verbiage;
    // sysinfo version needs no signature, not even with the other report.
    settings()["ordanel/sharedsecret_mc"] = "mc";
    // Of the three sysinfo requests here only the last needs a signature. The second gets as far
    // as the report names and fails on those, which shows that the signature check did not stop
    // it.
    EXPECT_EQ(run({{"o_action", "sysinfo"}, {"o_sysinfo", "version"}}).verbiage, "9.19.0");
    EXPECT_EQ(run({{"o_action", "sysinfo"}, {"o_sysinfo", "version|access"}}).verbiage,
              "Unknown sysinfo action");
    EXPECT_EQ(run({{"o_action", "sysinfo"}, {"o_sysinfo", "stats"}}).verbiage,
              "Missing parameter: o_req_hmacsha256");
}

// Unsigned master commands and shutdown from this machine are taken only
// from a program of the service's own account or root (a payment-server
// account proves nothing: anyone may have one); a signed one from anyone.
TEST_F(Dispatch, UnsignedMasterCommandsOnlyFromTheServicesAccountOrRoot) {
    // known is what the peer_uid hook returns and uid what it writes; taken is whether the
    // unsigned master commands should get through.
    struct Case {
        const char *name;
        bool known;
        uint32_t uid;
        bool taken;
    };
    // The last row pairs uid 0 with an unknown owner. A dispatcher that read the uid without
    // looking at the return value would take this caller for root.
    const Case cases[] = {
        {"own account", true, static_cast<uint32_t>(geteuid()), true},
        {"root", true, 0, true},
        {"another account", true, 54321, false},
        {"owner unknown", false, 0, false},
    };
    // No secret is set in this part, so the account behind the connection is all that decides. The
    // shutdown request carries a username and password to show that these do not help a foreign
    // account.
    const Pairs master[] = {{{"o_action", "sysinfo"}, {"o_sysinfo", "stats"}},
                            {{"o_action", "ipclientlist"}},
                            {{"o_action", "modifyconfig"}, {"ordanel/timeout", "9"}},
                            {{"o_action", "shutdown"}, {"username", "guest"}, {"password", "guest"}}};
    for (const Case &c : cases) {
        // Captured by value because the hook stays installed after the loop moves on; the last
        // row's hook is still in force for the signed requests at the end of the test.
        comm_dispatch_env().peer_uid = [c](o_txn_t *, uint32_t *uid) {
            *uid = c.uid;
            return c.known;
        };
        for (const Pairs &req : master) {
            events.clear();
            // An accepted request shows up in one of two ways: sysinfo is answered inline with
            // success, while the others return a machine and leave their result for later. The
            // test accepts either.
            Result r = run(req);
            // Taken: answered at once (sysinfo) or its flow chosen.
            EXPECT_EQ(r.machine || r.code == O_ERR_SUCCESS, c.taken) << c.name << " " << req[0].second;
            EXPECT_EQ(r.verbiage == "Operation not allowed", !c.taken) << c.name << " " << req[0].second;
            EXPECT_EQ(events, c.taken ? std::vector<std::string>{} : std::vector<std::string>{"127.0.0.1/7"})
                << c.name;
        }
        // Other administrative actions, sysinfo version and in-process
        // requests are not the master commands' concern.
        EXPECT_EQ(run({{"o_action", "version"}}).verbiage, "9.19.0") << c.name;
        EXPECT_EQ(run({{"o_action", "sysinfo"}, {"o_sysinfo", "version"}}).verbiage, "9.19.0") << c.name;
        EXPECT_NE(run({{"o_action", "ipclientlist"}}, "").verbiage, "Operation not allowed") << c.name;
        EXPECT_EQ(run({{"o_action", "shutdown"}, {"username", "u"}, {"password", "p"}}, "").machine_name,
                  "Shutdown")
            << c.name;
    }
    // Signed, another account is let in.
    settings()["ordanel/sharedsecret_mc"] = "mc";
    // The peer_uid hook now in force is that of the last row, which reports no owner, so the
    // signature alone lets the following requests in.
    std::string ts = std::to_string(NOW);
    Pairs req = {{"o_action", "ipclientlist"},
                 {"o_id", "id-1"},
                 {"o_req_sequence", "7"},
                 {"o_req_timestamp", ts},
                 {"o_req_hmacsha256", hmac("mc", "ipclientlist" + std::string("id-1") + "7" + ts)}};
    Result r = run(req);
    EXPECT_TRUE(r.machine) << r.verbiage;
    // A shutdown signed with the general secret likewise.
    settings()["ordanel/sharedsecret"] = "s3cret";
    Pairs stop = signed_version("s3cret", NOW);
    stop[0].second = "shutdown";
    // The action has changed, so the digest must be made again over "shutdown". This has to happen
    // before the credentials are appended, while the signature is still the last pair.
    stop.back().second = hmac("s3cret", "shutdown" + std::string("id-1") + "7" + ts);
    stop.emplace_back("username", "u");
    stop.emplace_back("password", "p");
    r = run(stop);
    EXPECT_EQ(r.machine_name, "Shutdown") << r.verbiage;
}

// A signature is taken once within its window, whatever the body that
// comes with it and in either letter case; the memory of those taken is
// bounded and forgets each once its timestamp has left the window.
TEST_F(Dispatch, SignatureTakenOnce) {
    // Follows one signature through its life: taken, refused when repeated, held while the memory
    // fills up, and forgotten once the clock has moved past the window.
    settings()["ordanel/sharedsecret"] = "s3cret";
    Pairs first = signed_version("s3cret", NOW);
    EXPECT_EQ(run(first).code, O_ERR_SUCCESS);
    // The extra key is outside the signed text, so the signature itself still matches; only the
    // memory of used signatures can refuse this request.
    Pairs other_body = first;
    other_body.emplace_back("payment_server.host", "192.0.2.66");
    // Same sequence and timestamp as the first request, so this is the same digest in other
    // letters. A memory that compared the text as sent would let it through.
    Pairs upper = signed_version("s3cret", NOW, true);
    for (const Pairs &replay : {first, other_body, upper}) {
        events.clear();
        Result r = run(replay);
        EXPECT_EQ(r.code, O_ERR_FAILURE);
        EXPECT_EQ(r.verbiage, "Signature already used");
        EXPECT_EQ(events, (std::vector<std::string>{"127.0.0.1/7"}));
    }
    // Another sequence is another signature.
    EXPECT_EQ(run(signed_version("s3cret", NOW, false, "8")).code, O_ERR_SUCCESS);

    // Full: a new signature waits until one leaves the window.
    for (int i = 2; i < COMM_SIGNATURES_KEPT; i++) {
        // Sequences 7 and 8 already take two places, and refused repeats take none. Starting at 2
        // therefore adds COMM_SIGNATURES_KEPT - 2 more and leaves the memory exactly full.
        ASSERT_EQ(run(signed_version("s3cret", NOW, false, "n" + std::to_string(i))).code, O_ERR_SUCCESS)
            << i;
    }
    events.clear();
    Result full = run(signed_version("s3cret", NOW, false, "one more"));
    EXPECT_EQ(full.verbiage, "Too many signed requests");
    // A full memory is not held against the caller: the request is refused without a deny-list
    // event, unlike a repeated signature.
    EXPECT_TRUE(events.empty());
    // One second past the window: the signatures kept for NOW are now 61 seconds old and give up
    // their places, so the sequence refused above is accepted when signed with the new time.
    comm_dispatch_env().now = [] { return NOW + 61; };
    EXPECT_EQ(run(signed_version("s3cret", NOW + 61, false, "one more")).code, O_ERR_SUCCESS);
    // Those forgotten are past the window: their timestamps refuse them.
    EXPECT_EQ(run(first).verbiage, "Timestamp out of range");
}

// Whose files the service may open for a request: another account of this
// machine only its own; a program of this machine that cannot be named only
// what everyone may open; root, the service's account, a caller elsewhere,
// a signed request and an in-process one any.
TEST_F(Dispatch, OpenerOfTheRequest) {
    // any and open_uid are the expected open_for_any and open_for_uid of the transaction. The uid
    // has a meaning only where any is false; otherwise 0 is expected.
    struct Case {
        const char *name;
        bool known;
        uint32_t uid;
        const char *peer;
        bool any;
        uint32_t open_uid;
    };
    const uint32_t self = static_cast<uint32_t>(geteuid());
    const Case cases[] = {
        {"another account", true, 54321, "127.0.0.1", false, 54321},
        {"root", true, 0, "127.0.0.1", true, 0},
        {"own account", true, self, "127.0.0.1", true, 0},
        {"unknown on loopback", false, 0, "127.0.0.1", false, UINT32_MAX},
        {"unknown on IPv6 loopback", false, 0, "::1", false, UINT32_MAX},
        {"unknown, mapped loopback", false, 0, "::ffff:127.0.0.9", false, UINT32_MAX},
        {"another machine", false, 0, "203.0.113.9", true, 0},
        {"in-process", false, 0, "", true, 0},
    };
    const Pairs req = {{"o_action", "deviceinfo"},
                       {"o_device", "SER:/dev/ttyS0"},
                       {"o_devicetype", "ingenico_rba"},
                       {"username", "u"},
                       {"password", "p"}};
    for (const Case &c : cases) {
        comm_dispatch_env().peer_uid = [c](o_txn_t *, uint32_t *uid) {
            *uid = c.uid;
            return c.known;
        };
        Result r = run(req, c.peer);
        EXPECT_EQ(r.open_for_any, c.any) << c.name;
        EXPECT_EQ(r.open_for_uid, c.open_uid) << c.name;
    }
    // A signed request from another account: whoever signs holds the secret.
    settings()["ordanel/sharedsecret"] = "s3cret";
    // This hook stays for the rest of the test, so the signed and the unsigned request below come
    // from the same account and differ only in the signature.
    comm_dispatch_env().peer_uid = [](o_txn_t *, uint32_t *uid) {
        *uid = 54321;
        return true;
    };
    Pairs standalone = signed_version("s3cret", NOW);
    standalone[0].second = "standalone";
    // Changing the action makes the old digest wrong, so it is computed again over "standalone"
    // with the same id, sequence and timestamp.
    standalone.back().second = hmac("s3cret", "standalone" + std::string("id-1") + "7" + std::to_string(NOW));
    Result r = run(standalone);
    EXPECT_TRUE(r.machine) << r.verbiage;
    EXPECT_TRUE(r.open_for_any);
    // Unsigned, the same account only its own files.
    settings().erase("ordanel/sharedsecret");
    // Both requests are accepted and get a machine; what the missing signature changes is whose
    // files may be opened, now only those of uid 54321.
    r = run({{"o_action", "standalone"}, {"o_device", "SER:/dev/pts/0"}, {"o_devicetype", "ingenico_rba"}});
    EXPECT_TRUE(r.machine) << r.verbiage;
    EXPECT_FALSE(r.open_for_any);
    EXPECT_EQ(r.open_for_uid, 54321u);
}

// The order of checks matters here: a correct signature does not help an address outside the allow
// list, and the refusal is the same one that an unsigned request from there would get.
TEST_F(Dispatch, AllowListsSeeThePeerBeforeTheSignature) {
    settings()["ordanel/sharedsecret"] = "s3cret";
    Result r = run(signed_version("s3cret", NOW), "203.0.113.9");
    EXPECT_EQ(r.code, O_ERR_FAILURE);
    EXPECT_EQ(r.verbiage, "Operation not allowed");
    EXPECT_EQ(events, (std::vector<std::string>{"203.0.113.9/7"}));
    // The master list is separate: loopback allowed, private range not.
    std::unique_ptr<o_whitelist_t, void (*)(o_whitelist_t *)> only_lo(o_whitelist_create(),
                                                                      o_whitelist_destroy);
    // The list is owned by the unique_ptr, while the hook below hands out the bare pointer, so the
    // list has to outlive the last request of this test.
    o_load_whitelist_value(only_lo.get(), "test", "127.0.0.1");
    const o_whitelist_t *lo = only_lo.get();
    comm_dispatch_env().master_command_allowlist = [lo] { return lo; };
    // The same address passes the general list, as VersionWithoutSecretWhenLocalOnly shows. Only
    // the replaced master-command list keeps it out here.
    EXPECT_EQ(run({{"o_action", "ipclientlist"}}, "10.1.2.3").verbiage, "Operation not allowed");
    EXPECT_NE(run({{"o_action", "ipclientlist"}}, "127.0.0.1").verbiage, "Operation not allowed");
    // Actions without a signature check are not filtered.
    EXPECT_EQ(run({{"o_action", "fortune"}}, "203.0.113.9").verbiage,
              "I'm a payment app not a fortune teller");
}

// Each request is built to fail at one particular check. The texts are compared letter for letter,
// so wording changed in the dispatcher must be changed in this table too.
TEST_F(Dispatch, RefusalsOfTheRequest) {
    const Pairs creds = {{"username", "u"}, {"password", "p"}};
    // Takes the list by value and appends a username and password, so a row is answered with the
    // refusal it is about and not with the one for missing credentials.
    auto with = [&](Pairs p) {
        p.insert(p.end(), creds.begin(), creds.end());
        return p;
    };
    struct Case {
        Pairs req;
        int code;
        std::string verbiage;
    };
    // Rows without credentials are refused on the action name alone, which is matched without
    // regard to case: "Fortune" and "HELLO" hit the same answers as their lower-case forms. The
    // account row uses five digits, one more than the limit.
    const Case cases[] = {
        {{{"o_id", "x"}}, O_ERR_MISSING_PARAM, "Missing parameter: o_action"},
        {{{"o_action", "Fortune"}}, O_ERR_INVALID_PARAM, "I'm a payment app not a fortune teller"},
        {{{"o_action", "make coffee"}}, O_ERR_INVALID_PARAM, "Do I look like a coffee pot?"},
        {{{"o_action", "coffee"}}, O_ERR_INVALID_PARAM, "Do I look like a coffee pot?"},
        {{{"o_action", "quote"}}, O_ERR_INVALID_PARAM, "Sorry I don't know any quotes"},
        {{{"o_action", "HELLO"}}, O_ERR_INVALID_PARAM, "bye"},
        {{{"o_action", "hola"}}, O_ERR_INVALID_PARAM, "Guten Tag!"},
        {{{"o_action", "hal 9000"}},
         O_ERR_INVALID_PARAM,
         "I'd like to say something witty but copyright infringement... sorry"},
        {{{"o_action", "sale"}}, O_ERR_INVALID_PARAM, "Unrecognized o_action: sale"},
        {with({{"o_action", "tab"}}), O_ERR_MISSING_PARAM, "Missing parameter: o_tab"},
        {with({{"o_action", "tab"}, {"o_tab", "reopen"}}), O_ERR_INVALID_PARAM, "Unrecognized o_tab: reopen"},
        {with({{"o_action", "txnrequest"}, {"o_tab", "open"}}), O_ERR_INVALID_PARAM,
         "o_tab can only be specified with o_action=tab"},
        {with({{"o_action", "standin"}}), O_ERR_MISSING_PARAM, "Missing parameter: o_standin"},
        {with({{"o_action", "standin"}, {"o_standin", "x"}}), O_ERR_INVALID_PARAM,
         "Unrecognized o_standin: x"},
        {with({{"o_action", "standin"}, {"o_standin", "void"}}), O_ERR_INVALID_PARAM,
         "o_standin request reuqires ttid/o_ttid"},
        {with({{"o_action", "ping"}, {"o_standin", "list"}}), O_ERR_INVALID_PARAM,
         "o_standin can only be specified with o_action=standin"},
        {with({{"o_action", "txnstart"}, {"amount", "1.00"}}), O_ERR_INVALID_PARAM,
         "Amount cannot be specified with this action"},
        {with({{"o_action", "tab"}, {"o_tab", "open"}, {"amount", "1"}}), O_ERR_INVALID_PARAM,
         "Amount cannot be specified with this action"},
        {with({{"o_action", "txnrequest"}, {"trackdata", "x"}, {"icc", "y"}}), O_ERR_INVALID_PARAM,
         "icc cannot be provided"},
        {with({{"o_action", "txnrequest"}, {"e_datafieldfmt", "x"}}), O_ERR_INVALID_PARAM,
         "e_datafieldfmt cannot be provided"},
        {with({{"o_action", "txnrequest"}, {"account", "12345"}}), O_ERR_INVALID_PARAM,
         "account cannot exceed 4 digits"},
    };
    for (const Case &c : cases) {
        // Each of these refusals must leave exactly one event, number 8, where the signature and
        // allow-list refusals leave number 7.
        events.clear();
        Result r = run(c.req);
        EXPECT_FALSE(r.machine) << c.verbiage;
        EXPECT_EQ(r.code, c.code) << c.verbiage;
        EXPECT_EQ(r.verbiage, c.verbiage);
        EXPECT_EQ(events, (std::vector<std::string>{"127.0.0.1/8"})) << c.verbiage;
    }
    // An in-process passthrough may carry a full account.
    EXPECT_TRUE(run(with({{"o_action", "passthrough"}, {"account", "4111111111111111"}}), "").machine);
    // The same request over a connection falls under the four-digit limit; only the in-process
    // flag lifted it.
    EXPECT_EQ(run(with({{"o_action", "passthrough"}, {"account", "4111111111111111"}})).verbiage,
              "account cannot exceed 4 digits");
}

// Walks through the later checks by changing one hook at a time. The hooks carry over from one
// part to the next, so each part first puts back what the previous one changed.
TEST_F(Dispatch, CredentialsValidationSettingsAndShutdown) {
    struct Case {
        Pairs req;
        const char *verbiage;
    };
    // Username and password belong together, and so do the two API key parts: sending half of a
    // pair names the missing half, and sending neither gives the general message.
    const Case cases[] = {
        {{{"o_action", "txnrequest"}, {"username", "u"}},
         "Missing parameter: password, required with username"},
        {{{"o_action", "txnrequest"}, {"password", "p"}},
         "Missing parameter: username, required with password"},
        {{{"o_action", "status"}, {"auth_apikey_id", "k"}},
         "Missing parameter: auth_apikey_secret, required with auth_apikey_id"},
        {{{"o_action", "status"}, {"auth_apikey_secret", "s"}},
         "Missing parameter: auth_apikey_id, required with auth_apikey_secret"},
        {{{"o_action", "cancel"}}, "Missing parameter: authenication data missing"},
    };
    for (const Case &c : cases) {
        events.clear();
        Result r = run(c.req);
        EXPECT_EQ(r.code, O_ERR_MISSING_PARAM);
        EXPECT_EQ(r.verbiage, c.verbiage);
        // Incomplete credentials are refused without a deny-list event, unlike the malformed
        // requests in the test above.
        EXPECT_TRUE(events.empty()) << c.verbiage;
    }
    // Key validation: its text, INVALID_USE, event 8.
    comm_dispatch_env().validate = [](o_txn_t *, char *err, size_t len) {
        // The validator reports its reason through the caller's buffer of len bytes, so the text
        // must be cut to that size. The dispatcher passes it on as the verbiage.
        snprintf(err, len, "%s", "Invalid value for o_device");
        return false;
    };
    Result r = run({{"o_action", "ping"}});
    EXPECT_EQ(r.code, O_ERR_INVALID_USE);
    EXPECT_EQ(r.verbiage, "Invalid value for o_device");
    EXPECT_EQ(events.back(), "127.0.0.1/8");
    // By default the real request-key validator answers, with its own text.
    comm_dispatch_env().validate = real_validate;
    r = run({{"o_action", "status"}});
    EXPECT_EQ(r.code, O_ERR_INVALID_USE);
    EXPECT_EQ(r.verbiage, "Missing required key: 'o_id'");
    // Back to the accept-all validator, since the requests below leave out keys that the real one
    // may ask for.
    comm_dispatch_env().validate = [](o_txn_t *, char *, size_t) { return true; };

    // A settings file that did not parse: version still answers, shutdown
    // still runs, the rest gets the load error.
    comm_dispatch_env().ini_status = [] { return 3; };
    // The status number selects the result code and this hook supplies the text: 3 is answered as
    // O_ERR_INI_CANNOT_PARSE, and 4, used in the next test, as O_ERR_INI_INVALID_PARAM.
    comm_dispatch_env().ini_error = [] { return std::string("Could not parse ordanel config file"); };
    EXPECT_EQ(run({{"o_action", "version"}}).code, O_ERR_SUCCESS);
    r = run({{"o_action", "ping"}});
    EXPECT_EQ(r.code, O_ERR_INI_CANNOT_PARSE);
    EXPECT_EQ(r.verbiage, "Could not parse ordanel config file");
    EXPECT_EQ(run({{"o_action", "shutdown"}, {"username", "u"}, {"password", "p"}}).machine_name, "Shutdown");

    // Status 0 clears the settings error first; left in place, it would be the answer to the
    // requests below instead of the shutdown message.
    comm_dispatch_env().ini_status = [] { return 0; };
    comm_dispatch_env().shutting_down = [] { return true; };
    r = run({{"o_action", "txnrequest"}, {"username", "u"}, {"password", "p"}});
    EXPECT_EQ(r.code, O_ERR_INVALID_USE);
    EXPECT_EQ(r.verbiage, "Ordanel is shutting down");
    // Flows chosen before that point still run.
    EXPECT_EQ(run({{"o_action", "ping"}}).machine_name, "PING");
}

TEST_F(Dispatch, VersionAnswerSaysWhetherTheServiceTakesWork) {
    // Both answer SUCCESS with the version: o_state tells a script waiting
    // for readiness whether new work is taken.
    const Pairs asks[] = {{{"o_action", "version"}}, {{"o_action", "sysinfo"}, {"o_sysinfo", "version"}}};
    // Two service states times two ways to ask. The code and the version text are the same in all
    // four, so o_state is the only sign of a service on its way down.
    for (bool stopping : {false, true}) {
        comm_dispatch_env().shutting_down = [stopping] { return stopping; };
        for (const Pairs &ask : asks) {
            Result r = run(ask);
            EXPECT_EQ(r.code, O_ERR_SUCCESS) << ask.back().second;
            EXPECT_EQ(r.verbiage, "9.19.0");
            EXPECT_EQ(r.state, stopping ? "stopping" : "up") << ask.back().second;
            EXPECT_FALSE(r.machine);
        }
    }
    // A settings file in error: the service takes no work, and version
    // gives the reason after the version text; sysinfo's version report is
    // answered as every other request then.
    comm_dispatch_env().shutting_down = [] { return false; };
    // From here the two requests part ways: version still succeeds and explains the problem, while
    // the sysinfo report is refused with the settings error itself.
    comm_dispatch_env().ini_status = [] { return 4; };
    comm_dispatch_env().ini_error = [] { return std::string("Payment Server port (70000) is invalid"); };
    Result r = run(asks[0]);
    EXPECT_EQ(r.code, O_ERR_SUCCESS);
    EXPECT_EQ(r.state, "settings_error");
    // Three parts in one text: the version, the name of the code that other requests will get, and
    // the message from ini_error.
    EXPECT_EQ(r.verbiage, "9.19.0; settings error, every request but version and shutdown is answered "
                          "INI_INVALID_PARAM: Payment Server port (70000) is invalid");
    r = run(asks[1]);
    EXPECT_EQ(r.code, O_ERR_INI_INVALID_PARAM);
    EXPECT_EQ(r.verbiage, "Payment Server port (70000) is invalid");
}

// Checks which machine is chosen, by its description only; none of them is run here.
TEST_F(Dispatch, MachinesChosenForActions) {
    const Pairs creds = {{"username", "u"}, {"password", "p"}};
    struct Case {
        Pairs req;
        const char *machine;
    };
    // "Verify requested action" stands for actions whose real flow is picked later, when that
    // machine runs; the Verify tests below cover that choice. Adding an action that gets its own
    // machine calls for a row here.
    const Case cases[] = {
        {{{"o_action", "ping"}}, "PING"},
        {{{"o_action", "blelist"}, {"o_blelist", "SCAN"}}, "Listing BLE devices"},
        {{{"o_action", "standalone"}}, "Standalone Transaction"},
        {{{"o_action", "modifyconfig"}}, "Modify configuration"},
        {{{"o_action", "ipclientlist"}}, "IP Client List"},
        {{{"o_action", "status"}}, "Requesting status"},
        {{{"o_action", "cancel"}}, "Canceling transaction - u"},
        {{{"o_action", "txnfinish"}}, "Transfering transaction state"},
        {{{"o_action", "externalselect"}}, "Updating external selection"},
        {{{"o_action", "devicepolemsg"}}, "Updating Pole Display"},
        {{{"o_action", "expirecached"}}, "Expire merchant information"},
        {{{"o_action", "standin"}, {"o_standin", "send"}}, "Sending transactions"},
        {{{"o_action", "standin"}, {"o_standin", "update"}, {"ttid", "O5"}},
         "Updating stored transaction data"},
        {{{"o_action", "standin"}, {"o_standin", "activity"}}, "Getting standin authorization activity"},
        {{{"o_action", "tab"}, {"o_tab", "totals"}}, "Gettings stored transaction totals"},
        {{{"o_action", "tab"}, {"o_tab", "force_close"}}, "Closing tab - Force"},
        {{{"o_action", "tab"}, {"o_tab", "open"}}, "Verify requested action"},
        {{{"o_action", "txnrequest"}}, "Verify requested action"},
        {{{"o_action", "deviceprint"}}, "Verify requested action"},
    };
    for (const Case &c : cases) {
        Pairs p = c.req;
        // ping is the one row sent without credentials, which shows that it needs none.
        if (!Q_str_caseeq(c.req[0].second.c_str(), "ping")) {
            p.insert(p.end(), creds.begin(), creds.end());
        }
        Result r = run(p);
        EXPECT_TRUE(r.machine) << c.machine << ": " << r.verbiage;
        EXPECT_EQ(r.machine_name, c.machine);
    }
    // Inline answers: usblist is the HID list; blelist without scan lists.
    comm_dispatch_env().device_list = [](uint64_t a, std::string &) {
        // Gives a different text for each action code, so the test sees which code reached the
        // hook: usblist must arrive as O_ACTION_HIDLIST, while a plain blelist must not.
        return a == O_ACTION_HIDLIST ? std::string("hid\r\n") : std::string("other\r\n");
    };
    EXPECT_EQ(run({{"o_action", "usblist"}}).csv, "hid\r\n");
    EXPECT_EQ(run({{"o_action", "blelist"}}).csv, "other\r\n");
    EXPECT_EQ(run({{"o_action", "docs"}}).code, O_ERR_ACTION_NOT_SUPPORTED);
}

/* ---- the verify machine ---- */

using commtest::pass_flow;

// Stands in for the transaction core's hook and gives the same answer for every transaction, so
// the outcome of these tests does not depend on it.
int action_type(o_txn_t *) {
    return 1;
}

// Runs the verify machine itself, to its end, where Dispatch only looks at which machine was
// chosen. The sub-flows it would call are replaced by pass_flow, and verify() fills in the
// permissions that the merchant-information step would have loaded, so what remains under test is
// the machine's own checks and its choice of the next flow.
class Verify : public Dispatch {
  protected:
    // The base SetUp must run first: it resets the flow creators and the transaction seam, and
    // would wipe the replacements made here.
    void SetUp() override {
        Dispatch::SetUp();
        for (const char *n : {"o_create_state_machine_chkpwd", "o_create_state_machine_merchinfo",
                              "o_create_state_machine_stored_keys_pull", "o_create_state_machine_binranges",
                              "o_create_state_machine_map_ttid", "o_create_state_machine_verify_device",
                              "o_create_state_machine_verify_gui", "o_create_state_machine_db_query"}) {
            comm_flow_set_creator(n, pass_flow);
        }
        txn_seam().quorvan_action_type = action_type;
    }
    struct Out {
        int status;
        int code;
        std::string verbiage;
        std::string next;
        std::string o_id;
        std::string amount;
        uint32_t flags;
        int early;
    };
    // The user's permissions as a list separated by bars. verify() reads it on each call, so a
    // test changes it before calling to grant or withdraw an action.
    std::string perms = "sale|balanceinq|ebtcbsale|return";
    // Bypasses comm_process_action: the transaction has neither a loop nor an intake state, and
    // credentials are always added. The refusals made by the dispatcher therefore do not apply,
    // and a row can reach the machine with a request that would otherwise be stopped earlier.
    Out verify(const Pairs &pairs) {
        Q_hash_dict_t *req = Q_hash_dict_create(16, 75, Q_DICT_NOCASE);
        for (const auto &p : pairs) {
            Q_hash_dict_insert(req, p.first.c_str(), p.second.c_str());
        }
        Q_hash_dict_insert(req, "username", "u");
        Q_hash_dict_insert(req, "password", "p");
        o_txn_t *txn = o_txn_create(nullptr, req, nullptr);
        Q_hash_dict_destroy(req);
        // What the merchant-information step would have loaded.
        Q_hash_dict_destroy(txn->merchinfo->perms);
        // The old dictionary was destroyed just before, so this assignment must follow at once;
        // the transaction holds a stale pointer until it is made.
        txn->merchinfo->perms = o_merchinfo_explode_perms(perms.c_str());
        Q_state_machine_t *sm = o_run_complex_action();
        Out o;
        // Runs in this one call and returns Q_SM_DONE or Q_SM_ERROR in these tests; the
        // transaction keeps the result after the machine is destroyed.
        o.status = Q_state_machine_run(sm, txn);
        Q_state_machine_destroy(sm);
        o.code = txn->result_code;
        const char *v = Q_hash_dict_get(txn->result, "verbiage");
        o.verbiage = v ? v : "";
        // The chosen flow is left in next_sm and is not started by the verify machine. Its
        // description is copied while the transaction still exists, and is empty when no flow was
        // chosen.
        o.next = txn->next_sm ? Q_state_machine_descr(txn->next_sm) : "";
        o.o_id = txn->o_id;
        const char *a = Q_hash_dict_get(txn->request, "amount");
        // A marker no request here sends, so an amount that was removed can be told from one that
        // is present but empty.
        o.amount = a ? a : "<none>";
        o.flags = txn->flags;
        o.early = txn->early_answer;
        o_txn_destroy(txn);
        return o;
    }
};

// Shows that the machine changes the request on its way: the amount is brought to two decimals,
// 12.3 becoming 12.30, and a request without an id is given one that starts with "o_int_id:".
TEST_F(Verify, ChoosesTheFlowAndRewritesTheRequest) {
    Out o = verify({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "12.3"}});
    EXPECT_EQ(o.status, Q_SM_DONE) << o.verbiage;
    EXPECT_EQ(o.next, "Transaction - GUI");
    EXPECT_EQ(o.amount, "12.30");
    EXPECT_EQ(o.o_id.rfind("o_int_id:", 0), 0u) << o.o_id;

    // txnstart asks for an early answer, and its action comes from action_trans here instead of
    // action.
    o = verify({{"o_action", "txnstart"}, {"o_id", "S-1"}, {"action_trans", "sale"}});
    EXPECT_EQ(o.status, Q_SM_DONE) << o.verbiage;
    EXPECT_EQ(o.early, O_EARLY_REQUESTED);

    // No amount allowed: zero is dropped silently.
    o = verify({{"o_action", "txnrequest"}, {"action", "balanceinq"}, {"amount", "0"}});
    EXPECT_EQ(o.status, Q_SM_DONE) << o.verbiage;
    EXPECT_EQ(o.amount, "<none>");

    // For this action the guionly flag sent by the client does not survive: the transaction ends
    // up with the device-only flag alone.
    o = verify({{"o_action", "passthroughmac"}, {"o_flags", "guionly"}});
    EXPECT_EQ(o.next, "Passthrough MAC");
    EXPECT_EQ(o.flags, O_FLAG_DEVICEONLY);
    o = verify({{"o_action", "deviceunpersist"}});
    EXPECT_EQ(o.next, "Done with device");
    EXPECT_EQ(o.verbiage, "Unpersisted");
}

TEST_F(Verify, Refusals) {
    struct Case {
        Pairs req;
        int code;
        const char *verbiage;
    };
    // The rows are complete except for the one thing each is about, so the expected text names the
    // first check that fails. When a new check is added ahead of these, expect rows further down
    // to change their answer.
    const Case cases[] = {
        {{{"o_action", "txnstart"}, {"action", "sale"}},
         O_ERR_INVALID_USE,
         "Transaction id required for txnstart"},
        {{{"o_action", "txnrequest"}, {"amount", "1"}}, O_ERR_MISSING_PARAM, "Missing parameter: action"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "abc"}},
         O_ERR_INVALID_PARAM,
         "Invalid parameter: amount is not in a monetary format"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "0.00"}},
         O_ERR_INVALID_PARAM,
         "Invalid parameter: amount cannot be 0.00"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}},
         O_ERR_MISSING_PARAM,
         "Missing parameter: amount is required"},
        {{{"o_action", "txnrequest"}, {"action", "balanceinq"}, {"amount", "3"}},
         O_ERR_INVALID_PARAM,
         "Invalid parameter: amount cannot be specified"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"o_tipeligibleamount", "x"}},
         O_ERR_INVALID_PARAM,
         "Invalid parameter: o_tipeligibleamount is not in a monetary format"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"o_flags", "deviceonly|guionly"}},
         O_ERR_INVALID_USE,
         "deviceonly and guionly flags cannot be specified together"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"o_flags", "cvv"}},
         O_ERR_INVALID_USE,
         "cvv flags can only be specified with key flag"},
        {{{"o_action", "txnrequest"}, {"action", "ebtcbsale"}, {"amount", "1"}, {"o_flags", "key"}},
         O_ERR_INVALID_USE,
         "EBT CB cannot be keyed"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"o_flags", "deviceonly"}},
         O_ERR_INVALID_USE,
         "DEVICEONLY requires a devices"},
        {{{"o_action", "deviceprint"}}, O_ERR_MISSING_PARAM, "Missing parameter: o_text"},
        {{{"o_action", "deviceupload"}, {"o_b64data", "QQ=="}},
         O_ERR_MISSING_PARAM,
         "Missing parameter: o_filename"},
        {{{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}, {"mfa_code", "1"}},
         O_ERR_INVALID_USE,
         "MFA cannot be used with transaction processing. Generate and use an API key."},
        {{{"o_action", "tab"}, {"o_tab", "open"}},
         O_ERR_FAILURE,
         "Cannot process transaction: Offline transaction key not available"},
    };
    for (const Case &c : cases) {
        Out o = verify(c.req);
        EXPECT_EQ(o.status, Q_SM_ERROR) << c.verbiage;
        EXPECT_EQ(o.code, c.code) << c.verbiage;
        EXPECT_EQ(o.verbiage, c.verbiage);
    }
    // The action as sent must be among the user's permissions.
    perms = "sale";
    // The same request is refused and then accepted with only the permission list changed between
    // the two, so the permission is what decides.
    Out refused = verify({{"o_action", "txnrequest"}, {"action", "return"}, {"amount", "1"}});
    EXPECT_EQ(refused.code, O_ERR_INVALID_PARAM);
    EXPECT_EQ(refused.verbiage, "User does not have permission for action 'return'");
    perms = "sale|return";
    EXPECT_EQ(verify({{"o_action", "txnrequest"}, {"action", "return"}, {"amount", "1"}}).status, Q_SM_DONE);

    // An id in use is refused.
    Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    // This transaction exists only to occupy the id, and must stay alive until verify() has
    // returned.
    o_txn_t *holder = o_txn_create(nullptr, req, nullptr);
    Q_hash_dict_destroy(req);
    ASSERT_TRUE(o_txn_uid_add("dup", holder));
    // The request also lacks an action, which would be refused with another message, so this
    // answer shows that the id is checked first.
    Out o = verify({{"o_action", "txnrequest"}, {"o_id", "dup"}});
    EXPECT_EQ(o.code, O_ERR_PENDING_TRAN);
    EXPECT_EQ(o.verbiage, "Transaction id already exists");
    o_txn_destroy(holder);
}

TEST_F(Verify, UnbuiltFlowsAnswerNotAvailable) {
    // Verify::SetUp replaced eight creators; this brings back the registered ones, and only those
    // named below are replaced again. The rest of the steps are the real ones in this test.
    comm_flow_reset_creators();
    // The steps before the flow are built; they would reach for the payment server.
    for (const char *n : {"o_create_state_machine_chkpwd", "o_create_state_machine_merchinfo",
                          "o_create_state_machine_stored_keys_pull", "o_create_state_machine_binranges"}) {
        comm_flow_set_creator(n, pass_flow);
    }
    // Without an operator dialog a sale with no terminal is refused before
    // its flow is chosen.
    comm_flow_set_creator("o_create_state_machine_verify_gui", pass_flow);
    // The choice is made without trying out the flow, so verify succeeds even though the chosen
    // flow will refuse to run, as the next part shows.
    Out o = verify({{"o_action", "txnrequest"}, {"action", "sale"}, {"amount", "1"}});
    EXPECT_EQ(o.status, Q_SM_DONE);
    EXPECT_EQ(o.next, "Transaction - GUI");
    // The sale's flow is built: without a dialog it refuses the GUI entry.
    Q_hash_dict_t *req = Q_hash_dict_create(4, 75, Q_DICT_NOCASE);
    Q_hash_dict_insert(req, "o_action", "txnrequest");
    o_txn_t *txn = o_txn_create(nullptr, req, nullptr);
    Q_state_machine_t *sm = comm_flow_create("o_create_state_machine_txn_gui");
    ASSERT_NE(sm, nullptr);
    EXPECT_EQ(Q_state_machine_run(sm, txn), Q_SM_ERROR);
    Q_state_machine_destroy(sm);
    EXPECT_EQ(txn->result_code, O_ERR_INVALID_USE);
    // The text is compared exactly, including its two spaces in a row.
    EXPECT_STREQ(Q_hash_dict_get(txn->result, "verbiage"), "GUI entry  not supported");
    Q_hash_dict_destroy(req);
    o_txn_destroy(txn);
}

} // namespace
