// dashboard_driver: the dashboard exactly as the program starts it, plus a command channel on
// standard input for the black-box tests, which use it as a user uses the window: they click
// buttons, type into fields and read what the views show. One JSON object per line in, one
// per line out ({"ok": true, "value": ...} or {"ok": false, "error": "..."}):
//   {"op": "click", "name": N}            clicks the visible item with objectName N
//   {"op": "type", "name": N, "text": T}  clicks the field N, clears it and types T
//   {"op": "paste", "name": N, "text": T} clicks the field N, selects all and pastes T
//                                         from the clipboard (Ctrl+V)
//   {"op": "get", "name": N, "prop": P}   the property P of the item N (a visible one first)
//   {"op": "window", "prop": P}           the property P of the window
//   {"op": "quit"}                        ends the program
// Only the tests build and run it; the program ZeltoAgent has no such channel.
#include <QClipboard>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QJsonObject>
#include <QJsonValue>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app_start.h"

namespace {

// The first item named `name`, searched depth first from `item`; with `visible_only` only
// among items that are shown.
QQuickItem* find_item(QQuickItem* item, const QString& name, bool visible_only) {
    if (!item || (visible_only && !item->isVisible())) return nullptr;
    if (item->objectName() == name) return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = find_item(child, name, visible_only)) return found;
    return nullptr;
}

class CommandChannel : public QObject {
public:
    explicit CommandChannel(QQuickWindow* window) : window_(window), notifier_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&notifier_, &QSocketNotifier::activated, this, &CommandChannel::read_input);
    }

private:
    void read_input() {
        char chunk[4096];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // The test went away: so does the window.
            notifier_.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        pending_.append(chunk, n);
        for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
            const QByteArray line = pending_.left(end);
            pending_.remove(0, end + 1);
            if (!line.trimmed().isEmpty()) answer(run(QJsonDocument::fromJson(line).object()));
        }
    }

    static QJsonObject failed(const QString& error) { return {{"ok", false}, {"error", error}}; }
    static QJsonObject succeeded(const QJsonValue& value = {}) { return {{"ok", true}, {"value", value}}; }

    QJsonObject run(const QJsonObject& command) {
        const QString op = command.value("op").toString();
        if (op == QLatin1String("quit")) {
            QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            return succeeded();
        }
        if (op == QLatin1String("window"))
            return succeeded(QJsonValue::fromVariant(window_->property(command.value("prop").toString().toUtf8())));
        const QString name = command.value("name").toString();
        QQuickItem* item = find_item(window_->contentItem(), name, true);
        // Reading may also look at what is hidden (whether it is shown is a property too).
        if (!item && op == QLatin1String("get")) item = find_item(window_->contentItem(), name, false);
        if (!item) return failed(QStringLiteral("no visible item named %1").arg(name));
        if (op == QLatin1String("get"))
            return succeeded(QJsonValue::fromVariant(item->property(command.value("prop").toString().toUtf8())));
        if (!item->isEnabled()) return failed(QStringLiteral("%1 is not enabled").arg(name));
        const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
        if (op == QLatin1String("click")) {
            QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre);
            return succeeded();
        }
        if (op == QLatin1String("type")) {
            QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre);
            QTest::keySequence(window_, QKeySequence::SelectAll);
            QTest::keyClick(window_, Qt::Key_Backspace);
            type_text(command.value("text").toString());
            return succeeded();
        }
        if (op == QLatin1String("paste")) {
            QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre);
            QTest::keySequence(window_, QKeySequence::SelectAll);
            QGuiApplication::clipboard()->setText(command.value("text").toString());
            QTest::keySequence(window_, QKeySequence::Paste);
            return succeeded();
        }
        return failed(QStringLiteral("unknown op %1").arg(op));
    }

    // One key press and release per character, carrying the character as its text.
    void type_text(const QString& text) {
        for (const QChar c : text) {
            const int key = c.unicode() < 0x80 ? c.toUpper().unicode() : int(Qt::Key_unknown);
            QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(c));
            QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(window_, &press);
            QCoreApplication::sendEvent(window_, &release);
        }
    }

    static void answer(const QJsonObject& reply) {
        const QByteArray text = QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n';
        std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
        std::fflush(stdout);
    }

    QQuickWindow* window_;
    QSocketNotifier notifier_;
    QByteArray pending_;
};

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    QQuickWindow* window = zelto::dashboard::start_dashboard(engine);
    if (!window) return 1;
    CommandChannel channel(window);
    std::fputs("{\"ready\":true}\n", stdout);
    std::fflush(stdout);
    application.exec();
    return 0;
}
