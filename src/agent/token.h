// The local API token: decided once per run, reused from the token file of an earlier
// run when it holds one, otherwise created from the system's secure random source and
// stored where local clients can read it: owner-only files, or, for a daemon run as root
// where a group "zelto" exists, files that members of that group may read.
#pragma once

#include <string>

namespace zelto::agent {

/// The token for this run. Never fails: when no file can hold a new token it lives in
/// memory only.
std::string load_or_create_token();

/// Where the local API token is kept when that directory can be written.
inline constexpr const char* kTokenFile = "/var/run/zelto/token";

/// The fallback token file for a HOME value (nullptr when HOME is unset).
std::string fallback_token_path(const char* home);

}  // namespace zelto::agent
