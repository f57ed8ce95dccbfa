// ZeltoAgent: the desktop dashboard of the agent. Takes no arguments.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include "app_start.h"

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    QQmlApplicationEngine engine;
    if (!zelto::dashboard::start_dashboard(engine)) return 1;
    application.exec();
    return 0;
}
