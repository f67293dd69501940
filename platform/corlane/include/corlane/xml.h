/* XML documents: reading, searching, editing and writing.
 *
 * Reading is safe on hostile input: comments and processing instructions are
 * dropped, only the five predefined entities and character references are
 * replaced, and a document that holds a document type declaration (internal
 * entity declarations or an external DTD) is refused, so nothing is ever
 * expanded or fetched.  Text nodes that hold only white space are dropped.
 * Exactly one root element is required.  Inputs above Q_XML_MAX_SIZE bytes
 * or nested deeper than Q_XML_MAX_DEPTH elements are refused.
 *
 * Nodes and attributes are handles into their document: they stay valid
 * until they are removed or the document is destroyed.  Attributes keep the
 * order in which they were read or added.
 */
#ifndef CORLANE_XML_H
#define CORLANE_XML_H

#include <corlane/common.h>

Q_BEGIN_DECLS

typedef struct Q_xml_doc Q_xml_doc_t;
typedef struct Q_xml_node Q_xml_node_t;
typedef struct Q_xml_attr Q_xml_attr_t;
typedef struct Q_xml_nodeset Q_xml_nodeset_t;

typedef enum Q_xml_node_type {
    Q_XML_NODE_NONE = 0,
    Q_XML_NODE_DOCUMENT = 1,
    Q_XML_NODE_ELEMENT = 2,
    Q_XML_NODE_TEXT = 3,
    Q_XML_NODE_CDATA = 4,
    Q_XML_NODE_DECLARATION = 5,
    Q_XML_NODE_OTHER = 6,
} Q_xml_node_type_t;

/* Reader flags (bit set).
 *   Q_XML_READ_NOCASE (1)  element and attribute names are folded to lower
 *                          case; searches on the document (Q_xml_xpath and
 *                          friends) fold the names in the query the same
 *                          way, so "//responseText" finds <RESPONSETEXT>.
 *                          For replies of devices that do not keep case. */
#define Q_XML_READ_NOCASE 0x1u

/* Writer flags (bit set).
 *   Q_XML_WRITE_INDENT (8)       one element per line, children indented by
 *                                two spaces; an element that holds text is
 *                                written on one line with its content as is.
 *                                Without it nothing is added between nodes.
 *   Q_XML_WRITE_QUOTES (32)      apostrophe and double quote are written as
 *                                &apos; and &quot; in text as well as in
 *                                attribute values, so the text can be put
 *                                into HTML (receipt fragments).
 *   Q_XML_WRITE_DECLARATION (64) the text begins with
 *                                <?xml version="1.0" encoding="UTF-8"?> and a
 *                                line feed, unless the document already holds
 *                                a declaration (which is always written).
 * Callers pass 32 (fragments), 64 (answers) and 72 (= 64 + 8, files for
 * devices).  In every mode the output is well-formed UTF-8 XML: <, & and >
 * are escaped, CR in text and TAB, LF, CR in attribute values are written as
 * character references, control characters that XML 1.0 cannot carry are
 * left out, bytes that are not valid UTF-8 become U+FFFD, and characters
 * that a name may not hold are written as '_' (with '_' put in front of a
 * name that would start with a digit, '-' or '.').  No trailing line feed. */
#define Q_XML_WRITE_INDENT 0x8u
#define Q_XML_WRITE_QUOTES 0x20u
#define Q_XML_WRITE_DECLARATION 0x40u

#define Q_XML_MAX_SIZE ((size_t)64 * 1024 * 1024)
#define Q_XML_MAX_DEPTH 1000

/* Reads a document.  len (size_t)-1 means strlen(text).  On failure NULL
 * with a message that names the line and column in err (may be NULL). */
Q_API Q_xml_doc_t *Q_xml_read(const char *text, size_t len, unsigned flags, char *err, size_t errlen);
/* Reads a whole file; max_size 0 means Q_XML_MAX_SIZE. */
Q_API Q_xml_doc_t *Q_xml_read_file(const char *path, size_t max_size, unsigned flags, char *err,
                                   size_t errlen);
/* A new document with one root element of that name, or an empty document
 * for NULL. */
Q_API Q_xml_doc_t *Q_xml_create_doc(const char *root_name);
Q_API void Q_xml_doc_destroy(Q_xml_doc_t *doc);
/* The document node itself (parent of the root element; Q_xml_node_add_child
 * on it adds a root to an empty document). */
Q_API Q_xml_node_t *Q_xml_doc_node(const Q_xml_doc_t *doc);
/* The root element, NULL for an empty document. */
Q_API Q_xml_node_t *Q_xml_doc_root(const Q_xml_doc_t *doc);

/* Writes the document, or one node and what is below it.  A new string
 * (Q_free). */
Q_API char *Q_xml_write(const Q_xml_doc_t *doc, unsigned flags);
Q_API char *Q_xml_node_write(const Q_xml_node_t *node, unsigned flags);

Q_API Q_xml_node_type_t Q_xml_node_type(const Q_xml_node_t *node);
/* Element name; "" for other nodes. */
Q_API const char *Q_xml_node_name(const Q_xml_node_t *node);
/* An element's text (its first text or CDATA child, "" when it has none), or
 * a text node's own text. */
Q_API const char *Q_xml_node_text(const Q_xml_node_t *node);
/* Sets an element's first text child (adding one when missing) or a text
 * node's text. */
Q_API bool Q_xml_node_set_text(Q_xml_node_t *node, const char *text);

Q_API Q_xml_node_t *Q_xml_node_parent(const Q_xml_node_t *node);
/* Every kind of child node, in order. */
Q_API Q_xml_node_t *Q_xml_node_first_child(const Q_xml_node_t *node);
Q_API Q_xml_node_t *Q_xml_node_next_sibling(const Q_xml_node_t *node);
/* Number of child nodes of every kind (elements, text, CDATA, declaration). */
Q_API size_t Q_xml_node_num_children(const Q_xml_node_t *node);
/* First child element with that name (any element for NULL); next sibling
 * element with that name.  The _nocase forms ignore ASCII case. */
Q_API Q_xml_node_t *Q_xml_node_child(const Q_xml_node_t *node, const char *name);
Q_API Q_xml_node_t *Q_xml_node_child_nocase(const Q_xml_node_t *node, const char *name);
Q_API Q_xml_node_t *Q_xml_node_next_element(const Q_xml_node_t *node, const char *name);

/* Appends a child element (with a text child when text is not NULL) and
 * returns it; NULL when node cannot hold elements or name is empty. */
Q_API Q_xml_node_t *Q_xml_node_add_child(Q_xml_node_t *node, const char *name, const char *text);
/* Removes the node and everything below it from its parent. */
Q_API bool Q_xml_node_remove(Q_xml_node_t *node);
Q_API void Q_xml_node_remove_children(Q_xml_node_t *node);

/* Sets an attribute: an existing one of that name keeps its place and gets
 * the new value, otherwise it is appended after the others. */
Q_API bool Q_xml_node_insert_attribute(Q_xml_node_t *node, const char *name, const char *value);
/* The attribute's value, NULL when absent. */
Q_API const char *Q_xml_node_attribute(const Q_xml_node_t *node, const char *name);
Q_API const char *Q_xml_node_attribute_nocase(const Q_xml_node_t *node, const char *name);
Q_API bool Q_xml_node_remove_attribute(Q_xml_node_t *node, const char *name);
Q_API Q_xml_attr_t *Q_xml_node_first_attribute(const Q_xml_node_t *node);
Q_API Q_xml_attr_t *Q_xml_attr_next(const Q_xml_attr_t *attr);
Q_API const char *Q_xml_attr_name(const Q_xml_attr_t *attr);
Q_API const char *Q_xml_attr_value(const Q_xml_attr_t *attr);

/* XPath 1.0 search from ctx (NULL: the document), in document order.  A
 * relative path from the document, such as "PaymentTrans/Trans", starts at
 * the root element's level.  NULL with a message for a query that does not
 * parse; an empty set when nothing matches. */
Q_API Q_xml_nodeset_t *Q_xml_xpath(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query,
                                   char *err, size_t errlen);
Q_API size_t Q_xml_nodeset_count(const Q_xml_nodeset_t *set);
/* The index-th node; NULL for an attribute (see _text) or past the end. */
Q_API Q_xml_node_t *Q_xml_nodeset_node(const Q_xml_nodeset_t *set, size_t index);
/* The index-th item's text: Q_xml_node_text of a node, an attribute's value. */
Q_API const char *Q_xml_nodeset_text(const Q_xml_nodeset_t *set, size_t index);
Q_API void Q_xml_nodeset_destroy(Q_xml_nodeset_t *set);

/* The first match of a query, and its text; NULL when nothing matches. */
Q_API Q_xml_node_t *Q_xml_find(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query);
Q_API const char *Q_xml_find_text(const Q_xml_doc_t *doc, const Q_xml_node_t *ctx, const char *query);

Q_END_DECLS

#endif
