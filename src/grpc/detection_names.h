// What a detection is called, from its map alone: the title of its alert, and the name the
// lines about its delivery give it. Made again wherever needed, so that nothing that waits
// for the server keeps a copy of the file's path beside the map's own.
#pragma once

#include <string>

#include "events/detection_map.h"

namespace zelto::grpc::client {

/// "Threat Detected: {}" with the map's `rule_name`, else its `matched_value`, else
/// "Suspicious Activity".
std::string alert_title(const events::DetectionMap& map);

/// The alert's title, followed by the detection's file (else its matched value) in brackets
/// when the title does not name that already.
std::string delivery_name(const events::DetectionMap& map);

}  // namespace zelto::grpc::client
