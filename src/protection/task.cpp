/*
 * Turns a colon-separated task text into a typed value and carries nothing out. The first part
 * picks the command, and the network and process parsers check the arguments, so a task value
 * holds only what they accepted.
 */
#include "protection/task.h"

#include "protection/network.h"
#include "protection/process.h"

namespace zelto::protection::tasks {

std::vector<std::string_view> split_task(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t colon = text.find(':');
        // Without a colon this takes the whole rest. At least one part therefore always results,
        // which front() in parse_task relies on; "a:" gives "a" and an empty part.
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    return parts;
}

ParsedTask parse_task(std::string_view text) {
    const auto parts = split_task(text);
    const std::string_view command = parts.front();
    if (command == "run_anomaly_scan") return AnomalyScan{};
    if (command == "isolate_network") {
        if (parts.size() < 3) return InvalidTask{"address and port missing"};
        if (!network::is_valid_address(parts[1])) return InvalidTask{"invalid address"};
        const auto port = network::parse_port(parts[2]);
        if (!port) return InvalidTask{"invalid port"};
        return IsolateNetwork{std::string(parts[1]), *port};
    }
    if (command == "kill_process") {
        // Parts after the id are ignored: "kill_process:42:x" gives 42.
        if (parts.size() < 2) return InvalidTask{"process id missing"};
        const auto pid = process::parse_process_id(parts[1]);
        if (!pid) return InvalidTask{"invalid process id"};
        return KillProcess{*pid};
    }
    return UnknownCommand{};
}

}  // namespace zelto::protection::tasks
