// Start, stop and status of the daemon zelto-agent for the settings tab's "Agent Status"
// section. The dashboard meets the daemon here only through processes: it launches the
// program that lies beside its own executable, finds it with pgrep and ends it with pkill,
// both by the daemon's exact process name (the stop only among the current user's
// processes). Everything runs on the main thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

namespace zelto::dashboard {

/// The daemon's status flag and the three process operations behind it.
class DaemonControl : public QObject {
    Q_OBJECT
    /// Result of the last status check; false until the first one.
    Q_PROPERTY(bool isAgentRunning READ isAgentRunning NOTIFY isAgentRunningChanged)
    /// Why the last start did not give a running daemon; empty otherwise.
    Q_PROPERTY(QString startMessage READ startMessage NOTIFY startMessageChanged)

public:
    /// Starts the daemon from the directory of the running executable.
    explicit DaemonControl(QObject* parent = nullptr);
    /// Starts the daemon from `daemon_directory` (which holds the program zelto-agent).
    explicit DaemonControl(QString daemon_directory, QObject* parent = nullptr);

    /// Result of the last status check.
    bool isAgentRunning() const { return running_; }
    /// Why the last start failed, or the last line the daemon wrote before it ended.
    const QString& startMessage() const { return start_message_; }
    /// The directory that holds the daemon program.
    const QString& daemonDirectory() const { return daemon_directory_; }
    /// The daemon's working directory for a start now: the user configuration directory
    /// when the user configuration file exists (the daemon then finds it as "config.toml"),
    /// otherwise the daemon's own directory.
    QString workingDirectory() const;

    /// Runs "pgrep -x zelto-agent" through /bin/bash and sets isAgentRunning from its status.
    Q_INVOKABLE void checkAgentStatus();
    /// Unless a daemon already runs: creates ~/.veldcrest/logs (0700), launches the daemon
    /// detached (output to backend.log there, truncated), and checks the status 2 seconds
    /// later; a daemon not found then leaves the log's last line as startMessage.
    Q_INVOKABLE void startAgent();
    /// Runs "/usr/bin/pkill -x -u <own uid> zelto-agent", then checks the status 1 second
    /// after it exited.
    Q_INVOKABLE void stopAgent();

signals:
    /// isAgentRunning changed.
    void isAgentRunningChanged();
    /// startMessage changed.
    void startMessageChanged();

private:
    /// Launches the daemon; the reason when it could not be launched, else empty.
    QString launch_daemon();
    void check_after_start();
    void set_start_message(const QString& message);

    QString daemon_directory_;
    bool running_ = false;
    QString start_message_;
};

/// Runs `program` with `arguments`, standard streams on the null device, and waits for it
/// (at most 30 seconds, then it is killed). Returns its exit code, or -1 when it did not
/// start, crashed or was killed.
int run_and_wait(const QString& program, const QStringList& arguments);

/// The last line of `text` that holds more than white space, without terminal colour
/// codes and other control characters, cut to a short length; empty when there is none.
QString last_log_line(const QByteArray& text);

}  // namespace zelto::dashboard
