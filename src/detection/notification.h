// Dialogs shown to the person at the machine through osascript: the warning for a URL
// or domain that matched an indicator (cancel / proceed / request an analysis) and the
// report of that analysis. Both wait for the dialog process, within a time limit.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace zelto::detection::notification {

/// Where the dialogs come from.
inline constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";
/// How long a dialog may wait for its answer; after that the answer counts as cancel.
inline constexpr std::chrono::milliseconds kDialogTimeout{120000};

/// Escapes text for an AppleScript string literal: backslashes doubled, then quotes
/// preceded by a backslash.
std::string escape_applescript(std::string_view text);

/// The warning dialog script for `url` (escaped inside).
std::string threat_warning_script(std::string_view url);

/// The analysis report dialog script for `report` (escaped, line breaks as "\n").
std::string analysis_report_script(std::string_view report);

/// Shows the dialogs by running osascript with an argument vector (no shell).
class NotificationManager {
public:
    /// Dialogs through /usr/bin/osascript with the standard time limit.
    NotificationManager();
    /// Dialogs through the program at `osascript_path` (absolute) with `timeout`.
    NotificationManager(std::string osascript_path, std::chrono::milliseconds timeout);

    /// Shows the warning for `url` and waits: "analyze", "proceed" or "cancel" (also when
    /// no dialog could be shown, the answer was anything else, or the time ran out).
    std::string show_threat_warning(std::string_view url, std::stop_token stop = {}) const;

    /// Shows the analysis report and waits for the dialog to end; its outcome is ignored.
    void show_analysis_report(std::string_view report, std::stop_token stop = {}) const;

private:
    std::string osascript_path_;
    std::chrono::milliseconds timeout_;
};

}  // namespace zelto::detection::notification
