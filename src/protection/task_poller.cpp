/*
 * Polls the server for pending tasks and acts on them, with a coroutine as the driver and all
 * blocking work on the runtime's blocking pool. On each tick, one pool job downloads and filters
 * the task list, and a second one walks it. Each text is logged, parsed into a variant and
 * dispatched on the type it holds. The two jobs borrow the coroutine's locals, which works because
 * the coroutine stays suspended until a job has returned.
 */
#include "protection/task_poller.h"

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "protection/log_text.h"
#include "protection/network.h"
#include "protection/process.h"
#include "protection/task.h"
#include "runtime/blocking.h"
#include "runtime/timer.h"

namespace zelto::protection::tasks {

namespace {

// The raw text serves only the log lines, and finish_by only the network block; the other actions
// ignore the deadline.
void carry_out(std::string_view text, const ParsedTask& task, network::Clock::time_point finish_by) {
    std::visit(
        [&](const auto& t) {
            using T = std::decay_t<decltype(t)>;
            // Each type compiles only its own branch, so t.address may be named although one
            // alternative alone has it. The final else takes InvalidTask by elimination: a new
            // alternative without a branch lands there and fails to compile unless it has a
            // reason.
            if constexpr (std::is_same_v<T, AnomalyScan>) {
                logging::info(kTarget, "Running anomaly scan as requested...");
            } else if constexpr (std::is_same_v<T, IsolateNetwork>) {
                // A failed step ends the task; the blocker logs why, nothing goes to the server.
                (void)network::NetworkBlocker{}.block_connection(t.address, t.port, {}, finish_by);
            } else if constexpr (std::is_same_v<T, KillProcess>) {
                (void)process::ProcessManager{}.terminate_process(t.pid);
            } else if constexpr (std::is_same_v<T, UnknownCommand>) {
                logging::info(kTarget, "Unknown task command: {}", utils::log_text(text, kLogTextLimit));
            } else {
                logging::warn(kTarget, "Refused task ({}): {}", t.reason, utils::log_text(text, kLogTextLimit));
            }
        },
        task);
}

}  // namespace

std::vector<std::string> task_texts(const nlohmann::json& body) {
    std::vector<std::string> texts;
    if (!body.is_object()) return texts;
    const auto list = body.find("tasks");
    if (list == body.end() || !list->is_array()) return texts;
    // Order and duplicates are kept. With
    // {"tasks":[{"task_name":"kill_process:42"},7,{"task_name":5}]}, 7 is no object and 5 no
    // string, so the result is just "kill_process:42".
    for (const auto& element : *list) {
        if (!element.is_object()) continue;
        const auto name = element.find("task_name");
        if (name == element.end() || !name->is_string()) continue;
        texts.push_back(name->get<std::string>());
    }
    return texts;
}

Result<std::vector<std::string>> get_tasks(const grpc::client::Client& client, std::stop_token stop) {
    auto http = client.get_http_client();
    if (!http) return http.error();

    const auto& agent = client.config().agent;
    // The identifier is outside text: one path segment, whatever it contains.
    const std::string path =
        fmt::format("/api/agent/tasks/{}", grpc::client::encode_path_segment(agent.machine_identifier));
    auto request = grpc::client::HttpRequest::get(grpc::client::Client::get_api_url(agent.server_url, path));
    client.add_api_key_headers(request);

    auto response = http->send(request, std::move(stop));
    if (!response) return response.error();
    // The caller cannot tell this from an empty list: it does nothing and asks again at a later
    // tick.
    if (!response->success()) {
        logging::warn(grpc::client::kTarget, "Failed to get tasks: HTTP {}", response->status_text());
        return std::vector<std::string>{};
    }
    // Checked before parsing, so an oversized body never becomes a JSON tree; exactly 4194304
    // bytes still pass.
    if (response->body.size() > kMaxTaskListBytes) {
        return make_error(fmt::format("task list too large: {} bytes (at most {})", response->body.size(),
                                      kMaxTaskListBytes));
    }
    auto body = response->json(kMaxTaskListDepth);
    if (!body) return body.error();
    return task_texts(*body);
}

void handle_task(std::string_view text, network::Clock::time_point finish_by) {
    logging::info(kTarget, "Received task: {}", utils::log_text(text, kLogTextLimit));
    carry_out(text, parse_task(text), finish_by);
}

void handle_task_list(const std::vector<std::string>& texts, std::stop_token stop, std::chrono::milliseconds grace) {
    // A stop request does not cut the list short: what is left of it still gets `grace`,
    // and each command keeps its own time limit inside that.
    std::optional<network::Clock::time_point> finish_by;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // The stop is looked at between tasks, and the deadline is set once, when first seen. With
        // a grace of 60 s, a stop seen at 100 s gives all remaining tasks together until 160 s,
        // not 60 s each.
        if (!finish_by && stop.stop_requested()) finish_by = network::Clock::now() + grace;
        if (finish_by && network::Clock::now() >= *finish_by) {
            // Continues with the same index, so the task that was about to start is logged too. A
            // grace of zero gives up everything left at once.
            for (; i < texts.size(); ++i) {
                logging::error(kTarget, "Task not handled before shutdown: {}", utils::log_text(texts[i], kLogTextLimit));
            }
            return;
        }
        handle_task(texts[i], finish_by.value_or(network::Clock::time_point::max()));
    }
}

boost::asio::awaitable<void> run_task_poller(grpc::client::Client client) {
    runtime::Interval interval(co_await boost::asio::this_coro::executor, kPollPeriod);
    const grpc::client::Client& server = client;
    for (;;) {
        co_await interval.tick();

        // The blocking pool needs a default-constructible value: wrap the result.
        auto fetch = [&server](std::stop_token stop) {
            return std::optional<Result<std::vector<std::string>>>(get_tasks(server, std::move(stop)));
        };
        std::optional<Result<std::vector<std::string>>> tasks = co_await runtime::blocking(std::move(fetch));
        if (!tasks) continue;
        // Two layers: the optional only carries the value out of the pool, while the Result inside
        // says whether the poll worked. A failed poll does not end the loop.
        if (!*tasks) {
            logging::error(kTarget, "Task poll failed: {}", utils::log_text(tasks->error().message, kLogTextLimit));
            continue;
        }
        if (tasks->value().empty()) continue;

        const std::vector<std::string>& texts = tasks->value();
        auto handle_all = [&texts](std::stop_token stop) { handle_task_list(texts, std::move(stop)); };
        // Awaited before the next tick, so this poller never handles two lists at once. Pool
        // shutdown requests the stop and then joins the threads, so it waits while the list uses
        // its grace.
        co_await runtime::blocking(std::move(handle_all));
    }
}

}  // namespace zelto::protection::tasks
