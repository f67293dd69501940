/* Named profiles: a test set-up's presets kept as <name>.json in the
 * "profiles" folder of the tester's configuration folder. */
#ifndef ORDANELTESTER_PROFILE_H
#define ORDANELTESTER_PROFILE_H

#include <QString>
#include <QStringList>

class Profile {
  public:
    /* The tester's own folder under the user's configuration folder
     * ("<config>/Ordanel Tester"); empty when the configuration folder is not known. */
    static QString getTesterDir();
    /* Its "profiles" folder; empty when the tester's folder is. */
    static QString getProfilesDir();
    /* The saved profiles' names: the readable *.json files of the profiles
     * folder, sorted without regard to case, ".json" taken out. */
    static QStringList getProfileNames();
};

#endif
