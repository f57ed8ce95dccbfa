// Where the dashboard keeps the configuration file it writes and imports, where it reads it
// back from, and the configuration files the daemon reads, in the order it tries them, as
// the settings tab lists them.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace zelto::dashboard {

/// One configuration location as the settings tab lists it (display texts only).
struct ConfigLocation {
    QString path;         ///< Shown as written ("~" is not expanded).
    QString description;  ///< One-line explanation under the path.
};

/// The files the daemon started from `daemon_directory` by this dashboard tries, in its
/// order: the two system files, the file in the directory above the program's, and the
/// user configuration file (found through the working directory the dashboard gives it).
QList<ConfigLocation> config_locations(const QString& daemon_directory);

/// The daemon's candidate in the directory above `daemon_directory` (where the program lies).
QString beside_agent_config(const QString& daemon_directory);

/// The sentence that tells when a saved or imported user configuration applies, and which
/// files take precedence over it, for a daemon in the dashboard's own directory.
QString when_it_applies();

/// The user's home directory, read anew at each call (HOME), without a trailing "/".
QString home_directory();

/// {home}/.config/veldcrest: the directory the writer and the importer create.
QString user_config_directory();

/// {home}/.config/veldcrest/config.toml: the file the writer and the importer replace.
QString user_config_file();

/// The files read back when the settings tab is shown, in the order they are tried.
QStringList read_back_candidates();

}  // namespace zelto::dashboard
