// The tester's transport, the older polled client interface, against a real
// ordanel and a real payment server: the answers the tester reads, what its
// requests carry, a service lost mid-request, the answer time-out, and the
// payment server's log buffer.
#include "service_fixture.h"

#include <corlane/json.h>
#include <quorvan/legacy.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Pairs = LegacyPairs;

const Pairs kClerk = {{"username", "clerk"}, {"password", "pw"}};

Pairs with(Pairs base, const Pairs &more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

std::string param(Q_CONN c, unsigned long id, const char *key) {
    const char *v = Q_ResponseParam(c, id, key);
    return v != nullptr ? v : "(none)";
}

// A connection straight to the payment server, as the tester's log capture
// makes one (no certificate check).
Q_CONN connect_server(uint16_t port) {
    Q_CONN c = legacy_connect(port);
    EXPECT_NE(c, nullptr);
    return c;
}

// The request of the payment server's last logged request holding key=value.
std::map<std::string, std::string> logged_request(const Sim &ps, const std::string &key,
                                                  const std::string &value) {
    std::map<std::string, std::string> found;
    for (const std::string &line : ps.log_lines()) {
        Q_json_t *doc = Q_json_read(line.data(), line.size(), 0, nullptr, 0, nullptr, nullptr);
        Q_json_t *req = Q_json_get(doc, "request");
        const char *v = Q_json_get_text(req, key.c_str());
        if (v != nullptr && value == v) {
            found.clear();
            for (size_t i = 0; i < Q_json_count(req); ++i) {
                Q_json_t *m = Q_json_at(req, i);
                found[Q_json_key(m)] = std::string(Q_json_text(m), Q_json_text_len(m));
            }
        }
        Q_json_destroy(doc);
    }
    return found;
}

// One service and payment server for the tests that leave them running.
class LegacyService : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Q_InitEngine_ex(2);
        bed_ = std::make_unique<testbed::ServiceBed>(
            R"({"rules": [{"match": {"custref": "hold"}, "behaviour": "no_answer"}]})",
            "\n[standin]\nenabled = yes\n");
        // The clerk passes the online password check once (standin keeps the
        // users), so requests the service answers itself (status) find them.
        if (Q_CONN c = bed_->svc.connect()) {
            unsigned long id = legacy_send(
                c, with(kClerk, {{"o_action", "passthrough"}, {"action", "sale"}, {"amount", "1.00"}}));
            EXPECT_TRUE(legacy_await(c, id));
            Q_DestroyConn(c);
        }
    }
    static void TearDownTestSuite() {
        int status = bed_->svc.stop();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << bed_->svc.output();
        EXPECT_EQ(testbed::sanitizer_report(bed_->svc.output()), "");
        bed_.reset();
        Q_DestroyEngine();
    }
    void SetUp() override {
        ASSERT_TRUE(bed_->svc.ready()) << bed_->svc.output() << bed_->svc.log();
        ASSERT_NE(bed_->ps.port, 0);
    }
    static std::unique_ptr<testbed::ServiceBed> bed_;
};

std::unique_ptr<testbed::ServiceBed> LegacyService::bed_;

} // namespace

// version (key/value), devicetypes (a table with its header) and status, over
// TLS to the service's own certificate, on four threads at once.
TEST_F(LegacyService, AnswersOnFourThreadsAtOnce) {
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            Q_CONN c = bed_->svc.connect();
            ASSERT_NE(c, nullptr);
            unsigned long version = legacy_send(c, {{"o_action", "version"}});
            unsigned long types = legacy_send(c, {{"o_action", "devicetypes"}});
            unsigned long status = legacy_send(c, with(kClerk, {{"o_action", "status"}, {"o_id", "nobody"}}));
            ASSERT_TRUE(legacy_await(c, version) && legacy_await(c, types) && legacy_await(c, status))
                << Q_ConnectionError(c);

            EXPECT_EQ(Q_IsCommaDelimited(c, version), 0);
            EXPECT_NE(param(c, version, "verbiage"), "(none)");
            EXPECT_NE(param(c, version, "verbiage"), "");

            ASSERT_EQ(Q_IsCommaDelimited(c, types), 1);
            ASSERT_EQ(Q_ParseCommaDelimited(c, types), 1);
            std::vector<std::string> header;
            for (long i = 0; i < Q_NumColumns(c, types); ++i) {
                header.emplace_back(Q_GetHeader(c, types, i));
            }
            for (const char *col : {"model", "devicetype", "connectivity"}) {
                EXPECT_NE(std::find(header.begin(), header.end(), col), header.end()) << col;
            }
            EXPECT_GT(Q_NumRows(c, types), 0);
            EXPECT_NE(Q_GetCell(c, types, "devicetype", 0), nullptr);

            EXPECT_EQ(Q_IsCommaDelimited(c, status), 0);
            EXPECT_EQ(param(c, status, "o_errorcode"), "UID_NOT_FOUND") << param(c, status, "verbiage");
            Q_DestroyConn(c);
            ++done;
        });
    }
    for (auto &th : threads) {
        th.join();
    }
    EXPECT_EQ(done, 4);
}

// A key given twice reaches the service twice, in call order (the service
// keeps the later one), and a value with quotes and a line end reaches the
// payment server intact through a passthrough.
TEST_F(LegacyService, PassthroughCarriesTheRequestAsGiven) {
    const std::string note = "say \"hi\"\r\nbye";
    Q_CONN c = bed_->svc.connect();
    ASSERT_NE(c, nullptr);
    unsigned long id = legacy_send(c, with(kClerk, {{"o_action", "passthrough"},
                                                    {"action", "sale"},
                                                    {"amount", "1.00"},
                                                    {"custref", "first"},
                                                    {"note", note},
                                                    {"custref", "second"}}));
    ASSERT_TRUE(legacy_await(c, id)) << Q_ConnectionError(c);
    EXPECT_EQ(param(c, id, "code"), "AUTH");
    auto req = logged_request(bed_->ps, "note", note);
    ASSERT_FALSE(req.empty()) << "the payment server never got the note intact";
    EXPECT_EQ(req["custref"], "second");
    EXPECT_EQ(req["action"], "sale");
    Q_DestroyConn(c);
}

// The answer time-out set on the connection ends a sale the payment server
// never answers (amount 9.99) once it has passed.
TEST_F(LegacyService, TransTimeoutEndsAnUnansweredSale) {
    Q_CONN c = connect_server(bed_->ps.port);
    ASSERT_EQ(Q_SetTransTimeout(c, 2), 1);
    auto start = std::chrono::steady_clock::now();
    unsigned long id = legacy_send(c, with(kClerk, {{"action", "sale"}, {"amount", "9.99"}}));
    EXPECT_TRUE(legacy_await(c, id, 600)); // far short of the twenty-minute default
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)); // not before it
    EXPECT_EQ(param(c, id, "code"), "timeout");
    EXPECT_EQ(param(c, id, "verbiage"), "Transaction timeout");
    EXPECT_EQ(Q_Monitor_ex(c, 0), 1); // the connection itself is fine
    Q_DestroyConn(c);
}

// The tester's log capture: buffering starts (once), a request through the
// service lands in the buffer, the fetch hands it over and ends it.
TEST_F(LegacyService, PaymentServerLogBuffer) {
    const Pairs admin = {{"username", "qadmin"}, {"password", "secret"}, {"action", "setlogging"}};
    const Pairs start =
        with(admin, {{"setlogging", "buffer"},
                     {"buffer_size", "20971520"},
                     {"debug", "WARN|INFO|ERROR|CRIT|TRAN|TRAN_TRACE|CONN|PROC|PROC_TRACE|TRACE_OUT|DEBUG"}});
    const Pairs fetch = with(admin, {{"setlogging", "getbuffer"}});
    Q_CONN ps = connect_server(bed_->ps.port);
    unsigned long first = legacy_send(ps, start);
    unsigned long again = legacy_send(ps, start);
    ASSERT_TRUE(legacy_await(ps, first) && legacy_await(ps, again));
    EXPECT_EQ(Q_IsCommaDelimited(ps, first), 0);
    EXPECT_EQ(param(ps, first, "code"), "AUTH");
    EXPECT_EQ(param(ps, again, "verbiage"), "A buffer already exists");

    Q_CONN svc = bed_->svc.connect();
    ASSERT_NE(svc, nullptr);
    unsigned long sale = legacy_send(
        svc,
        with(kClerk,
             {{"o_action", "passthrough"}, {"action", "sale"}, {"amount", "2.00"}, {"custref", "captured"}}));
    ASSERT_TRUE(legacy_await(svc, sale));
    Q_DestroyConn(svc);

    unsigned long got = legacy_send(ps, fetch);
    ASSERT_TRUE(legacy_await(ps, got));
    EXPECT_EQ(param(ps, got, "code"), "AUTH");
    std::string buffer = param(ps, got, "buffer");
    EXPECT_NE(buffer.find("\"custref\":\"captured\""), std::string::npos) << buffer;
    EXPECT_EQ(buffer.find("secret"), std::string::npos); // passwords are hidden
    unsigned long none = legacy_send(ps, fetch);
    ASSERT_TRUE(legacy_await(ps, none));
    EXPECT_EQ(param(ps, none, "verbiage"), "No current buffer");
    Q_DestroyConn(ps);
}

// A service killed while it holds a request is seen by the next monitor
// calls (two of 100 ms), not after the answer time-out.
TEST(LegacyServiceKilled, MonitorReportsTheLostServiceAtOnce) {
    testbed::ServiceBed bed(R"({"rules": [{"match": {"custref": "hold"}, "behaviour": "no_answer"}]})");
    ASSERT_TRUE(bed.svc.ready()) << bed.svc.output() << bed.svc.log();
    Q_CONN c = bed.svc.connect();
    ASSERT_NE(c, nullptr);
    unsigned long id = legacy_send(
        c, with(kClerk,
                {{"o_action", "passthrough"}, {"action", "sale"}, {"amount", "1.00"}, {"custref", "hold"}}));
    // Held at the payment server: the service is mid-request.
    ASSERT_TRUE(eventually([&] {
        Q_Monitor_ex(c, 10000);
        return !logged_request(bed.ps, "custref", "hold").empty();
    }));
    ASSERT_EQ(Q_CheckStatus(c, id), 1);
    bed.svc.stop(SIGKILL);
    int healthy = Q_Monitor_ex(c, 100000);
    if (healthy == 1) {
        healthy = Q_Monitor_ex(c, 100000);
    }
    EXPECT_EQ(healthy, 0);
    EXPECT_STRNE(Q_ConnectionError(c), "");
    EXPECT_EQ(Q_CheckStatus(c, id), 2);
    EXPECT_NE(param(c, id, "verbiage"), "(none)");
    Q_DestroyConn(c);
}
