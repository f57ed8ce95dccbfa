// The "Quick Setup" work of the settings tab: a complete configuration file for the daemon
// (all eight sections; what the form does not set keeps the daemon's built-in values) with
// the typed server URL and API key, written to the user configuration file, and the API key
// and server URL read back from an existing file.
#pragma once

#include <QString>
#include <optional>

#include "core/settings_outcome.h"

namespace zelto::dashboard {

/// The management server's base URL offered as the initial server URL (a build setting).
QString default_server_url();

/// The values the dashboard puts into the configuration file; the file escapes them.
struct ConfigValues {
    QString agent_id;            ///< "macos-<name>-<8 hex digits>".
    QString machine_identifier;  ///< The computer's name, or "macos-device".
    QString server_url;          ///< As typed.
    QString api_key;             ///< As typed.
    QString home;                ///< The home directory, without a trailing "/".
};

/// The configuration file for `values`, written by the daemon's own key list
/// (config::render_config_text): every section and key the daemon requires, in its order;
/// keys the dashboard does not set carry the daemon's built-in values.
QString render_config(const ConfigValues& values);

/// "macos-" + `computer_name` (or "device" when empty) + "-" + the first 8 characters of
/// `uuid_text` (a canonical upper-case UUID text).
QString make_agent_id(const QString& computer_name, const QString& uuid_text);

/// The computer's user-visible name, or empty when the system gives none.
QString computer_name();

/// The refusal of a server URL or API key that holds a line break or another control
/// character (which one is named); nothing when both may be written.
std::optional<QString> refused_field_text(const QString& server_url, const QString& api_key);

/// Refuses fields with control characters (refused_field_text) without writing; else builds the file and writes it to the user configuration file with owner-only
/// permissions, replacing an earlier one atomically; the message names the file and says
/// when it applies.
SettingsOutcome save_config(const QString& server_url, const QString& api_key);

/// Reads `text` as TOML and applies its `agent` section's `api_key` and `server_url` to the
/// two fields, exactly as the daemon would read them: a field changes only when the key is a
/// usable string (not empty, not a template placeholder); text that is not TOML changes nothing.
void apply_config_text(const QString& text, QString& api_key, QString& server_url);

/// Reads the first readable candidate file back into the two fields (see apply_config_text);
/// leaves both as they are when no candidate reads.
void load_current_config(QString& api_key, QString& server_url);

}  // namespace zelto::dashboard
