// DetectionMap: one detection as text keys and text values, the form every producer of
// the detection stack hands to the submission. A hash map: its order is not meaningful.
#pragma once

#include <string>
#include <unordered_map>

namespace zelto::detection {

/// One detection.
using DetectionMap = std::unordered_map<std::string, std::string>;

}  // namespace zelto::detection
