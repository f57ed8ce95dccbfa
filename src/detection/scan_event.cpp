#include "detection/scan_event.h"

namespace zelto::detection::ioc {

namespace {

// "path|sha256|md5", split from the right: the digests never hold a bar, a file name may.
// With one bar only, the text is "path|sha256".
std::optional<ScanEvent> parse_file(std::string_view data) {
    const auto last = data.rfind('|');
    if (last == std::string_view::npos) return std::nullopt;
    const std::string_view before_last = data.substr(0, last);
    const std::string_view after_last = data.substr(last + 1);
    const auto middle = before_last.rfind('|');
    if (middle == std::string_view::npos) return FileEvent{std::string(before_last), std::string(after_last), {}};
    return FileEvent{std::string(before_last.substr(0, middle)), std::string(before_last.substr(middle + 1)),
                     std::string(after_last)};
}

std::optional<ScanEvent> parse_process(std::string_view data) {
    const auto colon = data.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return ProcessEvent{std::string(data.substr(0, colon)), std::string(data.substr(colon + 1))};
}

std::optional<ScanEvent> parse_network(std::string_view data) {
    constexpr std::string_view prefix = "conn:";
    if (data.starts_with(prefix)) data.remove_prefix(prefix.size());
    // The port follows the last colon, so that an IPv6 address keeps its own colons; an
    // IPv6 address may come in brackets, "[addr]:port", as it is reported.
    const auto colon = data.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(data.substr(colon + 1));
    if (!port) return std::nullopt;
    std::string_view address = data.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }
    return NetworkEvent{std::string(address), *port};
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::optional<ScanEvent> parse_scan_event(std::string_view event_type, std::string_view data) {
    if (event_type == "url") return UrlEvent{std::string(data)};
    if (event_type == "domain") return DomainEvent{std::string(data)};
    if (event_type == "file") return parse_file(data);
    if (event_type == "process") return parse_process(data);
    if (event_type == "network") return parse_network(data);
    return std::nullopt;
}

}  // namespace zelto::detection::ioc
