#include "core/config_location.h"

#include <QDir>

namespace zelto::dashboard {

const QList<ConfigLocation>& config_locations() {
    static const QList<ConfigLocation> locations{
        {QStringLiteral("~/.config/veldcrest/config.toml"), QStringLiteral("Recommended - User configuration")},
        {QStringLiteral("/Library/Veldcrest/config.toml"), QStringLiteral("macOS system configuration")},
        {QStringLiteral("/etc/veldcrest/config.toml"), QStringLiteral("System-wide configuration")},
    };
    return locations;
}

QString home_directory() {
    QString home = QDir::homePath();
    while (home.size() > 1 && home.endsWith(QLatin1Char('/'))) home.chop(1);
    return home;
}

QString user_config_directory() { return home_directory() + QStringLiteral("/.config/veldcrest"); }

QString user_config_file() { return user_config_directory() + QStringLiteral("/config.toml"); }

QStringList read_back_candidates() {
    const QString home = home_directory();
    return {home + QStringLiteral("/.config/veldcrest/config.toml"), home + QStringLiteral("/.veldcrest/config.toml")};
}

}  // namespace zelto::dashboard
