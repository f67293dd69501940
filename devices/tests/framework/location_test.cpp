// Device locations: the table of kinds, reading a location and writing one.
#include <kestrix/kestrix.h>

#include <corlane/common.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Parsed {
    QD_location_result_t result;
    QD_conn_t conn;
    std::string path;
};

Parsed parse(const char *text) {
    Parsed p{QD_LOCATION_UNKNOWN_KIND, QD_CONN_NONE, "<untouched>"};
    const char *at = nullptr;
    size_t len = 0;
    p.result = QD_location_parse(text, &p.conn, &at, &len);
    if (p.result == QD_LOCATION_OK) {
        p.path.assign(at, len);
    }
    return p;
}

std::string format(QD_conn_t conn, const char *path) {
    std::string out(QD_location_format(conn, path, nullptr, 0), '\0');
    QD_location_format(conn, path, out.data(), out.size() + 1);
    return out;
}

TEST(Location, ReadsEveryKindAndForm) {
    const QD_location_result_t ok = QD_LOCATION_OK, none = QD_LOCATION_NO_PATH,
                               unknown = QD_LOCATION_UNKNOWN_KIND;
    const struct {
        const char *text;
        QD_location_result_t result;
        QD_conn_t conn;
        const char *path; // for OK only
    } cases[] = {
        // HID: alone, with an empty or blank path, with a serial; any word that begins with HID or USB.
        {"HID", ok, QD_CONN_HID, ""},
        {"HID:", ok, QD_CONN_HID, ""},
        {"HID:  ", ok, QD_CONN_HID, ""},
        {" hid:ABC123 ", ok, QD_CONN_HID, "ABC123"},
        {"Hid:a b", ok, QD_CONN_HID, "a b"},
        {"HIDX", ok, QD_CONN_HID, ""},
        {"HID :x", ok, QD_CONN_HID, ""},
        {"usb", ok, QD_CONN_HID, ""},
        {"USB:1234", ok, QD_CONN_HID, ""},
        {"USBX", ok, QD_CONN_HID, ""},
        // SDK: the word, whatever follows.
        {"SDK", ok, QD_CONN_SDK, ""},
        {"sdk:x:y", ok, QD_CONN_SDK, ""},
        {"SDKX", ok, QD_CONN_SDK, ""},
        // The kinds that need a path, each with one, without and with a blank one.
        {"SER:COM1", ok, QD_CONN_SERIAL, "COM1"},
        {"ser:/dev/ttyS0", ok, QD_CONN_SERIAL, "/dev/ttyS0"},
        {"SER:", none, QD_CONN_SERIAL, nullptr},
        {"MFI:com.x.y,SN9", ok, QD_CONN_MFI, "com.x.y,SN9"},
        {"MFI:\t", none, QD_CONN_MFI, nullptr},
        {"BT:00:11:22:33:44:55,1101", ok, QD_CONN_BLUETOOTH, "00:11:22:33:44:55,1101"},
        {"bt:", none, QD_CONN_BLUETOOTH, nullptr},
        {"BLE:dev-1", ok, QD_CONN_BLE, "dev-1"},
        {"BLE: ", none, QD_CONN_BLE, nullptr},
        {"BLESRV:180a", ok, QD_CONN_BLESRV, "180a"},
        {"blesrv:", none, QD_CONN_BLESRV, nullptr},
        {"IP:10.0.0.5:12000", ok, QD_CONN_IP, "10.0.0.5:12000"},
        {"Ip:  h:1  ", ok, QD_CONN_IP, "h:1"},
        {"IP:", none, QD_CONN_IP, nullptr},
        {"TLS:host:443", ok, QD_CONN_TLS, "host:443"},
        {"TLS:   ", none, QD_CONN_TLS, nullptr},
        {"IPCLIENT:SN1", ok, QD_CONN_IPCLIENT, "SN1"},
        {"ipclient:\r\n", none, QD_CONN_IPCLIENT, nullptr},
        // Blanks around the whole location and around the path.
        {"\n\t SER: COM3 \v\f", ok, QD_CONN_SERIAL, "COM3"},
        // No kind's word: a word without its colon, a colon first, other words.
        {"SER", unknown, QD_CONN_NONE, nullptr},
        {"BLE", unknown, QD_CONN_NONE, nullptr},
        {"BLESRV", unknown, QD_CONN_NONE, nullptr},
        {"IPX:1", unknown, QD_CONN_NONE, nullptr},
        {"IP :1", unknown, QD_CONN_NONE, nullptr},
        {":IP:1", unknown, QD_CONN_NONE, nullptr},
        {"COM3", unknown, QD_CONN_NONE, nullptr},
        {"HI", unknown, QD_CONN_NONE, nullptr},
        {"", unknown, QD_CONN_NONE, nullptr},
        {"   ", unknown, QD_CONN_NONE, nullptr},
        {nullptr, unknown, QD_CONN_NONE, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? "\"" + std::string(c.text) + "\"" : "NULL");
        Parsed p = parse(c.text);
        EXPECT_EQ(p.result, c.result);
        EXPECT_EQ(p.conn, c.conn);
        EXPECT_EQ(p.path, c.path != nullptr ? c.path : "<untouched>");
    }
}

TEST(Location, KindsAndTheirWords) {
    size_t n = 0;
    const QD_location_kind_t *kinds = QD_location_kinds(&n);
    ASSERT_NE(kinds, nullptr);
    // Every connection kind has exactly one word it is written with, and its name is the library's.
    uint32_t seen = 0;
    std::set<std::string> words;
    for (size_t i = 0; i < n; i++) {
        EXPECT_TRUE(words.insert(kinds[i].word).second) << kinds[i].word;
        EXPECT_STREQ(kinds[i].name, QD_conn_to_string(kinds[i].conn)) << kinds[i].word;
        EXPECT_EQ(QD_conn_from_string(kinds[i].name), static_cast<uint32_t>(kinds[i].conn)) << kinds[i].name;
        seen |= kinds[i].conn;
    }
    EXPECT_EQ(seen, 0x3ffu);
    EXPECT_EQ(QD_location_kind_of(QD_CONN_HID)->word, std::string("HID"));
    EXPECT_EQ(QD_location_kind_of(QD_CONN_BLUETOOTH)->word, std::string("BT"));
    EXPECT_EQ(QD_location_kind_of(QD_CONN_NONE), nullptr);
    EXPECT_EQ(QD_location_kind_of(static_cast<QD_conn_t>(QD_CONN_IP | QD_CONN_TLS)), nullptr);
    char *all = QD_conns_to_string(0x3ff);
    EXPECT_STREQ(all, "HID|SERIAL|BLUETOOTH|BLE|BLESRV|MFI|IP|TLS|IPCLIENT|SDK");
    Q_free(all);
}

TEST(Location, WritesWhatItReads) {
    EXPECT_EQ(format(QD_CONN_SERIAL, "COM1"), "SER:COM1");
    EXPECT_EQ(format(QD_CONN_HID, ""), "HID");
    EXPECT_EQ(format(QD_CONN_HID, nullptr), "HID");
    EXPECT_EQ(format(QD_CONN_SDK, nullptr), "SDK");
    EXPECT_EQ(format(QD_CONN_NONE, "x"), "");
    // Every kind's word with a path reads back as the kind and the path.
    size_t n = 0;
    const QD_location_kind_t *kinds = QD_location_kinds(&n);
    for (size_t i = 0; i < n; i++) {
        if (kinds[i].path == QD_LOCATION_PATH_UNUSED) {
            continue;
        }
        std::string text = format(kinds[i].conn, "a:b,c");
        Parsed p = parse(text.c_str());
        EXPECT_EQ(p.result, QD_LOCATION_OK) << text;
        EXPECT_EQ(p.conn, kinds[i].conn) << text;
        EXPECT_EQ(p.path, "a:b,c") << text;
    }
    // A short buffer gets what fits with its NUL; the answer is the whole length.
    char out[6] = "zzzzz";
    EXPECT_EQ(QD_location_format(QD_CONN_BLESRV, "180a", out, sizeof out), 11u);
    EXPECT_STREQ(out, "BLESR");
    EXPECT_EQ(QD_location_format(QD_CONN_BLESRV, "180a", out, 1), 11u);
    EXPECT_STREQ(out, "");
    out[0] = 'z';
    EXPECT_EQ(QD_location_format(QD_CONN_IP, "h:1", out, 0), 6u);
    EXPECT_EQ(out[0], 'z');
}

} // namespace
