/*
 * Fetches the server's threat intel and turns the answer into indicators for the detector's list.
 * The request blocks, so it runs on the blocking pool while a coroutine awaits it; the answer is
 * then filtered element by element. Two entry points install the result: one for a detector held
 * alone, one for the shared detector, which is locked briefly to copy the client and again to swap
 * the list. In both, an empty result leaves the current list as it is.
 */
#include "detection/intel_sync.h"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "detection/ioc.h"
#include "logging/log.h"
#include "runtime/blocking.h"

namespace zelto::detection::ioc {

namespace {

// Depth of a well-formed answer is 4 (object, array, element, tags); leave room.
constexpr std::size_t kMaxAnswerDepth = 64;

// Gives a pointer into `object`, or null when the name is absent; it stays valid only while that
// JSON value lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Kind, id and value are required, and an element without a usable one is dropped. The remaining
// fields are optional: a missing or wrongly typed one gets a default, so it does not cost the
// whole indicator.
std::optional<IoCIndicator> parse_element(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto* type_text = member(element, "indicator_type");
    if (!type_text || !type_text->is_string()) return std::nullopt;
    const auto type = parse_ioc_type(type_text->get_ref<const std::string&>());
    if (!type) return std::nullopt;
    const auto* id = member(element, "id");
    if (!id || !id->is_string() || id->get_ref<const std::string&>().empty()) return std::nullopt;
    const auto* value = member(element, "value");
    // An empty value must not get through: the detector looks for URL, domain and process values
    // as substrings, and empty text is found in every string.
    if (!value || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;

    IoCIndicator indicator;
    indicator.id = id->get<std::string>();
    indicator.indicator_type = *type;
    indicator.value = value->get<std::string>();
    const auto* confidence = member(element, "confidence");
    // An integer counts as a number too, so 1 becomes 1.0, while the string "0.9" gives 0.5. The
    // range is not checked.
    indicator.confidence = confidence && confidence->is_number() ? confidence->get<double>() : 0.5;
    const auto* severity = member(element, "severity");
    indicator.severity = severity && severity->is_string() ? severity->get<std::string>() : "medium";
    const auto* description = member(element, "description");
    if (description && description->is_string()) indicator.description = description->get<std::string>();
    const auto* tags = member(element, "tags");
    if (tags && tags->is_array()) {
        for (const auto& tag : *tags) {
            // A tag that is not a string is skipped and the others are kept.
            if (tag.is_string()) indicator.tags.push_back(tag.get<std::string>());
        }
    }
    return indicator;
}

}  // namespace

// Blocks the calling thread until the request ends, so coroutines go through
// fetch_intel_indicators. Failures come back as errors: no HTTP client, a failed request, a status
// other than success, or a body that is not JSON within the depth limit.
Result<nlohmann::json> sync_intel(const grpc::client::Client& client, std::stop_token stop) {
    using grpc::client::kTarget;
    auto http = client.get_http_client();
    if (!http) return http.error();

    const auto& agent = client.config().agent;
    const std::string path =
        fmt::format("/api/agent/intel/{}/sync", grpc::client::encode_path_segment(agent.agent_id));
    auto request = grpc::client::HttpRequest::get(grpc::client::Client::get_api_url(agent.server_url, path));
    client.add_api_key_headers(request);

    auto response = http->send(request, std::move(stop));
    if (!response) return response.error();
    if (!response->success()) {
        logging::warn(kTarget, "Failed to sync intel: HTTP {}", response->status_text());
        return make_error(fmt::format("Failed to sync intel: HTTP {}", response->status_text()));
    }
    auto body = response->json(kMaxAnswerDepth);
    if (!body) return body.error();
    logging::info(kTarget, "Intel synced successfully");
    return std::move(*body);
}

std::vector<IoCIndicator> parse_intel_indicators(const nlohmann::json& body) {
    std::vector<IoCIndicator> indicators;
    if (!body.is_object()) return indicators;
    const auto* list = member(body, "indicators");
    if (!list || !list->is_array()) return indicators;
    for (const auto& element : *list) {
        // One bad element does not spoil the answer: of three elements whose second lacks an id,
        // the first and third are returned in that order.
        if (auto indicator = parse_element(element)) indicators.push_back(std::move(*indicator));
    }
    return indicators;
}

namespace {

/// The request and the reading of its answer, with the sync's log lines: the usable
/// indicators of a successful answer, none when it failed or held none. Touches no detector.
boost::asio::awaitable<std::vector<IoCIndicator>> fetch_intel_indicators(const grpc::client::Client& client) {
    logging::info(kTarget, "Syncing threat intel from server...");
    // The blocking pool needs a default-constructible value: wrap the result.
    auto fetch = [&client](std::stop_token stop) {
        return std::optional<Result<nlohmann::json>>(sync_intel(client, std::move(stop)));
    };
    // The lambda holds `client` by reference, so the caller must keep the client alive until this
    // coroutine finishes; both callers do.
    std::optional<Result<nlohmann::json>> body = co_await runtime::blocking(std::move(fetch));
    // The outer optional is empty when the job did not run, the inner result holds an error when
    // the request failed. Both end as an empty list, which callers treat as nothing to change.
    if (!body || !*body) {
        logging::error(kTarget, "Failed to sync intel: {}",
                       utils::log_text(body ? body->error().message : std::string("the request did not run")));
        co_return std::vector<IoCIndicator>{};
    }
    auto indicators = parse_intel_indicators(body->value());
    if (!indicators.empty()) logging::info(kTarget, "Loaded {} new dynamic indicators from server", indicators.size());
    co_return indicators;
}

}  // namespace

boost::asio::awaitable<void> IoCDetector::sync_intel_from_server() {
    auto indicators = co_await fetch_intel_indicators(client_);
    if (indicators.empty()) co_return;
    // The order matters: replacing drops the whole list, built-ins included, and the next call
    // appends them again. The other way round they would be lost.
    replace_indicators(std::move(indicators));
    load_default_indicators();
}

boost::asio::awaitable<bool> sync_shared_intel(SharedIoCDetector& detector) {
    // The client copy never changes once the detector is built: a copy taken under a short
    // read guard serves the request, which then holds no lock at all.
    std::optional<grpc::client::Client> client;
    {
        // The inner block ends the guard's life before the request starts, so a slow server does
        // not hold up a writer.
        const auto guard = co_await detector.read();
        client.emplace(guard->client());
    }
    auto indicators = co_await fetch_intel_indicators(*client);
    if (indicators.empty()) co_return false;
    // What the list becomes, to tell an answer that changes nothing (the usual re-sync).
    std::vector<IoCIndicator> expected = indicators;
    // Must mirror the order that the two calls below produce, server entries first and built-ins
    // after, because the comparison depends on order. Twenty server indicators give an expected
    // list of 35.
    for (auto& indicator : builtin_indicators()) expected.push_back(std::move(indicator));
    auto guard = co_await detector.write();
    // Compared under the write lock, so the list cannot change between the check and the swap. An
    // equal list returns before the detector's generation counter is raised.
    if (guard->indicators() == expected) co_return false;
    guard->replace_indicators(std::move(indicators));
    guard->load_default_indicators();
    co_return true;
}

}  // namespace zelto::detection::ioc
