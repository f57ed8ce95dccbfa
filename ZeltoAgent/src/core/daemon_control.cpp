#include "core/daemon_control.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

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

// The name of a user other than this one whose daemon runs; empty when there is none.
QString other_users_daemon() {
    QByteArray pids;
    if (run_and_read(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("pgrep -x zelto-agent")}, pids) != 0)
        return {};
    for (const QByteArray& pid : pids.split('\n')) {
        bool number = false;
        pid.trimmed().toLongLong(&number);
        if (!number) continue;
        QByteArray owner;
        if (run_and_read(QStringLiteral("/bin/ps"), {QStringLiteral("-o"), QStringLiteral("uid="), QStringLiteral("-p"),
                                                     QString::fromLatin1(pid.trimmed())},
                         owner) != 0)
            continue;
        bool valid = false;
        const uint uid = owner.trimmed().toUInt(&valid);
        if (!valid || uid == ::getuid()) continue;
        std::array<char, 4096> buffer{};
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
            return QString::fromLocal8Bit(found->pw_name);
        return QStringLiteral("user %1").arg(uid);
    }
    return {};
}

QByteArray log_tail() {
    QFile log(log_file());
    if (!log.open(QIODevice::ReadOnly)) return {};
    const qint64 size = log.size();
    if (size > kLogTail) log.seek(size - kLogTail);
    return log.read(kLogTail);
}

}  // namespace

namespace {

int run(const QString& program, const QStringList& arguments, QByteArray* output) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!output) process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    if (!process.waitForStarted(kCommandLimitMs)) return -1;
    if (!process.waitForFinished(kCommandLimitMs)) {
        process.kill();
        process.waitForFinished(kCommandLimitMs);
        return -1;
    }
    if (output) *output = process.readAllStandardOutput();
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

// The launch line: bash runs the daemon and, once it has ended, appends how it ended to
// the log (its standard error), so that a daemon that ends at once has a reason to show.
constexpr const char* kLaunchScript =
    "\"$0\"; status=$?; "
    "if [ $status -gt 128 ]; then echo \"The agent was ended by signal $((status - 128))\" >&2; "
    "else echo \"The agent exited with status $status\" >&2; fi";

// Lines of the daemon's own errors: its log's ERROR level and main's "Fatal error: ...".
bool is_error_line(const QString& line) {
    static const QRegularExpression error(QStringLiteral("(^|\\s)(ERROR|FATAL)\\s|^Fatal error:"));
    return error.match(line).hasMatch();
}

bool is_exit_line(const QString& line) {
    return line.startsWith(QLatin1String("The agent exited with status ")) ||
           line.startsWith(QLatin1String("The agent was ended by signal "));
}

}  // namespace

int run_and_wait(const QString& program, const QStringList& arguments) { return run(program, arguments, nullptr); }

int run_and_read(const QString& program, const QStringList& arguments, QByteArray& output) {
    return run(program, arguments, &output);
}

QString end_reason(const QByteArray& text) {
    QString exit_line;
    const QList<QByteArray> lines = text.split('\n');
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = last_log_line(*it);
        if (line.isEmpty()) continue;
        if (is_error_line(line)) return line;
        if (exit_line.isEmpty() && is_exit_line(line)) exit_line = line;
    }
    return exit_line;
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
    const QString uid = QString::number(::getuid());
    const bool running =
        run_and_wait(QStringLiteral("/bin/bash"), {QStringLiteral("-c"), QStringLiteral("pgrep -x -u %1 zelto-agent").arg(uid)}) == 0;
    const QString other = running ? QString() : other_users_daemon();
    if (running == running_ && other == other_user_) return;
    running_ = running;
    other_user_ = other;
    emit isAgentRunningChanged();
}

void DaemonControl::startAgent() {
    ++generation_;
    // One daemon is enough: a second would fight the first over the port and the token.
    checkAgentStatus();
    if (running_) {
        set_start_message({});
        return;
    }
    if (!other_user_.isEmpty()) {
        set_start_message(QStringLiteral("Not started: an agent is already running as another user (%1). That user or "
                                         "an administrator has to stop it first.")
                              .arg(other_user_));
        return;
    }
    const QString failure = launch_daemon();
    set_start_message(failure);
    if (!failure.isEmpty()) return;
    const unsigned start = generation_;
    QTimer::singleShot(kCheckAfterStartMs, this, [this, start] { check_after_start(start); });
}

void DaemonControl::check_after_start(unsigned start) {
    // A stop or another start since: the daemon's end, if it ended, was asked for.
    if (start != generation_) return;
    checkAgentStatus();
    if (running_) return set_start_message({});
    const QString reason = end_reason(log_tail());
    set_start_message(reason.isEmpty() ? QStringLiteral("The agent ended at once without a message (see %1)").arg(log_file())
                                       : QStringLiteral("The agent ended at once: ") + reason);
}

void DaemonControl::stopAgent() {
    ++generation_;
    set_start_message({});
    if (!running_ && !other_user_.isEmpty()) {
        checkAgentStatus();
        if (!running_ && !other_user_.isEmpty()) {
            set_start_message(
                QStringLiteral("Not stopped: the running agent belongs to another user (%1).").arg(other_user_));
            return;
        }
    }
    // pkill's status (1 when nothing matched) tells nothing the check afterwards does not.
    // Only the user's own daemon: another user's processes are none of this dashboard's.
    run_and_wait(QStringLiteral("/usr/bin/pkill"), {QStringLiteral("-x"), QStringLiteral("-u"),
                                                    QString::number(::getuid()), QStringLiteral("zelto-agent")});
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
    if (!QFileInfo(program).isExecutable())
        return QStringLiteral("Cannot start %1: %2")
            .arg(program, QFileInfo::exists(program) ? QStringLiteral("Permission denied")
                                                     : QStringLiteral("No such file or directory"));
    QProcess daemon;
    daemon.setProgram(QStringLiteral("/bin/bash"));
    // The program is bash's $0: no text of the path is read as shell code.
    daemon.setArguments({QStringLiteral("-c"), QString::fromLatin1(kLaunchScript), program});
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
