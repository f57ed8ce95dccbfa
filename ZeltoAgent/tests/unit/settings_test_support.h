// Helpers for the settings tab's tests: a temporary home directory set as HOME for the
// length of a test, and small file helpers.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace zelto::dashboard::testing {

/// A fresh home directory, set as HOME while the object lives (the old value comes back).
class TemporaryHome {
public:
    TemporaryHome() : had_home_(qEnvironmentVariableIsSet("HOME")), old_home_(qgetenv("HOME")) {
        qputenv("HOME", dir_.path().toUtf8());
    }
    ~TemporaryHome() {
        if (had_home_) qputenv("HOME", old_home_);
        else qunsetenv("HOME");
    }
    TemporaryHome(const TemporaryHome&) = delete;
    TemporaryHome& operator=(const TemporaryHome&) = delete;

    /// The home directory.
    QString path() const { return dir_.path(); }
    /// A path under the home directory.
    QString file(const QString& relative) const { return dir_.path() + QLatin1Char('/') + relative; }

private:
    QTemporaryDir dir_;
    bool had_home_;
    QByteArray old_home_;
};

/// Writes `bytes` to `path`, creating its directory.
inline void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

/// The whole content of `path`, or an empty array when it cannot be read.
inline QByteArray read_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

/// The permission bits of `path` (as in chmod), or -1 when it does not exist.
inline int file_mode(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return -1;
    return static_cast<int>(info.st_mode & 07777);
}

/// Runs the event loop until `done` holds or `limit_ms` passed; returns whether it holds.
inline bool wait_until(const std::function<bool()>& done, int limit_ms) {
    QDeadlineTimer deadline(limit_ms);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    return true;
}

/// Runs the event loop for `ms` milliseconds.
inline void spin_for(int ms) {
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
}

}  // namespace zelto::dashboard::testing

