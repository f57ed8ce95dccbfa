// The threat-intel sync: the request for the server's indicators and the rules that turn
// its answer into indicators. IoCDetector::sync_intel_from_server puts them together for a
// detector held alone; sync_shared_intel does it for the shared detector, without holding
// its lock across the request.
#pragma once

#include <stop_token>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include "detection/indicator.h"
#include "detection/ioc.h"
#include "grpc/client.h"
#include "utils/result.h"

namespace zelto::detection::ioc {

/// GET "/api/agent/intel/{agent_id}/sync" (the agent id percent-encoded as one segment)
/// with the API-key headers; the parsed body of a 2xx answer, or an error with a readable
/// message. Logs under the server link's target.
Result<nlohmann::json> sync_intel(const grpc::client::Client& client, std::stop_token stop = {});

/// The usable indicators of an answer, in order: elements of the "indicators" array with a
/// known "indicator_type" and non-empty "id" and "value". Anything else gives none.
std::vector<IoCIndicator> parse_intel_indicators(const nlohmann::json& body);

/// The threat-intel sync of the shared detector: the request and the reading of its answer
/// run without the lock, so scans, alerts and the hash-set reload go on while the server
/// takes its time; when the answer holds at least one usable indicator, the list becomes
/// those indicators followed by the built-in ones under the write lock, held for that swap
/// alone. True when the list changed. Failures are logged and change nothing.
boost::asio::awaitable<bool> sync_shared_intel(SharedIoCDetector& detector);

}  // namespace zelto::detection::ioc
