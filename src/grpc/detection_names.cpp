/*
 * Builds both texts from optional map entries, with delivery_name extending the result of
 * alert_title.
 */
#include "grpc/detection_names.h"

#include <fmt/format.h>

namespace zelto::grpc::client {
namespace {

const std::string* find(const events::DetectionMap& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

}  // namespace

std::string alert_title(const events::DetectionMap& map) {
    const std::string* rule_name = find(map, "rule_name");
    const std::string* matched = find(map, "matched_value");
    // Presence decides, not content: an empty rule_name still wins over matched_value.
    return fmt::format("Threat Detected: {}", rule_name ? *rule_name : matched ? *matched : "Suspicious Activity");
}

std::string delivery_name(const events::DetectionMap& map) {
    std::string title = alert_title(map);
    const std::string* named = find(map, "file_path");
    if (named == nullptr || named->empty()) named = find(map, "matched_value");
    // With only matched_value "x.exe", the title is already "Threat Detected: x.exe" and gets no
    // brackets.
    if (named == nullptr || named->empty() || title == fmt::format("Threat Detected: {}", *named)) return title;
    return fmt::format("{} ({})", title, *named);
}

}  // namespace zelto::grpc::client
