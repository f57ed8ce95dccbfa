// The start of the dashboard's window, shared by the program and its test driver: the QML
// types registered, the root view loaded, the first window styled and shown.
#pragma once

class QQmlApplicationEngine;
class QQuickWindow;

namespace zelto::dashboard {

/// Loads the root view into `engine`, gives the first window its backdrop and shows every
/// window. Returns the first window, or nullptr when the view could not be loaded.
QQuickWindow* start_dashboard(QQmlApplicationEngine& engine);

}  // namespace zelto::dashboard
