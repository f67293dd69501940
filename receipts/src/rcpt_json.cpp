// JSON receipts: one compact JSON object per block (an array for the line
// items), values under fixed member names.
#include "rcpt_doc.h"

namespace rcpt {
namespace json {

namespace {

// Turns the member lists from member_blocks into JSON values, nesting a group as an object and
// writing a plain member as a string, then stores each block's text under its key for the customer
// copy and, where the industry calls for it, the merchant copy.
JValue to_json(const std::vector<Member> &members) {
    JValue obj = JValue::object();
    for (const auto &m : members) {
        if (m.group) {
            obj.set(m.name, to_json(m.kids));
        } else {
            JValue s;
            s.str = m.value;
            obj.set(m.name, std::move(s));
        }
    }
    return obj;
}

void generate_copy(const Doc &d) {
    member_blocks(d, false, [&](const char *block, const std::vector<Member> &members) {
        JValue v;
        // The items block becomes an array of each item's own members, so the names of the item
        // groups are dropped.
        if (std::string_view(block) == "items") {
            v = JValue::array();
            for (const auto &item : members) {
                v.values.push_back(to_json(item.kids));
            }
        } else {
            v = to_json(members);
        }
        // An empty object or array is not written, so a block without members leaves no key.
        if (v.has_content()) {
            std::string key = block_key(d.customer, block);
            std::string text = json_write(v);
            Q_hash_dict_insert_len(d.out, key.c_str(), text.data(), text.size());
        }
    });
}

} // namespace

} // namespace json
} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_json(const Q_hash_dict_t *in,
                                                            const Q_rcpt_attrs_t *attrs) {
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        rcpt::json::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, true), true});
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            rcpt::json::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, false), false});
        }
    });
}
