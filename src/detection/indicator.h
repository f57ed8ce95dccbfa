// Indicators of compromise: their kinds (IoCType, with the text forms that travel in
// detections and in the server's threat intel), one indicator (IoCIndicator) and one match
// of it (IndicatorMatch), plus the fixed list of built-in indicators the daemon always carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::detection::ioc {

/// The kind of an indicator; the numeric values are fixed.
enum class IoCType : std::uint8_t {
    FileHash = 0,
    Domain = 1,
    IPAddress = 2,
    URL = 3,
    RegistryKey = 4,
    ProcessName = 5,
    CommandLine = 6,
    FilePath = 7,
    NetworkPort = 8,
};

/// The text form of a kind: its name, case as written ("FileHash", "URL", ...).
std::string_view to_string(IoCType type);

/// The kind whose text form equals `text` exactly (case-sensitive, no trimming).
std::optional<IoCType> parse_ioc_type(std::string_view text);

/// One indicator; a plain value.
struct IoCIndicator {
    /// Identifier, reported as the alert's ioc_id.
    std::string id;
    /// The kind.
    IoCType indicator_type = IoCType::FileHash;
    /// What is compared (digest, domain, address, URL, name, fragment, path or port).
    std::string value;
    /// "critical", "high", "medium" or the server's text.
    std::string severity;
    /// From 0 to 1 (not enforced).
    double confidence = 0.0;
    /// A sentence for the alert.
    std::string description;
    /// Free labels.
    std::vector<std::string> tags;

    bool operator==(const IoCIndicator&) const = default;
};

/// An indicator that matched, with what it matched (given to the alert as is).
struct IndicatorMatch {
    IoCIndicator indicator;
    std::string matched_value;
};

/// The fifteen built-in indicators, in match order.
std::vector<IoCIndicator> builtin_indicators();

}  // namespace zelto::detection::ioc
