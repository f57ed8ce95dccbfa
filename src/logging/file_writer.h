// Internal to the logging module (and its tests): the log writer thread. Lines are queued
// with the time of their event and appended, in queue order, to the file of that event's
// UTC day; the queue is bounded and drops new lines while full, so callers never wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "logging/line_format.h"
#include "utils/result.h"

namespace zelto::logging::detail {

/// Lines the queue holds at most; further lines are dropped until the writer catches up.
inline constexpr std::size_t kQueueCapacity = 128'000;

/// Opens (appending, creating) the file of the UTC day of `t`, walking to the log directory
/// as open_log_directory does, once more before a retry. A symbolic link at the file's name
/// is not followed, and only a file of the daemon's user is used: a regular file with one
/// link, or a FIFO. The error names the file or folder and the cause.
Result<int> open_day_file(const LogLocation& location, Clock::time_point t);

/// The writer thread with its queue and the file of the current day.
class FileWriter {
public:
    /// Opens the file of the day of `now` and starts the thread. A day file or log folder
    /// that cannot be used (refused, missing, a directory in the file's place, ...) is
    /// reported in one line on standard error and the writer starts without a file: lines
    /// reach standard output only until the next day's file can be used. A new day's file
    /// that is refused is handled the same way. Fails only when the thread cannot start.
    /// `opened` (when set) is given the descriptor of each day file right after it was
    /// opened for the writer, on the thread that opened it.
    static Result<std::shared_ptr<FileWriter>> start(LogLocation location, Clock::time_point now,
                                                     std::size_t capacity = kQueueCapacity,
                                                     std::function<void(int fd)> opened = {});

    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;
    /// Stops the thread as stop() does.
    ~FileWriter();

    /// Queues a line for the event at `t`; false when it was dropped (queue full or stopped).
    bool push(Clock::time_point t, std::string line);

    /// Queues the lines of several events, in order, with at most one wake-up of the thread;
    /// lines beyond the queue's room (or after a stop) are dropped.
    void push_all(std::vector<std::pair<Clock::time_point, std::string>> lines);

    /// Hands the stop request over, then gives the thread up to `grace` to write what is
    /// queued. Lines pushed afterwards are dropped. Safe to call more than once.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

    /// The path of the day file that lines go to now; empty while none is open.
    std::string current_file() const;

private:
    struct Shared;
    explicit FileWriter(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace zelto::logging::detail
