// The indicator scan: one observed fact (event type and data text) against the shared
// detector, giving at most one detection. The data is read before the read lock is taken;
// the lock is held while matching and while the alert is built. Input it cannot use gives
// no detection. The detection engine's scan_ioc delegates here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "detection/ioc.h"
#include "events/detection_map.h"
#include "platform/file_identity.h"

namespace zelto::detection::ioc {

/// Detections are the events module's maps, made here.
using events::DetectionMap;

/// The source an alert of this event type carries: "file", "process" or "network".
std::string_view scan_source(const ScanEvent& event);

/// Scans `data` of `event_type` ("url", "domain", "file", "process" or "network").
boost::asio::awaitable<std::optional<DetectionMap>> scan_ioc(SharedIoCDetector& detector, std::string event_type,
                                                             std::string data);

/// The outcome of a file match done at once.
struct FileMatchAtOnce {
    /// False when it could not be done at once: the detector's lock was taken or asked for
    /// by a writer, or the match would ask the user; scan_ioc then does it.
    bool done = false;
    /// The rule that matched, when `done`: file_alert_at_once makes its detection.
    std::optional<IndicatorMatch> match;
};

/// The match of scan_ioc for a "file" event, from a thread outside the runtime, without
/// waiting: the read lock is only taken when it is free at once, and let go before the
/// alert is made. The file comes as its parts (what the event's data text
/// "path|sha256|md5" reads as), so nothing is written out and read back. When it is done
/// before the first hash list is in, the file (read as `identity` by `name`) is kept to be
/// looked up in that list (IoCDetector::files_before_hash_list).
FileMatchAtOnce match_file_at_once(SharedIoCDetector& detector, const FileEvent& file,
                                   const std::optional<platform::FileIdentity>& identity, std::string_view name);

/// scan_ioc of a "file" event given as its parts, for a file the engine judged: before the
/// first hash list is in, the file (read as `identity` by `name`) is kept to be looked up in
/// that list, as match_file_at_once does.
boost::asio::awaitable<std::optional<DetectionMap>> scan_judged_file(SharedIoCDetector& detector, FileEvent file,
                                                                     std::optional<platform::FileIdentity> identity,
                                                                     std::string name);

/// The detection scan_ioc gives for a match that match_file_at_once found.
DetectionMap file_alert_at_once(const IndicatorMatch& match);

}  // namespace zelto::detection::ioc
