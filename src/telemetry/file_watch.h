// The file-watch thread: watches the monitored paths (glob patterns expanded) as whole
// trees and turns every created or modified regular file into a FileEvent: the record
// (path, size, modification time, SHA-256, MD5, entropy), the path as the file system names
// it, and what a content check of the caller's found on the same read. It hands each event
// to the detection engine over the file event channel, waiting while the channel is full.
// Each file is read once, in fixed-size pieces; the daemon's own files give no event. It is
// a plain thread outside the runtime, because everything it does blocks; nothing waits for
// it while the agent runs, and the process stops and joins it once the runtime is gone,
// before it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events/file_event.h"
#include "telemetry/watch_finish.h"

namespace zelto::telemetry::file {

/// Log target of the file-watch thread.
inline constexpr std::string_view kTarget = "zelto_agent::telemetry::file";

/// Files of this size or larger are measured but not read.
inline constexpr std::uint64_t kMaxHashedBytes = 10'485'760;
/// The watch thread reads no file of this size or larger itself: their digests are left to
/// the engine's read, so that no read of many MiB holds up the watch.
inline constexpr std::uint64_t kWatchReadBytes = 1'048'576;
/// Reads of a changed file before it is sent without content keys.
inline constexpr int kReadAttempts = 5;
/// Pause after each failed read.
inline constexpr std::chrono::milliseconds kReadRetryPause{200};

/// True when `path` is a glob pattern: it holds "*" or "?" ("[" alone does not make one).
bool is_glob_pattern(std::string_view path);

/// The paths `pattern` matches, directory by directory in ascending name order ("*", "?"
/// and "[...]" classes; no wildcard crosses "/"; names beginning with "." match like any
/// other; directories that cannot be listed are passed over). None for an invalid pattern
/// (a "[" that is never closed).
std::optional<std::vector<std::string>> expand_glob(std::string_view pattern);

/// Shannon entropy of `content` in bits per byte, 0 for empty content.
double content_entropy(std::string_view content);

/// The entropy as written into an event: two decimals ("1.58", "0.00").
std::string format_entropy(double entropy);

/// A modification time as written into an event: "SystemTime { tv_sec: 60, tv_nsec: 5 }".
std::string format_modified_time(std::int64_t seconds, std::int64_t nanoseconds);

/// The event for a changed path; none when it is not a regular file (links followed), is one
/// of `options.own_files` or cannot be examined. The content is read once, in fixed-size
/// pieces, for both digests, the entropy and the content check. Unreadable content is tried
/// `kReadAttempts` times, pausing `retry_pause` after each failure, and then left out (at
/// once when `stop` is requested).
std::optional<events::FileEvent> measure_file(const std::string& path, const events::WatchOptions& options = {},
                                              std::chrono::steady_clock::duration retry_pause = kReadRetryPause,
                                              std::stop_token stop = {});

/// Starts and runs the file-watch thread.
class FileCollector {
public:
    /// Starts the thread that watches `paths` and sends on `sender`; returns at once. A
    /// thread that cannot be created is logged as an error.
    static void start_watching(std::vector<std::string> paths, events::FileEventSender sender,
                               events::WatchOptions options = {});

    /// Asks every thread started so far to stop and waits for them, at once: a thread ends
    /// as soon as it is between two files, a wait for events or for room in the channel ends
    /// at once. Each file left unanalysed is logged.
    static void stop_watching();

    /// Asks every thread started so far to finish and waits for them: each takes no more
    /// waits, reads the kernel's queue to its end and analyses (or sends) every file it
    /// holds until `deadline`. Then `before_naming` runs (the stop of what the files were
    /// sent to, which names its own files left first) and tells which files it named; last,
    /// each thread in turn logs the files it still holds, in order, once each, leaving out
    /// those named before.
    static void finish_watching(std::chrono::steady_clock::time_point deadline,
                                const std::function<NamedBefore()>& before_naming = {});

    /// The thread's body: registers the watches, then sends events until the watcher ends
    /// or `stop` is requested. A watched path that is removed is logged, and logged again
    /// when it is back and watched again.
    /// With `finish`, a stop makes it read the rest of the kernel's queue as finish_watching
    /// says, rather than end between two files.
    static void watch(std::vector<std::string> paths, events::FileEventSender sender, events::WatchOptions options = {},
                      std::stop_token stop = {}, std::shared_ptr<WatchFinish> finish = {});
};

}  // namespace zelto::telemetry::file
