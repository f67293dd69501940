// Names of codes and enumerations, and the terminal message table.
#include <kestrix/kestrix.h>

#include <corlane/common.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Expects fn to name each value as its row says.
template <class F> void expect_names(F fn, std::initializer_list<std::pair<long long, const char *>> rows) {
    // A row whose name is nullptr would expect a null return, since EXPECT_STREQ treats null as
    // equal only to null. The value is streamed so that a failure tells which row broke.
    for (const auto &[v, name] : rows) {
        EXPECT_STREQ(fn(v), name) << v;
    }
}

TEST(Names, ResultCodesAndLogLevels) {
    // 38 is the last code with a name of its own; the rows on either side of the range, -1 and 39,
    // pin the fallback.
    expect_names(QD_result_to_str, {{0, "NONE"},
                                    {1, "SUCCESS"},
                                    {13, "DEVICECONNUNSUPPORTED"},
                                    {17, "DEVICE_DISCONNECTED"},
                                    {38, "PAPERJAM"},
                                    {39, "UNKNOWN"},
                                    {-1, "UNKNOWN"}});
    // Two codes that shared a name, or two that fell through to "UNKNOWN", would collapse in the
    // set and leave fewer than the 39 entries for 0 to 38.
    std::set<std::string> distinct;
    for (int c = 0; c <= 38; ++c) {
        distinct.insert(QD_result_to_str(c));
    }
    EXPECT_EQ(distinct.size(), 39u);

    // Levels are named one at a time: 3 is 1 and 2 together and gets "UNKNOWN", not a joined text.
    expect_names(QD_loglevel_to_str,
                 {{0, "NONE"}, {8, "PARAMS"}, {128, "DEBUG"}, {3, "UNKNOWN"}, {256, "UNKNOWN"}});
}

TEST(Names, Languages) {
    EXPECT_STREQ(QD_lang_to_string(3), "DE");
    EXPECT_STREQ(QD_lang_to_string_lower(4), "it");
    // 5 is the first value past the languages; the fallback follows the lower case of this
    // variant.
    EXPECT_STREQ(QD_lang_to_string_lower(5), "unknown");
    EXPECT_STREQ(QD_lang_to_string_long(3), "DEUTSCHE");
    EXPECT_STREQ(QD_lang_to_string_long(-1), "UNKNOWN");
    // Reading ignores case but takes the two-letter codes, not language names. Anything else, null
    // included, becomes English, so a caller cannot tell a bad string from "EN".
    EXPECT_EQ(QD_lang_from_string("Fr"), QD_LANG_FR);
    EXPECT_EQ(QD_lang_from_string("IT"), QD_LANG_IT);
    EXPECT_EQ(QD_lang_from_string("german"), QD_LANG_EN);
    EXPECT_EQ(QD_lang_from_string(nullptr), QD_LANG_EN);
}

TEST(Names, SmallEnumerations) {
    // A set is joined in the order CONTACT, CONTACTLESS, MSR, which is not the order of the bits:
    // 5 is 4 (CONTACTLESS) plus 1 (MSR). An unknown bit alone gives "UNKNOWN", but beside known
    // ones it is ignored, so 0xf reads like 7.
    expect_names(QD_interface_to_string, {{0, "NONE"},
                                          {7, "CONTACT|CONTACTLESS|MSR"},
                                          {6, "CONTACT|CONTACTLESS"},
                                          {5, "CONTACTLESS|MSR"},
                                          {3, "CONTACT|MSR"},
                                          {2, "CONTACT"},
                                          {4, "CONTACTLESS"},
                                          {1, "MSR"},
                                          {8, "UNKNOWN"},
                                          {0xf, "CONTACT|CONTACTLESS|MSR"}});
    expect_names(QD_keyedverify_to_string, {{0, "NONE"}, {5, "EXP|ZIP"}, {7, "EXP|CVV|ZIP"}, {8, "UNKNOWN"}});
    EXPECT_STREQ(QD_pin_type_to_string(2), "MASTERSESSION");
    EXPECT_STREQ(QD_pin_type_to_string(0), "UNKNOWN");
    EXPECT_STREQ(QD_extselect_to_str(1), "AID");
    EXPECT_STREQ(QD_extselect_to_str(2), "UNKNOWN");
    EXPECT_STREQ(QD_inputtype_to_str(5), "cashback amount");
    EXPECT_STREQ(QD_inputtype_to_str(8), "unknown");
    // Card types are not joined either: 512 is a single bit with a name, while 3 has two bits set
    // and falls back.
    EXPECT_STREQ(QD_cardtype_to_str(512), "INTERAC");
    EXPECT_STREQ(QD_cardtype_to_str(3), "UNKNOWN");
}

TEST(Names, ConnectionsAndTypes) {
    // This function names exactly one kind, so 0x3 (two kinds) and 0x400 (the first bit above the
    // ten in use) are both unknown. Sets go through QD_conns_to_string below.
    expect_names(QD_conn_to_string,
                 {{0, "NONE"}, {0x100, "IPCLIENT"}, {0x200, "SDK"}, {0x3, "UNKNOWN"}, {0x400, "UNKNOWN"}});
    // 0x167 is 0x100 + 0x40 + 0x20 + 0x4 + 0x2 + 0x1, and the names come out from the lowest bit
    // up. The string belongs to the caller, so it is released before s is used again.
    char *s = QD_conns_to_string(0x167);
    EXPECT_STREQ(s, "HID|SERIAL|BLUETOOTH|MFI|IP|IPCLIENT");
    Q_free(s);
    s = QD_conns_to_string(0);
    EXPECT_STREQ(s, "NONE");
    Q_free(s);
    // IP is 0x40 and TLS is 0x80, together 0xc0; the word that matches no kind adds nothing and
    // does not spoil the others.
    EXPECT_EQ(QD_conn_from_string("ip|tls|bogus"), 0xc0u);
    EXPECT_EQ(QD_conn_from_string("Hid|SDK"), 0x201u);
    EXPECT_EQ(QD_conn_from_string(""), 0u);
    EXPECT_EQ(QD_conn_from_string(nullptr), 0u);
    // Every set of kinds reads back as itself.
    for (uint32_t f = 0; f < 0x400; f += 37) {
        // The step of 37 samples 28 sets from 0 to 999 with varied bit patterns. The empty set
        // takes part too: it is written "NONE", which reads back as 0.
        char *t = QD_conns_to_string(f);
        EXPECT_EQ(QD_conn_from_string(t), f) << t;
        Q_free(t);
    }

    // Each name is looked up in upper case, which proves both the round trip and that the lookup
    // ignores case.
    for (int t = 1; t <= QD_DEV_TYPE_MAX; ++t) {
        std::string upper = QD_dev_type_to_str(t);
        for (char &c : upper) {
            c = static_cast<char>(toupper(c));
        }
        EXPECT_EQ(QD_dev_type_from_string(upper.c_str()), t);
    }
    EXPECT_STREQ(QD_dev_type_to_str(6), "bbpos_cros");
    EXPECT_STREQ(QD_dev_type_to_str(0), "UNKNOWN");
    EXPECT_STREQ(QD_dev_type_to_str(16), "UNKNOWN");
    EXPECT_EQ(QD_dev_type_from_string("rba"), QD_DEV_TYPE_UNKNOWN);
}

TEST(Messages, EveryIdHasAllFiveTexts) {
    for (int id = 1; id <= 141; ++id) {
        for (int lang = 0; lang <= 4; ++lang) {
            const char *t = QD_msg_to_string(lang, id);
            // This must be an ASSERT: going on with a null text would crash in strlen on the next
            // line.
            ASSERT_NE(t, nullptr) << "id " << id << " lang " << lang;
            EXPECT_GT(strlen(t), 0u) << "id " << id << " lang " << lang;
        }
    }
    // Ids outside 1 to 141 give null, whereas a language outside 0 to 4 falls back to English, as
    // the last two checks show.
    EXPECT_EQ(QD_msg_to_string(0, 0), nullptr);
    EXPECT_EQ(QD_msg_to_string(0, 142), nullptr);
    EXPECT_STREQ(QD_msg_to_string(9, 14), "THANK YOU");
    EXPECT_STREQ(QD_msg_to_string(-1, 96), "PLEASE SIGN");
}

TEST(Messages, TellingRows) {
    // The texts are indexed by language number: English, French, Spanish, German, Italian. A
    // nullptr leaves that language unchecked for the row; it does not expect a null text.
    struct {
        int id;
        const char *text[5];
    } rows[] = {
        {2,
         {"TRANSACTION CANCELED", "OPERATION ANNULEE", "TRANSACCION CANCELADA", "TRANSACTION ABGEBROCHEN",
          "TRANSAZIONE ANNULLATA"}},
        {14, {"THANK YOU", "MERCI", "GRACIAS", "DANKE", "GRAZIE"}},
        {15, {"YES", "OUI", "SI", "JA", "SI"}},
        {16, {"NO", "NON", "NO", "NEIN", "NO"}},
        {44,
         {"PLEASE REMOVE CARD", "RETIRER LA CARTE SVP", "RETIRE LA TARGETA PF",
          "BITTE ENTFERNEN SIE DIE KARTE", "PER FAVORE RIMUOVERE LA CARTA"}},
        {96,
         {"PLEASE SIGN", "VEUILLEZ SIGNER", "POR FAVOR FIRMA", "BITTE UNTERSCHREIBEN", "PER FAVORE, FIRMA"}},
        {120,
         {"WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR", "WELCOME / BONJOUR",
          "WELCOME / BONJOUR"}},
        {121, {"NO PAPER", nullptr, nullptr, nullptr, nullptr}},
        {141, {"Select application", nullptr, nullptr, nullptr, nullptr}},
    };
    for (const auto &r : rows) {
        for (int l = 0; l < 5; ++l) {
            if (r.text[l] != nullptr) {
                EXPECT_STREQ(QD_msg_to_string(l, r.id), r.text[l]) << r.id << " " << l;
            }
        }
    }
    const char *statuses[] = {"Requesting PIN",
                              "Waiting for card removal",
                              "Requesting account type",
                              "Requesting language",
                              "Requesting application",
                              "Please wait",
                              "Working...",
                              "Bad presentation",
                              "Represent card",
                              "Bad tap",
                              "Bad insert, waiting for card removal",
                              "Bad swipe",
                              "Requesting insert swipe or tap",
                              "Requesting insert or tap",
                              "Requesting insert or swipe",
                              "Requesting swipe or tap",
                              "Requesting insert",
                              "Requesting swipe",
                              "Requesting tap"};
    // Statuses count from 1 and the array from 0, so status 19 is compared with statuses[18].
    for (int s = 1; s <= 19; ++s) {
        EXPECT_STREQ(QD_status_to_str(0, s), statuses[s - 1]);
    }
    // The fallback is translated as well: an unknown status in German reads "UNBEKANNT".
    EXPECT_STREQ(QD_status_to_str(0, 20), "UNKNOWN");
    EXPECT_STREQ(QD_status_to_str(3, 0), "UNBEKANNT");
}

TEST(Messages, NamesThatComeFromTheTable) {
    // Here the index is the type itself, because type 0 has an entry, "UNKNOWN", unlike the
    // statuses above.
    const char *trantypes[] = {"UNKNOWN",         "PURCHASE",      "REFUND",  "VERIFICATION",
                               "BALANCE INQUIRY", "ACTIVATION",    "RELOAD",  "CASHOUT",
                               "ADMINISTRATIVE",  "NON FINANCIAL", "OPEN TAB"};
    for (int t = 0; t <= 10; ++t) {
        EXPECT_STREQ(QD_trantype_to_str(0, t), trantypes[t]) << t;
    }
    EXPECT_STREQ(QD_trantype_to_str(0, 11), "UNKNOWN");
    EXPECT_STREQ(QD_trantype_to_str(1, 2), "REMBOURSEMENT");
    EXPECT_STREQ(QD_extselect_title_str(0, 1), "Select application");
    EXPECT_STREQ(QD_extselect_title_str(0, 0), "UNKNOWN");
    // A NULL handle reads in English.
    EXPECT_STREQ(QD_interface_to_display_string(nullptr, 7), "INSERT SWIPE OR TAP");
    EXPECT_STREQ(QD_interface_to_display_string(nullptr, 1), "SWIPE CARD");
    // With no interface to ask for, or only an unknown bit, the prompt is null, where
    // QD_interface_to_string would give "NONE" or "UNKNOWN". Callers have to check for it.
    EXPECT_EQ(QD_interface_to_display_string(nullptr, 0), nullptr);
    EXPECT_EQ(QD_interface_to_display_string(nullptr, 8), nullptr);
}

// The maps are built on first use; many threads asking at once all get
// the same texts (and ThreadSanitizer sees no race).
TEST(Messages, FirstUseFromManyThreads) {
    // Earlier tests in the same process may have built the maps already, so they are dropped here
    // to make the threads meet a first use.
    QD_deinit_translations();
    std::vector<std::thread> threads;
    // Sized before any thread starts: each thread writes only its own element and the vector never
    // reallocates, so the results need no lock.
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i) {
        // The index is captured by value because the loop changes i while the threads run.
        threads.emplace_back([i, &got] {
            const char *t = QD_msg_to_string(3, 16);
            // A null text becomes an empty string, so it shows up as a mismatch below and not as a
            // crash inside a thread.
            got[i] = t != nullptr ? t : "";
        });
    }
    // All threads must be joined before got is read; the join makes their writes visible here.
    for (auto &t : threads) {
        t.join();
    }
    for (const std::string &g : got) {
        EXPECT_EQ(g, "NEIN");
    }
}

} // namespace
