// The antivirus scanner: one task that walks a fixed set of folders again and again,
// hashes every regular file of up to 100,000,000 bytes and reports a file whose SHA-256
// digest is in the hash list, or whose content and path the file heuristic scores high.
// Each file is read once, in pieces, for its digest and the heuristic together; only
// regular files on ordinary file systems are read, and never the daemon's own files. The
// hash list is read at start and again whenever its file appears or changes (looked at
// before each watched folder). It pauses for every entry, after every folder and after every
// pass, so it stays in the background; all file-system work runs on the blocking pool.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "av/detection_sink.h"
#include "config/config.h"
#include "detection/heuristic.h"
#include "hash_list/signature_hashes.h"
#include "grpc/client.h"
#include "platform/own_files.h"
#include "runtime/rwlock.h"

namespace zelto::av::scanner {

/// Log target of the scanner.
inline constexpr std::string_view kTarget = "zelto_agent::av::scanner";

/// Largest file that is read and digested.
inline constexpr std::size_t kMaxFileBytes = 100'000'000;
/// Files larger than this are also given to the heuristic.
inline constexpr std::size_t kHeuristicMinBytes = 50'000;
/// Heuristic scores above this are reported.
inline constexpr double kHeuristicReportScore = 0.7;
/// Confidence of a hash-list hit.
inline constexpr double kSignatureConfidence = 0.95;

/// The walk goes on in stretches: one trip to the blocking pool takes up to this many
/// entries, or fewer once the files read in it hold kBytesPerStretch bytes (the entry that
/// passes the mark is the stretch's last), and the entry pauses of a stretch's entries are
/// taken together after it. Each entry is still followed by its pause's worth of idle time
/// before the entries after it, without a timer and a hop between threads for every entry,
/// which cost more than reading a small file. A stretch of small files takes a few tens of
/// milliseconds; each one after a pause starts with caches that other work has filled, so
/// fewer, longer stretches cost the machine less.
inline constexpr std::size_t kEntriesPerStretch = 256;
inline constexpr std::uint64_t kBytesPerStretch = 16u << 20;

/// The scanner's pauses.
struct ScannerTiming {
    using Duration = std::chrono::steady_clock::duration;
    Duration entry_pause = std::chrono::milliseconds(50);  ///< after each entry
    Duration folder_pause = std::chrono::seconds(1);       ///< after each folder
    Duration pass_pause = std::chrono::seconds(300);       ///< after each pass
    /// How a pause is waited out; none: a timer of the runtime (tests record the pauses).
    std::function<boost::asio::awaitable<void>(Duration)> sleep;
};

/// `HOME` when it is set and valid UTF-8.
std::optional<std::string> home_from_env();

/// The watched folders, in scan order: "/Applications", "/tmp", "/var/tmp", then (with a
/// home directory) its "Downloads", "Desktop", "Library/LaunchAgents" and
/// "Library/Application Support".
std::vector<std::string> watched_folders(const std::optional<std::string>& home);

/// The folder list as the monitor line shows it: ["/a", "/b"].
std::string folder_list_text(const std::vector<std::string>& folders);

/// Which hash list file the scanner read: a change of any of these makes it read the list again.
using hash_list::HashListFile;

/// The antivirus scanner; movable, so that it can be moved into its task.
class Scanner {
public:
    /// The daemon's scanner: detections go through `client` (Client::submit_detection).
    /// Files in `own_files` (the daemon's own; none when null) are passed over unread. With
    /// `hash_lists` (the indicator detector's), a hash list file the detector has read
    /// already is not read a second time: its set is shared.
    Scanner(config::Config config, grpc::client::Client client, ScannerTiming timing = {},
            std::shared_ptr<const platform::OwnFiles> own_files = nullptr,
            std::shared_ptr<hash_list::HashListCache> hash_lists = nullptr);
    /// A scanner whose detections go to `sink`.
    Scanner(config::Config config, std::shared_ptr<DetectionSink> sink, ScannerTiming timing = {},
            std::shared_ptr<const platform::OwnFiles> own_files = nullptr,
            std::shared_ptr<hash_list::HashListCache> hash_lists = nullptr);

    /// The task body: run() over watched_folders(home_from_env()). Never returns by itself.
    boost::asio::awaitable<void> start();

    /// "Starting AV scanner", the hash list, the monitor line, then passes over `folders`
    /// for ever (a folder that does not exist is passed over, its pause still applies).
    /// Before each folder the hash list is read again when its file has changed.
    boost::asio::awaitable<void> run(std::vector<std::string> folders);

    /// Fills the signature set from "{signature_path}/signatures.json" and remembers which
    /// file that was (device, inode, size, modification time). A list that cannot be read
    /// or is no JSON array leaves the set as it was.
    boost::asio::awaitable<void> load_signatures();

    /// Calls load_signatures when the hash list file is not the one last read: it appeared,
    /// was replaced, changed its size or modification time, or went away.
    boost::asio::awaitable<void> refresh_signatures();

    /// Walks one watched folder, scanning its files, in stretches (kEntriesPerStretch), each
    /// followed by the entry pauses of its entries.
    boost::asio::awaitable<void> scan_path(std::string root);

    /// Scans one file; a file that cannot be read is passed over silently.
    boost::asio::awaitable<void> scan_file(std::string path);

    /// Logs a detection, builds its record and hands it to the sink, awaiting the end of
    /// the submission.
    boost::asio::awaitable<void> submit_detection(std::string path, std::string detection_type,
                                                  std::string digest, double confidence);

private:
    // The decision for a file that was read: hash list first, then the heuristic's score.
    boost::asio::awaitable<void> report(const std::string& path, std::string digest, std::optional<double> score);
    boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration duration);

    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<DetectionSink> sink_;
    std::shared_ptr<const platform::OwnFiles> own_files_;
    std::shared_ptr<hash_list::HashListCache> hash_lists_;
    // The hash list file last read (inner none: there was none); outer none: never read.
    std::optional<std::optional<HashListFile>> list_read_;
    std::unique_ptr<runtime::RwLock<hash_list::SignatureHashes>> signatures_;
    detection::heuristic::HeuristicDetector heuristic_;
    ScannerTiming timing_;
};

}  // namespace zelto::av::scanner
