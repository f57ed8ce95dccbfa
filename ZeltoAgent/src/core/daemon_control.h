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
    /// Why the last start did not give a running daemon, or that a stop did not end it;
    /// empty otherwise.
    Q_PROPERTY(QString startMessage READ startMessage NOTIFY startMessageChanged)
    /// True while the user's own daemon, started here, runs on its built-in configuration
    /// (its output in backend.log says so).
    Q_PROPERTY(bool runsOnDefaults READ runsOnDefaults NOTIFY isAgentRunningChanged)
    /// While runsOnDefaults: why, one line per configuration file the daemon skipped
    /// ("Skipped config file {path}: {reason}"), or that it found none.
    Q_PROPERTY(QString configProblem READ configProblem NOTIFY isAgentRunningChanged)
    /// True once a stop has left the user's own daemon running for 15 seconds: the next stop
    /// ends it at once with SIGKILL. False again once no daemon of the user runs.
    Q_PROPERTY(bool forceStop READ forceStop NOTIFY forceStopChanged)

public:
    /// Starts the daemon from the directory of the running executable.
    explicit DaemonControl(QObject* parent = nullptr);
    /// Starts the daemon from `daemon_directory` (which holds the program zelto-agent).
    explicit DaemonControl(QString daemon_directory, QObject* parent = nullptr);

    /// Result of the last status check.
    bool isAgentRunning() const { return running_; }
    /// See the property otherUserAgent.
    const QString& otherUserAgent() const { return other_user_; }
    /// Why the last start failed, or how the daemon ended; or that the last stop did not.
    const QString& startMessage() const { return start_message_; }
    /// See the property runsOnDefaults.
    bool runsOnDefaults() const { return on_defaults_; }
    /// See the property configProblem.
    const QString& configProblem() const { return config_problem_; }
    /// See the property forceStop.
    bool forceStop() const { return force_stop_; }
    /// The directory that holds the daemon program.
    const QString& daemonDirectory() const { return daemon_directory_; }
    /// The daemon's working directory for a start now: the user configuration directory
    /// when the user configuration file exists (the daemon then finds it as "config.toml"),
    /// otherwise the daemon's own directory.
    QString workingDirectory() const;

    /// Runs "pgrep -x -u <own uid> zelto-agent" through /bin/bash and sets isAgentRunning
    /// from its status; when the user's own daemon is not found, looks for another user's
    /// (otherUserAgent). While the own daemon runs and backend.log has no end line yet (it is
    /// the output of the daemon started here), reads from it whether the daemon runs on its
    /// built-in configuration (runsOnDefaults, configProblem).
    Q_INVOKABLE void checkAgentStatus();
    /// Unless a daemon already runs: creates ~/.veldcrest/logs (0700), launches the daemon
    /// detached (output to backend.log there, truncated) through /bin/bash, which adds the
    /// daemon's exit status to the log when it ends, and checks the status 2 seconds later;
    /// a daemon that ended by itself then leaves its reason (end_reason) as startMessage.
    /// Another user's daemon is named in startMessage instead of starting a second one.
    Q_INVOKABLE void startAgent();
    /// Runs "/usr/bin/pkill -x -u <own uid> zelto-agent", then checks the status 1 second
    /// after it exited. A start check still pending is dropped: the daemon ended because the
    /// user asked. With only another user's daemon running, says it was not stopped. When
    /// the user's daemon still runs 15 seconds later, says "The agent did not stop" and sets
    /// forceStop; a stop while forceStop holds sends SIGKILL (pkill -KILL, same selection).
    Q_INVOKABLE void stopAgent();

signals:
    /// isAgentRunning changed.
    void isAgentRunningChanged();
    /// startMessage changed.
    void startMessageChanged();
    /// forceStop changed.
    void forceStopChanged();

private:
    /// Launches the daemon; the reason when it could not be launched, else empty.
    QString launch_daemon();
    void check_after_start(unsigned start, int attempts_left);
    void check_after_stop(unsigned stop);
    /// `names_other_user`: the message is about another user's daemon (and goes with it).
    void set_start_message(const QString& message, bool names_other_user = false);
    void set_force_stop(bool force);

    QString daemon_directory_;
    bool running_ = false;
    QString other_user_;
    QString start_message_;
    bool on_defaults_ = false;
    QString config_problem_;
    bool force_stop_ = false;
    bool message_names_other_user_ = false;
    /// Counts starts and stops; the checks after a start or a stop apply only while it is
    /// unchanged.
    unsigned generation_ = 0;
};

/// What the daemon's output says of its configuration: whether it runs on the built-in one
/// ("Using default config (no config file found)") and the "Skipped config file" lines.
struct ConfigOutcome {
    bool on_defaults = false;  ///< The daemon took its built-in configuration.
    QStringList skipped;       ///< The daemon's lines for files it skipped, in its order.
};

/// Reads the daemon's configuration lines from the start of its output `text`.
ConfigOutcome config_outcome(const QByteArray& text);

/// Runs `program` with `arguments`, standard streams on the null device, and waits for it
/// (at most 30 seconds, then it is killed). Returns its exit code, or -1 when it did not
/// start, crashed or was killed.
int run_and_wait(const QString& program, const QStringList& arguments);

/// run_and_wait that keeps what the program wrote to standard output (in `output`).
int run_and_read(const QString& program, const QStringList& arguments, QByteArray& output);

/// Why a daemon whose output is `text` ended: the end line that the launch added (exit
/// status or signal); after an exit status, the daemon's "Fatal error: ..." line before it,
/// if any, with the end line in brackets. Without an end line, the fatal line or empty. Its
/// other lines (routine ERROR lines among them) are never the reason. Cleaned as
/// last_log_line does.
QString end_reason(const QByteArray& text);

/// Whether `text` holds the end line that the launch adds when the daemon has ended.
bool has_end_line(const QByteArray& text);

/// The last line of `text` that holds more than white space, without terminal colour
/// codes and other control characters, cut to a short length; empty when there is none.
QString last_log_line(const QByteArray& text);

}  // namespace zelto::dashboard
