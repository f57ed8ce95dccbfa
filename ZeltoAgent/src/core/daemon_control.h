// Start, stop and status of the daemon zelto-agent for the settings tab's "Agent Status"
// section. The dashboard meets the daemon here only through processes: it launches the
// program that lies beside its own executable, finds it with pgrep and ends it with pkill,
// both by the daemon's exact process name. The user's own daemon is told from another
// user's: only the own one counts as running and is stopped; another user's is named.
// Everything runs on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace zelto::dashboard {

/// The daemon's status flag and the three process operations behind it.
class DaemonControl : public QObject {
    Q_OBJECT
    /// Whether the last status check found the user's own daemon; false until the first one.
    Q_PROPERTY(bool isAgentRunning READ isAgentRunning NOTIFY isAgentRunningChanged)
    /// The name of the user whose daemon the last check found while the user's own was not
    /// running; empty otherwise.
    Q_PROPERTY(QString otherUserAgent READ otherUserAgent NOTIFY isAgentRunningChanged)
    /// Why the last start did not give a running daemon; empty otherwise.
    Q_PROPERTY(QString startMessage READ startMessage NOTIFY startMessageChanged)

public:
    /// Starts the daemon from the directory of the running executable.
    explicit DaemonControl(QObject* parent = nullptr);
    /// Starts the daemon from `daemon_directory` (which holds the program zelto-agent).
    explicit DaemonControl(QString daemon_directory, QObject* parent = nullptr);

    /// Result of the last status check.
    bool isAgentRunning() const { return running_; }
    /// See the property otherUserAgent.
    const QString& otherUserAgent() const { return other_user_; }
    /// Why the last start failed, or the last line the daemon wrote before it ended.
    const QString& startMessage() const { return start_message_; }
    /// The directory that holds the daemon program.
    const QString& daemonDirectory() const { return daemon_directory_; }
    /// The daemon's working directory for a start now: the user configuration directory
    /// when the user configuration file exists (the daemon then finds it as "config.toml"),
    /// otherwise the daemon's own directory.
    QString workingDirectory() const;

    /// Runs "pgrep -x -u <own uid> zelto-agent" through /bin/bash and sets isAgentRunning
    /// from its status; when the user's own daemon is not found, looks for another user's
    /// (otherUserAgent).
    Q_INVOKABLE void checkAgentStatus();
    /// Unless a daemon already runs: creates ~/.veldcrest/logs (0700), launches the daemon
    /// detached (output to backend.log there, truncated) through /bin/bash, which adds the
    /// daemon's exit status to the log when it ends, and checks the status 2 seconds later;
    /// a daemon that ended by itself then leaves its reason (end_reason) as startMessage.
    /// Another user's daemon is named in startMessage instead of starting a second one.
    Q_INVOKABLE void startAgent();
    /// Runs "/usr/bin/pkill -x -u <own uid> zelto-agent", then checks the status 1 second
    /// after it exited. A start check still pending is dropped: the daemon ended because the
    /// user asked. With only another user's daemon running, says it was not stopped.
    Q_INVOKABLE void stopAgent();

signals:
    /// isAgentRunning changed.
    void isAgentRunningChanged();
    /// startMessage changed.
    void startMessageChanged();

private:
    /// Launches the daemon; the reason when it could not be launched, else empty.
    QString launch_daemon();
    void check_after_start(unsigned start);
    void set_start_message(const QString& message);

    QString daemon_directory_;
    bool running_ = false;
    QString other_user_;
    QString start_message_;
    /// Counts starts and stops; the check after a start applies only while it is unchanged.
    unsigned generation_ = 0;
};

/// Runs `program` with `arguments`, standard streams on the null device, and waits for it
/// (at most 30 seconds, then it is killed). Returns its exit code, or -1 when it did not
/// start, crashed or was killed.
int run_and_wait(const QString& program, const QStringList& arguments);

/// run_and_wait that keeps what the program wrote to standard output (in `output`).
int run_and_read(const QString& program, const QStringList& arguments, QByteArray& output);

/// Why a daemon whose output is `text` ended by itself: its last error or fatal line, else
/// the exit status that the launch added, else empty. Cleaned as last_log_line does.
QString end_reason(const QByteArray& text);

/// The last line of `text` that holds more than white space, without terminal colour
/// codes and other control characters, cut to a short length; empty when there is none.
QString last_log_line(const QByteArray& text);

}  // namespace zelto::dashboard
