// The local traces of a submitted detection: the entry in "alert.log" beside the
// executable, and one JSON line in the alert log that the local API serves. Every entry is
// formatted completely first and then appended with one write() on a file opened for
// appending, so entries of concurrent submissions never interleave.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/result.h"

namespace zelto::grpc::client {

/// The alert log that the local API serves to the dashboard.
inline constexpr std::string_view kServedAlertLogPath = "/var/log/veldcrest-agent/alert.log";

/// "alert.log" in the directory of the running executable; "alert.log" in the working
/// directory when that directory is unknown.
std::string executable_alert_log_path();

/// Appends `entry` to the file at `path` with a single write: created with `mode` (before
/// the umask) when missing, never truncated, a symbolic link at `path` refused. The error
/// carries the system's text.
Result<void> append_entry(const std::string& path, std::string_view entry, mode_t mode);

/// append_entry, creating the missing directories above `path` first.
Result<void> append_entry_creating_directory(const std::string& path, std::string_view entry, mode_t mode);

}  // namespace zelto::grpc::client
