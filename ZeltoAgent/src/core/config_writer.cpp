/*
 * Turns the two form fields into a complete configuration text and reads them back out of one.
 * Saving runs from the control character check through gathering the identity and home directory
 * to creating the directory, rendering the text and writing the file; the first failure ends it
 * with a message. Reading back takes the first candidate that can be read and overwrites the
 * caller's fields only with usable values. Nothing is kept between calls: each save starts from
 * the daemon's defaults, not from the file already there.
 */
#include "core/config_writer.h"

#include <QUuid>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/defaults.h"
#include "config/mapping.h"

#include <toml++/toml.h>

#include "core/config_location.h"
#include "core/config_writer_file.h"

#ifndef ZELTO_DEFAULT_SERVER_URL
#error "ZELTO_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace zelto::dashboard {
namespace {

QString from_std(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string to_std(const QString& text) { return text.toUtf8().toStdString(); }

// The daemon's built-in configuration with what the dashboard sets put in: identity, server
// and key from the form, and the data paths under the user's home directory.
config::Config dashboard_config(const ConfigValues& values) {
    config::Config config = config::default_config();
    const std::string home = to_std(values.home);
    config.agent.agent_id = to_std(values.agent_id);
    config.agent.machine_identifier = to_std(values.machine_identifier);
    config.agent.server_url = to_std(values.server_url);
    config.agent.api_key = to_std(values.api_key);
    config.agent.dev_mode = false;
    config.telemetry.batch_interval_seconds = 30;
    // These replace the built-in paths with ones under the user's home. A save creates none of
    // these directories; it makes only the one for config.toml.
    config.protection.quarantine_path = home + "/.veldcrest/quarantine";
    config.av.signature_path = home + "/.veldcrest/signatures";
    config.logging.file_path = home + "/.veldcrest/logs/agent.log";
    config.logging.audit_path = home + "/.veldcrest/logs/audit.log";
    return config;
}

// True when `text` holds a line break or another control character (C0, DEL, C1, and the
// Unicode line and paragraph separators): none belongs in a URL or a key, and the daemon
// would send it in a header line.
bool holds_control_character(const QString& text) {
    // A tab counts as a control character too, while an ordinary space passes: "key\n" is refused,
    // "my key" is not.
    for (const QChar c : text) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph)
            return true;
    }
    return false;
}

}  // namespace

std::optional<QString> refused_field_text(const QString& server_url, const QString& api_key) {
    const auto refused = [](const char* field) {
        return QStringLiteral("❌ The %1 holds a line break or another control character (perhaps pasted with "
                              "it). Remove it and save again; nothing was written.")
            .arg(QLatin1String(field));
    };
    if (holds_control_character(server_url)) return refused("server URL");
    if (holds_control_character(api_key)) return refused("API key");
    return std::nullopt;
}

QString default_server_url() { return QStringLiteral(ZELTO_DEFAULT_SERVER_URL); }

QString render_config(const ConfigValues& values) { return from_std(config::render_config_text(dashboard_config(values))); }

QString make_agent_id(const QString& computer_name, const QString& uuid_text) {
    const QString name = computer_name.isEmpty() ? QStringLiteral("device") : computer_name;
    // The name goes in unchanged, spaces included: "Studio" with a UUID starting "3F2504E0-4F89"
    // gives "macos-Studio-3F2504E0", since the first 8 characters end just before the first
    // hyphen.
    return QStringLiteral("macos-") + name + QLatin1Char('-') + uuid_text.left(8);
}

SettingsOutcome save_config(const QString& server_url, const QString& api_key) {
    if (auto refused = refused_field_text(server_url, api_key)) return {*refused, false};
    ConfigValues values;
    values.home = home_directory();
    // A new UUID is drawn at each save, so saving twice writes two different agent_id values,
    // while machine_identifier stays the same as long as the computer's name does.
    values.agent_id =
        make_agent_id(computer_name(), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // The name is asked for again for the machine identifier, as a separate query.
    const QString name = computer_name();
    values.machine_identifier = name.isEmpty() ? QStringLiteral("macos-device") : name;
    values.server_url = server_url;
    values.api_key = api_key;

    // The directory has to come first: the writer puts its temporary file beside the target and
    // creates no parents.
    if (auto failure = create_directories(user_config_directory())) return settings_error(*failure);
    if (auto failure = write_private_file(user_config_file(), render_config(values).toUtf8()))
        return settings_error(*failure);
    return {QStringLiteral("✅ Config saved to %1. ").arg(user_config_file()) + when_it_applies(), true};
}

void apply_config_text(const QString& text, QString& api_key, QString& server_url) {
    const std::string bytes = to_std(text);
    toml::table document;
    try {
        document = toml::parse(bytes);
    } catch (const toml::parse_error&) {
        return;  // not TOML: the fields keep what they hold
    }
    // A missing section or key, or a value that is not a string, gives an empty result below
    // instead of an exception, so api_key = 5 leaves the field alone.
    const toml::node_view agent = document["agent"];
    if (const auto value = agent["api_key"].value<std::string>()) {
        const QString key = from_std(*value);
        if (!key.isEmpty() && key != QLatin1String("your-api-key-here") && key != QLatin1String("pending-registration"))
            api_key = key;
    }
    if (const auto value = agent["server_url"].value<std::string>(); value && !value->empty())
        server_url = from_std(*value);
}

void load_current_config(QString& api_key, QString& server_url) {
    for (const QString& candidate : read_back_candidates()) {
        const Utf8File file = read_utf8_file(candidate);
        // Only a read failure moves on to the next candidate. A file that reads but is not TOML,
        // or lacks the keys, still ends the search.
        if (!file.error.isEmpty()) continue;
        apply_config_text(file.text, api_key, server_url);
        return;
    }
}

}  // namespace zelto::dashboard
