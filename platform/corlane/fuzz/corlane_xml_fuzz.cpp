// Reads arbitrary bytes as XML, runs the searches devices' replies get, and
// checks that the writer's output always reads back.
#include <corlane/xml.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    unsigned flags = size > 0 && (data[0] & 1) != 0 ? Q_XML_READ_NOCASE : 0;
    char err[128];
    Q_xml_doc_t *doc = Q_xml_read(text, size, flags, err, sizeof err);
    if (doc == nullptr) {
        return 0;
    }
    for (const char *q : {"//response/text()", "//event[@page]", "PaymentTrans/Trans", "//*[@id]"}) {
        Q_xml_nodeset_t *set = Q_xml_xpath(doc, nullptr, q, err, sizeof err);
        for (size_t i = 0; i < Q_xml_nodeset_count(set); ++i) {
            (void)Q_xml_nodeset_text(set, i);
        }
        Q_xml_nodeset_destroy(set);
    }
    Q_xml_node_insert_attribute(Q_xml_doc_root(doc), "id", "x");
    for (unsigned wflags : {0u, 32u, 64u, 72u}) {
        char *out = Q_xml_write(doc, wflags);
        Q_xml_doc_t *again = Q_xml_read(out, std::strlen(out), 0, err, sizeof err);
        if (again == nullptr) {
            std::abort(); // our own output must always read
        }
        Q_xml_doc_destroy(again);
        Q_free(out);
    }
    Q_xml_doc_destroy(doc);
    return 0;
}
