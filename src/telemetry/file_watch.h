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

#include "platform/own_files.h"
#include "runtime/channel.h"

namespace zelto::telemetry::file {

/// Log target of the file-watch thread.
inline constexpr std::string_view kTarget = "zelto_agent::telemetry::file";

/// Files of this size or larger are measured but not read.
inline constexpr std::uint64_t kMaxHashedBytes = 10'485'760;
/// Reads of a changed file before it is sent without content keys.
inline constexpr int kReadAttempts = 5;
/// Pause after each failed read.
inline constexpr std::chrono::milliseconds kReadRetryPause{200};

/// One file event's record: path, size, modified_time, hash_sha256, hash_md5, entropy.
using FileEventMap = std::unordered_map<std::string, std::string>;

/// A check of one file's content, fed every piece of the reads that give the digests, in
/// order, and then asked for its score; nothing of the content needs to be kept for it.
class ContentCheck {
public:
    virtual ~ContentCheck() = default;
    /// Takes the next piece of the content.
    virtual void feed(std::string_view piece) = 0;
    /// The score of the content fed, for the file whose path text (valid UTF-8) is `path`;
    /// none when it looks harmless.
    virtual std::optional<double> score(std::string_view path) const = 0;
};

/// Makes a fresh check for each read of a file.
using ContentCheckFactory = std::function<std::unique_ptr<ContentCheck>()>;

/// What the content check gave.
struct ContentCheckResult {
    std::optional<double> score;
};

/// One file event as the detection engine receives it.
struct FileEvent {
    /// The record, as sent and logged ("path" with ill-formed UTF-8 repaired).
    FileEventMap record;
    /// The path as the file system names it (any bytes): the one to open the file by.
    std::string path;
    /// Present when the content check ran on the content the record's digests come from.
    std::optional<ContentCheckResult> content_check;
};

/// The sending end of the file event channel.
using FileEventSender = runtime::Sender<FileEvent>;

/// What the watch thread is given besides its paths and the sender.
struct WatchOptions {
    /// The daemon's own files: they give no event (none: no such files).
    std::shared_ptr<const platform::OwnFiles> own_files;
    /// Checks the content of every file that is read (empty: no check).
    ContentCheckFactory content_check;
};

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
std::optional<FileEvent> measure_file(const std::string& path, const WatchOptions& options = {},
                                      std::chrono::steady_clock::duration retry_pause = kReadRetryPause,
                                      std::stop_token stop = {});

/// Starts and runs the file-watch thread.
class FileCollector {
public:
    /// Starts the thread that watches `paths` and sends on `sender`; returns at once. A
    /// thread that cannot be created is logged as an error.
    static void start_watching(std::vector<std::string> paths, FileEventSender sender, WatchOptions options = {});

    /// Asks every thread started so far to stop and waits for them: a thread ends as soon
    /// as it is between two files, a wait for events or for room in the channel ends at once.
    static void stop_watching();

    /// The thread's body: registers the watches, then sends events until the watcher ends
    /// or `stop` is requested. A watched path that is removed is logged, and logged again
    /// when it is back and watched again.
    static void watch(std::vector<std::string> paths, FileEventSender sender, WatchOptions options = {},
                      std::stop_token stop = {});
};

}  // namespace zelto::telemetry::file
