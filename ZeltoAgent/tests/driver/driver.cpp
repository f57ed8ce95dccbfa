// dashboard_driver: the dashboard exactly as the program starts it, plus a command channel on
// standard input for the black-box tests, which use it as a user uses the window: they click
// buttons, type into fields and read what the views show. One JSON object per line in, one
// per line out ({"ok": true, "value": ...} or {"ok": false, "error": "..."}):
//   {"op": "click", "name": N}            clicks the visible item with objectName N
//   {"op": "type", "name": N, "text": T}  clicks the field N, clears it and types T
//   {"op": "paste", "name": N, "text": T} clicks the field N, selects all and pastes T
//                                         from the clipboard (Ctrl+V)
//   {"op": "get", "name": N, "prop": P}   the property P of the item N (a visible one first,
//                                         else any object of the views named N)
//   {"op": "geometry", "name": N}         where the visible item N lies in the window:
//                                         {"x", "y", "width", "height"}
//   {"op": "choose", "name": N, "file": F}  in the open file panel N (opened by a click
//                                         before), chooses the file F and confirms it, as
//                                         the panel's Import button does
//   {"op": "window", "prop": P}           the property P of the window
//   {"op": "quit"}                        ends the program
// Only the tests build and run it; the program ZeltoAgent has no such channel.
#include <QClipboard>
#include <QFileInfo>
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
#include <QUrl>

#include <unistd.h>

#include <algorithm>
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
        if (op == QLatin1String("choose")) return choose(name, command.value("file").toString());
        QQuickItem* item = find_item(window_->contentItem(), name, true);
        // Reading may also look at what is hidden (whether it is shown is a property too),
        // and at the objects that are no items (the file panel).
        if (!item && op == QLatin1String("get")) item = find_item(window_->contentItem(), name, false);
        if (op == QLatin1String("get")) {
            QObject* object = item ? item : window_->findChild<QObject*>(name);
            if (!object) return failed(QStringLiteral("no item or object named %1").arg(name));
            return succeeded(QJsonValue::fromVariant(object->property(command.value("prop").toString().toUtf8())));
        }
        if (!item) return failed(QStringLiteral("no visible item named %1").arg(name));
        if (op == QLatin1String("geometry")) {
            const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            return succeeded(QJsonObject{{"x", rect.x()}, {"y", rect.y()}, {"width", rect.width()}, {"height", rect.height()}});
        }
        if (!item->isEnabled()) return failed(QStringLiteral("%1 is not enabled").arg(name));
        scroll_into_view(item);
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

    // As a user scrolls to what lies beyond the window's edge before clicking it: every
    // scrolling page that holds the item is moved just enough to show it whole, if it can.
    void scroll_into_view(QQuickItem* item) {
        for (QQuickItem* page = item->parentItem(); page; page = page->parentItem()) {
            if (!page->inherits("QQuickFlickable")) continue;
            QQuickItem* content = page->property("contentItem").value<QQuickItem*>();
            if (!content) continue;
            const QRectF rect = item->mapRectToItem(content, QRectF(0, 0, item->width(), item->height()));
            const qreal top = page->property("contentY").toReal();
            const qreal height = page->height();
            const qreal most = std::max<qreal>(0, page->property("contentHeight").toReal() - height);
            qreal wanted = top;
            if (rect.bottom() > top + height) wanted = rect.bottom() - height;
            if (rect.top() < wanted) wanted = rect.top();
            page->setProperty("contentY", std::clamp<qreal>(wanted, 0, most));
        }
        QCoreApplication::processEvents();
    }

    // The panel (FileDialog) is no item of the window; its window-drawn form is. As a user
    // does: go to the file's folder, pick the file, press the confirm button (the panel's
    // accept label) with the mouse.
    QJsonObject choose(const QString& name, const QString& file) {
        QObject* panel = window_->findChild<QObject*>(name);
        if (!panel) return failed(QStringLiteral("no file panel named %1").arg(name));
        if (!panel->property("visible").toBool()) return failed(QStringLiteral("the panel %1 is not open").arg(name));
        QObject* impl = nullptr;
        for (QObject* object : window_->findChildren<QObject*>())
            if (object->inherits("QQuickFileDialogImpl") && object->property("visible").toBool()) impl = object;
        if (!impl) return failed(QStringLiteral("the panel %1 shows no file list").arg(name));
        const QUrl url = QUrl::fromLocalFile(file);
        impl->setProperty("currentFolder", QUrl::fromLocalFile(QFileInfo(file).absolutePath()));
        QCoreApplication::processEvents();
        if (!impl->setProperty("selectedFile", url) || impl->property("selectedFile").toUrl() != url)
            return failed(QStringLiteral("%1 did not take the file %2").arg(name, file));
        const QString label = panel->property("acceptLabel").toString();
        for (QObject* object : impl->findChildren<QObject*>()) {
            auto* button = qobject_cast<QQuickItem*>(object);
            if (!button || !object->inherits("QQuickAbstractButton") || object->property("text").toString() != label)
                continue;
            if (!button->isVisible() || !button->isEnabled()) return failed(QStringLiteral("%1 cannot be pressed").arg(label));
            const QPoint centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint();
            QTest::mouseClick(window_, Qt::LeftButton, Qt::NoModifier, centre);
            return succeeded();
        }
        return failed(QStringLiteral("the panel %1 has no button %2").arg(name, label));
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
