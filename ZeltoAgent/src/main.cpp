// ZeltoAgent: the desktop dashboard of the agent. Takes no arguments.
#include <QColor>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QUrl>
#include <QWindow>

#include "core/qml_types.h"

namespace {

// The first window gets a very light grey-blue backdrop, seen wherever the views paint nothing, on a
// surface with an alpha channel so that the window is not opaque. The surface format only takes
// effect before the window is first shown, which is why Main.qml leaves showing it to us.
void style_first_window() {
    const QWindowList windows = QGuiApplication::topLevelWindows();
    if (windows.isEmpty()) return;
    QWindow* window = windows.first();
    QSurfaceFormat format = window->requestedFormat();
    format.setAlphaBufferSize(8);
    window->setFormat(format);
    if (auto* quick_window = qobject_cast<QQuickWindow*>(window))
        quick_window->setColor(QColor::fromRgbF(0.96f, 0.96f, 0.97f, 1.0f));
}

}  // namespace

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    zelto::dashboard::register_qml_types();
    QQmlApplicationEngine engine;
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;
    style_first_window();
    for (QObject* root : engine.rootObjects())
        if (auto* window = qobject_cast<QWindow*>(root)) window->show();
    application.exec();
    return 0;
}
