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
// A daemon that still runs this long after a stop did not stop: the next stop kills it. The
// daemon's stop may take up to 10 seconds by its own limits (the analysis of the files written
// before it, 5 s, and twice 0.5 s for the engine's last lines; the grace of the server exchange
// under way, 3 s; the queued log lines written out, 1 s); the rest of its shutdown takes well
// under a second, so a daemon still running after this wait does not follow the stop.
constexpr int kStopGraceMs = 15000;
// The launch adds the end line as soon as the daemon has ended: a check that finds the
// daemon gone looks again this often, this many times, before it goes without that line.
constexpr int kEndLineRetryMs = 200;
constexpr int kEndLineRetries = 10;
// A status check or stop that hangs must not freeze the window for good.
constexpr int kCommandLimitMs = 30000;
// The start reason is one short line in the settings tab.
constexpr qsizetype kReasonLength = 240;
// Only so much of the end of backend.log is read for it.
constexpr qint64 kLogTail = 16 * 1024;
// The daemon's configuration lines are its first lines: only so much of the start is read.
constexpr qint64 kLogHead = 64 * 1024;

constexpr QLatin1String kSkippedPrefix("Skipped config file ");
constexpr QLatin1String kDefaultsLine("Using default config (no config file found)");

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

QByteArray log_head() {
    QFile log(log_file());
    if (!log.open(QIODevice::ReadOnly)) return {};
    return log.read(kLogHead);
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

constexpr QLatin1String kSignalLine("The agent was ended by signal ");

// The lines the launch adds once the daemon has ended.
bool is_exit_line(const QString& line) {
    return line.startsWith(QLatin1String("The agent exited with status ")) || line.startsWith(kSignalLine);
}

// main's report of the error that ended the daemon; routine ERROR lines of its log are not.
bool is_fatal_line(const QString& line) { return line.startsWith(QLatin1String("Fatal error:")); }

}  // namespace

int run_and_wait(const QString& program, const QStringList& arguments) { return run(program, arguments, nullptr); }

int run_and_read(const QString& program, const QStringList& arguments, QByteArray& output) {
    return run(program, arguments, &output);
}

QString end_reason(const QByteArray& text) {
    const QList<QByteArray> lines = text.split('\n');
    QString exit_line;
    auto before_exit = lines.crbegin();
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (QString line = last_log_line(*it); is_exit_line(line)) {
            exit_line = std::move(line);
            before_exit = std::next(it);
            break;
        }
    }
    // A signal came from outside: whatever the daemon wrote before it is not why it ended.
    if (exit_line.startsWith(kSignalLine)) return exit_line;
    for (auto it = before_exit; it != lines.crend(); ++it) {
        const QString line = last_log_line(*it);
        if (!is_fatal_line(line)) continue;
        return exit_line.isEmpty() ? line : QStringLiteral("%1 (%2)").arg(line, exit_line);
    }
    return exit_line;
}

bool has_end_line(const QByteArray& text) {
    for (const QByteArray& line : text.split('\n'))
        if (is_exit_line(last_log_line(line))) return true;
    return false;
}

ConfigOutcome config_outcome(const QByteArray& text) {
    ConfigOutcome outcome;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = last_log_line(raw);
        if (line.startsWith(kSkippedPrefix)) outcome.skipped.append(line);
        else if (line == kDefaultsLine) outcome.on_defaults = true;
    }
    return outcome;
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
    // backend.log is the output of the daemon started here until the launch adds its end
    // line; a daemon started some other way while an ended one's log lies there is not
    // judged by that log.
    ConfigOutcome outcome;
    if (running && !has_end_line(log_tail())) outcome = config_outcome(log_head());
    QString problem;
    if (outcome.on_defaults)
        problem = outcome.skipped.isEmpty() ? QStringLiteral("It found no config file in the places listed under Config File Locations.")
                                            : outcome.skipped.join(QLatin1Char('\n'));
    if (!running && force_stop_) {
        // The daemon that would not stop is gone: so is the reason to kill it.
        set_force_stop(false);
        set_start_message({});
    }
    // Why nothing was started or stopped no longer holds once the other user's daemon is gone.
    if (other.isEmpty() && message_names_other_user_) set_start_message({});
    if (running == running_ && other == other_user_ && outcome.on_defaults == on_defaults_ && problem == config_problem_)
        return;
    running_ = running;
    other_user_ = other;
    on_defaults_ = outcome.on_defaults;
    config_problem_ = problem;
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
                              .arg(other_user_),
                          true);
        return;
    }
    const QString failure = launch_daemon();
    set_start_message(failure);
    if (!failure.isEmpty()) return;
    const unsigned start = generation_;
    QTimer::singleShot(kCheckAfterStartMs, this, [this, start] { check_after_start(start, kEndLineRetries); });
}

void DaemonControl::check_after_start(unsigned start, int attempts_left) {
    // A stop or another start since: the daemon's end, if it ended, was asked for.
    if (start != generation_) return;
    checkAgentStatus();
    if (running_) return set_start_message({});
    const QByteArray tail = log_tail();
    // The daemon is gone, but the launch may not have added its end line yet.
    if (!has_end_line(tail) && attempts_left > 0) {
        QTimer::singleShot(kEndLineRetryMs, this, [this, start, attempts_left] { check_after_start(start, attempts_left - 1); });
        return;
    }
    const QString reason = end_reason(tail);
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
                QStringLiteral("Not stopped: the running agent belongs to another user (%1).").arg(other_user_), true);
            return;
        }
    }
    // pkill's status (1 when nothing matched) tells nothing the check afterwards does not.
    // Only the user's own daemon: another user's processes are none of this dashboard's.
    // After a stop that the daemon did not follow (hung, or stopped by a signal), SIGKILL,
    // which it cannot ignore or leave pending.
    QStringList arguments{QStringLiteral("-x"), QStringLiteral("-u"), QString::number(::getuid()),
                          QStringLiteral("zelto-agent")};
    if (force_stop_) arguments.prepend(QStringLiteral("-KILL"));
    run_and_wait(QStringLiteral("/usr/bin/pkill"), arguments);
    QTimer::singleShot(kCheckAfterStopMs, this, &DaemonControl::checkAgentStatus);
    const unsigned stop = generation_;
    QTimer::singleShot(kStopGraceMs, this, [this, stop] { check_after_stop(stop); });
}

void DaemonControl::check_after_stop(unsigned stop) {
    // A start or another stop since decides for itself.
    if (stop != generation_) return;
    checkAgentStatus();
    if (!running_) return;
    set_force_stop(true);
    set_start_message(QStringLiteral("The agent did not stop within %1 seconds. “Kill Agent” ends it at once (SIGKILL).")
                          .arg(kStopGraceMs / 1000));
}

void DaemonControl::set_force_stop(bool force) {
    if (force == force_stop_) return;
    force_stop_ = force;
    emit forceStopChanged();
}

void DaemonControl::set_start_message(const QString& message, bool names_other_user) {
    message_names_other_user_ = names_other_user;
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
