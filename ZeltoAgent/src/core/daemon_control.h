// Start, stop and status of the daemon zelto-agent for the settings tab's "Agent Status"
// section. The dashboard meets the daemon here only through processes: it launches the
// program that lies beside its own executable, ends it with pkill and finds it with pgrep,
// both by the daemon's command line. Everything runs on the main thread.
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

public:
    /// Starts the daemon from the directory of the running executable.
    explicit DaemonControl(QObject* parent = nullptr);
    /// Starts the daemon from `daemon_directory` (which holds the program zelto-agent).
    explicit DaemonControl(QString daemon_directory, QObject* parent = nullptr);

    /// Result of the last status check.
    bool isAgentRunning() const { return running_; }
    /// The directory that holds the daemon program and is its working directory.
    const QString& daemonDirectory() const { return daemon_directory_; }

    /// Runs "pgrep -f zelto-agent" through /bin/bash and sets isAgentRunning from its status.
    Q_INVOKABLE void checkAgentStatus();
    /// Launches the daemon detached (output to ~/.veldcrest/logs/backend.log, truncated),
    /// then checks the status 2 seconds later.
    Q_INVOKABLE void startAgent();
    /// Runs "/usr/bin/pkill -f zelto-agent", then checks the status 1 second after it exited.
    Q_INVOKABLE void stopAgent();

signals:
    /// isAgentRunning changed.
    void isAgentRunningChanged();

private:
    void launch_daemon();

    QString daemon_directory_;
    bool running_ = false;
};

/// Runs `program` with `arguments`, standard streams on the null device, and waits for it
/// (at most 30 seconds, then it is killed). Returns its exit code, or -1 when it did not
/// start, crashed or was killed.
int run_and_wait(const QString& program, const QStringList& arguments);

}  // namespace zelto::dashboard
