/*
 * Scans the watched folders in an endless loop, reading files on the blocking pool and judging the
 * results back in the coroutine. run() loads the hash list, then for a folder refreshes it, walks
 * the folder with scan_path() and pauses. Inspected files go through report(), which consults the
 * signature set and passes hits to submit_detection() and the sink. The set sits behind a
 * read-write lock, and list_read_ decides when it is loaded again. The lambdas given to the pool
 * borrow locals by reference, so they must be awaited while those locals live.
 */
#include "av/scanner.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "av/walk.h"
#include "detection/text.h"
#include "logging/log.h"
#include "platform/file_read.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"
#include "utils/log_text.h"
#include "utils/utf8.h"

namespace zelto::av::scanner {

namespace asio = boost::asio;
using hash_list::SignatureHashes;

namespace {

bool path_exists(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to an existing folder counts as present and a dangling one
    // does not.
    return ::stat(path.c_str(), &info) == 0;
}

// With neither error nor hashes set, the file was read but held no JSON array. identity is
// independent of both and can accompany an error.
struct LoadOutcome {
    std::optional<std::string> error;       // the file could not be read as text
    std::optional<SignatureHashes> hashes;  // none: not a JSON array
    std::optional<HashListFile> identity;   // the file that was read
};

LoadOutcome read_list_file(const std::string& path, std::stop_token stop, hash_list::HashListCache* cache) {
    auto read = hash_list::read_hash_list(path, std::move(stop), cache);
    std::optional<HashListFile> identity;
    if (read.opened) {
        identity = HashListFile::of(*read.opened);
    } else {
        // What is there now counts as seen, so that a missing list is not retried (and
        // warned about) before each folder, only once it appears. A list that could not be
        // opened for want of descriptors is tried again before the next folder.
        struct stat info {};
        // On a shortage identity stays none, which differs from what refresh_signatures() sees for
        // an existing file; that difference brings about the retry.
        const bool shortage = read.error && platform::is_descriptor_shortage(make_error(*read.error));
        if (!shortage && ::stat(path.c_str(), &info) == 0) identity = HashListFile::of(info);
    }
    return {std::move(read.error), std::move(read.hashes), identity};
}

/// What the blocking pool found out about one file that could be read.
struct Inspection {
    std::string digest;
    std::optional<double> heuristic_score;  // only for files the heuristic looks at
    std::uint64_t bytes = 0;                // read
};

// Returns none for a file that was refused or could not be read. Nothing is remembered about it,
// so a later pass tries it again.
std::optional<Inspection> inspect_file(const detection::heuristic::HeuristicDetector& heuristic,
                                       const platform::OwnFiles* own_files, const std::string& path,
                                       std::stop_token stop) {
    // One read of the file feeds the digest and, for a file the heuristic looks at, its
    // content scan; the heuristic's score only counts when the digest is not in the list.
    bool analyse = false;
    std::string path_text;
    detection::heuristic::ContentScan scan;
    platform::StreamOptions options;
    options.max_bytes = kMaxFileBytes;
    options.md5 = false;
    options.stop = std::move(stop);
    options.accept = [&analyse, &path_text, &scan, &heuristic, &path, own_files](const struct stat& opened) {
        // Ownership is judged by the stat of the opened file rather than by its path.
        if (own_files && own_files->contains(opened)) return false;
        // The bound is exclusive: a file of 50,000 bytes gets a digest alone, one of 50,001 bytes
        // is also analysed.
        analyse = static_cast<std::uint64_t>(opened.st_size) > kHeuristicMinBytes;
        if (analyse) {
            // A file that its path alone scores is scanned without the keyword search.
            path_text = utils::replace_invalid_utf8(path);
            scan = detection::heuristic::ContentScan(heuristic.keywords_matter(path_text));
        }
        return true;
    };
    // Relies on accept having set analyse and prepared scan for this file.
    options.on_chunk = [&analyse, &scan](std::string_view piece) {
        if (analyse) scan.feed(piece);
    };
    auto streamed = platform::stream_regular_file(path, options);
    if (!streamed) {
        if (platform::is_descriptor_shortage(streamed.error())) {
            logging::warn(kTarget, "AV scan could not read {}: {}", utils::log_text(path), utils::log_text(streamed.error().message));
        }
        return std::nullopt;
    }
    // Stays none for a file that was not analysed, so report() can match it by digest only.
    std::optional<double> score;
    if (analyse) score = heuristic.analyze_scanned(path_text, scan);
    return Inspection{std::move(streamed->sha256), score, streamed->size};
}

}  // namespace

std::optional<std::string> home_from_env() {
    const char* home = std::getenv("HOME");
    // A HOME that is not valid UTF-8 is treated like an unset one, leaving the three system-wide
    // folders.
    if (!home || !utils::is_valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

std::vector<std::string> watched_folders(const std::optional<std::string>& home) {
    std::vector<std::string> folders = {"/Applications", "/tmp", "/var/tmp"};
    if (home) {
        // For a home of "/Users/x" this adds "/Users/x/Downloads" and three more, seven folders in
        // all.
        for (std::string_view below : {"/Downloads", "/Desktop", "/Library/LaunchAgents", "/Library/Application Support"}) {
            folders.push_back(*home + std::string(below));
        }
    }
    return folders;
}

std::string folder_list_text(const std::vector<std::string>& folders) { return utils::quoted_list_text(folders); }

// The signature set starts empty, so until a list loads, detections can come from the heuristic
// alone. The lock is held by pointer, so moving the scanner does not move the lock itself.
Scanner::Scanner(config::Config config, std::shared_ptr<DetectionSink> sink, ScannerTiming timing,
                 std::shared_ptr<const platform::OwnFiles> own_files,
                 std::shared_ptr<hash_list::HashListCache> hash_lists)
    : config_(std::make_shared<const config::Config>(std::move(config))),
      sink_(std::move(sink)),
      own_files_(std::move(own_files)),
      hash_lists_(std::move(hash_lists)),
      signatures_(std::make_unique<runtime::RwLock<SignatureHashes>>(SignatureHashes{})),
      timing_(timing) {}

asio::awaitable<void> Scanner::start() { co_await run(watched_folders(home_from_env())); }

asio::awaitable<void> Scanner::run(std::vector<std::string> folders) {
    logging::info(kTarget, "Starting AV scanner");
    // Sets list_read_, so the refresh before the first folder does not load an unchanged list
    // twice.
    co_await load_signatures();
    logging::info(kTarget, "AV scanner will monitor: {}", folder_list_text(folders));
    for (;;) {
        for (const std::string& folder : folders) {
            co_await refresh_signatures();
            auto exists = [&folder](std::stop_token) { return path_exists(folder); };
            // Existence is checked anew in each pass, so a folder created later is picked up. The
            // folder pause also follows the last folder: by default 1 s + 300 s lie between it and
            // the next pass.
            if (co_await runtime::blocking(std::move(exists))) co_await scan_path(folder);
            co_await pause(timing_.folder_pause);
        }
        co_await pause(timing_.pass_pause);
    }
}

asio::awaitable<void> Scanner::load_signatures() {
    const std::string path = hash_list::signature_file_path(*config_);
    auto read = [&path, this](std::stop_token stop) { return read_list_file(path, stop, hash_lists_.get()); };
    LoadOutcome outcome = co_await runtime::blocking(std::move(read));
    // Recorded before the outcome is judged, so a broken list is not parsed and warned about again
    // until its file changes.
    list_read_.emplace(outcome.identity);
    if (outcome.error) {
        logging::warn(kTarget, "Failed to load signatures: {}", utils::log_text(*outcome.error));
        co_return;
    }
    if (!outcome.hashes) co_return;  // not a JSON array: scanning goes on without signatures
    std::size_t count = 0;
    {
        // The lock is taken after the file has been read and parsed, so readers wait for the move
        // alone, and it is released before logging.
        auto set = co_await signatures_->write();
        *set = std::move(*outcome.hashes);
        count = set->size();
    }
    logging::info(kTarget, "Loaded {} malware signatures", count);
}

asio::awaitable<void> Scanner::refresh_signatures() {
    const std::string path = hash_list::signature_file_path(*config_);
    auto look = [&path](std::stop_token) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? std::optional(HashListFile::of(info)) : std::nullopt;
    };
    const std::optional<HashListFile> now = co_await runtime::blocking(std::move(look));
    // An outer none means no load yet and forces one. An inner none equals a list that is still
    // missing, so nothing happens; a list that appears or vanishes makes the two sides differ.
    if (list_read_ && *list_read_ == now) co_return;
    co_await load_signatures();
}

// The walk object keeps its position between trips to the pool, so a stretch resumes where the
// previous one ended.
asio::awaitable<void> Scanner::scan_path(std::string root) {
    FolderWalk walk(std::move(root));
    struct Step {
        WalkEntry entry;
        std::optional<Inspection> file;
    };
    std::vector<Step> steps;
    steps.reserve(kEntriesPerStretch);
    for (;;) {
        // The next stretch of entries, each file among them scanned; false once the walk is over.
        auto advance = [&walk, &steps, this](std::stop_token stop) {
            steps.clear();
            std::uint64_t bytes = 0;
            // Bytes are checked before an entry is taken, so a stretch can overshoot: at
            // 16,777,215 bytes one more file of 100,000,000 may still be read.
            while (steps.size() < kEntriesPerStretch && bytes < kBytesPerStretch) {
                std::optional<WalkEntry> entry = walk.next(stop);
                // Entries already gathered stay in steps; the caller reports them before it acts
                // on the false.
                if (!entry) return false;
                Step& step = steps.emplace_back(Step{std::move(*entry), std::nullopt});
                // Directories are queued inside the walk; here they merely count as entries and
                // add to the pause.
                if (step.entry.kind == WalkEntry::Kind::other) {
                    step.file = inspect_file(heuristic_, own_files_.get(), step.entry.path, stop);
                    if (step.file) bytes += step.file->bytes;
                }
            }
            return true;
        };
        const bool more = co_await runtime::blocking(std::move(advance));
        for (Step& step : steps) {
            // Reports run one after another outside the pool, and the next stretch is not read
            // until the sink has taken them.
            if (step.file) co_await report(step.entry.path, std::move(step.file->digest), step.file->heuristic_score);
        }
        // Every entry's pause, taken together: the entries after this stretch come no sooner
        // than they would with a pause after each.
        co_await pause(timing_.entry_pause * static_cast<ScannerTiming::Duration::rep>(steps.size()));
        if (!more) co_return;
    }
}

asio::awaitable<void> Scanner::scan_file(std::string path) {
    // path is a by-value parameter kept in the coroutine frame, so the reference holds while the
    // pool works.
    auto inspect = [&path, this](std::stop_token stop) {
        return inspect_file(heuristic_, own_files_.get(), path, stop);
    };
    auto found = co_await runtime::blocking(std::move(inspect));
    if (found) co_await report(path, std::move(found->digest), found->heuristic_score);
}

asio::awaitable<void> Scanner::report(const std::string& path, std::string digest, std::optional<double> score) {
    bool known = false;
    {
        // The scope drops the read lock before anything is submitted; otherwise a slow sink would
        // hold up a reload waiting to write.
        auto set = co_await signatures_->read();
        known = set->contains(digest);
    }
    // A listed digest wins over the score, so a file gives at most one detection: a listed one
    // scoring 0.99 is reported with 0.95. Unlisted, a score of exactly 0.7 is not reported, 0.71
    // is.
    if (known) {
        co_await submit_detection(path, "signature", std::move(digest), kSignatureConfidence);
    } else if (score && *score > kHeuristicReportScore) {
        co_await submit_detection(path, "heuristic", std::move(digest), *score);
    }
}

asio::awaitable<void> Scanner::submit_detection(std::string path, std::string detection_type, std::string digest,
                                                double confidence) {
    std::string path_text = utils::replace_invalid_utf8(path);
    std::string confidence_text = detection::format_shortest(confidence);
    logging::info(kTarget, "AV DETECTION: {} ({}) - {}", utils::log_text(path), detection_type, confidence_text);
    // detection_type is moved into the record, so the log line has to come first. Severity turns
    // critical above 0.85: a signature hit at 0.95 is critical, a heuristic score of 0.8 is high.
    events::DetectionMap record{
        {"alert_type", "av_detection"},
        {"severity", confidence > 0.85 ? "critical" : "high"},
        {"file_path", std::move(path_text)},
        {"file_hash", std::move(digest)},
        {"detection_type", std::move(detection_type)},
        {"confidence", std::move(confidence_text)},
    };
    co_await sink_->submit(std::move(record));
}

asio::awaitable<void> Scanner::pause(std::chrono::steady_clock::duration duration) {
    // A stretch without entries gives 0 × 50 ms and goes straight on, while a full one waits 256 ×
    // 50 ms = 12.8 s.
    if (duration <= std::chrono::steady_clock::duration::zero()) co_return;
    if (timing_.sleep) co_await timing_.sleep(duration);
    else co_await runtime::sleep(duration);
}

}  // namespace zelto::av::scanner
