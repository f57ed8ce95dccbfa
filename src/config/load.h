// Loading the configuration: one file (read, parsed, mapped, then its relative paths fixed
// up against the file's directory), and the start-up search over the candidate files that
// falls back to the built-in configuration.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "utils/result.h"

namespace zelto::config {

/// Reads the file at `path` whole (UTF-8, a leading byte-order mark allowed), maps it onto
/// Config and applies the fix-ups relative to the file's directory. The error says why the
/// file cannot be used, without naming the file (the caller names it).
Result<Config> load_file(const std::string& path);

/// Completes a loaded Config: empty quarantine and signature directories get their
/// "/var/veldcrest" places; certificate, key, CA, log and audit paths that are empty or do
/// not begin with "/" are joined to `config_dir` (left as they are when it is empty).
void apply_fixups(Config& config, std::string_view config_dir);

/// The files tried at start-up, in order: /etc/zelto, /usr/local/etc/zelto, the parent of
/// `base_path` (the executable's directory), then "config.toml" in the working directory.
std::vector<std::string> candidate_paths(const std::string& base_path);

/// Loads the first candidate that exists and loads; the built-in configuration when none
/// does. On standard error: "Skipped config file {path}: {reason}" for each candidate that
/// exists but cannot be used, in candidate order, then one line naming the outcome.
Config load_config_from(const std::vector<std::string>& candidates);

/// The start-up search over candidate_paths(get_base_path()). Never fails.
Config load_config();

}  // namespace zelto::config
