// Runs the views' tests (tst_*.qml) with the dashboard's C++ types registered, as the program has them.
#include <QtQuickTest/quicktest.h>

#include <QObject>
#include <QQmlEngine>

#include "core/qml_types.h"

class Setup : public QObject {
    Q_OBJECT
public slots:
    void qmlEngineAvailable(QQmlEngine*) { zelto::dashboard::register_qml_types(); }
};

QUICK_TEST_MAIN_WITH_SETUP(dashboard_views, Setup)

#include "main.moc"
