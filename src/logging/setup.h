// Installs the logging facility for the whole process: standard output plus a daily UTC
// log file written by a writer thread, behind a fixed filter (info, warn and error pass).
// The returned guard keeps the file output alive; releasing it drains the file.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/result.h"

namespace zelto::logging {

namespace detail {
class FileWriter;
}

/// Told the descriptor of a day file the log output has just opened for writing.
using DayFileObserver = std::function<void(int fd)>;

/// Keeps the log file output running; move-only. Releasing it (destruction or release())
/// writes the queued lines and stops the writer thread; later lines reach standard output only.
class LogGuard {
public:
    LogGuard(LogGuard&& other) noexcept;
    LogGuard& operator=(LogGuard&& other) noexcept;
    LogGuard(const LogGuard&) = delete;
    LogGuard& operator=(const LogGuard&) = delete;
    ~LogGuard();

    /// Drains and stops the file output now; the destructor then has nothing left to do.
    void release();

private:
    friend Result<LogGuard> init_logging(const std::string& file_path, DayFileObserver opened);

    explicit LogGuard(std::shared_ptr<detail::FileWriter> writer);

    std::shared_ptr<detail::FileWriter> writer_;
};

/// Sets up both outputs for `file_path` (the configured log path; one file a UTC day is
/// written beside it). A log folder or day file that cannot be used leaves standard output
/// alone, with one line on standard error that names it. `opened` (when set) is given the
/// descriptor of each day file the output opens, right after the open, so that the daemon
/// knows its own files. Error: the writer thread cannot be started.
Result<LogGuard> init_logging(const std::string& file_path, DayFileObserver opened = {});

/// The day file that the installed log output is writing now (the one it changed to at the
/// last new day of a line's time, whatever the clock says since); empty when lines reach
/// standard output only.
std::string current_log_file();

}  // namespace zelto::logging
