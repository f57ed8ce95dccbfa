// The computer's user-visible name. Linux keeps it as the "pretty" host name in
// /etc/machine-info; when none is set the static host name is the name the user knows.
#include <QFile>
#include <QSysInfo>

#include "core/config_writer.h"

namespace zelto::dashboard {
namespace {

// The PRETTY_HOSTNAME value of an environment-style file, without its surrounding quotes.
QString pretty_host_name(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    const QString key = QStringLiteral("PRETTY_HOSTNAME=");
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (!line.startsWith(key)) continue;
        QString value = line.mid(key.size());
        if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
            value.back() == value.front())
            value = value.mid(1, value.size() - 2);
        return value;
    }
    return {};
}

}  // namespace

QString computer_name() {
    const QString pretty = pretty_host_name(QStringLiteral("/etc/machine-info"));
    if (!pretty.isEmpty()) return pretty;
    return QSysInfo::machineHostName();
}

}  // namespace zelto::dashboard
