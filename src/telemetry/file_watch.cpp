#include "telemetry/file_watch.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <ctime>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/file_events.h"
#include "platform/file_read.h"
#include "platform/reachable_path.h"
#include "telemetry/analysed_files.h"
#include "telemetry/recent_content.h"
#include "telemetry/text.h"
#include "telemetry/watch_finish.h"
#include "utils/stop_pause.h"

namespace zelto::telemetry::file {

namespace {

// --- glob patterns --------------------------------------------------------------------

// A pattern component is matched code point by code point; a byte that does not start a
// valid UTF-8 sequence stands for itself, apart from every real character.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int extra = byte < 0x80 ? 0 : (byte & 0xE0) == 0xC0 ? 1 : (byte & 0xF0) == 0xE0 ? 2 : (byte & 0xF8) == 0xF0 ? 3 : -1;
        char32_t cp = extra == 0 ? byte : extra == 1 ? (byte & 0x1F) : extra == 2 ? (byte & 0x0F) : (byte & 0x07);
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((next & 0xC0) != 0x80) valid = false;
            else cp = (cp << 6) | (next & 0x3F);
        }
        if (!valid) {
            out.push_back(0x110000 + byte);  // outside Unicode: equal only to the same byte
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Class } kind = Literal;
    char32_t literal = 0;
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
};

// Compiles one component; none when a "[" is never closed.
std::optional<std::vector<Token>> compile_component(std::string_view component) {
    const auto cps = code_points(component);
    std::vector<Token> tokens;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        if (c == U'*') {
            if (tokens.empty() || tokens.back().kind != Token::AnyRun) tokens.push_back({Token::AnyRun});
        } else if (c == U'?') {
            tokens.push_back({Token::AnyOne});
        } else if (c == U'[') {
            Token token{Token::Class};
            std::size_t j = i + 1;
            if (j < cps.size() && cps[j] == U'!') {
                token.negated = true;
                ++j;
            }
            bool first = true;
            bool closed = false;
            while (j < cps.size()) {
                if (cps[j] == U']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char32_t low = cps[j];
                char32_t high = low;
                if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
                    high = cps[j + 2];
                    j += 2;
                }
                token.ranges.emplace_back(low, high);
                ++j;
            }
            if (!closed) return std::nullopt;
            tokens.push_back(std::move(token));
            i = j;
        } else {
            tokens.push_back({Token::Literal, c});
        }
    }
    return tokens;
}

bool token_matches(const Token& token, char32_t c) {
    switch (token.kind) {
        case Token::Literal: return token.literal == c;
        case Token::AnyOne: return true;
        case Token::Class: {
            bool in = false;
            for (const auto& [low, high] : token.ranges) in = in || (low <= c && c <= high);
            return in != token.negated;
        }
        case Token::AnyRun: break;
    }
    return false;
}

// Matching with one back-tracking point per "*": linear enough for file names.
bool matches(const std::vector<Token>& tokens, const std::vector<char32_t>& name) {
    std::size_t t = 0, n = 0;
    std::optional<std::size_t> star_token;
    std::size_t star_name = 0;
    while (n < name.size()) {
        if (t < tokens.size() && tokens[t].kind == Token::AnyRun) {
            star_token = t++;
            star_name = n;
        } else if (t < tokens.size() && token_matches(tokens[t], name[n])) {
            ++t;
            ++n;
        } else if (star_token) {
            t = *star_token + 1;
            n = ++star_name;
        } else {
            return false;
        }
    }
    while (t < tokens.size() && tokens[t].kind == Token::AnyRun) ++t;
    return t == tokens.size();
}

bool has_wildcard(std::string_view component) { return component.find_first_of("*?[") != std::string_view::npos; }

std::string join(const std::string& prefix, std::string_view name) {
    if (prefix.empty()) return std::string(name);
    if (prefix.back() == '/') return prefix + std::string(name);
    return prefix + "/" + std::string(name);
}

std::vector<std::string> sorted_names(const std::string& directory) {
    std::vector<std::string> names;
    DIR* stream = ::opendir(directory.empty() ? "." : directory.c_str());
    if (stream == nullptr) return names;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    std::sort(names.begin(), names.end());
    return names;
}

// --- content -------------------------------------------------------------------------

// Occurrences of each byte value, added piece by piece as the content is read.
class ByteCounts {
public:
    void add(std::string_view piece) {
        total_ += piece.size();
        for (const char c : piece) ++counts_[static_cast<unsigned char>(c)];
    }

    // Shannon entropy in bits per byte, 0 for no content.
    double entropy() const {
        if (total_ == 0) return 0.0;
        const auto n = static_cast<double>(total_);
        double entropy = 0.0;
        for (const auto count : counts_) {
            if (count == 0) continue;
            const double p = static_cast<double>(count) / n;
            entropy -= p * std::log2(p);
        }
        return entropy;
    }

private:
    std::array<std::uint64_t, 256> counts_{};
    std::uint64_t total_ = 0;
};

/// What measure_seen_file tells of the read that gave an event its content keys.
struct ReadNotes {
    /// The fstat of the file as it was opened.
    struct stat opened {};
    /// When the read began.
    std::chrono::steady_clock::time_point started{};
    /// The check fed the content; none when no check ran.
    std::unique_ptr<events::ContentCheck> check;
};

/// A content check that a thread's last read no longer needs, kept for its next read.
using SpareCheck = std::unique_ptr<events::ContentCheck>;

/// measure_file for a path whose stat (links followed) showed `info`, a regular file; with
/// `notes`, what the read that gave the content keys found goes there.
std::optional<events::FileEvent> measure_seen_file(const std::string& path, const struct stat& info,
                                                   const events::WatchOptions& options,
                                                   std::chrono::steady_clock::duration retry_pause,
                                                   std::stop_token stop, ReadNotes* notes = nullptr,
                                                   SpareCheck* spare = nullptr);

/// Keys of a file event's record: path, size, modified_time, hash_sha256, hash_md5, entropy.
constexpr std::size_t kRecordKeys = 6;

// The event of the file at `path` as a stat just showed it (`info`), before its content keys.
events::FileEvent seen_event(const std::string& path, const struct stat& info) {
    events::FileEvent event;
    event.path = path;
    // Taken after the change the event reports, which the stat already showed.
    event.seen_at = std::chrono::steady_clock::now();
    events::FileEventMap& record = event.record;
    // Room for every key of the record at once, rather than a new table as it grows.
    record.reserve(kRecordKeys);
    record["path"] = to_valid_utf8(path);
    record["size"] = std::to_string(info.st_size);
    record["modified_time"] = format_modified_time(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    return event;
}

bool is_own(const events::WatchOptions& options, const struct stat& info) {
    return options.own_files && options.own_files->contains(info);
}

// --- the watch thread -----------------------------------------------------------------

// The watch threads that have been started, each with its end; stop_watching and
// finish_watching ask each to stop and join it. Never destroyed, so that a thread may still
// be registered while the process ends.
struct WatchThread {
    std::shared_ptr<WatchFinish> finish;
    std::jthread thread;
};

struct WatchThreads {
    std::mutex mutex;
    std::vector<WatchThread> threads;
};

WatchThreads& watch_threads() {
    static auto* const threads = new WatchThreads;
    return *threads;
}

bool metadata_readable(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

timespec wall_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now;
}

// The event of the file at `path`, which a stat showed as `info`, from the facts of an
// earlier read of the same file under another name; the content check scores this name.
events::FileEvent event_from_facts(const std::string& path, const struct stat& info, const ContentFacts& facts) {
    events::FileEvent event = seen_event(path, info);
    events::FileEventMap& record = event.record;
    record["hash_sha256"] = facts.sha256;
    record["hash_md5"] = facts.md5;
    record["entropy"] = facts.entropy;
    if (facts.check) event.content_check = events::ContentCheckResult{facts.check->score(record["path"])};
    event.identity = facts.identity;
    return event;
}

// The event for `path`, unless the file was judged as it is now (the same trusted state,
// under this name, against the same lists): its judgement could only repeat itself. A file
// whose content was read and checked here is remembered as judged. A change learnt of at
// `known_at` (none: not known) is judged from a read of the same file that began later,
// under whichever name it was read.
std::optional<events::FileEvent> measure_unless_judged(const std::string& path,
                                                       std::optional<std::chrono::steady_clock::time_point> known_at,
                                                       const events::WatchOptions& options, AnalysedFiles& analysed,
                                                       RecentContent& recent, SpareCheck& spare,
                                                       const std::stop_token& stop) {
    // Taken before the file is looked at: a write after it leaves newer times.
    const timespec read_at = wall_clock_now();
    struct stat info {};
    if (platform::stat_path(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const std::optional<std::uint64_t> generation =
        options.lists_generation ? options.lists_generation() : std::optional<std::uint64_t>(0);
    if (generation && analysed.judged(state_of(info), path, *generation)) return std::nullopt;
    const bool checks = static_cast<bool>(options.content_check);
    // A file of many MiB, still one whose record carries digests, is read by the engine.
    const auto size = static_cast<std::uint64_t>(info.st_size);
    if (size >= kWatchReadBytes && size < kMaxHashedBytes) {
        if (is_own(options, info)) return std::nullopt;
        events::FileEvent event = seen_event(path, info);
        event.digests_left = true;
        return event;
    }
    if (const ContentFacts* facts = known_at ? recent.covering(info, *known_at) : nullptr;
        facts != nullptr && !is_own(options, info)) {
        events::FileEvent event = event_from_facts(path, info, *facts);
        if (generation && (!checks || facts->check)) analysed.remember(state_of(info), path, facts->read_at, *generation);
        return event;
    }
    ReadNotes notes;
    auto measured = measure_seen_file(path, info, options, kReadRetryPause, stop, &notes, &spare);
    if (!measured) return std::nullopt;
    const bool checked = !checks || measured->content_check;
    if (generation && measured->identity && checked) analysed.remember(state_of(notes.opened), path, read_at, *generation);
    // A small file's facts are not kept: reading it again costs less than keeping them.
    if (measured->identity && checked && notes.opened.st_size >= kKeptContentBytes) {
        auto& record = measured->record;
        recent.keep(ContentFacts{*measured->identity, notes.opened.st_size, notes.opened.st_mtim, record["hash_sha256"],
                                 record["hash_md5"], record["entropy"],
                                 std::shared_ptr<const events::ContentCheck>(std::move(notes.check)), notes.started,
                                 read_at});
    }
    // A check that is not kept serves the thread's next read.
    if (notes.check) spare = std::move(notes.check);
    return measured;
}

// True when `path` is gone, or a file analysed once as it is now: a stop does not name it as
// left unanalysed, though a later event would read it again while its state is not trusted
// (the walk after lost events reports files written just before, analysed or not).
bool analysed_as_now(const std::string& path, const AnalysedFiles& analysed) {
    struct stat info {};
    if (platform::stat_path(path, info) != 0 || !S_ISREG(info.st_mode)) return true;
    return analysed.analysed(state_of(info), path);
}

// Handles the watcher's items: logs its errors and changes of the watched paths, and
// analyses every created or modified file, or sends it to the engine. Reads and sends end
// with `analysis_stop`: the thread's stop, or at a finish, its deadline; from then on the
// files still to analyse are left to the finish to name.
class WatchedItems {
public:
    WatchedItems(events::FileEventSender& sender, const events::WatchOptions& options, std::stop_token stop,
                 WatchFinish* finish)
        : sender_(sender), options_(options), finish_(finish),
          analysis_stop_(finish ? finish->analysis_stop() : std::move(stop)) {}

    void handle(const platform::FileWatchItem& item) {
        if (const auto* error = std::get_if<platform::FileWatchError>(&item)) {
            logging::error(kTarget, "Watch error: {}", utils::log_text(error->debug_text()));
            return;
        }
        if (const auto* failure = std::get_if<platform::WatchFailure>(&item)) {
            logging::warn(kTarget, "Failed to watch path {}: {}", utils::log_text(failure->path),
                          utils::log_text(failure->reason));
            return;
        }
        if (const auto* watched = std::get_if<platform::WatchedPathChange>(&item)) {
            if (watched->present) {
                logging::info(kTarget, "Monitored path is back, real-time monitoring resumed on: {}",
                              utils::log_text(watched->path));
            } else {
                logging::warn(kTarget, "Monitored path removed, waiting for it to reappear: {}",
                              utils::log_text(watched->path));
            }
            return;
        }
        const auto& event = std::get<platform::FileChangeEvent>(item);
        if (event.change == platform::FileChange::Removed) {
            if (options_.removed) {
                for (const auto& path : event.paths) options_.removed(path);
            }
            return;
        }
        if (event.change != platform::FileChange::Created && event.change != platform::FileChange::Modified) return;
        for (const auto& path : event.paths) analyse(path, event.known_at);
    }

private:
    void analyse(const std::string& path, std::optional<std::chrono::steady_clock::time_point> known_at) {
        if (analysis_stop_.stop_requested()) {
            if (!analysed_as_now(path, analysed_)) leave(path);
            return;
        }
        auto measured = measure_unless_judged(path, known_at, options_, analysed_, recent_, spare_check_, analysis_stop_);
        if (!measured) return;
        if (options_.handle_at_once && options_.handle_at_once(*measured)) return;
        // A closed channel (the engine is gone) drops the event; watching goes on.
        if (!sender_.send_blocking(std::move(*measured), analysis_stop_) && analysis_stop_.stop_requested()) {
            leave(path);
        }
    }

    void leave(const std::string& path) {
        if (finish_) finish_->leave(path);
    }

    events::FileEventSender& sender_;
    const events::WatchOptions& options_;
    WatchFinish* finish_;
    std::stop_token analysis_stop_;
    AnalysedFiles analysed_;
    RecentContent recent_;
    SpareCheck spare_check_;
};

void register_watch(platform::FileWatcher& watcher, const std::string& path) {
    auto watched = watcher.watch_recursive(path);
    if (watched) logging::info(kTarget, "Started real-time monitoring on: {}", utils::log_text(path));
    else logging::warn(kTarget, "Failed to watch path {}: {}", utils::log_text(path),
                       utils::log_text(watched.error().message));
}

void register_paths(platform::FileWatcher& watcher, const std::vector<std::string>& paths) {
    for (const auto& configured : paths) {
        if (!is_glob_pattern(configured)) {
            if (metadata_readable(configured)) register_watch(watcher, configured);
            continue;
        }
        auto found = expand_glob(configured);
        if (!found) continue;
        for (const auto& match : *found) {
            if (metadata_readable(match)) register_watch(watcher, match);
        }
    }
}

}  // namespace

bool is_glob_pattern(std::string_view path) { return path.find_first_of("*?") != std::string_view::npos; }

std::optional<std::vector<std::string>> expand_glob(std::string_view pattern) {
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= pattern.size();) {
        std::size_t end = pattern.find('/', start);
        if (end == std::string_view::npos) end = pattern.size();
        if (end > start) components.emplace_back(pattern.substr(start, end - start));
        start = end + 1;
    }
    // Every component is checked before any directory is read.
    std::vector<std::optional<std::vector<Token>>> compiled;
    for (const auto& component : components) {
        if (!has_wildcard(component)) {
            compiled.emplace_back();
            continue;
        }
        auto tokens = compile_component(component);
        if (!tokens) return std::nullopt;
        compiled.push_back(std::move(tokens));
    }

    std::vector<std::string> current{pattern.starts_with('/') ? std::string("/") : std::string()};
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::vector<std::string> next;
        for (const auto& prefix : current) {
            if (!compiled[i]) {
                // A literal name is a match only when it exists (a dangling link does).
                std::string candidate = join(prefix, components[i]);
                struct stat info {};
                if (::lstat(candidate.c_str(), &info) == 0) next.push_back(std::move(candidate));
                continue;
            }
            for (const auto& name : sorted_names(prefix)) {
                if (matches(*compiled[i], code_points(name))) next.push_back(join(prefix, name));
            }
        }
        current = std::move(next);
    }
    return current;
}

double content_entropy(std::string_view content) {
    ByteCounts counts;
    counts.add(content);
    return counts.entropy();
}

// Both texts are made for every file event, on the watch thread before the file's alert:
// written with the standard conversions rather than through the formatting library,
// whose parsing of the format string costs more than the digits themselves.
std::string format_entropy(double entropy) {
    // Correctly rounded, ties to even, as printf's "%.2f" gives.
    char digits[32];
    const auto written = std::to_chars(digits, digits + sizeof digits, entropy, std::chars_format::fixed, 2);
    if (written.ec != std::errc()) return fmt::format("{:.2f}", entropy);
    return std::string(digits, written.ptr);
}

std::string format_modified_time(std::int64_t seconds, std::int64_t nanoseconds) {
    // A 64-bit integer takes at most 20 characters with its sign.
    char digits[24];
    std::string text;
    text.reserve(80);
    text += "SystemTime { tv_sec: ";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, seconds).ptr);
    text += ", tv_nsec: ";
    text.append(digits, std::to_chars(digits, digits + sizeof digits, nanoseconds).ptr);
    text += " }";
    return text;
}

std::optional<events::FileEvent> measure_file(const std::string& path, const events::WatchOptions& options,
                                              std::chrono::steady_clock::duration retry_pause, std::stop_token stop) {
    struct stat info {};
    if (platform::stat_path(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return measure_seen_file(path, info, options, retry_pause, std::move(stop));
}

namespace {

std::optional<events::FileEvent> measure_seen_file(const std::string& path, const struct stat& info,
                                                   const events::WatchOptions& options,
                                                   std::chrono::steady_clock::duration retry_pause,
                                                   std::stop_token stop, ReadNotes* notes, SpareCheck* spare) {
    events::FileEvent event = seen_event(path, info);
    events::FileEventMap& record = event.record;
    // The daemon's own files (its debug trace, its logs) change all the time and are not
    // outside input: they are passed over by identity, whatever name leads to them. A file
    // that is read is checked once, as opened; one that is not read, as it was seen here.
    if (static_cast<std::uint64_t>(info.st_size) >= kMaxHashedBytes) {
        if (is_own(options, info)) return std::nullopt;
        return event;
    }

    bool checked = false;
    // The last refusal, when it was for want of descriptors and the file is still there.
    std::optional<Error> shortage;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        std::unique_ptr<events::ContentCheck> check;
        if (options.content_check) {
            if (spare != nullptr && *spare) {
                if ((*spare)->restart()) check = std::move(*spare);
                else spare->reset();
            }
            if (!check) check = options.content_check();
        }
        // A check that counts the bytes gives the entropy; the bytes are not counted twice.
        std::optional<ByteCounts> counts;
        if (!(check && check->entropy())) counts.emplace();
        bool own = false;
        platform::StreamOptions read;
        read.max_bytes = kMaxHashedBytes - 1;
        read.on_chunk = [&counts, &check](std::string_view piece) {
            if (counts) counts->add(piece);
            if (check) check->feed(piece);
        };
        read.accept = [&options, &own, &checked](const struct stat& opened) {
            checked = true;
            own = is_own(options, opened);
            return !own;
        };
        read.stop = stop;
        // The stat taken just before is the read's first look; a later attempt looks anew.
        read.looked = attempt == 0 ? &info : nullptr;
        const auto started = std::chrono::steady_clock::now();
        auto streamed = platform::stream_regular_file(path, read);
        if (streamed) {
            record["hash_sha256"] = std::move(streamed->sha256);
            record["hash_md5"] = std::move(streamed->md5);
            record["entropy"] = format_entropy(counts ? counts->entropy() : check->entropy().value_or(0.0));
            if (check) event.content_check = events::ContentCheckResult{check->score(record["path"])};
            event.identity = platform::identity_of(streamed->opened);
            if (notes != nullptr) {
                notes->opened = streamed->opened;
                notes->started = started;
                notes->check = std::move(check);
            }
            return event;
        }
        if (own) return std::nullopt;
        shortage.reset();
        // A file that is gone by now (or no longer a regular file) is not tried again.
        struct stat now {};
        if (platform::stat_path(path, now) != 0 || !S_ISREG(now.st_mode)) break;
        if (platform::is_descriptor_shortage(streamed.error())) shortage = streamed.error();
        if (!utils::pause_unless_stopped(retry_pause, stop)) break;
    }
    // Never opened (gone, unreadable, grown past the cap): the event carries what was seen.
    if (!checked && is_own(options, info)) return std::nullopt;
    // Its digests and content check are missing from the event: said, not left to be guessed.
    if (shortage && !stop.stop_requested()) {
        logging::warn(kTarget, "File {} could not be read for analysis: {}", utils::log_text(path),
                      utils::log_text(shortage->message));
    }
    return event;
}

}  // namespace

void FileCollector::start_watching(std::vector<std::string> paths, events::FileEventSender sender, events::WatchOptions options) {
    try {
        auto& registry = watch_threads();
        std::lock_guard lock(registry.mutex);
        auto finish = std::make_shared<WatchFinish>();
        std::jthread thread([paths = std::move(paths), sender = std::move(sender), options = std::move(options),
                             finish](std::stop_token stop) mutable {
            FileCollector::watch(std::move(paths), std::move(sender), std::move(options), std::move(stop), finish);
            finish->done();
        });
        registry.threads.push_back(WatchThread{std::move(finish), std::move(thread)});
    } catch (const std::system_error& error) {
        logging::error(kTarget, "Failed to start the file-watch thread: {}", error.what());
    }
}

void FileCollector::stop_watching() { finish_watching(std::chrono::steady_clock::now()); }

void FileCollector::finish_watching(std::chrono::steady_clock::time_point deadline,
                                    const std::function<NamedBefore()>& before_naming) {
    std::vector<WatchThread> threads;
    {
        auto& registry = watch_threads();
        std::lock_guard lock(registry.mutex);
        threads.swap(registry.threads);
    }
    for (auto& watch : threads) watch.thread.request_stop();
    for (auto& watch : threads) {
        if (!watch.finish->wait_done_until(deadline)) watch.finish->stop_analysis();
    }
    const NamedBefore named_elsewhere = before_naming ? before_naming() : NamedBefore();
    // Each thread names its files after those named before it, by the threads before it too.
    std::vector<WatchFinish*> named_by_threads;
    for (auto& watch : threads) {
        watch.finish->name_left([&named_elsewhere, named_by_threads](std::string_view path) {
            if (named_elsewhere && named_elsewhere(path)) return true;
            return std::any_of(named_by_threads.begin(), named_by_threads.end(),
                               [path](WatchFinish* finish) { return finish->named(path); });
        });
        watch.thread.join();
        named_by_threads.push_back(watch.finish.get());
    }
}

void FileCollector::watch(std::vector<std::string> paths, events::FileEventSender sender, events::WatchOptions options,
                          std::stop_token stop, std::shared_ptr<WatchFinish> finish) {
    ::pthread_setname_np(::pthread_self(), "zelto-filewatch");
    auto watcher = platform::FileWatcher::create();
    if (!watcher) {
        // Without a watcher nothing can be watched; ending drops the sender, which closes the
        // channel, so the engine stops waiting for file events.
        for (const auto& path : paths) {
            logging::warn(kTarget, "Failed to watch path {}: {}", utils::log_text(path), watcher.error().message);
        }
        return;
    }
    register_paths(*watcher, paths);

    WatchedItems items{sender, options, stop, finish.get()};
    while (auto item = watcher->next(stop)) items.handle(*item);
    // At the stop, what the kernel has delivered is still analysed, within the deadline.
    if (finish) {
        while (auto item = watcher->next_queued()) items.handle(*item);
    }
}

}  // namespace zelto::telemetry::file
