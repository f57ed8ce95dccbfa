/*
 * Builds the configuration paths, and the texts that name them, by joining strings; no function
 * here looks whether a file exists. The path that is written comes from home_directory() through
 * user_config_directory() and user_config_file(), while the listing and the read-back candidates
 * spell the same path out themselves, so moving the file means changing each of them.
 */
#include "core/config_location.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace zelto::dashboard {

QString beside_agent_config(const QString& daemon_directory) {
    QString directory = daemon_directory;
    while (directory.size() > 1 && directory.endsWith(QLatin1Char('/'))) directory.chop(1);
    const qsizetype slash = directory.lastIndexOf(QLatin1Char('/'));
    // As the daemon joins it: no parent (a bare name, "/") leaves the bare file name.
    if (slash < 0 || directory == QLatin1String("/")) return QStringLiteral("config.toml");
    if (slash == 0) return QStringLiteral("/config.toml");
    // With "/opt/zelto/bin/" the trimmed directory is "/opt/zelto/bin", its last slash is at index
    // 10, and the first 10 characters give "/opt/zelto/config.toml".
    return directory.left(slash) + QStringLiteral("/config.toml");
}

QList<ConfigLocation> config_locations(const QString& daemon_directory) {
    return {
        {QStringLiteral("/etc/zelto/config.toml"), QStringLiteral("System configuration - read first")},
        {QStringLiteral("/usr/local/etc/zelto/config.toml"), QStringLiteral("Local system configuration - read second")},
        {beside_agent_config(daemon_directory), QStringLiteral("In the folder above the agent program's folder - read third")},
        // Found through the working directory that Start Agent gives the daemon.
        {QStringLiteral("~/.config/veldcrest/config.toml"), QStringLiteral("Recommended - User configuration, read last")},
    };
}

QString when_it_applies() {
    return QStringLiteral(
               "It applies when the agent is next started with Start Agent (stop a running agent first). A "
               "config.toml in /etc/zelto, /usr/local/etc/zelto or %1 takes precedence over it.")
        .arg(QDir::toNativeSeparators(QFileInfo(beside_agent_config(QCoreApplication::applicationDirPath())).path()));
}

QString home_directory() {
    QString home = QDir::homePath();
    while (home.size() > 1 && home.endsWith(QLatin1Char('/'))) home.chop(1);
    return home;
}

QString user_config_directory() { return home_directory() + QStringLiteral("/.config/veldcrest"); }

QString user_config_file() { return user_config_directory() + QStringLiteral("/config.toml"); }

// A save or an import writes only the first path; load_current_config turns to the second when the
// first cannot be read.
QStringList read_back_candidates() {
    const QString home = home_directory();
    return {home + QStringLiteral("/.config/veldcrest/config.toml"), home + QStringLiteral("/.veldcrest/config.toml")};
}

}  // namespace zelto::dashboard
