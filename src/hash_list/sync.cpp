#include "hash_list/sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "hash_list/gunzip.h"
#include "hash_list/hash_list_parser.h"
#include "hash_list/pending_file.h"
#include "hash_list/public_roots.h"
#include "hash_list/set_file.h"
#include "hash_list/signature_hashes.h"
#include "grpc/client.h"
#include "grpc/http_client.h"
#include "utils/log_text.h"
#include "logging/log.h"
#include "platform/leftover_files.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zelto::hash_list {

namespace {

namespace asio = boost::asio;
using grpc::client::HttpClient;
using grpc::client::HttpRequest;
using grpc::client::HttpResponse;

constexpr std::string_view kSignaturesPath = "/api/v1/agent/signatures";

/// The file's modification time as an HTTP date (RFC 9110), or none when it cannot be read.
std::optional<std::string> modification_date(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t seconds = info.st_mtim.tv_sec;
    std::tm utc{};
    if (!::gmtime_r(&seconds, &utc)) return std::nullopt;
    if (utc.tm_year + 1900 < 0 || utc.tm_year + 1900 > 9999) return std::nullopt;
    return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[utc.tm_wday], utc.tm_mday,
                       kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

/// "403 Forbidden"; "<unknown status code>" in place of a phrase the status has not.
std::string status_line(long status) {
    const std::string_view reason = grpc::client::reason_phrase(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class StoreFailure { none, decompress, not_a_list, write };

struct StoreOutcome {
    StoreFailure failure = StoreFailure::none;
    std::string text;              // the error's text
    SignatureHashes hashes;   // the stored list, when it was stored
};

/// Removes what earlier downloads left behind in the signature directory: temporary
/// files of the hash list (".signatures.json.*") whose rename never came, after a crash
/// or a kill. Nothing else there is touched, and no link is followed.
void remove_leftover_lists(const std::string& path) {
    const std::string prefix = fmt::format(".{}.", base_name(path));
    platform::remove_leftover_files(directory_of(path), prefix, kTarget);
}

/// A list being downloaded: the body is decompressed as it arrives, straight into a
/// temporary file beside the hash list file, so neither the body nor the list is ever held
/// in memory; the file takes the list's place only once it has all arrived and loads.
class ListDownload {
public:
    ListDownload(std::string path, platform::OwnFiles* own_files)
        : path_(std::move(path)), own_files_(own_files), gunzip_(kMaxListBytes, [this](std::string_view text) { return take(text); }) {}

    /// The consumer of the body: made when a 2xx answer's head is in.
    grpc::client::BodyConsumer start() {
        std::error_code ignored;
        std::filesystem::create_directories(directory_of(path_), ignored);  // a failure shows at the write
        auto pending = PendingFile::create(path_, own_files_);
        if (!pending) {
            fail(StoreFailure::write, pending.error().message);
            return [](std::string_view) -> Result<bool> { return false; };
        }
        pending_.emplace(std::move(*pending));
        return [this](std::string_view piece) { return feed(piece); };
    }

    /// Whether the download failed already, and why.
    const StoreOutcome& outcome() const { return outcome_; }

    /// After the whole body: checks that the list ended and loads, then puts it in place.
    StoreOutcome finish() {
        if (outcome_.failure != StoreFailure::none) return std::move(outcome_);
        if (auto ended = gunzip_.finish(); !ended) return {StoreFailure::decompress, ended.error().message, {}};
        if (!parser_.text_is_utf8()) return {StoreFailure::decompress, "stream did not contain valid UTF-8", {}};
        if (!pending_) return {StoreFailure::write, "no temporary file", {}};
        // The set was parsed from the very pieces written to the file, as they were written.
        auto hashes = parser_.finish();
        if (!hashes) return {StoreFailure::not_a_list, {}, {}};
        if (auto committed = pending_->commit(); !committed) return {StoreFailure::write, committed.error().message, {}};
        return {StoreFailure::none, {}, std::move(*hashes)};
    }

private:
    Result<bool> feed(std::string_view piece) {
        if (piece.size() > kMaxCompressedBytes - received_) {
            return fail(StoreFailure::decompress, fmt::format("compressed signatures exceed {} bytes", kMaxCompressedBytes));
        }
        received_ += piece.size();
        auto more = gunzip_.feed(piece);
        if (!more) {
            // A failed write has recorded itself already; anything else is the decompressor's.
            if (outcome_.failure == StoreFailure::none) fail(StoreFailure::decompress, more.error().message);
            return more.error();
        }
        return *more;  // false once the member has ended: what follows is not read
    }

    Result<void> take(std::string_view text) {
        // The parser checks the text for UTF-8 as well; a list that is no JSON array is
        // still downloaded to its end, so that a broken stream is reported as such.
        parser_.feed(text);
        if (!parser_.text_may_be_utf8()) return fail(StoreFailure::decompress, "stream did not contain valid UTF-8");
        if (auto written = pending_->write(text); !written) return fail(StoreFailure::write, written.error().message);
        return ok_result();
    }

    Error fail(StoreFailure failure, std::string text) {
        if (outcome_.failure == StoreFailure::none) outcome_ = {failure, std::move(text), {}};
        return make_error(outcome_.text);
    }

    std::string path_;
    platform::OwnFiles* own_files_;
    GunzipStream gunzip_;
    HashListParser parser_;
    std::optional<PendingFile> pending_;
    std::size_t received_ = 0;
    StoreOutcome outcome_;
};

/// What one exchange gave: the answer (or the request's error) and, for a 2xx answer, the
/// stored list or why it was not stored.
struct Exchange {
    Result<HttpResponse> response;
    std::optional<StoreOutcome> stored;
};

bool is_cancellation(const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
}

}  // namespace

std::chrono::seconds sync_pause(const config::Config& config) {
    const std::uint64_t seconds = config.av.update_interval_seconds;
    if (seconds == 0) return std::chrono::seconds(3600);
    // Far beyond any useful pause, and still within the timer's range.
    constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(seconds, kLongest)));
}

asio::awaitable<void> reload_signature_set(HashSetTarget& target, std::string path,
                                           std::shared_ptr<HashListCache> cache) {
    auto load = [&path, &cache](std::stop_token stop) { return load_signature_hashes(path, stop, cache.get()); };
    std::optional<SignatureHashes> hashes = co_await runtime::blocking(std::move(load));
    if (!hashes) co_return;
    SignatureHashes previous = co_await target.replace(std::move(*hashes));
    // `previous` (possibly millions of entries) is freed here, after the lock is released.
}

asio::awaitable<void> load_stored_list(std::shared_ptr<HashSetTarget> target, std::string path,
                                       std::shared_ptr<HashListCache> cache) {
    try {
        auto load = [&path, &cache](std::stop_token stop) { return read_hash_list(path, stop, cache.get()); };
        HashListRead read = co_await runtime::blocking(std::move(load));
        if (!read.hashes || read.error || !read.opened) co_return;
        const HashListFile loaded = HashListFile::of(*read.opened);
        // Another list on disk now (a download stored it) brings its own set.
        auto still_current = [&path, loaded] {
            struct stat now {};
            return ::stat(path.c_str(), &now) == 0 && HashListFile::of(now) == loaded;
        };
        SignatureHashes left = co_await target->replace(std::move(*read.hashes), still_current);
        // `left` (possibly millions of entries) is freed here, after the lock is released.
    } catch (const boost::system::system_error& error) {
        if (is_cancellation(error)) throw;
        logging::error(kTarget, "Failed to load the stored signatures: {}", error.what());
    } catch (const std::exception& error) {
        logging::error(kTarget, "Failed to load the stored signatures: {}", error.what());
    }
}

SignatureSync::SignatureSync(config::Config config, std::shared_ptr<HashSetTarget> target,
                             std::shared_ptr<HashListCache> hash_lists, std::shared_ptr<platform::OwnFiles> own_files)
    : config_(std::make_shared<const config::Config>(std::move(config))),
      target_(std::move(target)),
      own_files_(std::move(own_files)),
      hash_lists_(std::move(hash_lists)) {}

void SignatureSync::start(runtime::Executor executor) const {
    const std::string list_path = signature_file_path(*config_);
    remove_leftover_lists(list_path);
    // Temporary set files too; only here, before any read of the list can write one.
    platform::remove_leftover_files(directory_of(list_path), fmt::format(".{}.", base_name(set_file_path(list_path))),
                                    kTarget);
    // The list stored by an earlier run is loaded by a task of its own rather than during the
    // start-up, which does not wait for it; its detections begin once it is in.
    auto load = [target = target_, list_path, lists = hash_lists_]() { return load_stored_list(target, list_path, lists); };
    runtime::Task::spawn(executor, std::move(load)).detach();
    const auto pause = sync_pause(*config_);
    auto body = [sync = *this, pause]() { return sync.run(pause); };
    runtime::Task::spawn(std::move(executor), std::move(body)).detach();
}

asio::awaitable<void> SignatureSync::run(std::chrono::steady_clock::duration pause) const {
    logging::info(kTarget, "Starting dynamic signature sync task...");

    for (;;) {
        try {
            co_await sync_signatures();
        } catch (const boost::system::system_error& error) {
            if (is_cancellation(error)) throw;
            logging::error(kTarget, "Signature sync cycle failed: {}", error.what());
        } catch (const std::exception& error) {
            // No failure of one cycle may end the task (an allocation for a huge list, say).
            logging::error(kTarget, "Signature sync cycle failed: {}", error.what());
        }
        co_await runtime::sleep(pause);
    }
}

asio::awaitable<void> SignatureSync::sync_signatures() const {
    grpc::client::HttpClientOptions options;
    options.trusted_roots_pem = std::string(public_roots_pem());
    auto client = HttpClient::create(std::move(options));
    if (!client) {
        logging::error(kTarget, "Failed to build HTTP client for signature sync: {}",
                      utils::log_text(client.error().message));
        co_return;
    }

    const std::string path = signature_file_path(*config_);
    const std::string url = grpc::client::Client::get_api_url(config_->agent.server_url, kSignaturesPath);
    HttpRequest request = HttpRequest::get(url);
    grpc::client::add_api_key_headers(request, config_->agent.api_key);
    if (auto since = modification_date(path)) request.header("If-Modified-Since", *since);

    logging::debug(kTarget, "Sending signature sync request to {}", url);
    auto exchange = [&client, &request, &path, own_files = own_files_.get(),
                     lists = hash_lists_.get()](std::stop_token stop) {
        remove_leftover_lists(path);
        ListDownload download(path, own_files);
        bool downloading = false;
        const grpc::client::BodyChoice choose = [&download, &downloading, lists](const HttpResponse& head) {
            if (!head.success()) return grpc::client::BodyConsumer();  // the body is not read
            logging::info(kTarget, "Downloading new signatures...");
            // A new set is built: the pages of the one in use may leave resident memory meanwhile.
            if (lists) lists->release_resident();
            downloading = true;
            return download.start();
        };
        Exchange result{client->send(request, choose, stop), std::nullopt};
        if (downloading) {
            // A failure of the list itself outweighs the transfer error it caused.
            if (download.outcome().failure != StoreFailure::none) {
                result.stored = download.finish();
                result.response = HttpResponse{200, {}, {}};
            } else if (result.response) {
                result.stored = download.finish();
            }
        }
        // The stored list's set is kept as the set file and mapped from it, so that its own
        // memory is let go; it is the one the antivirus scanner takes when it reads the file.
        struct stat stored {};
        if (lists && result.stored && result.stored->failure == StoreFailure::none && ::stat(path.c_str(), &stored) == 0) {
            // The list has only just changed: a later start does not trust this set file
            // and builds it again once.
            const ListSource source{stored, wall_clock_ns()};
            result.stored->hashes = keep_as_set_file(path, std::move(result.stored->hashes), source, own_files);
            lists->remember(stored, result.stored->hashes);
        }
        // Result has no empty state, which the blocking bridge needs: it travels in an optional.
        return std::optional<Exchange>(std::move(result));
    };
    Exchange done = std::move(*co_await runtime::blocking(std::move(exchange)));
    Result<HttpResponse>& response = done.response;

    if (!response) {
        logging::error(kTarget, "Network error during signature sync: {}", utils::log_text(response.error().message));
    } else if (response->status == 304) {
        logging::debug(kTarget, "Signatures are up to date (304 Not Modified)");
    } else if (response->success() && done.stored) {
        StoreOutcome& outcome = *done.stored;
        switch (outcome.failure) {
            case StoreFailure::decompress:
                logging::error(kTarget, "Failed to decompress signatures: {}", utils::log_text(outcome.text));
                co_return;
            case StoreFailure::not_a_list:
                logging::error(kTarget, "Downloaded signatures are not a JSON array of hash entries; {} is kept as it was",
                               utils::log_text(path));
                co_return;
            case StoreFailure::write:
                logging::error(kTarget, "Failed to write signatures to {}: {}", utils::log_text(path), utils::log_text(outcome.text));
                co_return;
            case StoreFailure::none:
                break;
        }
        logging::info(kTarget, "Signatures successfully updated at {}", utils::log_text(path));
        SignatureHashes previous = co_await target_->replace(std::move(outcome.hashes));
        // `previous` may hold millions of entries: it is freed here, outside the lock.
        co_return;
    } else if (!response->success()) {
        logging::error(kTarget, "Failed to download signatures. HTTP status: {}", status_line(response->status));
    }

    // After every answer but a new list, the set is rebuilt from whatever file is on disk,
    // so a list placed there by other means is picked up.
    co_await reload_signature_set(*target_, path, hash_lists_);
}

}  // namespace zelto::hash_list
