#include "core/config_importer.h"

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
    return {QStringLiteral("✅ Config imported successfully! Close and reopen the agent to apply changes."), true};
}

}  // namespace zelto::dashboard
