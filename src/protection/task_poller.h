// The remote task poller: every 15 seconds (the first time at once) it asks the server
// for this machine's pending tasks over REST and carries each one out, in list order:
// an anomaly-scan acknowledgement, a packet-filter block or a SIGTERM. Tasks are not
// remembered between polls and nothing is reported back. No configuration setting gates it.
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "grpc/client.h"
#include "utils/result.h"

namespace zelto::protection::tasks {

/// Log target of the poller's own lines.
inline constexpr std::string_view kTarget = "zelto_agent";

/// Time between two polls.
inline constexpr std::chrono::seconds kPollPeriod{15};

/// Largest task-list body that is parsed.
inline constexpr std::size_t kMaxTaskListBytes = 4u << 20;

/// Deepest nesting of a task-list body that is parsed.
inline constexpr std::size_t kMaxTaskListDepth = 32;

/// The task texts of a task-list answer: the string `task_name` of each object in the
/// array `tasks`; anything else (other kinds of element, other keys) is skipped.
std::vector<std::string> task_texts(const nlohmann::json& body);

/// Fetches the pending tasks: GET "/api/agent/tasks/{machine identifier}" with the API-key
/// headers. A status outside 2xx is logged and gives no tasks; the error says why the HTTP
/// client could not be built, the request failed or the body is not JSON. Blocks the
/// calling thread; `stop` cancels the exchange.
Result<std::vector<std::string>> get_tasks(const grpc::client::Client& client, std::stop_token stop = {});

/// Time that the rest of a task list is still given once the poller is asked to stop.
inline constexpr std::chrono::seconds kFinishListGrace{60};

/// Carries out one task text to its end (logs it, validates it, runs its action); a failed
/// action is logged by the action, not reported to the server. Blocks while pfctl runs;
/// each pfctl run is cut short so that it ends by `finish_by`.
void handle_task(std::string_view text,
                 std::chrono::steady_clock::time_point finish_by = std::chrono::steady_clock::time_point::max());

/// Carries out a whole task list in order. A stop request lets the list go on to its end
/// (each command within its own time limit); only what is still left `grace` after the
/// request is given up, each such task logged as an error.
void handle_task_list(const std::vector<std::string>& texts, std::stop_token stop = {},
                      std::chrono::milliseconds grace = kFinishListGrace);

/// The poller task body: runs until cancelled; each poll and its tasks run on the
/// blocking pool. Cancelled while it handles a task list, it finishes the list first.
boost::asio::awaitable<void> run_task_poller(grpc::client::Client client);

}  // namespace zelto::protection::tasks
