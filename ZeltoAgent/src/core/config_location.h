// Where the dashboard keeps the configuration file it writes and imports, where it reads it
// back from, and the fixed list of configuration locations the settings tab shows.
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

/// The three locations of the "Config File Locations" section, in display order.
const QList<ConfigLocation>& config_locations();

/// The user's home directory, read anew at each call (HOME), without a trailing "/".
QString home_directory();

/// {home}/.config/veldcrest: the directory the writer and the importer create.
QString user_config_directory();

/// {home}/.config/veldcrest/config.toml: the file the writer and the importer replace.
QString user_config_file();

/// The files read back when the settings tab is shown, in the order they are tried.
QStringList read_back_candidates();

}  // namespace zelto::dashboard
