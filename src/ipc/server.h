// The local API server: a read-only HTTP service on 127.0.0.1 for the desktop dashboard.
// IPCServer::start is the body of the IPC server task; it serves HTTP/1.1 and, for clients
// that open with the HTTP/2 connection preface, HTTP/2 without TLS, on one listener. Every
// request goes through IPCServer::handle_request_static (token check, route, answer).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/request.h"
#include "runtime/rwlock.h"

namespace zelto::ipc {

namespace asio = boost::asio;

class AnswerCache;

/// Log target of the server.
inline constexpr std::string_view kServerTarget = "zelto_agent::ipc::server";

/// Where the server listens, what it reads, and its connection limits.
struct ServerOptions {
    /// Port on 127.0.0.1; 0 lets the system choose one.
    std::uint16_t port = 7823;
    /// Files behind /api/alerts, /api/logs, /api/inventory and /api/network.
    FilePaths files;
    /// Largest request head (HTTP/1.1 request line and headers, HTTP/2 header list).
    std::size_t header_limit = 16 * 1024;
    /// A connection on which no request moves for this long is closed (control frames
    /// such as HTTP/2 PING do not count as moving).
    std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
    /// Each request must have arrived whole within this long of its start (the opening of
    /// the connection, the first byte of a later HTTP/1.1 request, an HTTP/2 stream's
    /// first HEADERS), or the connection is closed.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
    /// Connections served at once; a client beyond it makes room by closing the
    /// connection that has been idle the longest, and so does one that finds no free
    /// descriptor. The daemon sets it from its descriptor limit (connection_cap).
    std::size_t max_connections = 256;
    /// HTTP/2 streams a client may have open at once on one connection.
    std::uint32_t max_concurrent_streams = 16;
    /// Header bytes that the open HTTP/2 streams of one connection may hold together.
    std::size_t connection_header_budget = 32 * 1024;
};

class IPCServer {
public:
    /// Binds 127.0.0.1:options.port, logs "IPC server listening on {}", then serves until
    /// the listener fails or the task is cancelled. A bind failure or server failure is
    /// logged as "IPC server error: {}" and ends the task (never the process). Must run on
    /// a strand (a runtime Task); the connections go to the runtime's lanes in turn (each
    /// gets a strand of its own on an executor without lanes).
    static asio::awaitable<void> start(std::shared_ptr<const std::string> token,
                                       std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                       std::shared_ptr<runtime::RwLock<std::string>> last_alert,
                                       ServerOptions options = {});

    /// Answers one request: 401 "Unauthorized", 404 "Not found" or 200 with the route's
    /// JSON. Takes only read locks, one at a time and only to copy the value; never fails.
    /// With a cache, answers built from files are kept while their files are unchanged.
    static asio::awaitable<Response> handle_request_static(Request request,
                                                           std::shared_ptr<const std::string> token,
                                                           std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                                           std::shared_ptr<runtime::RwLock<std::string>> last_alert,
                                                           FilePaths files,
                                                           std::shared_ptr<AnswerCache> cache = nullptr);
};

/// The text `last_alert` takes for an alert: "{title} at {time}".
std::string last_alert_text(std::string_view title, std::string_view time);

/// Counts one more detection in `threat_count` and makes the alert `last_alert`, so that
/// /api/status reports it. The two write locks are taken one after the other, never together.
asio::awaitable<void> record_alert(std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                   std::shared_ptr<runtime::RwLock<std::string>> last_alert, std::string title,
                                   std::string time);

}  // namespace zelto::ipc
