// Where the daemon keeps the files it serves to the dashboard through the local API: the
// alert log and the inventory. They go to /var/log/veldcrest-agent when the daemon can
// create and write that folder (a daemon run as root), else to ".veldcrest" in the home
// directory, under the same names, as the local API token falls back to the home directory.
#pragma once

#include <string>

namespace zelto::config {

/// The folder of the served files and the two files in it.
struct ServedFiles {
    /// The folder that holds both files.
    std::string directory;
    /// One compact JSON line per detection.
    std::string alert_log;
    /// The inventory report of the last telemetry cycle.
    std::string inventory;
    /// Why the system folder could not be used; empty when it is used.
    std::string fallback_reason;
};

/// The system folder of the served files.
inline constexpr const char* kServedFilesDirectory = "/var/log/veldcrest-agent";

/// The folder the served files fall back to for a HOME value (nullptr when HOME is unset:
/// "/root", as for the token).
std::string fallback_served_directory(const char* home);

/// Decides the folder: `preferred` when it exists or can be created and the daemon may
/// write in it, else the fallback for `home` (created owner-only when missing).
ServedFiles choose_served_files(const std::string& preferred, const char* home);

/// The daemon's choice for this process: choose_served_files(kServedFilesDirectory, HOME),
/// made once, at the first call.
const ServedFiles& served_files();

}  // namespace zelto::config
