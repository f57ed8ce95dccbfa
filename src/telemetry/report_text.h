// The inventory report's text written straight from the records, without building a JSON
// tree first: the same bytes as serialize(build_payload(...)) (compact, keys in ascending
// byte order at every level, ill-formed UTF-8 replaced by U+FFFD), at a fraction of the
// memory, since a tree of a crowded machine's records is several times their own size.
#pragma once

#include <string>
#include <vector>

#include "events/detection_map.h"
#include "telemetry/inventory.h"

namespace zelto::telemetry::inventory {

/// The report of `inventory` and `detections` as sent and stored.
std::string report_text(const Inventory& inventory, const std::vector<events::DetectionMap>& detections);

}  // namespace zelto::telemetry::inventory
