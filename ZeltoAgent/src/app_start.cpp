#include "app_start.h"

#include <QColor>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSurfaceFormat>
#include <QUrl>
#include <QWindow>

#include "core/qml_types.h"

namespace zelto::dashboard {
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

QQuickWindow* start_dashboard(QQmlApplicationEngine& engine) {
    register_qml_types();
    engine.load(QUrl(QStringLiteral("qrc:/qml/Main.qml")));
    if (engine.rootObjects().isEmpty()) return nullptr;
    style_first_window();
    QQuickWindow* first = nullptr;
    for (QObject* root : engine.rootObjects()) {
        auto* window = qobject_cast<QWindow*>(root);
        if (!window) continue;
        window->show();
        if (!first) first = qobject_cast<QQuickWindow*>(window);
    }
    return first;
}

}  // namespace zelto::dashboard
