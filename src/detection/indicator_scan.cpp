/*
 * Carries one observed event through the shared detector: the event is parsed, matched under a
 * read guard and turned into an alert. Files have two further ways in. One tries the lock without
 * waiting and returns just the match, and the other awaits the lock for a file already taken
 * apart; both hand the file to files_before_hash_list.
 */
#include "detection/indicator_scan.h"

#include <utility>
#include <variant>

#include "detection/alert.h"

namespace zelto::detection::ioc {

std::string_view scan_source(const ScanEvent& event) {
    if (std::holds_alternative<FileEvent>(event)) return "file";
    if (std::holds_alternative<ProcessEvent>(event)) return "process";
    return "network";
}

boost::asio::awaitable<std::optional<DetectionMap>> scan_ioc(SharedIoCDetector& detector, std::string event_type,
                                                             std::string data) {
    auto event = parse_scan_event(event_type, data);
    // Data that does not parse ends here, before the lock is asked for.
    if (!event) co_return std::nullopt;

    auto guard = co_await detector.read();
    // scan_file does both matching and alert, so a file event leaves here; the other kinds match
    // first and build the alert below.
    if (auto* file = std::get_if<FileEvent>(&*event)) {
        co_return co_await guard->scan_file(std::move(file->path), std::move(file->sha256), std::move(file->md5));
    }
    auto match = guard->match_event(*event);
    if (!match) co_return std::nullopt;
    co_return co_await guard->create_alert(match->indicator, std::move(match->matched_value),
                                           std::string(scan_source(*event)));
}

FileMatchAtOnce match_file_at_once(SharedIoCDetector& detector, const FileEvent& file,
                                   const std::optional<platform::FileIdentity>& identity, std::string_view name) {
    auto guard = detector.try_read();
    if (!guard) return {};
    auto match = (*guard)->match_file(file);
    // Leaving before keep matters: a match that needs a dialog counts as not done, and the
    // caller's later scan starts afresh.
    if (match && asks_the_user(match->indicator)) return {};
    (*guard)->files_before_hash_list()->keep(file, identity, name);
    return {true, std::move(match)};
}

boost::asio::awaitable<std::optional<DetectionMap>> scan_judged_file(SharedIoCDetector& detector, FileEvent file,
                                                                     std::optional<platform::FileIdentity> identity,
                                                                     std::string name) {
    auto guard = co_await detector.read();
    // Must come before the next line, which moves the strings out of `file`.
    guard->files_before_hash_list()->keep(file, identity, name);
    co_return co_await guard->scan_file(std::move(file.path), std::move(file.sha256), std::move(file.md5));
}

DetectionMap file_alert_at_once(const IndicatorMatch& match) {
    return alert_without_dialog(match.indicator, match.matched_value, "file").value_or(DetectionMap{});
}

}  // namespace zelto::detection::ioc
