#include "core/config_writer.h"

#include <QStringList>
#include <QUuid>
#include <optional>

#include "core/config_location.h"
#include "core/config_writer_file.h"

#ifndef ZELTO_DEFAULT_SERVER_URL
#error "ZELTO_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace zelto::dashboard {
namespace {

// Placeholders are single characters that never occur in the template's fixed text, so a
// value that itself looks like a placeholder is never substituted twice.
constexpr char16_t kAgentId = u'\x01';
constexpr char16_t kMachine = u'\x02';
constexpr char16_t kServer = u'\x03';
constexpr char16_t kApiKey = u'\x04';
constexpr char16_t kHome = u'\x05';

const QStringList& template_lines() {
    static const QStringList lines{
        QStringLiteral("[agent]"),
        QStringLiteral("agent_id = \"\x01\""),
        QStringLiteral("machine_identifier = \"\x02\""),
        QStringLiteral("server_url = \"\x03\""),
        QStringLiteral("api_key = \"\x04\""),
        QStringLiteral("dev_mode = false"),
        QString(),
        QStringLiteral("[telemetry]"),
        QStringLiteral("enabled = true"),
        QStringLiteral("batch_size = 100"),
        QStringLiteral("batch_interval_seconds = 30"),
        QStringLiteral("collect_processes = true"),
        QStringLiteral("collect_network = true"),
        QStringLiteral("collect_services = true"),
        QStringLiteral("collect_logs = true"),
        QString(),
        QStringLiteral("[detection]"),
        QStringLiteral("enabled = true"),
        QStringLiteral("signature_enabled = true"),
        QStringLiteral("heuristic_enabled = true"),
        QStringLiteral("rule_enabled = true"),
        QStringLiteral("anomaly_enabled = true"),
        QString(),
        QStringLiteral("[protection]"),
        QStringLiteral("enabled = true"),
        QStringLiteral("auto_quarantine = true"),
        QStringLiteral("auto_terminate = false"),
        QStringLiteral("auto_block_network = false"),
        QStringLiteral("quarantine_path = \"\x05/.veldcrest/quarantine\""),
        QString(),
        QStringLiteral("[av]"),
        QStringLiteral("enabled = true"),
        QStringLiteral("signature_path = \"\x05/.veldcrest/signatures\""),
        QStringLiteral("update_interval_seconds = 3600"),
        QStringLiteral("heuristic_enabled = true"),
        QString(),
        QStringLiteral("[logging]"),
        QStringLiteral("level = \"info\""),
        QStringLiteral("file_path = \"\x05/.veldcrest/logs/agent.log\""),
        QStringLiteral("audit_path = \"\x05/.veldcrest/logs/audit.log\""),
    };
    return lines;
}

// `text` without the characters of `set` at either end.
QString trim_any(const QString& text, QStringView set) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && set.contains(text[begin])) ++begin;
    while (end > begin && set.contains(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

QString trim_blanks(const QString& text) { return trim_any(text, u" \t"); }

// The value of a "key = value" line: the text between the first and the second "=" (or the
// end of the line), without surrounding blanks and quotes; nothing when there is no "=".
std::optional<QString> line_value(const QString& line) {
    const QStringList pieces = line.split(QLatin1Char('='));
    if (pieces.size() < 2) return std::nullopt;
    return trim_any(trim_blanks(pieces[1]), u"\"'");
}

}  // namespace

QString default_server_url() { return QStringLiteral(ZELTO_DEFAULT_SERVER_URL); }

QString render_config(const ConfigValues& values) {
    QString text;
    const QStringList& lines = template_lines();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (i > 0) text += QLatin1Char('\n');
        for (const QChar c : lines[i]) {
            switch (c.unicode()) {
                case kAgentId: text += values.agent_id; break;
                case kMachine: text += values.machine_identifier; break;
                case kServer: text += values.server_url; break;
                case kApiKey: text += values.api_key; break;
                case kHome: text += values.home; break;
                default: text += c;
            }
        }
    }
    return text;
}

QString make_agent_id(const QString& computer_name, const QString& uuid_text) {
    const QString name = computer_name.isEmpty() ? QStringLiteral("device") : computer_name;
    return QStringLiteral("macos-") + name + QLatin1Char('-') + uuid_text.left(8);
}

SettingsOutcome save_config(const QString& server_url, const QString& api_key) {
    ConfigValues values;
    values.home = home_directory();
    values.agent_id =
        make_agent_id(computer_name(), QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    // The name is asked for again for the machine identifier, as a separate query.
    const QString name = computer_name();
    values.machine_identifier = name.isEmpty() ? QStringLiteral("macos-device") : name;
    values.server_url = server_url;
    values.api_key = api_key;

    if (auto failure = create_directories(user_config_directory())) return settings_error(*failure);
    if (auto failure = write_private_file(user_config_file(), render_config(values).toUtf8()))
        return settings_error(*failure);
    return {QStringLiteral("✅ Config saved! Restart the agent to connect."), true};
}

void apply_config_text(const QString& text, QString& api_key, QString& server_url) {
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = trim_blanks(raw);
        if (!line.contains(QLatin1Char('='))) continue;
        if (line.startsWith(QLatin1String("api_key"))) {
            const auto value = line_value(line);
            if (value && !value->isEmpty() && *value != QLatin1String("your-api-key-here") &&
                *value != QLatin1String("pending-registration"))
                api_key = *value;
        }
        if (line.startsWith(QLatin1String("server_url"))) {
            const auto value = line_value(line);
            if (value && !value->isEmpty()) server_url = *value;
        }
    }
}

void load_current_config(QString& api_key, QString& server_url) {
    for (const QString& candidate : read_back_candidates()) {
        const Utf8File file = read_utf8_file(candidate);
        if (!file.error.isEmpty()) continue;
        apply_config_text(file.text, api_key, server_url);
        return;
    }
}

}  // namespace zelto::dashboard
