// XML receipts: one element per block named after it, each member a child
// element with text; custom-field keys become valid element names.
#include "rcpt_doc.h"

namespace rcpt {
namespace xml {

namespace {

void to_xml(const std::vector<Member> &members, XNode &parent) {
    for (const auto &m : members) {
        XNode &n = parent.add(m.name, m.group ? std::string() : m.value);
        if (m.group) {
            to_xml(m.kids, n);
        }
    }
}

void generate_copy(const Doc &d) {
    member_blocks(d, true, [&](const char *block, const std::vector<Member> &members) {
        XNode root(block);
        to_xml(members, root);
        if (!root.kids.empty()) {
            std::string key = block_key(d.customer, block);
            std::string text = xml_write(root);
            Q_hash_dict_insert_len(d.out, key.c_str(), text.data(), text.size());
        }
    });
}

} // namespace

} // namespace xml
} // namespace rcpt

extern "C" SLIPWELL_API Q_hash_dict_t *Q_rcpt_generate_xml(const Q_hash_dict_t *in,
                                                           const Q_rcpt_attrs_t *attrs) {
    return rcpt::guarded(in, attrs, [&](Q_hash_dict_t *out) {
        rcpt::xml::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, true), true});
        if (Q_rcpt_generate_merch_copy(attrs->industry)) {
            rcpt::xml::generate_copy(rcpt::Doc{out, in, rcpt::setup_fmt(attrs, false), false});
        }
    });
}
