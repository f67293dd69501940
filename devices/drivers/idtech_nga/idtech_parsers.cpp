// Payloads the NGA readers send: the EMV result code of tag DFEE25 and its
// texts, TLV text with the readers' masked and encrypted flags, digit
// strings, LCD output messages with the built-in message table, and the
// MSR card-data record with the names of the encryption schemes.
#include "idtech_nga/idtech_nga.h"

#include <corlane/common.h>
#include <corlane/list.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Codes are kept without the two flag bits that QD_nga_read_response_code strips from the high
// byte, so a new entry needs those bits clear: 0x5009 can match, while 0x5109 could not be found.
struct ResponseText {
    uint16_t code;
    const char *text;
};

// clang-format off
const ResponseText response_texts[] = {
    {0x0000, "APPROVED (offline)"}, {0x0001, "DECLINED (offline)"}, {0x0002, "APPROVED"}, {0x0003, "DECLINED"},
    {0x0004, "GO ONLINE"}, {0x0005, "CALL YOUR BANK"}, {0x0006, "NOT ACCEPTED"},
    {0x0007, "SUCCESSFUL MAGSWIPE (FALLBACK)"}, {0x0008, "TIMEOUT"}, {0x0010, "SUCCESSFUL EMV START (GO TO AUTH)"},
    {0x0011, "SUCCESSFUL MAGSWIPE (NON-EMV CARD)"}, {0x0012, "CARD IN"}, {0x1001, "INVALID ARG"},
    {0x1002, "FILE OPEN FAILED"}, {0x1003, "FILE OPERATION FAILED"}, {0x2001, "NOT ENOUGH MEMORY"},
    {0x3001, "SMARTCARD OK"}, {0x3002, "SMARTCARD FAIL"}, {0x3003, "SMARTCARD INIT FAILED"},
    {0x3004, "FALLBACK SITUATION"}, {0x3005, "SMARTCARD ABSENT"}, {0x3006, "SMARTCARD TIMEOUT"},
    {0x3007, "MSR FAILED"}, {0x5001, "EMV PARSING TAGS FAILED"}, {0x5002, "EMV DUPLICATE CARD DATA ELEMENT"},
    {0x5003, "EMV DATA FORMAT INCORRECT"}, {0x5004, "EMV NO TERM APP"}, {0x5005, "EMV NO MATCHING APP"},
    {0x5006, "EMV MISSING MANDATORY OBJECT"}, {0x5007, "EMV APP SELECTION RETRY"}, {0x5008, "EMV GET AMOUNT ERROR"},
    {0x5009, "EMV CARD REJECTED"}, {0x5010, "EMV AIP NOT RECEIVED"}, {0x5011, "EMV AFL NOT RECEIVED"},
    {0x5012, "EMV AFL LEN OUT OF RANGE"}, {0x5013, "EMV SFI OUT OF RANGE"}, {0x5014, "EMV AFL INCORRECT"},
    {0x5015, "EMV EXP DATE INCORRECT"}, {0x5016, "EMV EFF DATE INCORRECT"}, {0x5017, "EMV ISS COD TBL OUT OF RANGE"},
    {0x5018, "EMV CRYPTOGRAM TYPE INCORRECT"}, {0x5019, "EMV PSE NOT SUPPORTED BY CARD"},
    {0x5020, "EMV USER SELECTED LANGUAGE"}, {0x5021, "EMV SERVICE NOT ALLOWED"}, {0x5022, "EMV NO TAG FOUND"},
    {0x5023, "EMV CARD BLOCKED"}, {0x5024, "EMV LEN INCORRECT"}, {0x5025, "CARD COM ERROR"},
    {0x5026, "EMV TSC NOT INCREASED"}, {0x5027, "EMV HASH INCORRECT"}, {0x5028, "EMV NO ARC"},
    {0x5029, "EMV INVALID ARC"}, {0x5030, "EMV NO ONLINE COMM"}, {0x5031, "TRAN TYPE INCORRECT"},
    {0x5032, "EMV APP NO SUPPORT"}, {0x5033, "EMV APP NOT SELECT"}, {0x5034, "EMV LANG NOT SELECT"},
    {0x5035, "EMV NO TERM DATA"}, {0x5036, "EMV CARD BLOCKED"}, {0x6001, "CVM TYPE UNKNOWN"},
    {0x6002, "CVM AIP NOT SUPPORTED"}, {0x6003, "CVM TAG 8E MISSING"}, {0x6004, "CVM TAG 8E FORMAT ERROR"},
    {0x6005, "CVM CODE IS NOT SUPPORTED"}, {0x6006, "CVM COND CODE IS NOT SUPPORTED"}, {0x6007, "NO MORE CVM"},
    {0x6008, "PIN BYPASSSED BEFORE"}, {0x7001, "PK BUFFER SIZE TOO BIG"}, {0x7002, "PK FILE WRITE ERROR"},
    {0x7003, "PK HASH ERROR"}, {0x8001, "NO CARDHOLDER CONFIRMATION"}, {0x8002, "GET ONLINE PIN"},
};

// The built-in LCD texts by message tag: English, French, Spanish.
const char *const msg_map[][3] = {
    {"<NULL>", "<NULL>", "<NULL>"},
    {"AMOUNT", "MONTANT", "CANTIDAD"},
    {"AMOUNT OK?", "MONTANT OK", "MONTO CORRECTO?"},
    {"APPROVED", "APPROUVE", "APROVADO"},
    {"CALL YOUR BANK", "APPE VOTRE BANQE", "LLAME A SU BANCO"},
    {"CANCEL OR ENTER", "ANNULE OU ENTRER", "CANCEL O ENTRAR"},
    {"CARD ERROR", "ERREUR CARTE", "ERROR DE TARJETA"},
    {"DECLINED", "REFUSE", "DECLINADO"},
    {"ENTER AMOUNT", "ENTRER MONTANT", "INGRESE MONTO"},
    {"ENTER PIN:", "ENTRER PIN:", "ENTRAR NPI:"},
    {"INCORRECT PIN", "NIP INCORRECT", "NPI INCORRECTO"},
    {"SWIPE OR INSERT", "PASSER OU INSERT", "MOVER O INSERT"},
    {"CARD", "CARTE", "TARJETA"},
    {"INSERT CARD", "INSERT CARTE", "INSERTAR TARJETA"},
    {"USE CHIP READER", "UTI LECTEUR CHIP", "USO CHIP LECTOR"},
    {"NOT ACCEPTED", "PAS ACCEPTE", "DENEGADO"},
    {"PIN OK?", "PIN OK", "PIN CORRECTO?"},
    {"PLEASE WAIT...", "ATTENDRE...", "POR FAVOR ESPERE"},
    {"PROCESSING ERROR", "ERREUR DE TRAITE", "ERROR PROCESANDO"},
    {"USE MAGSTRIPE", "USAGE MAGSTRIPE", "USO DE MAGSTRIPE"},
    {"TRY AGAIN", "REESSAYER", "VUELV INTENTARLO"},
    {"GO ONLINE", "GO LIGNE", "GO LINEA"},
    {"TRANSACTION ERR", "ERREUR DE TRANS", "ERROR DE TRANSAC"},
    {"TERMINATE", "RESILIER", "TERMINAR"},
    {"ADVICE", "CONSEILS", "CONSEJOS"},
    {"TIMEOUT", "TIMEOUT", "TIEMPO DE ESPERA"},
    {"PROCESSING...", "PROCESSUS...", "PROCESANDO..."},
    {"PIN TRY LIMIT EX", "PIN TRY DEPASSE", "TRY PIN SUPERADA"},
    {"ISSUER AUTH FAIL", "EMETTEUR FAIL", "EMISOR FALLA"},
    {"CONTINUE PROCESS", "CONTINUER LA", "CONTINUAR PROCES"},
    {"GET PIN ERROR", "GET PIN ERROR", "OBTENER PIN ERR"},
    {"GET PIN FAIL", "GET PIN FAIL", "OBTENER PIN FAIL"},
    {"NO KEY GET PIN", "NO KEY GET PIN", "NO CLAVE GET PIN"},
    {"CANCELLED", "ANNULE", "CANCELADO"},
    {"LAST PIN TRY", "DERNIER NIP TEST", "PIN ULTIMO ATENTO"},
    {"WELCOME", "BIENVENUE", "BIENVENIDOS"},
    {"AMOUNT OTHER", "MONTANT AUTRES", "IMPORTE OTRAS"},
    {"ENTER AMOUNT OTHER", "ENTRER MONTANT AUTRES", "ENTRAR IMPORTE OTRAS"},
    {"CAPK HASH VALUE FAIL", "CAPK HASH VALEUR FAIL", "CAPK HASH VALOR FAIL"},
    {"REMOVE CARD", "RETIRER LA CARTE", "RETIRE LA TARGETA"},
    {"TRY SWIPE AGAIN", "<NULL>", "<NULL>"},
    {"LAST SWIPE TRY", "<NULL>", "<NULL>"},
    {"INSERT AGAIN", "INSERER VOTRE CARTE", "INTENTE ICC DE NEUVO"},
    {"<CUSTOM>", "<CUSTOM>", "<CUSTOM>"},
};
// clang-format on

constexpr uint8_t LINE_END = 0x1C;

// A reader over the bytes of a parser, for records read field by field.
struct Cursor {
    // The cursor borrows these bytes and does not own them, so the parser behind them must neither
    // be consumed nor freed while the cursor is in use.
    const uint8_t *d;
    // The offset stays at or below n because each move is checked first, and left() depends on
    // that: the subtraction is unsigned and would wrap to a huge value otherwise.
    size_t n, at = 0;
    size_t left() const { return n - at; }
    bool byte(uint8_t &out) {
        if (at >= n) {
            return false;
        }
        out = d[at++];
        return true;
    }
    // Fails as a whole: when fewer than k bytes are left, neither the output string nor the
    // position changes. A k of zero succeeds and gives an empty string.
    bool take(size_t k, std::string &out) {
        if (left() < k) {
            return false;
        }
        out.assign(reinterpret_cast<const char *>(d + at), k);
        at += k;
        return true;
    }
    bool skip(size_t k) {
        if (left() < k) {
            return false;
        }
        at += k;
        return true;
    }
};

// Tracks of unencrypted card data: track 1 from "%" and track 2 from ";",
// each up to and including its "?".
std::string clear_tracks(Cursor &c) {
    // Works on a copy of the remaining bytes and leaves the cursor where it is. The length is
    // passed in, so NUL bytes in the data do not cut the search short.
    std::string text(reinterpret_cast<const char *>(c.d + c.at), c.left());
    std::string out;
    size_t p = text.find_first_of("%;");
    if (p == std::string::npos) {
        return out;
    }
    if (text[p] == '%') {
        size_t from = p + 1;
        // A doubled start sentinel is reduced to one, so "%%B12?;34?" gives "%B12?;34?".
        if (from < text.size() && text[from] == '%') {
            ++from;
        }
        size_t end = text.find('?', from);
        // With no "?" after this point, a track 2 could not be terminated either, so returning the
        // empty result here loses nothing.
        if (end == std::string::npos) {
            return out;
        }
        out = "%" + text.substr(from, end + 1 - from);
        p = end + 1;
    }
    // The search resumes behind track 1, so a ";" inside track 1 is not taken for the start of
    // track 2. An unterminated track 2 is dropped while track 1 is still returned.
    size_t semi = text.find(';', p);
    if (semi != std::string::npos) {
        size_t end = text.find('?', semi);
        if (end != std::string::npos) {
            out += text.substr(semi, end + 1 - semi);
        }
    }
    return out;
}

} // namespace

extern "C" {

// ---- EMV result codes ----

bool QD_nga_read_response_code(Q_parser_t *msg, bool find_tag, uint16_t *code, bool *flag0, bool *flag1) {
    if (msg == nullptr) {
        return false;
    }
    uint8_t b0 = 0, b1 = 0;
    if (find_tag) {
        static const uint8_t tag[] = {0xDF, 0xEE, 0x25, 0x02};
        // The pattern includes the length byte 02, so the tag only matches with a two-byte value.
        // The value is then read in place by offset, and the bound of 6 covers four pattern bytes
        // plus two value bytes. Without find_tag the two bytes are read off the front of the
        // parser instead.
        long at = Q_parser_find(msg, tag, sizeof tag);
        if (at < 0 || Q_parser_len(msg) < static_cast<size_t>(at) + 6) {
            return false;
        }
        b0 = Q_parser_data(msg)[at + 4];
        b1 = Q_parser_data(msg)[at + 5];
    } else if (!Q_parser_read_byte(msg, &b0) || !Q_parser_read_byte(msg, &b1)) {
        return false;
    }
    // The low two bits of the first byte are flags and not part of the code. Bytes 51 09 give code
    // 0x5009 with flag0 true and flag1 false. Each output pointer may be null if the caller does
    // not need it.
    if (code != nullptr) {
        *code = static_cast<uint16_t>(((b0 & 0xFC) << 8) | b1);
    }
    if (flag0 != nullptr) {
        *flag0 = (b0 & 0x01) != 0;
    }
    if (flag1 != nullptr) {
        *flag1 = (b0 & 0x02) != 0;
    }
    return true;
}

// A linear search, so the table needs no sorting. The result is a static string that must not be
// freed, and an unlisted code gives a placeholder text instead of null. Two codes can share a
// text, so the text does not identify the code.
const char *QD_nga_response_code_to_string(uint16_t code) {
    for (const ResponseText &r : response_texts) {
        if (r.code == code) {
            return r.text;
        }
    }
    return "<UNKNOWN>";
}

// ---- numbers and TLV text ----

bool QD_nga_parser_consume_hex(Q_parser_t *p, const char *hex) {
    // An empty pattern counts as a match and consumes nothing, even when the parser is null.
    if (hex == nullptr || *hex == '\0') {
        return true;
    }
    std::string want = hex;
    size_t n = want.size() / 2;
    // The bytes are compared as hex text, so the pattern must use the same letter case as
    // nga::hex. A pattern with an odd number of digits cannot match, because n bytes yield exactly
    // 2n digits. On a mismatch nothing is consumed, which lets a caller try another pattern on the
    // same data.
    if (p == nullptr || Q_parser_len(p) < n || nga::hex(Q_parser_data(p), n) != want) {
        return false;
    }
    Q_parser_consume(p, n);
    return true;
}

// The first byte counts the digits and the rest hold them packed two to a byte. Bytes 05 12 34 5F
// unpack to "12345F", and the count of 5 cuts that to "12345". A zero count gives null.
char *QD_nga_parser_read_numeric(Q_parser_t *p) {
    uint8_t count = 0;
    if (p == nullptr || Q_parser_len(p) < 1 || Q_parser_data(p)[0] == 0) {
        return nullptr;
    }
    count = Q_parser_data(p)[0];
    std::string digits = nga::hex(Q_parser_data(p) + 1, Q_parser_len(p) - 1);
    // There must be at least as many digits as the count says, and a filler F may only appear
    // behind them. An F among the counted digits means count and data disagree, and the parser is
    // then left as it was.
    if (digits.size() < count || digits.substr(0, count).find('F') != std::string::npos) {
        return nullptr;
    }
    // The whole parser is used up, including filler and bytes behind the digits, so the number has
    // to be the last thing in it.
    Q_parser_consume(p, Q_parser_len(p));
    return Q_strdup_printf("%s", digits.substr(0, count).c_str());
}

// Returns the next element as hex text and, if asked, its value alone as a second string. Both are
// separate allocations for the caller to release. The flags are meaningful only when the result is
// not null, since they are set before the length and value have been checked.
char *QD_idtech_read_next_tlv_strdup(Q_parser_t *p, char **value_hex, bool *masked, bool *encrypted) {
    if (value_hex != nullptr) {
        *value_hex = nullptr;
    }
    if (masked != nullptr) {
        *masked = false;
    }
    if (encrypted != nullptr) {
        *encrypted = false;
    }
    if (p == nullptr || Q_parser_is_empty(p)) {
        return nullptr;
    }
    // The element is decoded through a cursor so that a truncated one leaves the parser untouched.
    // The parser moves only once the complete value is known to be there.
    Cursor c{Q_parser_data(p), Q_parser_len(p)};
    uint8_t b = 0;
    c.byte(b);
    // Low five bits all set mean that more tag bytes follow, and each of those with its high bit
    // set announces another. For DF EE 25, DF opens the long form, EE continues it and 25 ends it.
    if ((b & 0x1F) == 0x1F) {
        do {
            if (!c.byte(b)) {
                return nullptr;
            }
        } while ((b & 0x80) != 0);
    }
    size_t tag_end = c.at;
    uint8_t first = 0;
    if (!c.byte(first)) {
        return nullptr;
    }
    size_t len = first;
    std::string length_hex;
    // In the long form the readers place their own flags in the length byte: 0x40 for encrypted
    // and 0x20 for masked. The low four bits count the length bytes that follow. C1 10 is
    // therefore an encrypted value of 16 bytes. The short form has no room for flags, so both stay
    // false.
    if ((first & 0x80) != 0) {
        if (masked != nullptr) {
            *masked = (first & 0x20) != 0;
        }
        if (encrypted != nullptr) {
            *encrypted = (first & 0x40) != 0;
        }
        // The flag bits are removed from the text that is returned, so that it reads as ordinary
        // TLV: a length of C1 10 comes out as 8110.
        uint8_t clean = first & static_cast<uint8_t>(~0x60);
        length_hex = nga::hex(&clean, 1);
        size_t k = first & 0x0F;
        len = 0;
        for (size_t i = 0; i < k; ++i) {
            if (!c.byte(b)) {
                return nullptr;
            }
            len = (len << 8) | b;
            length_hex += nga::hex(&b, 1);
        }
    } else {
        length_hex = nga::hex(&first, 1);
    }
    // The declared length comes from the data, so it is checked against the bytes present before
    // the value is read.
    if (c.left() < len) {
        return nullptr;
    }
    std::string value = nga::hex(c.d + c.at, len);
    std::string out = nga::hex(c.d, tag_end) + length_hex + value;
    Q_parser_consume(p, c.at + len);
    if (value_hex != nullptr) {
        *value_hex = Q_strdup_printf("%s", value.c_str());
    }
    return Q_strdup_printf("%s", out.c_str());
}

// ---- LCD output messages ----

int QD_idtech_display_mode_to_tag(QD_t *md, uint8_t mode) {
    // Ties the mode byte of a message to the small number that check_output_message branches on: 0
    // and 1 wait for a menu or prompt entry, 4 ends the message without lines, and 5 stands for a
    // mode that is not in the table.
    struct Mode {
        uint8_t byte;
        int kind;
        const char *log;
    };
    static const Mode modes[] = {
        {1, 0, "[LCD command]: display menu, then get line entry selected by user"},
        {2, 1, "[LCD command]: display prompt, then get user function key press"},
        {3, 2, "[LCD command]: display message, no user input"},
        {8, 3, "[LCD command]: display language menu, get language selected by user"},
        {16, 4, "[LCD command]: clear screen"},
    };
    for (const Mode &m : modes) {
        if (m.byte == mode) {
            QD_dev_log(md, QD_LOG_INFO, "%s", m.log);
            return m.kind;
        }
    }
    return 5;
}

// Maps a message code to its row in msg_map. Codes 1 to 39 are the row itself, and 64 to 66 move
// down by 24, so 65 gives row 41, "LAST SWIPE TRY". Code 67 shares row 39, "REMOVE CARD", with
// code 39. Other codes give row 0, the "<NULL>" text.
unsigned QD_idtech_code_to_msgtag(uint8_t code) {
    if (code >= 1 && code <= 39) {
        return code;
    }
    if (code >= 64 && code <= 66) {
        return code - 24u;
    }
    return code == 67 ? 39 : 0;
}

// The limit check protects the array access, so NGA_MSGTAG_CUSTOM has to stay the index of the
// last row when messages are added. A language other than French or Spanish gets the English
// column.
const char *QD_idtech_msgtag_to_str(unsigned tag, int lang) {
    if (tag > NGA_MSGTAG_CUSTOM) {
        tag = 0;
    }
    int column = lang == QD_LANG_FR ? 1 : lang == QD_LANG_ES ? 2 : 0;
    return msg_map[tag][column];
}

bool QD_nga_parse_output_message(Q_parser_t *msg, QD_t *md, const char *what, Q_list_u64_t *tags,
                                 Q_list_str_t *texts) {
    // The lists are emptied before anything is read, so after a failure they hold at most the
    // lines of this message that came before the error, not those of an earlier one.
    if (tags != nullptr) {
        Q_list_u64_clear(tags);
    }
    if (texts != nullptr) {
        Q_list_str_clear(texts);
    }
    auto fail = [&](const char *fmt) {
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s%s", what, fmt);
        return false;
    };
    uint32_t lang_len = 0, shown = 0;
    if (!QD_nga_read_len(msg, &lang_len)) {
        return fail(": couldn't read length of language field from output message");
    }
    if (Q_parser_len(msg) < lang_len) {
        return fail(": language field missing from output message");
    }
    // The language field is only stepped over. The texts are chosen by the language set on the
    // device, read further down.
    Q_parser_consume(msg, lang_len);
    if (!QD_nga_read_len(msg, &shown)) {
        return fail(": couldn't read length of display message field from output message");
    }
    // Counts down the bytes that the display field declares, apart from what the parser still
    // holds. It is signed and wide enough for any 32-bit length, and the checks below keep it from
    // going under zero.
    int64_t d = shown;
    int lang = md != nullptr ? static_cast<int>(QD_dev_get_current_language(md)) : 0;
    while (d > 2) {
        uint8_t line = 0;
        if (!Q_parser_read_byte(msg, &line)) {
            return fail(": output message ended before end of line");
        }
        --d;
        unsigned tag;
        std::string text;
        int number;
        if ((line & 0x80) != 0) {
            number = line & 0x7F;
            uint8_t code = 0, end = 0;
            // Both bytes are checked for together, which is why the results of the two reads below
            // can be ignored.
            if (Q_parser_len(msg) < 2) {
                return fail(": output message ended before end of line");
            }
            Q_parser_read_byte(msg, &code);
            Q_parser_read_byte(msg, &end);
            if (end != LINE_END) {
                return fail(": display message code not terminated");
            }
            d -= 2;
            tag = QD_idtech_code_to_msgtag(code);
            // Two built-in messages also report progress: 17 is "PLEASE WAIT..." and 26 is
            // "PROCESSING...". The numbers are rows of msg_map, so reordering that table would
            // break this.
            if (tag == 17) {
                QD_emvstatus_update(md, 6);
            } else if (tag == 26) {
                QD_emvstatus_update(md, 7);
            }
            text = QD_idtech_msgtag_to_str(tag, lang);
        } else {
            number = line;
            // A line without the high bit carries its own text up to the terminator. The offset
            // found is also the text length, so "HI" gives 2 and three bytes are consumed.
            long at = Q_parser_find_byte(msg, LINE_END);
            if (at < 0) {
                return fail(": display message string not terminated");
            }
            // The terminator must lie inside the declared field. One found later belongs to other
            // data, and accepting it would drive the count below zero.
            if (at + 1 > d) {
                return fail(": display message string length invalid");
            }
            text.assign(reinterpret_cast<const char *>(Q_parser_data(msg)), static_cast<size_t>(at));
            Q_parser_consume(msg, static_cast<size_t>(at) + 1);
            d -= at + 1;
            tag = NGA_MSGTAG_CUSTOM;
        }
        // Each line adds one entry to both lists, so when both are given, the same index in each
        // describes the same line.
        if (tags != nullptr) {
            Q_list_u64_add(tags, tag);
        }
        if (texts != nullptr) {
            Q_list_str_add(texts, text.c_str());
        }
        QD_dev_log(md, QD_LOG_INFO, "[LCD line %d]: %s", number, text.c_str());
    }
    // One or two bytes left over mean the declared length did not end on a line boundary.
    if (d != 0) {
        return fail(": length inconsistency detected in LCD output message");
    }
    return true;
}

// ---- MSR card data ----

const char *QD_idtech_e2e_to_string(unsigned scheme) {
    static const char *const names[] = {"NONE",    "Ferrolatch", "AES",         "TransArmor",
                                        "Voltage", "VISA FPE",   "Verifone FPE"};
    // Scheme numbers start at 1, hence the shift by one. The order of names must match the list in
    // QD_idtech_string_to_e2e, or a name would no longer convert back to its number.
    return scheme >= 1 && scheme <= 7 ? names[scheme - 1] : "ERROR";
}

unsigned QD_idtech_string_to_e2e(const char *name) {
    static const char *const names[] = {"None",    "Ferrolatch", "AES",         "TransArmor",
                                        "Voltage", "VISA FPE",   "Verifone FPE"};
    // The comparison ignores case. A null or unknown name gives 0, which the reverse function
    // prints as "ERROR".
    for (unsigned i = 0; name != nullptr && i < 7; ++i) {
        if (strcasecmp(name, names[i]) == 0) {
            return i + 1;
        }
    }
    return 0;
}

QD_result_t QD_idtech_read_msr(QD_t *md, Q_parser_t *data, const char **err, QD_idtech_msr_t *rec) {
    // The record is built locally and copied out on success as well as on failure, so after an
    // error the caller sees the fields decoded up to that point and zeros elsewhere.
    QD_idtech_msr_t r{};
    const char *dummy = nullptr;
    // Binding to a local when the caller passes no error pointer lets the rest of the function set
    // the text without testing for null each time.
    const char *&e = err != nullptr ? *err : dummy;
    e = nullptr;
    auto fail = [&](QD_result_t code, const char *text) {
        e = text;
        if (rec != nullptr) {
            *rec = r;
        }
        return code;
    };
    if (md == nullptr || data == nullptr) {
        return fail(QD_RESULT_INVALIDUSE, "no card data");
    }
    // Reading goes through a cursor, so the caller's parser is not consumed, whatever the result.
    Cursor c{Q_parser_data(data), Q_parser_len(data)};
    uint8_t status = 0, cm = 0, eh = 0;
    if (!c.byte(status)) {
        return fail(QD_RESULT_DEVICE_ERROR, "track status byte was missing");
    }
    // Checking for all three lengths at once is what allows the loop below to ignore the result of
    // each read.
    if (c.left() < 3) {
        return fail(QD_RESULT_DEVICE_ERROR, "track lengths were missing");
    }
    for (uint8_t &l : r.track_len) {
        c.byte(l);
    }
    if (!c.byte(cm)) {
        return fail(QD_RESULT_DEVICE_ERROR, "cleared/masked status byte was missing");
    }
    if (!c.byte(eh)) {
        return fail(QD_RESULT_DEVICE_ERROR, "encrypted/hashed status byte was missing");
    }
    bool any_encrypted = false;
    // Bit i stands for track i + 1. Masked and encrypted flags count only for a track with a
    // length, while the hashed flags sit three bits higher and are taken as sent. With nonzero
    // lengths, a second status byte of 0x1B means tracks 1 and 2 are both encrypted and hashed.
    for (int i = 0; i < 3; ++i) {
        r.masked[i] = (cm & (1u << i)) != 0 && r.track_len[i] != 0;
        r.encrypted[i] = (eh & (1u << i)) != 0 && r.track_len[i] != 0;
        r.hashed[i] = (eh & (8u << i)) != 0;
        any_encrypted = any_encrypted || r.encrypted[i];
    }
    // The numbers are those of QD_idtech_e2e_to_string: 3 is AES and 2 is Ferrolatch. This is a
    // first choice that the optional flags below may replace.
    r.encryption = (cm & 0x10) != 0 ? 3 : 2;
    r.fallback = (cm & 0x20) != 0;
    r.serial_present = (cm & 0x80) != 0;
    r.key_id_present = (eh & 0x80) != 0;
    // With no encrypted track the scheme becomes 1, "NONE", and the length limits are not applied.
    if (!any_encrypted) {
        r.encryption = 1;
    } else if (r.track_len[0] > 79) {
        return fail(QD_RESULT_DEVICE_ERROR, "card data corrupted, track length 1 exceeds max (79 chars)");
    } else if (r.track_len[1] > 40) {
        return fail(QD_RESULT_DEVICE_ERROR, "card data corrupted, track length 2 exceeds max (40 chars)");
    } else if (r.track_len[2] > 107) {
        return fail(QD_RESULT_DEVICE_ERROR, "card data corrupted, track legnth 3 exceeds max (107 chars)");
    }
    // These sizes decide how many bytes are taken further down, so they must be final before the
    // hashes and the key identifier are read.
    r.hash_len = 20;
    r.key_id_len = 10;
    // This status bit announces an optional block: a length, then a flags byte if the length is
    // not zero. Flags of 0x22 set bit 1 with a scheme field of 0, which selects TransArmor with an
    // 11-byte key identifier, and bit 5, which announces a MAC.
    if ((status & 0x40) != 0) {
        uint8_t len = 0, flags = 0;
        if (c.byte(len) && len != 0 && c.byte(flags)) {
            if ((flags & 0x01) != 0) {
                r.hash_len = 32;
            }
            if ((flags & 0x02) != 0) {
                switch ((flags >> 2) & 0x07) {
                case 0:
                    r.encryption = 4;
                    r.key_id_len = 11;
                    break;
                case 1:
                    r.encryption = 5;
                    break;
                case 2:
                    r.encryption = 6;
                    break;
                case 3:
                    r.encryption = 7;
                    break;
                // The scheme field has three bits, so values 4 to 7 end here. Without a known
                // scheme the sizes of the encrypted parts cannot be worked out.
                default:
                    return fail(QD_RESULT_DEVICE_UNSUPPORTED, "unrecognized card data encryption type");
                }
            }
            r.mac_present = (flags & 0x20) != 0;
        }
    }
    for (int i = 0; i < 3; ++i) {
        size_t l = r.track_len[i];
        // Encrypted data is padded to whole blocks, 16 bytes for AES and 8 for Ferrolatch. A
        // 37-character track takes 48 or 40 bytes. TransArmor uses a fixed 344 bytes for any track
        // that is present.
        r.encrypted_len[i] = r.encryption == 3   ? static_cast<uint32_t>((l + 15) / 16 * 16)
                             : r.encryption == 2 ? static_cast<uint32_t>((l + 7) / 8 * 8)
                             : r.encryption == 4 ? (l != 0 ? 344u : 0u)
                                                 : 0u;
    }
    QD_dev_log(md, QD_LOG_DEBUG,
               "card swipe status values:\n  encryption type:      %s\n  is fallback from ICC: %s\n",
               QD_idtech_e2e_to_string(r.encryption), r.fallback ? "yes" : "no");
    if (r.encryption == 1) {
        // Clear tracks are located by their sentinels and not by the declared lengths, and nothing
        // behind them is decoded. They are stored under a different result name than encrypted
        // ones.
        std::string tracks = clear_tracks(c);
        if (tracks.empty()) {
            return fail(
                QD_RESULT_UNSUPPORTEDCARD,
                "unencrypted or masked+encrypted track data missing (need at least one track with both)");
        }
        nga::set_result(md, "trackdata", tracks);
        if (rec != nullptr) {
            *rec = r;
        }
        return QD_RESULT_SUCCESS;
    }
    std::string text, part;
    // The order of the remaining steps is the layout of the record: masked tracks, encrypted
    // tracks, hashes, serial number, key identifier, MAC. Each part starts where the last one
    // ended, so no step can be moved or left out.
    for (int i = 0; i < 3; ++i) {
        if (!r.masked[i]) {
            continue;
        }
        // A masked track is taken even if its text is not used, because the cursor must pass over
        // it to reach the encrypted data.
        if (!c.take(r.track_len[i], part)) {
            return fail(QD_RESULT_DEVICE_ERROR, "masked track data was incorrectly formatted");
        }
        if (i < 2 && r.encrypted[i]) {
            // Masking can cover the format code and the character after the end sentinel. The
            // first is restored as "B" and the second is removed, so "%*41**?*" becomes "%B41**?".
            if (part.compare(0, 2, "%*") == 0) {
                part.replace(0, 2, "%B");
            }
            if (part.size() >= 2 && part.compare(part.size() - 2, 2, "?*") == 0) {
                part.erase(part.size() - 1);
            }
            text += part;
        }
    }
    if (text.empty()) {
        return fail(QD_RESULT_UNSUPPORTEDCARD,
                    "unencrypted or masked+encrypted track data missing (need at least one track with both)");
    }
    for (int i = 0; i < 3; ++i) {
        if (!r.encrypted[i]) {
            continue;
        }
        if (!c.take(r.encrypted_len[i], part)) {
            return fail(QD_RESULT_DEVICE_ERROR, "encrypted track data was incorrectly formatted");
        }
        // The condition pairs with the one in the masked loop, so each text part gets its
        // encrypted part in the same track order. Two tracks give both masked texts, then "|" and
        // the first in hex, then "|" and the second.
        if (i < 2 && r.masked[i]) {
            text += "|" + nga::hex(part);
        }
    }
    // The hashes are not kept, only stepped over, at 20 or 32 bytes each.
    for (int i = 0; i < 3; ++i) {
        if (r.hashed[i] && !c.skip(r.hash_len)) {
            return fail(QD_RESULT_DEVICE_ERROR, "hashed track data was incorrectly formatted");
        }
    }
    if (r.serial_present) {
        std::string serial;
        if (!c.take(10, serial)) {
            return fail(QD_RESULT_DEVICE_ERROR, "device serial number was incorrectly formatted");
        }
        // The field is text: a shorter serial number ends at its first NUL.
        serial.resize(std::strlen(serial.c_str()));
        std::string stored = nga::get_info(md, "serialnum");
        // A reader with no stored serial number is accepted as it is. A mismatch stops the swipe
        // before any of its data is stored as a result.
        if (!stored.empty() && stored != serial) {
            return fail(
                QD_RESULT_DEVICE_SWAPPED,
                "Unexpected device swap! Device serial number in MSR card data doesn't match stored value.");
        }
    }
    // For schemes 2 and 4 the key identifier is required, so its absence is an error as well. It
    // is stored with the scheme name in front, as in "TransArmor|" followed by the hex digits.
    if (r.key_id_present) {
        if (r.encryption != 2 && r.encryption != 4) {
            return fail(QD_RESULT_DEVICE_UNSUPPORTED, "Unsupported encryption type");
        }
        std::string key;
        if (!c.take(r.key_id_len, key)) {
            return fail(QD_RESULT_DEVICE_ERROR,
                        "Auxiliary encryption info (KSN/KeyID) incorrectly formatted");
        }
        nga::set_result(md, "e_id",
                        std::string(r.encryption == 2 ? "Ferrolatch|" : "TransArmor|") + nga::hex(key));
    } else if (r.encryption == 2) {
        return fail(QD_RESULT_DEVICE_ERROR, "DUKPT KSN missing from card data");
    } else if (r.encryption == 4) {
        return fail(QD_RESULT_DEVICE_ERROR, "TransArmor KeyID missing from card data");
    }
    if (r.mac_present) {
        uint8_t lo = 0, hi = 0;
        if (!c.byte(lo) || !c.byte(hi)) {
            return fail(QD_RESULT_DEVICE_ERROR, "MAC sent, but MAC length is missing");
        }
        // The MAC length is sent low byte first, so 04 00 means four bytes. The MAC and the
        // 10-byte KSN behind it are stepped over without being checked here.
        if (!c.skip(lo | (static_cast<size_t>(hi) << 8))) {
            return fail(QD_RESULT_DEVICE_ERROR, "MAC sent, but MAC value is missing");
        }
        if (!c.skip(10)) {
            return fail(QD_RESULT_DEVICE_ERROR, "MAC sent, but MAC DUKPT KSN is missing");
        }
    }
    // The record has to end exactly here. Leftover bytes suggest that a flag or size was misread,
    // in which case the earlier parts could be misplaced too.
    if (c.left() != 0) {
        return fail(QD_RESULT_DEVICE_ERROR, "Unrecognized additional card data at end of message.");
    }
    // The track data is stored last, so it is set only for a record that passed every check above.
    nga::set_result(md, "e_trackdata", text);
    if (rec != nullptr) {
        *rec = r;
    }
    return QD_RESULT_SUCCESS;
}

} // extern "C"

namespace nga {

// Returns NGA_NOT_OUTPUT if the message starts with another header, Q_SM_WAIT if it is an output
// message that could not be decoded, and otherwise the display mode number from 0 to 4.
int check_output_message(QD_t *md, Q_parser_t *p, const char *name, Q_list_u64_t *tags, Q_list_str_t *texts,
                         const uint8_t header[3], bool augusta) {
    uint8_t head[3] = {0, 0, 0};
    // The header is only peeked at, so a message of another kind is still complete for whoever
    // handles it next.
    if (p == nullptr || !Q_parser_peek(p, head, 3) || std::memcmp(head, header, 3) != 0) {
        return NGA_NOT_OUTPUT;
    }
    Q_parser_consume(p, 3);
    auto fail = [&](const char *text) {
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s%s", name, text);
        return static_cast<int>(Q_SM_WAIT);
    };
    uint32_t total = 0;
    if (!QD_nga_read_len(p, &total)) {
        return fail(": couldn't read overall length of output message");
    }
    // The declared length must cover exactly what is left, so neither a cut-off message nor
    // trailing bytes get as far as the line decoding.
    if (total != Q_parser_len(p)) {
        return fail(": length of output message is inconsistent");
    }
    uint8_t mode = 0;
    if (!Q_parser_read_byte(p, &mode)) {
        return fail(": couldn't read display mode from output message");
    }
    int tag = QD_idtech_display_mode_to_tag(md, mode);
    if (tag == 5) {
        QD_idtech_log_error(md, QD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X", name,
                            mode);
        return Q_SM_WAIT;
    }
    // A clear-screen message is finished at the mode byte. The lists are emptied here because
    // QD_nga_parse_output_message, which does it for the other modes, is not reached.
    if (tag == 4) {
        if (tags != nullptr) {
            Q_list_u64_clear(tags);
        }
        if (texts != nullptr) {
            Q_list_str_clear(texts);
        }
        return 4;
    }
    // The keypad time-outs in front of the lines: one field on the
    // Augusta, a major and a minor one on the Spectrum Pro for menus and
    // prompts.
    struct Field {
        const char *length, *value;
    };
    static const Field one[] = {{": output message is missing keypad entry timeout field length",
                                 ": output message is missing keypad entry timeout field"}};
    static const Field two[] = {{": output message is missing keypad entry major timeout field length",
                                 ": output message is missing keypad entry major timeout field"},
                                {": output message is missing keypad entry minor timeout field length",
                                 ": output message is missing keypad entry minor timeout field"}};
    // On the Augusta one field is expected for each mode that gets this far. Otherwise modes 0 and
    // 1 have two, and modes 2 and 3 go straight on to the language field. A wrong count would make
    // the line decoder read a time-out as the language length.
    size_t n = augusta ? 1 : tag <= 1 ? 2 : 0;
    const Field *fields = augusta ? one : two;
    for (size_t i = 0; i < n; ++i) {
        uint32_t len = 0;
        if (!QD_nga_read_len(p, &len)) {
            return fail(fields[i].length);
        }
        if (Q_parser_len(p) < len) {
            return fail(fields[i].value);
        }
        Q_parser_consume(p, len);
    }
    return QD_nga_parse_output_message(p, md, name, tags, texts) ? tag : static_cast<int>(Q_SM_WAIT);
}

} // namespace nga
