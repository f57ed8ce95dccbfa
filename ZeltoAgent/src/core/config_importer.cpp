#include "core/config_importer.h"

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
    if (auto failure = create_directories(user_config_directory())) return settings_error(*failure);
    if (auto failure = write_private_file(user_config_file(), file.bytes)) return settings_error(*failure);
    // The copy is made whatever it holds; the daemon's own reader says whether it will be used.
    const auto loaded = config::parse_config_text(std::string(file.bytes.constData(), static_cast<std::size_t>(file.bytes.size())));
    if (!loaded)
        return {QStringLiteral("❌ Config imported to %1, but the agent cannot load it (%2): it would start with its "
                               "built-in settings instead.")
                    .arg(user_config_file(), QString::fromStdString(loaded.error().message)),
                false};
    return {QStringLiteral("✅ Config imported to %1. ").arg(user_config_file()) + when_it_applies(), true};
}

}  // namespace zelto::dashboard
