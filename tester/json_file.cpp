/*
 * Reads and writes small JSON files made of named sections. Reading narrows from document to
 * section to text, and the section and text steps accept a null from the step before, so a missing
 * or wrongly typed part ends as empty text without checks in between. For a private file the
 * folder is created and closed to others before the document is written.
 */
#include "json_file.h"

#include <corlane/fs.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

JsonDoc jsonReadObject(const QString &path) {
    if (path.isEmpty())
        return nullptr;
    // No size limit beyond the reader's own ceiling.
    JsonDoc doc(Q_json_read_file(path.toUtf8().constData(), 0, 0, nullptr, 0, nullptr, nullptr));
    // doc already owns the tree, so a root that is not an object is freed on return.
    if (!doc || Q_json_type(doc.get()) != Q_JSON_OBJECT)
        return nullptr;
    return doc;
}

Q_json_t *jsonSection(const Q_json_t *obj, const char *section) {
    Q_json_t *s = obj ? Q_json_get(obj, section) : nullptr;
    return s && Q_json_type(s) == Q_JSON_OBJECT ? s : nullptr;
}

QString jsonText(const Q_json_t *section, const char *key) {
    Q_json_t *v = section ? Q_json_get(section, key) : nullptr;
    if (!v || Q_json_type(v) != Q_JSON_STRING)
        return {};
    return QString::fromUtf8(Q_json_text(v), static_cast<qsizetype>(Q_json_text_len(v)));
}

void jsonSetText(Q_json_t *section, const char *key, const QString &value) {
    const QByteArray utf8 = value.toUtf8();
    Q_json_set(section, key, Q_json_create_str_len(utf8.constData(), static_cast<size_t>(utf8.size())));
}

bool closeFolder(const QString &folder) {
    const QByteArray path = folder.toUtf8();
    struct stat st {};
    if (folder.isEmpty() || lstat(path.constData(), &st) != 0)
        return errno == ENOENT;
    // lstat looks at a link itself, so a symbolic link to a folder is refused here.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    // The owner and special bits stay as they are: 0755 becomes 0700, and 02755 becomes 02700.
    return (st.st_mode & 077) == 0 || chmod(path.constData(), st.st_mode & 07700) == 0;
}

bool jsonWriteFile(const Q_json_t *doc, const QString &folder, const QString &path, bool isPrivate) {
    if (folder.isEmpty() || path.isEmpty())
        return false;
    if (Q_fs_dir_create(folder.toUtf8().constData(), isPrivate ? 0700 : 0, nullptr, 0) != Q_FS_OK)
        return false;
    // A folder others may enter is closed before a secret goes into it.
    if (isPrivate && !closeFolder(folder))
        return false;
    return Q_json_write_file(doc, path.toUtf8().constData(),
                             Q_JSON_WRITE_PRETTY | (isPrivate ? Q_JSON_WRITE_PRIVATE : 0u));
}
