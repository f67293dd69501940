/*
 * Keeps the tester's remembered folders and profile in memory and moves them to and from a JSON
 * file. The constructor loads them once; the setters change only memory, so saveSettings() must be
 * called to keep a change. Without a tester folder the path stays empty and saving fails.
 */
#include "settings.h"

#include "json_file.h"
#include "profile.h"

#include <QDir>

Settings::Settings() : dir_(Profile::getTesterDir()) {
    if (!dir_.isEmpty()) {
        path_ = dir_ + QStringLiteral("/settings.json");
        loadSettings();
    }
}

void Settings::loadSettings() {
    const JsonDoc doc = jsonReadObject(path_);
    const Q_json_t *lastdirs = jsonSection(doc.get(), "lastdirs");
    const Q_json_t *profile = jsonSection(doc.get(), "profile");
    lastLogDir_ = jsonText(lastdirs, "log");
    lastTestPlanDir_ = jsonText(lastdirs, "testplan");
    lastProfile_ = jsonText(profile, "last");
    const Q_json_t *remember = profile ? Q_json_get(profile, "remember") : nullptr;
    // Only a JSON boolean counts: the string "true" leaves this false.
    rememberProfile_ = remember && Q_json_type(remember) == Q_JSON_BOOL &&
                       QLatin1String(Q_json_text(remember)) == QLatin1String("true");
}

bool Settings::saveSettings() const {
    if (path_.isEmpty())
        return false;
    // Built anew from the members, so other keys in the existing file are not carried over.
    JsonDoc doc(Q_json_node_create(Q_JSON_OBJECT));
    Q_json_set(doc.get(), "lastdirs", Q_json_node_create(Q_JSON_OBJECT));
    Q_json_t *lastdirs = Q_json_get(doc.get(), "lastdirs");
    jsonSetText(lastdirs, "log", lastLogDir_);
    jsonSetText(lastdirs, "testplan", lastTestPlanDir_);
    Q_json_set(doc.get(), "profile", Q_json_node_create(Q_JSON_OBJECT));
    Q_json_t *profile = Q_json_get(doc.get(), "profile");
    Q_json_set_bool(profile, "remember", rememberProfile_);
    jsonSetText(profile, "last", lastProfile_);
    return jsonWriteFile(doc.get(), dir_, path_);
}

QString Settings::getLastLogDir() const {
    // The fallback is not stored, so a save still writes the empty value.
    return lastLogDir_.isEmpty() ? QDir::homePath() : lastLogDir_;
}

QString Settings::getLastTestPlanDir() const {
    return lastTestPlanDir_.isEmpty() ? QDir::homePath() : lastTestPlanDir_;
}

void Settings::setLastLogDir(const QString &dir) {
    if (!dir.isEmpty())
        lastLogDir_ = dir;
}

void Settings::setLastTestPlanDir(const QString &dir) {
    if (!dir.isEmpty())
        lastTestPlanDir_ = dir;
}
