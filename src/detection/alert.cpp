/*
 * Builds the text map that reports a matched indicator. Every alert starts from the same base
 * fields and ends with a generated analysis text. For URL and Domain matches, create_alert first
 * waits for the user's answer and records the outcome under a further key; the other kinds can
 * take alert_without_dialog, which never suspends. An analysis the user asks for goes through
 * request_url_analysis to the server, and a failure there leaves the alert without the detailed
 * report but does not stop it.
 */
#include "detection/alert.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "detection/ioc.h"
#include "detection/text.h"
#include "logging/log.h"
#include "runtime/blocking.h"
#include "utils/time_text.h"

namespace zelto::detection::ioc {

namespace {

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

}  // namespace

std::string analysis_text(const IoCIndicator& indicator, std::string_view matched_value, std::string_view source) {
    // Confidence is held as a fraction and shown as a percentage: 0.85 reads "85.0%". Nothing
    // clamps it, so a value above 1 would show more than 100%.
    return fmt::format(
        "IoC Analysis: {} detected in {} context. Confidence: {:.1f}%. Severity: {}. This indicator suggests "
        "potential {} activity. Recommended actions: Isolate affected system, collect additional evidence, "
        "consult security team.",
        matched_value, source, indicator.confidence * 100.0, indicator.severity, join(indicator.tags, ", "));
}

// Each level's type is checked before it is used, because get on a value that is no string would
// throw; an answer of another shape gives none.
std::optional<std::string> analysis_report(const nlohmann::json& answer) {
    if (!answer.is_object()) return std::nullopt;
    const auto analysis = answer.find("analysis");
    if (analysis == answer.end() || !analysis->is_object()) return std::nullopt;
    const auto detail = analysis->find("analysis_detail");
    if (detail == analysis->end() || !detail->is_string()) return std::nullopt;
    return detail->get<std::string>();
}

// Runs synchronously from the request to the parsed answer, so a coroutine must call it through
// the blocking pool, as create_alert does. The failures all give the same empty result, and none
// is logged here.
std::optional<std::string> request_url_analysis(const grpc::client::Client& client, std::string_view url,
                                                std::stop_token stop) {
    auto http = client.get_http_client();
    if (!http) return std::nullopt;
    const auto& agent = client.config().agent;
    auto request = grpc::client::HttpRequest::post(
        grpc::client::Client::get_api_url(agent.server_url, "/api/agent/intel/analyze-url"));
    request.json(nlohmann::json{{"agent_id", agent.agent_id}, {"url", std::string(url)}});
    client.add_api_key_headers(request);
    auto response = http->send(request, std::move(stop));
    if (!response || !response->success()) return std::nullopt;
    auto body = response->json();
    if (!body) return std::nullopt;
    return analysis_report(*body);
}

namespace {

/// Keys of an alert at most: those of alert_fields and the ones the dialog and the analysis add.
constexpr std::size_t kAlertKeys = 12;

/// The fields every alert of `indicator` carries, before any dialog.
DetectionMap alert_fields(const IoCIndicator& indicator, const std::string& matched_value, const std::string& source) {
    DetectionMap alert;
    // Room for these keys and those added below, rather than a new table as it grows.
    alert.reserve(kAlertKeys);
    alert["ioc_id"] = indicator.id;
    alert["indicator_type"] = std::string(to_string(indicator.indicator_type));
    alert["matched_value"] = matched_value;
    alert["confidence"] = format_shortest(indicator.confidence);
    alert["severity"] = indicator.severity;
    alert["description"] = indicator.description;
    alert["source"] = source;
    // Joined with a bare comma here, while analysis_text uses a comma and a space.
    alert["tags"] = join(indicator.tags, ",");
    alert["timestamp"] = utils::utc_timestamp_now();
    return alert;
}

}  // namespace

bool asks_the_user(const IoCIndicator& indicator) {
    return indicator.indicator_type == IoCType::URL || indicator.indicator_type == IoCType::Domain;
}

std::optional<DetectionMap> alert_without_dialog(const IoCIndicator& indicator, const std::string& matched_value,
                                                 const std::string& source) {
    // An empty result means that the user must be asked, not that nothing matched; such an
    // indicator has to go through create_alert.
    if (asks_the_user(indicator)) return std::nullopt;
    DetectionMap alert = alert_fields(indicator, matched_value, source);
    alert["ai_analysis"] = analysis_text(indicator, matched_value, source);
    return alert;
}

// Takes the matched value and the source by value so that they live in the coroutine's frame
// across the waits. The detector, the dialogs and the indicator are references and must outlive
// the whole coroutine, including the time the user takes to answer.
boost::asio::awaitable<DetectionMap> create_alert(const IoCDetector& detector,
                                                  const notification::NotificationManager& dialogs,
                                                  const IoCIndicator& indicator, std::string matched_value,
                                                  std::string source) {
    // Built before any dialog, so the timestamp tells when the alert was begun, not when the user
    // answered.
    DetectionMap alert = alert_fields(indicator, matched_value, source);
    if (asks_the_user(indicator)) {
        // The dialog waits for the user: it runs on the blocking pool, within its time limit.
        auto warn_user = [&dialogs, &matched_value](std::stop_token stop) {
            return dialogs.show_threat_warning(matched_value, std::move(stop));
        };
        const std::string choice = co_await runtime::blocking(std::move(warn_user));

        if (choice == "proceed") {
            logging::warn(kTarget, "User chose to PROCEED with dangerous URL: {}", utils::log_text(matched_value));
            alert["user_override"] = "proceed";
        } else if (choice == "analyze") {
            logging::info(kTarget, "User requested AI analysis for URL: {}", utils::log_text(matched_value));
            const grpc::client::Client& client = detector.client();
            auto analyse = [&client, &matched_value](std::stop_token stop) {
                // For a Domain indicator the matched value is sent in the request's "url" field
                // just the same.
                return request_url_analysis(client, matched_value, std::move(stop));
            };
            std::optional<std::string> report = co_await runtime::blocking(std::move(analyse));
            // Without a report no dialog follows and no key records the user's request; the alert
            // goes on with the generated text alone.
            if (report) {
                // The dialog's callable refers to this string, so the report must stay unmoved
                // until the wait below is over; it is copied into the alert only then.
                const std::string& text = *report;
                auto show_report = [&dialogs, &text](std::stop_token stop) {
                    dialogs.show_analysis_report(text, std::move(stop));
                };
                co_await runtime::blocking(std::move(show_report));
                alert["ai_detailed_analysis"] = *report;
            }
        } else {
            // Any answer other than "proceed" or "analyze" ends here, so an unexpected or empty
            // one counts as a cancel.
            logging::info(kTarget, "User chose to CANCEL access to: {}", utils::log_text(matched_value));
            alert["action_taken"] = "blocked_by_user";
        }
    }

    alert["ai_analysis"] = analysis_text(indicator, matched_value, source);
    co_return alert;
}

}  // namespace zelto::detection::ioc
