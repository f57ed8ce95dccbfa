/*
 * Maps indicator kinds to their text forms and back through one shared table, and builds the fixed
 * list of built-in indicators. Both directions search that table, so a kind's text and its parsing
 * cannot drift apart. The list is built anew on each call and returned by value, so a caller may
 * move its entries out, as the detector and the shared sync do when they append it after the
 * server's indicators.
 */
#include "detection/indicator.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace zelto::detection::ioc {

namespace {

// The size is part of the type: a tenth row fails to compile, but a missing row would leave a
// zeroed pair (FileHash with an empty name), and empty text would then parse as FileHash. Change
// the number and the rows together.
constexpr std::array<std::pair<IoCType, std::string_view>, 9> kTypeNames{{
    {IoCType::FileHash, "FileHash"},
    {IoCType::Domain, "Domain"},
    {IoCType::IPAddress, "IPAddress"},
    {IoCType::URL, "URL"},
    {IoCType::RegistryKey, "RegistryKey"},
    {IoCType::ProcessName, "ProcessName"},
    {IoCType::CommandLine, "CommandLine"},
    {IoCType::FilePath, "FilePath"},
    {IoCType::NetworkPort, "NetworkPort"},
}};

struct PortEntry {
    std::string_view port;
    std::string_view description;
};

// Ports are kept as decimal text because an indicator's value is text and the detector compares it
// whole with std::to_string of the port: "777" matches port 777 but not 7777.
constexpr std::array<PortEntry, 9> kBackdoorPorts{{
    {"777", "Non-standard backdoor port 777"},
    {"6666", "Non-standard backdoor port 6666"},
    {"4444", "Metasploit/C2 default port 4444"},
    {"4445", "Common C2 alternate port 4445"},
    {"1337", "Hacker leet port 1337"},
    {"8888", "Common backdoor port 8888"},
    {"9999", "Common backdoor port 9999"},
    {"31337", "Elite backdoor port 31337"},
    {"12345", "Common trojan port 12345"},
}};

}  // namespace

std::string_view to_string(IoCType type) {
    for (const auto& [variant, name] : kTypeNames) {
        if (variant == type) return name;
    }
    return "FileHash";  // unreachable for the declared variants
}

std::optional<IoCType> parse_ioc_type(std::string_view text) {
    for (const auto& [variant, name] : kTypeNames) {
        if (name == text) return variant;
    }
    // Unknown text gives none instead of a default kind, which lets the intel parser drop such an
    // element.
    return std::nullopt;
}

std::vector<IoCIndicator> builtin_indicators() {
    std::vector<IoCIndicator> list;
    // Six entries written out below and nine ports make 15, so the list fills without
    // reallocating.
    list.reserve(6 + kBackdoorPorts.size());
    // The MD5 digest of the EICAR anti-malware test file.
    list.push_back({"filehash-001", IoCType::FileHash, "44d88612fea8a8f36de82e1278abb02f", "critical", 0.95,
                    "Known ransomware file hash", {"ransomware", "file"}});
    list.push_back({"domain-001", IoCType::Domain, "malicious-c2.example.com", "high", 0.9,
                    "Command and Control server domain", {"c2", "network"}});
    list.push_back({"ip-001", IoCType::IPAddress, "192.168.1.100", "high", 0.85, "Suspicious IP address",
                    {"network", "suspicious"}});
    list.push_back({"process-001", IoCType::ProcessName, "suspicious.exe", "medium", 0.8,
                    "Known malicious process", {"process", "malware"}});
    list.push_back({"registry-001", IoCType::RegistryKey, "CurrentVersion\\Run", "high", 0.85,
                    "New registry persistence entry detected in Run key", {"persistence", "registry"}});
    list.push_back({"url-001", IoCType::URL, "http://malicious-download.example.com/payload.exe", "high", 0.88,
                    "Malicious download URL", {"download", "malware"}});
    for (const auto& entry : kBackdoorPorts) {
        // The row for "4444" becomes the indicator "port-4444" with the value "4444"; the id stays
        // unique as long as no port is listed twice.
        list.push_back({fmt::format("port-{}", entry.port), IoCType::NetworkPort, std::string(entry.port), "high",
                        0.85, std::string(entry.description), {"network", "backdoor", "suspicious-port"}});
    }
    return list;
}

}  // namespace zelto::detection::ioc
