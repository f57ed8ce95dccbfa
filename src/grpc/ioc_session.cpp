// The two IOC session requests of the telemetry cycle: opening a session and uploading an
// inventory report to it. Both run their exchange on the blocking pool (libcurl), stop
// when the awaiting task is cancelled, and leave a trail of plain "TRACE:" lines on
// standard error, outside the logging facility.
#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grpc/client.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

/// The session answer is a tiny object: anything larger is not a session answer.
constexpr std::size_t kMaxSessionAnswerBytes = 1u << 20;
/// Nesting allowed in the session answer.
constexpr std::size_t kMaxSessionAnswerDepth = 16;

/// One trace line on standard error, written in one piece.
void trace(std::string_view text) {
    std::string line(text);
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

/// The body of a refusal as text for the trace and the error message.
std::string body_text(const HttpResponse& response) { return utils::log_text(response.body); }

/// The session id of a 2xx answer: `session_id` must be a JSON integer from 0 to 2^64 - 1.
Result<std::uint64_t> session_id_of(const HttpResponse& response) {
    if (response.body.size() > kMaxSessionAnswerBytes) {
        return make_error(fmt::format("invalid JSON in the response: {} bytes, more than the {} allowed",
                                      response.body.size(), kMaxSessionAnswerBytes));
    }
    auto body = response.json(kMaxSessionAnswerDepth);
    if (!body) return body.error();
    const nlohmann::json& answer = *body;
    if (answer.is_object()) {
        const auto found = answer.find("session_id");
        if (found != answer.end()) {
            if (found->is_number_unsigned()) return found->get<std::uint64_t>();
            // "-0" parses as a signed integer; it still names session 0.
            if (found->is_number_integer() && found->get<std::int64_t>() == 0) return std::uint64_t{0};
        }
    }
    return make_error("Invalid session ID in response");
}

Result<std::uint64_t> open_session(const Client& client, std::stop_token stop) {
    trace("TRACE: Client::start_session started");
    auto http = client.get_http_client();
    if (!http) return http.error();

    const auto& agent = client.config().agent;
    auto request = HttpRequest::post(Client::get_api_url(agent.server_url, "/api/ioc/session/start"));
    request.json(nlohmann::json{{"machine_identifier", agent.machine_identifier}});
    client.add_api_key_headers(request);

    trace("TRACE: Client::start_session sending request...");
    auto response = http->send(request, std::move(stop));
    if (!response) return response.error();
    trace(fmt::format("TRACE: Client::start_session response received: {}", response->status_text()));

    if (response->success()) {
        auto id = session_id_of(*response);
        if (id) trace(fmt::format("TRACE: Client::start_session returning id: {}", *id));
        return id;
    }
    const std::string text = body_text(*response);
    trace(fmt::format("TRACE: Client::start_session error: {} - {}", response->status_text(), text));
    return make_error(fmt::format("Failed to start session: {} - {}", response->status_text(), text));
}

SubmitOutcome upload_results(const Client& client, std::uint64_t session_id, std::string report_text,
                             std::stop_token stop) {
    trace(fmt::format("TRACE: Client::submit_results started for session {}", session_id));
    auto http = client.get_http_client();
    if (!http) return {http.error()};

    const auto& agent = client.config().agent;
    const std::string path =
        fmt::format("/api/ioc/session/{}/results", encode_path_segment(std::to_string(session_id)));
    auto request = HttpRequest::post(Client::get_api_url(agent.server_url, path));
    request.body(std::move(report_text), "application/json");
    client.add_api_key_headers(request);

    trace("TRACE: Client::submit_results sending request...");
    auto response = http->send(request, std::move(stop));
    if (!response) return {response.error()};
    trace(fmt::format("TRACE: Client::submit_results response received: {}", response->status_text()));

    if (response->success()) {
        trace("TRACE: Client::submit_results success");
        logging::info(kTarget, "Results submitted for session {}", session_id);
        return {ok_result(), response->status};
    }
    const std::string text = body_text(*response);
    trace(fmt::format("TRACE: Client::submit_results error: {} - {}", response->status_text(), text));
    return {make_error(fmt::format("Failed to submit results: {} - {}", response->status_text(), text)),
            response->status};
}

}  // namespace

boost::asio::awaitable<Result<std::uint64_t>> Client::start_session() const {
    // The blocking pool hands back a default-constructible value: wrap the result.
    auto work = [this](std::stop_token stop) {
        return std::optional<Result<std::uint64_t>>(open_session(*this, std::move(stop)));
    };
    std::optional<Result<std::uint64_t>> outcome = co_await runtime::blocking(std::move(work));
    co_return std::move(*outcome);
}

boost::asio::awaitable<SubmitOutcome> Client::submit_results(std::uint64_t session_id, nlohmann::json report) const {
    // The text a JSON body of the request would hold.
    std::string text = report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    report = nlohmann::json();
    co_return co_await submit_report_text(session_id, std::move(text));
}

boost::asio::awaitable<SubmitOutcome> Client::submit_report_text(std::uint64_t session_id,
                                                                 std::string report_text) const {
    auto work = [this, session_id, &report_text](std::stop_token stop) {
        return upload_results(*this, session_id, std::move(report_text), std::move(stop));
    };
    co_return co_await runtime::blocking(std::move(work));
}

}  // namespace zelto::grpc::client
