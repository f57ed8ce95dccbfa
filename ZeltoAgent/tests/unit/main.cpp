// The dashboard's C++ tests run with a Qt application object, so that network replies,
// timers and queued signals are delivered while a test waits for them.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QGuiApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
