// Internal to the server: what every connection shares, and small facts both protocol
// front ends need.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipc/answer_cache.h"
#include "ipc/request.h"
#include "ipc/server.h"
#include "runtime/rwlock.h"

namespace zelto::ipc::detail {

using Clock = std::chrono::steady_clock;

/// The client connection preface that opens an HTTP/2 connection with prior knowledge.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

/// The server's shared handles and settings; each connection holds a reference count.
struct ServerContext {
    std::shared_ptr<const std::string> token;
    std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count;
    std::shared_ptr<runtime::RwLock<std::string>> last_alert;
    ServerOptions options;
    /// The answers of the file-backed routes, kept while their files are unchanged.
    std::shared_ptr<AnswerCache> cache = std::make_shared<AnswerCache>();

    /// Hands one request to IPCServer::handle_request_static with its own copies of the handles.
    asio::awaitable<Response> respond(Request request) const {
        return IPCServer::handle_request_static(std::move(request), token, threat_count, last_alert, options.files,
                                                cache);
    }

    /// The same answer as respond() without suspending, when the status values can be read
    /// at once (no writer holds or waits for them) and the answer needs no wait for another
    /// request's build; none otherwise.
    std::optional<Response> respond_now(const Request& request) const;
};

/// When a connection last made progress: opened, a whole request received, an answer
/// written. At the connection limit the one idle the longest is closed.
class Activity {
public:
    Activity() { touch(); }
    Activity(const Activity&) = delete;
    Activity& operator=(const Activity&) = delete;

    void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))); }

private:
    std::atomic<Clock::rep> last_{0};
};

/// The time a request may take to arrive whole: never longer than the idle time.
inline Clock::duration request_time(const ServerOptions& options) {
    return std::min(options.request_timeout, options.idle_timeout);
}

/// HEAD gets the answer of GET without the body bytes (the length still announced).
inline bool is_head(const Request& request) { return request.method == "HEAD"; }

}  // namespace zelto::ipc::detail
