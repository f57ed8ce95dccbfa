// DetectionMap: one detection as text keys and text values, the form every producer of
// the detection stack hands to the submission, and which the server link and the
// inventory report read. A hash map: its order is not meaningful.
#pragma once

#include <string>
#include <unordered_map>

namespace zelto::events {

/// One detection.
using DetectionMap = std::unordered_map<std::string, std::string>;

}  // namespace zelto::events
