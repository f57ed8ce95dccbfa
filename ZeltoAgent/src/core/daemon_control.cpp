#include "core/daemon_control.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/config_location.h"

namespace zelto::dashboard {
namespace {

constexpr int kCheckAfterStartMs = 2000;
constexpr int kCheckAfterStopMs = 1000;
// A status check or stop that hangs must not freeze the window for good.
constexpr int kCommandLimitMs = 30000;
// The start reason is one short line in the settings tab.
constexpr qsizetype kReasonLength = 240;
// Only so much of the end of backend.log is read for it.
constexpr qint64 kLogTail = 16 * 1024;

QString log_directory() { return home_directory() + QStringLiteral("/.veldcrest/logs"); }

QString log_file() { return log_directory() + QStringLiteral("/backend.log"); }

// Creates `directory` owner-only when it is missing; an existing directory keeps its mode.
// Gives the failure's description, or nothing.
QString make_private_directory(const QString& directory) {
    const QByteArray path = QFile::encodeName(directory);
    if (::mkdir(path.constData(), 0700) == 0) return {};
    const int error = errno;
    struct stat info {};
    if (error == EEXIST && ::stat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode)) return {};
    return QStringLiteral("Cannot create %1: %2")
        .arg(directory, QString::fromStdString(std::generic_category().message(error == EEXIST ? ENOTDIR : error)));
}

QByteArray log_tail() {
    QFile log(log_file());
    if (!log.open(QIODevice::ReadOnly)) return {};
    const qint64 size = log.size();
    if (size > kLogTail) log.seek(size - kLogTail);
    return log.read(kLogTail);
}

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

QString last_log_line(const QByteArray& text) {
    static const QRegularExpression colour(QStringLiteral("\x1b\\[[0-9;?]*[ -/]*[@-~]"));
    static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f]"));
    const QList<QByteArray> lines = text.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        QString line = QString::fromUtf8(*it);
        line.remove(colour);
        line.replace(control, QStringLiteral(" "));
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (line.size() > kReasonLength) line = line.left(kReasonLength - 1) + QStringLiteral("…");
        return line;
    }
    return {};
}

DaemonControl::DaemonControl(QObject* parent) : DaemonControl(QCoreApplication::applicationDirPath(), parent) {}

DaemonControl::DaemonControl(QString daemon_directory, QObject* parent)
    : QObject(parent), daemon_directory_(std::move(daemon_directory)) {}

QString DaemonControl::workingDirectory() const {
    return QFileInfo(user_config_file()).isFile() ? user_config_directory() : daemon_directory_;
}

void DaemonControl::checkAgentStatus() {
    // The process name, not the command line: an editor of a file named like the daemon, a
    // shell or a folder of that name is not the daemon.
    const bool running =
        run_and_wait(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("pgrep -x zelto-agent")}) == 0;
    if (running == running_) return;
    running_ = running;
    emit isAgentRunningChanged();
}

void DaemonControl::startAgent() {
    // One daemon is enough: a second would fight the first over the port and the token.
    checkAgentStatus();
    if (running_) {
        set_start_message({});
        return;
    }
    const QString failure = launch_daemon();
    set_start_message(failure);
    if (!failure.isEmpty()) return;
    QTimer::singleShot(kCheckAfterStartMs, this, &DaemonControl::check_after_start);
}

void DaemonControl::check_after_start() {
    checkAgentStatus();
    if (running_) return set_start_message({});
    const QString line = last_log_line(log_tail());
    set_start_message(line.isEmpty() ? QStringLiteral("The agent ended at once without a message (see %1)").arg(log_file())
                                     : QStringLiteral("The agent ended at once: ") + line);
}

void DaemonControl::stopAgent() {
    // pkill's status (1 when nothing matched) tells nothing the check afterwards does not.
    // Only the user's own daemon: another user's processes are none of this dashboard's.
    run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-x"), QStringLiteral("-u"),
                                                    QString::number(::getuid()), QStringLiteral("zelto-agent")});
    set_start_message({});
    QTimer::singleShot(kCheckAfterStopMs, this, &DaemonControl::checkAgentStatus);
}

void DaemonControl::set_start_message(const QString& message) {
    if (message == start_message_) return;
    start_message_ = message;
    emit startMessageChanged();
}

QString DaemonControl::launch_daemon() {
    for (const QString& directory : {home_directory() + QStringLiteral("/.veldcrest"), log_directory()})
        if (QString failure = make_private_directory(directory); !failure.isEmpty()) return failure;
    // Truncate once here; both streams then append to the one file, so neither overwrites the
    // other's lines.
    {
        QFile log(log_file());
        if (!log.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QStringLiteral("Cannot open %1: %2").arg(log_file(), log.errorString());
    }
    const QString program = daemon_directory_ + QStringLiteral("/zelto-agent");
    QProcess daemon;
    daemon.setProgram(program);
    daemon.setArguments({});
    daemon.setWorkingDirectory(workingDirectory());
    daemon.setStandardInputFile(QProcess::nullDevice());
    daemon.setStandardOutputFile(log_file(), QIODevice::Append);
    daemon.setStandardErrorFile(log_file(), QIODevice::Append);
    // Detached: an intermediate process that exits at once, so the daemon is never left as a
    // zombie of the dashboard and keeps running when the dashboard quits.
    if (!daemon.startDetached()) return QStringLiteral("Cannot start %1: %2").arg(program, daemon.errorString());
    return {};
}

}  // namespace zelto::dashboard
