// A transaction on the scripted fake terminal that also talks to the
// simulated payment server, a real process on loopback TLS (certificates
// made by the openssl tool), with the service's settings and database file
// read and opened as start-up does.  What the server was sent is read back
// from its request log.
#ifndef ORDANEL_TESTS_SIM_TERMINAL_FIXTURE_H
#define ORDANEL_TESTS_SIM_TERMINAL_FIXTURE_H

#include "comm/comm_quorvan.h"
#include "core/db.h"
#include "core/settings.h"
#include "core/startup.h"

#include "fake_terminal_fixture.h"
#include "sim_server_fixture.h"

#include <fstream>
#include <memory>
#include <string>

namespace fixture {

// The simulated payment server with the test certificate.
struct SimServer : simserver::Sim {
    SimServer(const std::string &dir, const std::string &scenario) : simserver::Sim(dir, "", scenario) {}
};

class SimTerminalFlow : public FakeTerminalFlow {
  protected:
    // Scenario rules of the server, and more settings; set by a derived
    // fixture's constructor.
    std::string scenario;
    std::string extra_settings;

    void SetUp() override {
        ASSERT_TRUE(simserver::pki().ok);
        sim = std::make_unique<SimServer>(dir.path(), scenario);
        ASSERT_NE(sim->port, 0);
        o_txn_init();
        el = o_create_el("single");
        ASSERT_NE(el, nullptr);
        loop = std::thread([this] { Q_event_loop(el, Q_EVENT_NO_LIMIT); });
        ASSERT_TRUE(QD_init(el, "mac tests"));
        o_devices_enable_fake(dir.path().c_str());
        saved_seam = txn_seam().quorvan_action_type;
        std::string ini = dir.path() + "/ordanel.ini";
        std::ofstream(ini) << "[payment_server]\nhost = localhost\nport = " << sim->port
                           << "\nssl_cert_validate = full\nssl_cadir = " << simserver::pki().dir.path()
                           << "/roots\n[ordanel]\nport = 9\n"
                           << extra_settings;
        ASSERT_TRUE(o_read_conf(ini.c_str(), "")) << o_ini_error();
        o_setting_source_set(o_settings_source, nullptr);
        char err[256] = "";
        ASSERT_TRUE(db_init(err, sizeof err)) << err;
        ASSERT_TRUE(comm_quorvan_init(err, sizeof err)) << err;
    }
    void TearDown() override {
        end_txn();
        txn_seam().quorvan_action_type = saved_seam;
        comm_quorvan_deinit();
        o_devices_enable_fake(nullptr);
        QD_deinit();
        Q_event_done(el);
        loop.join();
        o_destroy_el();
        el = nullptr;
        db_deinit();
        o_setting_source_set(nullptr, nullptr);
        o_settings_destroy();
        o_reset_conf_state();
        o_txn_deinit();
        sim.reset();
    }

    // Runs the machine to its end; a wait lasts until the outstanding
    // payment-server answer, or else the device's, is in.
    int run() {
        for (;;) {
            int status;
            bool server = false;
            {
                std::lock_guard<std::mutex> lk(txn->runner_mutex);
                status = Q_state_machine_run(sm, txn);
                server = txn->quorvan_trans != nullptr;
            }
            if (status != Q_SM_WAIT) {
                return status;
            }
            bool ok = wait_for([this, server] {
                std::lock_guard<std::mutex> runner(txn->runner_mutex);
                if (server) {
                    return txn->quorvan_trans == nullptr;
                }
                std::lock_guard<std::mutex> lk(txn->result_mutex);
                return txn->device_result_code != 0;
            });
            if (!ok) {
                return -1;
            }
        }
    }

    std::unique_ptr<SimServer> sim;
};

} // namespace fixture

#endif
