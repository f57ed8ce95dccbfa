// The local API token: decided once per run, reused from the token file of an earlier
// run when it holds one, otherwise created from the system's secure random source and
// stored where local clients can read it: owner-only files, or, for a daemon run as root
// where a group "zelto" exists, files that members of that group may read.
#pragma once

#include <string>

#include "platform/own_files.h"

namespace zelto::agent {

/// The token for this run. Never fails: when no file can hold a new token it lives in
/// memory only. A token file written here is recorded in `own_files` (when given) as one of
/// the daemon's files from its creation on.
std::string load_or_create_token(platform::OwnFiles* own_files = nullptr);

/// Where the local API token is kept when that directory can be written.
inline constexpr const char* kTokenFile = "/var/run/zelto/token";

/// The fallback token file for a HOME value (nullptr when HOME is unset).
std::string fallback_token_path(const char* home);

}  // namespace zelto::agent
