// What the NEO driver's tests share: hex and frame helpers, and a handle
// of a NEO reader that is not opened, whose reads and writes the test sees
// (its loop runs, so timers and flows can run on it).
#ifndef KESTRIX_TESTS_NEO_FIXTURE_H
#define KESTRIX_TESTS_NEO_FIXTURE_H

#include "neo/neo_int.h"
#include "support/kestrix_fixture.h"
#include "support/rba_test_util.h"

#include <corlane/codec.h>

#include <cstring>
#include <string>
#include <vector>

namespace neot {

using kthex::bytes;
using kthex::hex;

inline const std::string header("ViVOtech2\0", 10);

// A frame as the host builds it (CRC low byte first).
inline std::string host_frame(uint16_t cmd, const std::string &data = "") {
    Q_buf_t *b = Q_buf_create(64);
    EXPECT_TRUE(neo_frame_build(cmd, reinterpret_cast<const uint8_t *>(data.data()), data.size(), 4096, b));
    std::string f(reinterpret_cast<const char *>(Q_buf_data(b)), Q_buf_len(b));
    Q_buf_destroy(b);
    return f;
}

// A reply as the reader sends it: its CRC high byte first unless asked.
inline std::string reply(uint16_t cmd, const std::string &data = "", bool low_first = false) {
    std::string f = header;
    f += static_cast<char>(cmd >> 8);
    f += static_cast<char>(cmd);
    f += static_cast<char>(data.size() >> 8);
    f += static_cast<char>(data.size());
    f += data;
    uint16_t crc = Q_mem_calc_crc16_ccitt(f.data(), f.size());
    f += static_cast<char>(low_first ? crc : crc >> 8);
    f += static_cast<char>(low_first ? crc >> 8 : crc);
    return f;
}

inline std::string le16(size_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8)};
}

// A display message (0x61) of mode with its block.
inline std::string display(uint8_t mode, const std::string &block, const std::string &lang = "en") {
    std::string d(1, static_cast<char>(mode));
    d += le16(0) + le16(lang.size()) + lang + le16(block.size()) + block;
    return reply(0x6101, d);
}

class NeoCore : public kt::LoopTest {
  protected:
    QD_t *h = nullptr;

    void SetUp() override {
        kt::LoopTest::SetUp();
        // Not opened: the calls below run on the test's thread while no loop
        // work touches the handle.
        h = QD_create(QD_CONN_IP, QD_DEV_TYPE_IDTECH_NEO, "127.0.0.1:9", nullptr, 0);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(QD_dev_logging_enable_buffer(h, QD_LOG_ALL, 0, 0));
        set_model(NEO_MODEL_VP5300);
    }
    void TearDown() override {
        EXPECT_TRUE(rbat::destroy_handle(h));
        rbat::handles_freed(loop);
        kt::LoopTest::TearDown();
    }
    void set_model(uint32_t model) {
        neo_data(h)->model = model;
        neo_data(h)->protocol = neo_model_to_protocol(model);
    }
    void set_protocol(uint32_t protocol) { neo_data(h)->protocol = protocol; }
    // Fresh result, read buffer and written bytes.
    void reset() {
        h->result = QD_RESULT_SUCCESS;
        Q_hash_dict_clear(rd());
        Q_parser_clear(h->read_parser);
        Q_buf_clear(h->write_buf);
    }
    Q_hash_dict_t *rd() {
        if (h->result_dict == nullptr) {
            h->result_dict = Q_hash_dict_create(16, 75, 0);
        }
        return h->result_dict;
    }
    void arrive(const std::string &b) { Q_parser_append(h->read_parser, b.data(), b.size()); }
    std::string written() {
        return std::string(reinterpret_cast<const char *>(Q_buf_data(h->write_buf)), Q_buf_len(h->write_buf));
    }
    std::string result(const char *key) { return Q_hash_dict_get_def(rd(), key, ""); }
    std::string log() {
        char *t = QD_dev_logging_get_buffer(h);
        std::string s = t != nullptr ? t : "";
        Q_free(t);
        return s;
    }
};

} // namespace neot

#endif
