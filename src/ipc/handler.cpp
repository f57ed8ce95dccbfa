/*
 * Answers a parsed request either at once or in a coroutine that may wait. Both ways let
 * dispatch() settle refusals first, copy the shared status values only for the status route, and
 * then have the route answered through the cache. respond_now() gives none where it would have to
 * wait, and its caller then takes the waiting way. record_alert() writes the values that the
 * status route reads.
 */
#include <utility>
#include <variant>

#include "ipc/answer_cache.h"
#include "ipc/routes.h"
#include "ipc/server.h"
#include "ipc/server_context.h"

namespace zelto::ipc {

// The arguments are taken by value, so the coroutine's frame keeps them alive while it is
// suspended.
asio::awaitable<Response> IPCServer::handle_request_static(Request request, std::shared_ptr<const std::string> token,
                                                           std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                                           std::shared_ptr<runtime::RwLock<std::string>> last_alert,
                                                           FilePaths files, std::shared_ptr<AnswerCache> cache) {
    auto decision = dispatch(request, *token);
    if (auto* refused = std::get_if<Response>(&decision)) co_return std::move(*refused);
    const Route route = std::get<Route>(decision);

    StatusSnapshot status;
    if (route == Route::Status) {
        // Each lock is held only for its copy, and never both at once.
        {
            auto count = co_await threat_count->read();
            status.threat_count = *count;
        }
        {
            // An alert recorded between the two reads can pair the older count with the newer
            // text.
            auto alert = co_await last_alert->read();
            status.last_alert = *alert;
        }
        status.now = std::chrono::system_clock::now();
    }
    // A null cache is accepted here, and the answer is then made without sharing.
    if (!cache) co_return answer_route(route, status, files);
    co_return co_await answer_route_shared(route, std::move(status), files, *cache);
}

std::optional<Response> detail::ServerContext::respond_now(const Request& request) const {
    auto decision = dispatch(request, *token);
    if (auto* refused = std::get_if<Response>(&decision)) return std::move(*refused);
    const Route route = std::get<Route>(decision);
    StatusSnapshot status;
    if (route == Route::Status) {
        // Each lock is held only for its copy, and never both at once.
        {
            auto count = threat_count->try_read();
            // The lock cannot be had without waiting, so the request is left to the caller
            // untouched.
            if (!count) return std::nullopt;
            // The first star opens the optional, the second reads through the lock's guard.
            status.threat_count = **count;
        }
        {
            auto alert = last_alert->try_read();
            if (!alert) return std::nullopt;
            status.last_alert = **alert;
        }
        status.now = std::chrono::system_clock::now();
    }
    // A build of the answer by another request is waited for in respond(), parked.
    return answer_route_now(route, status, options.files, *cache);
}

std::string last_alert_text(std::string_view title, std::string_view time) {
    std::string text(title);
    text += " at ";
    text += time;
    return text;
}

asio::awaitable<void> record_alert(std::shared_ptr<runtime::RwLock<std::uint64_t>> threat_count,
                                   std::shared_ptr<runtime::RwLock<std::string>> last_alert, std::string title,
                                   std::string time) {
    {
        auto count = co_await threat_count->write();
        ++*count;
    }
    // The text is put together before the lock is taken, so readers are held up only for a move.
    std::string text = last_alert_text(title, time);
    auto alert = co_await last_alert->write();
    *alert = std::move(text);
}

}  // namespace zelto::ipc
