/* Screenshots of widgets for a reviewer, taken by GUI test programs.
 *
 * qt_shots::save grabs a widget at its own size into <dir>/<name>.png, where
 * <dir> is ORDANEL_SHOTS_DIR or, without it, screenshots/ in the build
 * folder.  A grab of a single colour fails: it would show the reviewer
 * nothing (no fonts, a widget never laid out).  Each program that includes
 * this header prints the folder as it starts.
 *
 * qt_shots::save_screen takes the picture from the X server instead (with
 * ImageMagick's import), as an operator sees the window: its frame and title
 * from the window manager included.  It waits until the server shows what
 * the widget last painted.  Without an X server it falls back to save.
 */
#ifndef QT_SHOTS_H
#define QT_SHOTS_H

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QString>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace qt_shots {

inline QString dir() {
    const char *env = std::getenv("ORDANEL_SHOTS_DIR");
    return env && *env ? QString::fromLocal8Bit(env) : QStringLiteral(QT_SHOTS_DEFAULT_DIR);
}

inline bool single_colour(const QImage &img) {
    const QRgb first = img.pixel(0, 0);
    for (int y = 0; y < img.height(); y++)
        for (int x = 0; x < img.width(); x++)
            if (img.pixel(x, y) != first)
                return false;
    return true;
}

/* EXPECT_TRUE(qt_shots::save(widget, "name")). */
inline ::testing::AssertionResult save(QWidget *w, const QString &name) {
    const std::string n = name.toStdString();
    if (!w)
        return ::testing::AssertionFailure() << n << ": no widget to grab";
    const QImage img = w->grab().toImage();
    if (img.isNull())
        return ::testing::AssertionFailure() << n << ": the grab is empty";
    if (single_colour(img))
        return ::testing::AssertionFailure()
               << n << ": the grab (" << img.width() << "x" << img.height() << ") holds a single colour";
    const QString folder = dir();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!QDir().mkpath(folder) || !img.save(path, "PNG"))
        return ::testing::AssertionFailure() << n << ": cannot write " << path.toStdString();
    return ::testing::AssertionSuccess();
}

/* What a tool prints, or empty when it fails. */
inline QString tool_output(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

/* Where the X server has the window's client area, and the window manager's
 * frame around it.  Read from the server (xwininfo, xprop), not from Qt: Qt's
 * idea of a window's position can lag behind the window manager's (after a
 * switch to full screen it may keep the position it asked for first). */
inline bool x_geometry(QWidget *w, QRect *client, QMargins *frame) {
    const QString id = QString::number(w->winId());
    int x = 0, y = 0, width = 0, height = 0;
    for (const QString &raw :
         tool_output(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        const int v = line.section(QLatin1Char(':'), 1).trimmed().toInt();
        if (line.startsWith(QLatin1String("Absolute upper-left X:")))
            x = v;
        else if (line.startsWith(QLatin1String("Absolute upper-left Y:")))
            y = v;
        else if (line.startsWith(QLatin1String("Width:")))
            width = v;
        else if (line.startsWith(QLatin1String("Height:")))
            height = v;
    }
    if (width <= 0 || height <= 0)
        return false;
    *client = QRect(x, y, width, height);
    /* "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom" */
    const QStringList e = tool_output(QStringLiteral("xprop"),
                                      {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")})
                              .section(QLatin1Char('='), 1)
                              .split(QLatin1Char(','));
    *frame = e.size() == 4 ? QMargins(e[0].trimmed().toInt(), e[2].trimmed().toInt(), e[1].trimmed().toInt(),
                                      e[3].trimmed().toInt())
                           : QMargins();
    return true;
}

/* EXPECT_TRUE(qt_shots::save_screen(window, "name")): w is a top-level window. */
inline ::testing::AssertionResult save_screen(QWidget *w, const QString &name) {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return save(w, name);
    const std::string n = name.toStdString();
    /* The server shows the window's client area as the widget renders it
     * once Qt has flushed the last paint: wait for that, not for a time. */
    QRect client;
    QMargins frame_extents;
    QImage want, seen;
    const bool settled = QTest::qWaitFor(
        [&] {
            if (!x_geometry(w, &client, &frame_extents))
                return false;
            want = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
            seen = w->screen()
                       ->grabWindow(0, client.x(), client.y(), client.width(), client.height())
                       .toImage()
                       .convertToFormat(QImage::Format_RGB32);
            return want.size() == seen.size() && want == seen;
        },
        10000);
    if (!settled) {
        int differ = 0;
        if (want.size() == seen.size())
            for (int y = 0; y < want.height(); y++)
                for (int x = 0; x < want.width(); x++)
                    differ += want.pixel(x, y) != seen.pixel(x, y);
        return ::testing::AssertionFailure()
               << n << ": the X server never showed the window as painted (" << differ << " pixels differ, "
               << want.width() << "x" << want.height() << " painted, " << seen.width() << "x" << seen.height()
               << " shown)";
    }
    const QString folder = dir();
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    if (!QDir().mkpath(folder))
        return ::testing::AssertionFailure() << n << ": cannot create " << folder.toStdString();
    const QRect frame = client.marginsAdded(frame_extents);
    QProcess import;
    import.start(
        QStringLiteral("import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("-crop"),
         QStringLiteral("%1x%2+%3+%4").arg(frame.width()).arg(frame.height()).arg(frame.x()).arg(frame.y()),
         QStringLiteral("+repage"), path});
    if (!import.waitForFinished(60000) || import.exitStatus() != QProcess::NormalExit ||
        import.exitCode() != 0)
        return ::testing::AssertionFailure()
               << n << ": import failed: " << import.readAllStandardError().toStdString();
    const QImage img(path);
    if (img.isNull())
        return ::testing::AssertionFailure() << n << ": cannot read " << path.toStdString();
    if (single_colour(img))
        return ::testing::AssertionFailure() << n << ": the screenshot (" << img.width() << "x"
                                             << img.height() << ") holds a single colour";
    return ::testing::AssertionSuccess();
}

class Announce : public ::testing::Environment {
  public:
    void SetUp() override {
        std::printf("screenshots: %s\n", dir().toLocal8Bit().constData());
        std::fflush(stdout);
    }
};

inline ::testing::Environment *const announce = ::testing::AddGlobalTestEnvironment(new Announce);

} // namespace qt_shots

#endif
