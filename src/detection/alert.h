// Alerts: how a matched indicator becomes a DetectionMap. URL and Domain matches first ask
// the user through the warning dialog (cancel / proceed / analysis); an analysis request
// sends the URL to the server and shows its report. IoCDetector::create_alert is the entry
// point; the form here takes the dialogs explicitly so that another dialog program can
// stand in for osascript.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "detection/indicator.h"
#include "detection/notification.h"
#include "events/detection_map.h"
#include "grpc/client.h"

namespace zelto::detection::ioc {

/// Detections are the events module's maps, made here.
using events::DetectionMap;

class IoCDetector;

/// The alert for `indicator`, with the dialogs shown through `dialogs`. The caller holds
/// the detector's read lock.
boost::asio::awaitable<DetectionMap> create_alert(const IoCDetector& detector,
                                                  const notification::NotificationManager& dialogs,
                                                  const IoCIndicator& indicator, std::string matched_value,
                                                  std::string source);

/// True for the indicators whose alert asks the user first (URL and Domain).
bool asks_the_user(const IoCIndicator& indicator);

/// The same alert for an indicator that asks the user nothing (every kind but URL and
/// Domain), built at once; none for one that would ask.
std::optional<DetectionMap> alert_without_dialog(const IoCIndicator& indicator, const std::string& matched_value,
                                                 const std::string& source);

/// The "ai_analysis" text of an alert.
std::string analysis_text(const IoCIndicator& indicator, std::string_view matched_value, std::string_view source);

/// The report of a URL analysis answer: the string at "analysis" then "analysis_detail".
std::optional<std::string> analysis_report(const nlohmann::json& answer);

/// Sends the URL analysis request and gives the server's report; none when the client
/// cannot be built, the request fails, the status is not 2xx or the answer has no report.
std::optional<std::string> request_url_analysis(const grpc::client::Client& client, std::string_view url,
                                                std::stop_token stop);

}  // namespace zelto::detection::ioc
