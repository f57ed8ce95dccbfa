#include "core/config_writer.h"

#include <QStringList>
#include <QUuid>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/defaults.h"

#include "core/config_location.h"
#include "core/config_writer_file.h"

#ifndef ZELTO_DEFAULT_SERVER_URL
#error "ZELTO_DEFAULT_SERVER_URL must be defined by the build"
#endif

namespace zelto::dashboard {
namespace {

QString from_std(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string to_std(const QString& text) { return text.toUtf8().toStdString(); }

QString toml_bool(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

QString toml_list(const std::vector<std::string>& items) {
    QStringList parts;
    for (const std::string& item : items) parts << toml_basic_string(from_std(item));
    return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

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
    config.protection.quarantine_path = home + "/.veldcrest/quarantine";
    config.av.signature_path = home + "/.veldcrest/signatures";
    config.logging.file_path = home + "/.veldcrest/logs/agent.log";
    config.logging.audit_path = home + "/.veldcrest/logs/audit.log";
    return config;
}

// Lines of one "key = value" section.
class Section {
public:
    Section(QStringList& lines, const char* name) : lines_(lines) {
        if (!lines_.isEmpty()) lines_ << QString();
        lines_ << QStringLiteral("[%1]").arg(QLatin1String(name));
    }
    Section& raw(const char* key, const QString& value) {
        lines_ << QLatin1String(key) + QStringLiteral(" = ") + value;
        return *this;
    }
    Section& text(const char* key, const std::string& value) { return raw(key, toml_basic_string(from_std(value))); }
    Section& flag(const char* key, bool value) { return raw(key, toml_bool(value)); }
    Section& number(const char* key, std::uint64_t value) { return raw(key, QString::number(value)); }
    Section& list(const char* key, const std::vector<std::string>& value) { return raw(key, toml_list(value)); }

private:
    QStringList& lines_;
};

// Every key of every section, in a fixed order; optional keys only when they hold a value.
QString render(const config::Config& config) {
    QStringList lines;
    const config::AgentConfig& agent = config.agent;
    Section a(lines, "agent");
    a.text("agent_id", agent.agent_id).text("machine_identifier", agent.machine_identifier).text("server_url", agent.server_url);
    if (agent.api_key) a.text("api_key", *agent.api_key);
    a.flag("dev_mode", agent.dev_mode).text("cert_path", agent.cert_path).text("key_path", agent.key_path).text("ca_path", agent.ca_path);

    const config::TelemetryConfig& telemetry = config.telemetry;
    Section t(lines, "telemetry");
    t.flag("enabled", telemetry.enabled)
        .number("batch_size", telemetry.batch_size)
        .number("batch_interval_seconds", telemetry.batch_interval_seconds)
        .flag("collect_processes", telemetry.collect_processes)
        .flag("collect_network", telemetry.collect_network)
        .flag("collect_services", telemetry.collect_services)
        .flag("collect_logs", telemetry.collect_logs)
        .flag("collect_files", telemetry.collect_files);
    if (telemetry.monitor_paths) t.list("monitor_paths", *telemetry.monitor_paths);
    if (telemetry.log_paths) t.list("log_paths", *telemetry.log_paths);

    const config::DetectionConfig& detection = config.detection;
    Section(lines, "detection")
        .flag("enabled", detection.enabled)
        .flag("signature_enabled", detection.signature_enabled)
        .flag("heuristic_enabled", detection.heuristic_enabled)
        .flag("rule_enabled", detection.rule_enabled)
        .flag("anomaly_enabled", detection.anomaly_enabled);

    const config::ProtectionConfig& protection = config.protection;
    Section(lines, "protection")
        .flag("enabled", protection.enabled)
        .flag("auto_quarantine", protection.auto_quarantine)
        .flag("auto_terminate", protection.auto_terminate)
        .flag("auto_block_network", protection.auto_block_network)
        .text("quarantine_path", protection.quarantine_path)
        .flag("snapshot_on_critical", protection.snapshot_on_critical)
        .flag("snapshot_on_destructive", protection.snapshot_on_destructive);

    const config::AVConfig& av = config.av;
    Section(lines, "av")
        .flag("enabled", av.enabled)
        .text("signature_path", av.signature_path)
        .number("update_interval_seconds", av.update_interval_seconds)
        .flag("heuristic_enabled", av.heuristic_enabled);

    Section(lines, "tunnel").flag("enabled", config.tunnel.enabled).list("allowed_ranges", config.tunnel.allowed_ranges);

    Section(lines, "scanner")
        .flag("enabled", config.scanner.enabled)
        .number("max_ports_per_scan", config.scanner.max_ports_per_scan)
        .list("allowed_ranges", config.scanner.allowed_ranges);

    Section(lines, "logging")
        .text("level", config.logging.level)
        .text("file_path", config.logging.file_path)
        .text("audit_path", config.logging.audit_path);
    return lines.join(QLatin1Char('\n'));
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

QString toml_basic_string(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
            case u'"': out += QStringLiteral("\\\""); break;
            case u'\\': out += QStringLiteral("\\\\"); break;
            case u'\b': out += QStringLiteral("\\b"); break;
            case u'\t': out += QStringLiteral("\\t"); break;
            case u'\n': out += QStringLiteral("\\n"); break;
            case u'\f': out += QStringLiteral("\\f"); break;
            case u'\r': out += QStringLiteral("\\r"); break;
            default:
                if (c.unicode() < 0x20 || c.unicode() == 0x7F)
                    out += QStringLiteral("\\u%1").arg(QString::number(c.unicode(), 16).toUpper(), 4, QLatin1Char('0'));
                else
                    out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString render_config(const ConfigValues& values) { return render(dashboard_config(values)); }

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
    return {QStringLiteral("✅ Config saved to %1. ").arg(user_config_file()) + when_it_applies(), true};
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
