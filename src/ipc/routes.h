// Route handling of the local API without any socket: the token check, the path match
// and the JSON answer of each route, built from a copy of the status values and from
// the files named in FilePaths. Every outcome is 200 with JSON, 401 or 404.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "ipc/request.h"

namespace zelto::ipc {
class AnswerCache;
}

namespace zelto::ipc {

/// The five paths the local API answers.
enum class Route { Status, Alerts, Logs, Inventory, Network };

/// The shared status values as copied for one request, and the time of the request.
struct StatusSnapshot {
    std::uint64_t threat_count = 0;
    std::string last_alert;
    std::chrono::system_clock::time_point now;
};

/// Newest alert lines looked at by /api/alerts (parsed or not, each one counts).
inline constexpr std::size_t kAlertLines = 100;
/// Newest agent log lines served by /api/logs.
inline constexpr std::size_t kLogLines = 50;

/// True when the first x-agent-token header carries exactly `token` (compared in constant time).
bool token_accepted(const Request& request, std::string_view token);

/// The route whose path equals the target's path (query ignored, case-sensitive).
std::optional<Route> match_route(std::string_view target);

/// The 401 or 404 answer when the request is refused, else the route to answer.
std::variant<Response, Route> dispatch(const Request& request, std::string_view token);

/// The 200 JSON answer of `route`; `status` is only read for Route::Status. /api/logs reads
/// `files.agent_log`, or when that is empty the day file the daemon's logger writes now.
/// With a cache, the answers built from files are kept while their files stay unchanged.
Response answer_route(Route route, const StatusSnapshot& status, const FilePaths& files,
                      AnswerCache* cache = nullptr);

/// answer_route with a cache, without waiting: none when the answer must come from a build
/// that another request is running (answer_route_shared() then waits for it).
std::optional<Response> answer_route_now(Route route, const StatusSnapshot& status, const FilePaths& files,
                                         AnswerCache& cache);

/// answer_route with a cache, the calling coroutine parked while another request's build of
/// the answer runs, so that its thread serves other connections meanwhile.
boost::asio::awaitable<Response> answer_route_shared(Route route, StatusSnapshot status, const FilePaths& files,
                                                     AnswerCache& cache);

/// dispatch followed by answer_route: the whole handling of one request.
Response handle_request(const Request& request, std::string_view token, const StatusSnapshot& status,
                        const FilePaths& files);

}  // namespace zelto::ipc
