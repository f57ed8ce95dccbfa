// Client::send_heartbeat: one gRPC Heartbeat when the client has a channel, else (or when
// that call fails) one REST POST. Whatever the server answers is not used.
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "grpc/call.h"
#include "grpc/client.h"
#include "logging/log.h"
#include "platform/system_facts.h"
#include "proto/agent.pb.h"
#include "runtime/blocking.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

constexpr std::string_view kAgentVersion = "0.1.0";
constexpr std::string_view kOsType = "macos";
constexpr std::string_view kStatus = "online";
/// Sent whatever processor the daemon runs on.
constexpr std::string_view kArchitecture = "x86_64";

/// What the heartbeat says about the machine; read anew for every attempt.
struct HostFacts {
    std::string os_version;
    std::string hostname;
};

/// A kernel text up to its first NUL; empty when missing or not valid UTF-8.
std::string kernel_text(const std::optional<std::string>& value) {
    if (!value) return {};
    std::string text = value->substr(0, value->find('\0'));
    if (!utils::is_valid_utf8(text)) return {};
    return text;
}

HostFacts read_host_facts() {
    const auto names = platform::read_kernel_names();
    return {kernel_text(platform::read_os_product_version()),
            kernel_text(names ? std::optional<std::string>(names->node_name) : std::nullopt)};
}

/// Protobuf refuses to parse strings that are not UTF-8: the server would reject them.
std::string utf8(const std::string& text) { return utils::replace_invalid_utf8(text); }

zelto::agent::HeartbeatRequest heartbeat_request(const config::AgentConfig& agent, const HostFacts& host) {
    zelto::agent::HeartbeatRequest request;
    // Always present, even when every field is empty.
    auto* info = request.mutable_agent_info();
    info->set_agent_id(utf8(agent.agent_id));
    info->set_machine_identifier(utf8(agent.machine_identifier));
    info->set_agent_version(std::string(kAgentVersion));
    info->set_os_type(std::string(kOsType));
    info->set_os_version(host.os_version);
    info->set_hostname(host.hostname);
    request.set_status(std::string(kStatus));
    return request;
}

::grpc::Status grpc_heartbeat(const std::shared_ptr<::grpc::Channel>& channel, const config::AgentConfig& agent,
                              std::stop_token stop) {
    const auto request = heartbeat_request(agent, read_host_facts());
    // Decoded completely, then dropped: nothing in the answer is used.
    zelto::agent::HeartbeatResponse response;
    ::grpc::ClientContext context;
    return unary_call(channel, context, agent, agent_service_method("Heartbeat"), request, response, std::move(stop));
}

nlohmann::json heartbeat_body(const config::AgentConfig& agent, const HostFacts& host) {
    return {
        {"agent_id", agent.agent_id},
        {"agent_version", kAgentVersion},
        {"last_heartbeat", utils::format_rfc3339_utc(std::chrono::system_clock::now())},
        {"machine_identifier", agent.machine_identifier},
        {"os_info",
         {{"architecture", kArchitecture}, {"hostname", host.hostname}, {"os_type", kOsType},
          {"os_version", host.os_version}}},
        {"status", kStatus},
    };
}

Result<void> rest_heartbeat(const Client& client, std::stop_token stop) {
    auto http = client.get_http_client();
    if (!http) return http.error();
    const auto& agent = client.config().agent;
    auto request = HttpRequest::post(Client::get_api_url(agent.server_url, "/api/agent/heartbeat"));
    request.json(heartbeat_body(agent, read_host_facts()));
    client.add_api_key_headers(request);

    // Success is the status line and headers: the body is never read, so a large, slow or
    // endless one costs nothing.
    auto response = http->send_head(request, std::move(stop));
    if (!response) return response.error();
    if (response->success()) {
        logging::info(kTarget, "Heartbeat sent successfully");
    } else {
        logging::warn(kTarget, "Heartbeat failed: HTTP {}", response->status_text());
    }
    return ok_result();
}

Result<void> heartbeat_now(const Client& client, std::stop_token stop) {
    if (const auto& channel = client.channel()) {
        const auto status = grpc_heartbeat(channel, client.config().agent, stop);
        if (status.ok()) {
            logging::info(kTarget, "Heartbeat sent successfully via gRPC");
            return ok_result();
        }
        // A cancelled task abandons its heartbeat: no warning, no REST attempt.
        if (stop.stop_requested()) return make_error("the heartbeat was cancelled");
        logging::warn(kTarget, "Heartbeat via gRPC failed: {}. Falling back to REST.", status_text(status));
    }
    return rest_heartbeat(client, std::move(stop));
}

}  // namespace

boost::asio::awaitable<Result<void>> Client::send_heartbeat() const {
    auto work = [this](std::stop_token stop) { return heartbeat_now(*this, std::move(stop)); };
    co_return co_await runtime::blocking(std::move(work));
}

}  // namespace zelto::grpc::client
