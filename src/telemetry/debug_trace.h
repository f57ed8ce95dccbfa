// The debug trace of the telemetry cycle: plain "[seconds] message" lines appended to a
// file in a world-writable place. The file is opened without following a link and used
// only when it is a regular file of our own with one name, so that nobody can point the
// daemon's writes at another file.
#pragma once

#include <string>
#include <string_view>

#include "platform/own_files.h"

namespace zelto::telemetry::collector {

/// Where the trace lines go.
inline constexpr std::string_view kDebugTraceFile = "/tmp/agent_debug.txt";

/// Appends "[{seconds since the epoch}] {message}" and a line feed to the file at `path`,
/// creating it (mode 0600) when missing; the message is escaped by utils::log_text, so that
/// outside text in it cannot start a line of its own. A file that cannot be opened, is a link, is not a
/// regular file owned by this process's user, or has more than one link is left alone;
/// write errors are ignored. A file that is written to is recorded in `own_files` (when
/// given) as one of the daemon's files. Never fails.
void append_trace_line(const std::string& path, std::string_view message, platform::OwnFiles* own_files = nullptr);

}  // namespace zelto::telemetry::collector
