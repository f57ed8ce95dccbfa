// The observed facts the indicator scan takes, and how their event type and data text
// are read: "url", "domain", "file" (path|sha256|md5, split from the right, so that a path
// may hold bars), "process" (name:command line) and "network" ([conn:]address:port). Text
// that cannot be read gives no event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelto::detection::ioc {

/// A URL, compared with URL indicators.
struct UrlEvent {
    std::string url;
};
/// A domain name, compared with Domain indicators.
struct DomainEvent {
    std::string domain;
};
/// A file with its digests (either may be empty), given to the file scan.
struct FileEvent {
    std::string path;
    std::string sha256;
    std::string md5;
};
/// A process, compared with ProcessName (name) and CommandLine (command line) indicators.
struct ProcessEvent {
    std::string name;
    std::string command_line;
};
/// A network endpoint, compared with IPAddress (address) and NetworkPort (port) indicators.
struct NetworkEvent {
    std::string address;
    std::uint16_t port = 0;
};

/// One observed fact.
using ScanEvent = std::variant<UrlEvent, DomainEvent, FileEvent, ProcessEvent, NetworkEvent>;

/// Reads `data` for `event_type` (compared exactly). None for any other type, for data
/// without the separator it needs, or for a port that does not parse.
std::optional<ScanEvent> parse_scan_event(std::string_view event_type, std::string_view data);

/// Reads a port: an optional leading "+", then decimal digits only, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace zelto::detection::ioc
