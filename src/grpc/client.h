// Client: the daemon's handle on the management server. It holds its own copy of the
// configuration and, when the one connection attempt at start-up succeeded, the gRPC
// channel that every copy shares. Without a channel the daemon runs in offline mode and
// every exchange uses REST. The REST pieces every exchange is built from live here too:
// the request URL, a fresh HTTP client with the TLS settings of the configuration, and the
// API-key headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "config/config.h"
#include "events/detection_map.h"
#include "grpc/http_client.h"
#include "grpc/root_store.h"
#include "grpc/url.h"
#include "utils/result.h"

namespace zelto::platform {
class OwnFiles;
}

namespace grpc {
class Channel;
}

namespace zelto::grpc::client {

class DetectionIds;
class DetectionSender;

/// Log target of the server link.
inline constexpr std::string_view kTarget = "zelto_agent::grpc::client";

/// How long the start-up connection attempt may take before it counts as failed.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};

/// Time limit of one gRPC call (enforced by a local timer and cancellation, not sent).
inline constexpr std::chrono::milliseconds kCallTimeout{30'000};

/// The management server's host used where a server URL names "localhost" or no host.
std::string_view default_server_host();

/// What a results upload came to, with the HTTP status of the answer (0 when none came).
struct SubmitOutcome {
    /// Success, or the error with a readable message.
    Result<void> result;
    /// Status of the server's answer; 0 when the request failed before one came.
    long status = 0;
    /// True when the server no longer knows the session (404 Not Found or 410 Gone).
    bool session_unknown() const { return status == 404 || status == 410; }
};

/// Told of each detection as it is written to the alert logs: the alert's title and time.
using AlertObserver = std::function<void(const std::string& title, const std::string& time)>;

/// Detections made after those handed over with them have reached the served alert log.
using DeferredDetections = std::function<std::vector<events::DetectionMap>()>;

/// A cheap-to-copy handle on the server; copies share the configuration, the channel, the
/// sender of detections and the source of their identifiers.
class Client {
public:
    /// A client without a connection attempt, with the given channel (or none: offline).
    explicit Client(config::Config config, std::shared_ptr<::grpc::Channel> channel = nullptr);

    /// Builds the client and makes the one connection attempt; never fails. Without a
    /// connection the client is in offline mode. `connect_timeout` bounds the attempt.
    static Client create(const config::Config& config, std::chrono::milliseconds connect_timeout = kConnectTimeout);

    /// The configuration copy taken at creation; never changes.
    const config::Config& config() const { return *config_; }
    /// The shared gRPC channel; null in offline mode.
    const std::shared_ptr<::grpc::Channel>& channel() const { return channel_; }
    /// True when the start-up connection succeeded.
    bool is_online() const { return channel_ != nullptr; }

    /// Sets the observer of alert-log entries; copies made after this call share it.
    void set_alert_observer(AlertObserver observer) {
        alert_observer_ = std::make_shared<const AlertObserver>(std::move(observer));
    }
    /// The observer of alert-log entries; null when none is set.
    const std::shared_ptr<const AlertObserver>& alert_observer() const { return alert_observer_; }

    /// Sets where the alert logs are recorded as the daemon's own files when they are
    /// written; copies made after this call share it.
    void set_own_files(std::shared_ptr<platform::OwnFiles> own_files) { own_files_ = std::move(own_files); }

    /// The REST URL for `path` on the server named by `base` (callers pass `server_url`).
    static std::string get_api_url(std::string_view base, std::string_view path);

    /// A new HTTP client whose TLS settings follow the agent configuration; the error
    /// carries the HTTP client's message. Logs what it loads (never the key material).
    Result<HttpClient> get_http_client() const;

    /// The trusted roots for REST over TLS: the system roots (or those of SSL_CERT_FILE)
    /// plus the custom CA of `ca_path`; never fails.
    RootCertStore get_root_cert_store() const;

    /// Adds "Authorization: Bearer {key}" and then "X-API-Key: {key}" when a key is configured.
    void add_api_key_headers(HttpRequest& request) const;

    /// Opens an IOC session for `machine_identifier` and gives the id the server handed
    /// out; the error says why not. Traces its steps on standard error.
    boost::asio::awaitable<Result<std::uint64_t>> start_session() const;

    /// Uploads one inventory report to IOC session `session_id`; traces its steps on
    /// standard error and logs a success.
    boost::asio::awaitable<SubmitOutcome> submit_results(std::uint64_t session_id, nlohmann::json report) const;

    /// submit_results for a report already in its compact JSON text (as the request's body
    /// would hold it), sent as it is: a large report is then not held as a tree and a text.
    boost::asio::awaitable<SubmitOutcome> submit_report_text(std::uint64_t session_id, std::string report_text) const;

    /// Tells the server that the agent is alive: gRPC Heartbeat when there is a channel,
    /// else or on its failure REST POST "/api/agent/heartbeat". Success once either was
    /// answered (any HTTP status); the error carries the HTTP client's message.
    boost::asio::awaitable<Result<void>> send_heartbeat() const;

    /// Hands one detection over: logs it and appends it to the alert logs before it returns,
    /// then leaves its exchange to the sender, behind those handed over before: gRPC
    /// SubmitDetection when there is a channel, else or on its failure the REST alert (POST
    /// "/api/ingest/alerts"). The caller never waits on the network; the exchange logs its
    /// own outcome.
    void submit_detection(events::DetectionMap detection) const;

    /// Hands several detections over, in order, each as submit_detection does, with the
    /// entries of all of them written in one append to each alert log: the detections of
    /// one event reach the alert logs together.
    void submit_detections(std::vector<events::DetectionMap> detections) const;

    /// submit_detections of `detections` followed by those `then` gives, made together: `then`
    /// is called once the served alert-log lines of `detections` are written, so that those
    /// lines wait for nothing the later detections need; its detections' served lines follow,
    /// and everything else (the entries beside the executable, the log lines, the exchanges)
    /// is done for all of them together, as for one submission, with one time for all.
    void submit_detections(std::vector<events::DetectionMap> detections, const DeferredDetections& then) const;

    /// Ends the sender at shutdown: the exchange under way goes on for at most `grace`, no
    /// waiting one starts; the one the stop cut is logged as one that may not have reached
    /// the server, each waiting one as not sent. Later submissions are only recorded
    /// locally (and logged as not sent).
    void finish_sending(std::chrono::steady_clock::duration grace) const;

    /// The sender that the copies of this client share.
    DetectionSender& sender() const { return *sender_; }

    /// The identifiers of the detections submitted through this client and its copies.
    DetectionIds& detection_ids() const { return *detection_ids_; }

private:
    Result<void> connect(std::chrono::milliseconds timeout);
    /// A new sender whose exchanges go through a copy of `client` that has none.
    static std::shared_ptr<DetectionSender> sender_for(const Client& client);

    std::shared_ptr<const config::Config> config_;
    std::shared_ptr<::grpc::Channel> channel_;
    std::shared_ptr<const AlertObserver> alert_observer_;
    std::shared_ptr<DetectionSender> sender_;
    std::shared_ptr<DetectionIds> detection_ids_;
    std::shared_ptr<platform::OwnFiles> own_files_;
};

/// Appends the "X-API-Key" header with `key`; an invalid value fails the request.
HttpRequest& set_api_key_header(HttpRequest& request, std::string_view key);

/// The two API-key headers for an optional key (the rule of Client::add_api_key_headers),
/// for exchanges that build their own HTTP client.
void add_api_key_headers(HttpRequest& request, const std::optional<std::string>& api_key);

}  // namespace zelto::grpc::client
