// Internal to the server link (and its tests): detection submission with the alert-log
// locations as a parameter, and with who is told of each exchange's outcome.
// Client::submit_detection uses the daemon's own locations.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "events/detection_map.h"
#include "grpc/alert_log.h"
#include "grpc/client.h"
#include "grpc/detection_sender.h"
#include "utils/result.h"

namespace zelto::grpc::client {

/// Where a submission leaves its local traces.
struct AlertLogs {
    /// "[{time}] DETECTION: {pretty JSON}" entries; a symbolic link there is followed.
    std::string entry_path;
    /// One compact JSON line per detection (the REST alert object); empty: none written.
    std::string served_path;
    /// Failures to write either log that were logged already: each distinct one is logged once.
    std::shared_ptr<AppendFailures> failures = std::make_shared<AppendFailures>();
    /// Told of every entry once it has been handed to the logs; may be null.
    std::shared_ptr<const AlertObserver> observer;
    /// Where both logs are recorded as the daemon's own files; may be null.
    std::shared_ptr<platform::OwnFiles> own_files;
};

/// The daemon's locations: alert.log beside the executable and the served alert log; the
/// failure report is shared by every submission of the run.
AlertLogs daemon_alert_logs();

/// The submission of Client::submit_detections, with the given alert logs: the local half
/// at once, then each exchange on the sender of `client`; `done` (may be empty) is told of
/// each exchange's outcome, in order. With `then`, its detections follow as one submission
/// with `detections`, made once their served lines are written.
void submit_detections_to(const Client& client, std::vector<events::DetectionMap> detections,
                          const AlertLogs& logs, const ExchangeDone& done = {},
                          const DeferredDetections& then = {});

}  // namespace zelto::grpc::client
