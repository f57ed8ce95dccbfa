/*
 * Decides whether a request is answered and builds the JSON for it. A request passes the token
 * check, then the path match, and only then is a source file chosen and read. The status answer is
 * written directly from the snapshot, while the other routes go through a JSON value, either built
 * on the spot or fetched through the answer cache. A missing or malformed source file leads to
 * empty lists, not to an error answer.
 */
#include "ipc/routes.h"

#include <array>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "ipc/answer_cache.h"
#include "ipc/json_value.h"
#include "ipc/local_time.h"
#include "ipc/text_file.h"
#include "logging/setup.h"
#include "utils/json_string.h"
#include "utils/log_text.h"
#include "utils/utf8.h"

namespace zelto::ipc {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kTokenHeader = "x-agent-token";

// Folds only A to Z, so the result does not depend on the locale.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

/// Header text that is printable ASCII or tab (what a header value may be read as text).
bool is_header_text(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

/// Equality whose running time depends only on the lengths, never on where bytes differ.
bool constant_time_equals(std::string_view given, std::string_view secret) {
    // A length mismatch has to be recorded here, because the loop wraps around the given text:
    // "ab" against "abab" shows no differing byte, and only this 1 rejects it.
    unsigned char difference = given.size() == secret.size() ? 0 : 1;
    const std::size_t n = given.size();
    for (std::size_t i = 0; i < secret.size(); ++i) {
        const unsigned char g = n == 0 ? 0 : static_cast<unsigned char>(given[i % n]);
        // Differences are gathered with OR and judged after the loop; returning at the first one
        // would make the time tell how many leading bytes were right.
        difference |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(secret[i]));
    }
    return difference == 0;
}

/// The path part of a request target: origin form "/p?q" or absolute form "http://h/p?q".
std::string_view target_path(std::string_view target) {
    if (!target.empty() && target.front() != '/') {
        const std::size_t scheme_end = target.find("://");
        if (scheme_end != std::string_view::npos) {
            const std::size_t path_start = target.find_first_of("/?", scheme_end + 3);
            target = path_start == std::string_view::npos ? std::string_view("/") : target.substr(path_start);
            if (target.front() == '?') return "/";
        }
    }
    return target.substr(0, target.find('?'));
}

/// The /api/status answer: the compact JSON of {last_alert, last_scan, protection_enabled,
/// status, threat_count}, written straight out (it is made anew for every request).
Response status_answer(const StatusSnapshot& status) {
    std::string text;
    text.reserve(160 + status.last_alert.size());
    text += R"({"last_alert":)";
    // This call supplies the quotes itself, unlike the time below, whose quotes stand in the
    // literals because its text needs no escaping.
    utils::append_json_string(text, status.last_alert);
    text += R"(,"last_scan":")";
    text += format_local_rfc3339(status.now);
    text += R"(","protection_enabled":true,"status":")";
    text += status.threat_count > 0 ? "warning" : "ok";
    text += R"(","threat_count":)";
    // The largest 64-bit count has 20 digits, so the conversion cannot run out of room.
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, status.threat_count).ptr);
    text += '}';
    // Only the alert's title can hold characters beyond ASCII, the steering ones among them.
    return Response{200, "application/json",
                    utils::is_ascii(status.last_alert) ? std::move(text) : utils::json_text_for_lines(text)};
}

Json alerts_answer(const std::string& path) {
    Json alerts = Json::array();
    if (auto lines = read_newest_lines(path, kAlertLines)) {
        for (const std::string& line : *lines) {
            // Lines that do not parse are dropped and not replaced by older ones: 100 lines with 3
            // broken ones give a count of 97.
            if (auto value = parse_json_value(line)) alerts.push_back(std::move(*value));
        }
    }
    Json answer = Json::object();
    // The count must be taken before the move below, which leaves `alerts` without its elements.
    answer["count"] = alerts.size();
    answer["alerts"] = std::move(alerts);
    return answer;
}

Json logs_answer(const std::string& path) {
    Json logs = Json::array();
    if (auto lines = read_newest_lines(path, kLogLines)) {
        // Each line becomes a JSON string as it stands, even when it looks like JSON itself.
        for (std::string& line : *lines) logs.push_back(std::move(line));
    }
    Json answer = Json::object();
    answer["logs"] = std::move(logs);
    return answer;
}

/// The lists of the inventory file's `inventory` member named in `keys`, each one the
/// array found there or empty.
template <std::size_t N>
std::array<Json, N> inventory_lists(const std::string& path, const std::array<std::string_view, N>& keys) {
    std::array<Json, N> lists;
    // A default Json is null, so the arrays are put in first; every early return below then still
    // gives lists.
    lists.fill(Json::array());
    const auto text = read_text_file(path);
    if (!text) return lists;
    auto report = parse_json_value(*text);
    if (!report || !report->is_object()) return lists;
    auto inventory = report->find("inventory");
    if (inventory == report->end() || !inventory->is_object()) return lists;
    for (std::size_t i = 0; i < N; ++i) {
        const auto list = inventory->find(std::string(keys[i]));
        // The parsed report is local and not used again, so its lists can be moved out instead of
        // copied. A member of another type leaves the empty array in place.
        if (list != inventory->end() && list->is_array()) lists[i] = std::move(*list);
    }
    return lists;
}

Json inventory_answer(const std::string& path) {
    // The positions in this list are the indexes used below, so both must change together.
    auto lists = inventory_lists<3>(path, {"installed_apps", "active_services", "network_interfaces"});
    Json answer = Json::object();
    answer["apps"] = std::move(lists[0]);
    answer["services"] = std::move(lists[1]);
    answer["network_interfaces"] = std::move(lists[2]);
    answer["permissions"] = Json::array();
    return answer;
}

Json network_answer(const std::string& path) {
    auto lists = inventory_lists<1>(path, {"network_connections"});
    Json answer = Json::object();
    answer["connections"] = std::move(lists[0]);
    answer["threats"] = Json::array();
    return answer;
}

/// The compact JSON text of a file-backed route's answer, built from the file at `path`.
std::string file_answer_text(Route route, const std::string& path) {
    switch (route) {
        case Route::Alerts:
            return compact_json(alerts_answer(path));
        case Route::Logs:
            return compact_json(logs_answer(path));
        case Route::Inventory:
            return compact_json(inventory_answer(path));
        case Route::Network:
            return compact_json(network_answer(path));
        case Route::Status:
            break;
    }
    // Reached only for Status, which the callers here answer before they ask for a file's text.
    return {};
}

/// The file a file-backed route answers from; `scratch` holds it when it is made here.
const std::string& source_of(Route route, const FilePaths& files, std::string& scratch) {
    switch (route) {
        case Route::Alerts:
            return files.alert_log;
        case Route::Logs:
            if (!files.agent_log.empty()) return files.agent_log;
            // Asked anew on each call, so the answer follows the logger to its next day file. The
            // caller's `scratch` must live as long as the returned reference is used.
            scratch = logging::current_log_file();
            return scratch;
        case Route::Inventory:
        case Route::Network:
        case Route::Status:
            break;
    }
    return files.inventory;
}

/// The build of a file-backed route's answer from the file at `path` (which must outlive it).
AnswerCache::Build file_build(Route route, const std::string& path, AnswerCache& cache) {
    if (route == Route::Alerts) return cache.alerts_build(path);
    // The path is captured by reference, so the build must not run after the caller's path or
    // scratch string is gone.
    return [route, &path] { return file_answer_text(route, path); };
}

/// The answer carrying a body of the cache, sharing the kept body's ownership.
Response shared_answer(const std::shared_ptr<const AnswerBody>& body) {
    // The pointer aims at the text but owns the whole cache body, so nothing is copied, and both
    // text and file stay alive while the response holds it.
    Response answer{200, "application/json", {}, std::shared_ptr<const std::string>(body, &body->text)};
    // A negative descriptor means the body has no file, and the front end then has only the text
    // to send.
    if (body->file.get() >= 0) answer.body_file = std::shared_ptr<const utils::FileDescriptor>(body, &body->file);
    return answer;
}

}  // namespace

bool token_accepted(const Request& request, std::string_view token) {
    for (const auto& [name, value] : request.headers) {
        if (equals_ignoring_ascii_case(name, kTokenHeader)) {
            // The first matching header decides: if its value is wrong, a later one with the right
            // token is not looked at.
            return is_header_text(value) && constant_time_equals(value, token);
        }
    }
    return false;
}

std::optional<Route> match_route(std::string_view target) {
    static constexpr std::array<std::pair<std::string_view, Route>, 5> kRoutes{{
        {"/api/status", Route::Status},
        {"/api/alerts", Route::Alerts},
        {"/api/logs", Route::Logs},
        {"/api/inventory", Route::Inventory},
        {"/api/network", Route::Network},
    }};
    const std::string_view path = target_path(target);
    for (const auto& [route_path, route] : kRoutes) {
        // The comparison is exact, so "/api/status?x=1" matches once its query is cut, but
        // "/api/status/" does not.
        if (path == route_path) return route;
    }
    return std::nullopt;
}

std::variant<Response, Route> dispatch(const Request& request, std::string_view token) {
    // The token comes first, so a caller without it gets 401 for known and unknown paths alike.
    if (!token_accepted(request, token)) return Response{401, "", "Unauthorized"};
    if (auto route = match_route(request.target)) return *route;
    return Response{404, "", "Not found"};
}

Response answer_route(Route route, const StatusSnapshot& status, const FilePaths& files, AnswerCache* cache) {
    if (route == Route::Status) return status_answer(status);
    std::string scratch;
    const std::string& path = source_of(route, files, scratch);
    if (!cache) return Response{200, "application/json", file_answer_text(route, path)};
    // The route's number is the cache's key for the answer. `scratch` outlives this call, which
    // keeps the path valid for the build.
    return shared_answer(cache->body(static_cast<std::size_t>(route), path, file_build(route, path, *cache)));
}

std::optional<Response> answer_route_now(Route route, const StatusSnapshot& status, const FilePaths& files,
                                         AnswerCache& cache) {
    if (route == Route::Status) return status_answer(status);
    std::string scratch;
    const std::string& path = source_of(route, files, scratch);
    auto body = cache.body_now(static_cast<std::size_t>(route), path, file_build(route, path, cache));
    // No body means that waiting would be needed; the caller then turns to answer_route_shared().
    if (!body) return std::nullopt;
    return shared_answer(body);
}

// The status is taken by value because the coroutine may run after the caller's copy is gone.
// `files` and `cache` are references and must live until it finishes.
boost::asio::awaitable<Response> answer_route_shared(Route route, StatusSnapshot status, const FilePaths& files,
                                                     AnswerCache& cache) {
    if (route == Route::Status) co_return status_answer(status);
    // Lives in the coroutine's frame, as `build` does, so the path stays valid while the coroutine
    // is parked.
    std::string scratch;
    const std::string& path = source_of(route, files, scratch);
    const AnswerCache::Build build = file_build(route, path, cache);
    co_return shared_answer(co_await cache.shared_body(static_cast<std::size_t>(route), path, build));
}

Response handle_request(const Request& request, std::string_view token, const StatusSnapshot& status,
                        const FilePaths& files) {
    auto decision = dispatch(request, token);
    if (auto* refused = std::get_if<Response>(&decision)) return std::move(*refused);
    // No cache is passed, so a file-backed route reads its file again on every call.
    return answer_route(std::get<Route>(decision), status, files);
}

}  // namespace zelto::ipc
