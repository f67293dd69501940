/* What the tester's window tests share: one QApplication for the program
 * (Fusion style, as the tester runs; on the X server tests/support/xsession
 * starts, or offscreen) with a configuration folder of its own
 * (XDG_CONFIG_HOME, so profiles and settings never touch the user's), a
 * fixture that opens the main window with options and finds its widgets by
 * object name, and pictures of a window as the X server shows it. */
#ifndef ORDANELTESTER_WINDOW_FIXTURE_H
#define ORDANELTESTER_WINDOW_FIXTURE_H

#include "ordanel_tester.h"
#include "prompter.h"

#include <q_test_keys.h>
#include <shots.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QImage>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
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

/* Whether a key/value dump (the request and response logs) holds the line
 * "key = value", whatever the padding. */
inline bool hasLine(const std::string &text, const std::string &key, const std::string &value) {
    const QRegularExpression line(QStringLiteral("^%1 *= %2$")
                                      .arg(QRegularExpression::escape(QString::fromStdString(key)),
                                           QRegularExpression::escape(QString::fromStdString(value))),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromStdString(text)).hasMatch();
}

/* A picture of a shown window as the operator sees it: read back from the X
 * server, with the frame and title bar the window manager drew, into the
 * screenshots folder (qt_shots::dir) as <name>.png.  The window is painted
 * and its paint sent before each read (one connection to the server, so in
 * order); the picture is taken once the frame reads the same twice in a row
 * (drawn), whatever the window's own page animates (a busy bar).  Without an
 * X server (offscreen) the window's own rendering is saved. */
inline ::testing::AssertionResult screenShot(QWidget *w, const QString &name) {
    const std::string n = name.toStdString();
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return qt_shots::save(w, name);
    if (!w || !w->isVisible() || !QTest::qWaitForWindowExposed(w))
        return ::testing::AssertionFailure() << n << ": the window is not on the screen";
    // Qt learns the frame once the window manager has put one around the
    // window (none without a window manager: xsession --no-wm).
    const bool framed = QTest::qWaitFor([&] { return w->frameGeometry() != w->geometry(); }, 5000);
    QImage img, lastTop;
    const bool settled = QTest::qWaitFor(
        [&] {
            w->repaint();
            const QRect frame = w->frameGeometry();
            img = w->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
            if (img.isNull() || qt_shots::single_colour(img))
                return false;
            if (!framed)
                return true;
            const QImage top = img.copy(0, 0, img.width(), w->geometry().y() - frame.y());
            const bool same = top == lastTop;
            lastTop = top;
            return same;
        },
        20000);
    if (!settled)
        return ::testing::AssertionFailure() << n << ": the window and its frame were not drawn";
    const QString folder = qt_shots::dir();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!QDir().mkpath(folder) || !img.save(path, "PNG"))
        return ::testing::AssertionFailure() << n << ": cannot write " << path.toStdString();
    return ::testing::AssertionSuccess();
}

/* Answers the program's dialogs in place of the operator.  Each dialog is
 * recorded as "title: text" (a message box's text, an item dialog's label);
 * answer() decides its result (by default a dialog is cancelled, a box
 * OK'd) and may fill the real dialog in or grab it first. */
class ScriptedPrompter : public Prompter {
  public:
    std::function<int(QDialog &)> answer;
    QStringList shown;
    QList<QUrl> opened;

    int exec(QDialog &dialog) override {
        QString text;
        if (auto *box = qobject_cast<QMessageBox *>(&dialog))
            text = box->text();
        else if (auto *items = qobject_cast<QInputDialog *>(&dialog))
            text = items->labelText();
        shown << dialog.windowTitle() + QStringLiteral(": ") + text;
        if (answer)
            return answer(dialog);
        return qobject_cast<QMessageBox *>(&dialog) ? int(QMessageBox::Ok) : int(QDialog::Rejected);
    }
    void openUrl(const QUrl &url) override { opened << url; }

    /* Context menus: the entry whose path ("Set Status/Pass") is
     * menuChoice, if enabled, else none; each menu's entries are kept as
     * paths, "-" for a separator and " (off)" after a disabled entry. */
    QString menuChoice;
    QStringList menuEntries;
    QAction *popup(QMenu &menu, const QPoint &) override {
        menuEntries.clear();
        QAction *chosen = nullptr;
        collect(menu, QString(), chosen);
        return chosen;
    }

  private:
    void collect(QMenu &menu, const QString &prefix, QAction *&chosen) {
        for (QAction *a : menu.actions()) {
            const QString path = prefix + (a->isSeparator() ? QStringLiteral("-") : a->text());
            menuEntries << path + (a->isEnabled() ? QString() : QStringLiteral(" (off)"));
            if (a->menu())
                collect(*a->menu(), path + QLatin1Char('/'), chosen);
            else if (path == menuChoice && a->isEnabled())
                chosen = a;
        }
    }
};

/* An answer that picks item in an item dialog. */
inline int chooseItem(QDialog &dialog, const QString &item) {
    auto *d = qobject_cast<QInputDialog *>(&dialog);
    if (!d)
        return QDialog::Rejected;
    d->setTextValue(item);
    return QDialog::Accepted;
}

class WindowTest : public ::testing::Test {
  protected:
    /* The window as the command line sets it up; without a --cert, with the
     * certificate every test service holds (q_test_keys.h). */
    OrdanelTester &open(TesterOptions options = {}) {
        if (!options.contains(QStringLiteral("cert")))
            options.insert(QStringLiteral("cert"), QString::fromStdString(q_test_keys_file("cert.pem")));
        window_ = std::make_unique<OrdanelTester>(std::move(options));
        return *window_;
    }
    /* The window's object of that name and class (a failure when missing). */
    template <typename W> W *get(const char *name) {
        W *w = window_->findChild<W *>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }

    void SetUp() override { setPrompter(&prompter_); }
    void TearDown() override {
        window_.reset();
        setPrompter(nullptr);
    }

    ScriptedPrompter prompter_;
    std::unique_ptr<OrdanelTester> window_;
};

} // namespace window_fixture

#endif
