/* Named profiles: a test set-up's presets kept as <name>.json in the
 * "profiles" folder of the tester's configuration folder. */
#ifndef ORDANELTESTER_PROFILE_H
#define ORDANELTESTER_PROFILE_H

#include <QString>
#include <QStringList>

#include <array>
#include <cstddef>

class Profile {
  public:
    /* The values of a profile, in the order of the file. */
    enum Field {
        QuorvanUsername,
        QuorvanPassword,
        QuorvanAPIKeyID,
        QuorvanAPIKeySecret,
        QuorvanProfileIDU,
        QuorvanProfileIDK,
        OrdanelLocation,
        OrdanelSharedSecret,
        OrdanelFlags,
        LogDir,
        DeviceConnectivity,
        DevicePath,
        DeviceType,
        QadminLocation,
        QadminLogLevel,
        TestPlanFilename,
        OrdanelCert,
        QadminCert,
        FieldCount
    };

    /* The profile of that name, read from its file when there is one (a
     * missing or malformed file leaves every value empty). */
    explicit Profile(const QString &name);

    const QString &name() const { return name_; }
    /* "<profiles folder>/<name>.json". */
    const QString &path() const { return path_; }

    const QString &get(Field f) const { return values_[static_cast<size_t>(f)]; }
    void set(Field f, const QString &value) { values_[static_cast<size_t>(f)] = value; }

    /* Reads the file again: each section only when it is an object, a
     * missing key as an empty value. */
    void loadProfile();
    /* Writes every value (UTF-8, pretty-printed), creating the profiles
     * folder first; false when the folder or the file cannot be written or
     * the name is not a valid one. */
    bool saveProfile() const;

    /* A name can become a file of the profiles folder: not empty, not "." or
     * "..", and without '/' or '\'. */
    static bool isValidName(const QString &name);
    /* The rule isValidName checks, as a message for the user. */
    static QString nameRule();

    /* The tester's own folder under the user's configuration folder
     * ("<config>/Ordanel Tester"); empty when the configuration folder is not known. */
    static QString getTesterDir();
    /* Its "profiles" folder; empty when the tester's folder is. */
    static QString getProfilesDir();
    /* The saved profiles' names: the readable *.json files of the profiles
     * folder, sorted without regard to case, ".json" taken out. */
    static QStringList getProfileNames();
    /* Removes the profile's file; false when it could not be removed. */
    static bool removeProfile(const QString &name);

  private:
    static QString pathOf(const QString &name);

    QString name_;
    QString path_;
    std::array<QString, FieldCount> values_;
};

#endif
