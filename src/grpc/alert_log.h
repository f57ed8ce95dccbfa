// The local traces of a submitted detection: the entry in "alert.log" beside the
// executable, and one JSON line in the alert log that the local API serves. Every entry is
// formatted completely first and then appended with one write() on a file opened for
// appending, one append of the process at a time, so entries of concurrent submissions
// never interleave. An entry that only partly fits (a full disk) is taken back, and an
// entry that follows a cut one starts on a line of its own, so every entry stays whole.
// A log stays open between appends while its path shows the same file (or link) with the
// same owner and mode; a rotated, deleted or replaced log is opened anew under the rules.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/own_files.h"
#include "utils/result.h"

namespace zelto::grpc::client {

/// The alert log that the local API serves to the dashboard: in the folder of the served
/// files that the daemon can write (config/served_files.h).
std::string served_alert_log_path();

/// "alert.log" in the directory of the running executable; "alert.log" in the working
/// directory when that directory is unknown.
std::string executable_alert_log_path();

/// What append_entry does with a symbolic link at the path.
enum class LinkRule {
    refuse,  ///< the open fails: for places where others might plant a link
    follow,  ///< the link is followed
    /// followed when the file's directory is writable by its owner alone; refused where
    /// its group or other users may write there (a link could have been planted)
    follow_in_private_directory,
};

/// Appends `entry` to the file at `path` with a single write: created with `mode` (before
/// the umask) when missing, never truncated, only a regular file. When the write does not
/// take the whole entry, the file is cut back to its length before it; when the file does
/// not end with a line feed (an earlier entry was cut and could not be taken back), a line
/// feed goes first. The error carries the system's text. The file appended to is recorded
/// in `own_files` (when given) as one of the daemon's files.
Result<void> append_entry(const std::string& path, std::string_view entry, mode_t mode,
                          LinkRule links = LinkRule::refuse, platform::OwnFiles* own_files = nullptr);

/// append_entry, creating the missing directories above `path` first.
Result<void> append_entry_creating_directory(const std::string& path, std::string_view entry, mode_t mode,
                                             LinkRule links = LinkRule::refuse,
                                             platform::OwnFiles* own_files = nullptr);

/// The failures of appending to alert logs that were already logged: each distinct error
/// is logged once, not once per entry. Thread-safe.
class AppendFailures {
public:
    /// True the first time `error` is seen (the caller logs it then), false afterwards.
    bool first_time(const std::string& error);

private:
    /// Errors kept at most; beyond that nothing more is logged.
    static constexpr std::size_t kMaxKept = 64;

    std::mutex mutex_;
    std::set<std::string> seen_;
};

}  // namespace zelto::grpc::client
