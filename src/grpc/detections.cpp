// Detection submission: the alert-log entries, at once on the caller's thread; then, on the
// client's sender, gRPC SubmitDetection when the client has a channel, else or on its failure
// the REST alert (POST "/api/ingest/alerts"). One attempt each, no retry; the answer is logged
// and otherwise ignored.
#include <sched.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grpc/alert_log.h"
#include "grpc/call.h"
#include "grpc/detection_ids.h"
#include "grpc/detection_names.h"
#include "grpc/detection_sender.h"
#include "grpc/detection_submit.h"
#include "grpc/message_text.h"
#include "logging/log.h"
#include "proto/agent.pb.h"
#include "runtime/blocking.h"
#include "utils/json_string.h"
#include "utils/log_text.h"
#include "utils/time_text.h"
#include "utils/utf8.h"

namespace zelto::grpc::client {
namespace {

using events::DetectionMap;
using SystemClock = std::chrono::system_clock;
/// Keeps the map's own member order (no sorting) where a map is rendered.
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kCategory = "suspicious_behavior";
constexpr double kDefaultConfidence = 0.5;
/// Mode of a new executable-side alert log, before the umask: readable by all, written by
/// the daemon alone (under any umask), since a file that others may write is not the
/// daemon's own and is analysed by the watch and the scan.
constexpr mode_t kEntryLogMode = 0644;
/// Mode of a new served alert log, before the umask.
constexpr mode_t kServedLogMode = 0644;

/// The map with every key and value made valid UTF-8 (JSON and protobuf need it).
DetectionMap cleaned(DetectionMap map) {
    bool valid = true;
    for (const auto& [key, value] : map) {
        if (!utils::is_valid_utf8(key) || !utils::is_valid_utf8(value)) {
            valid = false;
            break;
        }
    }
    if (valid) return map;
    DetectionMap out;
    for (const auto& [key, value] : map) {
        out.insert_or_assign(utils::replace_invalid_utf8(key), utils::replace_invalid_utf8(value));
    }
    return out;
}

const std::string* find(const DetectionMap& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

std::string value_or(const DetectionMap& map, const std::string& key, std::string_view fallback) {
    const std::string* value = find(map, key);
    return value ? *value : std::string(fallback);
}

OrderedJson map_object(const DetectionMap& map) {
    OrderedJson object = OrderedJson::object();
    for (const auto& [key, value] : map) object[key] = value;
    return object;
}

/// The map as pretty JSON (two-space indentation, "{}" when empty); empty when it cannot be rendered.
std::string render_pretty(const DetectionMap& map) {
    try {
        return utils::json_text_for_lines(map_object(map).dump(2));
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

/// A decimal floating-point text as a whole ("0.95", "+1", "1e-3", "inf", "NaN"); none for
/// anything else (blanks, signs twice, a percent sign, hexadecimal).
std::optional<double> parse_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (end != text.data() + text.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: infinity or zero, as the text says.
        return std::strtod(std::string(text).c_str(), nullptr);
    }
    if (error != std::errc()) return std::nullopt;
    return value;
}

/// The message of the detection of `pending`: its identifier the one it was given, its time
/// the moment it was made.
zelto::agent::DetectionResult detection_result(const PendingExchange& pending, const config::AgentConfig& agent) {
    const DetectionMap& map = pending.detection;
    const auto since_epoch =
        std::chrono::duration_cast<std::chrono::nanoseconds>(pending.detected_at.time_since_epoch());
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);

    zelto::agent::DetectionResult result;
    result.set_detection_id(pending.detection_id);
    result.set_detection_type(value_or(map, "indicator_type", ""));
    result.set_category(std::string(kCategory));
    result.set_severity(value_or(map, "severity", "medium"));
    const std::string* confidence = find(map, "confidence");
    result.set_confidence(confidence ? parse_decimal(*confidence).value_or(kDefaultConfidence) : kDefaultConfidence);
    const std::string* matched = find(map, "matched_value");
    const std::string* source = find(map, "source");
    if (matched && source && *source == "file") result.set_file_path(*matched);
    if (matched && source && *source == "process") result.set_process_name(*matched);
    result.mutable_metadata()->insert(map.begin(), map.end());
    result.set_ioc_id(value_or(map, "ioc_id", ""));
    auto* stamp = result.mutable_timestamp();
    stamp->set_seconds(seconds.count());
    stamp->set_nanos(static_cast<std::int32_t>((since_epoch - seconds).count()));
    result.set_agent_id(utils::replace_invalid_utf8(agent.agent_id));
    result.set_machine_id(utils::replace_invalid_utf8(agent.machine_identifier));
    return result;
}

/// Says once per kind of failure that an alert log could not be appended to.
void report_append_failure(const AlertLogs& logs, const std::string& path, const Result<void>& written) {
    if (!written && logs.failures->first_time(written.error().message)) {
        logging::warn(kTarget, "Could not append detections to the alert log {}: {}", utils::log_text(path),
                      utils::log_text(written.error().message));
    }
}

/// What an alert says where its map has no such key.
constexpr std::string_view kDefaultAlertType = "ioc_detection";
constexpr std::string_view kDefaultDescription = "A threat was detected by the agent engine";
constexpr std::string_view kDefaultSeverity = "high";

/// The alert object of the REST alert; the served alert-log line is its text.
nlohmann::json alert_object(const DetectionMap& map, const std::string& timestamp) {
    return {
        {"alert_data", map_object(map).dump()},
        {"alert_timestamp", timestamp},
        {"alert_type", value_or(map, "indicator_type", kDefaultAlertType)},
        {"description", value_or(map, "description", kDefaultDescription)},
        {"severity", value_or(map, "severity", kDefaultSeverity)},
        {"title", alert_title(map)},
    };
}

/// alert_object(map, stamp).dump(), written straight from the map (`title` is its
/// alert_title): the served alert-log line before its line-separator escapes. The members
/// in the order the JSON object keeps them (by name), `alert_data` with the map's own order.
std::string served_line_json(const DetectionMap& map, const std::string& stamp, const std::string& title) {
    std::string data = "{";
    for (const auto& [key, value] : map) {
        if (data.size() > 1) data.push_back(',');
        utils::append_json_string(data, key);
        data.push_back(':');
        utils::append_json_string(data, value);
    }
    data.push_back('}');
    std::string line;
    line.reserve(2 * data.size() + 256);
    const auto member = [&line](std::string_view name, std::string_view value) {
        line.push_back(line.empty() ? '{' : ',');
        line.push_back('"');
        line += name;
        line += "\":";
        utils::append_json_string(line, value);
    };
    const auto member_or = [&map, &member](std::string_view name, const std::string& key, std::string_view fallback) {
        const std::string* value = find(map, key);
        member(name, value ? std::string_view(*value) : fallback);
    };
    member("alert_data", data);
    member("alert_timestamp", stamp);
    member_or("alert_type", "indicator_type", kDefaultAlertType);
    member_or("description", "description", kDefaultDescription);
    member_or("severity", "severity", kDefaultSeverity);
    member("title", title);
    line.push_back('}');
    return line;
}

/// The served alert-log lines of detections submitted together, appended in one write.
/// Gives the alerts' titles; `stamp` is their time.
std::vector<std::string> append_served_lines(const std::vector<DetectionMap>& maps, const AlertLogs& logs,
                                             const std::string& stamp) {
    std::string lines;
    std::vector<std::string> titles;
    for (const auto& map : maps) {
        titles.push_back(alert_title(map));
        lines += utils::json_text_for_lines(served_line_json(map, stamp, titles.back()));
        lines += '\n';
    }
    if (!logs.served_path.empty()) {
        report_append_failure(logs, logs.served_path,
                              append_entry_creating_directory(logs.served_path, lines, kServedLogMode,
                                                              LinkRule::refuse, logs.own_files.get()));
    }
    return titles;
}

/// The entries of detections submitted together in the alert log beside the executable,
/// appended in one write.
void append_entries(const std::vector<std::string>& pretty, const AlertLogs& logs, const std::string& stamp) {
    std::string entries;
    for (const auto& text : pretty) fmt::format_to(std::back_inserter(entries), "[{}] DETECTION: {}\n", stamp, text);
    // The executable's directory is normally its owner's alone: a link there is followed.
    report_append_failure(logs, logs.entry_path,
                          append_entry(logs.entry_path, entries, kEntryLogMode, LinkRule::follow_in_private_directory,
                                       logs.own_files.get()));
}

/// How the gRPC attempt of a submission ended.
enum class GrpcOutcome { sent, failed, cancelled };

/// One SubmitDetection call.
GrpcOutcome grpc_submit(const std::shared_ptr<::grpc::Channel>& channel, const PendingExchange& pending,
                        const config::AgentConfig& agent, std::stop_token stop) {
    const auto message = detection_result(pending, agent);
    logging::info(kTarget, "[OUTGOING] submit_detection → gRPC SubmitDetection");
    logging::info(kTarget, "[OUTGOING] gRPC fields: agent_id={} machine_id={} severity={} detection_type={}",
                  utils::log_text(message.agent_id()), utils::log_text(message.machine_id()),
                  utils::log_text(message.severity()), utils::log_text(message.detection_type()));

    zelto::agent::DetectionAck ack;
    ::grpc::ClientContext context;
    const auto status =
        unary_call(channel, context, agent, agent_service_method("SubmitDetection"), message, ack, stop);
    if (status.ok()) {
        logging::info(kTarget, "[OK] Instant detection alert sent via gRPC: {}", describe_response(context, describe(ack)));
        return GrpcOutcome::sent;
    }
    // A cancelled producer abandons its submission: no warning, no REST attempt.
    if (stop.stop_requested()) return GrpcOutcome::cancelled;
    logging::warn(kTarget, "[FAIL] Detection alert via gRPC failed: {} → falling back to HTTP REST", status_text(status));
    return GrpcOutcome::failed;
}

Result<void> send_alert_now(const Client& client, const DetectionMap& raw, SystemClock::time_point detected_at,
                            std::stop_token stop) {
    auto http = client.get_http_client();
    if (!http) return http.error();
    const DetectionMap map = cleaned(raw);
    const auto& agent = client.config().agent;
    const std::string url = Client::get_api_url(agent.server_url, "/api/ingest/alerts");
    const nlohmann::json body = {
        {"agent_id", agent.agent_id},
        {"alerts", nlohmann::json::array({alert_object(map, utils::format_rfc3339_utc(detected_at))})},
    };
    logging::info(kTarget, "[OUTGOING] send_alert → POST {}", utils::log_text(url));
    logging::info(kTarget, "[OUTGOING] send_alert payload: {}",
                  utils::json_text_for_lines(body.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)));

    auto request = HttpRequest::post(url);
    request.json(body);
    client.add_api_key_headers(request);
    auto response = http->send(request, std::move(stop));
    if (!response) return response.error();

    const std::string text = utils::log_text(utils::replace_invalid_utf8(response->body));
    logging::info(kTarget, "[RESPONSE] send_alert ← HTTP {} | body: {}", response->status_text(), text);
    if (response->success()) {
        logging::info(kTarget, "[OK] Alert sent successfully via HTTP");
        return ok_result();
    }
    return make_error(fmt::format("Failed to send alert: {} - {}", response->status_text(), text));
}

/// The local half of submissions made together at `detected_at`: the served alert-log lines
/// of all of them first (what the dashboard shows; those of `then`'s detections, made only
/// once the first lines are written, in an append of their own), then for each detection
/// its first log lines, then the entries beside the executable, then the observer is told.
/// The maps (`then`'s added after the others) become what the server exchanges send.
void record_locally(std::vector<DetectionMap>& detections, const DeferredDetections& then, const AlertLogs& logs,
                    SystemClock::time_point detected_at) {
    const std::string stamp = utils::format_rfc3339_utc(detected_at);
    std::vector<std::string> titles;
    {
        // Lines logged here are written once the entries are: the served line waits for no
        // write to standard output and no wake-up of the log writer.
        const logging::LineBatch batch;
        for (auto& detection : detections) detection = cleaned(std::move(detection));
        if (!detections.empty()) titles = append_served_lines(detections, logs, stamp);
        if (then) {
            std::vector<DetectionMap> later = then();
            for (auto& detection : later) detection = cleaned(std::move(detection));
            if (!later.empty()) {
                for (auto& title : append_served_lines(later, logs, stamp)) titles.push_back(std::move(title));
            }
            for (auto& detection : later) detections.push_back(std::move(detection));
        }
        // The served lines are out: a reader they woke may be waiting for this very CPU (the
        // scheduler often puts the watch thread where the file's writer ran, and the reader
        // where the line's writer runs), and it runs first, before the log lines, the entries
        // beside the executable and the hand-off to the sender, which no one waits for.
        if (detections.empty()) return;
        ::sched_yield();
        std::vector<std::string> pretty;
        pretty.reserve(detections.size());
        for (const auto& detection : detections) {
            pretty.push_back(render_pretty(detection));
            logging::info(kTarget, "[OUTGOING] submit_detection called");
            logging::info(kTarget, "[OUTGOING] detection data: {}", pretty.back());
        }
        append_entries(pretty, logs, stamp);
    }
    // The observer counts each detection, also when the disk refused the entries. It is told
    // after both appends: what it starts elsewhere does not hold up the served line.
    if (logs.observer && *logs.observer) {
        for (const auto& title : titles) (*logs.observer)(title, stamp);
    }
}

/// The server half of a submission: gRPC, else or on its failure REST, each with the time the
/// detection was made.
Result<void> exchange_now(const Client& client, const PendingExchange& pending, std::stop_token stop) {
    const DetectionMap& map = pending.detection;
    if (const auto& channel = client.channel()) {
        switch (grpc_submit(channel, pending, client.config().agent, stop)) {
            case GrpcOutcome::sent: return ok_result();
            case GrpcOutcome::cancelled: return make_error("the submission was cancelled");
            case GrpcOutcome::failed: break;
        }
    } else {
        logging::info(kTarget, "[INFO] No gRPC channel available → using HTTP REST fallback");
    }
    return send_alert_now(client, map, pending.detected_at, std::move(stop));
}

}  // namespace

AlertLogs daemon_alert_logs() {
    static const auto failures = std::make_shared<AppendFailures>();
    return {executable_alert_log_path(), served_alert_log_path(), failures};
}

void submit_detections_to(const Client& client, std::vector<DetectionMap> detections, const AlertLogs& logs,
                          const ExchangeDone& done, const DeferredDetections& then) {
    // Every local entry is written before the producer goes on. The entries are a few hundred
    // bytes appended to local regular files: such a write waits on no peer (the files are
    // opened with O_NONBLOCK only so that a FIFO planted at their name is refused instead of
    // hanging the open; the flag does nothing for a regular file's writes), so they are
    // written here rather than after a hop to the blocking pool. The exchanges, which wait on
    // the network, go to the client's sender.
    if (detections.empty() && !then) return;
    // One reading of the clock for the detections made together: the time of their entries,
    // and the time the server gets, however long they wait to be sent. Each gets an
    // identifier of its own from that time.
    const auto detected_at = SystemClock::now();
    record_locally(detections, then, logs, detected_at);
    for (auto& detection : detections) {
        client.sender().enqueue({std::move(detection), done, detected_at, client.detection_ids().next(detected_at)});
    }
}

void Client::submit_detection(DetectionMap detection) const {
    std::vector<DetectionMap> one;
    one.push_back(std::move(detection));
    submit_detections(std::move(one));
}

void Client::submit_detections(std::vector<DetectionMap> detections) const {
    submit_detections(std::move(detections), {});
}

void Client::submit_detections(std::vector<DetectionMap> detections, const DeferredDetections& then) const {
    AlertLogs logs = daemon_alert_logs();
    logs.observer = alert_observer_;
    logs.own_files = own_files_;
    submit_detections_to(*this, std::move(detections), logs, {}, then);
}

void Client::finish_sending(std::chrono::steady_clock::duration grace) const { sender_->finish(grace); }

std::shared_ptr<DetectionSender> Client::sender_for(const Client& client) {
    // The sender's own copy has no sender: the sender does not keep itself alive.
    Client plain = client;
    plain.sender_.reset();
    auto exchange = [plain](const PendingExchange& pending, std::stop_token stop) {
        return exchange_now(plain, pending, std::move(stop));
    };
    return std::make_shared<DetectionSender>(std::move(exchange));
}

}  // namespace zelto::grpc::client
