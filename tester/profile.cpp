#include "profile.h"

#include <corlane/fs.h>

#include <QDir>

#include <memory>

namespace {

struct QFree {
    void operator()(char *p) const { Q_free(p); }
};
using QText = std::unique_ptr<char, QFree>;

} // namespace

QString Profile::getTesterDir() {
    const QText confdir(Q_fs_path_user_confdir());
    if (!confdir)
        return {};
    const QText joined(Q_fs_path_join(confdir.get(), "Ordanel Tester", nullptr));
    if (!joined)
        return {};
    const QText norm(Q_fs_path_norm(joined.get(), Q_FS_NORM_ALL));
    return norm ? QString::fromLocal8Bit(norm.get()) : QString();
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
