// The simulated NEO reader: answers the host's commands from its profile
// (product type, kernel type, firmware, serial number, kernel version,
// load id, key slots and their KSNs and key information, battery, ping,
// reader status, EMV cancel), sends display messages before an answer on
// demand, and plays a fault per command.  A command whose CRC (low byte
// first, as hosts send it) does not match gets status 0x04 and no data.
#include "neo.h"

#include <corlane/json.h>

#include <algorithm>

namespace termsim::neo {

namespace {

// Four upper-case digits with leading zeros, so 0x0501 gives "0501". The list of heard commands
// and the lookup of faults both use this form.
std::string hex_of(uint16_t cmd) {
    char b[8];
    std::snprintf(b, sizeof b, "%04X", cmd);
    return b;
}

// Low byte first: 258 becomes 02 01. This is the opposite of the length field in the frame itself.
std::string le16(size_t n) {
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8 & 0xFF)};
}

// A display message (command 0x61) of mode with its block of lines.
std::string display(uint8_t mode, const std::string &block) {
    std::string d(1, static_cast<char>(mode));
    d += le16(0);
    // Each text is preceded by its own 16-bit length: 02 00 and "en" here, then the block.
    d += le16(2) + "en";
    d += le16(block.size()) + block;
    return frame(0x6101, d);
}

bool read_fault(ProfileReader &r, Q_json_t *o, const std::string &where, Fault &f) {
    // The numbers are read into 64-bit locals and narrowed into f only once the whole object has
    // been accepted. The flags go into f directly, so a caller must discard f when this returns
    // false.
    int64_t status = f.status, split = 0, line = f.line;
    if (!r.only(o, where,
                {"silent", "status", "bad_crc", "crc_low_first", "garbage", "long_length", "split",
                 "two_frames", "menu", "line"}) ||
        !r.boolean(o, "silent", where, f.silent) || !r.integer(o, "status", where, status) ||
        !r.boolean(o, "bad_crc", where, f.bad_crc) ||
        !r.boolean(o, "crc_low_first", where, f.crc_low_first) ||
        !r.boolean(o, "garbage", where, f.garbage) || !r.boolean(o, "long_length", where, f.long_length) ||
        !r.integer(o, "split", where, split) || !r.boolean(o, "two_frames", where, f.two_frames) ||
        !r.boolean(o, "menu", where, f.menu) || !r.integer(o, "line", where, line)) {
        return false;
    }
    f.status = static_cast<int>(status);
    f.split = static_cast<size_t>(split);
    f.line = static_cast<int>(line);
    return true;
}

} // namespace

Profile Profile::vp3300bt() {
    Profile p;
    // The leading 55 matters beyond the product answer: answer() tests it to choose the shape of
    // the default KSN reply.
    p.product = "553334";
    p.firmware = "VP3300 Bluetooth NEO v1.01.184";
    p.serial = "3300000001";
    p.key_slots = "00010001";
    p.infos = {{"01", "00K0T001"}, {"03", "00D0A000"}};
    p.battery = 200;
    return p;
}

bool Reader::configure(Q_json_t *o, ProfileReader &r) {
    std::lock_guard<std::mutex> lk(m_);
    Profile &p = p_;
    // Numbers wait in locals until the end of the function, while texts and lists go into the
    // profile as they are read.
    int64_t kt = p.kernel_type, battery = p.battery, polls = p.seated_polls;
    if (!r.only(o, "profile",
                {"product", "firmware", "kernel", "kernel_type", "serial", "key_slots", "ksns", "key_info",
                 "battery", "load_id", "languages", "seated_polls", "faults", "cards", "aids"}) ||
        !r.str(o, "product", "profile", p.product) || !r.str(o, "firmware", "profile", p.firmware) ||
        !r.str(o, "kernel", "profile", p.kernel) || !r.str(o, "serial", "profile", p.serial) ||
        !r.str(o, "key_slots", "profile", p.key_slots) || !r.texts(o, "ksns", "profile", p.ksns) ||
        !r.texts(o, "key_info", "profile", p.infos) || !r.integer(o, "battery", "profile", battery) ||
        !r.str(o, "load_id", "profile", p.load_id) || !r.integer(o, "seated_polls", "profile", polls)) {
        return false;
    }
    // kernel_type is read apart from the other numbers because null is a legal value for it. It
    // becomes -1, which makes answer() refuse command 0x6017 with status 0x02.
    if (Q_json_t *k = Q_json_get(o, "kernel_type"); k != nullptr) {
        if (Q_json_type(k) == Q_JSON_NULL) {
            kt = -1; // the query is refused
        } else if (!r.integer(o, "kernel_type", "profile", kt)) {
            return false;
        }
    }
    std::string probe;
    // Exactly three bytes, because the answer to 0x0901 puts the product behind a fixed length
    // byte of 03. probe is only scratch space for the hex checks.
    if (!from_hex(p.product, probe) || probe.size() != 3) {
        return r.fail("profile.product", "not 3 bytes of hex");
    }
    if (!from_hex(p.key_slots, probe)) {
        return r.fail("profile.key_slots", "not hex");
    }
    if (Q_json_t *l = Q_json_get(o, "languages"); l != nullptr) {
        // A list in the profile replaces the one already there. Without the key the old list
        // stays, and an empty list leaves none. The aids and cards below follow the same rule.
        p.languages.clear();
        for (size_t i = 0; i < Q_json_count(l); ++i) {
            const char *t = Q_json_text(Q_json_at(l, i));
            if (t == nullptr || std::string(t).size() != 2) {
                return r.fail("profile.languages[" + std::to_string(i) + "]", "not a 2-letter code");
            }
            p.languages.emplace_back(t);
        }
    }
    if (Q_json_t *l = Q_json_get(o, "aids"); l != nullptr) {
        p.aids.clear();
        for (size_t i = 0; i < Q_json_count(l); ++i) {
            const char *t = Q_json_text(Q_json_at(l, i));
            if (t == nullptr || !from_hex(t, probe)) {
                return r.fail("profile.aids[" + std::to_string(i) + "]", "not hex");
            }
            p.aids.emplace_back(t);
        }
    }
    if (Q_json_t *l = Q_json_get(o, "cards"); l != nullptr) {
        p.cards.clear();
        for (size_t i = 0; i < Q_json_count(l); ++i) {
            Q_json_t *c = Q_json_at(l, i);
            std::string where = "profile.cards[" + std::to_string(i) + "]";
            Card card;
            if (!r.only(c, where,
                        {"kind", "aid", "pan", "exp", "result", "dfee02", "insert", "from_chip", "encrypted",
                         "optional"}) ||
                !r.str(c, "kind", where, card.kind) || !r.str(c, "aid", where, card.aid) ||
                !r.str(c, "pan", where, card.pan) || !r.str(c, "exp", where, card.exp) ||
                !r.str(c, "result", where, card.result) || !r.str(c, "dfee02", where, card.dfee02) ||
                !r.boolean(c, "insert", where, card.insert) ||
                !r.boolean(c, "from_chip", where, card.from_chip) ||
                !r.boolean(c, "encrypted", where, card.encrypted) ||
                !r.boolean(c, "optional", where, card.optional)) {
                return false;
            }
            static const char *const kinds[] = {"chip", "tap", "tap_msd", "swipe", "none"};
            if (std::find_if(std::begin(kinds), std::end(kinds),
                             [&](const char *k) { return card.kind == k; }) == std::end(kinds)) {
                return r.fail(where + ".kind", "not chip, tap, tap_msd, swipe or none");
            }
            // Only the length and the digits are checked: "2712" passes, "27-12" does not.
            if (card.exp.size() != 4 || card.exp.find_first_not_of("0123456789") != std::string::npos) {
                return r.fail(where + ".exp", "not YYMM");
            }
            p.cards.push_back(card);
        }
    }
    if (Q_json_t *f = Q_json_get(o, "faults"); f != nullptr) {
        for (size_t i = 0; i < Q_json_count(f); ++i) {
            std::string cmd = Q_json_key(Q_json_at(f, i));
            std::string where = "profile.faults." + cmd;
            Fault fault;
            if (!read_fault(r, Q_json_at(f, i), where, fault)) {
                return false;
            }
            // Faults are merged by command, unlike the lists above: a new entry replaces that
            // command's fault as a whole and the others stay. The key must be written as hex_of()
            // writes it, or no request will match it.
            p.faults[cmd] = fault;
        }
    }
    p.kernel_type = static_cast<int>(kt);
    p.battery = static_cast<int>(battery);
    p.seated_polls = static_cast<int>(polls);
    return true;
}

std::unique_ptr<Transport> Reader::hid_link(std::unique_ptr<Transport> inner, size_t report_size) {
    return hid_transport(std::move(inner), report_size);
}

void Reader::edit(const std::function<void(Profile &)> &fn) {
    // fn runs with the mutex held, so it must not call a method of this reader that locks it too,
    // such as received() or state().
    std::lock_guard<std::mutex> lk(m_);
    fn(p_);
}

std::vector<std::string> Reader::received() {
    std::lock_guard<std::mutex> lk(m_);
    return heard_;
}

std::string Reader::menu_answer() {
    std::lock_guard<std::mutex> lk(m_);
    return menu_answer_;
}

// The data of the answer to cmd (status 0 unless set).
std::string Reader::answer(uint16_t cmd, const std::string &data, uint8_t &status) {
    status = 0x00;
    bool neo1 = p_.product.compare(0, 2, "55") == 0;
    std::string out;
    // The load and card handlers get the command first. When either takes it, its status and data
    // stand and the switch is not reached.
    if (load_answer(cmd, data, status, out) || card_answer(cmd, data, status, out)) {
        return out;
    }
    switch (cmd) {
    case 0x0901:
        // A tag, the length 03 and the product: 553334 gives DF EE 60 03 55 33 34.
        return bytes_of("DFEE6003" + p_.product);
    case 0x6017:
        if (p_.kernel_type < 0) {
            status = 0x02;
            return "";
        }
        return std::string(1, static_cast<char>(p_.kernel_type));
    case 0x6018:
        // The new type is stored in the profile, so a later 0x6017 and state() report it. Data of
        // another length changes nothing, but is still answered with status 0.
        if (data.size() == 1) {
            p_.kernel_type = static_cast<uint8_t>(data[0]);
        }
        return "";
    case 0x2900:
        return p_.firmware;
    case 0x1201:
        return p_.serial;
    case 0x2906:
    case 0x2907:
        return p_.kernel;
    case 0x6004: {
        if (p_.load_id.empty()) {
            return "";
        }
        // The text follows two zero bytes, the tag and a one-byte length. An 8-character load id
        // gives 00 00 9F 4E 08 and then its characters.
        std::string tlv = bytes_of("9F4E");
        tlv += static_cast<char>(p_.load_id.size());
        return std::string(2, '\0') + tlv + p_.load_id;
    }
    case 0x8102:
    case 0x810C:
        return bytes_of(p_.key_slots);
    case 0x810A:
    case 0x810B: {
        // The request's data, as hex, is the key into ksns. A KSN from the profile is sent exactly
        // as written there, so it must include any prefix the host expects.
        std::string slot = plain_hex(data);
        auto k = p_.ksns.find(slot);
        if (k != p_.ksns.end()) {
            return bytes_of(k->second);
        }
        std::string ksn = bytes_of("FFFF9876543210E00001");
        // The default KSN has ten bytes. Products starting with 55 send it bare, the others put 01
        // and the length 0A before it.
        return neo1 ? ksn : bytes_of("010A") + ksn;
    }
    case 0x8104: {
        std::string slot = plain_hex(data);
        auto k = p_.infos.find(slot);
        return k != p_.infos.end() ? k->second : "00D0T000";
    }
    case 0xF002:
        return std::string(1, static_cast<char>(p_.battery));
    case 0x0501:
        inserted_ = false;
        return "";
    case 0x1801:
        return "";
    case 0x6014: {
        // With seated_polls 2 the first two polls answer 02 and the later ones 00. The count goes
        // on rising and is not reset here.
        bool seated = polls_ < p_.seated_polls;
        ++polls_;
        return std::string(1, seated ? 0x02 : 0x00);
    }
    default:
        status = 0x02; // unknown command
        return "";
    }
}

const Faults *Reader::on_message(Session &s, const Msg &m) {
    std::lock_guard<std::mutex> lk(m_);
    const std::string &f = m.payload;
    // These fixed offsets rely on the codec, which hands over only complete frames: n data bytes
    // and the 16 around them.
    size_t n = static_cast<uint8_t>(f[12]) << 8 | static_cast<uint8_t>(f[13]);
    auto cmd = static_cast<uint16_t>(static_cast<uint8_t>(f[10]) << 8 | static_cast<uint8_t>(f[11]));
    uint16_t crc = crc16(f.substr(0, 14 + n));
    // Hosts send the CRC low byte first. With no data the CRC covers bytes 0 to 13 and is read
    // from bytes 14 and 15.
    auto got = static_cast<uint16_t>(static_cast<uint8_t>(f[15 + n]) << 8 | static_cast<uint8_t>(f[14 + n]));
    if (got != crc) {
        // A bad frame is recorded without its command, and it is answered before any fault or
        // state change can apply.
        heard_.push_back("bad");
        s.send(frame(static_cast<uint16_t>((cmd & 0xFF00) | 0x04), ""), Faults{});
        return nullptr;
    }
    std::string key = hex_of(cmd);
    heard_.push_back(key);
    std::string data = f.substr(14, n);
    if (cmd == 0x6101) {
        menu_answer_ = plain_hex(data);
        return nullptr; // the host's answer to a display message
    }
    Fault fault;
    // The fault is copied and left in the map, so it applies each time the command comes.
    if (auto it = p_.faults.find(key); it != p_.faults.end()) {
        fault = it->second;
    }
    // Silence comes before answer(), so the command is recorded but has no effect: a silent 0x6018
    // does not store the kernel type.
    if (fault.silent) {
        return nullptr;
    }
    std::string wire;
    if (fault.menu) {
        std::string block;
        // The lines are numbered from 1 and parted by 1C, so "en" and "fr" give "1en", 1C, "2fr".
        for (size_t i = 0; i < p_.languages.size(); ++i) {
            if (i > 0) {
                block += '\x1C';
            }
            block += static_cast<char>('1' + i) + p_.languages[i];
        }
        wire += display(8, block);
    }
    if (fault.line >= 0) {
        wire += display(3, std::string{'\x80', static_cast<char>(fault.line)});
    }
    uint8_t status = 0;
    // Cleared for each command, so that the test after answer() sees only what this command set.
    // When it is set nothing is sent now, not even the display messages already put in wire.
    held_ = false;
    std::string reply = answer(cmd, data, status);
    if (held_) {
        return nullptr;
    }
    // The forced status replaces the result after answer() has run, so whatever the command
    // changed in the reader stays changed. Only the data is dropped.
    if (fault.status >= 0) {
        status = static_cast<uint8_t>(fault.status);
        reply.clear();
    }
    // The status takes the place of the command's low byte: 0x2900 answered with status 2 goes out
    // as 0x2902.
    std::string out = frame(static_cast<uint16_t>((cmd & 0xFF00) | status), reply, fault.crc_low_first);
    // The spoiling comes after framing and touches only the last CRC byte, so the header, length
    // and data still read correctly.
    if (fault.bad_crc) {
        out.back() = static_cast<char>(out.back() ^ 0x5A);
    }
    if (fault.garbage) {
        wire += "\x01\x02garbage";
    }
    if (fault.long_length) {
        wire += std::string("ViVOtech2\0", 10) + "\x18\x00\x05\xDD";
    }
    // A complete extra frame goes before the real answer, so the host meets an answer to another
    // command first.
    if (fault.two_frames) {
        wire += frame(0x0500, "");
    }
    wire += out;
    // Only the split is passed on, since the other faults are already in the bytes.
    Faults how;
    how.split = fault.split;
    // The whole write goes out as one message; the record keeps the answer.
    s.send(wire, how);
    return nullptr;
}

std::string Reader::state() {
    std::lock_guard<std::mutex> lk(m_);
    Q_json_t *o = Q_json_node_create(Q_JSON_OBJECT);
    Q_json_t *heard = Q_json_node_create(Q_JSON_ARRAY);
    for (const std::string &h : heard_) {
        Q_json_append(heard, Q_json_create_str(h.c_str()));
    }
    Q_json_set(o, "received", heard);
    // Written as text, not as a number. A refused kernel type shows as "-1".
    Q_json_set_str(o, "kernel_type", std::to_string(p_.kernel_type).c_str());
    Q_json_set_str(o, "menu_answer", menu_answer_.c_str());
    // What the load wrote: a bench's next reader is given the load id back
    // through its profile and reports it, as a real reader would.
    Q_json_set_str(o, "load_id", p_.load_id.c_str());
    Q_json_t *stored = Q_json_node_create(Q_JSON_OBJECT);
    for (const auto &[k, v] : p_.stored) {
        Q_json_t *list = Q_json_node_create(Q_JSON_ARRAY);
        for (const std::string &x : v) {
            Q_json_append(list, Q_json_create_str(x.c_str()));
        }
        Q_json_set(stored, k.c_str(), list);
    }
    Q_json_set(o, "stored", stored);
    char *text = Q_json_write(o, 0);
    // The text is copied before it is freed, and a failed write gives an empty string. Only the
    // root is destroyed, because the arrays and the stored object were attached to it.
    std::string s = text != nullptr ? text : "";
    Q_free(text);
    Q_json_destroy(o);
    return s;
}

} // namespace termsim::neo
