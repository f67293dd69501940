/* What the tester's window tests share: one QApplication for the program
 * (offscreen, Fusion style, as the tester runs) with a configuration folder
 * of its own (XDG_CONFIG_HOME, so profiles and settings never touch the
 * user's), and a fixture that opens the main window with options and finds
 * its widgets by object name. */
#ifndef ORDANELTESTER_WINDOW_FIXTURE_H
#define ORDANELTESTER_WINDOW_FIXTURE_H

#include "ordanel_tester.h"

#include <QApplication>
#include <QString>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace window_fixture {

class QtApp : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/ordaneltester_config_XXXXXX";
        if (const char *dir = mkdtemp(tmpl)) {
            configDir_ = dir;
            setenv("XDG_CONFIG_HOME", dir, 1);
        }
        static int argc = 1;
        static char name[] = "ordaneltester_test";
        static char *argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        QApplication::setStyle(QStringLiteral("Fusion"));
    }
    void TearDown() override {
        app_.reset();
        if (!configDir_.empty())
            std::system(("rm -rf '" + configDir_ + "'").c_str());
    }

  private:
    std::unique_ptr<QApplication> app_;
    std::string configDir_;
};

inline ::testing::Environment *const qt_app = ::testing::AddGlobalTestEnvironment(new QtApp);

inline std::string s(const QString &q) {
    return q.toStdString();
}

class WindowTest : public ::testing::Test {
  protected:
    OrdanelTester &open(TesterOptions options = {}) {
        window_ = std::make_unique<OrdanelTester>(std::move(options));
        return *window_;
    }
    /* The window's object of that name and class (a failure when missing). */
    template <typename W> W *get(const char *name) {
        W *w = window_->findChild<W *>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    std::unique_ptr<OrdanelTester> window_;
};

} // namespace window_fixture

#endif
