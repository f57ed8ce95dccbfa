#include "core/config_importer.h"

#include <QFileInfo>

#include <string>

#include "config/mapping.h"
#include "core/config_location.h"
#include "core/config_writer_file.h"

namespace zelto::dashboard {

SettingsOutcome import_config(const QString& source) {
    const Utf8File file = read_utf8_file(source);
    if (!file.error.isEmpty()) return settings_error(file.error);
    if (!file.text.contains(QLatin1String("[agent]")))
        return {QStringLiteral("❌ Invalid config: missing [agent] section"), false};
    // Checked with the daemon's own reader before anything is written: a file it could not
    // load would leave it on its built-in settings, so the working file stays as it is.
    const auto loaded = config::parse_config_text(std::string(file.bytes.constData(), static_cast<std::size_t>(file.bytes.size())));
    if (!loaded)
        return {QStringLiteral("❌ Not imported: the agent cannot load %1 (%2). Nothing was written.")
                    .arg(QFileInfo(source).fileName(), QString::fromStdString(loaded.error().message)),
                false};
    if (auto failure = create_directories(user_config_directory())) return settings_error(*failure);
    if (auto failure = write_private_file(user_config_file(), file.bytes)) return settings_error(*failure);
    return {QStringLiteral("✅ Config imported to %1. ").arg(user_config_file()) + when_it_applies(), true};
}

}  // namespace zelto::dashboard
