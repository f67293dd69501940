/* The tester's settings file, "<tester folder>/settings.json": the last
 * folders used and whether the last profile is loaded again at start. */
#ifndef ORDANELTESTER_SETTINGS_H
#define ORDANELTESTER_SETTINGS_H

#include <QString>

class Settings {
  public:
    /* Reads the file when the tester's folder is known. */
    Settings();

    void loadSettings();
    /* Writes the file, creating the tester's folder; false when it cannot. */
    bool saveSettings() const;

    const QString &path() const { return path_; }

    /* The stored folder, or the user's home folder while it is empty. */
    QString getLastLogDir() const;
    QString getLastTestPlanDir() const;
    /* An empty folder is ignored. */
    void setLastLogDir(const QString &dir);
    void setLastTestPlanDir(const QString &dir);

    QString getLastProfile() const { return lastProfile_; }
    /* An empty name clears it. */
    void setLastProfile(const QString &name) { lastProfile_ = name; }
    bool getRememberProfile() const { return rememberProfile_; }
    void setRememberProfile(bool on) { rememberProfile_ = on; }

  private:
    QString dir_, path_;
    QString lastLogDir_, lastTestPlanDir_, lastProfile_;
    bool rememberProfile_ = false;
};

#endif
