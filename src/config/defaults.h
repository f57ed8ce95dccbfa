// The built-in configuration, used when no configuration file can be loaded, and the
// management server host supplied with the daemon.
#pragma once

#include <string>

#include "config/config.h"

namespace zelto::config {

/// Host of the management server used where the configuration names none (a build
/// setting, not a key of config.toml).
std::string default_server_host();

/// The complete built-in Config: agent_id from the wall clock ("agent-<ms since epoch>"),
/// the server "https://<default_server_host()>", and data paths under HOME ("." when HOME
/// is unset or not UTF-8). Its paths are not fixed up.
Config default_config();

}  // namespace zelto::config
