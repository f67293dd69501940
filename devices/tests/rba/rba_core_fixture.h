// The RBA driver's core on a real handle open over the in-memory pair (no
// terminal answers), and the upload table both dialects run: a fixture that
// sets `dev_type` to the UPP type runs the UPP column.
#ifndef KESTRIX_RBA_CORE_FIXTURE_H
#define KESTRIX_RBA_CORE_FIXTURE_H

#include "messaging.h"
#include "rba/rba_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/codec.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace rbat {

using kt::Calls;

struct Block {
    char flag;
    std::string seq;
    char kind;
    std::string name; // first block only
    std::string data;
};
Block parse_block(const std::string &m) {
    Block b;
    EXPECT_EQ(m.substr(0, 3), "62.");
    b.flag = m[3];
    EXPECT_EQ(m[4], '8');
    b.seq = m.substr(5, 2);
    EXPECT_EQ(m.substr(7, 4), "0000");
    b.kind = m[11];
    EXPECT_EQ(m[12], '1');
    std::string rest = m.substr(13);
    if (b.flag == '0' || b.flag == '1') {
        size_t fs = rest.find('\x1c');
        b.name = rest.substr(0, fs);
        rest = rest.substr(fs + 1);
    }
    b.data = rest;
    return b;
}

class RbaCore : public kt::LoopTest {
  protected:
    QD_t *h = nullptr;
    kt::Backend backend;
    QD_dev_type_t dev_type = QD_DEV_TYPE_INGENICO_RBA;
    bool upp() const { return dev_type == QD_DEV_TYPE_INGENICO_UPP; }

    // h is open over the in-memory pair: the framework's calls need that.
    void SetUp() override {
        kt::LoopTest::SetUp();
        QD_test_set_driver(dev_type, nullptr, 0);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:9", kt::Backend::cb, &backend);
        h = make(QD_CONN_IP, "term:9");
        Calls o;
        char err[128] = "";
        ASSERT_EQ(QD_open(h, Calls::cb, &o, err, sizeof err), QD_RESULT_SUCCESS) << err;
        ASSERT_TRUE(o.wait(1));
        ASSERT_EQ(o.at(0).code, QD_RESULT_SUCCESS);
    }
    void TearDown() override {
        for (QD_t *x : made) {
            ASSERT_TRUE(rbat::destroy_handle(x));
        }
        rbat::handles_freed(loop);
        Q_io_test_backend_set(Q_IO_KIND_TCP, "term:9", nullptr, nullptr);
        kt::LoopTest::TearDown();
    }
    std::vector<QD_t *> made;
    QD_t *make(QD_conn_t conn, const char *location) {
        QD_t *x = QD_create(conn, dev_type, location, nullptr, 0);
        EXPECT_NE(x, nullptr);
        // Nothing answers on the pair: these handles open without the
        // driver's open flow (rba_mgmt_test runs it against a terminal).
        if (x != nullptr) {
            x->slots.open = nullptr;
            x->slots.close = nullptr;
        }
        made.push_back(x);
        return x;
    }
    QD_rba_t *d(QD_t *x = nullptr) { return QD_dev_rba_data(x != nullptr ? x : h); }
    // Runs fn on the handle's loop.
    void run(std::function<void()> fn, QD_t *x = nullptr) { on_loop(x != nullptr ? x : h, std::move(fn)); }
    std::set<uint64_t> keys(QD_t *x = nullptr) {
        std::set<uint64_t> out;
        QD_t *t = x != nullptr ? x : h;
        for (size_t i = 0; i < Q_hash_multi_u64_count(t->driver_state); ++i) {
            uint64_t k = 0;
            Q_hash_multi_u64_key_at(t->driver_state, i, &k);
            out.insert(k);
        }
        return out;
    }
    // Calls a builder until it reports the end, and answers the payloads it
    // queued, each taken from its frame (STX payload ETX LRC).
    std::vector<std::string> drain(QD_t *x, const std::function<bool()> &builder) {
        std::vector<std::string> out;
        run(
            [&] {
                for (int guard = 0; guard < 1000; ++guard) {
                    bool done = builder();
                    QD_messaging_fan_t *f = QD_messaging_fan_get(x);
                    if (f->has_last) {
                        const std::string &fr = f->last_msg;
                        EXPECT_EQ(fr.front(), '\x02');
                        EXPECT_EQ(static_cast<uint8_t>(fr.back()),
                                  Q_mem_calc_lrc(fr.data() + 1, fr.size() - 2));
                        out.push_back(fr.substr(1, fr.size() - 3));
                    }
                    QD_messaging_fan_clear_pending_messages(x);
                    if (done) {
                        break;
                    }
                }
            },
            x);
        return out;
    }

  public:
    // Uploads over link kind and firmware; each case checks flags, sequence
    // numbers, sizes and that the blocks carry exactly the escaped file.
    void upload_blocks() {
        QD_t *serial = make(QD_CONN_SERIAL, "/dev/null");
        std::string escaped_pair(3994, 'A');
        escaped_pair += '\x1c';
        escaped_pair += std::string(10, 'B');
        struct Case {
            const char *name;
            QD_t **handle;
            uint32_t fw;
            std::string file;
            std::string data;
            std::string flags;
            char kind;
            size_t block; // limit of a block's data after the first
            // The UPP column: every block is 8000 bytes on every link and
            // firmware, and every file goes as a package.
            std::string upp_flags;
        };
        QD_t *ip = h;
        const std::vector<Case> cases = {
            {"4100-byte package over TCP", &ip, 230000, "pkg.pgz", std::string(4100, 'A'), "13", '0', 4000,
             "0"},
            {"serial below 160003", &serial, 150000, "f.txt", std::string(1000, 'B'), "12223", '1', 247, "0"},
            {"serial from 160003", &serial, 160003, "f.txt", std::string(1000, 'B'), "0", '1', 4000, "0"},
            // Between block size - 47 and block size - name length: one block,
            // and it must say it is the only one.
            {"fits one block", &ip, 230000, "p.bin", std::string(3960, 'C'), "0", '1', 4000, "0"},
            {"small", &ip, 230000, "p.bin", "xyz", "0", '1', 4000, "0"},
            {"escape pair at the cut", &ip, 230000, "p.bin", escaped_pair, "13", '1', 4000, "0"},
            {"tgz", &ip, 230000, "forms.TGZ", std::string(10, 'D'), "0", '0', 4000, "0"},
            // 7953 escaped bytes and a five-character name fit one UPP block.
            {"UPP 7952", &ip, 60600, "p.bin", std::string(7952, 'F'), "13", '1', 4000, "0"},
            {"UPP 7953", &ip, 60600, "p.bin", std::string(7953, 'F'), "13", '1', 4000, "0"},
            {"UPP one byte over", &ip, 60600, "p.bin", std::string(7996, 'F'), "123", '1', 4000, "13"},
            {"UPP escape pair at the cut", &ip, 60600, "p.bin", std::string(7994, 'G') + '\x1c', "123", '1',
             4000, "13"},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            const std::string &want_flags = upp() ? c.upp_flags : c.flags;
            char want_kind = upp() ? '0' : c.kind;
            size_t want_block = upp() ? 8000 : c.block;
            QD_t *x = *c.handle;
            d(x)->fw = c.fw;
            run(
                [&] {
                    ASSERT_TRUE(QD_dev_rba_prepare_file_upload_data(
                        x, reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size(), c.file.c_str()));
                },
                x);
            std::vector<std::string> msgs = drain(x, [&] { return QD_dev_rba_add_file_upload_message(x); });
            std::string flags, joined;
            for (size_t i = 0; i < msgs.size(); ++i) {
                Block b = parse_block(msgs[i]);
                flags += b.flag;
                EXPECT_EQ(b.kind, want_kind);
                char seq[24];
                std::snprintf(seq, sizeof seq, "%02zu", i + 1);
                EXPECT_EQ(b.seq, seq);
                if (i == 0) {
                    std::string upper = c.file;
                    for (char &ch : upper) {
                        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                    }
                    EXPECT_EQ(b.name, c.file == "forms.TGZ" ? "RECTANGLEDP.TGZ" : upper);
                    EXPECT_LE(b.data.size(), want_block - b.name.size());
                } else {
                    EXPECT_LE(b.data.size(), want_block);
                }
                // Every block but the last is full: an escape pair at the
                // cut is parted between two blocks, as the escaped stream
                // is cut by its length alone.
                if (i + 1 < msgs.size()) {
                    EXPECT_EQ(b.data.size(), want_block - b.name.size()) << "block " << i + 1;
                }
                joined += b.data;
            }
            EXPECT_EQ(flags, want_flags);
            if (std::strstr(c.name, "escape pair at the cut") != nullptr && msgs.size() > 1) {
                // The 0x1C's pair is parted at a block's end.
                bool parted = false;
                for (size_t i = 0; i + 1 < msgs.size(); ++i) {
                    parted = parted || (parse_block(msgs[i]).data.back() == '\xff' &&
                                        parse_block(msgs[i + 1]).data.front() == '\x3c');
                }
                EXPECT_TRUE(parted);
            }
            Q_parser_t *esc =
                QD_dev_rba_encode_8bit(reinterpret_cast<const uint8_t *>(c.data.data()), c.data.size());
            EXPECT_EQ(joined,
                      std::string(reinterpret_cast<const char *>(Q_parser_data(esc)), Q_parser_len(esc)));
            Q_parser_destroy(esc);
            run([&] { EXPECT_FALSE(Q_hash_multi_u64_has(x->driver_state, RBA_SEND_DATA)); }, x);
        }
    }
    // "91." pieces of 1015 bytes; data that fits one is a lone piece.
    void print_pieces() {
        d()->can_run_trans = 1;
        struct Case {
            size_t size;
            std::vector<std::pair<char, size_t>> pieces;
        } cases[] = {
            {1014, {{'0', 1014}}},
            {1015, {{'3', 1015}}}, // one full piece, flagged as the last
            {2000, {{'1', 1015}, {'3', 985}}},
            {2030, {{'1', 1015}, {'3', 1015}}},
            {3000, {{'1', 1015}, {'2', 1015}, {'3', 970}}},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.size);
            std::string data(c.size, 'P');
            run([&] {
                EXPECT_EQ(QD_dev_rba_print(h, reinterpret_cast<const uint8_t *>(data.data()), data.size()),
                          QD_RESULT_SUCCESS);
                Q_state_machine_destroy(h->sm);
                h->sm = nullptr;
            });
            std::vector<std::string> msgs = drain(h, [&] { return QD_dev_rba_add_print_message(h); });
            ASSERT_EQ(msgs.size(), c.pieces.size());
            for (size_t i = 0; i < msgs.size(); ++i) {
                EXPECT_EQ(msgs[i].substr(0, 3), "91.");
                EXPECT_EQ(msgs[i][3], c.pieces[i].first) << i;
                EXPECT_EQ(msgs[i].size() - 4, c.pieces[i].second) << i;
            }
        }
    }
};

} // namespace rbat

#endif
