/*
 * Keeps each named profile as a JSON file under the user's configuration directory, and lists and
 * deletes those files. One table gives the section and key of every value; loading and saving both
 * walk it, so they agree on where a value lives. Constructing a profile loads it at once, while
 * saving is left to the caller. A name goes into the path unchanged, so it is checked before a
 * file is read, written or deleted.
 */
#include "profile.h"

#include "json_file.h"

#include <corlane/fs.h>

#include <QDir>

#include <memory>

namespace {

struct QFree {
    void operator()(char *p) const { Q_free(p); }
};
using QText = std::unique_ptr<char, QFree>;

/* Where each value lives in the file, in the order it is written. */
const struct {
    // Entry i belongs to values_[i], so this order must follow the field numbering in Profile.
    const char *section;
    const char *key;
} kLayout[Profile::FieldCount] = {
    {"quorvan", "username"},      {"quorvan", "password"},     {"quorvan", "apikey_id"},
    {"quorvan", "apikey_secret"}, {"quorvan", "profile_id_u"}, {"quorvan", "profile_id_k"},
    {"ordanel", "location"},      {"ordanel", "sharedsecret"}, {"ordanel", "flags"},
    {"logging", "logdir"},        {"device", "connectivity"},  {"device", "path"},
    {"device", "type"},           {"qadmin", "location"},      {"qadmin", "loglevel"},
    {"testplan", "filename"},     {"ordanel", "cert"},         {"qadmin", "cert"},
};

} // namespace

Profile::Profile(const QString &name) : name_(name), path_(pathOf(name)) {
    loadProfile();
}

QString Profile::pathOf(const QString &name) {
    return QStringLiteral("%1/%2.json").arg(getProfilesDir(), name);
}

void Profile::loadProfile() {
    // Cleared first, so an invalid name leaves every value empty.
    for (QString &v : values_)
        v.clear();
    if (!isValidName(name_))
        return;
    const JsonDoc doc = jsonReadObject(path_);
    for (size_t i = 0; i < values_.size(); i++)
        values_[i] = jsonText(jsonSection(doc.get(), kLayout[i].section), kLayout[i].key);
}

bool Profile::saveProfile() const {
    if (!isValidName(name_))
        return false;
    JsonDoc doc(Q_json_node_create(Q_JSON_OBJECT));
    for (size_t i = 0; i < values_.size(); i++) {
        // A section is created at its first value and found again later: "ordanel" is made for
        // "location" and reused for "cert", further down the table.
        Q_json_t *section = Q_json_get(doc.get(), kLayout[i].section);
        if (!section) {
            Q_json_set(doc.get(), kLayout[i].section, Q_json_node_create(Q_JSON_OBJECT));
            section = Q_json_get(doc.get(), kLayout[i].section);
        }
        jsonSetText(section, kLayout[i].key, values_[i]);
    }
    // Passwords and secrets are kept in clear: the file is its owner's alone.
    return jsonWriteFile(doc.get(), getProfilesDir(), path_, true);
}

bool Profile::isValidName(const QString &name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\'));
}

QString Profile::nameRule() {
    return QStringLiteral(
        "A profile name must not be empty, \".\" or \"..\", and must not contain \"/\" or \"\\\".");
}

// An empty result means failure. getProfilesDir passes it on as it is, so callers can test for it
// and never get a bare "/profiles".
QString Profile::getTesterDir() {
    const QText confdir(Q_fs_path_user_confdir());
    if (!confdir)
        return {};
    const QText joined(Q_fs_path_join(confdir.get(), "Ordanel Tester", nullptr));
    if (!joined)
        return {};
    const QText norm(Q_fs_path_norm(joined.get(), Q_FS_NORM_ALL));
    return norm ? QString::fromUtf8(norm.get()) : QString();
}

QString Profile::getProfilesDir() {
    const QString dir = getTesterDir();
    return dir.isEmpty() ? dir : dir + QStringLiteral("/profiles");
}

QStringList Profile::getProfileNames() {
    const QString dir = getProfilesDir();
    if (dir.isEmpty())
        return {};
    QStringList names =
        QDir(dir).entryList({QStringLiteral("*.json")}, QDir::Files | QDir::Readable | QDir::CaseSensitive,
                            QDir::Name | QDir::IgnoreCase);
    for (QString &name : names)
        name.remove(QStringLiteral(".json"));
    return names;
}

// Also returns false when the delete itself does not succeed.
bool Profile::removeProfile(const QString &name) {
    if (!isValidName(name) || getProfilesDir().isEmpty())
        return false;
    return Q_fs_file_delete(pathOf(name).toUtf8().constData(), nullptr, 0) == Q_FS_OK;
}
