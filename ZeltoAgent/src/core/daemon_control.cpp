#include "core/daemon_control.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTimer>

#include "core/config_location.h"

namespace zelto::dashboard {
namespace {

constexpr int kCheckAfterStartMs = 2000;
constexpr int kCheckAfterStopMs = 1000;
// A status check or stop that hangs must not freeze the window for good.
constexpr int kCommandLimitMs = 30000;

}  // namespace

int run_and_wait(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kCommandLimitMs)) return -1;
    if (!process.waitForFinished(kCommandLimitMs)) {
        process.kill();
        process.waitForFinished(kCommandLimitMs);
        return -1;
    }
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

DaemonControl::DaemonControl(QObject* parent) : DaemonControl(QCoreApplication::applicationDirPath(), parent) {}

DaemonControl::DaemonControl(QString daemon_directory, QObject* parent)
    : QObject(parent), daemon_directory_(std::move(daemon_directory)) {}

void DaemonControl::checkAgentStatus() {
    const bool running =
        run_and_wait(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("pgrep -f zelto-agent")}) == 0;
    if (running == running_) return;
    running_ = running;
    emit isAgentRunningChanged();
}

void DaemonControl::startAgent() {
    launch_daemon();
    QTimer::singleShot(kCheckAfterStartMs, this, &DaemonControl::checkAgentStatus);
}

void DaemonControl::stopAgent() {
    // pkill's status (1 when nothing matched) tells nothing the check afterwards does not.
    run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-f"), QStringLiteral("zelto-agent")});
    QTimer::singleShot(kCheckAfterStopMs, this, &DaemonControl::checkAgentStatus);
}

void DaemonControl::launch_daemon() {
    const QString log_path = home_directory() + QStringLiteral("/.veldcrest/logs/backend.log");
    // Truncate once here; both streams then append to the one file, so neither overwrites the
    // other's lines. A log that cannot be opened (no .veldcrest/logs) means no daemon.
    {
        QFile log(log_path);
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    }
    QProcess daemon;
    daemon.setProgram(daemon_directory_ + QStringLiteral("/zelto-agent"));
    daemon.setArguments({});
    daemon.setWorkingDirectory(daemon_directory_);
    daemon.setStandardInputFile(QProcess::nullDevice());
    daemon.setStandardOutputFile(log_path, QIODevice::Append);
    daemon.setStandardErrorFile(log_path, QIODevice::Append);
    // Detached: an intermediate process that exits at once, so the daemon is never left as a
    // zombie of the dashboard and keeps running when the dashboard quits.
    daemon.startDetached();
}

}  // namespace zelto::dashboard
