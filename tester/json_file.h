/* The tester's small JSON files (profiles, settings): objects of sections
 * whose values are strings or booleans, read and written through corlane,
 * all text as UTF-8. */
#ifndef ORDANELTESTER_JSON_FILE_H
#define ORDANELTESTER_JSON_FILE_H

#include <corlane/json.h>

#include <QString>

#include <memory>

struct JsonDelete {
    void operator()(Q_json_t *p) const { Q_json_destroy(p); }
};
using JsonDoc = std::unique_ptr<Q_json_t, JsonDelete>;

/* The file's document when it reads as a JSON object (no size limit), else
 * nullptr: a missing or malformed file reads as nothing. */
JsonDoc jsonReadObject(const QString &path);
/* The member section of obj when it is an object, else nullptr. */
Q_json_t *jsonSection(const Q_json_t *obj, const char *section);
/* The string member key of section as UTF-8 text; empty when the section or
 * the member is missing. */
QString jsonText(const Q_json_t *section, const char *key);
/* Sets the string member key of section, written as UTF-8. */
void jsonSetText(Q_json_t *section, const char *key, const QString &value);
/* Creates folder (with every missing parent) and writes doc pretty-printed to
 * path; false, with nothing written, when either fails.  A private file
 * (one that may hold passwords and secrets) is written 0600 in a folder
 * made 0700, or closed to others first when it is this user's already. */
bool jsonWriteFile(const Q_json_t *doc, const QString &folder, const QString &path, bool isPrivate = false);
/* Closes an existing folder of this user to everyone else (mode 0700); true
 * when it is closed or missing. */
bool closeFolder(const QString &folder);

#endif
