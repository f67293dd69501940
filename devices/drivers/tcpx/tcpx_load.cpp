// The init data VEGA builds its EMV init file from: the terminal record,
// one record per RID with its CA public keys, one per AID with its risk
// values, each with its group of contactless VEGA TLVs, and the tail.
// Integers of the stream are little-endian; the VEGA TLVs inside it are not.
#include "tcpx/tcpx_int.h"

#include <corlane/buf.h>
#include <corlane/codec.h>
#include <corlane/list.h>
#include <corlane/text.h>
#include <telvar/tlv.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

// The tags VEGA keeps for every RID, as 16-bit little-endian numbers.
const char RID_TAGS[] =
    "4F00500057005A00820084008A0095009A009B009C00205F245F285F2A5F2D5F305F345F9900029F039F069F"
    "079F099F109F129F1A9F1E9F269F279F339F349F359F369F379F399F419F429F6E9F0BFF18FF";

const char PIN_PROMPT_EN[] = "ENTER PIN AND OK";
const char PIN_PROMPT_FR[] = "COMPOSEZ NIP +OK";
// The group's length is written as a single byte in aid_record, and 255 is the largest value that
// fits.
constexpr size_t CLESS_AID_MAX = 255;

// Low byte first: 0x1234 becomes 34 12. Bits above the lower 16 are dropped, so a block measured
// this way must not exceed 65535 bytes.
void le16(std::string &out, size_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// Low byte first: 15000 is 0x3A98 and becomes 98 3A 00 00.
void le32(std::string &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

void zeros(std::string &out, size_t n) {
    out.append(n, '\0');
}

// text left-aligned in width bytes, filled with fill.
void padded(std::string &out, const std::string &text, size_t width, char fill) {
    // Text longer than width is cut, so the field takes exactly width bytes in either case and the
    // fields after it keep their offsets.
    out += text.substr(0, width);
    if (text.size() < width) {
        out.append(width - text.size(), fill);
    }
}

// block after its 2-byte length.
void with_len16(std::string &out, const std::string &block) {
    // The length counts the block alone, not its own two bytes.
    le16(out, block.size());
    out += block;
}

using tcpx::from_hex;

std::string upper(std::string s) {
    for (char &c : s) {
        // The cast to unsigned char is needed because toupper is undefined for negative values,
        // which a plain char may hold.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return s;
}

// Takes over the list: it is destroyed here and the caller must not use it again. A null list
// gives an empty vector, so callers can loop over the result without a check.
std::vector<std::string> to_vector(Q_list_str_t *l) {
    std::vector<std::string> out;
    for (size_t i = 0; l != nullptr && i < Q_list_str_count(l); ++i) {
        out.emplace_back(Q_list_str_get(l, i));
    }
    Q_list_str_destroy(l);
    return out;
}

// Case is ignored because identifiers are compared as hex text: "a000000003" and "A000000003" are
// the same RID.
bool contains(const std::vector<std::string> &v, const std::string &s) {
    for (const std::string &o : v) {
        if (strcasecmp(o.c_str(), s.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// Reads load fields for one key and interface into VEGA TLVs or raw
// bytes; the first field that cannot be written spoils ok.
struct Writer {
    QD_t *h;
    // Held as a plain pointer, so the text must outlive the Writer. An empty text is used for
    // values of the terminal as a whole.
    const char *aid;
    bool cless;
    // Once false it stays false. Callers can write a whole record and test it once at the end.
    bool ok = true;

    std::string field(uint64_t f, const char *def, size_t width, bool bcd = false) {
        std::string out;
        // The write stands before "&& ok" so that it runs even after an earlier failure. With the
        // operands swapped, later fields would be skipped.
        ok = tcpx::write_field_ex(out, h, aid, f, def, width, cless, bcd) && ok;
        return out;
    }
    // The value is passed with its size, so zero bytes inside it are kept.
    void vega(std::string &out, uint16_t tag, const std::string &value) {
        ok = tcpx::write_vega_tlv(out, tag, reinterpret_cast<const uint8_t *>(value.data()), value.size(),
                                  0) &&
             ok;
    }
    // Takes the tag as hex text, which allows three-byte tags such as DF811A; the 16-bit tag of
    // vega cannot hold those.
    void std_tlv(std::string &out, const char *tag, const std::string &value) {
        ok =
            tcpx::write_std_tlv(out, tag, reinterpret_cast<const uint8_t *>(value.data()), value.size(), 0) &&
            ok;
    }
    // A generator of the framework that fills a buffer.
    template <class Gen> std::string gen(Gen g) {
        // The buffer is released on every way out of this function. A failed generator gives an
        // empty value and spoils ok, so the caller may still write the tag and carry on.
        std::unique_ptr<Q_buf_t, decltype(&Q_buf_destroy)> b(Q_buf_create(16), Q_buf_destroy);
        if (!b || !g(b.get())) {
            ok = false;
            return "";
        }
        return std::string(reinterpret_cast<const char *>(Q_buf_data(b.get())), Q_buf_len(b.get()));
    }
    // The limits and action codes the Visa, Amex and Discover groups share.
    void limits_and_tacs(std::string &out) {
        vega(out, 0xDF66, field(6, "9999.99", 4));
        vega(out, 0xDF67, field(5, "0.00", 4));
        vega(out, 0xDF68, field(7, "50.00", 4));
        tacs(out);
    }
    void tacs(std::string &out) {
        // The fields run 16, 18, 17, not in numeric order. aid_record writes the same three in the
        // same order, with the same defaults.
        vega(out, 0xDF03, field(16, "FC500C8800", 5));
        vega(out, 0xDF04, field(18, "0000000000", 5));
        vega(out, 0xDF05, field(17, "FC500C8800", 5));
    }
};

// Byte n (from 1) of the AID's contactless terminal capabilities; 0 when
// the text is too short.
uint8_t caps_byte(QD_t *h, const char *aid, size_t n) {
    const char *v = QD_load_get_emvfield(h->load, aid, 9, true);
    std::string t = v != nullptr ? v : "";
    // Byte n needs 2n hex digits. For "E0F8C8" and n = 2 at least four digits are needed, and
    // substr(2, 2) gives "F8", so the result is 0xF8.
    if (t.size() < 2 * n) {
        return 0;
    }
    std::string b = from_hex(t.substr(2 * n - 2, 2));
    // Digits that do not convert count as 0, like a text that is too short.
    return b.empty() ? 0 : static_cast<uint8_t>(b[0]);
}

// Builds the group from standard TLVs, wraps it in FF23 and hands it to scheme_tags, which puts
// that inside FF09. The result of the writes replaces the caller's ok, so it must not yet hold a
// failure that matters.
std::string mastercard_tags(QD_t *h, const char *aid, bool &ok) {
    Writer w{h, aid, true};
    std::string t;
    w.std_tlv(t, "9F09", w.field(20, "0002", 2, true));
    w.std_tlv(t, "9F6D", w.field(26, "0001", 2, true));
    w.std_tlv(t, "DF811A", w.field(25, "9F6A04", 3, true));
    char def[16] = "";
    // The call picks both parts of the next value: it returns the number of the field to read and
    // fills def with the default for it.
    int nodcvm = QD_icc_get_nodcvm_cless_limit(h, aid, def, sizeof def);
    w.std_tlv(t, "DF8124", w.field(static_cast<uint64_t>(nodcvm), def, 6, true));
    // This helper appends to t by itself, outside the Writer, so its result is joined to w.ok by
    // hand.
    w.ok = tcpx::write_mc_dcvmlimit(h, t, aid) && w.ok;
    w.std_tlv(t, "DF8123", w.field(5, "0.00", 6, true));
    w.std_tlv(t, "DF8126", w.field(7, "50.00", 6, true));
    // Byte 2 is shared out over three tags. With 0xF8, DF8118 gets 0xF0 (bit 0x08 removed), DF8119
    // gets 0x08 (that bit alone) and DF811E gets 0x20.
    uint8_t b2 = caps_byte(h, aid, 2);
    w.std_tlv(t, "DF8117", std::string(1, static_cast<char>(caps_byte(h, aid, 1))));
    w.std_tlv(t, "DF8118", std::string(1, static_cast<char>(b2 & ~0x08)));
    w.std_tlv(t, "DF8119", std::string(1, static_cast<char>(b2 & 0x08)));
    w.std_tlv(t, "DF811E", std::string(1, static_cast<char>(b2 & 0x20)));
    w.std_tlv(t, "DF812C", from_hex("00"));
    w.std_tlv(t, "DF811F", std::string(1, static_cast<char>(caps_byte(h, aid, 3))));
    w.std_tlv(t, "DF811B", std::string(1, '\xA0'));
    w.std_tlv(t, "9F1D", w.gen([&](Q_buf_t *b) { return QD_icc_gen_mc_9F1D_bin(h, aid, b); }));
    w.std_tlv(t, "9F53", std::string(1, QD_icc_gen_9F53(h, nullptr, 0)));
    // These values go out as written, high byte first, unlike the integers of the surrounding
    // stream: 012C is 300, and 2EE0 further down is 12000.
    w.std_tlv(t, "DF811C", from_hex("012C"));
    w.std_tlv(t, "DF811D", from_hex("00"));
    w.std_tlv(t, "DF812D", from_hex("000013"));
    w.std_tlv(t, "DF8130", from_hex("0D"));
    w.std_tlv(t, "DF8127", from_hex("2EE0"));
    std::string out;
    w.vega(out, 0xFF23, t);
    ok = w.ok;
    return out;
}

// The brand of the AID decides which tags go into the group. A brand without a case here still
// gets an FF09 group, just an empty one.
std::string scheme_tags(QD_t *h, const char *aid, bool &ok) {
    Writer w{h, aid, true};
    std::string t;
    // A lambda, so the generator runs just for the brands that ask for it and cannot spoil ok for
    // the others.
    auto caps = [&] { return w.gen([&](Q_buf_t *b) { return QD_icc_gen_cless_9F33_bin(h, aid, b); }); };
    switch (QD_icc_brand(aid)) {
    case tcpx::BRAND_VISA:
        w.limits_and_tacs(t);
        w.vega(t, 0x9F66, from_hex("30A04000"));
        break;
    case tcpx::BRAND_AMEX:
        w.vega(t, 0x9F33, caps());
        w.vega(t, 0x9F35, w.field(8, "22", 0));
        w.vega(t, 0xFF19, w.field(27, "00010002", 0));
        w.limits_and_tacs(t);
        w.vega(t, 0xDF18, w.field(11, "9F0802", 0));
        w.vega(t, 0x9F09, w.field(20, "0001", 0));
        w.vega(t, 0xFF20, from_hex("003C"));
        w.vega(t, 0x9F6D, w.gen([&](Q_buf_t *b) { return QD_icc_gen_amex_9F6D(h, aid, b); }));
        w.vega(t, 0x9F6E, w.gen([&](Q_buf_t *b) { return QD_icc_gen_amex_9F6E(h, aid, b); }));
        break;
    case tcpx::BRAND_DISCOVER:
        w.vega(t, 0x9F33, caps());
        // The version tag is written for D-PAS AIDs; other Discover AIDs go without it.
        if (QD_icc_disc_is_dpas(aid)) {
            w.vega(t, 0x9F09, w.field(20, "0001", 0));
        }
        // Takes field 5, the same load value that limits_and_tacs writes again as DF67.
        w.vega(t, 0x9F1B, w.field(5, "0.00", 4));
        w.limits_and_tacs(t);
        w.vega(t, 0xDF18, w.field(11, "9F0802", 0));
        w.vega(t, 0x9F66, from_hex("30A04000"));
        break;
    case tcpx::BRAND_INTERAC: {
        std::string c = caps();
        // Two generated bytes are kept and the third is forced to zero: E0 F8 C8 becomes E0 F8 00.
        // The resize also fills up a shorter value, so the tag is three bytes long in any case.
        c.resize(2, '\0');
        w.vega(t, 0x9F33, c + std::string(1, '\0'));
        w.vega(t, 0x9F35, w.gen([&](Q_buf_t *b) { return QD_icc_gen_interac_cless_9F35(h, aid, b, false); }));
        w.vega(t, 0x9F09, w.field(20, "0001", 0));
        // Interac calls tacs directly because it takes DF67 alone of the three limits, written
        // separately below.
        w.tacs(t);
        w.vega(t, 0xDF18, w.field(11, "9F0802", 0));
        w.vega(t, 0xDF67, w.field(5, "0.00", 4));
        w.vega(t, 0x9F58, w.field(21, "", 0));
        w.vega(t, 0x9F59, from_hex("C08700"));
        w.vega(t, 0x9F5D, w.field(23, "", 0));
        w.vega(t, 0x9F5E, w.field(24, "", 0));
        // The load stores 00 here. QD_tcpx_cless_write_aid_start_tags writes the tag again for a
        // transaction, with 01 for a refund.
        w.vega(t, 0x9F5A, from_hex("00"));
        w.vega(t, 0xFF2A, from_hex("02"));
        break;
    }
    case tcpx::BRAND_MC:
        // Nothing has been written through w before this point, so letting mastercard_tags
        // overwrite w.ok loses no earlier failure.
        t = mastercard_tags(h, aid, w.ok);
        break;
    default:
        break;
    }
    std::string out;
    w.vega(out, 0xFF09, t);
    ok = w.ok;
    return out;
}

// The key may be a RID or an AID. The text is used in log lines, and it is empty for keys the load
// has for neither interface.
std::string iface_text(QD_t *h, const std::string &key) {
    bool contact = QD_load_has_contact(h->load, key.c_str());
    bool cless = QD_load_has_cless(h->load, key.c_str());
    return contact && cless ? "EMV contact / EMV cless" : contact ? "EMV contact" : cless ? "EMV cless" : "";
}

// A tag list: its length (1 or 2 bytes), then the tag numbers.
void tag_list(std::string &out, const std::string &rid, bool wide) {
    // Tags are added as hex text with their bytes swapped, like RID_TAGS: "539F6B9F" stands for
    // 9F53 and 9F6B, and "10FF709F" for FF10 and 9F70.
    std::string tags = RID_TAGS;
    switch (QD_icc_brand(rid.c_str())) {
    case tcpx::BRAND_MC:
        tags += "539F6B9F";
        break;
    case tcpx::BRAND_INTERAC:
        tags += "709F";
        break;
    case tcpx::BRAND_VISA:
        tags += "7C9F";
        break;
    case tcpx::BRAND_AMEX:
        tags += "10FF709F";
        break;
    default:
        break;
    }
    std::string b = from_hex(tags);
    // The length counts bytes, not tags. The narrow form has one byte for it, so a list written
    // that way must stay within 255 bytes.
    if (wide) {
        le16(out, b.size());
    } else {
        out += static_cast<char>(b.size());
    }
    out += b;
}

// The record is the RID, its keys, its tag lists, fixed filler and the contactless group. Sizes
// are written from the blocks actually built, so the keys and lists may vary in length without
// other changes.
std::string rid_record(QD_t *h, const std::string &rid) {
    std::string out = from_hex(rid);
    std::string keys;
    for (const std::string &idx : to_vector(QD_loaddata_capk_key_indexes(h->load, rid.c_str()))) {
        QD_dev_log(h, QD_LOG_INFO, " -- Adding CAPK %s", idx.c_str());
        // A missing value becomes an empty text: its length byte is then 0 and its slot is filled
        // with zeros.
        auto text = [&](const char *v) { return std::string(v != nullptr ? v : ""); };
        std::string modulus = from_hex(text(QD_load_capk_modulus(h->load, rid.c_str(), idx.c_str())));
        std::string exponent = from_hex(text(QD_load_capk_exponent(h->load, rid.c_str(), idx.c_str())));
        keys += from_hex(idx).substr(0, 1);
        keys += '\x01';
        keys += '\x01';
        // The length byte gives the used part of a fixed slot. A modulus of 128 bytes is written
        // as 80, the 128 bytes and 120 zeros; the exponent works the same way in three bytes.
        keys += static_cast<char>(modulus.size());
        padded(keys, modulus, 248, '\0');
        keys += static_cast<char>(exponent.size());
        padded(keys, exponent, 3, '\0');
        // The checksum has no length and no padding, so it takes as many bytes as the load text
        // holds.
        keys += from_hex(text(QD_load_capk_checksum(h->load, rid.c_str(), idx.c_str())));
    }
    // A RID without keys gets length 0 and nothing after it.
    with_len16(out, keys);
    tag_list(out, rid, true);
    std::string lists;
    tag_list(lists, rid, false);
    zeros(lists, 2);
    tag_list(lists, rid, false);
    zeros(lists, 3);
    with_len16(out, lists);
    out.append(7, '\x08');
    le16(out, 0);
    std::string block;
    zeros(block, 14);
    tag_list(block, rid, false);
    tag_list(block, rid, false);
    // Written as a sum to keep three neighbouring runs apart; together they are 106 zero bytes.
    zeros(block, 20 + 72 + 14);
    tag_list(block, rid, false);
    tag_list(block, rid, false);
    zeros(block, 20 + 108);
    // Two lengths stand in a row. The outer one is larger by 2 because it also counts the inner
    // length that with_len16 writes next: a block of 500 bytes gives 502, then 500.
    le16(out, block.size() + 2);
    with_len16(out, block);
    le16(out, 0);
    le16(out, 0);
    zeros(out, 2);
    std::string cless;
    QD_tcpx_cless_write_rid_tags(&cless, h, rid.c_str());
    // The group is empty for a RID without contactless, and its length of 0 still has to be
    // written to keep the layout.
    with_len16(out, cless);
    return out;
}

// Appends the record of one AID to out. A false result ends the whole build, with the reason
// already logged.
bool aid_record(QD_t *h, const std::string &aid, std::string &out) {
    bool contact = QD_load_has_contact(h->load, aid.c_str());
    // An AID with a contact side has its fixed fields read for contact, even when it has
    // contactless too. One without takes the contactless values here as well.
    Writer w{h, aid.c_str(), !contact};
    out += w.field(19, "true", 1);
    std::string cless;
    if (!QD_tcpx_cless_write_aid_tags(&cless, h, aid.c_str())) {
        // The failure is noted and the record goes on, so the message about a malformed value is
        // logged in one place at the end.
        w.ok = false;
    }
    if (!contact) {
        // Marks an AID without contact by an empty FF1C after the scheme's group. It counts
        // towards the size limit checked next.
        w.vega(cless, 0xFF1C, "");
    }
    if (cless.size() > CLESS_AID_MAX) {
        QD_tcpx_log_error(
            h, QD_RESULT_INVALIDUSE,
            "Invalid EMV loading data - contactless tags for AID %s were too long (%d bytes, max is %d)",
            aid.c_str(), static_cast<int>(cless.size()), static_cast<int>(CLESS_AID_MAX));
        return false;
    }
    out += static_cast<char>(cless.size());
    out += cless;
    std::string bin = from_hex(aid);
    out += static_cast<char>(bin.size());
    padded(out, bin, 16, '\0');
    // The first five bytes of an AID are its RID.
    padded(out, bin.substr(0, 5), 5, '\0');
    out += w.field(20, "0001", 2);
    out += w.field(16, "FC500C8800", 5);
    out += w.field(18, "0000000000", 5);
    out += w.field(17, "FC500C8800", 5);
    out += w.field(15, "00", 1);
    out += w.field(13, "00", 1);
    out += w.field(14, "00000000", 4);
    out += w.field(5, "0.00", 4);
    // These two values vary in length and so carry a 16-bit length, while the fields above have
    // fixed widths. An empty value is written as length 0.
    with_len16(out, w.field(11, "9F0802", 0));
    with_len16(out, w.field(12, "", 0));
    if (!w.ok) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE,
                          "Invalid EMV loading data - a value of AID %s is malformed", aid.c_str());
    }
    return w.ok;
}

std::string terminal_record(QD_t *h) {
    // The empty AID asks for the values of the terminal, not of one application.
    Writer w{h, "", false};
    std::string out(1, '\0');
    out += w.field(9, "", 3);
    out += w.field(10, "", 5);
    out += w.field(2, "0124", 2);
    out += w.field(8, "22", 1);
    for (int i = 0; i < 2; ++i) {
        out += w.field(3, "0124", 2);
        out += w.field(4, "02", 1);
    }
    zeros(out, 4 + 6 + 2);
    out.append(15, ' ');
    out.append(8, '0');
    out += "12345678";
    // Eight characters exactly: a longer serial number is cut.
    padded(out, tcpxf::info_get(h, "serialnum"), 8, '0');
    out += "Y1Z1Y2Z2Y3Z300050104";
    // The explicit length keeps the zero byte, at which a plain C string would end.
    out += std::string("\xA0\x04\x00", 3);
    std::string cless;
    // Besides filling the group, this call rebuilds cless_aids and cless_rids in the driver data.
    // The RID line below and the later parts of build_init_data read them, so it has to come
    // first.
    QD_tcpx_cless_write_terminal_tags(&cless, h);
    with_len16(out, cless);
    zeros(out, 20);
    std::string pin(1, '\x01');
    padded(pin, PIN_PROMPT_EN, 250, '\0');
    padded(pin, PIN_PROMPT_FR, 250, '\0');
    // This leaves 536 zero bytes after the two prompts, whose own slots are 250 bytes each.
    zeros(pin, 250 + 250 + 36);
    le32(pin, 0);
    le32(pin, 0);
    le32(pin, 0);
    le32(pin, 2);
    zeros(pin, 60);
    pin += std::string("\x04\x0C\x2A\x00\x01", 5);
    zeros(pin, 4);
    le32(pin, 15000);
    le32(pin, 2000);
    zeros(pin, 8);
    with_len16(out, pin);
    padded(out, "enfr", 8, '\0');
    zeros(out, 4 + 2 + 2);
    // One line of text with a space before each RID and a line break at the end, such as
    // "CA0C00_ApVis A000000003\n". The RIDs of the load come first, then the added MSD ones, the
    // order build_init_data uses for the records.
    std::string line = "CA0C00_ApVis";
    for (const std::string &rid : to_vector(QD_load_get_rids(h->load))) {
        line += " " + rid;
    }
    for (const std::string &rid : tcpxf::D(h)->cless_rids) {
        line += " " + rid;
    }
    line += '\n';
    with_len16(out, line);
    return out;
}

} // namespace

namespace tcpx {

bool build_init_data(QD_t *h, std::string &out) {
    if (h == nullptr || QD_tcpx_data(h) == nullptr) {
        QD_tcpx_log_error(h, QD_RESULT_INVALIDUSE, "add_aid_data given invalid function parameters");
        return false;
    }
    // Earlier content is dropped. When an AID fails later on, out already holds the terminal and
    // RID parts, so it is usable just after a true result.
    out.clear();
    // Must come before the RID and AID parts: building this record fills the lists of MSD
    // applications that both parts append.
    std::string term = terminal_record(h);
    QD_dev_log(h, QD_LOG_DEBUG, "Terminal data: %s", tcpx::to_hex(term).c_str());
    QD_dev_log(h, QD_LOG_INFO, "Generated terminal data (%d bytes)", static_cast<int>(term.size()));
    with_len16(out, term);

    // Fetched anew, since terminal_record released the list it had read.
    std::vector<std::string> rids = to_vector(QD_load_get_rids(h->load));
    std::string rid_data;
    auto add_rid = [&](const std::string &rid) {
        QD_dev_log(h, QD_LOG_INFO, "Adding RID %s (%s)", rid.c_str(), iface_text(h, rid).c_str());
        std::string r = rid_record(h, rid);
        QD_dev_log(h, QD_LOG_DEBUG, "RID data: %s", tcpx::to_hex(r).c_str());
        rid_data += r;
    };
    for (const std::string &rid : rids) {
        if (!rid.empty()) {
            add_rid(rid);
        }
    }
    for (const std::string &rid : tcpxf::D(h)->cless_rids) {
        add_rid(rid);
    }
    QD_dev_log(h, QD_LOG_INFO, "Generated RID data (%d bytes)", static_cast<int>(rid_data.size()));
    with_len16(out, rid_data);

    std::vector<std::string> aids;
    for (const std::string &rid : rids) {
        for (const std::string &aid : to_vector(QD_load_get_aids(h->load, rid.c_str(), 1 | 2))) {
            // An AID listed more than once gets one record, at its first position. Upper and lower
            // case count as the same AID.
            if (!contains(aids, aid)) {
                aids.push_back(aid);
            }
        }
    }
    // No duplicate check is needed against the load: its AIDs were taken out of this list when the
    // terminal tags were written.
    for (const std::string &aid : tcpxf::D(h)->cless_aids) {
        aids.push_back(aid);
    }
    std::string aid_data;
    for (const std::string &aid : aids) {
        QD_dev_log(h, QD_LOG_INFO, "Adding AID %s (%s)", aid.c_str(), iface_text(h, aid).c_str());
        std::string a;
        // One bad AID stops the whole build, so VEGA is not given data with an application left
        // out.
        if (!aid_record(h, aid, a)) {
            return false;
        }
        QD_dev_log(h, QD_LOG_DEBUG, "AID data: %s", tcpx::to_hex(a).c_str());
        aid_data += a;
    }
    QD_dev_log(h, QD_LOG_INFO, "Generated AID data (%d bytes)", static_cast<int>(aid_data.size()));
    with_len16(out, aid_data);

    // The tail is ten fixed bytes: two zero lengths with a single byte after each, 00 and then 01,
    // and four zeros.
    le16(out, 0);
    out += '\0';
    le16(out, 0);
    out += '\x01';
    zeros(out, 4);
    return true;
}

} // namespace tcpx

extern "C" {

bool QD_tcpx_cless_write_terminal_tags(std::string *buf, QD_t *h) {
    QD_tcpx_data_t *d = QD_tcpx_data(h);
    if (buf == nullptr || d == nullptr) {
        return false;
    }
    // The contactless MSD applications the load does not name are loaded
    // after its own, so VEGA still reads such cards.
    d->cless_aids.clear();
    // Both lists are rebuilt at each call, so a changed load does not leave entries of the former
    // one behind.
    d->cless_rids.clear();
    for (const std::string &aid : to_vector(QD_icc_all_msd_cless_aids())) {
        d->cless_aids.push_back(upper(aid));
        // Ten hex digits are the five bytes of the RID.
        std::string rid = upper(aid.substr(0, 10));
        // Just the last RID is compared, so AIDs of one RID must follow each other in the source
        // list for it to be entered once.
        if (d->cless_rids.empty() || d->cless_rids.back() != rid) {
            d->cless_rids.push_back(rid);
        }
    }
    uint8_t schemes = 0;
    bool interac = false;
    std::vector<std::string> rids = to_vector(QD_load_get_rids(h->load));
    for (const std::string &rid : rids) {
        // RIDs and AIDs are removed separately. When the load names a RID but not one of its MSD
        // AIDs, the RID leaves the list and that AID stays, so it is added without a second RID
        // record.
        std::erase_if(d->cless_rids,
                      [&](const std::string &r) { return strcasecmp(r.c_str(), rid.c_str()) == 0; });
        for (const std::string &aid : to_vector(QD_load_get_aids(h->load, rid.c_str(), 1 | 2))) {
            std::erase_if(d->cless_aids,
                          [&](const std::string &a) { return strcasecmp(a.c_str(), aid.c_str()) == 0; });
            // Stands after the removal above, so an AID the load has for contact alone is not
            // added again as an MSD one. It does not count for the scheme bits.
            if (!QD_load_has_cless(h->load, aid.c_str())) {
                continue;
            }
            uint32_t brand = QD_icc_brand(aid.c_str());
            bool debit = QD_icc_is_debit_aid(aid.c_str());
            // Debit AIDs of both brands set no bit, and neither do other brands. The bits gather
            // over the whole load, so one matching AID is enough.
            schemes |= brand == tcpx::BRAND_MC && !debit     ? 0x08
                       : brand == tcpx::BRAND_VISA && !debit ? 0x04
                                                             : 0;
            interac = interac || brand == tcpx::BRAND_INTERAC;
        }
    }
    QD_dev_log(h, QD_LOG_INFO, "Adding RID's for MSD cless:");
    for (const std::string &r : d->cless_rids) {
        QD_dev_log(h, QD_LOG_INFO, "  RID: %s", r.c_str());
    }
    QD_dev_log(h, QD_LOG_INFO, "Adding AID's for MSD cless:");
    for (const std::string &a : d->cless_aids) {
        QD_dev_log(h, QD_LOG_INFO, "  AID: %s", a.c_str());
    }
    Writer w{h, "", true};
    std::string t;
    std::string ff0a;
    // The scheme bits are laid over fixed ones. With Mastercard credit, Visa credit and Interac in
    // the load the two bytes are 9C 8D; with none of them they are 90 0D.
    ff0a += static_cast<char>(0x90 | schemes);
    ff0a += static_cast<char>(0x0D | (interac ? 0x80 : 0));
    w.vega(t, 0xFF0A, ff0a);
    w.vega(t, 0xFF17, std::string(2, '\0'));
    w.vega(t, 0xFF10, from_hex("00"));
    w.vega(t, 0xFF0E, from_hex("02"));
    w.vega(t, 0x9F33, w.gen([&](Q_buf_t *b) { return QD_icc_gen_cless_9F33_bin(h, "", b); }));
    w.vega(t, 0x9F35, w.field(8, "22", 0));
    w.vega(t, 0x9F40, w.field(10, "F000F0A001", 0));
    // The tags are gathered in t first because the FF09 around them needs their total length. The
    // group is appended, so what buf held before stays in front.
    w.vega(*buf, 0xFF09, t);
    return w.ok;
}

bool QD_tcpx_cless_write_aid_start_tags(std::string *buf, QD_t *h) {
    if (buf == nullptr || h == nullptr) {
        return false;
    }
    uint64_t trantype = 0;
    // The transaction type is the one the payment slot stored. Without an entry it stays 0.
    Q_hash_multi_u64_get_uint(h->driver_state, TCPX_TRANTYPE, &trantype);
    Writer w{h, "", true};
    for (const std::string &aid : tcpx::all_aids(h)) {
        if (!QD_load_has_cless(h->load, aid.c_str())) {
            continue;
        }
        uint32_t brand = QD_icc_brand(aid.c_str());
        std::string t;
        // Each group starts with the AID it applies to, since groups of several AIDs follow one
        // another in the buffer.
        w.vega(t, 0x9F06, from_hex(aid));
        if (brand == tcpx::BRAND_VISA || brand == tcpx::BRAND_DISCOVER) {
            w.vega(t, 0x9F66, from_hex("30A04000"));
        } else if (brand == tcpx::BRAND_INTERAC) {
            // A refund tells the Interac kernel so.
            w.vega(t, 0x9F5A, from_hex(trantype == QD_TRANTYPE_REFUND ? "01" : "00"));
        } else {
            // Brands without a value that is set per transaction get no group, and the t begun for
            // them is dropped.
            continue;
        }
        w.vega(*buf, 0xFF09, t);
    }
    return w.ok;
}

bool QD_tcpx_cless_write_rid_tags(std::string *buf, QD_t *h, const char *rid) {
    if (buf == nullptr || h == nullptr || rid == nullptr) {
        return false;
    }
    if (QD_load_has_cless(h->load, rid)) {
        // A RID with contactless gets an FF09 with no content; one without gets nothing, which is
        // a success as well.
        return tcpx::write_vega_tlv(*buf, 0xFF09, nullptr, 0, 0);
    }
    return true;
}

bool QD_tcpx_cless_write_aid_tags(std::string *buf, QD_t *h, const char *aid) {
    if (buf == nullptr || h == nullptr || aid == nullptr) {
        return false;
    }
    // Nothing to write is not an error. The added MSD AIDs that the load lacks end here, and
    // aid_record gives them their FF1C.
    if (!QD_load_has_cless(h->load, aid)) {
        return true;
    }
    bool ok = true;
    *buf += scheme_tags(h, aid, ok);
    return ok;
}

} // extern "C"

namespace {

// The result of a tap: the type and the cardholder verification VEGA
// read from FF0B (bytes X, Y) and FF18 (byte Z).
int cless_type(uint8_t x, uint8_t y, uint8_t z) {
    // The tests run in order and the first match decides, so they must not be rearranged; 0 is MSD
    // and 1 is EMV. X = 0x09 gives 0 although bit 0x08 is set, because bit 0x01 is tested first.
    if (x & 0x01) {
        return 0;
    }
    if (x & 0x0C) {
        return 1;
    }
    if ((x & 0x10) || (y & 0x10)) {
        return 0;
    }
    // Tested before bit 0x08 of Y: with X = 0, Y = 0x08 and Z = 0x04 the result is EMV.
    if (z & 0x04) {
        return 1;
    }
    if (y & 0x08) {
        return 0;
    }
    return (z & 0x09) ? 1 : 0;
}

// Returns the set of methods as bits and, in v, the single method byte for tag 9F34. Several bits
// may be set at once. X = 0xC0 gives bits 12 and v = 0x06.
uint32_t cless_cvm(uint8_t x, uint8_t y, uint8_t z, uint8_t &v) {
    uint32_t bits = 0;
    v = 0;
    if (x & 0x80) {
        bits |= 8;
        v = 0x02;
    }
    if (x & 0x40) {
        bits |= 4;
        v |= 0x04;
    }
    if (y & 0x01) {
        bits |= 2;
        // Assigned, not joined: signature replaces a PIN code found before, and the next test
        // replaces it in turn. Y = 0x03 gives bits 3 and v = 0x1F.
        v = 0x1E;
    }
    if (y & 0x02) {
        bits |= 1;
        v = 0x1F;
    }
    // Y above 0x3F means that at least one of its two top bits is set. Joining 0x04 changes
    // nothing in 0x1E or 0x1F, which already contain it; alone it gives v = 0x04.
    if (y > 0x3F || (z & 0x20)) {
        bits |= 16;
        v |= 0x04;
    }
    return bits;
}

using TagSet = std::unique_ptr<Q_hash_dict_t, decltype(&Q_hash_dict_destroy)>;

// A missing tag and an empty one both give an empty text. Where the difference matters, the
// callers ask the set directly.
std::string tag_of(const TagSet &set, const char *tag) {
    const char *v = Q_tlv_tag_get_data_raw(set.get(), tag);
    return v != nullptr ? v : "";
}

} // namespace

extern "C" {

const char *QD_tcpx_cless_type_to_str(int type) {
    return type == 0 ? "msd" : type == 1 ? "emv" : "<unknown value>";
}

// Expects a single bit. A combination such as 12 falls through to the unknown text, which is why
// QD_tcpx_cless_process asks bit by bit.
const char *QD_tcpx_cless_cvm_to_str(uint32_t bit) {
    switch (bit) {
    case 0:
        return "unknown cvm";
    case 1:
        return "no cvm";
    case 2:
        return "signature";
    case 4:
        return "offline pin";
    case 8:
        return "online pin";
    case 16:
        return "mobile cvm";
    default:
        return "<unknown value>";
    }
}

// Turns the tags of a tap into the result the caller reads. EMV keeps "icc", with missing tags
// added; MSD gets "trackdata" and its tags move to "icc_nonemv". It needs "icc" in the results
// beforehand.
bool QD_tcpx_cless_process(QD_t *h, int *type_out, uint32_t *cvm_out) {
    if (h == nullptr) {
        return false;
    }
    Q_hash_dict_t *res = qd::result_dict(h);
    const char *icc = Q_hash_dict_get(res, "icc");
    char err[128] = "";
    // The set is released on every return. A missing "icc" is parsed as an empty text and then
    // fails on the tags required below.
    TagSet set(Q_tlv_parse_tlv(icc != nullptr ? icc : "", err, sizeof err, 0), Q_hash_dict_destroy);
    if (!set) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR, "error parsing TLV tags: %s", err);
        return false;
    }
    // 4F is preferred and 84 is the fallback. With neither present, TCPX_AID in the state is left
    // as it was.
    std::string aid = tag_of(set, "4F");
    if (aid.empty()) {
        aid = tag_of(set, "84");
    }
    if (!aid.empty()) {
        Q_hash_multi_u64_insert_str(h->driver_state, TCPX_AID, aid.c_str());
    }
    std::string ff0b = tag_of(set, "FF0B"), ff18 = tag_of(set, "FF18");
    // Four digits are two bytes. The second check, after conversion, catches text of the right
    // length that is not hex.
    if (ff0b.size() != 4 || ff18.size() != 4) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "contactless result tags (FF0B/FF18) missing or invalid length");
        return false;
    }
    std::string b0b = from_hex(ff0b), b18 = from_hex(ff18);
    if (b0b.size() != 2 || b18.size() != 2) {
        QD_tcpx_log_error(h, QD_RESULT_DEVICE_ERROR,
                          "contactless result tags (FF0B/FF18) have invalid format");
        return false;
    }
    // Just the first byte of FF18 is used, although both of its bytes must be present.
    auto x = static_cast<uint8_t>(b0b[0]), y = static_cast<uint8_t>(b0b[1]), z = static_cast<uint8_t>(b18[0]);
    int type = cless_type(x, y, z);
    QD_dev_log(h, QD_LOG_INFO, "Receiving results from contactless %s", QD_tcpx_cless_type_to_str(type));
    uint8_t v = 0;
    uint32_t cvm = cless_cvm(x, y, z, v);
    // Walks the five method bits from 16 down to 1 and logs those that are set.
    for (uint32_t bit = 16; bit != 0; bit >>= 1) {
        if (cvm & bit) {
            QD_dev_log(h, QD_LOG_INFO, "contactless cvm: %s", QD_tcpx_cless_cvm_to_str(bit));
        }
    }
    if (cvm == 0) {
        QD_dev_log(h, QD_LOG_INFO, "contactless cvm's unknown");
    }
    // Both outputs are optional. They are set before the steps below that can still fail, so after
    // a false result they may hold values.
    if (type_out != nullptr) {
        *type_out = type;
    }
    if (cvm_out != nullptr) {
        *cvm_out = cvm;
    }
    bool added = false;
    if (Q_tlv_tag_get_data_raw(set.get(), "9F34") == nullptr) {
        // Built when the terminal sent no 9F34: the method byte and two zero bytes, so a signature
        // (v = 0x1E) gives 1E0000.
        std::string val = tcpx::to_hex(std::string(1, static_cast<char>(v))) + "0000";
        QD_dev_log(h, QD_LOG_DEBUG, "emv continue - tag: 9F340003%s (constructed)", val.c_str());
        if (!Q_tlv_tag_insert_binary(set.get(), "9F34", val.c_str(), err, sizeof err)) {
            QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "couldn't construct 9F34 tag for cless result: %s",
                              err);
            return false;
        }
        added = true;
    }
    // The tag is filled in for Mastercard alone, and a value from the terminal is kept.
    if (QD_icc_brand(aid.c_str()) == tcpx::BRAND_MC && Q_tlv_tag_get_data_raw(set.get(), "9F53") == nullptr) {
        std::string val = tcpx::to_hex(std::string(1, QD_icc_gen_9F53(h, nullptr, 0)));
        QD_dev_log(h, QD_LOG_DEBUG, "emv continue - tag: 9F530001%s", val.c_str());
        if (!Q_tlv_tag_insert_binary(set.get(), "9F53", val.c_str(), err, sizeof err)) {
            QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "couldn't construct 9F53 tag for cless result: %s",
                              err);
            return false;
        }
        added = true;
    }
    // The text is written anew just when a tag was added; otherwise "icc" stays exactly as
    // received.
    if (added) {
        char *out = Q_tlv_output_tlv(0, set.get(), err, sizeof err);
        if (out == nullptr) {
            QD_tcpx_log_error(h, QD_RESULT_GENERICFAIL, "error converting TLV tags after cless result: %s",
                              err);
            return false;
        }
        Q_hash_dict_insert(res, "icc", out);
        Q_free(out);
    }
    // For EMV the work is done here. What follows gives an MSD tap the shape of a swiped card.
    if (type == 1) {
        return true;
    }
    std::string track = tag_of(set, "57");
    if (track.empty()) {
        track = tag_of(set, "9F6B");
    }
    if (track.empty()) {
        QD_tcpx_log_error(h, QD_RESULT_BADREAD, "MSD cless result missing track2 data (tag 57 or 9F6B)");
        return false;
    }
    // Upper case first, since the tests for F and D below look for capitals.
    track = upper(track);
    // Track 2 is packed two digits to a byte, so an odd count is filled up with one F, which is
    // removed here.
    if (!track.empty() && track.back() == 'F') {
        track.pop_back();
    }
    for (char &c : track) {
        // D is the separator in the packed form and = in the text form: 1234D251210F ends up as
        // ;1234=251210?.
        c = c == 'D' ? '=' : c;
    }
    Q_hash_dict_insert(res, "trackdata", (";" + track + "?").c_str());
    const char *now = Q_hash_dict_get(res, "icc");
    // Copied before the entry is removed below. It is read again from the results, so tags added
    // above are included.
    std::string nonemv = now != nullptr ? now : "";
    Q_hash_dict_insert(res, "icc_nonemv", nonemv.c_str());
    // Without "icc" in the results the tap is not taken for a chip transaction; the tags remain
    // available under the other name.
    Q_hash_dict_remove(res, "icc");
    Q_hash_dict_insert(res, "goonline", "yes");
    return true;
}

} // extern "C"
