/* The autopilot: a test bed that drives the real operator dialog.
 *
 * Started when ORDANEL_GUI_AUTOPILOT names a JSON script at o_gui_init:
 *
 *   {"keyed": [[{"type": {"cardNumEdit": "4111111111111111", "expDateEdit": "1230"}},
 *               {"press": "ok"}]],
 *    "swipe": [[{"wait_ms": 100}, {"type": {"cardEntryEdit": "%B4111...?"}}]],
 *    "phone": [[{"type": {"phoneEdit": "(555) 123-4567"}}, {"press": "return"}]],
 *    "shots": true}
 *
 * Each time a page of a kind (status, swipe, keyed, phone) comes up, the
 * next list of that kind's queue plays on it, one step after the other:
 * "type" sends the text as key presses to the widgets named (object names
 * of the form), "press" clicks OK or Cancel or sends Return to the field
 * with the focus, "wait_ms" waits.  A page change stops the steps left.  A
 * kind whose queue is empty is left to the operator.
 *
 * Each page seen is saved as <NN>-<page>.png into <script>.shots/ unless
 * "shots" is false.
 */
#include "gui/gui_autopilot.h"
#include "gui/operator_dialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace {

using json = nlohmann::json;

struct Pilot {
    QString shots_dir; /* empty: no shots */
    std::map<std::string, std::deque<json>> queues;
    int seen = 0;
    unsigned visit = 0; /* counts page changes: steps of an older page stop */
};

std::unique_ptr<Pilot> pilot; /* GUI thread only */

void send_key(QWidget *w, int key, const QString &text) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &press);
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(w, &release);
}

void type_text(QWidget *w, const QString &text) {
    w->setFocus();
    for (QChar c : text)
        send_key(w, c.toUpper().unicode(), QString(c));
}

void click(QWidget *w) {
    const QPointF at = QPointF(w->rect().center());
    const QPointF global = QPointF(w->mapToGlobal(w->rect().center()));
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &release);
}

void press(OperatorDialog &d, const std::string &what) {
    if (what == "return") {
        QWidget *w = d.focusWidget();
        send_key(w ? w : &d, Qt::Key_Return, QStringLiteral("\r"));
        return;
    }
    auto *box = d.findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
    QPushButton *b =
        box ? box->button(what == "ok" ? QDialogButtonBox::Ok : QDialogButtonBox::Cancel) : nullptr;
    if (b)
        click(b);
    else
        fprintf(stderr, "autopilot: no %s button on this page\n", what.c_str());
}

void play(QPointer<OperatorDialog> d, std::shared_ptr<json> steps, size_t at, unsigned visit) {
    for (; d && pilot && pilot->visit == visit && at < steps->size(); at++) {
        const json &step = (*steps)[at];
        if (step.contains("wait_ms")) {
            QTimer::singleShot(step["wait_ms"].get<int>(), d,
                               [d, steps, at, visit] { play(d, steps, at + 1, visit); });
            return;
        }
        if (step.contains("type")) {
            for (const auto &[field, text] : step["type"].items()) {
                auto *w = d->findChild<QWidget *>(QString::fromStdString(field));
                if (w)
                    type_text(w, QString::fromStdString(text.get<std::string>()));
                else
                    fprintf(stderr, "autopilot: no field %s\n", field.c_str());
            }
        } else if (step.contains("press")) {
            press(*d, step["press"].get<std::string>());
        }
    }
}

bool valid_step(const json &s) {
    if (!s.is_object() || s.size() != 1)
        return false;
    if (s.contains("wait_ms"))
        return s["wait_ms"].is_number_integer() && s["wait_ms"].get<int>() >= 0;
    if (s.contains("press"))
        return s["press"] == "ok" || s["press"] == "cancel" || s["press"] == "return";
    if (s.contains("type")) {
        if (!s["type"].is_object())
            return false;
        for (const auto &kv : s["type"].items())
            if (!kv.value().is_string())
                return false;
        return true;
    }
    return false;
}

} // namespace

bool gui_autopilot_start(OperatorDialog &, const char *script) {
    std::ifstream in(script);
    json doc = json::parse(in, nullptr, false);
    if (!in || doc.is_discarded() || !doc.is_object()) {
        fprintf(stderr, "autopilot: cannot read the script %s\n", script);
        return false;
    }
    auto p = std::make_unique<Pilot>();
    for (const char *kind : {"status", "swipe", "keyed", "phone"}) {
        if (!doc.contains(kind))
            continue;
        const json &q = doc[kind];
        bool ok = q.is_array();
        for (size_t i = 0; ok && i < q.size(); i++) {
            ok = q[i].is_array();
            for (size_t j = 0; ok && j < q[i].size(); j++)
                ok = valid_step(q[i][j]);
        }
        if (!ok) {
            fprintf(stderr, "autopilot: %s: \"%s\" must be a list of step lists\n", script, kind);
            return false;
        }
        p->queues[kind] = std::deque<json>(q.begin(), q.end());
    }
    if (doc.value("shots", true)) {
        p->shots_dir = QString::fromLocal8Bit(script) + QStringLiteral(".shots");
        if (!QDir().mkpath(p->shots_dir)) {
            fprintf(stderr, "autopilot: cannot create %s\n", p->shots_dir.toLocal8Bit().constData());
            return false;
        }
    }
    pilot = std::move(p);
    return true;
}

void gui_autopilot_page(OperatorDialog &d, const char *page) {
    if (!pilot)
        return;
    const unsigned visit = ++pilot->visit;
    const int n = ++pilot->seen;
    if (!pilot->shots_dir.isEmpty()) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QString path = QStringLiteral("%1/%2-%3.png")
                                 .arg(pilot->shots_dir)
                                 .arg(n, 2, 10, QLatin1Char('0'))
                                 .arg(QLatin1String(page));
        if (!d.grab().toImage().save(path))
            fprintf(stderr, "autopilot: cannot save %s\n", path.toLocal8Bit().constData());
    }
    auto it = pilot->queues.find(page);
    if (it == pilot->queues.end() || it->second.empty())
        return;
    auto steps = std::make_shared<json>(std::move(it->second.front()));
    it->second.pop_front();
    /* From the loop: a step may open a modal box or end the page. */
    QPointer<OperatorDialog> dp(&d);
    QTimer::singleShot(0, &d, [dp, steps, visit] { play(dp, steps, 0, visit); });
}

void gui_autopilot_stop() {
    pilot.reset();
}
