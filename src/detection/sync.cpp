#include "detection/sync.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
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

#include "utils/utf8.h"
#include "detection/gunzip.h"
#include "detection/pending_file.h"
#include "detection/public_roots.h"
#include "detection/signature_hashes.h"
#include "grpc/client.h"
#include "grpc/http_client.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace zelto::detection::sync {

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

enum class StoreFailure { none, decompress, not_a_list, write };

struct StoreOutcome {
    StoreFailure failure = StoreFailure::none;
    std::string text;              // the error's text
    ioc::SignatureHashes hashes;   // the stored list, when it was stored
};

/// Decompresses the body, checks that it is a hash list and puts it in place of the file.
/// The hash list is parsed from the new file itself, so the set that is loaded afterwards is
/// exactly what readers of the file see.
StoreOutcome store_list(std::string body, const std::string& path, std::stop_token stop) {
    std::error_code ignored;
    std::filesystem::create_directories(directory_of(path), ignored);  // a failure shows at the write

    auto text = gunzip(body, kMaxListBytes, stop);
    body = std::string();
    if (!text) return {StoreFailure::decompress, text.error().message, {}};
    if (!utils::is_valid_utf8(*text)) return {StoreFailure::decompress, "stream did not contain valid UTF-8", {}};

    auto pending = PendingFile::create(path);
    if (!pending) return {StoreFailure::write, pending.error().message, {}};
    if (auto written = pending->write(*text); !written) return {StoreFailure::write, written.error().message, {}};
    *text = std::string();

    auto hashes = ioc::load_signature_hashes(pending->temp_path());
    if (!hashes) return {StoreFailure::not_a_list, {}, {}};
    if (auto committed = pending->commit(); !committed) return {StoreFailure::write, committed.error().message, {}};
    return {StoreFailure::none, {}, std::move(*hashes)};
}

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

SignatureSync::SignatureSync(config::Config config, std::shared_ptr<ioc::SharedIoCDetector> ioc_detector)
    : config_(std::make_shared<const config::Config>(std::move(config))), ioc_detector_(std::move(ioc_detector)) {}

void SignatureSync::start(runtime::Executor executor) const {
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
    options.max_response_bytes = kMaxCompressedBytes;
    auto client = HttpClient::create(std::move(options));
    if (!client) {
        logging::error(kTarget, "Failed to build HTTP client for signature sync: {}", client.error().message);
        co_return;
    }

    const std::string path = ioc::signature_file_path(*config_);
    const std::string url = grpc::client::Client::get_api_url(config_->agent.server_url, kSignaturesPath);
    HttpRequest request = HttpRequest::get(url);
    grpc::client::add_api_key_headers(request, config_->agent.api_key);
    if (auto since = modification_date(path)) request.header("If-Modified-Since", *since);

    logging::debug(kTarget, "Sending signature sync request to {}", url);
    // Result has no empty state, which the blocking bridge needs: it travels in an optional.
    auto send = [&client, &request](std::stop_token stop) {
        return std::optional<Result<HttpResponse>>(client->send(request, stop));
    };
    Result<HttpResponse> response = std::move(*co_await runtime::blocking(std::move(send)));

    if (!response) {
        logging::error(kTarget, "Network error during signature sync: {}", response.error().message);
    } else if (response->status == 304) {
        logging::debug(kTarget, "Signatures are up to date (304 Not Modified)");
    } else if (response->success()) {
        logging::info(kTarget, "Downloading new signatures...");
        auto store = [body = std::move(response->body), &path](std::stop_token stop) mutable {
            return store_list(std::move(body), path, stop);
        };
        StoreOutcome outcome = co_await runtime::blocking(std::move(store));
        switch (outcome.failure) {
            case StoreFailure::decompress:
                logging::error(kTarget, "Failed to decompress signatures: {}", outcome.text);
                co_return;
            case StoreFailure::not_a_list:
                logging::error(kTarget, "Downloaded signatures are not a JSON array of hash entries; {} is kept as it was",
                               path);
                co_return;
            case StoreFailure::write:
                logging::error(kTarget, "Failed to write signatures to {}: {}", path, outcome.text);
                co_return;
            case StoreFailure::none:
                break;
        }
        logging::info(kTarget, "Signatures successfully updated at {}", path);
        ioc::SignatureHashes previous;
        {
            auto detector = co_await ioc_detector_->write();
            previous = detector->replace_signature_hashes(std::move(outcome.hashes));
        }
        // `previous` may hold a million entries: it is freed here, outside the lock.
        co_return;
    } else {
        logging::error(kTarget, "Failed to download signatures. HTTP status: {}", status_line(response->status));
    }

    // After every answer but a new list, the set is rebuilt from whatever file is on disk,
    // so a list placed there by other means is picked up.
    co_await ioc::reload_shared_signatures(*ioc_detector_, path);
}

}  // namespace zelto::detection::sync
