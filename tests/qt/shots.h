/* Screenshots of widgets for a reviewer, taken by GUI test programs.
 *
 * qt_shots::save grabs a widget at its own size into <dir>/<name>.png, where
 * <dir> is ORDANEL_SHOTS_DIR or, without it, screenshots/ in the build
 * folder.  A grab of a single colour fails: it would show the reviewer
 * nothing (no fonts, a widget never laid out).  Each program that includes
 * this header prints the folder as it starts.
 */
#ifndef QT_SHOTS_H
#define QT_SHOTS_H

#include <QDir>
#include <QImage>
#include <QString>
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
