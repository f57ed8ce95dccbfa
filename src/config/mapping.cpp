/*
 * Converts between TOML text and Config in both directions, driven by one table of keys per
 * section. On reading, the text becomes a toml++ tree, the root is matched against the section
 * list, and a section's reader hands its values to the key readers, which convert them and store
 * them through member pointers. On writing, the same tables are walked in their listed order.
 * Failures travel upward as Result values, and the first one ends the reading. The tables are
 * built on first use and shared by later calls.
 */
#include "config/mapping.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config/toml_values.h"

namespace zelto::config {
namespace {

// field() casts a converted number to the member's type, so a narrower size_t would silently drop
// the high bits of a large batch_size or max_ports_per_scan.
static_assert(sizeof(std::size_t) == sizeof(std::uint64_t),
              "size keys accept the full unsigned 64-bit range");

// One key of a record: its name, whether it must be present, how a TOML value is
// converted and stored into the record, and how the record's value is written as TOML.
// The one list of keys below serves both directions, so a key is added in one place.
template <class Record>
struct Field {
    std::string_view name;
    bool required;
    std::function<Result<void>(const toml::node&, Record&)> read;
    /// The TOML text of the value in a record (for a section: its "key = value" lines);
    /// none for an optional key without a value.
    std::function<std::optional<std::string>(const Record&)> write;
};

// The order of fields carries meaning: it is the element order of a section written as an array,
// the order in which missing keys are looked for, and the order of the rendered lines.
template <class Record>
struct RecordSpec {
    std::string_view description;  // "struct AgentConfig"
    std::vector<Field<Record>> fields;
};

// The TOML text of one value as toml++ writes it: basic strings with every quote,
// backslash and control character escaped, other characters (non-ASCII too) as they are.
std::string toml_text(const toml::node& node) {
    // Giving this one flag replaces the formatter's default set, which would also permit
    // single-quoted and multi-line strings.
    std::ostringstream out;
    out << toml::toml_formatter(node, toml::format_flags::allow_unicode_strings);
    return out.str();
}

std::string value_text(bool value) { return toml_text(toml::value<bool>(value)); }
std::string value_text(const std::string& value) { return toml_text(toml::value<std::string>(value)); }
// toml++ holds integers as signed 64-bit, hence the cast; a number up to 9223372036854775807 keeps
// its value.
std::string value_text(std::uint64_t value) {
    return toml_text(toml::value<std::int64_t>(static_cast<std::int64_t>(value)));
}
std::string value_text(const std::vector<std::string>& values) {
    toml::array array;
    for (const auto& value : values) array.push_back(value);
    return toml_text(array);
}
template <class Value>
std::optional<std::string> optional_value_text(const Value& value) {
    return value_text(value);
}
template <class Value>
std::optional<std::string> optional_value_text(const std::optional<Value>& value) {
    if (!value) return std::nullopt;
    return value_text(*value);
}

// Ties a key to one record member: both lambdas hold the same member pointer, so a value is
// written from the place it was read into.
template <class Record, class Member, class Convert>
Field<Record> field(std::string_view name, bool required, Member Record::*member, Convert convert) {
    return {name, required,
            [member, convert](const toml::node& node, Record& record) -> Result<void> {
                auto value = convert(node);
                if (!value) {
                    return value.error();
                }
                // The cast covers two cases: it wraps a text or list into std::optional for
                // optional keys, and turns the converted number into size_t or uint64_t.
                record.*member = static_cast<Member>(std::move(value).value());
                return ok_result();
            },
            [member](const Record& record) { return optional_value_text(record.*member); }};
}

template <class Record>
Field<Record> boolean(std::string_view name, bool Record::*member) {
    return field(name, true, member, to_boolean);
}

template <class Record>
Field<Record> text(std::string_view name, std::string Record::*member) {
    return field(name, true, member, to_text);
}

template <class Record>
Field<Record> optional_text(std::string_view name, std::optional<std::string> Record::*member) {
    return field(name, false, member, to_text);
}

template <class Record>
Field<Record> text_list(std::string_view name, std::vector<std::string> Record::*member) {
    return field(name, true, member, to_text_list);
}

template <class Record>
Field<Record> optional_text_list(std::string_view name,
                                 std::optional<std::vector<std::string>> Record::*member) {
    return field(name, false, member, to_text_list);
}

// type_name is captured as a view and used on later reads, so callers must pass text with static
// lifetime, such as kU64.
template <class Record, class Number>
Field<Record> number(std::string_view name, Number Record::*member, std::string_view type_name) {
    return field(name, true, member,
                 [type_name](const toml::node& node) { return to_unsigned(node, type_name); });
}

constexpr std::string_view kU64 = "uint64_t";
constexpr std::string_view kSize = "size_t";

// toml++ keeps a table's entries in key order; rejection must follow the document, so
// entries are ordered by where their key first appears.
std::vector<std::pair<std::string_view, const toml::node*>> in_document_order(const toml::table& table) {
    // Pointers into the table avoid copying nodes, so the result is valid just as long as `table`
    // is alive and unchanged.
    std::vector<std::pair<const toml::key*, const toml::node*>> entries;
    entries.reserve(table.size());
    for (const auto& [key, node] : table) {
        entries.emplace_back(&key, &node);
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.first->source().begin < b.first->source().begin;
    });
    std::vector<std::pair<std::string_view, const toml::node*>> ordered;
    ordered.reserve(entries.size());
    for (const auto& [key, node] : entries) {
        ordered.emplace_back(key->str(), node);
    }
    return ordered;
}

// Works in two passes: values are converted in document order first, then absent keys are looked
// for. A wrong value is therefore reported ahead of a missing key of the same table.
template <class Record>
Result<void> read_by_key(const toml::table& table, const std::vector<Field<Record>>& fields,
                         Record& record) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, node] : in_document_order(table)) {
        const auto match = std::find_if(fields.begin(), fields.end(),
                                        [&key = key](const auto& f) { return f.name == key; });
        if (match == fields.end()) {
            continue;  // unknown keys are skipped with whatever they hold
        }
        // The record may be half filled at this point; map_config drops the whole Config on an
        // error, so its caller does not see it.
        if (auto read = match->read(*node, record); !read) {
            return read;
        }
        seen[static_cast<std::size_t>(match - fields.begin())] = true;
    }
    // Goes through the key table, not the document: if server_url and ca_path are both absent from
    // `agent`, the message names server_url, which is listed first.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen[i]) {
            return make_error(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return ok_result();
}

template <class Record>
Result<void> read_by_position(const toml::array& array, const RecordSpec<Record>& spec,
                              Record& record) {
    const auto& fields = spec.fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Checked per element rather than up front, so a wrong value in a short array is reported
        // before its length. `tunnel = [true]` reads enabled, then at i = 1 gives "invalid length
        // 1, expected struct TunnelConfig with 2 elements".
        if (i >= array.size()) {
            return make_error(fmt::format("invalid length {}, expected {} with {} elements",
                                          array.size(), spec.description, fields.size()));
        }
        if (auto read = fields[i].read(*array.get(i), record); !read) {
            return read;
        }
    }
    return ok_result();  // elements beyond the last key are not looked at
}

// The node's own type picks the form. `[[tunnel]]` also arrives as an array, with its first table
// offered to the first key, `enabled`. The root does not come through here, so it is read by key.
template <class Record>
Result<void> read_record(const toml::node& node, const RecordSpec<Record>& spec, Record& record) {
    if (const auto* table = node.as_table()) {
        return read_by_key(*table, spec.fields, record);
    }
    if (const auto* array = node.as_array()) {
        return read_by_position(*array, spec, record);
    }
    return invalid_type(node, spec.description);
}

template <class Record>
Field<Config> section(std::string_view name, Record Config::*member, RecordSpec<Record> spec) {
    // Copied before `spec` is moved into the read lambda; taken afterwards, the list for writing
    // would be empty. Shared ownership lets copies of the write lambda refer to one list.
    const auto fields = std::make_shared<const std::vector<Field<Record>>>(spec.fields);
    return {name, true,
            [member, spec = std::move(spec)](const toml::node& node, Config& config) {
                return read_record(node, spec, config.*member);
            },
            [member, fields](const Config& config) -> std::optional<std::string> {
                std::string lines;
                for (const auto& key : *fields) {
                    // An optional key without a value is skipped, as a line such as `api_key =`
                    // would not be valid TOML.
                    if (auto value = key.write(config.*member)) {
                        lines.append(key.name).append(" = ").append(*value).append("\n");
                    }
                }
                return lines;
            }};
}

// A new key needs a member in its struct and one entry here. An entry put in the middle shifts the
// array form: elements after it then land on other keys.
std::vector<Field<Config>> make_sections() {
    std::vector<Field<Config>> sections;
    // api_key is the one optional key here, yet in the array form it holds the fourth place and
    // must have an element, since keys are matched by their index.
    sections.push_back(section("agent", &Config::agent,
                               RecordSpec<AgentConfig>{"struct AgentConfig",
                                                       {
                                                           text("agent_id", &AgentConfig::agent_id),
                                                           text("machine_identifier", &AgentConfig::machine_identifier),
                                                           text("server_url", &AgentConfig::server_url),
                                                           optional_text("api_key", &AgentConfig::api_key),
                                                           text("cert_path", &AgentConfig::cert_path),
                                                           text("key_path", &AgentConfig::key_path),
                                                           text("ca_path", &AgentConfig::ca_path),
                                                           boolean("dev_mode", &AgentConfig::dev_mode),
                                                       }}));
    sections.push_back(section(
        "telemetry", &Config::telemetry,
        RecordSpec<TelemetryConfig>{"struct TelemetryConfig",
                                    {
                                        boolean("enabled", &TelemetryConfig::enabled),
                                        number("batch_size", &TelemetryConfig::batch_size, kSize),
                                        number("batch_interval_seconds", &TelemetryConfig::batch_interval_seconds, kU64),
                                        boolean("collect_processes", &TelemetryConfig::collect_processes),
                                        boolean("collect_files", &TelemetryConfig::collect_files),
                                        boolean("collect_network", &TelemetryConfig::collect_network),
                                        boolean("collect_services", &TelemetryConfig::collect_services),
                                        boolean("collect_logs", &TelemetryConfig::collect_logs),
                                        optional_text_list("monitor_paths", &TelemetryConfig::monitor_paths),
                                        optional_text_list("log_paths", &TelemetryConfig::log_paths),
                                    }}));
    // Five booleans in a row: in the array form, a swapped order cannot be detected by type.
    sections.push_back(section("detection", &Config::detection,
                               RecordSpec<DetectionConfig>{"struct DetectionConfig",
                                                           {
                                                               boolean("enabled", &DetectionConfig::enabled),
                                                               boolean("signature_enabled", &DetectionConfig::signature_enabled),
                                                               boolean("heuristic_enabled", &DetectionConfig::heuristic_enabled),
                                                               boolean("rule_enabled", &DetectionConfig::rule_enabled),
                                                               boolean("anomaly_enabled", &DetectionConfig::anomaly_enabled),
                                                           }}));
    sections.push_back(section(
        "protection", &Config::protection,
        RecordSpec<ProtectionConfig>{"struct ProtectionConfig",
                                     {
                                         boolean("enabled", &ProtectionConfig::enabled),
                                         boolean("auto_quarantine", &ProtectionConfig::auto_quarantine),
                                         boolean("auto_terminate", &ProtectionConfig::auto_terminate),
                                         boolean("auto_block_network", &ProtectionConfig::auto_block_network),
                                         text("quarantine_path", &ProtectionConfig::quarantine_path),
                                         boolean("snapshot_on_critical", &ProtectionConfig::snapshot_on_critical),
                                         boolean("snapshot_on_destructive", &ProtectionConfig::snapshot_on_destructive),
                                     }}));
    sections.push_back(section("av", &Config::av,
                               RecordSpec<AVConfig>{"struct AVConfig",
                                                    {
                                                        boolean("enabled", &AVConfig::enabled),
                                                        text("signature_path", &AVConfig::signature_path),
                                                        number("update_interval_seconds", &AVConfig::update_interval_seconds, kU64),
                                                        boolean("heuristic_enabled", &AVConfig::heuristic_enabled),
                                                    }}));
    // This section and `scanner` both have a key allowed_ranges; they do not clash because a
    // section's keys are looked up in its own list.
    sections.push_back(section("tunnel", &Config::tunnel,
                               RecordSpec<TunnelConfig>{"struct TunnelConfig",
                                                        {
                                                            boolean("enabled", &TunnelConfig::enabled),
                                                            text_list("allowed_ranges", &TunnelConfig::allowed_ranges),
                                                        }}));
    sections.push_back(section("scanner", &Config::scanner,
                               RecordSpec<ScannerConfig>{"struct ScannerConfig",
                                                         {
                                                             boolean("enabled", &ScannerConfig::enabled),
                                                             number("max_ports_per_scan", &ScannerConfig::max_ports_per_scan, kSize),
                                                             text_list("allowed_ranges", &ScannerConfig::allowed_ranges),
                                                         }}));
    sections.push_back(section("logging", &Config::logging,
                               RecordSpec<LoggingConfig>{"struct LoggingConfig",
                                                         {
                                                             text("level", &LoggingConfig::level),
                                                             text("file_path", &LoggingConfig::file_path),
                                                             text("audit_path", &LoggingConfig::audit_path),
                                                         }}));
    return sections;
}

// The key tables are immutable after their first construction.
const std::vector<Field<Config>>& sections() {
    // A function-local static is built on the first call, and once even when several threads
    // arrive together.
    static const std::vector<Field<Config>> list = make_sections();
    return list;
}

}  // namespace

// An empty document fails with "missing field `agent`", the first section listed; the initial
// values in Config do not stand in for required keys.
Result<Config> map_config(const toml::table& root) {
    Config config;
    if (auto read = read_by_key(root, sections(), config); !read) {
        return read.error();
    }
    return config;
}

Result<Config> parse_config_text(std::string_view text) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    // Syntax faults arrive as exceptions and mapping faults as Result; both leave as the same kind
    // of error. `root` must stay alive throughout map_config, which works on pointers to its
    // nodes.
    try {
        const toml::table root = toml::parse(text);
        return map_config(root);
    } catch (const toml::parse_error& error) {
        return make_error(fmt::format("{} (line {}, column {})", error.description(),
                                      error.source().begin.line, error.source().begin.column));
    }
}

std::string render_config_text(const Config& config) {
    std::string text;
    for (const auto& section : sections()) {
        // `text` is empty just for the first section, so the blank line stands between sections
        // and not at the top.
        if (!text.empty()) text += "\n";
        text.append("[").append(section.name).append("]\n").append(section.write(config).value_or(""));
    }
    // Section lines end in a line feed, so one is left over after `logging`; removing it ends the
    // text at the audit_path value.
    if (!text.empty()) text.pop_back();
    return text;
}

}  // namespace zelto::config
